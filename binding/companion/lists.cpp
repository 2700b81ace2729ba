/* The lists' iterators and the lists' and attributes' bytes (python_types.h). */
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

/* --- list iterators --------------------------------------------------------- */

enum Kind { BYTES, ULONGS, ATTRS };

// Keeps a reference to the list's pointer object and a position, but no C++ pointer: the vector's
// address is asked for again at each step, so a list destroyed during iteration ends it. `kind`
// decides which vector type that address is cast to and must match the list.
struct ListIter {
  PyObject_HEAD
  SwigPyObject *list;   /* the list's pointer object, not its proxy */
  Py_ssize_t pos;
  int kind;
};

// Gives the SWIG type that new_iter checks a list against; a kind other than BYTES or ULONGS means
// attributes, as in the default case of listiter_next.
swig_type_info *list_type(int kind) { return kind == BYTES ? lowlevel::types::std__vectorT_unsigned_char_std__allocatorT_unsigned_char_t_t : kind == ULONGS ? lowlevel::types::std__vectorT_unsigned_long_std__allocatorT_unsigned_long_t_t : lowlevel::types::std__vectorT_CK_ATTRIBUTE_SMART_std__allocatorT_CK_ATTRIBUTE_SMART_t_t; }

/* The element at `pos`, or null (StopIteration) once the list ends there or
 * can no longer be read. */
PyObject *listiter_next(PyObject *self) {
  ListIter *it = (ListIter *)self;
  void *p = it->list ? lowlevel::live_pointer(it->list) : 0;
  // Null without an exception is how tp_iternext reports the end, so a list that has gone away
  // looks like an exhausted one.
  if (!p) return 0;
  size_t at = (size_t)it->pos;
  PyObject *item = 0;
  switch (it->kind) {
  case BYTES: {
    ByteVector *v = static_cast<ByteVector *>(p);
    // The size is compared at each step instead of being saved at the start, so elements appended
    // during iteration are reached and a list that shrank ends the loop.
    if (at >= v->size()) return 0;
    item = PyLong_FromLong((*v)[at]);
    break;
  }
  case ULONGS: {
    ULongVector *v = static_cast<ULongVector *>(p);
    if (at >= v->size()) return 0;
    item = PyLong_FromUnsignedLong((*v)[at]);
    break;
  }
  default: {
    AttrVector *v = static_cast<AttrVector *>(p);
    if (at >= v->size()) return 0;
    // The element is boxed as an attribute of its own, so later changes to the list do not show in
    // it.
    item = lowlevel::new_attribute_box((*v)[at], lowlevel::types::CK_ATTRIBUTE_SMART);
  }
  }
  // The position moves on only when an object was made; after a failed allocation the same element
  // is next again.
  if (item) it->pos++;
  return item;
}

PyObject *listiter_length_hint(PyObject *self, PyObject *) {
  ListIter *it = (ListIter *)self;
  Py_ssize_t left = 0;
  void *p = it->list ? lowlevel::live_pointer(it->list) : 0;
  if (p) {
    size_t size = it->kind == BYTES ? static_cast<ByteVector *>(p)->size()
                : it->kind == ULONGS ? static_cast<ULongVector *>(p)->size()
                : static_cast<AttrVector *>(p)->size();
    // The test precedes the subtraction because sizes are unsigned. With 5 elements and position 2
    // the hint is 3; if the list shrank to 1 element, the hint stays 0 instead of wrapping round.
    if ((size_t)it->pos < size) left = (Py_ssize_t)(size - it->pos);
  }
  return PyLong_FromSsize_t(left);
}

int listiter_traverse(PyObject *self, visitproc visit, void *arg) {
  Py_VISIT((PyObject *)((ListIter *)self)->list);
  return 0;
}

void listiter_dealloc(PyObject *self) {
  PyObject_GC_UnTrack(self);
  Py_CLEAR(((ListIter *)self)->list);
  Py_TYPE(self)->tp_free(self);
}

PyMethodDef listiter_methods[] = {
  {"__length_hint__", listiter_length_hint, METH_NOARGS, 0},
  {0, 0, 0, 0},
};

PyType_Slot listiter_slots[] = {
  {Py_tp_dealloc, (void *)listiter_dealloc},
  {Py_tp_traverse, (void *)listiter_traverse},
  {Py_tp_iter, (void *)PyObject_SelfIter},
  {Py_tp_iternext, (void *)listiter_next},
  {Py_tp_methods, listiter_methods},
  {0, 0},
};

PyType_Spec listiter_spec = {
  "pkcs11_lowlevel._speedups.list_iterator", sizeof(ListIter), 0,
  Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION, listiter_slots,
};

PyTypeObject *listiter_type;

PyObject *new_iter(PyObject *list, int kind) {
  // Checks that `list` really is of the type for `kind`, which the casts in the iterator rely on.
  // The result is borrowed, hence the reference taken below.
  SwigPyObject *sobj = lowlevel::arguments::lowlevel_object(list, list_type(kind), "__iter__");
  if (!sobj) return 0;
  ListIter *it = PyObject_GC_New(ListIter, listiter_type);
  if (!it) return 0;
  // Taken after the allocation has succeeded, so the failure path has nothing to release. The
  // fields are set before tracking, as the collector may visit the object from then on.
  Py_INCREF(sobj);
  it->list = sobj;
  it->pos = 0;
  it->kind = kind;
  PyObject_GC_Track(it);
  return (PyObject *)it;
}

