/* Rules of argument conversion that _LowLevel's typemaps and the companion
 * both apply, defined once here (inline: the typemaps' hot paths pay no call
 * across the native library's boundary):
 *  - which objects a list argument reads item by item (elementwise);
 *  - an unsigned integer up to a bound, with SWIG's result codes
 *    (ulong_value), as SWIG's own conversion of `unsigned long` and
 *    `unsigned char` decides it.
 *
 * Needs SWIG's runtime (SWIG_OK, SWIG_TypeError, SWIG_OverflowError) before
 * it, as lifetimes.h does. Called with the interpreter lock held. */
#ifndef PKCS11_LOWLEVEL_ARGUMENT_RULES_H
#define PKCS11_LOWLEVEL_ARGUMENT_RULES_H

#include <Python.h>

#include "lifetimes.h"

namespace lowlevel {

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

}  // namespace lowlevel

#endif
