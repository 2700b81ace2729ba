/* The PKCS#11 functions without a core method (added_functions.h). */
#include "added_functions.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>
#include <stdexcept>

#include "argument_rules.h"
#include "interfaces.h"
#include "lifetimes.h"
#include "output.h"
#include "provider_call.h"
#include "template.h"
#include "types.h"

namespace lowlevel {
namespace added {

using namespace arguments;

#define LOWLEVEL_H(i) static_cast<CK_SESSION_HANDLE>(a[i].ulong)
#define LOWLEVEL_IN(i) a[i].input
#define LOWLEVEL_MECH(i) (a[i].null_pointer ? static_cast<CK_MECHANISM *>(0) : &a[i].mechanism.mechanism)

namespace {

/* The rows of a call of their own (LOWLEVEL_OWN): a row of the functions
 * table whose form is none of the macros' below needs its body here. */
CK_RV invoke_C_CopyObject(const CPKCS11Lib &lib, LockMode mode, Arg *a) {
  return call_entry(lib, &CK_FUNCTION_LIST::C_CopyObject, mode, [&](CK_FUNCTION_LIST &f) {
    AttributeTemplate tmpl = BuildTemplate(a[3].attrs);
    /* The holder gets whatever the provider left, also on failure. */
    return f.C_CopyObject(LOWLEVEL_H(1), static_cast<CK_OBJECT_HANDLE>(a[2].ulong), tmpl.Records(), tmpl.Count(),
                          &a[4].ulong);
  });
}

CK_RV invoke_C_GetOperationState(const CPKCS11Lib &lib, LockMode mode, Arg *a) {
  return call_entry(lib, &CK_FUNCTION_LIST::C_GetOperationState, mode, [&](CK_FUNCTION_LIST &f) {
    return CallerSizedOutput(a[2].output(), a[2].saved(), [&](CK_BYTE *buffer, CK_ULONG *length) {
      return f.C_GetOperationState(LOWLEVEL_H(1), buffer, length);
    });
  });
}

CK_RV invoke_C_SetOperationState(const CPKCS11Lib &lib, LockMode mode, Arg *a) {
  return call_entry(lib, &CK_FUNCTION_LIST::C_SetOperationState, mode, [&](CK_FUNCTION_LIST &f) -> CK_RV {
    if (LOWLEVEL_IN(2).empty()) return CKR_ARGUMENTS_BAD;
    /* The provider takes a non-const pointer; it only reads the state. */
    return f.C_SetOperationState(LOWLEVEL_H(1), const_cast<CK_BYTE *>(LOWLEVEL_IN(2).Data()),
                                 LOWLEVEL_IN(2).Length(), static_cast<CK_OBJECT_HANDLE>(a[3].ulong),
                                 static_cast<CK_OBJECT_HANDLE>(a[4].ulong));
  });
}

/* --- the functions of PKCS#11 3.0 and 3.2 (through the interface in use) --- */

#define LOWLEVEL_O(i) static_cast<CK_OBJECT_HANDLE>(a[i].ulong)
/* A message parameter: the call's copy, or a null pointer for None. */
#define LOWLEVEL_PARAM(i) a[i].param_pointer(), a[i].param_length()
/* Text for the provider (UTF-8, zero-terminated: str_text). */
#define LOWLEVEL_TEXT(i) reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char *>(a[i].label))
/* An input that may be empty: a null pointer and 0. */
#define LOWLEVEL_BYTES(i) LOWLEVEL_IN(i).Data(), LOWLEVEL_IN(i).Length()

CK_RV invoke_C_LoginUser(const CPKCS11Lib &lib, LockMode mode, Arg *a) {
  return call_entry3(lib, &CK_FUNCTION_LIST_3_2::C_LoginUser, mode, [&](CK_FUNCTION_LIST_3_2 &f) -> CK_RV {
    /* The PIN may be empty (a protected authentication path), the user's
     * name not. */
    if (LOWLEVEL_IN(4).empty()) return CKR_ARGUMENTS_BAD;
    return f.C_LoginUser(LOWLEVEL_H(1), a[2].ulong, LOWLEVEL_BYTES(3), LOWLEVEL_BYTES(4));
  });
}

CK_RV invoke_C_SessionCancel(const CPKCS11Lib &lib, LockMode mode, Arg *a) {
  return call_entry3(lib, &CK_FUNCTION_LIST_3_2::C_SessionCancel, mode,
                     [&](CK_FUNCTION_LIST_3_2 &f) { return f.C_SessionCancel(LOWLEVEL_H(1), a[2].ulong); });
}

/* invoke_NAME: the call of a shape below, for entry NAME. */
#define LOWLEVEL_SHAPED(NAME, SHAPE)                                     \
  CK_RV invoke_##NAME(const CPKCS11Lib &lib, LockMode mode, Arg *a) {    \
    return SHAPE(lib, mode, a, &CK_FUNCTION_LIST_3_2::NAME);             \
  }

/* One message at once: parameter, associated data (may be empty), the
 * input (not empty), a caller-sized output. */
template <class Entry>
CK_RV whole_message(const CPKCS11Lib &lib, LockMode mode, Arg *a, Entry CK_FUNCTION_LIST_3_2::*entry) {
  return call_entry3(lib, entry, mode, [&](CK_FUNCTION_LIST_3_2 &f) -> CK_RV {
    if (LOWLEVEL_IN(4).empty()) return CKR_ARGUMENTS_BAD;
    return CallerSizedOutput(a[5].output(), a[5].saved(), [&](CK_BYTE *buffer, CK_ULONG *length) {
      return (f.*entry)(LOWLEVEL_H(1), LOWLEVEL_PARAM(2), LOWLEVEL_BYTES(3), LOWLEVEL_IN(4).Data(),
                        LOWLEVEL_IN(4).Length(), buffer, length);
    });
  });
}

LOWLEVEL_SHAPED(C_EncryptMessage, whole_message)
LOWLEVEL_SHAPED(C_DecryptMessage, whole_message)

/* A message begun in parts: parameter and associated data (may be empty). */
template <class Entry>
CK_RV cipher_begin(const CPKCS11Lib &lib, LockMode mode, Arg *a, Entry CK_FUNCTION_LIST_3_2::*entry) {
  return call_entry3(lib, entry, mode, [&](CK_FUNCTION_LIST_3_2 &f) {
    return (f.*entry)(LOWLEVEL_H(1), LOWLEVEL_PARAM(2), LOWLEVEL_BYTES(3));
  });
}

LOWLEVEL_SHAPED(C_EncryptMessageBegin, cipher_begin)
LOWLEVEL_SHAPED(C_DecryptMessageBegin, cipher_begin)

/* A part of it: parameter, the part (not empty), a caller-sized output,
 * flags. */
template <class Entry>
CK_RV cipher_next(const CPKCS11Lib &lib, LockMode mode, Arg *a, Entry CK_FUNCTION_LIST_3_2::*entry) {
  return call_entry3(lib, entry, mode, [&](CK_FUNCTION_LIST_3_2 &f) -> CK_RV {
    if (LOWLEVEL_IN(3).empty()) return CKR_ARGUMENTS_BAD;
    return CallerSizedOutput(a[4].output(), a[4].saved(), [&](CK_BYTE *buffer, CK_ULONG *length) {
      return (f.*entry)(LOWLEVEL_H(1), LOWLEVEL_PARAM(2), LOWLEVEL_IN(3).Data(), LOWLEVEL_IN(3).Length(), buffer,
                        length, a[5].ulong);
    });
  });
}

LOWLEVEL_SHAPED(C_EncryptMessageNext, cipher_next)
LOWLEVEL_SHAPED(C_DecryptMessageNext, cipher_next)

/* A signing or verification message begun in parts: the parameter alone. */
template <class Entry>
CK_RV sign_begin(const CPKCS11Lib &lib, LockMode mode, Arg *a, Entry CK_FUNCTION_LIST_3_2::*entry) {
  return call_entry3(lib, entry, mode,
                     [&](CK_FUNCTION_LIST_3_2 &f) { return (f.*entry)(LOWLEVEL_H(1), LOWLEVEL_PARAM(2)); });
}

LOWLEVEL_SHAPED(C_SignMessageBegin, sign_begin)
LOWLEVEL_SHAPED(C_VerifyMessageBegin, sign_begin)

CK_RV invoke_C_SignMessage(const CPKCS11Lib &lib, LockMode mode, Arg *a) {
  return call_entry3(lib, &CK_FUNCTION_LIST_3_2::C_SignMessage, mode, [&](CK_FUNCTION_LIST_3_2 &f) -> CK_RV {
    if (LOWLEVEL_IN(3).empty()) return CKR_ARGUMENTS_BAD;
    return CallerSizedOutput(a[4].output(), a[4].saved(), [&](CK_BYTE *buffer, CK_ULONG *length) {
      return f.C_SignMessage(LOWLEVEL_H(1), LOWLEVEL_PARAM(2), LOWLEVEL_IN(3).Data(), LOWLEVEL_IN(3).Length(), buffer,
                             length);
    });
  });
}

CK_RV invoke_C_SignMessageNext(const CPKCS11Lib &lib, LockMode mode, Arg *a) {
  return call_entry3(lib, &CK_FUNCTION_LIST_3_2::C_SignMessageNext, mode, [&](CK_FUNCTION_LIST_3_2 &f) -> CK_RV {
    if (LOWLEVEL_IN(3).empty()) return CKR_ARGUMENTS_BAD;
    /* No signature list: not the last part, null pointers. */
    if (a[4].null_pointer)
      return f.C_SignMessageNext(LOWLEVEL_H(1), LOWLEVEL_PARAM(2), LOWLEVEL_IN(3).Data(), LOWLEVEL_IN(3).Length(), 0,
                                 0);
    return CallerSizedOutput(a[4].output(), a[4].saved(), [&](CK_BYTE *buffer, CK_ULONG *length) {
      return f.C_SignMessageNext(LOWLEVEL_H(1), LOWLEVEL_PARAM(2), LOWLEVEL_IN(3).Data(), LOWLEVEL_IN(3).Length(),
                                 buffer, length);
    });
  });
}

CK_RV invoke_C_VerifyMessage(const CPKCS11Lib &lib, LockMode mode, Arg *a) {
  return call_entry3(lib, &CK_FUNCTION_LIST_3_2::C_VerifyMessage, mode, [&](CK_FUNCTION_LIST_3_2 &f) -> CK_RV {
    if (LOWLEVEL_IN(3).empty() || LOWLEVEL_IN(4).empty()) return CKR_ARGUMENTS_BAD;
    return f.C_VerifyMessage(LOWLEVEL_H(1), LOWLEVEL_PARAM(2), LOWLEVEL_BYTES(3), LOWLEVEL_BYTES(4));
  });
}

CK_RV invoke_C_VerifyMessageNext(const CPKCS11Lib &lib, LockMode mode, Arg *a) {
  return call_entry3(lib, &CK_FUNCTION_LIST_3_2::C_VerifyMessageNext, mode, [&](CK_FUNCTION_LIST_3_2 &f) -> CK_RV {
    /* The signature comes with the last part only: empty, a null pointer. */
    if (LOWLEVEL_IN(3).empty()) return CKR_ARGUMENTS_BAD;
    return f.C_VerifyMessageNext(LOWLEVEL_H(1), LOWLEVEL_PARAM(2), LOWLEVEL_BYTES(3), LOWLEVEL_BYTES(4));
  });
}

CK_RV invoke_C_EncapsulateKey(const CPKCS11Lib &lib, LockMode mode, Arg *a) {
  return call_entry3(lib, &CK_FUNCTION_LIST_3_2::C_EncapsulateKey, mode, [&](CK_FUNCTION_LIST_3_2 &f) {
    AttributeTemplate tmpl = BuildTemplate(a[4].attrs);
    /* The holder gets whatever the provider left, also on failure. */
    return CallerSizedOutput(a[5].output(), a[5].saved(), [&](CK_BYTE *buffer, CK_ULONG *length) {
      return f.C_EncapsulateKey(LOWLEVEL_H(1), LOWLEVEL_MECH(2), LOWLEVEL_O(3), tmpl.Records(), tmpl.Count(), buffer,
                                length, &a[6].ulong);
    });
  });
}

CK_RV invoke_C_DecapsulateKey(const CPKCS11Lib &lib, LockMode mode, Arg *a) {
  return call_entry3(lib, &CK_FUNCTION_LIST_3_2::C_DecapsulateKey, mode, [&](CK_FUNCTION_LIST_3_2 &f) -> CK_RV {
    if (LOWLEVEL_IN(5).empty()) return CKR_ARGUMENTS_BAD;
    AttributeTemplate tmpl = BuildTemplate(a[4].attrs);
    return f.C_DecapsulateKey(LOWLEVEL_H(1), LOWLEVEL_MECH(2), LOWLEVEL_O(3), tmpl.Records(), tmpl.Count(),
                              LOWLEVEL_BYTES(5), &a[6].ulong);
  });
}

CK_RV invoke_C_VerifySignatureInit(const CPKCS11Lib &lib, LockMode mode, Arg *a) {
  return call_entry3(lib, &CK_FUNCTION_LIST_3_2::C_VerifySignatureInit, mode, [&](CK_FUNCTION_LIST_3_2 &f) -> CK_RV {
    if (LOWLEVEL_IN(4).empty()) return CKR_ARGUMENTS_BAD;
    return f.C_VerifySignatureInit(LOWLEVEL_H(1), LOWLEVEL_MECH(2), LOWLEVEL_O(3), LOWLEVEL_BYTES(4));
  });
}

/* A session and an input (not empty). */
template <class Entry>
CK_RV session_input(const CPKCS11Lib &lib, LockMode mode, Arg *a, Entry CK_FUNCTION_LIST_3_2::*entry) {
  return call_entry3(lib, entry, mode, [&](CK_FUNCTION_LIST_3_2 &f) -> CK_RV {
    if (LOWLEVEL_IN(2).empty()) return CKR_ARGUMENTS_BAD;
    return (f.*entry)(LOWLEVEL_H(1), LOWLEVEL_BYTES(2));
  });
}

LOWLEVEL_SHAPED(C_VerifySignature, session_input)
LOWLEVEL_SHAPED(C_VerifySignatureUpdate, session_input)

CK_RV invoke_C_GetSessionValidationFlags(const CPKCS11Lib &lib, LockMode mode, Arg *a) {
  return call_entry3(lib, &CK_FUNCTION_LIST_3_2::C_GetSessionValidationFlags, mode, [&](CK_FUNCTION_LIST_3_2 &f) {
    return f.C_GetSessionValidationFlags(LOWLEVEL_H(1), a[2].ulong, &a[3].ulong);
  });
}

CK_RV invoke_C_AsyncComplete(const CPKCS11Lib &lib, LockMode mode, Arg *a) {
  return call_entry3(lib, &CK_FUNCTION_LIST_3_2::C_AsyncComplete, mode, [&](CK_FUNCTION_LIST_3_2 &f) {
    return f.C_AsyncComplete(LOWLEVEL_H(1), LOWLEVEL_TEXT(2), &a[3].record.async);
  });
}

CK_RV invoke_C_AsyncGetID(const CPKCS11Lib &lib, LockMode mode, Arg *a) {
  return call_entry3(lib, &CK_FUNCTION_LIST_3_2::C_AsyncGetID, mode, [&](CK_FUNCTION_LIST_3_2 &f) {
    return f.C_AsyncGetID(LOWLEVEL_H(1), LOWLEVEL_TEXT(2), &a[3].ulong);
  });
}

CK_RV invoke_C_AsyncJoin(const CPKCS11Lib &lib, LockMode mode, Arg *a) {
  return call_entry3(lib, &CK_FUNCTION_LIST_3_2::C_AsyncJoin, mode, [&](CK_FUNCTION_LIST_3_2 &f) {
    /* A buffer of the list's length (no length comes back): on CKR_OK the
     * list gets its bytes (written in place, its bytes saved first and put
     * back on failure). */
    ByteVector &buffer = a[4].output();
    ByteVector *saved = a[4].saved();
    if (saved) saved->assign(buffer.begin(), buffer.end());
    const CK_RV rv = f.C_AsyncJoin(LOWLEVEL_H(1), LOWLEVEL_TEXT(2), a[3].ulong, buffer.empty() ? 0 : buffer.data(),
                                   static_cast<CK_ULONG>(buffer.size()));
    if (saved && rv != CKR_OK) std::copy(saved->begin(), saved->end(), buffer.begin());
    return rv;
  });
}

CK_RV invoke_C_WrapKeyAuthenticated(const CPKCS11Lib &lib, LockMode mode, Arg *a) {
  return call_entry3(lib, &CK_FUNCTION_LIST_3_2::C_WrapKeyAuthenticated, mode, [&](CK_FUNCTION_LIST_3_2 &f) {
    return CallerSizedOutput(a[6].output(), a[6].saved(), [&](CK_BYTE *buffer, CK_ULONG *length) {
      return f.C_WrapKeyAuthenticated(LOWLEVEL_H(1), LOWLEVEL_MECH(2), LOWLEVEL_O(3), LOWLEVEL_O(4),
                                      LOWLEVEL_BYTES(5), buffer, length);
    });
  });
}

CK_RV invoke_C_UnwrapKeyAuthenticated(const CPKCS11Lib &lib, LockMode mode, Arg *a) {
  return call_entry3(lib, &CK_FUNCTION_LIST_3_2::C_UnwrapKeyAuthenticated, mode,
                     [&](CK_FUNCTION_LIST_3_2 &f) -> CK_RV {
    if (LOWLEVEL_IN(4).empty()) return CKR_ARGUMENTS_BAD;
    AttributeTemplate tmpl = BuildTemplate(a[5].attrs);
    return f.C_UnwrapKeyAuthenticated(LOWLEVEL_H(1), LOWLEVEL_MECH(2), LOWLEVEL_O(3), LOWLEVEL_BYTES(4),
                                      tmpl.Records(), tmpl.Count(), LOWLEVEL_BYTES(6), &a[7].ulong);
  });
}

#undef LOWLEVEL_SHAPED
#undef LOWLEVEL_O
#undef LOWLEVEL_PARAM
#undef LOWLEVEL_TEXT
#undef LOWLEVEL_BYTES

}  // namespace

/* The output routines of output.h for an argument's output. */
template <class Call>
CK_RV caller_sized(Arg &out, Call call) {
  return CallerSizedOutput(out.output(), out.saved(), call);
}
template <class Call>
CK_RV provider_sized(Arg &out, Call call) {
  return ProviderSizedOutput(out.bytes, 0, call);
}

/* An operation's Init: session, mechanism (None: a null pointer), key. */
#define LOWLEVEL_INIT_OF(LIST, CALL, NAME, PARAMS, DOC)                                              \
  {#NAME, "SmO", PARAMS, [](const CPKCS11Lib &lib, LockMode mode, Arg *a) {                          \
     return CALL(lib, &LIST::NAME, mode, [&](LIST &f) {                                              \
       return f.NAME(LOWLEVEL_H(1), LOWLEVEL_MECH(2), static_cast<CK_OBJECT_HANDLE>(a[3].ulong));    \
     });                                                                                             \
   }, DOC},
