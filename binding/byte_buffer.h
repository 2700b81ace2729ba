/* lowlevel::ByteBuffer: the one rule for the bytes-like arguments that every
 * path reads where they lie (the byte lists' input, a CPKCS11Lib method's
 * read-only byte argument, the companion's byte inputs): bytes, bytearray
 * and one-dimensional, C-contiguous memoryviews of unsigned bytes. Exact
 * bytes objects are read without a buffer export (they cannot change); the
 * others through their buffer, held until the ByteBuffer goes (a held
 * buffer cannot be resized).
 *
 * Called with the interpreter lock held. */
#ifndef PKCS11_LOWLEVEL_BYTE_BUFFER_H
#define PKCS11_LOWLEVEL_BYTE_BUFFER_H

#include <Python.h>

#include <cstddef>
#include <cstring>

namespace lowlevel {

class ByteBuffer {
public:
  ByteBuffer() : data_(0), size_(0), held_(false) {}
  ~ByteBuffer() {
    if (held_) PyBuffer_Release(&view_);
  }
  ByteBuffer(const ByteBuffer &) = delete;
  ByteBuffer &operator=(const ByteBuffer &) = delete;

  /* True, with the bytes at data() and size(), for the objects above;
   * false, with nothing held and no error set, for any other. Once. */
  bool take(PyObject *obj) {
    if (PyBytes_CheckExact(obj)) {
      data_ = reinterpret_cast<const unsigned char *>(PyBytes_AS_STRING(obj));
      size_ = static_cast<std::size_t>(PyBytes_GET_SIZE(obj));
      return true;
    }
    if (!PyBytes_Check(obj) && !PyByteArray_Check(obj) && !PyMemoryView_Check(obj)) return false;
    if (PyObject_GetBuffer(obj, &view_, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) != 0) {
      PyErr_Clear();
      return false;
    }
    if (!(view_.ndim == 1 && view_.itemsize == 1 && (!view_.format || std::strcmp(view_.format, "B") == 0))) {
      PyBuffer_Release(&view_);
      return false;
    }
    held_ = true;
    data_ = static_cast<const unsigned char *>(view_.buf);
    size_ = static_cast<std::size_t>(view_.len);
    return true;
  }

  const unsigned char *data() const { return data_; }
  std::size_t size() const { return size_; }

private:
  const unsigned char *data_;
  std::size_t size_;
  bool held_;
  Py_buffer view_;
};

}  // namespace lowlevel

#endif
