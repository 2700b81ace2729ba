/* lowlevel::ByteArgument: the conversion of a byte argument that a
 * CPKCS11Lib method only reads (const ByteInput &, byte_input.i).
 *
 * Included by the SWIG wrapper after the lists' input conversion
 * (sequence_input.h); everything here runs with the interpreter lock held. */
#ifndef PKCS11_LOWLEVEL_BYTE_ARGUMENT_H
#define PKCS11_LOWLEVEL_BYTE_ARGUMENT_H

#include <cstddef>
#include <new>
#include <vector>

#include "byte_buffer.h"
#include "pkcs11lib.h"

namespace lowlevel {

/* A byte argument converted under the same rules as a by-value byte list but
 * without the copies: bytes-like objects are read where they lie
 * (byte_buffer.h), held until the wrapper returns (the interpreter lock is
 * held throughout); any other sequence becomes a vector of this object's own. A ckbytelist is
 * copied once: the same list may be the call's output, which the
 * provider-sized methods resize before the provider reads the input. */
class ByteArgument {
public:
  ByteArgument() {}
  ByteArgument(const ByteArgument &) = delete;
  ByteArgument &operator=(const ByteArgument &) = delete;

  /* SWIG_OK, or the code to raise the argument's message with. */
  int convert(PyObject *obj) {
    if (bytes_.take(obj)) {
      input = ByteInput(bytes_.data(), bytes_.size());
      return SWIG_OK;
    }
    std::vector<unsigned char> *ptr = 0;
    int res = swig::asptr(obj, &ptr);
    if (!SWIG_IsOK(res) || !ptr) return ptr ? res : SWIG_TypeError;
    try {
      if (SWIG_IsNewObj(res)) owned_.swap(*ptr);
      else owned_ = *ptr;
    } catch (const std::bad_alloc &) {
      res = SWIG_MemoryError;
    }
    if (SWIG_IsNewObj(res)) delete ptr;
    if (!SWIG_IsOK(res)) return res;
    input = ByteInput(owned_);
    return SWIG_OK;
  }

  ByteInput input;

private:
  ByteBuffer bytes_;
  std::vector<unsigned char> owned_;
};

}  // namespace lowlevel

#endif
