/* The helpers that read attributes and build templates (helpers.h). */
#include "helpers.h"

#include <climits>
#include <cstring>
#include <new>
#include <vector>

#include "cpython_private.h"
#include "lifetimes.h"
#include "provider_call.h"
#include "types.h"

namespace lowlevel {
namespace helpers {

using namespace arguments;

inline int kind_code(PyObject *type) {
  PyObject *code = PyDict_GetItemWithError(state().kinds, type);
  if (!code) return PyErr_Occurred() ? -2 : kUnknown;
  return static_cast<int>(PyLong_AsLong(code));
}

inline int kind_code(unsigned long type) {
  PyObject *key = PyLong_FromUnsignedLong(type);
  if (!key) return -2;
  int code = kind_code(key);
  Py_DECREF(key);
  return code;
}

/* A new, empty helpers.Attributes: made as dict() makes itself when the
 * class adds no __new__ or __init__ of its own, else through the class. */
inline PyObject *new_attributes() {
  PyTypeObject *cls = reinterpret_cast<PyTypeObject *>(state().attributes);
  if (PyType_Check(state().attributes) && cls->tp_new == PyDict_Type.tp_new && cls->tp_init == PyDict_Type.tp_init) {
    PyObject *no_args = PyTuple_New(0);
    if (!no_args) return 0;
    PyObject *made = cls->tp_new(cls, no_args, 0);
    Py_DECREF(no_args);
    return made;
  }
  return PyObject_CallNoArgs(state().attributes);
}

/* The kind of `type` for an object of this class and key type (kinds.kind_of). */
inline int resolve(int kind, Known cls, Known key_type) {
  if (kind != kBY_CLASS) return kind;
  if (!cls.has) return kBY_CLASS;
  PyObject *c = PyLong_FromUnsignedLong(cls.value);
  if (!c) return -2;
  PyObject *keys = PyDict_GetItemWithError(state().big_value, c);
  Py_DECREF(c);
  if (!keys) return PyErr_Occurred() ? -2 : kBYTES;
  if (!key_type.has) return kBY_CLASS;
  PyObject *k = PyLong_FromUnsignedLong(key_type.value);
  if (!k) return -2;
  int in = PySet_Contains(keys, k);
  Py_DECREF(k);
  return in < 0 ? -2 : in ? kBIG_INTEGER : kBYTES;
}

/* --- decoding -------------------------------------------------------------------- */

/* The value of `raw` by its kind (kinds.decode): the common kinds here, the
 * others through the reference's decoder. New reference or null. */
inline PyObject *decode(unsigned long type, int kind, const unsigned char *raw, std::size_t n, Known cls,
                        Known key_type) {
  const char *text = reinterpret_cast<const char *>(raw);
  switch (kind) {
    case kBOOL:
      if (n == 1) return PyBool_FromLong(raw[0] != 0);
      break;
    case kULONG:
      if (n == sizeof(unsigned long)) {
        unsigned long v;
        std::memcpy(&v, raw, sizeof v);
        return PyLong_FromUnsignedLong(v);
      }
      break;
    case kBIG_INTEGER:
      return cpython::long_from_big_endian(raw, n);
    case kTEXT:
      return PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(n), "replace");
    case kDATE:
    case kMECHANISMS: {
      PyObject *bytes = PyBytes_FromStringAndSize(text, static_cast<Py_ssize_t>(n));
      if (!bytes) return 0;
      PyObject *c = cls.has ? PyLong_FromUnsignedLong(cls.value) : Py_NewRef(Py_None);
      PyObject *k = key_type.has ? PyLong_FromUnsignedLong(key_type.value) : Py_NewRef(Py_None);
      PyObject *t = PyLong_FromUnsignedLong(type);
      PyObject *value = c && k && t ? PyObject_CallFunctionObjArgs(state().decode, t, bytes, c, k, NULL) : 0;
      Py_XDECREF(c);
      Py_XDECREF(k);
      Py_XDECREF(t);
      Py_DECREF(bytes);
      return value;
    }
    default:
      break;
  }
  return PyBytes_FromStringAndSize(text, static_cast<Py_ssize_t>(n));
}

/* --- read_attributes ----------------------------------------------------------- */

struct Slot {
  CK_ULONG type;
  int kind;
  CK_ULONG length;    /* after the length query */
  std::size_t offset; /* into the value block */
  PyObject *wanted;   /* the type as asked for (the result's key), or null: read for the class */
};

/* A reference held until the scope ends. */
class OwnedRef {
public:
  OwnedRef() : m_obj(0) {}
  ~OwnedRef() { Py_XDECREF(m_obj); }
  OwnedRef(const OwnedRef &) = delete;
  OwnedRef &operator=(const OwnedRef &) = delete;
  void reset(PyObject *obj) {
    Py_XDECREF(m_obj);
    m_obj = obj;
  }
  PyObject *get() const { return m_obj; }
  explicit operator bool() const { return m_obj != 0; }

private:
  PyObject *m_obj;
};

/* read_attributes(lib, session, obj, types, object_class, key_type) */
PyObject *read_attributes(PyObject *const *args, Py_ssize_t n) {
  if (n != 6) return not_implemented();
  PyObject *lib_obj = args[0];
  CPKCS11Lib *lib = library(lib_obj);
  unsigned long session, object;
  Known cls, key_type;
  if (!lib || !handle_value(args[1], types::CK_SESSION_HANDLE, &session) ||
      !handle_value(args[2], types::CK_OBJECT_HANDLE, &object) || !optional_ulong(args[4], &cls) ||
      !optional_ulong(args[5], &key_type))
    return not_implemented();
  std::vector<Slot> slots;
  OwnedRef types;
  bool by_class = false;
  try {
    /* The types, each once, in the order given. */
    /* A list or tuple only: an iterator would be used up for the reference. */
    if (!PyList_CheckExact(args[3]) && !PyTuple_CheckExact(args[3])) return not_implemented();
    /* A tuple of them, held to the end: its ints are the result's keys
     * (a list could change while a decoder runs). */
    types.reset(PySequence_Tuple(args[3]));
    if (!types) return 0;
    Py_ssize_t count = PyTuple_GET_SIZE(types.get());
    PyObject **items = &PyTuple_GET_ITEM(types.get(), 0);
    slots.reserve(static_cast<std::size_t>(count) + 2);
    for (Py_ssize_t i = 0; i < count; ++i) {
      unsigned long type;
      if (!PyLong_CheckExact(items[i]) || !take_ulong(items[i], ULONG_MAX, &type))
        return not_implemented();
      bool seen = false;
      for (const Slot &s : slots) seen = seen || s.type == type;
      if (seen) continue;
      int kind = kind_code(items[i]);
      if (kind == -2) return 0;
      /* A nested template takes the reference's further calls. */
      if (kind == kTEMPLATE) return not_implemented();
      by_class = by_class || kind == kBY_CLASS;
      slots.push_back(Slot{type, kind, 0, 0, items[i]});
    }
    if (by_class) {
      for (std::pair<CK_ULONG, Known> extra : {std::make_pair(CK_ULONG(CKA_CLASS), cls),
                                               std::make_pair(CK_ULONG(CKA_KEY_TYPE), key_type)}) {
        bool seen = extra.second.has;
        for (const Slot &s : slots) seen = seen || s.type == extra.first;
        if (!seen) slots.push_back(Slot{extra.first, kULONG, 0, 0, 0});
      }
    }
  } catch (const std::bad_alloc &) {
    return PyErr_NoMemory();
  }
  const std::size_t count = slots.size();
  if (!count) return not_implemented();
  std::vector<CK_ATTRIBUTE> records;
  std::vector<unsigned char> block;
  std::vector<CK_ATTRIBUTE> sized;
  try {
    records.resize(count);
    sized.reserve(count);
  } catch (const std::bad_alloc &) {
    return PyErr_NoMemory();
  }
  for (std::size_t i = 0; i < count; ++i) records[i] = CK_ATTRIBUTE{slots[i].type, 0, 0};
  LockMode mode = lock_mode(lib_obj);
  CK_RV rv;
  try {
    rv = call_entry(*lib, &CK_FUNCTION_LIST::C_GetAttributeValue, mode, [&](CK_FUNCTION_LIST &f) {
      return f.C_GetAttributeValue(session, object, count ? records.data() : 0, static_cast<CK_ULONG>(count));
    });
  } catch (const std::bad_alloc &) {
    return PyErr_NoMemory();
  }
  if (rv != CKR_OK && rv != CKR_ATTRIBUTE_SENSITIVE && rv != CKR_ATTRIBUTE_TYPE_INVALID &&
      rv != CKR_BUFFER_TOO_SMALL)
    return raise("C_GetAttributeValue", rv);
  /* Lengths; an attribute without one, or empty in a mixed answer, is asked
   * about alone by the reference. */
  for (std::size_t i = 0; i < count; ++i) {
    CK_ULONG length = records[i].ulValueLen;
    if (length == CK_UNAVAILABLE_INFORMATION || (length == 0 && rv != CKR_OK)) return not_implemented();
    slots[i].length = length;
  }
  /* The values, into buffers of the announced lengths; a value that grew
   * meanwhile (CKR_BUFFER_TOO_SMALL) has its length asked again, three
   * rounds at most, as the reference does. */
  for (int round = 0;; ++round) {
    if (round == 3) return raise("C_GetAttributeValue", CKR_BUFFER_TOO_SMALL);
    std::size_t total = 0;
    for (std::size_t i = 0; i < count; ++i) {
      if (slots[i].length > static_cast<CK_ULONG>(PY_SSIZE_T_MAX) - total) return not_implemented();
      slots[i].offset = total;
      total += static_cast<std::size_t>(slots[i].length);
    }
    try {
      block.assign(total ? total : 1, 0);
      sized.clear();
      for (std::size_t i = 0; i < count; ++i)
        if (slots[i].length)
          sized.push_back(CK_ATTRIBUTE{slots[i].type, block.data() + slots[i].offset, slots[i].length});
    } catch (const std::bad_alloc &) {
      return PyErr_NoMemory();
    }
    if (sized.empty()) break;
    try {
      rv = call_entry(*lib, &CK_FUNCTION_LIST::C_GetAttributeValue, mode, [&](CK_FUNCTION_LIST &f) {
        return f.C_GetAttributeValue(session, object, sized.data(), static_cast<CK_ULONG>(sized.size()));
      });
    } catch (const std::bad_alloc &) {
      return PyErr_NoMemory();
    }
    if (rv == CKR_OK) break;
    if (rv != CKR_BUFFER_TOO_SMALL) return raise("C_GetAttributeValue", rv);
    for (CK_ATTRIBUTE &a : sized) {
      a.pValue = 0;
      a.ulValueLen = 0;
    }
    try {
      call_entry(*lib, &CK_FUNCTION_LIST::C_GetAttributeValue, mode, [&](CK_FUNCTION_LIST &f) {
        return f.C_GetAttributeValue(session, object, sized.data(), static_cast<CK_ULONG>(sized.size()));
      });
    } catch (const std::bad_alloc &) {
      return PyErr_NoMemory();
    }
    std::size_t j = 0;
    for (std::size_t i = 0; i < count; ++i) {
      if (!slots[i].length) continue;
      CK_ULONG length = sized[j++].ulValueLen;
      /* A value gone or emptied meanwhile: the reference's rules. */
      if (length == CK_UNAVAILABLE_INFORMATION || length == 0) return not_implemented();
      slots[i].length = length;
    }
  }
  {
    std::size_t j = 0;
    for (std::size_t i = 0; i < count; ++i) {
      if (!slots[i].length) continue;
      const CK_ATTRIBUTE &got = sized[j++];
      /* A provider that moved the value or claims more than it was given. */
      if (got.pValue != block.data() + slots[i].offset || got.ulValueLen > slots[i].length ||
          got.type != slots[i].type)
        return not_implemented();
      slots[i].length = got.ulValueLen;
    }
  }
  /* The object's class and key type, where they were read. */
  for (std::size_t i = 0; i < count; ++i) {
    Known *known = slots[i].type == CKA_CLASS ? &cls : slots[i].type == CKA_KEY_TYPE ? &key_type : 0;
    if (known && !known->has && slots[i].length == sizeof(unsigned long)) {
      known->has = true;
      std::memcpy(&known->value, block.data() + slots[i].offset, sizeof(unsigned long));
    }
  }
  PyObject *result = new_attributes();
  if (!result) return 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (!slots[i].wanted) continue;
    int kind = resolve(slots[i].kind, cls, key_type);
    PyObject *value = kind == -2 ? 0
                                 : decode(slots[i].type, kind, block.data() + slots[i].offset,
                                          static_cast<std::size_t>(slots[i].length), cls, key_type);
    int rc = value ? PyDict_SetItem(result, slots[i].wanted, value) : -1;
    Py_XDECREF(value);
    if (rc) {
      Py_DECREF(result);
      return 0;
    }
  }
  return result;
}

