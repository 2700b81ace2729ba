/* The provider states, their registry and the fork handler
 * (provider_state.h). */
#include "provider_state.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <thread>

#if !defined(_WIN32)
#include <pthread.h>
#endif

namespace {

/* The provider calls this thread is inside. (Not static TLS: the
 * library's share of it is small, and the binding's call guards use it.) */
thread_local unsigned t_depth = 0;

#if !defined(_WIN32)
void BeforeFork() { ProviderRegistry::Process().BeforeFork(); }
void AfterForkInParent() { ProviderRegistry::Process().AfterForkInParent(); }
void AfterForkInChild() { ProviderRegistry::Process().AfterForkInChild(); }
#endif

}  // namespace

// The first caller builds the registry and installs the fork handler; initialisation of a local
// static runs once even when threads race to it.
ProviderRegistry &ProviderRegistry::Process() {
    /* Never destroyed: a thread may still call while the process exits. */
    static ProviderRegistry *own = [] {
        ProviderRegistry *made = new ProviderRegistry();
#if !defined(_WIN32)
        /* One registry per process, so one handler. */
        pthread_atfork(::BeforeFork, ::AfterForkInParent, ::AfterForkInChild);
#endif
        return made;
    }();
    return *own;
}

ProviderRegistry::ProviderRegistry() : m_forks(0), m_forkWaited(false) {}

// One state per library handle, so two Loads of the same library share the call count and the
// locks. The function list is added on each Load, duplicates included: two Loads that got list L
// leave {L, L}, and Closed() takes out one L at a time.
std::shared_ptr<ProviderState> ProviderRegistry::Opened(ProviderLibraryHandle handle, CK_FUNCTION_LIST *functionList) {
    std::lock_guard<std::mutex> lock(m_lock);
    for (const std::shared_ptr<ProviderState> &state : m_states) {
        if (state->m_handle == handle) {
            state->m_lists.push_back(functionList);
            return state;
        }
    }
    std::shared_ptr<ProviderState> made = std::make_shared<ProviderState>(*this, handle);
    made->m_lists.push_back(functionList);
    m_states.push_back(made);
    return made;
}

void ProviderRegistry::Closed(ProviderState &state, CK_FUNCTION_LIST *functionList) {
    std::lock_guard<std::mutex> lock(m_lock);
    std::vector<CK_FUNCTION_LIST *> &lists = state.m_lists;
    std::vector<CK_FUNCTION_LIST *>::iterator found = std::find(lists.begin(), lists.end(), functionList);
    if (found != lists.end()) lists.erase(found);
    // Another Load still uses the library. Only when the last list is gone does the registry drop
    // its reference; the closing ProviderHold keeps its own, so the state outlives this call.
    if (!lists.empty()) return;
    m_states.erase(std::remove_if(m_states.begin(), m_states.end(),
                                  [&](const std::shared_ptr<ProviderState> &s) { return s.get() == &state; }),
                   m_states.end());
}

// Counts nesting for the current thread alone, which lets BeforeFork() tell a fork made from
// inside a provider call.
void ProviderRegistry::CallEntered() { ++t_depth; }

void ProviderRegistry::CallLeft() { --t_depth; }

bool ProviderRegistry::InCall() const { return t_depth != 0; }

void ProviderRegistry::BeforeFork() {
    /* Held until the fork is done: no library is loaded or forgotten
     * meanwhile. */
    m_lock.lock();
    // A thread that forks from inside a provider call would wait for its own call to end, so it
    // holds nothing. The answer is kept for AfterForkInParent(), which must release only what was
    // held.
    m_forkWaited = !InCall();
    if (!m_forkWaited) return;
    // One deadline for all the states together: several busy providers do not multiply the wait.
    const auto deadline = std::chrono::steady_clock::now() + ProviderState::kForkWait;
    for (const std::shared_ptr<ProviderState> &state : m_states) state->HoldForFork(deadline);
}

void ProviderRegistry::AfterForkInParent() {
    if (m_forkWaited)
        for (const std::shared_ptr<ProviderState> &state : m_states) state->ReleaseAfterFork();
    // Unlocked whether or not the states were held, since BeforeFork() takes this lock in both
    // cases.
    m_lock.unlock();
}

void ProviderRegistry::AfterForkInChild() {
    /* The child's one thread: what the parent's other threads held or
     * counted is not here. The locks are made anew (a held call's wait or a
     * closer's may have been inside one). */
    for (const std::shared_ptr<ProviderState> &state : m_states) state->RenewInChild();
    m_forkWaited = false;
    // The new count is what marks each state as out of date. No provider is called here;
    // AfterFork() initialises it again on later use.
    m_forks.fetch_add(1, std::memory_order_relaxed);
    new (&m_lock) std::mutex;
}