PyObject *bytelist_iter(PyObject *self, PyObject *) { return new_iter(self, BYTES); }
PyObject *ulonglist_iter(PyObject *self, PyObject *) { return new_iter(self, ULONGS); }
PyObject *attrlist_iter(PyObject *self, PyObject *) { return new_iter(self, ATTRS); }

/* --- bytes ------------------------------------------------------------------ */

PyObject *bytes_of(const std::vector<unsigned char> &v) {
  // data() may be null for an empty vector, and PyBytes_FromStringAndSize reads a null pointer as
  // a request for uninitialised bytes, so a real pointer is passed in that case.
  return PyBytes_FromStringAndSize(v.empty() ? "" : reinterpret_cast<const char *>(v.data()), (Py_ssize_t)v.size());
}

PyObject *bytelist_bytes(PyObject *self, PyObject *) {
  void *p = lowlevel::arguments::lowlevel_pointer(self, lowlevel::types::std__vectorT_unsigned_char_std__allocatorT_unsigned_char_t_t, "__bytes__");
  // The bytes object is a copy, independent of later changes to the list. A null pointer from the
  // type check is returned as null, with no read of the vector.
  return p ? bytes_of(*static_cast<ByteVector *>(p)) : 0;
}

PyObject *attribute_bytes(PyObject *self, PyObject *) {
  void *p = lowlevel::arguments::lowlevel_pointer(self, lowlevel::types::CK_ATTRIBUTE_SMART, "__bytes__");
  return p ? bytes_of(static_cast<CK_ATTRIBUTE_SMART *>(p)->Value()) : 0;
}

// The descriptors made by install() point into these tables, so they must stay static; the zero
// entry ends its loop.
PyMethodDef bytelist_methods[] = {
  {"__bytes__", bytelist_bytes, METH_NOARGS, "__bytes__($self, /)\n--\n\nThe list's bytes, in one copy."},
  {"__iter__", bytelist_iter, METH_NOARGS, "__iter__($self, /)\n--\n\nIterate over the list's elements."},
  {0, 0, 0, 0},
};
PyMethodDef ulonglist_methods[] = {
  {"__iter__", ulonglist_iter, METH_NOARGS, "__iter__($self, /)\n--\n\nIterate over the list's elements."},
  {0, 0, 0, 0},
};
PyMethodDef attrlist_methods[] = {
  {"__iter__", attrlist_iter, METH_NOARGS, "__iter__($self, /)\n--\n\nIterate over copies of the list's elements."},
  {0, 0, 0, 0},
};
PyMethodDef attribute_methods[] = {
  {"__bytes__", attribute_bytes, METH_NOARGS, "__bytes__($self, /)\n--\n\nThe value bytes, in one copy."},
  {0, 0, 0, 0},
};

}  // namespace

namespace lowlevel {
namespace companion {

/* install(cls, what): puts the special methods for `what` ("ckbytelist",
 * "ckulonglist", "ckattrlist", "CK_ATTRIBUTE_SMART") on the proxy class as
 * method descriptors of that class. */
PyObject *install(PyObject *, PyObject *args) {
  PyObject *cls;
  const char *what;
  if (!PyArg_ParseTuple(args, "O!s:install", &PyType_Type, &cls, &what)) return 0;
  if (!lowlevel::types::require_types()) return 0;
  PyMethodDef *defs = 0;
  if (!strcmp(what, "ckbytelist")) defs = bytelist_methods;
  else if (!strcmp(what, "ckulonglist")) defs = ulonglist_methods;
  else if (!strcmp(what, "ckattrlist")) defs = attrlist_methods;
  else if (!strcmp(what, "CK_ATTRIBUTE_SMART")) defs = attribute_methods;
  // An unknown `what` is refused before the class is touched.
  if (!defs) {
    PyErr_Format(PyExc_ValueError, "nothing to install for %s", what);
    return 0;
  }
  for (PyMethodDef *d = defs; d->ml_name; d++) {
    // The descriptor belongs to `cls`, so Python itself checks that `self` is an instance of it
    // before the C function is called.
    PyObject *descr = PyDescr_NewMethod((PyTypeObject *)cls, d);
    if (!descr) return 0;
    int rc = PyObject_SetAttrString(cls, d->ml_name, descr);
    Py_DECREF(descr);
    if (rc) return 0;
  }
  Py_RETURN_NONE;
}

int init_lists(PyObject *module) {
  listiter_type = (PyTypeObject *)PyType_FromSpec(&listiter_spec);
  if (!listiter_type) return -1;
  // PyModule_AddObject takes one reference on success; the other keeps listiter_type valid for
  // new_iter, which needs this function to have run first.
  Py_INCREF(listiter_type);
  if (PyModule_AddObject(module, "list_iterator", (PyObject *)listiter_type)) {
    Py_DECREF(listiter_type);
    return -1;
  }
  return 0;
}

}  // namespace companion
}  // namespace lowlevel
