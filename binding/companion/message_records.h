/* The records of the message functions and of the 3.2 functions
 * (CK_GCM_MESSAGE_PARAMS, CK_CCM_MESSAGE_PARAMS,
 * CK_SALSA20_CHACHA20_POLY1305_MSG_PARAMS, CK_SIGN_ADDITIONAL_CONTEXT,
 * CK_ASYNC_DATA) as classes of the LowLevel module: Python types of the
 * companion made from the build's package_records.def (the records table),
 * which speedups.i places in LowLevel.
 *
 * An object holds its PKCS#11 structure and, for each pointer member, the
 * ckbytelist it was set from (or nothing, for None). The structure's pointer
 * members stay null in the object: only a call's own copy
 * (message_params.h) points at memory, a copy of each list. A number member
 * takes an int by the module's rule for an unsigned long; a pointer member
 * None or a ckbytelist, its getter giving that list back. Lengths are the
 * caller's to set, as for the module's mechanism records, and are checked
 * against the lists when a call copies the record.
 *
 * Called with the interpreter lock held. */
#ifndef PKCS11_LOWLEVEL_COMPANION_MESSAGE_RECORDS_H
#define PKCS11_LOWLEVEL_COMPANION_MESSAGE_RECORDS_H

#include <Python.h>

#include <cstddef>

#include "pkcs11_3x_defs.h"

namespace lowlevel {
namespace message_records {

enum MemberKind { kNumber, kPointer, kFixed };

/* One member of a record: where it lies; for a pointer member, how many
 * bytes the provider reads through it (the length member's value, divided
 * by `divisor` and rounded up, or `fixed` bytes). */
struct Member {
  const char *record;
  const char *name;
  std::size_t offset;
  MemberKind kind;
  const char *length_name;
  std::size_t length_offset;
  unsigned divisor;
  std::size_t fixed;
};

struct Record {
  const char *name;
  std::size_t size;
  const Member *members;
  std::size_t count;
};

/* Room for any of the structures. */
union AnyRecord {
#define LOWLEVEL_PACKAGE_RECORD(R) R r_##R;
#define LOWLEVEL_PACKAGE_NUMBER(R, M)
#define LOWLEVEL_PACKAGE_POINTER(R, M, L, D)
#define LOWLEVEL_PACKAGE_FIXED(R, M, N)
#include "package_records.def"
#undef LOWLEVEL_PACKAGE_RECORD
#undef LOWLEVEL_PACKAGE_NUMBER
#undef LOWLEVEL_PACKAGE_POINTER
#undef LOWLEVEL_PACKAGE_FIXED
};

enum { kMaxMembers = 8 };

struct Object {
  PyObject_HEAD
  const Record *record;
  /* What each pointer member was set from, by the member's place (null for
   * a number member and for None). */
  PyObject *referents[kMaxMembers];
  AnyRecord value;
};

/* The record `obj` is an object of (its exact class), or null. */
const Record *record_of(PyObject *obj);

/* The record named `name`, or null. */
const Record *record_named(const char *name);

/* The structure's bytes in an object. */
inline unsigned char *bytes_of(PyObject *obj) {
  return reinterpret_cast<unsigned char *>(&reinterpret_cast<Object *>(obj)->value);
}

/* The CK_ULONG at `offset` of an object's structure. */
inline CK_ULONG &number_at(PyObject *obj, std::size_t offset) {
  return *reinterpret_cast<CK_ULONG *>(bytes_of(obj) + offset);
}

/* Replaces what the pointer member at place `index` was set from (`list`
 * may be null: None). */
void set_referent(PyObject *obj, std::size_t index, PyObject *list);

/* Makes the classes and adds them to `module`. */
int init(PyObject *module);

}  // namespace message_records
}  // namespace lowlevel

#endif
