/* The library classes' native methods as Python types: the concurrent
 * class's, the plain class's direct methods, the added functions' (python_types.h). */
#include <cstddef>
#include <cstring>
#include <new>

#include "python_types.h"
#include "arguments.h"
#include "lifetimes.h"
#include "types.h"
#include "added_functions.h"
#include "concurrent.h"

namespace {

using lowlevel::arguments::ByteVector;
using lowlevel::arguments::ULongVector;
using lowlevel::arguments::AttrVector;

/* --- the methods of ConcurrentCPKCS11Lib (concurrent.h) -------------------- */

enum { kLoad = -1, kUnload = -2 };

// A method object that tries a native path first and calls `fallback`, which it owns, when that
// path declines. The negative values of `index` select Load and Unload and must not be used to
// index kMethods. The same type serves both classes: install_concurrent clears `keep_lock`,
// install_direct sets it.
struct ConcurrentMethod {
  PyObject_HEAD
  PyObject *fallback;   /* CPKCS11Lib's method */
  Py_ssize_t index;     /* into kMethods, or kLoad, kUnload */
  vectorcallfunc vectorcall;
  int keep_lock;        /* a direct method of the plain class: the lock stays held */
};

// The native paths take positional arguments alone, so a call with keywords goes directly to the
// plain method; an empty keyword tuple counts as none.
PyObject *concurrent_call(PyObject *callable, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
  ConcurrentMethod *m = (ConcurrentMethod *)callable;
  Py_ssize_t n = PyVectorcall_NARGS(nargsf);
  if (!kwnames || PyTuple_GET_SIZE(kwnames) == 0) {
    bool fallback = true;
    // kLoad and kUnload are tested before the table is indexed, since -1 and -2 lie outside it.
    // Each path clears `fallback` once it has dealt with the call.
    PyObject *result = m->index == kLoad     ? lowlevel::concurrent::load(args, n, &fallback)
                       : m->index == kUnload ? lowlevel::concurrent::unload(args, n, &fallback)
                       : m->keep_lock ? lowlevel::concurrent::direct(lowlevel::concurrent::kMethods[m->index], args, n,
                                                                     &fallback)
                                      : lowlevel::concurrent::call(lowlevel::concurrent::kMethods[m->index], args, n,
                                                                   &fallback);
    // With `fallback` cleared the result is final, even when it is null with an exception set;
    // trying the plain method as well could run the provider's function twice.
    if (!fallback) return result;
  }
  // `nargsf` is passed on whole instead of the count `n`, so the flag bit that lets the callee
  // borrow the slot before args[0] is preserved.
  return PyObject_Vectorcall(m->fallback, args, nargsf, kwnames);
}

// The fallback may lead back to the class that holds this method, so the collector has to see the
// reference to find such a cycle.
int concurrent_traverse(PyObject *self, visitproc visit, void *arg) {
  Py_VISIT(((ConcurrentMethod *)self)->fallback);
  return 0;
}

int concurrent_clear(PyObject *self) {
  Py_CLEAR(((ConcurrentMethod *)self)->fallback);
  return 0;
}

void concurrent_dealloc(PyObject *self) {
  PyObject_GC_UnTrack(self);
  concurrent_clear(self);
  Py_TYPE(self)->tp_free(self);
}

// A type made from a spec announces where its vectorcall pointer lies through the
// __vectorcalloffset__ member. __wrapped__ is the attribute inspect follows to the plain method
// for its signature.
PyMemberDef concurrent_members[] = {
  {"__vectorcalloffset__", T_PYSSIZET, offsetof(ConcurrentMethod, vectorcall), READONLY, 0},
  {"__wrapped__", T_OBJECT, offsetof(ConcurrentMethod, fallback), READONLY, 0},
  {0, 0, 0, 0, 0},
};

// The text is read from the plain method at each access, so nothing is copied at installation.
PyObject *concurrent_doc(PyObject *self, void *) { return PyObject_GetAttrString(((ConcurrentMethod *)self)->fallback, "__doc__"); }
PyObject *concurrent_name(PyObject *self, void *) { return PyObject_GetAttrString(((ConcurrentMethod *)self)->fallback, "__name__"); }

PyGetSetDef concurrent_getset[] = {
  {"__doc__", concurrent_doc, 0, 0, 0},
  {"__name__", concurrent_name, 0, 0, 0},
  {0, 0, 0, 0, 0},
};

// PyVectorcall_Call turns a tuple-and-dict call into a vectorcall, so both ways of calling end in
// concurrent_call.
PyType_Slot concurrent_slots[] = {
  {Py_tp_dealloc, (void *)concurrent_dealloc},
  {Py_tp_traverse, (void *)concurrent_traverse},
  {Py_tp_clear, (void *)concurrent_clear},
  {Py_tp_descr_get, (void *)lowlevel::companion::method_get},
  {Py_tp_call, (void *)PyVectorcall_Call},
  {Py_tp_members, concurrent_members},
  {Py_tp_getset, concurrent_getset},
  {0, 0},
};

// The METHOD_DESCRIPTOR flag lets the interpreter skip the bound method: lib.Load(path) arrives
// with `lib` as args[0] and the path as args[1]. Python code cannot instantiate the type, so the
// fields are set by the install functions here.
PyType_Spec concurrent_spec = {
  "pkcs11_lowlevel._speedups.concurrent_method", sizeof(ConcurrentMethod), 0,
  Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
      Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
  concurrent_slots,
};

PyTypeObject *concurrent_type;

/* --- the PKCS#11 functions without a core method (added_functions.h) ------ */

struct AddedMethod {
  PyObject_HEAD
  Py_ssize_t index;     /* into kAdded */
  int mode;             /* lowlevel::LockMode */
  vectorcallfunc vectorcall;
};

// The index comes from the loop in install_added, which stays below kAddedCount, so it needs no
// range check.
const lowlevel::added::AddedSpec &added_spec(PyObject *self) {
  return lowlevel::added::kAdded[((AddedMethod *)self)->index];
}

// These functions have no plain method to fall back on, so keywords are passed along and the
// result is returned as it is.
PyObject *added_call(PyObject *callable, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
  AddedMethod *m = (AddedMethod *)callable;
  return lowlevel::added::call(added_spec(callable), static_cast<lowlevel::LockMode>(m->mode), args,
                               PyVectorcall_NARGS(nargsf), kwnames);
}

// The instance holds no Python object besides its type, whose pointer is saved before the memory
// is freed and released afterwards.
void added_dealloc(PyObject *self) {
  PyTypeObject *type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject *added_name(PyObject *self, void *) { return PyUnicode_FromString(added_spec(self).name); }

/* "($self, hSession, ...)": what inspect.signature reads. */
PyObject *added_text_signature(PyObject *self, void *) {
  PyObject *params = PyUnicode_FromString(added_spec(self).params);
  PyObject *comma = PyUnicode_FromString(","), *spaced_comma = PyUnicode_FromString(", ");
  // One test covers a failure of the three strings above; the releases after it accept null, so
  // each path frees what was made.
  PyObject *spaced = params && comma && spaced_comma ? PyUnicode_Replace(params, comma, spaced_comma, -1) : 0;
  Py_XDECREF(params);
  Py_XDECREF(comma);
  Py_XDECREF(spaced_comma);
  if (!spaced) return 0;
  PyObject *text = PyUnicode_FromFormat("($self, %U)", spaced);
  Py_DECREF(spaced);
  return text;
}

PyObject *added_doc(PyObject *self, void *) {
  const lowlevel::added::AddedSpec &spec = added_spec(self);
  // The text is cut by position: "($self, " is 8 characters, and the last one is the closing
  // bracket. For "($self, a, b)", 13 long, characters 8 to 11 give "a, b". A change to the format
  // in added_text_signature must be matched here.
  PyObject *signature = added_text_signature(self, 0);
  if (!signature) return 0;
  /* "($self, a, b)" written as "C_X(a, b) -> int". */
  PyObject *params = PyUnicode_Substring(signature, 8, PyUnicode_GET_LENGTH(signature) - 1);
  Py_DECREF(signature);
  if (!params) return 0;
  PyObject *doc = PyUnicode_FromFormat("%s(%U) -> int\n\n%s", spec.name, params, spec.doc);
  Py_DECREF(params);
  return doc;
}

PyGetSetDef added_getset[] = {
  {"__name__", added_name, 0, 0, 0},
  {"__qualname__", added_name, 0, 0, 0},
  {"__text_signature__", added_text_signature, 0, 0, 0},
  {"__doc__", added_doc, 0, 0, 0},
  {0, 0, 0, 0, 0},
};

PyMemberDef added_members[] = {
  {"__vectorcalloffset__", T_PYSSIZET, offsetof(AddedMethod, vectorcall), READONLY, 0},
  {0, 0, 0, 0, 0},
};

PyType_Slot added_slots[] = {
  {Py_tp_dealloc, (void *)added_dealloc},
  {Py_tp_descr_get, (void *)lowlevel::companion::method_get},
  {Py_tp_call, (void *)PyVectorcall_Call},
  {Py_tp_members, added_members},
  {Py_tp_getset, added_getset},
  {0, 0},
};

PyType_Spec added_spec_type = {
  "pkcs11_lowlevel._speedups.added_method", sizeof(AddedMethod), 0,
  Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_IMMUTABLETYPE |
      Py_TPFLAGS_DISALLOW_INSTANTIATION,
  added_slots,
};

PyTypeObject *added_type;

}  // namespace

namespace lowlevel {
namespace companion {

/* install_concurrent(cls, plain): puts on `cls` a concurrent method for Load,
 * Unload and every PKCS#11 function, each falling back to `plain`'s. */
PyObject *install_concurrent(PyObject *, PyObject *args) {
  PyObject *cls, *plain;
  if (!PyArg_ParseTuple(args, "O!O!:install_concurrent", &PyType_Type, &cls, &PyType_Type, &plain)) return 0;
  if (!lowlevel::types::require_types()) return 0;
  // Counts from -2 (Unload) through -1 (Load) into the table. The cast keeps the comparison
  // signed; against an unsigned count, -2 would become a huge number and the loop would not start.
  for (Py_ssize_t i = kUnload; i < (Py_ssize_t)lowlevel::concurrent::kMethodCount; ++i) {
    const char *name = i == kLoad ? "Load" : i == kUnload ? "Unload" : lowlevel::concurrent::kMethods[i].name;
    // Looked up on `plain` and not on `cls`, so installing again does not wrap a concurrent method
    // in another. The new reference passes to the method object below.
    PyObject *fallback = PyObject_GetAttrString(plain, name);
    if (!fallback) return 0;
    // PyObject_GC_New leaves the fields uninitialised, so they are all set before
    // PyObject_GC_Track lets the collector visit the object.
    ConcurrentMethod *m = PyObject_GC_New(ConcurrentMethod, concurrent_type);
    if (!m) {
      Py_DECREF(fallback);
      return 0;
    }
    m->fallback = fallback;
    m->index = i;
    m->vectorcall = concurrent_call;
    m->keep_lock = 0;
    PyObject_GC_Track(m);
    int rc = PyObject_SetAttrString(cls, name, (PyObject *)m);
    // The class holds its own reference after a successful store, so this one is dropped whether
    // or not the store worked.
    Py_DECREF(m);
    if (rc) return 0;
  }
  Py_RETURN_NONE;
}

/* install_added(plain, concurrent): the functions without a core method, on
 * `plain` holding the interpreter lock and on `concurrent` releasing it. */
PyObject *install_added(PyObject *, PyObject *args) {
  PyObject *classes[2];
  if (!PyArg_ParseTuple(args, "O!O!:install_added", &PyType_Type, &classes[0], &PyType_Type, &classes[1])) return 0;
  if (!lowlevel::types::require_types()) return 0;
  for (int c = 0; c < 2; ++c) {
    for (std::size_t i = 0; i < lowlevel::added::kAddedCount; ++i) {
      AddedMethod *m = PyObject_New(AddedMethod, added_type);
      if (!m) return 0;
      m->index = static_cast<Py_ssize_t>(i);
      // Both classes get objects of the same type and table index; the stored mode is what makes
      // added::call keep or release the lock.
      m->mode = c == 0 ? lowlevel::kKeepLock : lowlevel::kReleaseLock;
      m->vectorcall = added_call;
      int rc = PyObject_SetAttrString(classes[c], lowlevel::added::kAdded[i].name, (PyObject *)m);
      Py_DECREF(m);
      if (rc) return 0;
    }
  }
  Py_RETURN_NONE;
}

/* install_direct(cls, names): puts on the plain library class `cls`, for each
 * information function named (C_GetInfo, C_GetSlotInfo, C_GetTokenInfo,
 * C_GetSessionInfo, C_GetMechanismInfo), a method that converts its
 * arguments and calls the core itself, with the interpreter lock held (as the
 * flat function does), without the flat function's argument tuple; any call
 * it does not take in that form goes to the class's method as it was. */
PyObject *install_direct(PyObject *, PyObject *args) {
  PyObject *cls, *names;
  if (!PyArg_ParseTuple(args, "O!O:install_direct", &PyType_Type, &cls, &names)) return 0;
  if (!lowlevel::types::require_types()) return 0;
  PyObject *seq = PySequence_Fast(names, "install_direct() takes a sequence of names");
  if (!seq) return 0;
  for (Py_ssize_t k = 0; k < PySequence_Fast_GET_SIZE(seq); ++k) {
    // The UTF-8 text belongs to the str object, which `seq` keeps alive. An item that is not a str
    // leaves `name` null, so the search below is skipped and the index stays -1.
    const char *name = PyUnicode_Check(PySequence_Fast_GET_ITEM(seq, k))
                           ? PyUnicode_AsUTF8(PySequence_Fast_GET_ITEM(seq, k)) : 0;
    Py_ssize_t index = -1;
    // A name must be in kMethods and also pass direct_method(), so a PKCS#11 function outside that
    // group is refused just like an unknown name.
    for (std::size_t i = 0; name && i < lowlevel::concurrent::kMethodCount; ++i)
      if (!strcmp(lowlevel::concurrent::kMethods[i].name, name) &&
          lowlevel::concurrent::direct_method(lowlevel::concurrent::kMethods[i]))
        index = (Py_ssize_t)i;
    if (index < 0) {
      Py_DECREF(seq);
      // An exception from PyUnicode_AsUTF8 is kept; the ValueError is for names that were readable
      // but not suitable.
      if (!PyErr_Occurred()) PyErr_SetString(PyExc_ValueError, "install_direct(): not an information function");
      return 0;
    }
    // Fetched from `cls` before the attribute is replaced below; afterwards the class would return
    // the new method instead of the one to fall back on.
    PyObject *fallback = PyObject_GetAttrString(cls, name);
    if (!fallback) {
      Py_DECREF(seq);
      return 0;
    }
    ConcurrentMethod *m = PyObject_GC_New(ConcurrentMethod, concurrent_type);
    if (!m) {
      Py_DECREF(fallback);
      Py_DECREF(seq);
      return 0;
    }
    m->fallback = fallback;
    m->index = index;
    m->vectorcall = concurrent_call;
    // Sends concurrent_call to the direct() path, which runs with the interpreter lock held.
    m->keep_lock = 1;
    PyObject_GC_Track(m);
    int rc = PyObject_SetAttrString(cls, name, (PyObject *)m);
    Py_DECREF(m);
    if (rc) {
      Py_DECREF(seq);
      return 0;
    }
  }
  Py_DECREF(seq);
  Py_RETURN_NONE;
}

// Must succeed before an install function runs, since those allocate instances of the two types. A
// failure returns -1 with the exception from PyType_FromSpec.
int init_library_methods() {
  concurrent_type = (PyTypeObject *)PyType_FromSpec(&concurrent_spec);
  if (!concurrent_type) return -1;
  added_type = (PyTypeObject *)PyType_FromSpec(&added_spec_type);
  return added_type ? 0 : -1;
}

}  // namespace companion
}  // namespace lowlevel
