/* The native side of pkcs11_lowlevel.helpers: read_attributes, template
 * building, caller_sized, provider_sized, random_bytes and find_objects, each
 * one call from Python, its provider calls made through the call layer
 * (provider_call.h): the interpreter lock is released for a
 * ConcurrentCPKCS11Lib and kept for a CPKCS11Lib.
 *
 * The attribute kinds are the package's own table (kinds.py), handed over
 * once by helpers.py at import (helpers_init): nothing here knows a kind by
 * attribute. The common cases are done here; every other case (an error to
 * report, a value of a rarer kind, a provider's mixed answer) goes to the
 * Python code that is the reference, so that messages and results are
 * written in one place: a function answers NotImplemented when the helper
 * must run its Python version instead (before or after its own provider
 * calls, which only read), and calls the Python encoder or decoder for a
 * single value where that is the rarer kind's rule.
 *
 * Outputs are written by the provider straight into the bytes object
 * returned: a length query, a fresh bytes object of n zero bytes, the call,
 * and the object shrunk if the provider returns less (the zeros: a provider
 * that reports more than it wrote hands on nothing of another object's). A
 * bytes object no Python code has seen yet is the call's own memory, so the
 * lock may be released while the provider fills it.
 *
 * Included by speedups.cpp after concurrent.h. */
#ifndef PKCS11_LOWLEVEL_HELPERS_H
#define PKCS11_LOWLEVEL_HELPERS_H

#include <Python.h>

#include <climits>
#include <cstring>
#include <new>
#include <vector>

#include "concurrent.h"
#include "cpython_private.h"
#include "provider_call.h"

namespace lowlevel {
namespace helpers {

/* The kinds, numbered as helpers.py numbers them when it hands the table over. */
enum KindCode { kUnknown = -1, kBool, kULong, kBigInteger, kBytes, kText, kDate, kTemplate, kMechanisms, kByClass };

struct State {
  PyObject *kinds = 0;          /* {type: kind code} */
  PyObject *big_value = 0;      /* {class: frozenset of key types whose CKA_VALUE is a big integer} */
  PyObject *decode = 0;         /* kinds.decode */
  PyObject *encode_one = 0;     /* helpers._attribute: one attribute, the reference way */
  PyObject *attributes = 0;     /* helpers.Attributes */
  PyObject *error = 0;          /* helpers.PKCS11Error */
  PyObject *attrlist = 0;       /* LowLevel.ckattrlist */
  PyTypeObject *concurrent = 0; /* LowLevel.ConcurrentCPKCS11Lib, or null */
  PyObject *sized = 0;          /* {the class's function: code} for caller_sized and provider_sized */
  swig_type_info *ty_attrs = 0;
  swig_type_info *ty_attr = 0;
};

inline State &state() {
  static State s;
  return s;
}

inline PyObject *not_implemented() { return Py_NewRef(Py_NotImplemented); }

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

/* A known class and key type: has and value. */
struct Known {
  bool has;
  unsigned long value;
};

/* The kind of `type` for an object of this class and key type (kinds.kind_of). */
inline int resolve(int kind, Known cls, Known key_type) {
  if (kind != kByClass) return kind;
  if (!cls.has) return kByClass;
  PyObject *c = PyLong_FromUnsignedLong(cls.value);
  if (!c) return -2;
  PyObject *keys = PyDict_GetItemWithError(state().big_value, c);
  Py_DECREF(c);
  if (!keys) return PyErr_Occurred() ? -2 : kBytes;
  if (!key_type.has) return kByClass;
  PyObject *k = PyLong_FromUnsignedLong(key_type.value);
  if (!k) return -2;
  int in = PySet_Contains(keys, k);
  Py_DECREF(k);
  return in < 0 ? -2 : in ? kBigInteger : kBytes;
}

inline bool lock_released(PyObject *lib) {
  return state().concurrent && PyObject_TypeCheck(lib, state().concurrent);
}

inline LockMode lock_mode(PyObject *lib) { return lock_released(lib) ? kReleaseLock : kKeepLock; }

/* PKCS11Error(function, rv), raised; always null. */
inline PyObject *raise(const char *function, CK_RV rv) {
  PyObject *err = PyObject_CallFunction(state().error, "sk", function, static_cast<unsigned long>(rv));
  if (err) {
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(err)), err);
    Py_DECREF(err);
  }
  return 0;
}

