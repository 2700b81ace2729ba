/* The methods of LowLevel.ConcurrentCPKCS11Lib: each calls the same core
 * method as CPKCS11Lib's (the same checks, conventions and return codes) with
 * the interpreter lock released while the provider works (provider_call.h).
 *
 * The memory the provider sees while the lock is released is this call's:
 *  - inputs: `bytes` are immutable and held; a bytearray or memoryview is
 *    held through a buffer export (Python then refuses to resize it); a
 *    ckbytelist, a template and a mechanism with its parameter records and
 *    the bytes they point at are copied;
 *  - outputs (byte, handle and attribute lists, records, handle holders)
 *    are private copies. Once the lock is back, each output object is found
 *    again through the lifetime rules: one destroyed meanwhile (or a view
 *    whose memory moved) gets nothing, any other gets the whole result.
 *
 * Arguments are taken as CPKCS11Lib's methods take them, in the forms they
 * are nearly always given (ints, handle holders, records, the module's
 * lists, bytes-like objects). Any other call (keywords, another number of
 * arguments, a Python sequence for a list, None, a wrong type, a destroyed
 * object) goes to the plain method unchanged, which answers it exactly as
 * CPKCS11Lib does, with the lock held.
 *
 * Included by speedups.cpp, after the SWIG runtime and lifetimes.h. */
#ifndef PKCS11_LOWLEVEL_CONCURRENT_H
#define PKCS11_LOWLEVEL_CONCURRENT_H

#include <cstring>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "output.h"
#include "provider_call.h"

/* The types mechanism_records.h names, found in the registry at start-up. */
#define LOWLEVEL_COMPANION_TYPES(X)                                   \
  X(CK_MECHANISM)                                                     \
  X(CK_GCM_PARAMS)                                                    \
  X(CK_RSA_PKCS_OAEP_PARAMS)                                          \
  X(CK_ECDH1_DERIVE_PARAMS)                                           \
  X(CK_KEY_DERIVATION_STRING_DATA)                                    \
  X(CK_EDDSA_PARAMS)                                                  \
  X(CK_RSA_PKCS_PSS_PARAMS)                                           \
  X(CK_AES_CTR_PARAMS)                                                \
  X(CK_EXTRACT_PARAMS)                                                \
  X(CK_OBJECT_HANDLE)                                                 \
  X(CK_ATTRIBUTE_SMART)                                              \
  X(CK_SESSION_HANDLE)                                                \
  X(CK_INFO)                                                          \
  X(CK_SLOT_INFO)                                                     \
  X(CK_TOKEN_INFO)                                                    \
  X(CK_SESSION_INFO)                                                  \
  X(CK_MECHANISM_INFO)                                                \
  X(CPKCS11Lib)                                                       \
  X(unsigned_long)                                                    \
  X(std__vectorT_unsigned_char_std__allocatorT_unsigned_char_t_t)     \
  X(std__vectorT_unsigned_long_std__allocatorT_unsigned_long_t_t)     \
  X(std__vectorT_CK_ATTRIBUTE_SMART_std__allocatorT_CK_ATTRIBUTE_SMART_t_t)

#define LOWLEVEL_DECLARE_TYPE(NAME) static swig_type_info *SWIGTYPE_p_##NAME = 0;
LOWLEVEL_COMPANION_TYPES(LOWLEVEL_DECLARE_TYPE)
#undef LOWLEVEL_DECLARE_TYPE

#include "mechanism_records.h"

namespace lowlevel {
namespace concurrent {

inline bool find_types() {
  bool found = true;
#define LOWLEVEL_FIND_TYPE(NAME)                               \
  SWIGTYPE_p_##NAME = SWIG_MangledTypeQuery("_p_" #NAME);     \
  found = found && SWIGTYPE_p_##NAME;
  LOWLEVEL_COMPANION_TYPES(LOWLEVEL_FIND_TYPE)
#undef LOWLEVEL_FIND_TYPE
  return found;
}

typedef std::vector<unsigned char> ByteVector;
typedef std::vector<unsigned long> ULongVector;
typedef std::vector<CK_ATTRIBUTE_SMART> AttrVector;

/* The live C++ object of type `ty` behind `obj`, or null (no error set):
 * not such an object, destroyed, or a view gone stale. */
inline SwigPyObject *live_object(PyObject *obj, swig_type_info *ty) {
  if (obj == Py_None) return 0;
  SwigPyObject *s = find_object(obj, ty);
  return live_pointer(s) ? s : 0;
}

/* What `s` addresses now, or null once destroyed or moved. */
inline void *current(SwigPyObject *s) { return live_pointer(s); }

/* A mechanism with its parameter, and what the parameter's pointer members
 * address, copied into memory of the call's own. */
class MechanismCopy {
public:
  CK_MECHANISM mechanism;

