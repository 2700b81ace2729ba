/* The PKCS#11 functions CPKCS11Lib has no core method for, as methods of the
 * library classes: C_CopyObject, the recover pair of signing and
 * verification, the four dual-function updates, the operation state pair
 * and the legacy function-status pair.
 *
 * Each calls its provider entry through the call layer (provider_call.h), so
 * the not-loaded, closed-library and null-entry rules are those of every
 * other method; CPKCS11Lib's methods keep the interpreter lock,
 * ConcurrentCPKCS11Lib's release it. Both work the same way on memory of the
 * call's own (concurrent.h's arguments): inputs are copied or their buffers
 * held, outputs are private and copied into the caller's objects once the
 * lock is held again, so nothing another thread does to an argument reaches
 * the provider.
 *
 * The module's conventions: the provider's CK_RV as a signed int; an empty
 * required input is CKR_ARGUMENTS_BAD without a provider call; caller-sized
 * outputs (C_SignRecover, C_VerifyRecover, C_GetOperationState) offer the
 * list's length, an empty list asking for the length, and change only on
 * CKR_OK; the dual-function updates size their output themselves, as
 * C_EncryptUpdate does; a new object's handle is written into its holder
 * whatever the code. Argument errors raise the module's messages, naming the
 * method as CPKCS11Lib_<name> and counting the library object as argument 1.
 *
 * Included by speedups.cpp after concurrent.h. */
#ifndef PKCS11_LOWLEVEL_ADDED_FUNCTIONS_H
#define PKCS11_LOWLEVEL_ADDED_FUNCTIONS_H

#include <cstring>
#include <new>

#include "concurrent.h"
#include "output.h"
#include "template.h"

namespace lowlevel {
namespace added {

using concurrent::Arg;
using concurrent::Args;
using concurrent::ByteVector;
using concurrent::AttrVector;

typedef CK_RV (*Invoke)(const CPKCS11Lib &lib, LockMode mode, Arg *a);

struct AddedSpec {
  const char *name;
  /* One character an argument after self, as in concurrent.h, of
   * S O o t b m B P. */
  const char *kinds;
  /* The parameters' names, comma-separated, for keywords and signatures. */
  const char *params;
  Invoke invoke;
  const char *doc;
};

#define LOWLEVEL_H(i) static_cast<CK_SESSION_HANDLE>(a[i].ulong)
#define LOWLEVEL_IN(i) a[i].input
#define LOWLEVEL_MECH(i) (a[i].null_pointer ? static_cast<CK_MECHANISM *>(0) : &a[i].mechanism.mechanism)

/* An operation's Init: session, mechanism (None: a null pointer), key. */
#define LOWLEVEL_INIT(NAME, DOC)                                                                     \
  {#NAME, "SmO", "hSession,pMechanism,hKey", [](const CPKCS11Lib &lib, LockMode mode, Arg *a) {      \
     return call_entry(lib, &CK_FUNCTION_LIST::NAME, mode, [&](CK_FUNCTION_LIST &f) {                \
       return f.NAME(LOWLEVEL_H(1), LOWLEVEL_MECH(2), static_cast<CK_OBJECT_HANDLE>(a[3].ulong));    \
     });                                                                                             \
   }, DOC},

/* A part in, an output sized by OUTPUT (CallerSizedOutput or
 * ProviderSizedOutput: the dual-function updates); KINDS says which. */
#define LOWLEVEL_PART_OUT(NAME, KINDS, OUTPUT, PARAMS, DOC)                                          \
  {#NAME, KINDS, PARAMS, [](const CPKCS11Lib &lib, LockMode mode, Arg *a) {                          \
     return call_entry(lib, &CK_FUNCTION_LIST::NAME, mode, [&](CK_FUNCTION_LIST &f) -> CK_RV {       \
       if (LOWLEVEL_IN(2).empty()) return CKR_ARGUMENTS_BAD;                                         \
       return OUTPUT(a[3].bytes, 0, [&](CK_BYTE *buffer, CK_ULONG *length) {                         \
         return f.NAME(LOWLEVEL_H(1), LOWLEVEL_IN(2).Data(), LOWLEVEL_IN(2).Length(), buffer, length); \
       });                                                                                           \
     });                                                                                             \
   }, DOC},
#define LOWLEVEL_CALLER_SIZED(NAME, PARAMS, DOC) LOWLEVEL_PART_OUT(NAME, "SbB", CallerSizedOutput, PARAMS, DOC)
#define LOWLEVEL_PROVIDER_SIZED(NAME, PARAMS, DOC) LOWLEVEL_PART_OUT(NAME, "SbP", ProviderSizedOutput, PARAMS, DOC)

