/* The methods of ConcurrentCPKCS11Lib (concurrent.h). */
#include "concurrent.h"

#include <cstring>
#include <new>
#include <stdexcept>

#include "lifetimes.h"
#include "provider_call.h"
#include "types.h"

namespace lowlevel {
namespace concurrent {

using namespace arguments;

#define LOWLEVEL_IN(i) (a[i].input)
#define LOWLEVEL_H(i) static_cast<CK_SESSION_HANDLE>(a[i].ulong)
#define LOWLEVEL_M(i) (&a[i].mechanism.mechanism)
#define LOWLEVEL_REC(T, i) lowlevel_record<T>(a[i])
#define LOWLEVEL_METHOD(NAME, KINDS, CALL) {#NAME, KINDS, [](CPKCS11Lib &lib, Arg *a) -> CK_RV { return lib.CALL; }, 0},
/* The same call once more on the direct arguments: the numbers as they
 * are, the record the caller's own. */
#define LOWLEVEL_RECORD_METHOD(NAME, KINDS, CALL)                                     \
  {#NAME, KINDS, [](CPKCS11Lib &lib, Arg *a) -> CK_RV { return lib.CALL; },           \
   [](CPKCS11Lib &lib, const DirectArg *a) -> CK_RV { return lib.CALL; }},

namespace {

/* A record argument: the call's private copy, or the direct call's record. */
template <class T>
T *lowlevel_record(Arg &a) { return reinterpret_cast<T *>(&a.record); }
template <class T>
T *lowlevel_record(const DirectArg &a) { return static_cast<T *>(a.record); }

}  // namespace

const MethodSpec kMethods[] = {
#include "concurrent_methods.def"
};

#undef LOWLEVEL_IN
#undef LOWLEVEL_H
#undef LOWLEVEL_M
#undef LOWLEVEL_REC
#undef LOWLEVEL_METHOD
#undef LOWLEVEL_RECORD_METHOD

const std::size_t kMethodCount = sizeof(kMethods) / sizeof(*kMethods);

/* The call itself: null with *fallback set when the plain method must
 * answer; otherwise the result, or null with an exception set. */
PyObject *call(const MethodSpec &spec, PyObject *const *args, Py_ssize_t n, bool *fallback) {
  *fallback = true;
  const std::size_t count = std::strlen(spec.kinds);
  if (static_cast<std::size_t>(n) != count + 1) return 0;
  CPKCS11Lib *lib = library(args[0]);
  if (!lib) return 0;
  Args args_(count + 1);
  Arg *a = args_.get();
  for (std::size_t i = 0; i < count; ++i)
    if (!convert(spec.kinds[i], args[i + 1], a[i + 1])) return 0;
  *fallback = false;
  CK_RV rv;
  try {
    /* Caller-sized outputs are copied back only on CKR_OK (write_back). */
    rv = call_library(*lib, kReleaseLock, [&](CPKCS11Lib &holder) { return spec.invoke(holder, a); },
                      kDropFailedOutputs);
  } catch (const std::bad_alloc &) {
    return PyErr_NoMemory();
  } catch (const std::length_error &) {
    return PyErr_NoMemory();
  }
  if (!write_back_all(spec.kinds, count, a, rv)) return 0;
  PyObject *result = PyLong_FromLong(static_cast<long>(rv));
  if (!result || spec.kinds[count ? count - 1 : 0] != 'w') return result;
  /* C_WaitForSlotEvent: the code and the slot, in a list; the slot as it
   * was given (a view of a pointer object's storage, as the plain method
   * gives; None if that object went away meanwhile). */
  Arg &out = a[count];
  void *where = out.target ? live_pointer(out.target) : 0;
  PyObject *slot = out.null_pointer || (out.target && !where) ? (Py_INCREF(Py_None), Py_None)
                   : out.target ? new_view(where, types::unsigned_long, out.given, where, kMember,
                                           sizeof(unsigned long))
                                : PyLong_FromUnsignedLong(out.ulong);
  PyObject *pair = slot ? PyList_New(2) : 0;
  if (!pair) {
    Py_DECREF(result);
    Py_XDECREF(slot);
    return 0;
  }
  PyList_SET_ITEM(pair, 0, result);
  PyList_SET_ITEM(pair, 1, slot);
  return pair;
}

/* The plain class's direct methods (the lock held): the information
 * functions, which fill a record. The core method is called on the library
 * object itself with the record's own memory, as the flat function does,
 * without its argument tuple; null with *fallback set for any call the flat
 * function must answer. */
PyObject *direct(const MethodSpec &spec, PyObject *const *args, Py_ssize_t n, bool *fallback) {
  *fallback = true;
  const std::size_t count = std::strlen(spec.kinds);
  if (!spec.direct || static_cast<std::size_t>(n) != count + 1 || count > 3) return 0;
  CPKCS11Lib *lib = library(args[0]);
  if (!lib) return 0;
  DirectArg d[4] = {};
  for (std::size_t i = 0; i < count; ++i) {
    const char kind = spec.kinds[i];
    PyObject *obj = args[i + 1];
    SwigPyObject *s;
    if (kind == 'u') {
      if (!take_ulong(obj, (unsigned long)-1, &d[i + 1].ulong)) return 0;
    } else if (kind == 'S') {
      if (!(s = live_object(obj, types::CK_SESSION_HANDLE))) return 0;
      d[i + 1].ulong = *static_cast<unsigned long *>(s->ptr);
    } else {
      std::size_t size;
      if (!(s = live_object(obj, record_type(kind, &size)))) return 0;
      d[i + 1].record = s->ptr;
    }
  }
  *fallback = false;
  CK_RV rv;
  try {
    rv = spec.direct(*lib, d);
  } catch (const std::bad_alloc &) {
    return PyErr_NoMemory();
  }
  return PyLong_FromLong(static_cast<long>(rv));
}

/* Whether direct() takes the function of `spec`. */
bool direct_method(const MethodSpec &spec) { return spec.direct != 0; }

/* Load and Unload: the provider's calls made on a holder of this thread's,
 * whose provider the library object takes (Load) or gives (Unload) while
 * the lock is held. */
PyObject *load(PyObject *const *args, Py_ssize_t n, bool *fallback) {
  *fallback = true;
  if (n != 2) return 0;
  CPKCS11Lib *lib = library(args[0]);
  Arg path;
  if (!lib || !convert('s', args[1], path)) return 0;
  *fallback = false;
  CPKCS11Lib fresh;
  PyThreadState *state = PyEval_SaveThread();
  CK_RV rv;
  try {
    rv = fresh.Load(path.label);
  } catch (const std::bad_alloc &) {
    restore_thread(state);
    return PyErr_NoMemory();
  }
  restore_thread(state);
  /* Found again: another thread may have destroyed it meanwhile. */
  if ((lib = library(args[0]))) lib->Take(fresh);
  else fresh.Forget();
  return PyLong_FromLong(static_cast<long>(rv));
}

PyObject *unload(PyObject *const *args, Py_ssize_t n, bool *fallback) {
  *fallback = true;
  if (n != 1) return 0;
  CPKCS11Lib *lib = library(args[0]);
  if (!lib) return 0;
  *fallback = false;
  CPKCS11Lib held;
  held.Take(*lib);
  PyThreadState *state = PyEval_SaveThread();
  bool was_held = held.Unload();
  restore_thread(state);
  return PyBool_FromLong(was_held);
}

}  // namespace concurrent
}  // namespace lowlevel