// Starting from the registry's present fork count, a state made in a forked child does not count
// as needing re-initialisation.
ProviderState::ProviderState(ProviderRegistry &registry, ProviderLibraryHandle handle)
    : m_registry(registry),
      m_handle(handle),
      m_shut(0),
      m_draining(0),
      m_inFlight(0),
      m_forks(registry.Forks()),
      m_reinitialising(false),
      m_lockedForFork(false) {}

constexpr std::chrono::seconds ProviderState::kForkWait;

CK_C_INITIALIZE_ARGS ProviderState::InitializeArgs(const std::string *reserved) {
    CK_C_INITIALIZE_ARGS args = {};
    args.flags = CKF_OS_LOCKING_OK;
    // Points into the caller's string, which must therefore stay alive until C_Initialize returns.
    if (reserved) args.pReserved = const_cast<char *>(reserved->c_str());
    return args;
}

CK_RV ProviderState::InitializeWith(CK_FUNCTION_LIST *functionList, const Reserved &reserved) {
    CK_C_INITIALIZE_ARGS args = InitializeArgs(reserved.get());
    const CK_RV rv = functionList->C_Initialize(&args);
    // CKR_CRYPTOKI_ALREADY_INITIALIZED leaves here too, so the recorded string remains the one the
    // provider really started with.
    if (rv != CKR_OK) return rv;
    std::lock_guard<std::mutex> lock(m_reservedLock);
    for (std::pair<CK_FUNCTION_LIST *, Reserved> &entry : m_initialisedWith) {
        if (entry.first == functionList) {
            entry.second = reserved;
            return rv;
        }
    }
    m_initialisedWith.emplace_back(functionList, reserved);
    return rv;
}

// Waits until only waiters are left, or returns false at the deadline. With three calls in flight,
// one of them a waiter, it ends when the count reaches 1. Both numbers come from a single load, so
// they belong to the same moment.
bool ProviderState::WaitForCalls(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(m_wake);
    return m_left.wait_until(lock, deadline, [&] {
        const std::uint64_t v = m_inFlight.load();
        return Calls(v) == Waiters(v);
    });
}

void ProviderState::WaitForAll() {
    std::unique_lock<std::mutex> lock(m_wake);
    m_left.wait(lock, [&] { return Calls(m_inFlight.load()) == 0; });
}

void ProviderState::WaitForFork() {
    std::unique_lock<std::mutex> lock(m_wake);
    m_resumed.wait(lock, [&] { return !(m_shut.load() & kForking); });
}

// The caller holds m_lifecycle and has checked that the library is open.
CK_RV ProviderState::Drain(CK_FUNCTION_LIST *functionList) {
    m_draining.fetch_add(1);
    // Set before the wait: otherwise a new call could slip in between the end of the wait and
    // C_Finalize.
    m_shut.fetch_or(kClosing);
    /* Every call but the waiters, which only C_Finalize ends. */
    {
        std::unique_lock<std::mutex> lock(m_wake);
        m_left.wait(lock, [&] {
            const std::uint64_t v = m_inFlight.load();
            return Calls(v) == Waiters(v);
        });
    }
    CK_RV rv = CKR_FUNCTION_NOT_SUPPORTED;
    if (functionList->C_Finalize) rv = functionList->C_Finalize(nullptr);
    // C_Finalize has woken the waiters, but they may still be returning through provider code.
    // Close() unloads the library next, so they must be out first.
    WaitForAll();
    m_shut.fetch_and(~kClosing);
    m_draining.fetch_sub(1);
    return rv;
}

CK_RV ProviderState::Initialize(CK_FUNCTION_LIST *functionList, const Reserved &reserved) {
    // Done before m_lifecycle is taken, because AfterFork() takes the registry's lock.
    // BeforeFork() takes the registry's lock first and m_lifecycle second; the opposite order here
    // would make a fork wait out its deadline.
    if (Forked()) AfterFork();
    std::lock_guard<std::mutex> lock(m_lifecycle);
    return InitializeWith(functionList, reserved);
}


