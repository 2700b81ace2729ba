/* The helper that finds objects (helpers.h). */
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

/* --- find_objects ------------------------------------------------------------------ */

/* find_objects(lib, session, mapping, page): handle objects of every match. */
PyObject *find_objects(PyObject *const *args, Py_ssize_t n) {
  if (n != 4) return not_implemented();
  PyObject *lib_obj = args[0];
  CPKCS11Lib *lib = library(lib_obj);
  unsigned long session, page;
  if (!lib || !handle_value(args[1], types::CK_SESSION_HANDLE, &session) || !PyLong_CheckExact(args[3]) ||
      !take_ulong(args[3], 1 << 20, &page) || !page)
    return not_implemented();
  std::vector<CK_ATTRIBUTE_SMART> criteria;
  PyObject *match = args[2];
  if (match == Py_None) {
    /* every object */
  } else if (SwigPyObject *s = live_object(match, state().ty_attrs)) {
    try {
      criteria = *static_cast<std::vector<CK_ATTRIBUTE_SMART> *>(s->ptr);
    } catch (...) {
      return PyErr_NoMemory();
    }
  } else if (!build(match, Py_None, Py_None, criteria)) {
    return PyErr_Occurred() ? 0 : not_implemented();
  }
  std::vector<CK_OBJECT_HANDLE> found;
  const char *failed = 0;
  CK_RV rv;
  try {
    rv = call_library(*lib, lock_mode(lib_obj), [&](CPKCS11Lib &holder) -> CK_RV {
      CK_RV r = holder.C_FindObjectsInit(session, criteria);
      if (r != CKR_OK) {
        failed = "C_FindObjectsInit";
        return r;
      }
      std::vector<unsigned long> handles;
      for (;;) {
        handles.resize(page);
        r = holder.C_FindObjects(session, handles);
        if (r != CKR_OK) {
          failed = "C_FindObjects";
          break;
        }
        if (handles.empty()) break;
        found.insert(found.end(), handles.begin(), handles.end());
      }
      holder.C_FindObjectsFinal(session);
      return r;
    }, kDropFailedOutputs);
  } catch (const std::bad_alloc &) {
    return PyErr_NoMemory();
  } catch (const std::length_error &) {
    return PyErr_NoMemory();
  }
  if (rv != CKR_OK) return raise(failed ? failed : "C_FindObjectsInit", rv);
  PyObject *result = PyList_New(static_cast<Py_ssize_t>(found.size()));
  if (!result) return 0;
  /* No cycle collection while the handles are made: it could find nothing
   * to collect among them (no Python code runs here), and collecting the
   * young generation once per 700 of them cost more than making them. The
   * count they add stays, so a collection comes as soon as anything else
   * is allocated once they are made, unless they are gone by then. */
  const int collecting = PyGC_Disable();
  for (std::size_t i = 0; i < found.size(); ++i) {
    PyObject *handle = new_box(found[i], types::CK_OBJECT_HANDLE);
    if (!handle) {
      if (collecting) PyGC_Enable();
      Py_DECREF(result);
      return 0;
    }
    PyList_SET_ITEM(result, static_cast<Py_ssize_t>(i), handle);
  }
  if (collecting) PyGC_Enable();
  return result;
}

}  // namespace helpers
}  // namespace lowlevel
