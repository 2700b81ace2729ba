/* Python sequences that the lists take as input (sequence_input.i).
 *
 * SWIG's element-wise path takes the length first and trusts it: a sequence
 * whose len() fails (a released memoryview) makes it read items until the
 * process crashes. Here such an argument is first turned into a list or
 * tuple (lists and tuples as they are), so the length and every item are
 * there before SWIG reads them; a failure refuses the argument with its
 * usual message.
 * Byte lists also take bytes, bytearray and one-dimensional, C-contiguous
 * memoryviews of unsigned bytes in one copy (none for a CPKCS11Lib method's
 * input, byte_argument.h); every other object takes the element-wise path with
 * its own messages.
 *
 * Included by the SWIG wrapper after SWIG's sequence support
 * (swig::SwigPySequence_Cont, swig::traits_asptr_stdseq); everything here
 * runs with the interpreter lock held. */
#ifndef PKCS11_LOWLEVEL_SEQUENCE_INPUT_H
#define PKCS11_LOWLEVEL_SEQUENCE_INPUT_H

#include <cstring>
#include <exception>
#include <new>
#include <vector>

#include "argument_rules.h"
#include "attribute.h"
#include "byte_buffer.h"

namespace lowlevel {

/* SWIG's own conversion of a list or tuple, without its leak: the new vector
 * is released when an item fails to convert. */
template <class Seq>
int new_sequence(PyObject *items, Seq **vec) {
  Seq *seq = 0;
  try {
    swig::SwigPySequence_Cont<typename Seq::value_type> swigpyseq(items);
    seq = new Seq();
    swig::assign(swigpyseq, seq);
  } catch (const std::exception &e) {
    delete seq;
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, e.what());
    return SWIG_ERROR;
  }
  *vec = seq;
  return SWIG_NEWOBJ;
}

template <class Seq>
int sequence_asptr(PyObject *obj, Seq **vec) {
  if (!elementwise(obj)) return swig::traits_asptr_stdseq<Seq>::asptr(obj, vec);
  PyObject *items = sequence_items(obj);
  if (!items) return SWIG_ERROR;
  int res = vec ? new_sequence(items, vec) : swig::traits_asptr_stdseq<Seq>::asptr(items, vec);
  Py_DECREF(items);
  return res;
}

/* A byte list from a bytes-like object (byte_buffer.h): one copy. */
inline int byte_list_asptr(PyObject *obj, std::vector<unsigned char> **vec) {
  ByteBuffer bytes;
  if (!bytes.take(obj)) return sequence_asptr(obj, vec);
  if (!vec) return SWIG_OK;
  try {
    *vec = new std::vector<unsigned char>(bytes.data(), bytes.data() + bytes.size());
    return SWIG_NEWOBJ;
  } catch (const std::bad_alloc &) {
    return SWIG_MemoryError;
  }
}

}  // namespace lowlevel

/* SWIG converts every list argument through traits_asptr. */
namespace swig {
template <>
struct traits_asptr<std::vector<unsigned long> > {
  static int asptr(PyObject *obj, std::vector<unsigned long> **vec) { return lowlevel::sequence_asptr(obj, vec); }
};

template <>
struct traits_asptr<std::vector<CK_ATTRIBUTE_SMART> > {
  static int asptr(PyObject *obj, std::vector<CK_ATTRIBUTE_SMART> **vec) {
    /* A sequence of attributes: the rule the companion applies too. */
    if (!vec || !lowlevel::elementwise(obj)) return lowlevel::sequence_asptr(obj, vec);
    std::vector<CK_ATTRIBUTE_SMART> *items = new (std::nothrow) std::vector<CK_ATTRIBUTE_SMART>();
    if (!items) return SWIG_MemoryError;
    const int res = lowlevel::template_items(obj, swig::type_info<CK_ATTRIBUTE_SMART>(), items);
    if (res != SWIG_OK) {
      delete items;
      return res;
    }
    *vec = items;
    return SWIG_NEWOBJ;
  }
};

template <>
struct traits_asptr<std::vector<unsigned char> > {
  static int asptr(PyObject *obj, std::vector<unsigned char> **vec) { return lowlevel::byte_list_asptr(obj, vec); }
};
}  // namespace swig

#endif
