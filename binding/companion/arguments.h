/* Argument conversion for the companion's native methods (the concurrent
 * class, the added functions, the helpers, the fast special methods), and
 * SWIG's argument messages, in one place.
 *
 * The memory the provider sees while the lock is released is the call's:
 *  - inputs: `bytes` are immutable and held; a bytearray or memoryview is
 *    held through a buffer export (Python then refuses to resize it); a
 *    ckbytelist, a template and a mechanism with its parameter records and
 *    the bytes they point at are copied;
 *  - outputs (byte, handle and attribute lists, records, handle holders)
 *    are private copies, written back by write_back() once the lock is held
 *    again: an output object destroyed meanwhile (or a view whose memory
 *    moved) gets nothing, any other the whole result.
 *
 * The kinds, one character an argument after self:
 *   u unsigned long          c unsigned char (a flag)
 *   S CK_SESSION_HANDLE      O CK_OBJECT_HANDLE        (boxes, by value)
 *   h CK_SESSION_HANDLE &    o CK_OBJECT_HANDLE &      (holders written)
 *   b bytes only read        B caller-sized byte output  P provider-sized byte output
 *   L ckulonglist output     t template read (a ckattrlist or a sequence of attributes)
 *   T template read and written (a ckattrlist)
 *   m CK_MECHANISM *         s label (str)             p unsigned long * output
 *   w slot in and out (an int)
 *   M a message function's parameter (message_params.h: a record, a ckbytelist, a bytes-like, or None)
 *   z text (a str: UTF-8, no NUL)  F a caller-sized byte output or None (null pointers)
 *   a CK_ASYNC_DATA object filled from what the provider wrote (message_params.h)
 *   i k l n x: CK_INFO, CK_TOKEN_INFO, CK_SLOT_INFO, CK_SESSION_INFO, CK_MECHANISM_INFO
 *
 * Called with the interpreter lock held. */
#ifndef PKCS11_LOWLEVEL_COMPANION_ARGUMENTS_H
#define PKCS11_LOWLEVEL_COMPANION_ARGUMENTS_H

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "swig_runtime.h"
#include "attribute.h"
#include "byte_buffer.h"
#include "byte_input.h"
#include "message_params.h"
#include "output.h"
#include "pkcs11_defs.h"
#include "pkcs11lib.h"

namespace lowlevel {

struct RecordKind;

namespace arguments {

typedef std::vector<unsigned char> ByteVector;
typedef std::vector<unsigned long> ULongVector;
typedef std::vector<CK_ATTRIBUTE_SMART> AttrVector;

/* A mechanism with its parameter, and what the parameter's pointer members
 * address, copied into memory of the call's own. */
class MechanismCopy {
public:
  CK_MECHANISM mechanism;

  /* From a mechanism whose pointer members were just refreshed. */
  bool copy(CK_MECHANISM *from);

private:
  bool copy_members(const void *from, void *to, const RecordKind &kind);

  /* Moving a block keeps its bytes where they are. */
  std::vector<ByteVector> blocks_;
};

/* The size of the information records an output argument can be. */
union AnyRecord {
  CK_INFO info;
  CK_SLOT_INFO slot;
  CK_TOKEN_INFO token;
  CK_SESSION_INFO session;
  CK_MECHANISM_INFO mechanism;
  CK_ASYNC_DATA async;
};

/* Byte lists for caller-sized outputs, kept for reuse (a large output then
 * needs no fresh memory, as the plain methods' saved-bytes buffer does not):
 * taken and given back with the interpreter lock held, which guards them. */
std::vector<ByteVector> &idle_outputs();

/* What only a message parameter (M) needs: made for an argument of that
 * kind alone, so that every other call's arguments stay as small as they
 * were. */
struct ArgExtra {
  message_params::Parameter param;  /* written back after the call */
};

/* One converted argument. */
struct Arg {
  Arg() : ulong(0), target(0), given(0), null_pointer(false), pooled(false), direct(0), label(0), record_size(0) {}
  ~Arg() {
    Py_XDECREF(reinterpret_cast<PyObject *>(target));
    if (pooled && bytes.capacity() <= kScratchKept) {
      try {
        idle_outputs().push_back(std::move(bytes));
      } catch (...) {
      }
    }
  }
  Arg(const Arg &) = delete;
  Arg &operator=(const Arg &) = delete;

  /* extra, made on first use (may throw std::bad_alloc). */
  ArgExtra &more() {
    if (!extra) extra.reset(new ArgExtra());
    return *extra;
  }
  /* A message parameter for the provider: none (None) is a null pointer and 0. */
  void *param_pointer() const { return extra ? extra->param.pointer() : 0; }
  CK_ULONG param_length() const { return extra ? extra->param.length() : 0; }

  /* A caller-sized byte output (B F): the caller's list itself when it is
   * written in place (take_output_in_place), else the call's own list.
   * saved(): where the caller's bytes are kept while the provider writes
   * into its list (CallerSizedOutput's scratch), null for the call's own. */
  ByteVector &output() { return direct ? *direct : bytes; }
  ByteVector *saved() { return direct ? &bytes : 0; }

