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
 * outputs (C_SignRecover, C_VerifyRecover, C_GetOperationState, the message
 * functions' outputs, C_EncapsulateKey, C_WrapKeyAuthenticated) offer the
 * list's length, an empty list asking for the length, and change only on
 * CKR_OK; the dual-function updates size their output themselves, as
 * C_EncryptUpdate does; a new object's handle is written into its holder
 * whatever the code. The 3.x message functions' associated data and the 3.2
 * functions' optional inputs may be empty (a null pointer and 0); a message
 * parameter record gets what the provider wrote through it back after every
 * call, with the lock held. Argument errors raise the module's messages, naming the
 * method as CPKCS11Lib_<name> and counting the library object as argument 1.
 *
 * The rows are the build's added_functions.def, one per function of the
 * functions table with an added method; the conversions arguments.h. */
#ifndef PKCS11_LOWLEVEL_ADDED_FUNCTIONS_H
#define PKCS11_LOWLEVEL_ADDED_FUNCTIONS_H

#include <cstddef>

#include "arguments.h"
#include "provider_call.h"

namespace lowlevel {
namespace added {

typedef CK_RV (*Invoke)(const CPKCS11Lib &lib, LockMode mode, arguments::Arg *a);

struct AddedSpec {
  const char *name;
  /* One character an argument after self (arguments.h), of S O o u p t b m
   * B P F M z a. */
  const char *kinds;
  /* The parameters' names, comma-separated, for keywords and signatures. */
  const char *params;
  Invoke invoke;
  const char *doc;
};

/* One per row of added_functions.def. */
extern const AddedSpec kAdded[];
extern const std::size_t kAddedCount;

/* spec's method on args[0] with the arguments after it, positional then
 * `kwnames`'s; the code as an int, or null with an exception set. */
PyObject *call(const AddedSpec &spec, LockMode mode, PyObject *const *args, Py_ssize_t n, PyObject *kwnames);

}  // namespace added
}  // namespace lowlevel

#endif
