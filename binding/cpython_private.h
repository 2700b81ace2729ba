/* The interpreter's private functions the binding uses, in one place (the
 * module and the companion module both reach them through here). Each is
 * used where the public API would run Python code or allocate: finding a
 * class attribute through the type's attribute cache, without descriptors
 * or __getattr__ (public: PyObject_GetAttr), and an instance's dictionary
 * slot without creating the dictionary (public: PyObject_GenericGetDict).
 * Both exist, unchanged, in CPython 3.11 to 3.13. */
#ifndef PKCS11_LOWLEVEL_CPYTHON_PRIVATE_H
#define PKCS11_LOWLEVEL_CPYTHON_PRIVATE_H

#include <Python.h>

namespace lowlevel {
namespace cpython {

/* `name` in the MRO of `type`, borrowed, or null; sets no error. */
inline PyObject *type_lookup(PyTypeObject *type, PyObject *name) { return _PyType_Lookup(type, name); }

/* Where `obj` keeps its instance dictionary, or null when it has none. */
inline PyObject **dict_pointer(PyObject *obj) { return _PyObject_GetDictPtr(obj); }

}  // namespace cpython
}  // namespace lowlevel

#endif
