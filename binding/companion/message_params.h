/* The parameter of a PKCS#11 3.0 message function (C_EncryptMessage and the
 * other message calls take a `pParameter` and its length): the bytes of a
 * ckbytelist or bytes-like object as they are, or a message-parameter record
 * (CK_GCM_MESSAGE_PARAMS and the others), copied for the call with what its
 * pointer members address.
 *
 * The provider only ever sees the call's own copy, with or without the
 * interpreter lock. What it writes through a record's pointer members (an
 * IV or nonce it generates, the tag or MAC of an encryption) is copied back
 * into the ckbytelists those members were set from once the call is over,
 * with the lock held.
 *
 * Called with the interpreter lock held. */
#ifndef PKCS11_LOWLEVEL_COMPANION_MESSAGE_PARAMS_H
#define PKCS11_LOWLEVEL_COMPANION_MESSAGE_PARAMS_H

#include <Python.h>

#include <cstddef>
#include <utility>
#include <vector>

#include "byte_buffer.h"
#include "pkcs11_3x_defs.h"

namespace lowlevel {
namespace message_params {

class Parameter {
public:
  Parameter() : pointer_(0), length_(0), source_(0) {}
  ~Parameter() { release(); }
  Parameter(const Parameter &) = delete;
  Parameter &operator=(const Parameter &) = delete;

  /* Takes `obj`: true when it is one of the forms above; false with no
   * error set when it is none of them (the caller raises the argument's
   * message), false with an error set for a record that cannot be used as
   * it stands or when memory ran out.
   *
   * A record is copied with a copy of each list its pointer members were
   * set from; the provider reads as many bytes there as the record's length
   * members say (a count of bits rounded up to bytes). A list deleted since,
   * or a length member that claims more bytes than its list holds, is
   * refused with ValueError, the message naming `function` and `argument`
   * (argument position after self) when given. */
  bool take(PyObject *obj, const char *function = 0, int argument = 0);

  /* What the provider gets: the call's own copy. */
  void *pointer() const { return pointer_; }
  CK_ULONG length() const { return length_; }

  /* After the call (lock held), whatever it returned: what the provider
   * left in each copied block goes into the ckbytelist that member was set
   * from when the call was made, if that list still lives and still has
   * the length it had then (a list resized or deleted meanwhile gets
   * nothing). Nothing for a parameter given as bytes. */
  void write_back(CK_RV rv);

private:
  void *pointer_;
  CK_ULONG length_;
  /* The object given, held for the call. */
  PyObject *source_;
  /* The copied bytes: the parameter, or the record and its members'
   * blocks. */
  std::vector<unsigned char> bytes_;
  std::vector<std::vector<unsigned char> > blocks_;
  /* For each block: the list it was copied from (held) and its length then. */
  std::vector<std::pair<PyObject *, std::size_t> > lists_;

  bool take_record(PyObject *obj, const char *function, int argument);
  void release();
};

/* C_AsyncComplete's result. take_async_data checks that `obj` is a
 * CK_ASYNC_DATA object of the LowLevel module and sets `data` for the call
 * (all zero but the object's ulVersion): true when it is one; false with no error set when it is not (the
 * caller raises the argument's message). After a call that returned CKR_OK,
 * write_async_data (lock held) fills the object from what the provider
 * wrote: the numbers as they are, and pValue/ulValue copied out of the
 * provider's memory into a new ckbytelist held by the object (an empty one
 * for a null pValue). false with an error set when memory ran out; the
 * object is then left as it was. */
bool take_async_data(PyObject *obj, CK_ASYNC_DATA &data);
bool write_async_data(PyObject *obj, const CK_ASYNC_DATA &data);

}  // namespace message_params
}  // namespace lowlevel

#endif
