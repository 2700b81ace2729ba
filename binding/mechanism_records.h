/* The mechanism records' pointer members (mechanisms.i): where each lies,
 * what it was set from, and the checks that point it at that object's
 * current storage before every call that passes a mechanism.
 *
 * Included by the SWIG wrapper after its type table (SWIGTYPE_p_...) and
 * lifetimes.h, and by the companion's argument conversion with its own
 * table (LOWLEVEL_SWIG_TYPE); everything here runs with the interpreter lock held. */
#ifndef PKCS11_LOWLEVEL_MECHANISM_RECORDS_H
#define PKCS11_LOWLEVEL_MECHANISM_RECORDS_H

#include <cstddef>
#include <vector>

#include "pkcs11_defs.h"
#include "table_rows.h"

/* A SWIG type of the including module by its name after "_p_": the
 * wrapper's own table, unless the includer names another place. */
#ifndef LOWLEVEL_SWIG_TYPE
#define LOWLEVEL_SWIG_TYPE(NAME) SWIGTYPE_p_##NAME
#endif

namespace lowlevel {

/* A pointer member of a parameter record and the length member that says
 * how many bytes the provider reads through it (pointer_members.def,
 * generated from the records table). */
struct PointerMember {
  const char *record;
  std::size_t slot;
  const char *pointer_name;
  std::size_t pointer;
  const char *length_name;
  std::size_t length;
};

#define LOWLEVEL_POINTER_MEMBER(RECORD, SLOT, POINTER, LENGTH, SET_FROM) \
  {#RECORD, SLOT, #POINTER, offsetof(RECORD, POINTER), #LENGTH, offsetof(RECORD, LENGTH)},
#define LOWLEVEL_PARAMETER_TYPE(RECORD)
static constexpr PointerMember kPointerMembers[] = {
#include "pointer_members.def"
};
#undef LOWLEVEL_POINTER_MEMBER
#undef LOWLEVEL_PARAMETER_TYPE
static constexpr std::size_t kPointerMemberCount = sizeof(kPointerMembers) / sizeof(*kPointerMembers);

/* Where a record's members start in the table, and how many it has. */
constexpr std::size_t first_member(const char *record) { return first_row(kPointerMembers, record); }
constexpr std::size_t member_count(const char *record) { return row_count(kPointerMembers, record); }
/* The slots the typemaps name are the members' places in the table. */
constexpr bool slots_in_order() {
  for (std::size_t i = 0; i < kPointerMemberCount; ++i)
    if (kPointerMembers[i].slot != i - first_member(kPointerMembers[i].record)) return false;
  return true;
}
static_assert(slots_in_order(), "pointer_members.def: a record's members must be adjacent, with slots 0, 1, ...");

/* The records a mechanism's parameter can be, in the order tried. */
#define LOWLEVEL_POINTER_MEMBER(RECORD, SLOT, POINTER, LENGTH, SET_FROM)
#define LOWLEVEL_PARAMETER_TYPE(RECORD) &LOWLEVEL_SWIG_TYPE(RECORD),
static swig_type_info *const *const kParameterTypes[] = {
#include "pointer_members.def"
};
#undef LOWLEVEL_POINTER_MEMBER
#undef LOWLEVEL_PARAMETER_TYPE

/* What a pointer member was set from: the object as the caller gave it (a
 * proxy or a pointer object), kept alive as it is, and the pointer object
 * behind it, whose memory the member addresses. */
struct Referent {
  PyObject *given;
  PyObject *object;
};

/* A record with pointer members as the module allocates it: the PKCS#11
 * structure first (its address is what Python and the provider see), then
 * what its members were set from, one per member. */
template <class Record, std::size_t N>
struct Referenced {
  Record record;
  Referent referents[N];
};

/* What the binding knows of one kind of record. */
struct RecordKind {
  const char *name;
  swig_type_info **type;
  std::size_t size;
  std::size_t referents;   /* offset of the referents behind the record; 0: none */
  std::size_t count;
  const PointerMember *members;
};

template <class Record, std::size_t N>
constexpr std::size_t referents_offset() {
  typedef Referenced<Record, N> Holder;
  return offsetof(Holder, referents);
}

#define LOWLEVEL_REFERENCED(RECORD)                                                                      \
  {#RECORD, &LOWLEVEL_SWIG_TYPE(RECORD), sizeof(RECORD), referents_offset<RECORD, member_count(#RECORD)>(),        \
   member_count(#RECORD), kPointerMembers + first_member(#RECORD)}
#define LOWLEVEL_PLAIN(RECORD, SIZE) {#RECORD, &LOWLEVEL_SWIG_TYPE(RECORD), SIZE, 0, 0, 0}
/* Every kind of object a mechanism's parameter can be, with the size the
 * provider may read of it. */
static const RecordKind kRecordKinds[] = {
#include "record_kinds.def"
};
#undef LOWLEVEL_REFERENCED
#undef LOWLEVEL_PLAIN

static const RecordKind *record_kind(swig_type_info *ty) {
  for (const RecordKind &kind : kRecordKinds)
    if (*kind.type == ty) return &kind;
  return 0;
}

static Referent *referents_of(void *record, const RecordKind &kind) {
  return reinterpret_cast<Referent *>(static_cast<char *>(record) + kind.referents);
}

template <class Record, std::size_t N>
static Record *new_referenced() {
  return &(new Referenced<Record, N>())->record;
}

template <class Record, std::size_t N>
static void delete_referenced(Record *record) {
  if (!record) return;
  Referenced<Record, N> *holder = reinterpret_cast<Referenced<Record, N> *>(record);
  for (Referent &referent : holder->referents) {
    Py_XDECREF(referent.given);
    Py_XDECREF(referent.object);
  }
  delete holder;
}

/* What a referent addresses now and how many bytes the provider may read
 * there; false for an object deleted (or a view gone stale) since. */
static bool resolve(PyObject *referent, void **address, std::size_t *extent, const RecordKind **kind) {
  *address = 0;
  *extent = 0;
  *kind = 0;
  if (!referent) return true;
  SwigPyObject *s = reinterpret_cast<SwigPyObject *>(referent);
  if (liveness(s) != kLive) return false;
  if (s->ty == LOWLEVEL_SWIG_TYPE(std__vectorT_unsigned_char_std__allocatorT_unsigned_char_t_t)) {
    std::vector<unsigned char> *list = static_cast<std::vector<unsigned char> *>(s->ptr);
    *address = list->empty() ? 0 : list->data();
    *extent = list->size();
    return true;
  }
  *address = s->ptr;
  *kind = record_kind(s->ty);
  *extent = *kind ? (*kind)->size : 0;
  return true;
}

/* Sets every pointer member of `record` from what it was set from and checks
 * each length member against it, for the parameter of a mechanism too.
 * False, with ValueError set, when the provider would read freed memory or
 * past an object. */
static bool refresh(void *record, const RecordKind &kind, const char *function, int argument, const char *type) {
  Referent *referents = referents_of(record, kind);
  for (std::size_t i = 0; i < kind.count; ++i) {
    const PointerMember &member = kind.members[i];
    void *address;
    std::size_t extent;
    const RecordKind *inner;
    if (!resolve(referents[i].object, &address, &extent, &inner)) {
      PyErr_Format(PyExc_ValueError, "in method '%s', argument %d of type '%s': %s.%s refers to a deleted object",
                   function, argument, type, kind.name, member.pointer_name);
      return false;
    }
    *reinterpret_cast<void **>(static_cast<char *>(record) + member.pointer) = address;
    const CK_ULONG length = *reinterpret_cast<const CK_ULONG *>(static_cast<const char *>(record) + member.length);
    if (length > extent) {
      PyErr_Format(PyExc_ValueError,
                   "in method '%s', argument %d of type '%s': %s.%s is %lu, more than the %zu bytes %s refers to",
                   function, argument, type, kind.name, member.length_name, static_cast<unsigned long>(length),
                   extent, member.pointer_name);
      return false;
    }
    if (inner && inner->count && !refresh(address, *inner, function, argument, type)) return false;
  }
  return true;
}

/* Keeps what a pointer member is set from (nulls for None) and points the
 * member at it. */
static void keep_referent(void *record, const RecordKind &kind, std::size_t slot, const Referent &referent) {
  Referent &kept = referents_of(record, kind)[slot];
  const Referent old = kept;
  Py_XINCREF(referent.given);
  Py_XINCREF(referent.object);
  kept = referent;
  void *address;
  std::size_t extent;
  const RecordKind *inner;
  resolve(referent.object, &address, &extent, &inner);
  *reinterpret_cast<void **>(static_cast<char *>(record) + kind.members[slot].pointer) = address;
  Py_XDECREF(old.given);
  Py_XDECREF(old.object);
}

/* A record's proxy also shows what a pointer member was set from, in
 * __swig_<member> (None once cleared), for repr and for the curious; the
 * record itself holds it either way. A bare pointer object has no
 * attributes to show it in. */
static void show_referent(PyObject *record, const char *name, PyObject *given) {
  if (SwigPyObject_Check(record)) return;
  if (PyObject_SetAttrString(record, name, given) < 0) PyErr_Clear();
}

/* What a pointer member's getter returns: a view of what it addresses now. */
static PyObject *referent_view(void *record, const RecordKind &kind, std::size_t slot, swig_type_info *ty) {
  PyObject *referent = referents_of(record, kind)[slot].object;
  void *address;
  std::size_t extent;
  const RecordKind *inner;
  if (!resolve(referent, &address, &extent, &inner)) {
    PyErr_Format(PyExc_ValueError, "%s.%s refers to a deleted object", kind.name, kind.members[slot].pointer_name);
    return 0;
  }
  if (!address) return SWIG_Py_Void();
  SwigPyObject *s = reinterpret_cast<SwigPyObject *>(referent);
  if (s->ty == LOWLEVEL_SWIG_TYPE(std__vectorT_unsigned_char_std__allocatorT_unsigned_char_t_t))
    return new_view(address, ty, referent, s->ptr, kStorage);
  return new_view(address, ty, referent, s->ptr, kMember, extent);
}

/* What an argument of type `ty` given to a setter stands for; false when it
 * is no object of that type. */
static bool take_referent(PyObject *input, swig_type_info *ty, Referent *referent) {
  void *object = 0;
  if (!SWIG_IsOK(SWIG_ConvertPtr(input, &object, ty, 0)) || !object) return false;
  referent->given = input;
  referent->object = reinterpret_cast<PyObject *>(find_object(input, ty));
  return true;
}

/* The same for None or a ckbytelist. */
static bool bytelist_referent(PyObject *input, Referent *referent) {
  referent->given = referent->object = 0;
  return input == Py_None ||
         take_referent(input, LOWLEVEL_SWIG_TYPE(std__vectorT_unsigned_char_std__allocatorT_unsigned_char_t_t), referent);
}

}  // namespace lowlevel

#endif