/* --- templates ----------------------------------------------------------------- */

/* The bytes of `value` for an attribute of `kind`, where the common rules
 * say them; false (nothing set) where the reference must encode it. */
inline bool encode_fast(int kind, PyObject *value, std::vector<unsigned char> &out) {
  if (PyBytes_CheckExact(value)) {
    Py_ssize_t n = PyBytes_GET_SIZE(value);
    if (n && kind != kBIG_INTEGER && kind != kTEXT && kind != kBYTES && kind != kBY_CLASS && kind != kUnknown)
      return false;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(PyBytes_AS_STRING(value));
    out.assign(p, p + n);
    return true;
  }
  if (PyBool_Check(value)) {
    if (kind != kBOOL && kind != kUnknown) return false;
    out.assign(1, value == Py_True ? 1 : 0);
    return true;
  }
  if (PyLong_CheckExact(value)) {
    if (kind == kULONG || kind == kUnknown) {
      unsigned long v;
      if (!take_ulong(value, ULONG_MAX, &v)) return false;
      const unsigned char *p = reinterpret_cast<const unsigned char *>(&v);
      out.assign(p, p + sizeof v);
      return true;
    }
    if (kind == kBIG_INTEGER) return cpython::long_to_big_endian(value, out);
    return false;
  }
  if (PyUnicode_CheckExact(value)) {
    if (kind != kTEXT && kind != kBYTES && kind != kBY_CLASS && kind != kUnknown) return false;
    Py_ssize_t n;
    const char *text = PyUnicode_AsUTF8AndSize(value, &n);
    if (!text) {
      PyErr_Clear();
      return false;
    }
    out.assign(text, text + n);
    return true;
  }
  return false;
}

