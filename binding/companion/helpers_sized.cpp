/* The helpers of byte outputs: caller_sized, provider_sized, random_bytes (helpers.h). */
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

/* --- byte outputs ------------------------------------------------------------------ */

/* The functions caller_sized and provider_sized take natively, numbered as
 * the build's sized_functions.def lists them (helpers.py gives a class's
 * function its number from the same list): the core's, with at most one
 * byte input, and the message functions, with a message parameter before
 * their byte inputs. */
struct SizedFunction {
  const char *name;
  bool provider_sized;
  int inputs;     /* byte inputs after the session (and the parameter) */
  bool message;   /* a message parameter first; an entry of the interface in use */
};

#define LOWLEVEL_SIZED(CODE, NAME, PROVIDER_SIZED, TAKES_DATA, ARGUMENTS) {#NAME, PROVIDER_SIZED, TAKES_DATA, false},
#define LOWLEVEL_SIZED_MESSAGE(CODE, NAME, INPUTS, ARGUMENTS) {#NAME, false, INPUTS, true},
const SizedFunction kSized[] = {
#include "sized_functions.def"
};
#undef LOWLEVEL_SIZED
#undef LOWLEVEL_SIZED_MESSAGE

const int kSizedCount = static_cast<int>(sizeof(kSized) / sizeof(*kSized));

/* The most byte inputs a sized function takes (C_EncryptMessage's
 * associated data and plaintext). */
enum { kMaxInputs = 2 };

/* The arguments of a sized call: (method, args), the method a bound method
 * of a library object whose function is the class's own. The inputs are
 * read where they lie (bytes-like objects, their buffers held) or copied (a
 * ckbytelist); a message parameter is the call's own copy (message_params.h). */
struct SizedCall {
  PyObject *self;
  CPKCS11Lib *lib;
  int code;
  unsigned long session;
  Arg input[kMaxInputs];
  Arg param;
};

/* One provider call of the function `code` into (buffer, length). */
inline CK_RV sized_call(CPKCS11Lib &lib, LockMode mode, const SizedCall &call, CK_BYTE *buffer, CK_ULONG *length) {
  const CK_SESSION_HANDLE h = call.session;
  CK_BYTE_PTR data = 0;
  CK_ULONG size = 0;
  CK_VOID_PTR param = call.param.param_pointer();
  CK_ULONG param_length = call.param.param_length();
  if (!kSized[call.code].message) {
    data = const_cast<CK_BYTE_PTR>(call.input[0].input.Data());
    size = static_cast<CK_ULONG>(call.input[0].input.Length());
  }
  /* A message function's inputs, as its provider entry takes them (it only
   * reads them): an empty one is a null pointer and 0. */
  auto in_data = [&](int i) { return call.input[i].input.Data(); };
  auto in_size = [&](int i) { return static_cast<CK_ULONG>(call.input[i].input.Length()); };
  (void)data;
  (void)size;
  (void)param;
  (void)param_length;
  (void)in_data;
  (void)in_size;
#define LOWLEVEL_SIZED(CODE, NAME, PROVIDER_SIZED, TAKES_DATA, ARGUMENTS) \
  case CODE: return call_entry(lib, &CK_FUNCTION_LIST::NAME, mode, [&](CK_FUNCTION_LIST &f) { return f.NAME ARGUMENTS; });
#define LOWLEVEL_SIZED_MESSAGE(CODE, NAME, INPUTS, ARGUMENTS)                                        \
  case CODE:                                                                                        \
    return call_entry3(lib, &CK_FUNCTION_LIST_3_2::NAME, mode,                                      \
                       [&](CK_FUNCTION_LIST_3_2 &f) { return f.NAME ARGUMENTS; });
  switch (call.code) {
#include "sized_functions.def"
    default: return CKR_FUNCTION_NOT_SUPPORTED;   /* no such code: sized_arguments refuses it first */
  }
#undef LOWLEVEL_SIZED
#undef LOWLEVEL_SIZED_MESSAGE
}