/* Only a session. */
#define LOWLEVEL_SESSION_ONLY(NAME, DOC)                                                               \
  {#NAME, "S", "hSession", [](const CPKCS11Lib &lib, LockMode mode, Arg *a) {                        \
     return call_entry(lib, &CK_FUNCTION_LIST::NAME, mode,                                           \
                       [&](CK_FUNCTION_LIST &f) { return f.NAME(LOWLEVEL_H(1)); });                  \
   }, DOC},

static const AddedSpec kAdded[] = {
  {"C_CopyObject", "SOto", "hSession,hObject,Template,phNewObject",
   [](const CPKCS11Lib &lib, LockMode mode, Arg *a) {
     return call_entry(lib, &CK_FUNCTION_LIST::C_CopyObject, mode, [&](CK_FUNCTION_LIST &f) {
       AttributeTemplate tmpl = BuildTemplate(a[3].attrs);
       /* The holder gets whatever the provider left, also on failure. */
       return f.C_CopyObject(LOWLEVEL_H(1), static_cast<CK_OBJECT_HANDLE>(a[2].ulong), tmpl.Records(), tmpl.Count(),
                             &a[4].ulong);
     });
   },
   "Copies an object, with the attributes of Template changed in the copy; the new handle goes into\n"
   "phNewObject (whatever the provider left there, also on failure)."},
  LOWLEVEL_INIT(C_SignRecoverInit, "Starts a signature from which the data can be recovered (pMechanism None: a null pointer).")
  LOWLEVEL_CALLER_SIZED(C_SignRecover, "hSession,inData,outSignature",
                        "Signs inData (not empty); outSignature offers its length (empty: a length query) and changes\n"
                        "only on CKR_OK.")
  LOWLEVEL_INIT(C_VerifyRecoverInit, "Starts the verification of a signature that holds its data (pMechanism None: a null pointer).")
  LOWLEVEL_CALLER_SIZED(C_VerifyRecover, "hSession,inSignature,outData",
                        "Verifies inSignature (not empty) and recovers its data into outData, which offers its length\n"
                        "(empty: a length query) and changes only on CKR_OK.")
  LOWLEVEL_PROVIDER_SIZED(C_DigestEncryptUpdate, "hSession,inPart,outEncryptedPart",
                          "Digests and encrypts a part (not empty); outEncryptedPart is sized from the provider's\n"
                          "length query, as C_EncryptUpdate's output is.")
  LOWLEVEL_PROVIDER_SIZED(C_DecryptDigestUpdate, "hSession,inEncryptedPart,outPart",
                          "Decrypts and digests a part (not empty); outPart is sized from the provider's length query.")
  LOWLEVEL_PROVIDER_SIZED(C_SignEncryptUpdate, "hSession,inPart,outEncryptedPart",
                          "Signs and encrypts a part (not empty); outEncryptedPart is sized from the provider's\n"
                          "length query.")
  LOWLEVEL_PROVIDER_SIZED(C_DecryptVerifyUpdate, "hSession,inEncryptedPart,outPart",
                          "Decrypts and verifies a part (not empty); outPart is sized from the provider's length query.")
  {"C_GetOperationState", "SB", "hSession,outOperationState",
   [](const CPKCS11Lib &lib, LockMode mode, Arg *a) {
     return call_entry(lib, &CK_FUNCTION_LIST::C_GetOperationState, mode, [&](CK_FUNCTION_LIST &f) {
       return CallerSizedOutput(a[2].bytes, 0, [&](CK_BYTE *buffer, CK_ULONG *length) {
         return f.C_GetOperationState(LOWLEVEL_H(1), buffer, length);
       });
     });
   },
   "The session's cryptographic operations' state; outOperationState offers its length (empty: a length\n"
   "query) and changes only on CKR_OK."},
  {"C_SetOperationState", "SbOO", "hSession,inOperationState,hEncryptionKey,hAuthenticationKey",
   [](const CPKCS11Lib &lib, LockMode mode, Arg *a) {
     return call_entry(lib, &CK_FUNCTION_LIST::C_SetOperationState, mode, [&](CK_FUNCTION_LIST &f) -> CK_RV {
       if (LOWLEVEL_IN(2).empty()) return CKR_ARGUMENTS_BAD;
       /* The provider takes a non-const pointer; it only reads the state. */
       return f.C_SetOperationState(LOWLEVEL_H(1), const_cast<CK_BYTE *>(LOWLEVEL_IN(2).Data()),
                                    LOWLEVEL_IN(2).Length(), static_cast<CK_OBJECT_HANDLE>(a[3].ulong),
                                    static_cast<CK_OBJECT_HANDLE>(a[4].ulong));
     });
   },
   "Restores a state from C_GetOperationState (not empty), with the keys it needs (holders of the handle\n"
   "0 for none)."},
  LOWLEVEL_SESSION_ONLY(C_GetFunctionStatus, "A legacy function: providers answer CKR_FUNCTION_NOT_PARALLEL.")
  LOWLEVEL_SESSION_ONLY(C_CancelFunction, "A legacy function: providers answer CKR_FUNCTION_NOT_PARALLEL.")
};

