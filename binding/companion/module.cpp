/* pkcs11_lowlevel._speedups: the proxy module's fast paths.
 *
 * The proxy classes of LowLevel.py forward every call through a Python
 * function, and the lists hand their contents to Python one element at a
 * time through SWIG's iterator. This module gives the proxy classes:
 *  - `method`: a callable that stands in for a generated proxy method or
 *    __init__ and calls the flat function directly (no Python frame); any
 *    call the flat function would not see the same way (keywords, another
 *    number of arguments) goes to the generated function, unchanged;
 *  - `__bytes__` for ckbytelist and CK_ATTRIBUTE_SMART (the value bytes),
 *    one copy of the storage;
 *  - `__iter__` for the three lists: an iterator that holds the list's
 *    pointer object and a position and reads the list through it again at
 *    every step, so it follows reallocation, stops at the current end, and
 *    stops once the list is destroyed or a view's memory moved;
 *  - `install_added`: the PKCS#11 functions without a core method
 *    (added_functions.h) as methods of both library classes;
 *  - `install_interfaces` and `CK_INTERFACE`: PKCS#11 3.x interfaces and
 *    loading with a parameter string (interfaces.h);
 *  - `provider`: which provider library a library object holds, for the
 *    helpers that keep state per provider (logins, thread pools);
 *  - the records of the message and 3.2 functions (CK_GCM_MESSAGE_PARAMS
 *    and the others: message_records.h), classes of LowLevel.
 *
 * The SWIG objects are found through the type registry that _LowLevel
 * publishes (types.h); every argument is converted by arguments.h. One
 * unit by concern: module.cpp (this module and its functions),
 * fast_methods.cpp, library_methods.cpp, record_fields.cpp, lists.cpp (the
 * Python types), arguments.cpp, provider_call.cpp, concurrent.cpp,
 * added_functions.cpp, interfaces.cpp, helpers_*.cpp. */
#include <cstddef>
#include <cstring>
#include <new>

#include "python_types.h"
#include "arguments.h"
#include "lifetimes.h"
#include "types.h"
#include "helpers.h"
#include "interfaces.h"
#include "message_records.h"
#include "pkcs11lib.h"

