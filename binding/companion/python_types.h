/* The companion's Python types and the module functions that install them
 * on the proxy classes, one unit each (fast_methods.cpp,
 * library_methods.cpp, record_fields.cpp, lists.cpp); module.cpp makes the
 * types when the module initialises (each init_* returns 0, or -1 with an
 * exception set). */
#ifndef PKCS11_LOWLEVEL_COMPANION_PYTHON_TYPES_H
#define PKCS11_LOWLEVEL_COMPANION_PYTHON_TYPES_H

#include <Python.h>

namespace lowlevel {
namespace companion {

/* The binding of a method descriptor to an instance (tp_descr_get), which
 * every method type here shares. */
PyObject *method_get(PyObject *self, PyObject *obj, PyObject *type);

/* `method`: a generated proxy method or __init__ without its Python frame;
 * the type, added to `module`. */
int init_fast_methods(PyObject *module);

/* The library classes' methods: install_concurrent(cls, plain),
 * install_added(plain, concurrent), install_direct(cls, names). */
int init_library_methods();
PyObject *install_concurrent(PyObject *, PyObject *args);
PyObject *install_added(PyObject *, PyObject *args);
PyObject *install_direct(PyObject *, PyObject *args);

/* install_fields(cls): the information records' number members. */
int init_record_fields();
PyObject *install_fields(PyObject *, PyObject *arg);

/* install(cls, what): the lists' __iter__ and __bytes__, the attribute's
 * __bytes__; the iterator type, added to `module`. */
int init_lists(PyObject *module);
PyObject *install(PyObject *, PyObject *args);

}  // namespace companion
}  // namespace lowlevel

#endif