#undef LOWLEVEL_H
#undef LOWLEVEL_IN
#undef LOWLEVEL_MECH
#undef LOWLEVEL_INIT
#undef LOWLEVEL_PART_OUT
#undef LOWLEVEL_CALLER_SIZED
#undef LOWLEVEL_PROVIDER_SIZED
#undef LOWLEVEL_SESSION_ONLY

static const std::size_t kAddedCount = sizeof(kAdded) / sizeof(*kAdded);

/* The declared type an argument message names for a kind. */
inline const char *declared_type(char kind) {
  switch (kind) {
    case 'S': return "CK_SESSION_HANDLE";
    case 'O': return "CK_OBJECT_HANDLE";
    case 'o': return "CK_OBJECT_HANDLE &";
    case 't': return "std::vector< CK_ATTRIBUTE_SMART >";
    case 'b': return "std::vector< unsigned char >";
    case 'm': return "CK_MECHANISM *";
    default: return "std::vector< unsigned char > &";
  }
}

inline swig_type_info *kind_type(char kind) {
  switch (kind) {
    case 'S': return SWIGTYPE_p_CK_SESSION_HANDLE;
    case 'O':
    case 'o': return SWIGTYPE_p_CK_OBJECT_HANDLE;
    case 't': return SWIGTYPE_p_std__vectorT_CK_ATTRIBUTE_SMART_std__allocatorT_CK_ATTRIBUTE_SMART_t_t;
    case 'm': return SWIGTYPE_p_CK_MECHANISM;
    default: return SWIGTYPE_p_std__vectorT_unsigned_char_std__allocatorT_unsigned_char_t_t;
  }
}

inline bool type_error(const AddedSpec &spec, int position, char kind) {
  PyErr_Format(PyExc_TypeError, "in method 'CPKCS11Lib_%s', argument %d of type '%s'", spec.name, position,
               declared_type(kind));
  return false;
}

/* The elements of a Python sequence (not str/bytes-like: those are handled
 * before), each converted by `each`; false when one does not convert. */
template <class Each>
bool take_sequence(PyObject *obj, Each each) {
  if (PyUnicode_Check(obj) || !PySequence_Check(obj)) return false;
  PyObject *fast = PySequence_Fast(obj, "");
  if (!fast) {
    PyErr_Clear();
    return false;
  }
  bool ok = true;
  /* Python code may run for an element (an __index__): the sequence is
   * read through the fast copy, which that code cannot change. */
  for (Py_ssize_t i = 0; ok && i < PySequence_Fast_GET_SIZE(fast); ++i) ok = each(PySequence_Fast_GET_ITEM(fast, i));
  Py_DECREF(fast);
  return ok;
}

/* Converts argument `position` (the library object is 1) of kind `kind`:
 * the forms concurrent.h takes, then those only the plain methods take (a
 * None mechanism, a Python sequence for a by-value list); otherwise the
 * module's message for it, and false. */
inline bool convert(const AddedSpec &spec, int position, char kind, PyObject *obj, Arg &a) {
  if (obj == Py_None) {
    if (kind == 'm') return a.null_pointer = true;
    if (kind == 'b' || kind == 't') return type_error(spec, position, kind);
    PyErr_Format(PyExc_ValueError, "invalid null reference in method 'CPKCS11Lib_%s', argument %d of type '%s'",
                 spec.name, position, declared_type(kind));
    return false;
  }
  if (kind == 'm') {
    /* As the plain methods check it: a parameter member that refers to a
     * deleted object or claims more bytes than it has is ValueError. */
    SwigPyObject *s = find_object(obj, SWIGTYPE_p_CK_MECHANISM);
    if (s && liveness(s) == kLive) {
      char function[64];
      PyOS_snprintf(function, sizeof function, "CPKCS11Lib_%s", spec.name);
      CK_MECHANISM *mechanism = static_cast<CK_MECHANISM *>(s->ptr);
      if (!refresh(mechanism, *record_kind(SWIGTYPE_p_CK_MECHANISM), function, position, declared_type(kind)))
        return false;
      try {
        if (a.mechanism.copy(mechanism)) return true;
      } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
        return false;
      }
    }
  } else if (concurrent::convert(kind, obj, a)) {
    return true;
  }
  if (PyErr_Occurred()) return false;
  SwigPyObject *s = find_object(obj, kind_type(kind));
  if (s && liveness(s) == kStale) {
    PyErr_Format(PyExc_ValueError, "the %s no longer lies where this view points", SWIG_TypePrettyName(kind_type(kind)));
    return false;
  }
  if (!s) {
    try {
      if (kind == 'b' && take_sequence(obj, [&](PyObject *item) {
            unsigned long v;
            if (!concurrent::take_ulong(item, 255, &v)) return false;
            a.bytes.push_back(static_cast<unsigned char>(v));
            return true;
          })) {
        a.input = ByteInput(a.bytes);
        return true;
      }
      if (kind == 't' && take_sequence(obj, [&](PyObject *item) {
            SwigPyObject *e = find_object(item, SWIGTYPE_p_CK_ATTRIBUTE_SMART);
            if (!e || liveness(e) != kLive) return false;
            a.attrs.push_back(*static_cast<CK_ATTRIBUTE_SMART *>(e->ptr));
            return true;
          }))
        return true;
    } catch (const std::bad_alloc &) {
      PyErr_NoMemory();
      return false;
    }
    if (PyErr_Occurred()) return false;
  }
  return type_error(spec, position, kind);
}