// Holds the provider still as far as the deadline allows; the fork goes ahead either way. The lock
// is tried at least once even if earlier states used up the time, and m_lockedForFork records
// whether it was obtained.
void ProviderState::HoldForFork(std::chrono::steady_clock::time_point deadline) {
    /* A Load's C_Initialize, a close or a finalisation ends first (asked
     * for again and again: a timed lock is not seen by ThreadSanitizer). */
    while (!(m_lockedForFork = m_lifecycle.try_lock()) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    m_draining.fetch_add(1);
    m_shut.fetch_or(kForking);
    // Waiters are left out, as a C_WaitForSlotEvent may block indefinitely.
    WaitForCalls(deadline);
    m_draining.fetch_sub(1);
}

void ProviderState::ReleaseAfterFork() {
    {
        // The bit changes under m_wake so that a thread in WaitForFork() cannot test it, miss the
        // notification and then sleep.
        std::lock_guard<std::mutex> lock(m_wake);
        m_shut.fetch_and(~kForking);
        m_resumed.notify_all();
    }
    // Unlocking a mutex that was not obtained is undefined behaviour.
    if (m_lockedForFork) m_lifecycle.unlock();
    m_lockedForFork = false;
}

void ProviderState::RenewInChild() {
    // The counted calls belong to threads the child does not have; left as it was, the count would
    // never fall and Drain() would wait for ever.
    m_inFlight.store(0);
    m_draining.store(0);
    m_shut.store(0);
    m_lockedForFork = false;
    new (&m_lifecycle) std::mutex;
    new (&m_reservedLock) std::mutex;
    new (&m_interfaceLock) std::mutex;
    new (&m_wake) std::mutex;
    new (&m_left) std::condition_variable;
    new (&m_resumed) std::condition_variable;
}

// Initialises the provider again in a forked child, once per fork. One thread wins
// m_reinitialising and does the work; the others yield until m_forks shows it is done.
void ProviderState::AfterFork() {
    const unsigned now = m_registry.Forks();
    bool expected = false;
    while (!m_reinitialising.compare_exchange_weak(expected, true)) {
        // A failed exchange stores the value it saw in `expected`. Left at true, the next attempt
        // would match a flag another thread holds.
        expected = false;
        if (m_forks.load() == now) return;
        std::this_thread::yield();
    }
    // Checked again after winning the flag: another thread may have finished since the caller
    // looked. If the registry counts 1 fork and the state already says 1, only the flag is
    // cleared.
    if (m_forks.load() != now) {
        std::vector<CK_FUNCTION_LIST *> lists;
        {
            // Copied so that the registry's lock is not held during the provider's C_Initialize.
            std::lock_guard<std::mutex> lock(m_registry.m_lock);
            lists = m_lists;
        }
        // Sorted because std::unique drops only adjacent duplicates: {A, B, A} becomes {A, B}, and
        // each list is initialised once.
        std::sort(lists.begin(), lists.end());
        lists.erase(std::unique(lists.begin(), lists.end()), lists.end());
        for (CK_FUNCTION_LIST *list : lists) {
            if (!list->C_Initialize) continue;
            /* With the string that initialised the list in the parent. */
            Reserved reserved;
            {
                std::lock_guard<std::mutex> lock(m_reservedLock);
                for (const std::pair<CK_FUNCTION_LIST *, Reserved> &entry : m_initialisedWith)
                    if (entry.first == list) reserved = entry.second;
            }
            CK_C_INITIALIZE_ARGS args = InitializeArgs(reserved.get());
            list->C_Initialize(&args);
        }
        // Stored whatever the provider answered, so a fork brings one attempt per list. It
        // precedes the release of the flag, so that the next winner finds the work done.
        m_forks.store(now);
    }
    m_reinitialising.store(false);
}

ProviderHold::ProviderHold(ProviderLibraryHandle handle, CK_FUNCTION_LIST *functionList,
                           ProviderState::Reserved reserved)
    : m_provider(ProviderRegistry::Process().Opened(handle, functionList)),
      m_handle(handle),
      m_functionList(functionList),
      m_open(true),
      m_reserved(std::move(reserved)),
      m_getInterfaceList(reinterpret_cast<CK_C_GetInterfaceList>(FindOwnProviderSymbol(handle, "C_GetInterfaceList"))),
      m_getInterface(reinterpret_cast<CK_C_GetInterface>(FindOwnProviderSymbol(handle, "C_GetInterface"))),
      m_interface(nullptr) {}

ProviderHold::~ProviderHold() {}

// The hold stays open and registered afterwards, so the provider can be initialised again through
// it.
CK_RV ProviderHold::Finalize() {
    ProviderState &state = *m_provider;
    if (state.Forked()) state.AfterFork();
    std::lock_guard<std::mutex> lock(state.m_lifecycle);
    if (!Open()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    return state.Drain(m_functionList);
}

bool ProviderHold::Close() {
    ProviderState &state = *m_provider;
    if (state.Forked()) state.AfterFork();
    {
        std::lock_guard<std::mutex> lock(state.m_lifecycle);
        // Tested under the lock, so of two closers only the first finalises, unloads and gives up
        // its list.
        if (!Open()) return false;
        state.Drain(m_functionList);
        // Marked closed before the unload, so that no holder finds it open once the library is
        // gone.
        m_open.store(false, std::memory_order_release);
        CloseProviderLibrary(m_handle);
    }
    // Outside m_lifecycle, since Closed() takes the registry's lock, which a fork takes first.
    state.m_registry.Closed(state, m_functionList);
    return true;
}

namespace {

const char kPkcs11Interface[] = "PKCS 11";

bool Older(const CK_VERSION &a, const CK_VERSION &b) {
    return a.major < b.major || (a.major == b.major && a.minor < b.minor);
}

}  // namespace

CK_RV ProviderHold::Ask(const CK_VERSION *version, CK_FLAGS flags, ProviderInterface &out) {
    out = ProviderInterface();
    if (!m_getInterface) return CKR_FUNCTION_NOT_SUPPORTED;
    CK_INTERFACE_PTR handed = nullptr;
    CK_VERSION asked = version ? *version : CK_VERSION();
    const CK_RV rv = m_getInterface(reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char *>(kPkcs11Interface)),
                                    version ? &asked : nullptr, &handed, flags);
    if (rv != CKR_OK) return rv;
    /* Only a "PKCS 11" list: its first member is its version. */
    if (!handed || !handed->pFunctionList || !handed->pInterfaceName ||
        std::strcmp(reinterpret_cast<const char *>(handed->pInterfaceName), kPkcs11Interface) != 0)
        return CKR_FUNCTION_NOT_SUPPORTED;
    CK_VERSION claimed = *static_cast<const CK_VERSION *>(handed->pFunctionList);
    if (claimed.major == 2) return CKR_OK;
    if (claimed.major != 3) return CKR_FUNCTION_NOT_SUPPORTED;
    /* A list is read as far as the version asked for promises. */
    if (version && Older(*version, claimed)) claimed = *version;
    // Asked for 3.0, a provider that hands out a 3.2 list is recorded as 3.0, and Forward3()
    // refuses the 3.2 entries. The cast also covers a shorter 3.0 list, because Forward3()
    // compares an entry's position with the version before reading it.
    out.list = static_cast<CK_FUNCTION_LIST_3_2 *>(handed->pFunctionList);
    out.version = claimed;
    out.flags = handed->flags;
    return CKR_OK;
}

// Called with m_interfaceLock held. Interface() reads the current choice without that lock, so a
// kept record is neither changed nor freed while the hold lives; switching back to an earlier
// choice reuses its record.
void ProviderHold::Keep(const ProviderInterface &chosen) {
    for (const std::unique_ptr<ProviderInterface> &kept : m_chosen) {
        if (kept->list == chosen.list && kept->version.major == chosen.version.major &&
            kept->version.minor == chosen.version.minor && kept->flags == chosen.flags) {
            m_interface.store(kept.get(), std::memory_order_release);
            return;
        }
    }
    m_chosen.push_back(std::unique_ptr<ProviderInterface>(new ProviderInterface(chosen)));
    m_interface.store(m_chosen.back().get(), std::memory_order_release);
}

ProviderInterface ProviderHold::Interface() {
    const ProviderInterface *in = m_interface.load(std::memory_order_acquire);
    if (in) return *in;
    std::lock_guard<std::mutex> lock(m_provider->m_interfaceLock);
    in = m_interface.load(std::memory_order_acquire);
    // Another thread may have chosen while this one waited for the lock.
    if (in) return *in;
    /* The newest this module knows, then 3.0 (a provider answers
     * CKR_ARGUMENTS_BAD for a version it lacks). */
    static const CK_VERSION kWanted[] = {{3, 2}, {3, 0}};
    ProviderInterface chosen;
    for (const CK_VERSION &version : kWanted)
        if (Ask(&version, 0, chosen) == CKR_OK && chosen.list) break;
    // An empty choice is kept as well, so a provider without a 3.x interface is not asked on every
    // call.
    Keep(chosen);
    return chosen;
}

CK_RV ProviderHold::UseInterface(const CK_VERSION *version, CK_FLAGS flags) {
    std::lock_guard<std::mutex> lock(m_provider->m_interfaceLock);
    ProviderInterface chosen;
    // Version 2 selects no 3.x interface without asking the provider; Forward3() then answers
    // CKR_FUNCTION_NOT_SUPPORTED.
    if (!version || version->major != 2) {
        const CK_RV rv = Ask(version, flags, chosen);
        // The interface used until now stays in force.
        if (rv != CKR_OK) return rv;
    }
    Keep(chosen);
    return CKR_OK;
}