namespace {

/* provider(lib): a number that stands for the provider library `lib` holds:
 * the loader's handle of that library, which duplicates share and which is
 * the same for every object that loaded the same library (the loader opens
 * a library once and counts), or 0 when `lib` holds none. */
PyObject *provider(PyObject *, PyObject *obj) {
  if (!lowlevel::types::require_types()) return 0;
  CPKCS11Lib *lib = static_cast<CPKCS11Lib *>(lowlevel::arguments::lowlevel_pointer(obj, lowlevel::types::CPKCS11Lib, "provider"));
  if (!lib) return 0;
  return PyLong_FromVoidPtr(lib->m_functionList ? reinterpret_cast<void *>(lib->m_libraryHandle) : 0);
}

/* --- the helpers (helpers.h) ------------------------------------------------ */

/* helpers_init(kinds, big_value, decode, encode_one, attributes, error,
 * attrlist, concurrent, sized): what helpers.py hands over once. */
PyObject *helpers_init(PyObject *, PyObject *args) {
  PyObject *kinds, *big_value, *decode, *encode_one, *attributes, *error, *attrlist, *concurrent, *sized;
  if (!PyArg_ParseTuple(args, "O!O!OOOOOOO!:helpers_init", &PyDict_Type, &kinds, &PyDict_Type, &big_value, &decode,
                        &encode_one, &attributes, &error, &attrlist, &concurrent, &PyDict_Type, &sized))
    return 0;
  if (concurrent != Py_None && !PyType_Check(concurrent)) {
    PyErr_SetString(PyExc_TypeError, "helpers_init() takes the concurrent class or None");
    return 0;
  }
  if (!lowlevel::types::require_types()) return 0;
  lowlevel::helpers::State &st = lowlevel::helpers::state();
  st.ty_attrs = lowlevel::types::std__vectorT_CK_ATTRIBUTE_SMART_std__allocatorT_CK_ATTRIBUTE_SMART_t_t;
  st.ty_attr = lowlevel::types::CK_ATTRIBUTE_SMART;
  for (PyObject **slot : {&st.kinds, &st.big_value, &st.decode, &st.encode_one, &st.attributes, &st.error,
                          &st.attrlist, &st.sized})
    Py_CLEAR(*slot);
  Py_CLEAR(st.concurrent);
  st.kinds = Py_NewRef(kinds);
  st.big_value = Py_NewRef(big_value);
  st.decode = Py_NewRef(decode);
  st.encode_one = Py_NewRef(encode_one);
  st.attributes = Py_NewRef(attributes);
  st.error = Py_NewRef(error);
  st.attrlist = Py_NewRef(attrlist);
  st.concurrent = concurrent == Py_None ? 0 : (PyTypeObject *)Py_NewRef(concurrent);
  st.sized = Py_NewRef(sized);
  Py_RETURN_NONE;
}

bool helpers_ready() {
  if (lowlevel::helpers::state().kinds) return true;
  PyErr_SetString(PyExc_RuntimeError, "the native helpers are not initialised (helpers_init)");
  return false;
}

PyObject *read_attributes(PyObject *, PyObject *const *args, Py_ssize_t n) {
  return helpers_ready() ? lowlevel::helpers::read_attributes(args, n) : 0;
}

PyObject *make_template(PyObject *, PyObject *const *args, Py_ssize_t n) {
  return helpers_ready() ? lowlevel::helpers::make_template(args, n) : 0;
}

PyObject *caller_sized(PyObject *, PyObject *const *args, Py_ssize_t n) {
  if (!helpers_ready()) return 0;
  return n == 2 ? lowlevel::helpers::caller_sized(args[0], args[1]) : Py_NewRef(Py_NotImplemented);
}

PyObject *provider_sized(PyObject *, PyObject *const *args, Py_ssize_t n) {
  if (!helpers_ready()) return 0;
  return n == 2 ? lowlevel::helpers::provider_sized(args[0], args[1]) : Py_NewRef(Py_NotImplemented);
}

PyObject *random_bytes(PyObject *, PyObject *const *args, Py_ssize_t n) {
  return helpers_ready() ? lowlevel::helpers::random_bytes(args, n) : 0;
}

PyObject *find_objects(PyObject *, PyObject *const *args, Py_ssize_t n) {
  return helpers_ready() ? lowlevel::helpers::find_objects(args, n) : 0;
}

PyMethodDef module_methods[] = {
  {"helpers_init", helpers_init, METH_VARARGS, "helpers_init(...): the kinds table and classes the native helpers use"},
  {"read_attributes", (PyCFunction)(void (*)(void))read_attributes, METH_FASTCALL,
   "read_attributes(lib, session, obj, types, object_class, key_type): Attributes, or NotImplemented"},
  {"template", (PyCFunction)(void (*)(void))make_template, METH_FASTCALL,
   "template(mapping, object_class, key_type): a ckattrlist, or NotImplemented"},
  {"caller_sized", (PyCFunction)(void (*)(void))caller_sized, METH_FASTCALL,
   "caller_sized(method, args): the output bytes, or NotImplemented"},
  {"provider_sized", (PyCFunction)(void (*)(void))provider_sized, METH_FASTCALL,
   "provider_sized(method, args): the output bytes, or NotImplemented"},
  {"random_bytes", (PyCFunction)(void (*)(void))random_bytes, METH_FASTCALL,
   "random_bytes(lib, session, count): the bytes, or NotImplemented"},
  {"find_objects", (PyCFunction)(void (*)(void))find_objects, METH_FASTCALL,
   "find_objects(lib, session, match, page): handles of every match, or NotImplemented"},
  {"install_direct", lowlevel::companion::install_direct, METH_VARARGS,
   "install_direct(cls, names): methods of the plain library class that call the core without the flat functions"},
  {"install_fields", lowlevel::companion::install_fields, METH_O,
   "install_fields(cls): the number members of an information record class, read without the generated getter"},
  {"install", lowlevel::companion::install, METH_VARARGS, "install(cls, what): the fast special methods of a proxy class"},
  {"install_concurrent", lowlevel::companion::install_concurrent, METH_VARARGS,
   "install_concurrent(cls, plain): the methods of a library class that release the interpreter lock"},
  {"install_added", lowlevel::companion::install_added, METH_VARARGS,
   "install_added(plain, concurrent): the PKCS#11 functions without a core method, on both library classes"},
  {"install_interfaces", lowlevel::interfaces::install, METH_VARARGS,
   "install_interfaces(plain, concurrent): UseInterface, InterfaceInUse and LoadWithReserved on both library classes"},
  {"provider", provider, METH_O, "provider(lib): the provider library lib holds, as a number (0: none)"},
  {0, 0, 0, 0},
};

int module_exec(PyObject *module) {
  /* _LowLevel's types (lifetimes.h), which its initialisation recorded in
   * the native library both modules link. */
  if (!lowlevel::view_type() || !lowlevel::lowlevel_pointer_type()) {
    PyErr_SetString(PyExc_ImportError, "_speedups needs _LowLevel: import it first");
    return -1;
  }
  using namespace lowlevel::companion;
  if (init_fast_methods(module) || init_library_methods() || init_record_fields() || init_lists(module) ||
      lowlevel::message_records::init(module) || lowlevel::interfaces::init(module))
    return -1;
  return 0;
}

PyModuleDef module_def = {
  PyModuleDef_HEAD_INIT, "_speedups", "Fast paths for the proxy classes of pkcs11_lowlevel.LowLevel.", 0,
  module_methods, 0, 0, 0, 0,
};

}  // namespace
PyMODINIT_FUNC PyInit__speedups(void) {
  PyObject *module = PyModule_Create(&module_def);
  if (module && module_exec(module)) Py_CLEAR(module);
  return module;
}
