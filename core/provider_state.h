/* What the process knows about each provider library it loaded, so that
 * nothing finalises or closes a provider under a running call, no call
 * starts into a closed library, and fork() never copies a provider with a
 * call half done.
 *
 * ProviderState: one per provider library in the process, known by the
 * loader's handle (the loader opens a library once and counts its opens),
 * shared by every object that holds it: duplicates, separate Loads of the
 * same library, a second Load on one object. It counts the calls in flight
 * into the provider, from every holder.
 *
 * ProviderHold: one Load's hold on the library (the object that loaded it
 * and its duplicates): whether the library is still open for them. Unload
 * closes the hold: its duplicates then answer CKR_CRYPTOKI_NOT_INITIALIZED
 * without a call, while other Loads' objects keep the library open and go
 * on calling the provider (finalised, it answers with its own codes until
 * someone calls C_Initialize again).
 *
 * Calls may come from several threads at once (the companion module's
 * concurrent path calls without the interpreter lock). A call enters before
 * it touches the function list and leaves after the provider returned;
 * C_WaitForSlotEvent enters as a waiter, the one kind of call C_Finalize may
 * overlap (C_Finalize wakes it). Closing (Unload) and finalising first shut
 * the gate to new calls (they answer CKR_CRYPTOKI_NOT_INITIALIZED), wait
 * for every other call on the provider to leave, call C_Finalize, wait for
 * the woken waiters, then open the gate again. With no other call in flight
 * nothing waits.
 *
 * fork(): a fork handler holds new calls (they wait, and go on once the
 * fork is done) and lets the calls in flight on every provider end before
 * the process is copied, so that the child gets no provider lock that a
 * thread of the parent held. Waiters do not hold a fork up, and neither
 * does a call that runs for longer than kForkWait: the fork then goes ahead
 * without it. A fork made by a thread that is itself inside a provider call
 * (a provider that starts a helper process) waits for nothing. In the
 * child, the counts and locks start afresh, and the first use of each
 * provider (any call, Unload, C_Finalize) calls its C_Initialize again, as
 * PKCS#11 says a child must.
 *
 * The registry of states is one per process: the core is built once, into
 * the shared library both extension modules link. */
#ifndef PKCS11_LOWLEVEL_PROVIDER_STATE_H
#define PKCS11_LOWLEVEL_PROVIDER_STATE_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "pkcs11_3x_defs.h"
#include "../platform/loader.h"

class ProviderState;

/* The "PKCS 11" interface of PKCS#11 3.x that a Load uses for the functions
 * 3.0 and 3.2 added: its function list as the provider's C_GetInterface
 * handed it out, and that interface's version and flags. `list` null: none
 * (the provider has no C_GetInterface, or hands out no 3.x interface), and
 * only the 2.x list from C_GetFunctionList is used. A 3.0 list has no 3.2
 * entries: only those of CK_FUNCTION_LIST_3_0 may be read through it. */
struct ProviderInterface {
    CK_FUNCTION_LIST_3_2 *list = nullptr;
    CK_VERSION version = {0, 0};
    CK_FLAGS flags = 0;
};

/* The process's provider states and its fork handling. */
class ProviderRegistry {
public:
    /* The process's registry, made on first use with the fork handler. */
    static ProviderRegistry &Process();

    /* The state of the library at `handle`, made on the first open; counts
     * one open of the library (one ProviderHold) with the function list it
     * gave. */
    std::shared_ptr<ProviderState> Opened(ProviderLibraryHandle handle, CK_FUNCTION_LIST *functionList);
    /* One open counted by Opened() was closed: the last one removes the
     * state (the handle may then name another library). */
    void Closed(ProviderState &state, CK_FUNCTION_LIST *functionList);

    /* The forks this process came out of. */
    unsigned Forks() const { return m_forks.load(std::memory_order_relaxed); }

    /* The calls the calling thread is inside (a fork it makes waits for
     * none). */
    static void CallEntered();
    static void CallLeft();

    ProviderRegistry();
    ProviderRegistry(const ProviderRegistry &) = delete;
    ProviderRegistry &operator=(const ProviderRegistry &) = delete;

    /* The fork handler's three parts (pthread_atfork). */
    void BeforeFork();
    void AfterForkInParent();
    void AfterForkInChild();

private:
    friend class ProviderState;

/* The "PKCS 11" interface of PKCS#11 3.x that a Load uses for the functions
 * 3.0 and 3.2 added: its function list as the provider's C_GetInterface
 * handed it out, and that interface's version and flags. `list` null: none
 * (the provider has no C_GetInterface, or hands out no 3.x interface), and
 * only the 2.x list from C_GetFunctionList is used. A 3.0 list has no 3.2
 * entries: only those of CK_FUNCTION_LIST_3_0 may be read through it. */
struct ProviderInterface {
    CK_FUNCTION_LIST_3_2 *list = nullptr;
    CK_VERSION version = {0, 0};
    CK_FLAGS flags = 0;
};
    bool InCall() const;