  unsigned long ulong;          /* ints, handles by value, holder values */
  SwigPyObject *target;         /* an output object, held for the call */
  PyObject *given;              /* the argument as given (borrowed: the caller holds it) */
  bool null_pointer;            /* None given for a pointer */
  /* byte input */
  ByteInput input;
  ByteBuffer buffer;            /* a bytes-like input, read where it lies */
  ByteVector bytes;             /* a byte input's copy, or a byte output */
  bool pooled;                  /* `bytes` goes back to idle_outputs() */
  ByteVector *direct;           /* the caller's list, written in place (then `bytes` keeps its bytes meanwhile) */
  ULongVector ulongs, ulongs_before;
  AttrVector attrs;
  MechanismCopy mechanism;
  const char *label;            /* UTF-8 of a str held by the caller's tuple */
  std::unique_ptr<ArgExtra> extra;
  AnyRecord record;
  std::size_t record_size;
};

/* The most arguments a method takes, self among them
 * (C_UnwrapKeyAuthenticated's seven and self). */
enum { kMaxArgs = 8 };

/* The arguments of one call: only as many are made as the method takes. */
class Args {
public:
  explicit Args(std::size_t n) : n_(n) {
    for (std::size_t i = 0; i < n; ++i) new (&storage_[i]) Arg();
  }
  ~Args() {
    for (std::size_t i = n_; i-- > 0;) get()[i].~Arg();
  }
  Args(const Args &) = delete;
  Args &operator=(const Args &) = delete;
  Arg *get() { return reinterpret_cast<Arg *>(storage_); }

private:
  std::size_t n_;
  alignas(Arg) unsigned char storage_[kMaxArgs][sizeof(Arg)];
};

/* An int within [0, max]; false (no error set) for anything else. */
bool take_ulong(PyObject *obj, unsigned long max, unsigned long *out);

/* A bytes-like input (byte_buffer.h), read where it lies as the plain
 * methods read it; false (no error set) for anything else. */
bool take_buffer(PyObject *obj, Arg &a);

/* The live C++ object of type `ty` behind `obj`, or null (no error set):
 * not such an object, destroyed, or a view gone stale. */
SwigPyObject *live_object(PyObject *obj, swig_type_info *ty);

/* The library object behind `self`, or null (no error set). */
CPKCS11Lib *library(PyObject *self);

/* The record type and size of an information-record kind (i k l n x). */
swig_type_info *record_type(char kind, std::size_t *size);

/* Converts one argument of kind `kind`; false (no error set, or an error
 * only when memory ran out) when the argument is not in the forms taken
 * here: the caller then answers as the plain method does. */
bool convert(char kind, PyObject *obj, Arg &a);

/* Points the mechanism's parameter members at their objects' current
 * storage; false with the plain methods' ValueError (naming `function`,
 * argument `position` of type `declared`) for a member that refers to a
 * deleted object or claims more bytes than it has. */
bool refresh_mechanism(CK_MECHANISM *mechanism, const char *function, int position, const char *declared);

/* A caller-sized byte output (B F) for a call made with the lock held: the
 * caller's list is held and, once every argument is converted (which may
 * run Python code), written in place (place_outputs), as the core's methods
 * write theirs; a pooled buffer keeps its bytes meanwhile, so that the list
 * changes only on CKR_OK and its storage does not move while its length
 * stays the same. false (no error set) when `obj` is no such list. */
bool take_output_in_place(PyObject *obj, Arg &a);

/* Points each output taken in place (all B and F outputs of a call made
 * with the lock held) at its list as it is now; false when
 * one of them was destroyed meanwhile (the index of its argument after self
 * in `*which`). */
bool place_outputs(const char *kinds, std::size_t count, Arg *a, std::size_t *which);

/* Copies an output back into its object, if that still lives (nothing for
 * an output written in place). */
void write_back(char kind, Arg &a, CK_RV rv);

/* write_back() for every output among the `count` arguments after self of
 * these kinds; false with MemoryError when an output list grown meanwhile
 * takes more than memory allows. */
bool write_back_all(const char *kinds, std::size_t count, Arg *a, CK_RV rv);

/* The message parameters (M) among them: what the provider wrote through
 * a record goes into its lists, whatever the code. Takes no memory: called
 * first, on every path after a call. */
void write_back_parameters(const char *kinds, std::size_t count, Arg *a, CK_RV rv);

/* The CK_ASYNC_DATA objects (a) among them, filled on CKR_OK only; false
 * with an error set when memory ran out (message_params.h). */
bool write_back_records(const char *kinds, std::size_t count, Arg *a, CK_RV rv);

/* --- SWIG's messages --------------------------------------------------------- *
 *
 * The companion raises an argument's error as _LowLevel's own functions do,
 * whichever path meets it: "in method 'F', argument N of type 'T'", as
 * TypeError for an object of another type or one destroyed by delete_X,
 * and as ValueError for a view whose memory moved or went away. */

/* SWIG's argument message as `error`; always null. */
PyObject *argument_error(PyObject *error, const char *function, int argnum, const char *declared);

/* SWIG's message for None where a reference is taken (ValueError); always
 * null. */
PyObject *null_reference_error(const char *function, int argnum, const char *declared);

/* A type as the module's argument messages write it (the registry's text
 * may name a list by another spelling). */
const char *declared_name(swig_type_info *ty);

/* The C++ object behind `obj` (a proxy or a pointer object) of type `ty`,
 * or null with an exception set: TypeError for no such object or a
 * destroyed one, ValueError for a view whose memory moved or went away. The
 * same rules, and the same check, as every conversion of _LowLevel
 * (argument_rules.h: object_of, error_type); `method` names the special method in the message, as the
 * module's own methods name themselves. */
SwigPyObject *lowlevel_object(PyObject *obj, swig_type_info *ty, const char *method);

/* lowlevel_object()'s object's address, or null with its exception. */
void *lowlevel_pointer(PyObject *obj, swig_type_info *ty, const char *method);

}  // namespace arguments
}  // namespace lowlevel

#endif
