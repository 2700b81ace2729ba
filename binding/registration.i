/* X_swigregister(cls): records cls, a class, as the Python class of X; every
 * later X pointer a wrapper returns is an instance of it. What frees an
 * owned instance is recorded with it:
 *  - X's delete_X, when cls.__swig_destroy__ is delete_X (the proxy class
 *    and its subclasses) or when cls has no __swig_destroy__, so that no X
 *    made through a class without one is lost;
 *  - otherwise guarded_destroy (lifetimes.h) with the function cls names:
 *    that function is called, and delete_X frees what it raised on or left
 *    owned.
 * SWIG's own record would read a Python function there as a built-in one
 * (and call it so); it is not made. A non-class is refused with TypeError
 * and changes nothing. Registering again replaces the recorded class in
 * place, and the record that was there is freed. */

%{
/* The classes, by name and SWIG type (the types table, generated
 * registered_classes.h), and their delete_X wrappers, defined further on. */
#include "registered_classes.h"

#ifdef __cplusplus
extern "C" {
#endif
#define LOWLEVEL_DECLARE_DELETE(name, mangled) SWIGINTERN PyObject *_wrap_delete_##name(PyObject *self, PyObject *args);
LOWLEVEL_REGISTERED_CLASSES(LOWLEVEL_DECLARE_DELETE)
#undef LOWLEVEL_DECLARE_DELETE
#ifdef __cplusplus
}
#endif

namespace {

/* X's delete_X, as the entry of the module's function table has it. */
PyMethodDef *lowlevel_class_destructor(swig_type_info *ty) {
  struct Entry {
    swig_type_info **type;
    PyMethodDef destroy;
  };
#define LOWLEVEL_DESTRUCTOR_ENTRY(name, mangled) {&SWIGTYPE_p_##mangled, {"delete_" #name, _wrap_delete_##name, METH_O, 0}},
  static Entry entries[] = {LOWLEVEL_REGISTERED_CLASSES(LOWLEVEL_DESTRUCTOR_ENTRY)};
#undef LOWLEVEL_DESTRUCTOR_ENTRY
  for (Entry &e : entries)
    if (*e.type == ty) return &e.destroy;
  return 0;
}

/* The function that frees an owned instance of `cls` as X (`ty`), a new
 * reference, or null with an exception. */
PyObject *lowlevel_destroy_function(swig_type_info *ty, PyObject *cls) {
  PyMethodDef *own = lowlevel_class_destructor(ty);
  if (!own) {
    PyErr_Format(PyExc_SystemError, "swigregister: no destructor for %s", SWIG_TypePrettyName(ty));
    return 0;
  }
  PyObject *given = PyObject_GetAttrString(cls, "__swig_destroy__");
  if (!given) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return 0;
    PyErr_Clear();
    return PyCFunction_New(own, 0);
  }
  if (PyCFunction_Check(given) && PyCFunction_GET_FUNCTION(given) == own->ml_meth &&
      (PyCFunction_GET_FLAGS(given) & METH_O))
    return given;
  PyObject *own_delete = PyCFunction_New(own, 0);
  PyObject *pair = own_delete ? PyTuple_Pack(2, given, own_delete) : 0;
  Py_XDECREF(own_delete);
  Py_DECREF(given);
  if (!pair) return 0;
  PyObject *guard = PyCFunction_New(lowlevel::guarded_destroy_def(), pair);
  Py_DECREF(pair);
  return guard;
}

/* SWIG's client record of a class (what SwigPyClientData_New makes for
 * one), with `destroy` taken over; freed by SwigPyClientData_Del. */
SwigPyClientData *lowlevel_class_data(PyObject *cls, PyObject *destroy) {
  SwigPyClientData *data = static_cast<SwigPyClientData *>(malloc(sizeof(SwigPyClientData)));
  if (!data) {
    Py_DECREF(destroy);
    PyErr_NoMemory();
    return 0;
  }
  Py_INCREF(cls);
  data->klass = cls;
  data->newraw = 0;
  Py_INCREF(cls);
  data->newargs = cls;
  data->destroy = destroy;
  data->delargs = 0;  /* every destroy function recorded is METH_O */
  data->implicitconv = 0;
  data->pytype = 0;
  return data;
}

bool lowlevel_register_class(swig_type_info *ty, PyObject *cls) {
  if (!PyType_Check(cls)) {
    PyErr_Format(PyExc_TypeError, "swigregister: expected a class, not %s", Py_TYPE(cls)->tp_name);
    return false;
  }
  PyObject *destroy = lowlevel_destroy_function(ty, cls);
  if (!destroy) return false;
  SwigPyClientData *data = lowlevel_class_data(cls, destroy);
  if (!data) return false;
  SwigPyClientData *old = static_cast<SwigPyClientData *>(ty->clientdata);
  if (old && ty->owndata) {
    /* Other records may share this one (SWIG hands it to the types that
     * convert to this one), so it keeps its address and takes the new
     * contents; the old contents go with the new shell. */
    SwigPyClientData swapped = *old;
    *old = *data;
    *data = swapped;
    SwigPyClientData_Del(data);
  } else {
    SWIG_TypeClientData(ty, data);
    ty->owndata = 1;
  }
  return true;
}

}  // namespace

#undef SWIG_NewClientData
#define SWIG_NewClientData(obj) (obj)
#define SWIG_TypeNewClientData(ty, cls) do { if (!lowlevel_register_class(ty, cls)) return NULL; } while (0)
%}
