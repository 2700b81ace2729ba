/* The message and 3.2 records as classes of LowLevel (message_records.h). */
#include "message_records.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "swig_runtime.h"
#include "argument_rules.h"
#include "arguments.h"
#include "lifetimes.h"
#include "table_rows.h"
#include "types.h"

namespace lowlevel {
namespace message_records {
namespace {

/* The members of every record, in the table's order. */
#define LOWLEVEL_PACKAGE_RECORD(R)
// Each macro turns one table row into a Member initialiser, taking names and offsets from the
// structure itself. LOWLEVEL_PACKAGE_RECORD expands to nothing in this pass, since every row
// repeats its record's name. Number and fixed rows get a divisor of 1, never 0.
#define LOWLEVEL_PACKAGE_NUMBER(R, M) {#R, #M, offsetof(R, M), kNumber, 0, 0, 1, 0},
// L is the member that holds the length and D the divisor that turns its value into bytes.
#define LOWLEVEL_PACKAGE_POINTER(R, M, L, D) {#R, #M, offsetof(R, M), kPointer, #L, offsetof(R, L), D, 0},
#define LOWLEVEL_PACKAGE_FIXED(R, M, N) {#R, #M, offsetof(R, M), kFixed, 0, 0, 1, N},
constexpr Member kMembers[] = {
#include "package_records.def"
};
#undef LOWLEVEL_PACKAGE_NUMBER
#undef LOWLEVEL_PACKAGE_POINTER
#undef LOWLEVEL_PACKAGE_FIXED
#undef LOWLEVEL_PACKAGE_RECORD

constexpr std::size_t kMemberCount = sizeof(kMembers) / sizeof(*kMembers);

// Second pass over the same table: now only the record lines produce anything. A record is a start
// address and a count within kMembers, so its rows must stand next to each other in the table.
#define LOWLEVEL_PACKAGE_RECORD(R) {#R, sizeof(R), kMembers + first_row(kMembers, #R), row_count(kMembers, #R)},
#define LOWLEVEL_PACKAGE_NUMBER(R, M)
#define LOWLEVEL_PACKAGE_POINTER(R, M, L, D)
#define LOWLEVEL_PACKAGE_FIXED(R, M, N)
constexpr Record kRecords[] = {
#include "package_records.def"
};
#undef LOWLEVEL_PACKAGE_NUMBER
#undef LOWLEVEL_PACKAGE_POINTER
#undef LOWLEVEL_PACKAGE_FIXED
#undef LOWLEVEL_PACKAGE_RECORD

constexpr std::size_t kRecordCount = sizeof(kRecords) / sizeof(*kRecords);

// An object's referents are indexed by the member's place, number members included, so the count
// of all members must stay within kMaxMembers. A record with 9 members stops the build instead of
// writing past the array.
constexpr bool members_fit() {
  for (const Record &r : kRecords)
    if (r.count > kMaxMembers) return false;
  return true;
}
static_assert(members_fit(), "a record of package_records.def has more members than an object holds");

/* The class of each record, in kRecords's order, and each one's
 * descriptors (made once, never freed: the module is never unloaded). */
PyTypeObject *classes[kRecordCount];

std::size_t index_of(const Record *record) { return static_cast<std::size_t>(record - kRecords); }

swig_type_info *bytelist_type() { return types::std__vectorT_unsigned_char_std__allocatorT_unsigned_char_t_t; }

/* The member a descriptor stands for: its record and its place. */
struct Closure {
  const Record *record;
  // Indexes both the record's members and the object's referents.
  std::size_t index;
};

// A number is read from the structure. A pointer member gives back the very list it was set from,
// not a copy, so changes made to that list count until a call copies the record.
PyObject *get_member(PyObject *self, void *closure) {
  const Closure &c = *static_cast<const Closure *>(closure);
  const Member &m = c.record->members[c.index];
  if (m.kind == kNumber) return PyLong_FromUnsignedLong(number_at(self, m.offset));
  PyObject *referent = reinterpret_cast<Object *>(self)->referents[c.index];
  if (!referent) Py_RETURN_NONE;
  if (!arguments::live_object(referent, bytelist_type())) {
    PyErr_Format(PyExc_ValueError, "%s.%s refers to a deleted object", m.record, m.name);
    return 0;
  }
  return Py_NewRef(referent);
}

int set_member(PyObject *self, PyObject *value, void *closure) {
  const Closure &c = *static_cast<const Closure *>(closure);
  const Member &m = c.record->members[c.index];
  // Python calls the setter with a null value for `del obj.member`.
  if (!value) {
    PyErr_Format(PyExc_AttributeError, "cannot delete %s.%s", m.record, m.name);
    return -1;
  }
  if (m.kind == kNumber) {
    unsigned long v;
    const int code = ulong_value(value, ULONG_MAX, &v);
    if (code != SWIG_OK) {
      PyErr_Format(error_type(code), "in method '%s_%s_set', argument 2 of type 'unsigned long'", m.record, m.name);
      return -1;
    }
    // Reached only after a successful conversion, so a refused value leaves the old number in
    // place.
    number_at(self, m.offset) = v;
    return 0;
  }
  if (value == Py_None) {
    set_referent(self, c.index, 0);
    return 0;
  }
  if (!types::require_types()) return -1;
  if (!arguments::live_object(value, bytelist_type())) {
    PyErr_SetString(PyExc_TypeError, "CK_BYTE_PTR members of CK_* mechanism params must be represented as ckbytelist type");
    return -1;
  }
  // The matching length member is not touched: after setting a 12-byte list on a new record, its
  // length is still 0 until the caller sets it.
  set_referent(self, c.index, value);
  return 0;
}

PyObject *record_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
  const Record *record = 0;
  // The type object itself tells which record to make, so init must have filled `classes` first.
  for (std::size_t i = 0; i < kRecordCount; ++i)
    if (classes[i] == type) record = &kRecords[i];
  if (!record) {
    PyErr_SetString(PyExc_TypeError, "not a record class of LowLevel");
    return 0;
  }
  if (PyTuple_GET_SIZE(args) || (kwargs && PyDict_GET_SIZE(kwargs))) {
    PyErr_Format(PyExc_TypeError, "%s() takes no arguments", record->name);
    return 0;
  }
  PyObject *self = type->tp_alloc(type, 0);   /* zeroed: every member 0 or None */
  // record_repr reads the members through this pointer and does not test it.
  if (self) reinterpret_cast<Object *>(self)->record = record;
  return self;
}

int record_traverse(PyObject *self, visitproc visit, void *arg) {
  // An instance of a heap type owns a reference to its type, so the collector has to be told about
  // it.
  Py_VISIT(Py_TYPE(self));
  for (PyObject *referent : reinterpret_cast<Object *>(self)->referents) Py_VISIT(referent);
  return 0;
}

// May run twice, from the collector and again from record_dealloc; Py_CLEAR leaves nulls, so the
// second run does nothing.
int record_clear(PyObject *self) {
  for (PyObject *&referent : reinterpret_cast<Object *>(self)->referents) Py_CLEAR(referent);
  return 0;
}

// Untracked first, so that the collector cannot visit a half-cleared object. The type is released
// last because tp_free is still needed from it.
void record_dealloc(PyObject *self) {
  PyTypeObject *type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  record_clear(self);
  type->tp_free(self);
  Py_DECREF(type);
}

/* NAME(member=value, ...), as the module shows its records: a pointer
 * member as the list it was set from. */
PyObject *record_repr(PyObject *self) {
  const Record &record = *reinterpret_cast<Object *>(self)->record;
  std::string text = record.name;
  text += "(";
  for (std::size_t i = 0; i < record.count; ++i) {
    const Member &m = record.members[i];
    if (i) text += ", ";
    text += m.name;
    text += "=";
    if (m.kind == kNumber) {
      text += std::to_string(number_at(self, m.offset));
      continue;
    }
    PyObject *referent = reinterpret_cast<Object *>(self)->referents[i];
    if (!referent) {
      text += "None";
      continue;
    }
    PyObject *shown = PyObject_Repr(referent);
    if (!shown) return 0;
    const char *utf8 = PyUnicode_AsUTF8(shown);
    if (!utf8) {
      Py_DECREF(shown);
      return 0;
    }
    // The text belongs to `shown`, so it is appended before that object is released.
    text += utf8;
    Py_DECREF(shown);
  }
  text += ")";
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

std::string doc_of(const Record &record) {
  std::string doc = "The PKCS#11 structure " + std::string(record.name) + ": ";
  for (std::size_t i = 0; i < record.count; ++i) {
    doc += i ? ", " : "";
    doc += record.members[i].name;
  }
  doc += " (numbers as ints, pointer members set from None or a ckbytelist; a new one is all 0 and None).";
  return doc;
}

}  // namespace

const Record *record_of(PyObject *obj) {
  // Compares the exact type and skips classes not made yet. The result points into kRecords, which
  // lives as long as the process, so callers may keep it and compare it by address.
  for (std::size_t i = 0; i < kRecordCount; ++i)
    if (classes[i] && Py_TYPE(obj) == classes[i]) return &kRecords[i];
  return 0;
}

const Record *record_named(const char *name) {
  for (const Record &r : kRecords)
    if (std::strcmp(r.name, name) == 0) return &r;
  return 0;
}

// The new reference is stored before the old one is dropped: releasing the old list can run Python
// code, which must find the object in a valid state. Setting the same list again also works, as it
// is never left without a reference.
void set_referent(PyObject *obj, std::size_t index, PyObject *list) {
  PyObject *&kept = reinterpret_cast<Object *>(obj)->referents[index];
  PyObject *old = kept;
  kept = Py_XNewRef(list);
  Py_XDECREF(old);
}

int init(PyObject *module) {
  /* What the classes point into, for the life of the process. */
  static char type_names[kRecordCount][96];
  static std::string docs[kRecordCount];
  static Closure closures[kMemberCount];
  static PyGetSetDef getsets[kMemberCount + kRecordCount];   /* each record's, then a terminator */
  static PyType_Slot slots[kRecordCount][8];
  static PyType_Spec specs[kRecordCount];
  for (std::size_t r = 0; r < kRecordCount; ++r) {
    const Record &record = kRecords[r];
    const std::size_t first = static_cast<std::size_t>(record.members - kMembers);
    // The part before the last dot becomes the class's __module__, the rest its name.
    std::snprintf(type_names[r], sizeof type_names[r], "pkcs11_lowlevel.LowLevel.%s", record.name);
    docs[r] = doc_of(record);
    // Each earlier record used one extra entry for its terminator, hence the added r. If the first
    // two records had 6 and 4 members, the third would start at 10 + 2 = 12.
    PyGetSetDef *getset = getsets + first + r;
    for (std::size_t i = 0; i < record.count; ++i) {
      // The closures have no terminators, so they are indexed by `first` alone.
      closures[first + i] = Closure{&record, i};
      getset[i] = PyGetSetDef{record.members[i].name, get_member, set_member,
                              record.members[i].kind == kNumber ? "CK_ULONG" : "CK_BYTE_PTR: None or a ckbytelist",
                              &closures[first + i]};
    }
    getset[record.count] = PyGetSetDef{0, 0, 0, 0, 0};
    // Seven slots and the terminator fill the array exactly; another slot means raising the 8
    // here, in `slots` and in the copy below.
    PyType_Slot made[8] = {
      {Py_tp_new, (void *)record_new},
      {Py_tp_dealloc, (void *)record_dealloc},
      {Py_tp_traverse, (void *)record_traverse},
      {Py_tp_clear, (void *)record_clear},
      {Py_tp_repr, (void *)record_repr},
      {Py_tp_getset, getset},
      {Py_tp_doc, (void *)docs[r].c_str()},
      {0, 0},
    };
    std::copy(made, made + 8, slots[r]);
    // Without Py_TPFLAGS_BASETYPE the classes cannot be subclassed, so the exact type tests in
    // record_of and record_new miss no instance.
    specs[r] = PyType_Spec{type_names[r], sizeof(Object), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE, slots[r]};
    PyObject *cls = PyType_FromSpec(&specs[r]);
    if (!cls) return -1;
    // Keeps the reference PyType_FromSpec returned; the module takes its own in the next step.
    classes[r] = reinterpret_cast<PyTypeObject *>(cls);
    if (PyModule_AddObjectRef(module, record.name, cls) < 0) return -1;
  }
  return 0;
}

}  // namespace message_records
}  // namespace lowlevel
