/* The helpers' shared parts: their state, the error they raise, the lock mode (helpers.h). */
#include "helpers.h"

#include <climits>
#include <cstring>
#include <new>
#include <vector>

#include "cpython_private.h"
#include "lifetimes.h"
#include "provider_call.h"
#include "types.h"

namespace lowlevel {
namespace helpers {

using namespace arguments;

State &state() {
  static State s;
  return s;
}

bool lock_released(PyObject *lib) {
  return state().concurrent && PyObject_TypeCheck(lib, state().concurrent);
}

LockMode lock_mode(PyObject *lib) { return lock_released(lib) ? kReleaseLock : kKeepLock; }

/* PKCS11Error(function, rv), raised; always null. */
PyObject *raise(const char *function, CK_RV rv) {
  PyObject *err = PyObject_CallFunction(state().error, "sk", function, static_cast<unsigned long>(rv));
  if (err) {
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(err)), err);
    Py_DECREF(err);
  }
  return 0;
}

/* An optional CK_ULONG argument (None or an int in range); false for any
 * other, which the reference answers. */
bool optional_ulong(PyObject *obj, Known *out) {
  out->has = false;
  if (obj == Py_None) return true;
  if (!PyLong_CheckExact(obj)) return false;
  out->has = take_ulong(obj, ULONG_MAX, &out->value);
  return out->has;
}

bool handle_value(PyObject *obj, swig_type_info *ty, unsigned long *out) {
  SwigPyObject *s = live_object(obj, ty);
  if (!s) return false;
  *out = *static_cast<unsigned long *>(s->ptr);
  return true;
}

}  // namespace helpers
}  // namespace lowlevel
