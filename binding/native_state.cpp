/* The shared state of the extension modules (native_state.h). */
#include "native_state.h"

namespace lowlevel {
namespace native {

PyTypeObject *view_type = 0;
PyTypeObject *pointer_type = 0;
PyObject *(*new_pointer_obj)(void *, swig_type_info *, int) = 0;
CallGuard *guards = 0;
#if defined(__ELF__)
__thread CallGuard *current_guard __attribute__((tls_model("initial-exec"))) = 0;
#else
thread_local CallGuard *current_guard = 0;
#endif

}  // namespace native
}  // namespace lowlevel