/* An optional CK_ULONG argument (None or an int in range); false for any
 * other, which the reference answers. */
inline bool optional_ulong(PyObject *obj, Known *out) {
  out->has = false;
  if (obj == Py_None) return true;
  if (!PyLong_CheckExact(obj)) return false;
  out->has = concurrent::take_ulong(obj, ULONG_MAX, &out->value);
  return out->has;
}

inline bool handle_value(PyObject *obj, swig_type_info *ty, unsigned long *out) {
  SwigPyObject *s = concurrent::live_object(obj, ty);
  if (!s) return false;
  *out = *static_cast<unsigned long *>(s->ptr);
  return true;
}

/* --- decoding -------------------------------------------------------------------- */

/* The value of `raw` by its kind (kinds.decode): the common kinds here, the
 * others through the reference's decoder. New reference or null. */
inline PyObject *decode(unsigned long type, int kind, const unsigned char *raw, std::size_t n, Known cls,
                        Known key_type) {
  const char *text = reinterpret_cast<const char *>(raw);
  switch (kind) {
    case kBool:
      if (n == 1) return PyBool_FromLong(raw[0] != 0);
      break;
    case kULong:
      if (n == sizeof(unsigned long)) {
        unsigned long v;
        std::memcpy(&v, raw, sizeof v);
        return PyLong_FromUnsignedLong(v);
      }
      break;
    case kBigInteger:
      return cpython::long_from_big_endian(raw, n);
    case kText:
      return PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(n), "replace");
    case kDate:
    case kMechanisms: {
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
inline PyObject *read_attributes(PyObject *const *args, Py_ssize_t n) {
  if (n != 6) return not_implemented();
  PyObject *lib_obj = args[0];
  CPKCS11Lib *lib = concurrent::library(lib_obj);
  unsigned long session, object;
  Known cls, key_type;
  if (!lib || !handle_value(args[1], SWIGTYPE_p_CK_SESSION_HANDLE, &session) ||
      !handle_value(args[2], SWIGTYPE_p_CK_OBJECT_HANDLE, &object) || !optional_ulong(args[4], &cls) ||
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
      if (!PyLong_CheckExact(items[i]) || !concurrent::take_ulong(items[i], ULONG_MAX, &type))
        return not_implemented();
      bool seen = false;
      for (const Slot &s : slots) seen = seen || s.type == type;
      if (seen) continue;
      int kind = kind_code(items[i]);
      if (kind == -2) return 0;
      /* A nested template takes the reference's further calls. */
      if (kind == kTemplate) return not_implemented();
      by_class = by_class || kind == kByClass;
      slots.push_back(Slot{type, kind, 0, 0, items[i]});
    }
    if (by_class) {
      for (std::pair<CK_ULONG, Known> extra : {std::make_pair(CK_ULONG(CKA_CLASS), cls),
                                               std::make_pair(CK_ULONG(CKA_KEY_TYPE), key_type)}) {
        bool seen = extra.second.has;
        for (const Slot &s : slots) seen = seen || s.type == extra.first;
        if (!seen) slots.push_back(Slot{extra.first, kULong, 0, 0, 0});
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
    if (n && kind != kBigInteger && kind != kText && kind != kBytes && kind != kByClass && kind != kUnknown)
      return false;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(PyBytes_AS_STRING(value));
    out.assign(p, p + n);
    return true;
  }
  if (PyBool_Check(value)) {
    if (kind != kBool && kind != kUnknown) return false;
    out.assign(1, value == Py_True ? 1 : 0);
    return true;
  }
  if (PyLong_CheckExact(value)) {
    if (kind == kULong || kind == kUnknown) {
      unsigned long v;
      if (!concurrent::take_ulong(value, ULONG_MAX, &v)) return false;
      const unsigned char *p = reinterpret_cast<const unsigned char *>(&v);
      out.assign(p, p + sizeof v);
      return true;
    }
    if (kind == kBigInteger) return cpython::long_to_big_endian(value, out);
    return false;
  }
  if (PyUnicode_CheckExact(value)) {
    if (kind != kText && kind != kBytes && kind != kByClass && kind != kUnknown) return false;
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
  if (PyLong_CheckExact(type_obj) && concurrent::take_ulong(type_obj, ULONG_MAX, &type)) {
    kind = kind_code(type);
    if (kind == -2) return false;
    kind = resolve(kind, cls, key_type);
    if (kind == -2) return false;
  }
  std::vector<unsigned char> bytes;
  if (kind != -3 && kind != kByClass && encode_fast(kind, value, bytes)) {
    list.emplace_back();
    list.back().SetBin(type, bytes);
    return true;
  }
  if (kind == kByClass && PyBytes_CheckExact(value) && encode_fast(kind, value, bytes)) {
    list.emplace_back();
    list.back().SetBin(type, bytes);
    return true;
  }
  PyObject *attr = PyObject_CallFunctionObjArgs(state().encode_one, type_obj, value, cls_obj, key_obj, NULL);
  if (!attr) return false;
  SwigPyObject *s = concurrent::live_object(attr, state().ty_attr);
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
inline bool build(PyObject *mapping, PyObject *cls_obj, PyObject *key_obj, std::vector<CK_ATTRIBUTE_SMART> &list) {
  Known cls, key_type;
  if (!PyDict_CheckExact(mapping) || !optional_ulong(cls_obj, &cls) || !optional_ulong(key_obj, &key_type))
    return false;
  /* The class and key type the template names (helpers._context). */
  PyObject *type_obj, *value;
  Py_ssize_t pos = 0;
  while (PyDict_Next(mapping, &pos, &type_obj, &value)) {
    /* Keys the reference compares by value (an int subclass, say): its own. */
    unsigned long type;
    if (!PyLong_CheckExact(type_obj) || !concurrent::take_ulong(type_obj, ULONG_MAX, &type)) return false;
    if (!PyLong_Check(value) || PyBool_Check(value)) continue;
    Known *known = type == CKA_CLASS ? &cls : type == CKA_KEY_TYPE ? &key_type : 0;
    if (known && !known->has) {
      /* An int out of range: the reference says so. */
      if (!PyLong_CheckExact(value) || !concurrent::take_ulong(value, ULONG_MAX, &known->value)) return false;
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
inline PyObject *make_template(PyObject *const *args, Py_ssize_t n) {
  if (n != 3 || !PyDict_CheckExact(args[0])) return not_implemented();
  Known unused;
  if (!optional_ulong(args[1], &unused) || !optional_ulong(args[2], &unused)) return not_implemented();
  std::vector<CK_ATTRIBUTE_SMART> built;
  if (!build(args[0], args[1], args[2], built)) return PyErr_Occurred() ? 0 : not_implemented();
  PyObject *list = PyObject_CallNoArgs(state().attrlist);
  if (!list) return 0;
  SwigPyObject *s = concurrent::live_object(list, state().ty_attrs);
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

/* --- byte outputs ------------------------------------------------------------------ */

/* The functions caller_sized and provider_sized take natively, by the code
 * helpers.py gives their class's function. */
enum SizedCode {
  kEncrypt, kDecrypt, kSign, kDigest,            /* (session, data), caller-sized */
  kSignFinal, kDigestFinal,                      /* (session), caller-sized */
  kEncryptUpdate, kDecryptUpdate,                /* (session, data), provider-sized */
  kEncryptFinal, kDecryptFinal                   /* (session), provider-sized */
};

inline const char *sized_name(int code) {
  static const char *names[] = {"C_Encrypt", "C_Decrypt", "C_Sign", "C_Digest", "C_SignFinal",
                                "C_DigestFinal", "C_EncryptUpdate", "C_DecryptUpdate", "C_EncryptFinal",
                                "C_DecryptFinal"};
  return names[code];
}

/* One provider call of the function `code` into (buffer, length). */
inline CK_RV sized_call(CPKCS11Lib &lib, LockMode mode, int code, CK_SESSION_HANDLE h, const ByteInput &in,
                        CK_BYTE *buffer, CK_ULONG *length) {
  CK_BYTE_PTR data = const_cast<CK_BYTE_PTR>(in.Data());
  CK_ULONG size = static_cast<CK_ULONG>(in.Length());
#define LOWLEVEL_SIZED(CODE, ENTRY, CALL) \
  case CODE: return call_entry(lib, &CK_FUNCTION_LIST::ENTRY, mode, [&](CK_FUNCTION_LIST &f) { return f.ENTRY CALL; });
  switch (code) {
    LOWLEVEL_SIZED(kEncrypt, C_Encrypt, (h, data, size, buffer, length))
    LOWLEVEL_SIZED(kDecrypt, C_Decrypt, (h, data, size, buffer, length))
    LOWLEVEL_SIZED(kSign, C_Sign, (h, data, size, buffer, length))
    LOWLEVEL_SIZED(kDigest, C_Digest, (h, data, size, buffer, length))
    LOWLEVEL_SIZED(kSignFinal, C_SignFinal, (h, buffer, length))
    LOWLEVEL_SIZED(kDigestFinal, C_DigestFinal, (h, buffer, length))
    LOWLEVEL_SIZED(kEncryptUpdate, C_EncryptUpdate, (h, data, size, buffer, length))
    LOWLEVEL_SIZED(kDecryptUpdate, C_DecryptUpdate, (h, data, size, buffer, length))
    LOWLEVEL_SIZED(kEncryptFinal, C_EncryptFinal, (h, buffer, length))
    default: return call_entry(lib, &CK_FUNCTION_LIST::C_DecryptFinal, mode, [&](CK_FUNCTION_LIST &f) {
      return f.C_DecryptFinal(h, buffer, length);
    });
  }
#undef LOWLEVEL_SIZED
}

/* The arguments of a sized call: (method, args), the method a bound method
 * of a library object whose function is the class's own. */
struct SizedCall {
  PyObject *self;
  CPKCS11Lib *lib;
  int code;
  unsigned long session;
  concurrent::Arg input;
};

/* false: the reference answers (no error set). */
inline bool sized_arguments(PyObject *method, PyObject *args, bool provider_sized, SizedCall &call) {
  if (!PyMethod_Check(method) || !PyTuple_CheckExact(args)) return false;
  PyObject *code = PyDict_GetItemWithError(state().sized, PyMethod_GET_FUNCTION(method));
  if (!code) {
    PyErr_Clear();
    return false;
  }
  call.code = static_cast<int>(PyLong_AsLong(code));
  if ((call.code >= kEncryptUpdate) != provider_sized) return false;
  call.self = PyMethod_GET_SELF(method);
  if (!(call.lib = concurrent::library(call.self))) return false;
  bool takes_data = call.code <= kDigest || call.code == kEncryptUpdate || call.code == kDecryptUpdate;
  if (PyTuple_GET_SIZE(args) != (takes_data ? 2 : 1)) return false;
  if (!handle_value(PyTuple_GET_ITEM(args, 0), SWIGTYPE_p_CK_SESSION_HANDLE, &call.session)) return false;
  /* Empty data: the reference ends the operation with its Final, or lets
   * the module answer. */
  if (takes_data && (!concurrent::take_buffer(PyTuple_GET_ITEM(args, 1), call.input) || call.input.input.empty()))
    return false;
  return true;
}

/* A fresh bytes object of `length` zero bytes; null with MemoryError. Zeros,
 * not whatever the allocator hands out: a provider that reports more than it
 * wrote must not hand on another object's freed bytes. */
inline PyObject *new_output(CK_ULONG length) {
  if (length > static_cast<CK_ULONG>(PY_SSIZE_T_MAX) - 1) return PyErr_NoMemory();
  PyObject *out = PyBytes_FromStringAndSize(0, static_cast<Py_ssize_t>(length));
  if (out) std::memset(PyBytes_AS_STRING(out), 0, static_cast<std::size_t>(length));
  return out;
}

/* Cuts `*out` to `length` bytes (no more than it holds). */
inline bool shrink(PyObject **out, CK_ULONG length) {
  if (length >= static_cast<CK_ULONG>(PyBytes_GET_SIZE(*out))) return true;
  return cpython::bytes_resize(out, static_cast<Py_ssize_t>(length)) == 0;
}

/* Length queries and fetches asked again when a length grew meanwhile
 * (helpers.ROUNDS). */
const int kRounds = 3;

/* caller_sized(method, args). None when the length query announced no
 * bytes: helpers.py then fetches them all the same (ending the operation) or
 * refuses them where the output is never empty (a signature: ended without
 * a buffer, _end_signing). After kRounds of
 * CKR_BUFFER_TOO_SMALL the error is raised and helpers.py ends the
 * operation. */
inline PyObject *caller_sized(PyObject *method, PyObject *args) {
  SizedCall call;
  if (!sized_arguments(method, args, false, call)) return PyErr_Occurred() ? 0 : not_implemented();
  LockMode mode = lock_mode(call.self);
  const char *name = sized_name(call.code);
  try {
    for (int round = 0; round < kRounds; ++round) {
      CK_ULONG length = 0;
      CK_RV rv = sized_call(*call.lib, mode, call.code, call.session, call.input.input, 0, &length);
      if (rv != CKR_OK) return raise(name, rv);
      if (!length) return Py_NewRef(Py_None);
      PyObject *out = new_output(length);
      if (!out) return 0;
      CK_ULONG got = length;
      rv = sized_call(*call.lib, mode, call.code, call.session, call.input.input,
                      reinterpret_cast<CK_BYTE *>(PyBytes_AS_STRING(out)), &got);
      if (rv == CKR_OK) {
        /* More than offered was not written: the offered bytes are the output. */
        if (!shrink(&out, got)) return 0;
        return out;
      }
      Py_DECREF(out);
      if (rv != CKR_BUFFER_TOO_SMALL) return raise(name, rv);
    }
  } catch (const std::bad_alloc &) {
    return PyErr_NoMemory();
  }
  return raise(name, CKR_BUFFER_TOO_SMALL);
}

/* provider_sized(method, args): the length query, then the call into the
 * announced length (one spare byte for a Final, as the module offers); both
 * again, kRounds at most, while the part comes out longer than announced. */
inline PyObject *provider_sized(PyObject *method, PyObject *args) {
  SizedCall call;
  if (!sized_arguments(method, args, true, call)) return PyErr_Occurred() ? 0 : not_implemented();
  LockMode mode = lock_mode(call.self);
  const char *name = sized_name(call.code);
  const CK_ULONG spare = call.code == kEncryptFinal || call.code == kDecryptFinal ? 1 : 0;
  try {
    for (int round = 0; round < kRounds; ++round) {
      CK_ULONG length = 0;
      CK_RV rv = sized_call(*call.lib, mode, call.code, call.session, call.input.input, 0, &length);
      if (rv != CKR_OK) return raise(name, rv);
      if (length > static_cast<CK_ULONG>(PY_SSIZE_T_MAX) - 1 - spare) return PyErr_NoMemory();
      PyObject *out = new_output(length + spare);
      if (!out) return 0;
      CK_BYTE none = 0;
      CK_BYTE *buffer = length + spare ? reinterpret_cast<CK_BYTE *>(PyBytes_AS_STRING(out)) : &none;
      rv = sized_call(*call.lib, mode, call.code, call.session, call.input.input, buffer, &length);
      if (rv == CKR_OK) {
        if (!shrink(&out, length)) return 0;
        return out;
      }
      Py_DECREF(out);
      if (rv != CKR_BUFFER_TOO_SMALL) return raise(name, rv);
    }
  } catch (const std::bad_alloc &) {
    return PyErr_NoMemory();
  }
  return raise(name, CKR_BUFFER_TOO_SMALL);
}

/* random_bytes(lib, session, count) */
inline PyObject *random_bytes(PyObject *const *args, Py_ssize_t n) {
  if (n != 3) return not_implemented();
  CPKCS11Lib *lib = concurrent::library(args[0]);
  unsigned long session, count;
  if (!lib || !handle_value(args[1], SWIGTYPE_p_CK_SESSION_HANDLE, &session) || !PyLong_CheckExact(args[2]) ||
      !concurrent::take_ulong(args[2], static_cast<unsigned long>(PY_SSIZE_T_MAX) - 1, &count) || count == 0)
    return not_implemented();
  PyObject *out = new_output(count);
  if (!out) return 0;
  CK_BYTE *buffer = reinterpret_cast<CK_BYTE *>(PyBytes_AS_STRING(out));
  CK_RV rv;
  try {
    rv = call_entry(*lib, &CK_FUNCTION_LIST::C_GenerateRandom, lock_mode(args[0]),
                    [&](CK_FUNCTION_LIST &f) { return f.C_GenerateRandom(session, buffer, count); });
  } catch (const std::bad_alloc &) {
    Py_DECREF(out);
    return PyErr_NoMemory();
  }
  if (rv != CKR_OK) {
    Py_DECREF(out);
    return raise("C_GenerateRandom", rv);
  }
  return out;
}

/* --- find_objects ------------------------------------------------------------------ */

/* find_objects(lib, session, mapping, page): handle objects of every match. */
inline PyObject *find_objects(PyObject *const *args, Py_ssize_t n) {
  if (n != 4) return not_implemented();
  PyObject *lib_obj = args[0];
  CPKCS11Lib *lib = concurrent::library(lib_obj);
  unsigned long session, page;
  if (!lib || !handle_value(args[1], SWIGTYPE_p_CK_SESSION_HANDLE, &session) || !PyLong_CheckExact(args[3]) ||
      !concurrent::take_ulong(args[3], 1 << 20, &page) || !page)
    return not_implemented();
  std::vector<CK_ATTRIBUTE_SMART> criteria;
  PyObject *match = args[2];
  if (match == Py_None) {
    /* every object */
  } else if (SwigPyObject *s = concurrent::live_object(match, state().ty_attrs)) {
    try {
      criteria = *static_cast<std::vector<CK_ATTRIBUTE_SMART> *>(s->ptr);
    } catch (...) {
      return PyErr_NoMemory();
    }
  } else if (!build(match, Py_None, Py_None, criteria)) {
    return PyErr_Occurred() ? 0 : not_implemented();
  }
  std::vector<CK_OBJECT_HANDLE> found;
  const char *failed = 0;
  CK_RV rv;
  try {
    rv = call_library(*lib, lock_mode(lib_obj), [&](CPKCS11Lib &holder) -> CK_RV {
      CK_RV r = holder.C_FindObjectsInit(session, criteria);
      if (r != CKR_OK) {
        failed = "C_FindObjectsInit";
        return r;
      }
      std::vector<unsigned long> handles;
      for (;;) {
        handles.resize(page);
        r = holder.C_FindObjects(session, handles);
        if (r != CKR_OK) {
          failed = "C_FindObjects";
          break;
        }
        if (handles.empty()) break;
        found.insert(found.end(), handles.begin(), handles.end());
      }
      holder.C_FindObjectsFinal(session);
      return r;
    }, kDropFailedOutputs);
  } catch (const std::bad_alloc &) {
    return PyErr_NoMemory();
  } catch (const std::length_error &) {
    return PyErr_NoMemory();
  }
  if (rv != CKR_OK) return raise(failed ? failed : "C_FindObjectsInit", rv);
  PyObject *result = PyList_New(static_cast<Py_ssize_t>(found.size()));
  if (!result) return 0;
  /* No cycle collection while the handles are made: it could find nothing
   * to collect among them (no Python code runs here), and collecting the
   * young generation once per 700 of them cost more than making them. The
   * count they add stays, so a collection comes as soon as anything else
   * is allocated once they are made, unless they are gone by then. */
  const int collecting = PyGC_Disable();
  for (std::size_t i = 0; i < found.size(); ++i) {
    PyObject *handle = new_box(found[i], SWIGTYPE_p_CK_OBJECT_HANDLE);
    if (!handle) {
      if (collecting) PyGC_Enable();
      Py_DECREF(result);
      return 0;
    }
    PyList_SET_ITEM(result, static_cast<Py_ssize_t>(i), handle);
  }
  if (collecting) PyGC_Enable();
  return result;
}

}  // namespace helpers
}  // namespace lowlevel

#endif
