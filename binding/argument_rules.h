/* Rules of argument conversion that _LowLevel's typemaps and the companion
 * both apply, defined once here (inline: the typemaps' hot paths pay no call
 * across the native library's boundary):
 *  - the object an argument of a wrapped type names, and whether it may be
 *    used (object_of), with the exception class each answer raises
 *    (error_type);
 *  - which objects a list argument reads item by item (elementwise);
 *  - an unsigned integer up to a bound, with SWIG's result codes
 *    (ulong_value): the wrapper's conversions of `unsigned long` and
 *    `unsigned char` (ulong_arg, byte_arg: objects.i), and so every
 *    CK_ULONG, flag and list item, are this rule;
 *  - the list an output argument names (output_list): the byte, CK_ULONG
 *    and attribute lists a provider call writes into;
 *  - text given as a str (str_text): a label, a library path;
 *  - a sequence read item by item as a list or tuple (sequence_items), and
 *    the attributes of a template given as one (template_items).
 *
 * Needs SWIG's runtime (SWIG_OK, SWIG_TypeError, SWIG_OverflowError) before
 * it, as lifetimes.h does. Called with the interpreter lock held. */
#ifndef PKCS11_LOWLEVEL_ARGUMENT_RULES_H
#define PKCS11_LOWLEVEL_ARGUMENT_RULES_H

#include <Python.h>

#include <climits>
#include <cstring>
#include <new>
#include <vector>

#include "lifetimes.h"

namespace lowlevel {

/* The pointer object of `obj` that a conversion to `ty` uses, in *found
 * (null for None and for no such object), and whether it may be used:
 * SWIG_OK; SWIG_ERROR for no such object; SWIG_TypeError for one destroyed
 * by delete_X; SWIG_ValueError for a view whose memory moved or went away.
 * On every conversion's path: always inlined. */
#if defined(__GNUC__)
__attribute__((always_inline))
#endif
inline int object_of(PyObject *obj, swig_type_info *ty, SwigPyObject **found) {
  SwigPyObject *s = obj == Py_None ? 0 : find_object(obj, ty);
  *found = s;
  if (!s) return SWIG_ERROR;
  switch (liveness(s)) {
    case kDestroyed: return SWIG_TypeError;
    case kStale: return SWIG_ValueError;
    default: return SWIG_OK;
  }
}

/* The exception an argument refused with `code` raises, as SWIG's argument
 * messages choose it (SWIG_ERROR: TypeError). */
inline PyObject *error_type(int code) { return SWIG_Python_ErrorType(SWIG_ArgError(code)); }

/* Whether a list argument that is not the list object itself is read item
 * by item: a Python sequence that is not a pointer object or a proxy (a
 * list object of another kind, a ckulonglist given for a byte list say, is
 * refused as a whole, never read as a sequence of its items). None and
 * every other object are refused by the pointer conversion. */
inline bool elementwise(PyObject *obj) { return obj != Py_None && !swig_this(obj) && PySequence_Check(obj); }

/* An int within [0, max] into *out: SWIG_OK; SWIG_TypeError for what is no
 * int, SWIG_OverflowError for an int outside the range (nothing set then,
 * no error left). */
inline int ulong_value(PyObject *obj, unsigned long max, unsigned long *out) {
  if (!PyLong_Check(obj)) return SWIG_TypeError;
  unsigned long v = PyLong_AsUnsignedLong(obj);
  if (v == static_cast<unsigned long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    return SWIG_OverflowError;
  }
  if (v > max) return SWIG_OverflowError;
  *out = v;
  return SWIG_OK;
}

/* SWIG's conversions of `unsigned long` and `unsigned char` by the rule
 * above; `val` may be null (an overload's check of the argument's type). */
inline int ulong_arg(PyObject *obj, unsigned long *val) {
  unsigned long v;
  const int res = ulong_value(obj, ULONG_MAX, &v);
  if (res == SWIG_OK && val) *val = v;
  return res;
}

inline int byte_arg(PyObject *obj, unsigned char *val) {
  unsigned long v;
  const int res = ulong_value(obj, UCHAR_MAX, &v);
  if (res == SWIG_OK && val) *val = static_cast<unsigned char>(v);
  return res;
}

/* The list object an output argument (a byte, CK_ULONG or attribute list
 * the call writes into) names, in *found: SWIG_OK; SWIG_NullReferenceError
 * for None; otherwise object_of()'s codes (SWIG_ERROR for no such object,
 * SWIG_TypeError for one destroyed, SWIG_ValueError for a stale view). */
#if defined(__GNUC__)
__attribute__((always_inline))
#endif
inline int output_list(PyObject *obj, swig_type_info *ty, SwigPyObject **found) {
  if (obj == Py_None) {
    *found = 0;
    return SWIG_NullReferenceError;
  }
  return object_of(obj, ty, found);
}

/* The UTF-8 form of a str, borrowed from the str (which the caller holds
 * for the call), in *text: SWIG_OK; SWIG_TypeError for a str that has none
 * (a lone surrogate; no error left set); SWIG_ValueError for one holding a
 * NUL, which a C string would cut short; SWIG_ERROR for what is no str. */
inline int str_text(PyObject *obj, const char **text) {
  if (!PyUnicode_Check(obj)) return SWIG_ERROR;
  Py_ssize_t size;
  const char *utf8 = PyUnicode_AsUTF8AndSize(obj, &size);
  if (!utf8) {
    PyErr_Clear();
    return SWIG_TypeError;
  }
  if (std::strlen(utf8) != static_cast<std::size_t>(size)) return SWIG_ValueError;
  *text = utf8;
  return SWIG_OK;
}

/* The items of a sequence that a list argument reads item by item
 * (elementwise) as a list or tuple (a new reference: lists and tuples as
 * they are), or null with no error left set. The length first: a released
 * memoryview has none, yet iterates as empty. */
inline PyObject *sequence_items(PyObject *obj) {
  if (PyObject_Length(obj) < 0) {
    PyErr_Clear();
    return 0;
  }
  PyObject *fast = PySequence_Fast(obj, "");
  if (!fast) PyErr_Clear();
  return fast;
}

/* The attributes of a template given as a Python sequence that is read item
 * by item (elementwise), appended to *items: each item an attribute that
 * may be used (object_of with `attribute`, the attribute's type). SWIG_OK;
 * SWIG_ERROR for a sequence without a length or an item that is no usable
 * attribute (no error left set); SWIG_MemoryError when memory runs out. The
 * items are read from a fast copy of the sequence, which Python code run
 * meanwhile (a proxy's `this`) cannot change. */
inline int template_items(PyObject *obj, swig_type_info *attribute, std::vector<CK_ATTRIBUTE_SMART> *items) {
  PyObject *fast = sequence_items(obj);
  if (!fast) return SWIG_ERROR;
  int res = SWIG_OK;
  try {
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast);
    items->reserve(items->size() + static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      SwigPyObject *item;
      if (object_of(PySequence_Fast_GET_ITEM(fast, i), attribute, &item) != SWIG_OK) {
        PyErr_Clear();
        res = SWIG_ERROR;
        break;
      }
      items->push_back(*static_cast<const CK_ATTRIBUTE_SMART *>(item->ptr));
    }
  } catch (const std::bad_alloc &) {
    res = SWIG_MemoryError;
  } catch (const std::length_error &) {
    res = SWIG_MemoryError;
  }
  Py_DECREF(fast);
  return res;
}

}  // namespace lowlevel

#endif
