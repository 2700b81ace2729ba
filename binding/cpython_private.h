/* The interpreter's private functions the binding uses, in one place (the
 * module and the companion module both reach them through here). Each is
 * used where the public API would run Python code or allocate: finding a
 * class attribute through the type's attribute cache, without descriptors
 * or __getattr__ (public: PyObject_GetAttr), and an instance's dictionary
 * slot without creating the dictionary (public: PyObject_GenericGetDict).
 * The integer and bytes functions write a helper's output without a second
 * copy or a call through the interpreter.
 * All exist in CPython 3.11 to 3.15; where a later release changed or
 * deprecated one, the version check beside it says so. */
#ifndef PKCS11_LOWLEVEL_CPYTHON_PRIVATE_H
#define PKCS11_LOWLEVEL_CPYTHON_PRIVATE_H

#include <Python.h>

#include <cstddef>
#include <vector>

namespace lowlevel {
namespace cpython {

/* `name` in the MRO of `type`, borrowed, or null; sets no error. */
inline PyObject *type_lookup(PyTypeObject *type, PyObject *name) { return _PyType_Lookup(type, name); }

/* Where `obj` keeps its instance dictionary, or null when it has none. */
inline PyObject **dict_pointer(PyObject *obj) { return _PyObject_GetDictPtr(obj); }

/* A non-negative int from `n` big-endian bytes (0 for none): int.from_bytes
 * without the call (public: PyObject_CallMethod on int). */
inline PyObject *long_from_big_endian(const unsigned char *bytes, std::size_t n) {
  return _PyLong_FromByteArray(bytes, n, 0, 0);
}

/* The big-endian bytes of a non-negative int, without leading zero bytes
 * (one zero byte for 0), into `out`; false (no error set) for a negative
 * one. (public: int.to_bytes through a call) */
inline bool long_to_big_endian(PyObject *value, std::vector<unsigned char> &out) {
#if PY_VERSION_HEX >= 0x030E0000
  /* 3.14 made the sign public (and deprecated _PyLong_Sign). */
  int sign = 0;
  if (PyLong_GetSign(value, &sign) < 0) {
    PyErr_Clear();
    return false;
  }
  if (sign < 0) return false;
#else
  if (_PyLong_Sign(value) < 0) return false;
#endif
  std::size_t bits = _PyLong_NumBits(value);
  if (bits == static_cast<std::size_t>(-1)) {
    PyErr_Clear();
    return false;
  }
  out.assign(bits ? (bits + 7) / 8 : 1, 0);
#if PY_VERSION_HEX >= 0x030D0000
  /* 3.13 added whether to raise on overflow. */
  if (_PyLong_AsByteArray(reinterpret_cast<PyLongObject *>(value), out.data(), out.size(), 0, 0, 1) < 0) {
#else
  if (_PyLong_AsByteArray(reinterpret_cast<PyLongObject *>(value), out.data(), out.size(), 0, 0) < 0) {
#endif
    PyErr_Clear();
    return false;
  }
  return true;
}

/* Shrinks a bytes object no one else holds yet (public: a copy into a new one). */
inline int bytes_resize(PyObject **bytes, Py_ssize_t size) { return _PyBytes_Resize(bytes, size); }

}  // namespace cpython
}  // namespace lowlevel

#endif