/* Appends the attribute (type, value) to `list`: the common kinds here, the
 * rest (and every error) by the reference's helpers._attribute. */
inline bool add_attribute(std::vector<CK_ATTRIBUTE_SMART> &list, PyObject *type_obj, PyObject *value, Known cls,
                          Known key_type, PyObject *cls_obj, PyObject *key_obj) {
  unsigned long type;
  int kind = -3;
  if (PyLong_CheckExact(type_obj) && take_ulong(type_obj, ULONG_MAX, &type)) {
    kind = kind_code(type);
    if (kind == -2) return false;
    kind = resolve(kind, cls, key_type);
    if (kind == -2) return false;
  }
  std::vector<unsigned char> bytes;
  if (kind != -3 && kind != kBY_CLASS && encode_fast(kind, value, bytes)) {
    list.emplace_back();
    list.back().SetBin(type, bytes);
    return true;
  }
  if (kind == kBY_CLASS && PyBytes_CheckExact(value) && encode_fast(kind, value, bytes)) {
    list.emplace_back();
    list.back().SetBin(type, bytes);
    return true;
  }
  PyObject *attr = PyObject_CallFunctionObjArgs(state().encode_one, type_obj, value, cls_obj, key_obj, NULL);
  if (!attr) return false;
  SwigPyObject *s = live_object(attr, state().ty_attr);
  if (!s) {
    Py_DECREF(attr);
    PyErr_SetString(PyExc_TypeError, "an attribute was expected");
    return false;
  }
  list.push_back(*static_cast<CK_ATTRIBUTE_SMART *>(s->ptr));
  Py_DECREF(attr);
  return true;
}

