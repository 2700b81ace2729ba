/* The companion's call layer (provider_call.h). */
#include "provider_call.h"

#if !defined(_WIN32)
#include <unistd.h>
#endif

namespace lowlevel {

void restore_thread(PyThreadState *state) {
#if !defined(_WIN32)
  try {
    PyEval_RestoreThread(state);
  } catch (...) {
    /* Only the forced unwind (abi::__forced_unwind) comes out of the
     * interpreter's C code; it is caught without binding it, as the
     * unwinder gives no object for it. */
    for (;;) pause();
  }
#else
  PyEval_RestoreThread(state);
#endif
}

std::vector<CPKCS11Lib *> &CallHolder::Idle() {
  /* Never destroyed: a thread may still call while the process exits. */
  static std::vector<CPKCS11Lib *> *idle = new std::vector<CPKCS11Lib *>();
  return *idle;
}

}  // namespace lowlevel
