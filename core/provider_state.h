/* ProviderState: what every object sharing one loaded provider (a CPKCS11Lib
 * and its duplicates) shares about it: whether the library is still open,
 * and the calls in flight into it, so that nothing closes or finalises the
 * library under a running call and no call starts into a closed one.
 *
 * Calls may come from several threads at once (the companion module's
 * concurrent path calls without the interpreter lock). A call enters before
 * it touches the function list and leaves after the provider returned;
 * C_WaitForSlotEvent enters as a waiter, the one kind of call C_Finalize may
 * overlap (C_Finalize wakes it). Closing (Unload) and finalising first shut
 * the gate to new calls (they answer CKR_CRYPTOKI_NOT_INITIALIZED), wait
 * for the other calls to leave, call C_Finalize, wait for the woken
 * waiters, then close the library (Unload) or open the gate again
 * (C_Finalize). With no other call in flight nothing waits.
 *
 * After fork() the child inherits the counts of calls that run only in the
 * parent, and a provider PKCS#11 says the child must initialise again: the
 * first use in the child (any call, Unload, C_Finalize) clears the counts
 * and calls C_Initialize once per state. */
#ifndef PKCS11_LOWLEVEL_PROVIDER_STATE_H
#define PKCS11_LOWLEVEL_PROVIDER_STATE_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "pkcs11_defs.h"

class ProviderState {
public:
    explicit ProviderState(CK_FUNCTION_LIST *functionList);
    ProviderState(const ProviderState &) = delete;
    ProviderState &operator=(const ProviderState &) = delete;

    /* The arguments every C_Initialize of the module passes: OS locking. */
    static CK_C_INITIALIZE_ARGS InitializeArgs();

    /* Whether the library is still open (no duplicate unloaded it). */
    bool Open() const { return m_open.load(std::memory_order_acquire); }

    /* A call into the provider, for as long as it lives: false (nothing
     * entered) when the library is closed or being closed or finalised. */
    class Call {
    public:
        Call(ProviderState &state, bool waiter = false) : m_state(&state), m_weight(waiter ? kWaiter : kCall) {
            if (!state.Enter(m_weight)) m_state = nullptr;
        }
        ~Call() {
            if (m_state) m_state->Leave(m_weight);
        }
        explicit operator bool() const { return m_state != nullptr; }
        Call(const Call &) = delete;
        Call &operator=(const Call &) = delete;

    private:
        ProviderState *m_state;
        std::uint64_t m_weight;
    };

    /* C_Finalize once no other call but waiters runs, waking those; the
     * gate opens again afterwards. CKR_CRYPTOKI_NOT_INITIALIZED when the
     * library is closed. */
    CK_RV Finalize();
    /* Finalises (its code is ignored) and marks the library closed, then
     * `close` runs; false, with nothing done, when it is closed already. */
    template <typename Closer>
    bool Close(Closer close) {
        if (Forked()) AfterFork();
        std::unique_lock<std::mutex> lock(m_closing);
        if (!Open()) return false;
        Drain();
        m_open.store(false, std::memory_order_release);
        close();
        /* The gate stays shut: a closed library takes no calls. */
        return true;
    }

private:
    /* In-flight counts in one word, so that one read sees both: calls in
     * the low half, waiters (also counted as calls) in the high half. */
    static constexpr std::uint64_t kCall = 1;
    static constexpr std::uint64_t kWaiter = (std::uint64_t(1) << 32) + 1;
    static std::uint64_t Calls(std::uint64_t v) { return v & 0xffffffffu; }
    static std::uint64_t Waiters(std::uint64_t v) { return v >> 32; }

    bool Forked() const {
        return m_forks.load(std::memory_order_relaxed) != m_forkSource->load(std::memory_order_relaxed);
    }
    bool Enter(std::uint64_t weight) {
        if (Forked()) AfterFork();
        m_inFlight.fetch_add(weight);
        if (!m_accepting.load()) {
            Leave(weight);
            return false;
        }
        return true;
    }
    void Leave(std::uint64_t weight) {
        m_inFlight.fetch_sub(weight);
        if (m_draining.load()) {
            std::lock_guard<std::mutex> lock(m_wake);
            m_left.notify_all();
        }
    }
    /* With m_closing held: shuts the gate, waits for the calls, finalises,
     * waits for the waiters. The gate stays shut. */
    CK_RV Drain();
    void WaitUntil(bool (*done)(std::uint64_t));
    /* In a child after fork(): clears what the parent's threads left and
     * initialises the provider again (once per state and fork). */
    void AfterFork();

    /* The count of forks this process came out of, as the copy of this code
     * that made the state counts them (each extension module that links the
     * core has its own copy and its own fork handler). */
    const std::atomic<unsigned> *const m_forkSource;
    CK_FUNCTION_LIST *const m_functionList;
    std::atomic<bool> m_open;
    std::atomic<bool> m_accepting;
    std::atomic<bool> m_draining;
    std::atomic<std::uint64_t> m_inFlight;
    /* The fork count this state last saw (the child's first use compares). */
    std::atomic<unsigned> m_forks;
    std::atomic<bool> m_reinitialising;
    /* One closer or finaliser at a time. */
    std::mutex m_closing;
    /* Where a closer waits for the calls to leave. */
    std::mutex m_wake;
    std::condition_variable m_left;
};

#endif
