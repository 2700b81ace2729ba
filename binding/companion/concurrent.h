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
 * The rows are the build's concurrent_methods.def, one per function of the
 * functions table with a core method; the conversions arguments.h. */
#ifndef PKCS11_LOWLEVEL_CONCURRENT_H
#define PKCS11_LOWLEVEL_CONCURRENT_H

#include <cstddef>

#include "arguments.h"

namespace lowlevel {
namespace concurrent {

typedef CK_RV (*Invoke)(CPKCS11Lib &lib, arguments::Arg *a);

/* An argument of a direct call (below): a number, or a record's memory. */
struct DirectArg {
  unsigned long ulong;
  void *record;
};
typedef CK_RV (*DirectInvoke)(CPKCS11Lib &lib, const DirectArg *a);

struct MethodSpec {
  const char *name;
  const char *kinds;   /* arguments.h */
  Invoke invoke;
  DirectInvoke direct; /* the functions that fill a record; null for the others */
};

/* One per row of concurrent_methods.def. */
extern const MethodSpec kMethods[];
extern const std::size_t kMethodCount;

/* The call itself: null with *fallback set when the plain method must
 * answer; otherwise the result, or null with an exception set. */
PyObject *call(const MethodSpec &spec, PyObject *const *args, Py_ssize_t n, bool *fallback);

/* The plain class's direct methods (the lock held): the information
 * functions, which fill a record. The core method is called on the library
 * object itself with the record's own memory, as the flat function does,
 * without its argument tuple; null with *fallback set for any call the flat
 * function must answer. */
PyObject *direct(const MethodSpec &spec, PyObject *const *args, Py_ssize_t n, bool *fallback);

/* Whether direct() takes the function of `spec`. */
bool direct_method(const MethodSpec &spec);

/* Load and Unload: the provider's calls made on a holder of this thread's,
 * whose provider the library object takes (Load) or gives (Unload) while
 * the lock is held. */
PyObject *load(PyObject *const *args, Py_ssize_t n, bool *fallback);
PyObject *unload(PyObject *const *args, Py_ssize_t n, bool *fallback);

}  // namespace concurrent
}  // namespace lowlevel

#endif