#define LOWLEVEL_INIT(NAME, PARAMS, DOC) LOWLEVEL_INIT_OF(CK_FUNCTION_LIST, call_entry, NAME, PARAMS, DOC)
/* The same for an entry of 3.0 or 3.2, through the interface in use. */
#define LOWLEVEL_INIT3(NAME, PARAMS, DOC) LOWLEVEL_INIT_OF(CK_FUNCTION_LIST_3_2, call_entry3, NAME, PARAMS, DOC)

/* A part in, an output sized by OUTPUT (CallerSizedOutput or
 * ProviderSizedOutput: the dual-function updates); KINDS says which. */
#define LOWLEVEL_PART_OUT(NAME, KINDS, OUTPUT, PARAMS, DOC)                                          \
  {#NAME, KINDS, PARAMS, [](const CPKCS11Lib &lib, LockMode mode, Arg *a) {                          \
     return call_entry(lib, &CK_FUNCTION_LIST::NAME, mode, [&](CK_FUNCTION_LIST &f) -> CK_RV {       \
       if (LOWLEVEL_IN(2).empty()) return CKR_ARGUMENTS_BAD;                                         \
       return OUTPUT(a[3], [&](CK_BYTE *buffer, CK_ULONG *length) {                                  \
         return f.NAME(LOWLEVEL_H(1), LOWLEVEL_IN(2).Data(), LOWLEVEL_IN(2).Length(), buffer, length); \
       });                                                                                           \
     });                                                                                             \
   }, DOC},