/* The template of a dict as helpers.template builds it, into `list`; false
 * with an exception set, or with none when the reference must build it
 * (not a dict). */
bool build(PyObject *mapping, PyObject *cls_obj, PyObject *key_obj, std::vector<CK_ATTRIBUTE_SMART> &list) {
  Known cls, key_type;
  if (!PyDict_CheckExact(mapping) || !optional_ulong(cls_obj, &cls) || !optional_ulong(key_obj, &key_type))
    return false;
  /* The class and key type the template names (helpers._context). */
  PyObject *type_obj, *value;
  Py_ssize_t pos = 0;
  while (PyDict_Next(mapping, &pos, &type_obj, &value)) {
    /* Keys the reference compares by value (an int subclass, say): its own. */
    unsigned long type;
    if (!PyLong_CheckExact(type_obj) || !take_ulong(type_obj, ULONG_MAX, &type)) return false;
    if (!PyLong_Check(value) || PyBool_Check(value)) continue;
    Known *known = type == CKA_CLASS ? &cls : type == CKA_KEY_TYPE ? &key_type : 0;
    if (known && !known->has) {
      /* An int out of range: the reference says so. */
      if (!PyLong_CheckExact(value) || !take_ulong(value, ULONG_MAX, &known->value)) return false;
      known->has = true;
      if (type == CKA_CLASS) cls_obj = value;
      else key_obj = value;
    }
  }
  Py_ssize_t size = PyDict_GET_SIZE(mapping);
  /* The values may run Python code (the reference's encoder): the items are
   * taken first, held. */
  PyObject *items = PyDict_Items(mapping);
  if (!items) return false;
  bool ok = true;
  try {
    list.reserve(static_cast<std::size_t>(size));
    for (Py_ssize_t i = 0; ok && i < PyList_GET_SIZE(items); ++i) {
      PyObject *pair = PyList_GET_ITEM(items, i);
      ok = add_attribute(list, PyTuple_GET_ITEM(pair, 0), PyTuple_GET_ITEM(pair, 1), cls, key_type, cls_obj, key_obj);
    }
  } catch (const std::bad_alloc &) {
    PyErr_NoMemory();
    ok = false;
  } catch (const std::length_error &) {
    PyErr_NoMemory();
    ok = false;
  }
  Py_DECREF(items);
  if (!ok && !PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "template building failed");
  return ok;
}

/* template(mapping, object_class, key_type): a ckattrlist, or NotImplemented. */
PyObject *make_template(PyObject *const *args, Py_ssize_t n) {
  if (n != 3 || !PyDict_CheckExact(args[0])) return not_implemented();
  Known unused;
  if (!optional_ulong(args[1], &unused) || !optional_ulong(args[2], &unused)) return not_implemented();
  std::vector<CK_ATTRIBUTE_SMART> built;
  if (!build(args[0], args[1], args[2], built)) return PyErr_Occurred() ? 0 : not_implemented();
  PyObject *list = PyObject_CallNoArgs(state().attrlist);
  if (!list) return 0;
  SwigPyObject *s = live_object(list, state().ty_attrs);
  if (!s) {
    Py_DECREF(list);
    PyErr_SetString(PyExc_TypeError, "ckattrlist made no attribute list");
    return 0;
  }
  try {
    static_cast<std::vector<CK_ATTRIBUTE_SMART> *>(s->ptr)->swap(built);
  } catch (...) {
    Py_DECREF(list);
    return PyErr_NoMemory();
  }
  return list;
}

}  // namespace helpers
}  // namespace lowlevel
