/* ProviderState: closing, finalising and the child's first use after fork()
 * (provider_state.h). */
#include "provider_state.h"

#include <new>
#include <thread>

#if !defined(_WIN32)
#include <pthread.h>
#endif

namespace {

std::atomic<unsigned> g_forks(0);

#if !defined(_WIN32)
/* Only counts: the child's first use of each state does the rest, outside
 * the fork handler. */
void CountFork() { g_forks.fetch_add(1, std::memory_order_relaxed); }

struct ForkHandler {
    ForkHandler() { pthread_atfork(nullptr, nullptr, CountFork); }
} g_forkHandler;
#endif

}  // namespace

ProviderState::ProviderState(CK_FUNCTION_LIST *functionList)
    : m_functionList(functionList),
      m_open(true),
      m_accepting(true),
      m_draining(false),
      m_inFlight(0),
      m_forks(g_forks.load()),
      m_reinitialising(false),
      m_forkSource(&g_forks) {}

CK_C_INITIALIZE_ARGS ProviderState::InitializeArgs() {
    CK_C_INITIALIZE_ARGS args = {};
    args.flags = CKF_OS_LOCKING_OK;
    return args;
}

void ProviderState::WaitUntil(bool (*done)(std::uint64_t)) {
    std::unique_lock<std::mutex> lock(m_wake);
    m_left.wait(lock, [&] { return done(m_inFlight.load()); });
}

CK_RV ProviderState::Drain() {
    m_draining.store(true);
    m_accepting.store(false);
    /* Every call but the waiters, which only C_Finalize ends. */
    WaitUntil([](std::uint64_t v) { return Calls(v) == Waiters(v); });
    CK_RV rv = CKR_FUNCTION_NOT_SUPPORTED;
    if (m_functionList->C_Finalize) rv = m_functionList->C_Finalize(nullptr);
    WaitUntil([](std::uint64_t v) { return Calls(v) == 0; });
    m_draining.store(false);
    return rv;
}

CK_RV ProviderState::Finalize() {
    if (Forked()) AfterFork();
    std::unique_lock<std::mutex> lock(m_closing);
    if (!Open()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    CK_RV rv = Drain();
    m_accepting.store(true);
    return rv;
}

void ProviderState::AfterFork() {
    const unsigned now = m_forkSource->load();
    bool expected = false;
    while (!m_reinitialising.compare_exchange_weak(expected, true)) {
        expected = false;
        if (m_forks.load() == now) return;
        std::this_thread::yield();
    }
    if (m_forks.load() != now) {
        /* The parent's threads are not here: their calls, and a close or
         * finalisation one of them had begun, end with them. The locks are
         * made anew for the same reason (one may have been held). */
        m_inFlight.store(0);
        m_draining.store(false);
        new (&m_closing) std::mutex;
        new (&m_wake) std::mutex;
        new (&m_left) std::condition_variable;
        m_accepting.store(true);
        if (Open() && m_functionList->C_Initialize) {
            CK_C_INITIALIZE_ARGS args = InitializeArgs();
            m_functionList->C_Initialize(&args);
        }
        m_forks.store(now);
    }
    m_reinitialising.store(false);
}