#define LOWLEVEL_CALLER_SIZED(NAME, PARAMS, DOC) LOWLEVEL_PART_OUT(NAME, "SbB", caller_sized, PARAMS, DOC)
#define LOWLEVEL_PROVIDER_SIZED(NAME, PARAMS, DOC) LOWLEVEL_PART_OUT(NAME, "SbP", provider_sized, PARAMS, DOC)

/* Only a session. */
#define LOWLEVEL_SESSION_ONLY_OF(LIST, CALL, NAME, PARAMS, DOC)                                      \
  {#NAME, "S", PARAMS, [](const CPKCS11Lib &lib, LockMode mode, Arg *a) {                            \
     return CALL(lib, &LIST::NAME, mode, [&](LIST &f) { return f.NAME(LOWLEVEL_H(1)); });            \
   }, DOC},
#define LOWLEVEL_SESSION_ONLY(NAME, PARAMS, DOC) \
  LOWLEVEL_SESSION_ONLY_OF(CK_FUNCTION_LIST, call_entry, NAME, PARAMS, DOC)
#define LOWLEVEL_SESSION_ONLY3(NAME, PARAMS, DOC) \
  LOWLEVEL_SESSION_ONLY_OF(CK_FUNCTION_LIST_3_2, call_entry3, NAME, PARAMS, DOC)