  /* From a mechanism whose pointer members were just refreshed. */
  bool copy(CK_MECHANISM *from) {
    const RecordKind &kind = *record_kind(SWIGTYPE_p_CK_MECHANISM);
    std::memcpy(&mechanism, from, sizeof mechanism);
    return copy_members(from, &mechanism, kind);
  }

private:
  bool copy_members(const void *from, void *to, const RecordKind &kind) {
    const Referent *referents = referents_of(const_cast<void *>(from), kind);
    for (std::size_t i = 0; i < kind.count; ++i) {
      void *address;
      std::size_t extent;
      const RecordKind *inner;
      if (!resolve(referents[i].object, &address, &extent, &inner)) return false;
      void *copied = 0;
      if (address) {
        const unsigned char *bytes = static_cast<const unsigned char *>(address);
        blocks_.emplace_back(bytes, bytes + extent);
        /* Never a null pointer for an object given, even an empty one. */
        if (blocks_.back().empty()) blocks_.back().push_back(0);
        copied = blocks_.back().data();
        if (inner && inner->count && !copy_members(address, copied, *inner)) return false;
      }
      *reinterpret_cast<void **>(static_cast<char *>(to) + kind.members[i].pointer) = copied;
    }
    return true;
  }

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
};

/* One converted argument. */
/* Byte lists for caller-sized outputs, kept for reuse (a large output then
 * needs no fresh memory, as the plain methods' saved-bytes buffer does not):
 * taken and given back with the interpreter lock held, which guards them. */
inline std::vector<ByteVector> &idle_outputs() {
  /* Never destroyed: a thread may still call while the process exits. */
  static std::vector<ByteVector> *idle = new std::vector<ByteVector>();
  return *idle;
}

struct Arg {
  Arg() : ulong(0), target(0), given(0), null_pointer(false), buffer_held(false), pooled(false), label(0),
          record_size(0) {}
  ~Arg() {
    if (buffer_held) PyBuffer_Release(&buffer);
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

  unsigned long ulong;          /* ints, handles by value, holder values */
  SwigPyObject *target;         /* an output object, held for the call */
  PyObject *given;              /* the argument as given (borrowed: the caller holds it) */
  bool null_pointer;            /* None given for a pointer */
  /* byte input */
  ByteInput input;
  Py_buffer buffer;
  bool buffer_held;
  ByteVector bytes;             /* a byte input's copy, or a byte output */
  bool pooled;                  /* `bytes` goes back to idle_outputs() */
  ULongVector ulongs, ulongs_before;
  AttrVector attrs;
  MechanismCopy mechanism;
  const char *label;            /* UTF-8 of a str held by the caller's tuple */
  AnyRecord record;
  std::size_t record_size;
};

/* What a method takes, one character an argument after self:
 *   u unsigned long          c unsigned char (a flag)
 *   S CK_SESSION_HANDLE      O CK_OBJECT_HANDLE        (boxes, by value)
 *   h CK_SESSION_HANDLE &    o CK_OBJECT_HANDLE &      (holders written)
 *   b bytes only read        B caller-sized byte output  P provider-sized byte output
 *   L ckulonglist output     t template read           T template read and written
 *   m CK_MECHANISM *         s label (str)             p unsigned long * output
 *   w slot in and out (an int)
 *   i k l n x: CK_INFO, CK_TOKEN_INFO, CK_SLOT_INFO, CK_SESSION_INFO, CK_MECHANISM_INFO */
enum { kMaxArgs = 7 };

inline bool take_ulong(PyObject *obj, unsigned long max, unsigned long *out) {
  if (!PyLong_Check(obj)) return false;
  unsigned long v = PyLong_AsUnsignedLong(obj);
  if (v == (unsigned long)-1 && PyErr_Occurred()) {
    PyErr_Clear();
    return false;
  }
  if (v > max) return false;
  *out = v;
  return true;
}

/* bytes, bytearray and C-contiguous unsigned-byte memoryviews: what the
 * plain methods read where they lie (byte_argument.h). */
inline bool take_buffer(PyObject *obj, Arg &a) {
  if (PyBytes_CheckExact(obj)) {
    a.input = ByteInput(reinterpret_cast<const unsigned char *>(PyBytes_AS_STRING(obj)),
                        static_cast<std::size_t>(PyBytes_GET_SIZE(obj)));
    return true;
  }
  if (!PyByteArray_Check(obj) && !PyMemoryView_Check(obj)) return false;
  if (PyObject_GetBuffer(obj, &a.buffer, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) != 0) {
    PyErr_Clear();
    return false;
  }
  if (!(a.buffer.ndim == 1 && a.buffer.itemsize == 1 && (!a.buffer.format || std::strcmp(a.buffer.format, "B") == 0))) {
    PyBuffer_Release(&a.buffer);
    return false;
  }
  a.buffer_held = true;
  a.input = ByteInput(static_cast<const unsigned char *>(a.buffer.buf), static_cast<std::size_t>(a.buffer.len));
  return true;
}

inline void hold(Arg &a, SwigPyObject *s) {
  Py_INCREF(s);
  a.target = s;
}

inline swig_type_info *record_type(char kind, std::size_t *size) {
  switch (kind) {
    case 'i': *size = sizeof(CK_INFO); return SWIGTYPE_p_CK_INFO;
    case 'l': *size = sizeof(CK_SLOT_INFO); return SWIGTYPE_p_CK_SLOT_INFO;
    case 'k': *size = sizeof(CK_TOKEN_INFO); return SWIGTYPE_p_CK_TOKEN_INFO;
    case 'n': *size = sizeof(CK_SESSION_INFO); return SWIGTYPE_p_CK_SESSION_INFO;
    default: *size = sizeof(CK_MECHANISM_INFO); return SWIGTYPE_p_CK_MECHANISM_INFO;
  }
}

/* Converts one argument while the lock is held; false (no error set) sends
 * the call to the plain method, which raises its own message. */
inline bool convert(char kind, PyObject *obj, Arg &a) {
  SwigPyObject *s;
  switch (kind) {
    case 'u': return take_ulong(obj, (unsigned long)-1, &a.ulong);
    case 'c': return take_ulong(obj, 255, &a.ulong);
    case 'S':
    case 'O':
      if (!(s = live_object(obj, kind == 'S' ? SWIGTYPE_p_CK_SESSION_HANDLE : SWIGTYPE_p_CK_OBJECT_HANDLE))) return false;
      a.ulong = *static_cast<unsigned long *>(s->ptr);
      return true;
    case 'h':
    case 'o':
    case 'p':
      s = live_object(obj, kind == 'h' ? SWIGTYPE_p_CK_SESSION_HANDLE
                           : kind == 'o' ? SWIGTYPE_p_CK_OBJECT_HANDLE : SWIGTYPE_p_unsigned_long);
      if (!s) return false;
      a.ulong = *static_cast<unsigned long *>(s->ptr);
      hold(a, s);
      return true;
    case 'w':
      /* An int (goes in and comes back as an int), None (a null pointer,
       * None back), or a pointer object or handle holder (its value goes
       * in, and a view of it comes back). */
      if (PyLong_Check(obj)) return take_ulong(obj, (unsigned long)-1, &a.ulong);
      if (obj == Py_None) return a.null_pointer = true;
      if (!(s = live_object(obj, SWIGTYPE_p_unsigned_long))) return false;
      a.ulong = *static_cast<unsigned long *>(s->ptr);
      a.given = obj;
      hold(a, s);
      return true;
    case 'b':
      if (take_buffer(obj, a)) return true;
      if (!(s = live_object(obj, SWIGTYPE_p_std__vectorT_unsigned_char_std__allocatorT_unsigned_char_t_t))) return false;
      try {
        a.bytes = *static_cast<ByteVector *>(s->ptr);
      } catch (const std::bad_alloc &) {
        return false;
      }
      a.input = ByteInput(a.bytes);
      return true;
    case 'B':
    case 'P':
      if (!(s = live_object(obj, SWIGTYPE_p_std__vectorT_unsigned_char_std__allocatorT_unsigned_char_t_t))) return false;
      try {
        /* A caller-sized output offers the caller's list as it is (its
         * bytes, in a pooled buffer: never what an earlier call left there,
         * which a provider that reports more than it wrote would hand on):
         * on CKR_OK the provider's bytes replace the list, on failure it
         * stays as it is. */
        if (kind == 'B') {
          std::vector<ByteVector> &idle = idle_outputs();
          if (!idle.empty()) {
            a.bytes.swap(idle.back());
            idle.pop_back();
          }
          a.pooled = true;
          const ByteVector &given = *static_cast<ByteVector *>(s->ptr);
          a.bytes.assign(given.begin(), given.end());
        } else {
          a.bytes = *static_cast<ByteVector *>(s->ptr);
        }
      } catch (const std::bad_alloc &) {
        return false;
      }
      hold(a, s);
      return true;
    case 'L':
      if (!(s = live_object(obj, SWIGTYPE_p_std__vectorT_unsigned_long_std__allocatorT_unsigned_long_t_t))) return false;
      try {
        a.ulongs = *static_cast<ULongVector *>(s->ptr);
        a.ulongs_before = a.ulongs;
      } catch (const std::bad_alloc &) {
        return false;
      }
      hold(a, s);
      return true;
    case 't':
    case 'T':
      if (!(s = live_object(obj, SWIGTYPE_p_std__vectorT_CK_ATTRIBUTE_SMART_std__allocatorT_CK_ATTRIBUTE_SMART_t_t)))
        return false;
      try {
        a.attrs = *static_cast<AttrVector *>(s->ptr);
      } catch (const std::bad_alloc &) {
        return false;
      }
      if (kind == 'T') hold(a, s);
      return true;
    case 'm': {
      if (!(s = live_object(obj, SWIGTYPE_p_CK_MECHANISM))) return false;
      CK_MECHANISM *mechanism = static_cast<CK_MECHANISM *>(s->ptr);
      if (!refresh(mechanism, *record_kind(SWIGTYPE_p_CK_MECHANISM), "", 0, "")) {
        PyErr_Clear();
        return false;
      }
      try {
        return a.mechanism.copy(mechanism);
      } catch (const std::bad_alloc &) {
        return false;
      }
    }
    case 's': {
      if (!PyUnicode_Check(obj)) return false;
      Py_ssize_t size;
      const char *text = PyUnicode_AsUTF8AndSize(obj, &size);
      if (!text) {
        PyErr_Clear();
        return false;
      }
      if (std::strlen(text) != static_cast<std::size_t>(size)) return false;
      a.label = text;
      return true;
    }
    default:
      if (!(s = live_object(obj, record_type(kind, &a.record_size)))) return false;
      std::memcpy(&a.record, s->ptr, a.record_size);
      hold(a, s);
      return true;
  }
}

/* Copies an output back into its object, if that still lives. */
inline void write_back(char kind, Arg &a, CK_RV rv) {
  void *p = current(a.target);
  if (!p) return;
  switch (kind) {
    case 'h':
    case 'o':
    case 'p':
    case 'w':
      *static_cast<unsigned long *>(p) = a.ulong;
      break;
    case 'B':
      if (rv == CKR_OK) static_cast<ByteVector *>(p)->assign(a.bytes.begin(), a.bytes.end());
      break;
    case 'P':
      static_cast<ByteVector *>(p)->assign(a.bytes.begin(), a.bytes.end());
      break;
    case 'L':
      if (a.ulongs != a.ulongs_before) static_cast<ULongVector *>(p)->assign(a.ulongs.begin(), a.ulongs.end());
      break;
    case 'T': {
      /* Element by element where the list kept its length, so that element
       * views keep their place. */
      AttrVector &list = *static_cast<AttrVector *>(p);
      if (list.size() == a.attrs.size()) {
        for (std::size_t i = 0; i < list.size(); ++i) list[i] = a.attrs[i];
      } else {
        list = a.attrs;
      }
      break;
    }
    default:
      if (a.record_size) std::memcpy(p, &a.record, a.record_size);
  }
}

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
  std::aligned_storage<sizeof(Arg), alignof(Arg)>::type storage_[kMaxArgs];
};

typedef CK_RV (*Invoke)(CPKCS11Lib &lib, Arg *a);

struct MethodSpec {
  const char *name;
  const char *kinds;
  Invoke invoke;
};

#define LOWLEVEL_IN(i) (a[i].input)
#define LOWLEVEL_H(i) static_cast<CK_SESSION_HANDLE>(a[i].ulong)
#define LOWLEVEL_M(i) (&a[i].mechanism.mechanism)
#define LOWLEVEL_REC(T, i) reinterpret_cast<T *>(&a[i].record)
#define LOWLEVEL_METHOD(NAME, KINDS, CALL) {#NAME, KINDS, [](CPKCS11Lib &lib, Arg *a) -> CK_RV { return lib.CALL; }},

static const MethodSpec kMethods[] = {
  LOWLEVEL_METHOD(C_Initialize, "", C_Initialize())
  LOWLEVEL_METHOD(C_Finalize, "", C_Finalize())
  LOWLEVEL_METHOD(C_GetInfo, "i", C_GetInfo(LOWLEVEL_REC(CK_INFO, 1)))
  LOWLEVEL_METHOD(C_GetSlotList, "cL", C_GetSlotList(static_cast<unsigned char>(a[1].ulong), a[2].ulongs))
  LOWLEVEL_METHOD(C_GetSlotInfo, "ul", C_GetSlotInfo(a[1].ulong, LOWLEVEL_REC(CK_SLOT_INFO, 2)))
  LOWLEVEL_METHOD(C_GetTokenInfo, "uk", C_GetTokenInfo(a[1].ulong, LOWLEVEL_REC(CK_TOKEN_INFO, 2)))
  LOWLEVEL_METHOD(C_InitToken, "ubs", C_InitToken(a[1].ulong, LOWLEVEL_IN(2), a[3].label))
  LOWLEVEL_METHOD(C_InitPIN, "Sb", C_InitPIN(LOWLEVEL_H(1), LOWLEVEL_IN(2)))
  LOWLEVEL_METHOD(C_SetPIN, "Sbb", C_SetPIN(LOWLEVEL_H(1), LOWLEVEL_IN(2), LOWLEVEL_IN(3)))
  LOWLEVEL_METHOD(C_OpenSession, "uuh", C_OpenSession(a[1].ulong, a[2].ulong, a[3].ulong))
  LOWLEVEL_METHOD(C_CloseSession, "S", C_CloseSession(LOWLEVEL_H(1)))
  LOWLEVEL_METHOD(C_CloseAllSessions, "u", C_CloseAllSessions(a[1].ulong))
  LOWLEVEL_METHOD(C_GetSessionInfo, "Sn", C_GetSessionInfo(LOWLEVEL_H(1), LOWLEVEL_REC(CK_SESSION_INFO, 2)))
  LOWLEVEL_METHOD(C_Login, "Sub", C_Login(LOWLEVEL_H(1), a[2].ulong, LOWLEVEL_IN(3)))
  LOWLEVEL_METHOD(C_Logout, "S", C_Logout(LOWLEVEL_H(1)))
  LOWLEVEL_METHOD(C_WaitForSlotEvent, "uw", C_WaitForSlotEvent(a[1].ulong, a[2].null_pointer ? 0 : &a[2].ulong))
  LOWLEVEL_METHOD(C_GetMechanismList, "uL", C_GetMechanismList(a[1].ulong, a[2].ulongs))
  LOWLEVEL_METHOD(C_GetMechanismInfo, "uux", C_GetMechanismInfo(a[1].ulong, a[2].ulong, LOWLEVEL_REC(CK_MECHANISM_INFO, 3)))
  LOWLEVEL_METHOD(C_CreateObject, "Sto", C_CreateObject(LOWLEVEL_H(1), a[2].attrs, a[3].ulong))
  LOWLEVEL_METHOD(C_DestroyObject, "SO", C_DestroyObject(LOWLEVEL_H(1), a[2].ulong))
  LOWLEVEL_METHOD(C_GetObjectSize, "SOp", C_GetObjectSize(LOWLEVEL_H(1), a[2].ulong, &a[3].ulong))
  LOWLEVEL_METHOD(C_GetAttributeValue, "SOT", C_GetAttributeValue(LOWLEVEL_H(1), a[2].ulong, a[3].attrs))
  LOWLEVEL_METHOD(C_SetAttributeValue, "SOt", C_SetAttributeValue(LOWLEVEL_H(1), a[2].ulong, a[3].attrs))
  LOWLEVEL_METHOD(C_FindObjectsInit, "St", C_FindObjectsInit(LOWLEVEL_H(1), a[2].attrs))
  LOWLEVEL_METHOD(C_FindObjects, "SL", C_FindObjects(LOWLEVEL_H(1), a[2].ulongs))
  LOWLEVEL_METHOD(C_FindObjectsFinal, "S", C_FindObjectsFinal(LOWLEVEL_H(1)))
  LOWLEVEL_METHOD(C_EncryptInit, "SmO", C_EncryptInit(LOWLEVEL_H(1), LOWLEVEL_M(2), a[3].ulong))
  LOWLEVEL_METHOD(C_Encrypt, "SbB", C_Encrypt(LOWLEVEL_H(1), LOWLEVEL_IN(2), a[3].bytes))
  LOWLEVEL_METHOD(C_EncryptUpdate, "SbP", C_EncryptUpdate(LOWLEVEL_H(1), LOWLEVEL_IN(2), a[3].bytes))
  LOWLEVEL_METHOD(C_EncryptFinal, "SP", C_EncryptFinal(LOWLEVEL_H(1), a[2].bytes))
  LOWLEVEL_METHOD(C_DecryptInit, "SmO", C_DecryptInit(LOWLEVEL_H(1), LOWLEVEL_M(2), a[3].ulong))
  LOWLEVEL_METHOD(C_Decrypt, "SbB", C_Decrypt(LOWLEVEL_H(1), LOWLEVEL_IN(2), a[3].bytes))
  LOWLEVEL_METHOD(C_DecryptUpdate, "SbP", C_DecryptUpdate(LOWLEVEL_H(1), LOWLEVEL_IN(2), a[3].bytes))
  LOWLEVEL_METHOD(C_DecryptFinal, "SP", C_DecryptFinal(LOWLEVEL_H(1), a[2].bytes))
  LOWLEVEL_METHOD(C_DigestInit, "Sm", C_DigestInit(LOWLEVEL_H(1), LOWLEVEL_M(2)))
  LOWLEVEL_METHOD(C_Digest, "SbB", C_Digest(LOWLEVEL_H(1), LOWLEVEL_IN(2), a[3].bytes))
  LOWLEVEL_METHOD(C_DigestUpdate, "Sb", C_DigestUpdate(LOWLEVEL_H(1), LOWLEVEL_IN(2)))
  LOWLEVEL_METHOD(C_DigestKey, "SO", C_DigestKey(LOWLEVEL_H(1), a[2].ulong))
  LOWLEVEL_METHOD(C_DigestFinal, "SB", C_DigestFinal(LOWLEVEL_H(1), a[2].bytes))
  LOWLEVEL_METHOD(C_SignInit, "SmO", C_SignInit(LOWLEVEL_H(1), LOWLEVEL_M(2), a[3].ulong))
  LOWLEVEL_METHOD(C_Sign, "SbB", C_Sign(LOWLEVEL_H(1), LOWLEVEL_IN(2), a[3].bytes))
  LOWLEVEL_METHOD(C_SignUpdate, "Sb", C_SignUpdate(LOWLEVEL_H(1), LOWLEVEL_IN(2)))
  LOWLEVEL_METHOD(C_SignFinal, "SB", C_SignFinal(LOWLEVEL_H(1), a[2].bytes))
  LOWLEVEL_METHOD(C_VerifyInit, "SmO", C_VerifyInit(LOWLEVEL_H(1), LOWLEVEL_M(2), a[3].ulong))
  LOWLEVEL_METHOD(C_Verify, "Sbb", C_Verify(LOWLEVEL_H(1), LOWLEVEL_IN(2), LOWLEVEL_IN(3)))
  LOWLEVEL_METHOD(C_VerifyUpdate, "Sb", C_VerifyUpdate(LOWLEVEL_H(1), LOWLEVEL_IN(2)))
  LOWLEVEL_METHOD(C_VerifyFinal, "Sb", C_VerifyFinal(LOWLEVEL_H(1), LOWLEVEL_IN(2)))
  LOWLEVEL_METHOD(C_GenerateKey, "Smto", C_GenerateKey(LOWLEVEL_H(1), LOWLEVEL_M(2), a[3].attrs, a[4].ulong))
  LOWLEVEL_METHOD(C_GenerateKeyPair, "Smttoo",
                  C_GenerateKeyPair(LOWLEVEL_H(1), LOWLEVEL_M(2), a[3].attrs, a[4].attrs, a[5].ulong, a[6].ulong))
  LOWLEVEL_METHOD(C_WrapKey, "SmOOB", C_WrapKey(LOWLEVEL_H(1), LOWLEVEL_M(2), a[3].ulong, a[4].ulong, a[5].bytes))
  LOWLEVEL_METHOD(C_UnwrapKey, "SmObto",
                  C_UnwrapKey(LOWLEVEL_H(1), LOWLEVEL_M(2), a[3].ulong, LOWLEVEL_IN(4), a[5].attrs, a[6].ulong))
  LOWLEVEL_METHOD(C_DeriveKey, "SmOto", C_DeriveKey(LOWLEVEL_H(1), LOWLEVEL_M(2), a[3].ulong, a[4].attrs, a[5].ulong))
  LOWLEVEL_METHOD(C_SeedRandom, "Sb", C_SeedRandom(LOWLEVEL_H(1), LOWLEVEL_IN(2)))
  LOWLEVEL_METHOD(C_GenerateRandom, "SB", C_GenerateRandom(LOWLEVEL_H(1), a[2].bytes))
};

#undef LOWLEVEL_IN
#undef LOWLEVEL_H
#undef LOWLEVEL_M
#undef LOWLEVEL_REC
#undef LOWLEVEL_METHOD

static const std::size_t kMethodCount = sizeof(kMethods) / sizeof(*kMethods);

/* The library object behind `self`, or null. */
inline CPKCS11Lib *library(PyObject *self) {
  SwigPyObject *s = live_object(self, SWIGTYPE_p_CPKCS11Lib);
  return s ? static_cast<CPKCS11Lib *>(s->ptr) : 0;
}

/* The call itself: null with *fallback set when the plain method must
 * answer; otherwise the result, or null with an exception set. */
inline PyObject *call(const MethodSpec &spec, PyObject *const *args, Py_ssize_t n, bool *fallback) {
  *fallback = true;
  const std::size_t count = std::strlen(spec.kinds);
  if (static_cast<std::size_t>(n) != count + 1) return 0;
  CPKCS11Lib *lib = library(args[0]);
  if (!lib) return 0;
  Args args_(count + 1);
  Arg *a = args_.get();
  for (std::size_t i = 0; i < count; ++i)
    if (!convert(spec.kinds[i], args[i + 1], a[i + 1])) return 0;
  *fallback = false;
  CK_RV rv;
  try {
    /* Caller-sized outputs are copied back only on CKR_OK (write_back). */
    rv = call_library(*lib, kReleaseLock, [&](CPKCS11Lib &holder) { return spec.invoke(holder, a); },
                      kDropFailedOutputs);
  } catch (const std::bad_alloc &) {
    return PyErr_NoMemory();
  } catch (const std::length_error &) {
    return PyErr_NoMemory();
  }
  try {
    for (std::size_t i = 0; i < count; ++i)
      if (a[i + 1].target) write_back(spec.kinds[i], a[i + 1], rv);
  } catch (const std::bad_alloc &) {
    /* An output list grown meanwhile past what memory allows. */
    return PyErr_NoMemory();
  } catch (const std::length_error &) {
    return PyErr_NoMemory();
  }
  PyObject *result = PyLong_FromLong(static_cast<long>(rv));
  if (!result || spec.kinds[count ? count - 1 : 0] != 'w') return result;
  /* C_WaitForSlotEvent: the code and the slot, in a list; the slot as it
   * was given (a view of a pointer object's storage, as the plain method
   * gives; None if that object went away meanwhile). */
  Arg &out = a[count];
  void *where = out.target ? current(out.target) : 0;
  PyObject *slot = out.null_pointer || (out.target && !where) ? (Py_INCREF(Py_None), Py_None)
                   : out.target ? new_view(where, SWIGTYPE_p_unsigned_long, out.given, where, kMember,
                                           sizeof(unsigned long))
                                : PyLong_FromUnsignedLong(out.ulong);
  PyObject *pair = slot ? PyList_New(2) : 0;
  if (!pair) {
    Py_DECREF(result);
    Py_XDECREF(slot);
    return 0;
  }
  PyList_SET_ITEM(pair, 0, result);
  PyList_SET_ITEM(pair, 1, slot);
  return pair;
}

/* The plain class's direct methods (the lock held): the information
 * functions, which fill a record. The core method is called on the library
 * object itself with the record's own memory, as the flat function does,
 * without its argument tuple; null with *fallback set for any call the flat
 * function must answer. */
inline PyObject *direct(const MethodSpec &spec, PyObject *const *args, Py_ssize_t n, bool *fallback) {
  *fallback = true;
  const std::size_t count = std::strlen(spec.kinds);
  if (static_cast<std::size_t>(n) != count + 1 || count > 3) return 0;
  CPKCS11Lib *lib = library(args[0]);
  if (!lib) return 0;
  unsigned long u[3] = {0, 0, 0};
  void *record = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char kind = spec.kinds[i];
    PyObject *obj = args[i + 1];
    SwigPyObject *s;
    if (kind == 'u') {
      if (!take_ulong(obj, (unsigned long)-1, &u[i])) return 0;
    } else if (kind == 'S') {
      if (!(s = live_object(obj, SWIGTYPE_p_CK_SESSION_HANDLE))) return 0;
      u[i] = *static_cast<unsigned long *>(s->ptr);
    } else {
      std::size_t size;
      if (!(s = live_object(obj, record_type(kind, &size)))) return 0;
      record = s->ptr;
    }
  }
  *fallback = false;
  CK_RV rv;
  try {
    switch (spec.kinds[0] == 'S' ? 'n' : spec.kinds[count - 1]) {
      case 'i': rv = lib->C_GetInfo(static_cast<CK_INFO *>(record)); break;
      case 'l': rv = lib->C_GetSlotInfo(u[0], static_cast<CK_SLOT_INFO *>(record)); break;
      case 'k': rv = lib->C_GetTokenInfo(u[0], static_cast<CK_TOKEN_INFO *>(record)); break;
      case 'n': rv = lib->C_GetSessionInfo(static_cast<CK_SESSION_HANDLE>(u[0]), static_cast<CK_SESSION_INFO *>(record)); break;
      default: rv = lib->C_GetMechanismInfo(u[0], u[1], static_cast<CK_MECHANISM_INFO *>(record)); break;
    }
  } catch (const std::bad_alloc &) {
    return PyErr_NoMemory();
  }
  return PyLong_FromLong(static_cast<long>(rv));
}

/* Whether direct() takes the function of `spec`. */
inline bool direct_method(const MethodSpec &spec) {
  static const char *const names[] = {"C_GetInfo", "C_GetSlotInfo", "C_GetTokenInfo", "C_GetSessionInfo",
                                      "C_GetMechanismInfo"};
  for (const char *name : names)
    if (!std::strcmp(spec.name, name)) return true;
  return false;
}

/* Load and Unload: the provider's calls made on a holder of this thread's,
 * whose provider the library object takes (Load) or gives (Unload) while
 * the lock is held. */
inline PyObject *load(PyObject *const *args, Py_ssize_t n, bool *fallback) {
  *fallback = true;
  if (n != 2) return 0;
  CPKCS11Lib *lib = library(args[0]);
  Arg path;
  if (!lib || !convert('s', args[1], path)) return 0;
  *fallback = false;
  CPKCS11Lib fresh;
  PyThreadState *state = PyEval_SaveThread();
  CK_RV rv;
  try {
    rv = fresh.Load(path.label);
  } catch (const std::bad_alloc &) {
    restore_thread(state);
    return PyErr_NoMemory();
  }
  restore_thread(state);
  /* Found again: another thread may have destroyed it meanwhile. */
  if ((lib = library(args[0]))) lib->Take(fresh);
  else fresh.Forget();
  return PyLong_FromLong(static_cast<long>(rv));
}

inline PyObject *unload(PyObject *const *args, Py_ssize_t n, bool *fallback) {
  *fallback = true;
  if (n != 1) return 0;
  CPKCS11Lib *lib = library(args[0]);
  if (!lib) return 0;
  *fallback = false;
  CPKCS11Lib held;
  held.Take(*lib);
  PyThreadState *state = PyEval_SaveThread();
  bool was_held = held.Unload();
  restore_thread(state);
  return PyBool_FromLong(was_held);
}

}  // namespace concurrent
}  // namespace lowlevel

#endif