inline std::size_t param_count(const AddedSpec &spec) { return std::strlen(spec.kinds); }

/* The index of parameter `name` of `spec`, or -1. */
inline Py_ssize_t param_index(const AddedSpec &spec, PyObject *name) {
  const char *wanted = PyUnicode_Check(name) ? PyUnicode_AsUTF8(name) : 0;
  if (!wanted) {
    PyErr_Clear();
    return -1;
  }
  const std::size_t length = std::strlen(wanted);
  Py_ssize_t index = 0;
  for (const char *p = spec.params; *p; ++index) {
    const char *end = std::strchr(p, ',');
    std::size_t n = end ? static_cast<std::size_t>(end - p) : std::strlen(p);
    if (n == length && std::strncmp(p, wanted, n) == 0) return index;
    p += n + (end ? 1 : 0);
  }
  return -1;
}

/* spec's method on args[0] with the arguments after it, positional then
 * `kwnames`'s; the code as an int, or null with an exception set. */
inline PyObject *call(const AddedSpec &spec, LockMode mode, PyObject *const *args, Py_ssize_t n, PyObject *kwnames) {
  const std::size_t count = param_count(spec);
  Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  PyObject *given[1 + 8] = {0};
  if (n < 1 || static_cast<std::size_t>(n + nkw) != count + 1) {
    PyErr_Format(PyExc_TypeError, "CPKCS11Lib_%s expected %d arguments, got %d", spec.name,
                 static_cast<int>(count + 1), static_cast<int>(n + nkw));
    return 0;
  }
  for (Py_ssize_t i = 0; i < n; ++i) given[i] = args[i];
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject *name = PyTuple_GET_ITEM(kwnames, k);
    Py_ssize_t at = param_index(spec, name);
    if (at < 0 || given[at + 1]) {
      PyErr_Format(PyExc_TypeError, at < 0 ? "%s() got an unexpected keyword argument '%U'"
                                           : "%s() got multiple values for argument '%U'",
                   spec.name, name);
      return 0;
    }
    given[at + 1] = args[n + k];
  }
  SwigPyObject *self = find_object(given[0], SWIGTYPE_p_CPKCS11Lib);
  if (!self || liveness(self) != kLive) {
    PyErr_Format(PyExc_TypeError, "in method 'CPKCS11Lib_%s', argument 1 of type 'CPKCS11Lib *'", spec.name);
    return 0;
  }
  Args args_(count + 1);
  Arg *a = args_.get();
  for (std::size_t i = 0; i < count; ++i)
    if (!convert(spec, static_cast<int>(i + 2), spec.kinds[i], given[i + 1], a[i + 1])) return 0;
  /* Found again: converting an argument may run Python code. */
  CPKCS11Lib *lib = static_cast<CPKCS11Lib *>(live_pointer(self));
  if (!lib) {
    PyErr_Format(PyExc_TypeError, "in method 'CPKCS11Lib_%s', argument 1 of type 'CPKCS11Lib *'", spec.name);
    return 0;
  }
  CK_RV rv;
  try {
    rv = spec.invoke(*lib, mode, a);
  } catch (const std::bad_alloc &) {
    return PyErr_NoMemory();
  } catch (const std::length_error &) {
    return PyErr_NoMemory();
  } catch (const UnkeptTemplateError &e) {
    PyErr_SetString(PyExc_ValueError, e.what());
    return 0;
  }
  try {
    for (std::size_t i = 0; i < count; ++i)
      if (a[i + 1].target) concurrent::write_back(spec.kinds[i], a[i + 1], rv);
  } catch (const std::bad_alloc &) {
    return PyErr_NoMemory();
  } catch (const std::length_error &) {
    return PyErr_NoMemory();
  }
  return PyLong_FromLong(static_cast<long>(rv));
}

}  // namespace added
}  // namespace lowlevel

#endif