/* A call of its own: invoke_<NAME> above. */
#define LOWLEVEL_OWN(NAME, KINDS, PARAMS, DOC) {#NAME, KINDS, PARAMS, invoke_##NAME, DOC},

const AddedSpec kAdded[] = {
#include "added_functions.def"
};

#undef LOWLEVEL_H
#undef LOWLEVEL_IN
#undef LOWLEVEL_MECH
#undef LOWLEVEL_INIT
#undef LOWLEVEL_INIT_OF
#undef LOWLEVEL_INIT3
#undef LOWLEVEL_SESSION_ONLY_OF
#undef LOWLEVEL_SESSION_ONLY3
#undef LOWLEVEL_PART_OUT
#undef LOWLEVEL_CALLER_SIZED
#undef LOWLEVEL_PROVIDER_SIZED
#undef LOWLEVEL_SESSION_ONLY
#undef LOWLEVEL_OWN

const std::size_t kAddedCount = sizeof(kAdded) / sizeof(*kAdded);

namespace {

/* The declared type an argument message names for a kind. */
const char *declared_type(char kind) {
  switch (kind) {
    case 'S': return "CK_SESSION_HANDLE";
    case 'O': return "CK_OBJECT_HANDLE";
    case 'o': return "CK_OBJECT_HANDLE &";
    case 't': return "std::vector< CK_ATTRIBUTE_SMART >";
    case 'b': return "std::vector< unsigned char >";
    case 'm': return "CK_MECHANISM *";
    case 'u': return "unsigned long";
    case 'p': return "unsigned long *";
    case 'M': return "CK_VOID_PTR";
    case 'z': return "char const *";
    case 'a': return "CK_ASYNC_DATA *";
    default: return "std::vector< unsigned char > &";
  }
}

swig_type_info *kind_type(char kind) {
  switch (kind) {
    case 'S': return types::CK_SESSION_HANDLE;
    case 'O':
    case 'o': return types::CK_OBJECT_HANDLE;
    case 't': return types::std__vectorT_CK_ATTRIBUTE_SMART_std__allocatorT_CK_ATTRIBUTE_SMART_t_t;
    case 'm': return types::CK_MECHANISM;
    case 'p': return types::unsigned_long;
    default: return types::std__vectorT_unsigned_char_std__allocatorT_unsigned_char_t_t;
  }
}

/* The method's name in its messages: CPKCS11Lib_<name>. */
struct FunctionName {
  explicit FunctionName(const AddedSpec &spec) { PyOS_snprintf(text, sizeof text, "CPKCS11Lib_%s", spec.name); }
  char text[64];
};

bool type_error(const AddedSpec &spec, int position, char kind, PyObject *error = PyExc_TypeError) {
  argument_error(error, FunctionName(spec).text, position, declared_type(kind));
  return false;
}

/* The elements of a Python sequence that the plain methods read item by
 * item (argument_rules.h; bytes-like objects are handled before), each
 * converted by `each`; false when one does not convert. */
template <class Each>
bool take_sequence(PyObject *obj, Each each) {
  if (!elementwise(obj)) return false;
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
bool convert(const AddedSpec &spec, LockMode mode, int position, char kind, PyObject *obj, Arg &a) {
  if (interfaces::takes(kind)) return interfaces::convert(FunctionName(spec).text, position, kind, obj, a);
  if (kind == 'u') {
    /* SWIG's rule for an unsigned long: TypeError, or OverflowError out
     * of range. */
    const int code = ulong_value(obj, ULONG_MAX, &a.ulong);
    if (code == SWIG_OK) return true;
    argument_error(error_type(code), FunctionName(spec).text, position, declared_type(kind));
    return false;
  }
  if (kind == 'z') {
    /* As _LowLevel's text arguments: a str holding a NUL is ValueError. */
    const int code = str_text(obj, &a.label);
    if (code == SWIG_OK) return true;
    if (code == SWIG_ValueError) {
      PyErr_Format(PyExc_ValueError, "in method '%s', argument %d of type '%s': embedded null character",
                   FunctionName(spec).text, position, declared_type(kind));
      return false;
    }
    return type_error(spec, position, kind);
  }
  if (kind == 'M') {
    /* None is no parameter; a record the parameter cannot take as it
     * stands has its own message (message_params.h). */
    if (obj == Py_None) return a.null_pointer = true;
    try {
      if (a.more().param.take(obj, FunctionName(spec).text, position)) return true;
    } catch (const std::bad_alloc &) {
      PyErr_NoMemory();
      return false;
    }
    return PyErr_Occurred() ? false : type_error(spec, position, kind);
  }
  if (kind == 'a') {
    if (arguments::convert(kind, obj, a)) return true;
    return PyErr_Occurred() ? false : type_error(spec, position, kind);
  }
  if (obj == Py_None) {
    if (kind == 'm') return a.null_pointer = true;
    if (kind == 'F') return a.null_pointer = true;
    if (kind == 'b' || kind == 't') return type_error(spec, position, kind);
    null_reference_error(FunctionName(spec).text, position, declared_type(kind));
    return false;
  }
  if (kind == 'm') {
    /* As the plain methods check it: a parameter member that refers to a
     * deleted object or claims more bytes than it has is ValueError. */
    SwigPyObject *s;
    if (object_of(obj, types::CK_MECHANISM, &s) == SWIG_OK) {
      CK_MECHANISM *mechanism = static_cast<CK_MECHANISM *>(s->ptr);
      if (!refresh_mechanism(mechanism, FunctionName(spec).text, position, declared_type(kind)))
        return false;
      try {
        if (a.mechanism.copy(mechanism)) return true;
      } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
        return false;
      }
    }
  } else if ((kind == 'B' || kind == 'F') && mode == kKeepLock) {
    /* With the lock held nothing else reaches the list during the call:
     * the provider writes into it (place_outputs). */
    if (take_output_in_place(obj, a)) return true;
  } else if (arguments::convert(kind, obj, a)) {
    return true;
  }
  if (PyErr_Occurred()) return false;
  SwigPyObject *s;
  const int code = object_of(obj, kind_type(kind), &s);
  if (code == SWIG_ValueError) return type_error(spec, position, kind, error_type(code));
  if (!s) {
    try {
      if (kind == 'b' && take_sequence(obj, [&](PyObject *item) {
            unsigned long v;
            if (!take_ulong(item, 255, &v)) return false;
            a.bytes.push_back(static_cast<unsigned char>(v));
            return true;
          })) {
        a.input = ByteInput(a.bytes);
        return true;
      }
    } catch (const std::bad_alloc &) {
      PyErr_NoMemory();
      return false;
    }
    if (PyErr_Occurred()) return false;
  }
  return type_error(spec, position, kind);
}

std::size_t param_count(const AddedSpec &spec) { return std::strlen(spec.kinds); }



/* The index of parameter `name` of `spec`, or -1. */
Py_ssize_t param_index(const AddedSpec &spec, PyObject *name) {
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

}  // namespace

/* spec's method on args[0] with the arguments after it, positional then
 * `kwnames`'s; the code as an int, or null with an exception set. */
PyObject *call(const AddedSpec &spec, LockMode mode, PyObject *const *args, Py_ssize_t n, PyObject *kwnames) {
  const std::size_t count = param_count(spec);
  Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  PyObject *given[kMaxArgs] = {0};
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
  SwigPyObject *self;
  const int code = object_of(given[0], types::CPKCS11Lib, &self);
  if (code != SWIG_OK) return argument_error(error_type(code), FunctionName(spec).text, 1, "CPKCS11Lib *");
  Args args_(count + 1);
  Arg *a = args_.get();
  for (std::size_t i = 0; i < count; ++i)
    if (!convert(spec, mode, static_cast<int>(i + 2), spec.kinds[i], given[i + 1], a[i + 1])) return 0;
  /* Found again: converting an argument may run Python code. */
  CPKCS11Lib *lib = static_cast<CPKCS11Lib *>(live_pointer(self));
  if (!lib) return argument_error(PyExc_TypeError, FunctionName(spec).text, 1, "CPKCS11Lib *");
  std::size_t gone;
  if (mode == kKeepLock && !place_outputs(spec.kinds, count, a, &gone))
    return argument_error(PyExc_TypeError, FunctionName(spec).text, static_cast<int>(gone + 1),
                          declared_type(spec.kinds[gone - 1]));
  CK_RV rv;
  try {
    rv = spec.invoke(*lib, mode, a);
  } catch (const std::bad_alloc &) {
    write_back_parameters(spec.kinds, count, a, CKR_HOST_MEMORY);
    return PyErr_NoMemory();
  } catch (const std::length_error &) {
    write_back_parameters(spec.kinds, count, a, CKR_HOST_MEMORY);
    return PyErr_NoMemory();
  } catch (const UnkeptTemplateError &e) {
    write_back_parameters(spec.kinds, count, a, CKR_HOST_MEMORY);
    PyErr_SetString(PyExc_ValueError, e.what());
    return 0;
  }
  /* What the provider wrote through a message parameter first: it takes
   * no memory, so it reaches the caller's lists whatever happens after. */
  write_back_parameters(spec.kinds, count, a, rv);
  if (!write_back_all(spec.kinds, count, a, rv) || !write_back_records(spec.kinds, count, a, rv)) return 0;
  return PyLong_FromLong(static_cast<long>(rv));
}

}  // namespace added
}  // namespace lowlevel
