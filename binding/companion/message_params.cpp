/* The parameter of a message function (message_params.h). */
#include "message_params.h"

#include <new>

#include "arguments.h"
#include "types.h"

namespace lowlevel {
namespace message_params {

bool Parameter::take(PyObject *obj) {
  Py_XDECREF(source_);
  source_ = 0;
  pointer_ = 0;
  length_ = 0;
  /* Copied, never passed where it lies: the provider gets a non-const
   * pointer, and a bytes object must not change. */
  try {
    ByteBuffer buffer;
    if (buffer.take(obj)) {
      bytes_.assign(buffer.data(), buffer.data() + buffer.size());
    } else {
      SwigPyObject *s =
          arguments::live_object(obj, types::std__vectorT_unsigned_char_std__allocatorT_unsigned_char_t_t);
      if (!s) return false;
      bytes_ = *static_cast<std::vector<unsigned char> *>(s->ptr);
    }
  } catch (const std::bad_alloc &) {
    PyErr_NoMemory();
    return false;
  }
  pointer_ = bytes_.empty() ? 0 : bytes_.data();
  length_ = static_cast<CK_ULONG>(bytes_.size());
  Py_INCREF(obj);
  source_ = obj;
  return true;
}

/* Nothing is written back through a parameter given as bytes. */
void Parameter::write_back(CK_RV) {}

}  // namespace message_params
}  // namespace lowlevel