    std::mutex m_lock;
    std::vector<std::shared_ptr<ProviderState>> m_states;
    std::atomic<unsigned> m_forks;
    /* Whether BeforeFork waited (and so AfterFork* has states to let go). */
    bool m_forkWaited;
};

class ProviderState {
public:
    ProviderState(ProviderRegistry &registry, ProviderLibraryHandle handle);
    ProviderState(const ProviderState &) = delete;
    ProviderState &operator=(const ProviderState &) = delete;

    /* The arguments every C_Initialize of the module passes: OS locking,
     * and `reserved` (a provider's parameter string, or null) as pReserved. */
    static CK_C_INITIALIZE_ARGS InitializeArgs(const std::string *reserved = nullptr);

    /* A provider's parameter string given to C_Initialize (LoadWithReserved),
     * kept unchanged for as long as anything may pass it again. */
    typedef std::shared_ptr<const std::string> Reserved;

    /* How long a fork waits for the calls in flight before it goes ahead. */
    static constexpr std::chrono::seconds kForkWait{10};

    ProviderLibraryHandle Handle() const { return m_handle; }

    /* Load's C_Initialize, one lifecycle step at a time with closers,
     * finalisers and forks, with `reserved` as its parameter string. */
    CK_RV Initialize(CK_FUNCTION_LIST *functionList, const Reserved &reserved);
    /* C_Initialize through `functionList` with `reserved`; on CKR_OK the
     * string is the one a child's re-initialisation of that list passes. */
    CK_RV InitializeWith(CK_FUNCTION_LIST *functionList, const Reserved &reserved);
private:
    friend class ProviderRegistry;
    friend class ProviderHold;

    /* In-flight counts in one word, so that one read sees both: calls in
     * the low half, waiters (also counted as calls) in the high half. */
    static constexpr std::uint64_t kCall = 1;
    static constexpr std::uint64_t kWaiter = (std::uint64_t(1) << 32) + 1;
    static std::uint64_t Calls(std::uint64_t v) { return v & 0xffffffffu; }
    static std::uint64_t Waiters(std::uint64_t v) { return v >> 32; }
    /* Why the gate is shut: a close or finalisation (new calls are refused),
     * a fork (new calls wait for its end). */
    static constexpr unsigned kClosing = 1;
    static constexpr unsigned kForking = 2;

    bool Forked() const { return m_forks.load(std::memory_order_relaxed) != m_registry.Forks(); }
    bool Enter(std::uint64_t weight) {
        if (Forked()) AfterFork();
        for (;;) {
            m_inFlight.fetch_add(weight);
            const unsigned shut = m_shut.load();
            if (!shut) return true;
            Leave(weight);
            if (shut & kClosing) return false;
            WaitForFork();
        }
    }
    void Leave(std::uint64_t weight) {
        m_inFlight.fetch_sub(weight);
        if (m_draining.load()) {
            std::lock_guard<std::mutex> lock(m_wake);
            m_left.notify_all();
        }
    }
    /* With m_lifecycle held: shuts the gate, waits for the calls, finalises
     * through `functionList`, waits for the waiters, opens the gate again. */
    CK_RV Drain(CK_FUNCTION_LIST *functionList);
    /* Until no call but waiters is in flight, or `deadline`. */
    bool WaitForCalls(std::chrono::steady_clock::time_point deadline);
    void WaitForAll();
    void WaitForFork();
    /* In a child after fork(): initialises the provider again (once per
     * state and fork). */
    void AfterFork();
    /* The fork handler's parts for this state. */
    void HoldForFork(std::chrono::steady_clock::time_point deadline);
    void ReleaseAfterFork();
    void RenewInChild();

    ProviderRegistry &m_registry;
    const ProviderLibraryHandle m_handle;
    /* The function list of each open of the library counted (ProviderHolds),
     * with the registry's lock held. A provider may give every
     * C_GetFunctionList a list of its own, initialised and finalised apart
     * (p11-kit's proxy does): each is finalised through itself, and a child
     * initialises each again. */
    std::vector<CK_FUNCTION_LIST *> m_lists;
    std::atomic<unsigned> m_shut;
    std::atomic<int> m_draining;
    std::atomic<std::uint64_t> m_inFlight;
    /* The parameter string each function list was last initialised with
     * (CKR_OK), for a child's re-initialisation: a provider keeps the
     * settings of the C_Initialize that initialised it, and a second Load
     * with another string only meets CKR_CRYPTOKI_ALREADY_INITIALIZED. */
    std::vector<std::pair<CK_FUNCTION_LIST *, Reserved>> m_initialisedWith;
    std::mutex m_reservedLock;
    /* Held while a Load's 3.x interface is chosen (ProviderHold::Interface);
     * a state's, so that a child makes it anew with the others. */
    std::mutex m_interfaceLock;
    /* The fork count this state last saw (the child's first use compares). */
    std::atomic<unsigned> m_forks;
    std::atomic<bool> m_reinitialising;
    /* Whether the fork handler holds m_lifecycle. */
    bool m_lockedForFork;
    /* One lifecycle step at a time: Load's C_Initialize, closing,
     * finalising, a fork. */
    std::mutex m_lifecycle;
    /* Where closers and forks wait for the calls to leave, and held calls
     * for the fork to end. */
    std::mutex m_wake;
    std::condition_variable m_left;
    std::condition_variable m_resumed;
};

