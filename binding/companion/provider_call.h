/* The companion module's call layer: native code that calls a provider entry
 * for a library object, with or without the interpreter lock.
 *
 * Every call goes through a holder of the library object's provider that
 * belongs to the call (CPKCS11Lib::Share): the caller's object is read only
 * here, with the lock held, so another thread may load, unload, duplicate
 * or destroy it meanwhile; the holder's saved-bytes buffer is the call's
 * own, so the core's caller-sized outputs never share one. The
 * rules of every forwarding method apply (CPKCS11Lib::Forward): nothing
 * loaded, or the library closed or being closed or finalised, answers
 * CKR_CRYPTOKI_NOT_INITIALIZED without a call; a null entry
 * CKR_FUNCTION_NOT_SUPPORTED; the call counts as in flight, so Unload and
 * C_Finalize on any holder wait for it.
 *
 * With the lock released, the provider must work on memory no Python code
 * can reach: the caller copies or pins its inputs and gives private outputs,
 * copied into Python objects once the lock is back (concurrent.h does so for
 * the library methods). An exception thrown under the call (std::bad_alloc)
 * reaches the caller with the lock held again. A thread that the
 * interpreter ends at exit while it waits for the lock stops where it
 * waits (restore_thread).
 *
 * Called with the interpreter lock held. */
#ifndef PKCS11_LOWLEVEL_PROVIDER_CALL_H
#define PKCS11_LOWLEVEL_PROVIDER_CALL_H

#include <Python.h>

#include <vector>

#include "pkcs11lib.h"

namespace lowlevel {

/* Takes the interpreter lock back after PyEval_SaveThread, as
 * PyEval_RestoreThread does. While the interpreter finalises, CPython
 * 3.11 to 3.13 end a thread that asks for the lock (a daemon thread coming
 * back from a provider call) with pthread_exit, whose forced unwind would
 * run the destructors of this call's frames without the lock (objects of
 * the interpreter's released, the holders' idle list changed under another
 * thread) or, in a destructor, std::terminate. Such a thread stops here
 * instead, for good, as later CPythons stop it inside PyEval_RestoreThread:
 * its provider call has already left, so no Unload waits for it, and
 * nothing of its call is touched again. Never called from a destructor. */
void restore_thread(PyThreadState *state);

/* Whether a call gives the interpreter lock up while the provider works. */
enum LockMode { kKeepLock, kReleaseLock };

/* Whether the caller-sized outputs a body passes keep their bytes when the
 * provider fails (as CPKCS11Lib's methods do), or are private lists the
 * caller drops on failure (nothing is saved first: the large outputs' copy
 * is saved). */
enum FailedOutputs { kKeepFailedOutputs, kDropFailedOutputs };

/* A holder of a provider for one call, which holds none between calls.
 * Holders are kept for reuse (with their saved-bytes buffers) in a list that
 * is only touched with the interpreter lock held: taken before the lock is
 * released, given back once it is held again. So no holder serves two calls
 * at once, and there are never more of them than calls that ran at once.
 * (Not thread-local storage: that would be freed by the C library at thread
 * exit, outside anything ThreadSanitizer can relate to the calls.) */
class CallHolder {
public:
  CallHolder() {
    std::vector<CPKCS11Lib *> &idle = Idle();
    if (idle.empty()) {
      lib_ = new CPKCS11Lib();
    } else {
      lib_ = idle.back();
      idle.pop_back();
    }
  }
  ~CallHolder() {
    lib_->Forget();
    try {
      Idle().push_back(lib_);
    } catch (...) {
      delete lib_;
    }
  }
  CallHolder(const CallHolder &) = delete;
  CallHolder &operator=(const CallHolder &) = delete;
  CPKCS11Lib &lib() { return *lib_; }

private:
  static std::vector<CPKCS11Lib *> &Idle();
  CPKCS11Lib *lib_;
};

/* Runs `body(holder)` on a holder of `lib`'s provider of this call's own;
 * `body` calls CPKCS11Lib methods (the core's conventions, return codes and
 * checks) or Forward() for an entry of its own. May throw std::bad_alloc
 * (no holder to be had) before anything is called. */
template <class Body>
CK_RV call_library(const CPKCS11Lib &lib, LockMode mode, Body body, FailedOutputs outputs = kKeepFailedOutputs) {
  CallHolder holder;
  holder.lib().Share(lib);
  holder.lib().KeepFailedOutputs(outputs == kKeepFailedOutputs);
  if (mode == kKeepLock) return body(holder.lib());
  /* The lock is taken back in the function's own flow, not by a destructor
   * (restore_thread). */
  PyThreadState *state = PyEval_SaveThread();
  CK_RV rv;
  try {
    rv = body(holder.lib());
  } catch (...) {
    restore_thread(state);
    throw;
  }
  restore_thread(state);
  return rv;
}

/* Calls one provider entry: `body(functionList)` under the forwarding
 * rules. For the functions CPKCS11Lib has no method for, and for native
 * helpers that make several calls in one go. */
template <class Entry, class Body>
CK_RV call_entry(const CPKCS11Lib &lib, Entry CK_FUNCTION_LIST::*entry, LockMode mode, Body body) {
  return call_library(lib, mode, [&](CPKCS11Lib &holder) { return holder.Forward(entry, body); });
}

/* call_entry() for an entry of the functions PKCS#11 3.0 and 3.2 added
 * (CPKCS11Lib::Forward3). */
template <class Entry, class Body>
CK_RV call_entry3(const CPKCS11Lib &lib, Entry CK_FUNCTION_LIST_3_2::*entry, LockMode mode, Body body) {
  return call_library(lib, mode, [&](CPKCS11Lib &holder) { return holder.Forward3(entry, body); });
}

}  // namespace lowlevel

#endif