/* false: the reference answers (no error set). */
inline bool sized_arguments(PyObject *method, PyObject *args, bool provider_sized, SizedCall &call) {
  if (!PyMethod_Check(method) || !PyTuple_CheckExact(args)) return false;
  PyObject *code = PyDict_GetItemWithError(state().sized, PyMethod_GET_FUNCTION(method));
  if (!code) {
    PyErr_Clear();
    return false;
  }
  call.code = static_cast<int>(PyLong_AsLong(code));
  if (call.code < 0 || call.code >= kSizedCount) {
    PyErr_Clear();
    return false;
  }
  const SizedFunction &function = kSized[call.code];
  if (function.provider_sized != provider_sized) return false;
  call.self = PyMethod_GET_SELF(method);
  if (!(call.lib = library(call.self))) return false;
  const Py_ssize_t first = function.message ? 2 : 1;
  if (PyTuple_GET_SIZE(args) != first + function.inputs) return false;
  if (!handle_value(PyTuple_GET_ITEM(args, 0), types::CK_SESSION_HANDLE, &call.session)) return false;
  if (!function.message) {
    /* Empty data: the reference ends the operation with its Final, or lets
     * the module answer. */
    return !function.inputs || (take_buffer(PyTuple_GET_ITEM(args, 1), call.input[0]) && !call.input[0].input.empty());
  }
  /* A message function: the parameter (a record the method would refuse,
   * or any other form, goes to the reference, which raises the method's
   * message), then the inputs as the method takes them, the last one not
   * empty (the method's CKR_ARGUMENTS_BAD is the reference's). */
  if (!convert('M', PyTuple_GET_ITEM(args, 1), call.param)) {
    PyErr_Clear();
    return false;
  }
  for (int i = 0; i < function.inputs; ++i)
    if (!convert('b', PyTuple_GET_ITEM(args, first + i), call.input[i])) {
      PyErr_Clear();
      return false;
    }
  return !call.input[function.inputs - 1].input.empty();
}

/* After each provider call of a message function (lock held): what the
 * provider wrote through the parameter record (a generated IV, the tag)
 * reaches the record's lists, as the method's call does. */
inline void parameter_written(SizedCall &call, CK_RV rv) {
  if (call.param.extra) call.param.extra->param.write_back(rv);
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

/* The length query, then the call offering the announced length (in a
 * buffer `spare` bytes longer); both again, kRounds at most, while the
 * output comes out longer than announced. With `none_when_empty`, None when
 * the query announced no bytes (no second call). */
static PyObject *fetch_sized(SizedCall &call, CK_ULONG spare, bool none_when_empty) {
  LockMode mode = lock_mode(call.self);
  const char *name = kSized[call.code].name;
  try {
    for (int round = 0; round < kRounds; ++round) {
      CK_ULONG length = 0;
      CK_RV rv = sized_call(*call.lib, mode, call, 0, &length);
      parameter_written(call, rv);
      if (rv != CKR_OK) return raise(name, rv);
      if (!length && none_when_empty) return Py_NewRef(Py_None);
      if (length > static_cast<CK_ULONG>(PY_SSIZE_T_MAX) - 1 - spare) return PyErr_NoMemory();
      PyObject *out = new_output(length + spare);
      if (!out) return 0;
      CK_BYTE none = 0;
      CK_BYTE *buffer = length + spare ? reinterpret_cast<CK_BYTE *>(PyBytes_AS_STRING(out)) : &none;
      CK_ULONG got = length;
      rv = sized_call(*call.lib, mode, call, buffer, &got);
      parameter_written(call, rv);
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

/* caller_sized(method, args). None when the length query announced no
 * bytes: helpers.py then fetches them all the same (ending the operation) or
 * refuses them where the output is never empty (a signature: ended without
 * a buffer, _end_signing). After kRounds of
 * CKR_BUFFER_TOO_SMALL the error is raised and helpers.py ends the
 * operation. */
PyObject *caller_sized(PyObject *method, PyObject *args) {
  SizedCall call;
  if (!sized_arguments(method, args, false, call)) return PyErr_Occurred() ? 0 : not_implemented();
  return fetch_sized(call, 0, true);
}

/* provider_sized(method, args): the call into the announced length (one
 * spare byte for a Final, as the module offers). */
PyObject *provider_sized(PyObject *method, PyObject *args) {
  SizedCall call;
  if (!sized_arguments(method, args, true, call)) return PyErr_Occurred() ? 0 : not_implemented();
  /* A Final: no data in. */
  const CK_ULONG spare = kSized[call.code].inputs ? 0 : 1;
  return fetch_sized(call, spare, false);
}

/* random_bytes(lib, session, count) */
PyObject *random_bytes(PyObject *const *args, Py_ssize_t n) {
  if (n != 3) return not_implemented();
  CPKCS11Lib *lib = library(args[0]);
  unsigned long session, count;
  if (!lib || !handle_value(args[1], types::CK_SESSION_HANDLE, &session) || !PyLong_CheckExact(args[2]) ||
      !take_ulong(args[2], static_cast<unsigned long>(PY_SSIZE_T_MAX) - 1, &count) || count == 0)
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

}  // namespace helpers
}  // namespace lowlevel