/* One Load's hold on a provider library, shared by the object that loaded
 * it and its duplicates. */
class ProviderHold {
public:
    /* The library at `handle`, opened once more by Load; `reserved`: the
     * parameter string its C_Initialize calls pass (null: none). */
    ProviderHold(ProviderLibraryHandle handle, CK_FUNCTION_LIST *functionList,
                 ProviderState::Reserved reserved = ProviderState::Reserved());
    ~ProviderHold();
    ProviderHold(const ProviderHold &) = delete;
    ProviderHold &operator=(const ProviderHold &) = delete;

    ProviderState &Provider() const { return *m_provider; }
    /* Whether the library is still open for this hold (no duplicate
     * unloaded it). */
    bool Open() const { return m_open.load(std::memory_order_acquire); }

    /* A call into the provider, for as long as it lives: false (nothing
     * entered) when the hold is closed or the provider is being closed or
     * finalised; while a fork is being made it waits for its end. */
    class Call {
    public:
        Call(ProviderHold &hold, bool waiter = false)
            : m_state(&hold.Provider()), m_weight(waiter ? ProviderState::kWaiter : ProviderState::kCall) {
            if (!m_state->Enter(m_weight)) {
                m_state = nullptr;
            } else if (!hold.Open()) {
                m_state->Leave(m_weight);
                m_state = nullptr;
            } else {
                ProviderRegistry::CallEntered();
            }
        }
        ~Call() {
            if (m_state) {
                ProviderRegistry::CallLeft();
                m_state->Leave(m_weight);
            }
        }
        explicit operator bool() const { return m_state != nullptr; }
        Call(const Call &) = delete;
        Call &operator=(const Call &) = delete;

    private:
        ProviderState *m_state;
        std::uint64_t m_weight;
    };

    /* C_Finalize once no other call on the provider but waiters runs,
     * waking those; the gate opens again afterwards.
     * CKR_CRYPTOKI_NOT_INITIALIZED when the hold is closed. */
    CK_RV Finalize();
    /* Finalises the provider (its code is ignored), marks the hold closed
     * and closes the library; false, with nothing done, when the hold is
     * closed already. */
    bool Close();

    /* The 3.x interface this Load (and its duplicates) uses; chosen on first
     * use, from inside a call counted in flight: the "PKCS 11" interface
     * C_GetInterface hands out for version 3.2, else for 3.0, else none. */
    ProviderInterface Interface();
    /* Makes the "PKCS 11" interface C_GetInterface hands out for `version`
     * (null: the provider's choice) and `flags` the one this Load uses,
     * from inside a call counted in flight. A 2.x version is the 2.x list
     * only, without a provider call. The provider's code when it hands out
     * none (the choice is then unchanged); CKR_FUNCTION_NOT_SUPPORTED when
     * it has no C_GetInterface, or what it hands out is no "PKCS 11" list
     * of 2.x or 3.x. */
    CK_RV UseInterface(const CK_VERSION *version, CK_FLAGS flags);

    /* The provider's exported C_GetInterfaceList and C_GetInterface (null:
     * it exports none). */
    CK_C_GetInterfaceList GetInterfaceList() const { return m_getInterfaceList; }
    CK_C_GetInterface GetInterface() const { return m_getInterface; }

    /* The parameter string of this Load's C_Initialize calls (null: none). */
    const ProviderState::Reserved &ReservedString() const { return m_reserved; }
    CK_FUNCTION_LIST *FunctionList() const { return m_functionList; }

private:
    /* What C_GetInterface hands out for `version` and `flags`, into `out`:
     * CKR_OK with out.list null for a 2.x list. With m_interfaceLock held. */
    CK_RV Ask(const CK_VERSION *version, CK_FLAGS flags, ProviderInterface &out);
    /* Publishes `chosen` as the interface in use. With m_interfaceLock held. */
    void Keep(const ProviderInterface &chosen);

    const std::shared_ptr<ProviderState> m_provider;
    ProviderLibraryHandle m_handle;
    CK_FUNCTION_LIST *const m_functionList;
    std::atomic<bool> m_open;
    const ProviderState::Reserved m_reserved;
    CK_C_GetInterfaceList m_getInterfaceList;
    CK_C_GetInterface m_getInterface;
    /* The interface in use, null until chosen; it points into m_chosen,
     * whose records are never changed or freed while the hold lives (a
     * call may still read the one it found), one for each distinct
     * choice. */
    std::atomic<const ProviderInterface *> m_interface;
    std::vector<std::unique_ptr<ProviderInterface>> m_chosen;
};

#endif
