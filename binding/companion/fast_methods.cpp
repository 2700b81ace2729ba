/* The proxy methods without a Python frame (`method`), and the descriptor
 * protocol the companion's method types share (python_types.h). */
#include <cstddef>
#include <cstring>
#include <new>

#include "python_types.h"
#include "arguments.h"
#include "lifetimes.h"
#include "types.h"

namespace {

using lowlevel::arguments::ByteVector;
using lowlevel::arguments::ULongVector;
using lowlevel::arguments::AttrVector;

/* --- method: a proxy method without the Python frame ---------------------- */

struct Method {
  PyObject_HEAD
  PyObject *func;       /* the flat function */
  PyObject *fallback;   /* the generated proxy function */
  PyObject *make;       /* for __init__: new_X; func is then X_swiginit */
  PyObject *dict;
  Py_ssize_t nargs;     /* arguments with self, or -1 for (self, *args) */
  vectorcallfunc vectorcall;
  struct Boxed *boxed;  /* for an __init__ whose object new_X() makes as a box without arguments */
};

/* The classes whose objects new_X() without arguments makes as boxes
 * (lifetimes.h): the object inside its pointer object, as one that owns
 * it, without an allocation of its own or a destructor called through the
 * module when it goes. */
struct Boxed {
  const char *make;       /* new_X */
  swig_type_info **type;  /* its SWIG type (types.h) */
  lowlevel::ViewKind kind;
};

Boxed boxed_classes[] = {
  {"new_CK_ATTRIBUTE_SMART", &lowlevel::types::CK_ATTRIBUTE_SMART, lowlevel::kAttributeBox},
  {"new_CK_OBJECT_HANDLE", &lowlevel::types::CK_OBJECT_HANDLE, lowlevel::kBox},
  {"new_CK_SESSION_HANDLE", &lowlevel::types::CK_SESSION_HANDLE, lowlevel::kBox},
  {"new_ckbytelist", &lowlevel::types::std__vectorT_unsigned_char_std__allocatorT_unsigned_char_t_t,
   lowlevel::kByteListBox},
  {"new_ckulonglist", &lowlevel::types::std__vectorT_unsigned_long_std__allocatorT_unsigned_long_t_t,
   lowlevel::kULongListBox},
  {"new_ckattrlist", &lowlevel::types::std__vectorT_CK_ATTRIBUTE_SMART_std__allocatorT_CK_ATTRIBUTE_SMART_t_t,
   lowlevel::kAttrListBox},
};

/* What new_X() gives, `m`'s own way: a box for a boxed class called
 * without arguments, else the call. */
PyObject *make_object(Method *m, PyObject *const *args, Py_ssize_t n) {
  if (m->boxed && n == 0 && lowlevel::view_type()) {
    Boxed *b = m->boxed;
    if (lowlevel::types::find_types()) return lowlevel::new_default_box(*b->type, b->kind);
  }
  return PyObject_Vectorcall(m->make, args, n, 0);
}

PyObject *method_call(PyObject *callable, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
  Method *m = (Method *)callable;
  Py_ssize_t n = PyVectorcall_NARGS(nargsf);
  bool direct = (!kwnames || PyTuple_GET_SIZE(kwnames) == 0) && n >= 1 && (m->nargs < 0 || n == m->nargs);
  if (!direct) return PyObject_Vectorcall(m->fallback, args, nargsf, kwnames);
  if (!m->make) return PyObject_Vectorcall(m->func, args, n, 0);
  PyObject *made = make_object(m, args + 1, n - 1);
  if (!made) return 0;
  PyObject *self = args[0];
  PyObject *res;
  if (!lowlevel::swig_this(self) && !PyErr_Occurred() &&
      Py_TYPE(self)->tp_setattro == PyObject_GenericSetAttr) {
    /* What X_swiginit does for a proxy that has no `this` yet (set it),
     * without the call through the interpreter and SWIG's argument
     * tuple; with a `this` already there it appends, and that stays
     * with X_swiginit. */
    res = PyObject_GenericSetAttr(self, lowlevel::this_name(), made) ? 0 : Py_NewRef(Py_None);
  } else {
    PyObject *init_args[2] = {self, made};
    res = PyObject_Vectorcall(m->func, init_args, 2, 0);
  }
  Py_DECREF(made);
  return res;
}


/* Calls `each` for every reference a method holds, until one answers
 * nonzero: the collector's traverse and clear visit the same ones. */
template <class Each>
int method_references(PyObject *self, Each each) {
  Method *m = (Method *)self;
  for (PyObject **ref : {&m->func, &m->fallback, &m->make, &m->dict})
    if (int res = each(ref)) return res;
  return 0;
}

int method_traverse(PyObject *self, visitproc visit, void *arg) {
  return method_references(self, [&](PyObject **ref) {
    Py_VISIT(*ref);
    return 0;
  });
}

int method_clear(PyObject *self) {
  return method_references(self, [](PyObject **ref) {
    Py_CLEAR(*ref);
    return 0;
  });
}

void method_dealloc(PyObject *self) {
  PyObject_GC_UnTrack(self);
  method_clear(self);
  Py_TYPE(self)->tp_free(self);
}

/* method(func, fallback, nargs, make=None) */
PyObject *method_new(PyTypeObject *type, PyObject *args, PyObject *kwds) {
  static const char *names[] = {"func", "fallback", "nargs", "make", 0};
  PyObject *func, *fallback, *make = Py_None;
  Py_ssize_t nargs;
  if (!PyArg_ParseTupleAndKeywords(args, kwds, "OOn|O:method", (char **)names, &func, &fallback, &nargs, &make))
    return 0;
  if (!PyCallable_Check(func) || !PyCallable_Check(fallback) || (make != Py_None && !PyCallable_Check(make))) {
    PyErr_SetString(PyExc_TypeError, "method() takes callables");
    return 0;
  }
  Method *m = (Method *)type->tp_alloc(type, 0);
  if (!m) return 0;
  m->func = Py_NewRef(func);
  m->fallback = Py_NewRef(fallback);
  m->make = make == Py_None ? 0 : Py_NewRef(make);
  m->nargs = nargs;
  m->vectorcall = method_call;
  m->boxed = 0;
  /* _LowLevel's own new_X only. */
  PyObject *module = m->make && PyCFunction_Check(m->make) ? PyCFunction_GET_SELF(m->make) : 0;
  const char *module_name = module && PyModule_Check(module) ? PyModule_GetName(module) : 0;
  if (!module_name) PyErr_Clear();
  const std::size_t length = module_name ? strlen(module_name) : 0;
  if (length >= 9 && !strcmp(module_name + length - 9, "_LowLevel")) {
    const char *name = ((PyCFunctionObject *)m->make)->m_ml->ml_name;
    for (Boxed &b : boxed_classes)
      if (!strcmp(name, b.make)) m->boxed = &b;
  }
  return (PyObject *)m;
}

PyMemberDef method_members[] = {
  {"__dictoffset__", T_PYSSIZET, offsetof(Method, dict), READONLY, 0},
  {"__vectorcalloffset__", T_PYSSIZET, offsetof(Method, vectorcall), READONLY, 0},
  {0, 0, 0, 0, 0},
};

PyGetSetDef method_getset[] = {
  {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, 0, 0},
  {0, 0, 0, 0, 0},
};

PyType_Slot method_slots[] = {
  {Py_tp_new, (void *)method_new},
  {Py_tp_dealloc, (void *)method_dealloc},
  {Py_tp_traverse, (void *)method_traverse},
  {Py_tp_clear, (void *)method_clear},
  {Py_tp_descr_get, (void *)lowlevel::companion::method_get},
  {Py_tp_call, (void *)PyVectorcall_Call},
  {Py_tp_members, method_members},
  {Py_tp_getset, method_getset},
  {0, 0},
};

/* The method types are immutable: CPython specializes a method lookup only
 * when the descriptor's type is (a mutable one could change its __get__). */
PyType_Spec method_spec = {
  "pkcs11_lowlevel._speedups.method", sizeof(Method), 0,
  Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
      Py_TPFLAGS_IMMUTABLETYPE,
  method_slots,
};

}  // namespace

namespace lowlevel {
namespace companion {

PyObject *method_get(PyObject *self, PyObject *obj, PyObject *) {
  if (!obj || obj == Py_None) return Py_NewRef(self);
  return PyMethod_New(self, obj);
}

int init_fast_methods(PyObject *module) {
  PyObject *method_type = PyType_FromSpec(&method_spec);
  if (!method_type || PyModule_AddObject(module, "method", method_type)) {
    Py_XDECREF(method_type);
    return -1;
  }
  return 0;
}

}  // namespace companion
}  // namespace lowlevel
