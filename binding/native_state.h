/* The state the two extension modules share: both link one copy of it (the
 * package's native library, beside them), so each knows the other's types
 * by identity and both see every running call.
 *
 *  - view_type: the type of views and boxes (lifetimes.h), made by
 *    _LowLevel when it initialises;
 *  - pointer_type, new_pointer_obj: _LowLevel's SWIG pointer type and how
 *    its runtime makes a pointer object (SWIG_Python_NewPointerObj), so
 *    that every pointer object in the process is made by one runtime: the
 *    companion uses SWIG's runtime header for its types and its stateless
 *    functions only, never for a pointer type of its own;
 *  - guards, current_guard: the call guards of the running calls, on any
 *    thread, and the innermost one of the calling thread.
 *
 * Written only under the interpreter lock (current_guard: by its own
 * thread). */
#ifndef PKCS11_LOWLEVEL_NATIVE_STATE_H
#define PKCS11_LOWLEVEL_NATIVE_STATE_H

#include <Python.h>

struct swig_type_info;

namespace lowlevel {

class CallGuard;

namespace native {

extern PyTypeObject *view_type;
extern PyTypeObject *pointer_type;
extern PyObject *(*new_pointer_obj)(void *ptr, swig_type_info *type, int flags);
extern CallGuard *guards;
/* On ELF, initial-exec: one pointer of static TLS, read without a call to
 * __tls_get_addr at every use. */
#if defined(__ELF__)
extern __thread CallGuard *current_guard __attribute__((tls_model("initial-exec")));
#else
extern thread_local CallGuard *current_guard;
#endif

}  // namespace native
}  // namespace lowlevel

#endif
