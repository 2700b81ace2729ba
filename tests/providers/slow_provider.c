/* A thread-safe PKCS#11 provider for the thread tests: every call it serves
 * reads its inputs, sleeps for a delay the test sets, reads its inputs again
 * and only then writes its outputs. It counts the calls in flight (and the
 * most seen at once), and the calls whose input memory changed during the
 * sleep, which a binding that lets Python code change or free an argument
 * under a running call would cause (and, under AddressSanitizer, the second
 * read of freed memory is reported).
 *
 * Steered through the exported slow_* functions (ctypes). What it serves:
 * one slot (1) with a token; sessions with increasing handles; C_Login,
 * C_SignInit, C_DigestInit and C_EncryptInit take anything; C_Sign,
 * C_Digest and C_Encrypt answer a length query (32 bytes for the first two,
 * the input's length for C_Encrypt) or write out[i] = (i + n + in[i % n])
 * & 0xff for an input of n bytes; C_GenerateRandom writes (i ^ 0xa5) & 0xff;
 * C_SignRecover (after C_SignRecoverInit) answers as C_Sign does, and
 * C_DigestEncryptUpdate as C_Encrypt does;
 * C_GenerateKeyPair gives the handles 100 and 101, C_CreateObject 200,
 * C_CopyObject 300 + the handle copied;
 * C_GetAttributeValue answers every attribute with the 8 bytes of its type
 * (little-endian); C_FindObjects finds the handles 1, 2, 3.
 * C_WaitForSlotEvent answers CKR_NO_EVENT with CKF_DONT_BLOCK and otherwise
 * blocks until C_Finalize, then answers CKR_CRYPTOKI_NOT_INITIALIZED.
 * C_GetInterface hands out a "PKCS 11" 3.2 interface, or the 3.0 one when
 * asked for that version (C_GetInterfaceList lists both, 3.2 first): the
 * 2.40 list above, then C_MessageEncryptInit, which takes anything, and
 * C_EncryptMessage; C_EncryptMessage reads a CK_GCM_MESSAGE_PARAMS (a
 * parameter of its size) and the blocks it points at with the other inputs,
 * writes the ciphertext as C_Encrypt does, and writes through the record
 * once the pause is over: IV bytes past ulIvFixedBits become (i ^ 0x5a)
 * unless ivGenerator is CKG_NO_GENERATE, tag bytes (0xc0 + i). Both lists
 * have C_LoginUser, which takes anything; the 3.2 one also
 * C_UnwrapKeyAuthenticated, which gives the handle 400 + the wrapped key's
 * length, and C_AsyncGetID, the function name's length.
 *
 * What a binding must never do, counted: C_Finalize arriving while other
 * calls (not C_WaitForSlotEvent, which C_Finalize wakes) are inside
 * (slow_finalized_in_flight). On demand (slow_short_write), C_Sign, C_Digest
 * and C_Encrypt write that many bytes fewer than they report. A forked child
 * starts uninitialised, as PKCS#11 has it: every call answers
 * CKR_CRYPTOKI_NOT_INITIALIZED until the child's own C_Initialize, and the
 * parent's calls in flight are not the child's (slow_forked_in_flight says
 * how many there were). On demand (slow_fork_in_get_info), C_GetInfo forks
 * a child that exits at once, as a provider that starts a helper program
 * does, and notes the calls in flight once the fork returned
 * (slow_in_flight_after_fork).
 *
 * slow_gate(n) holds every call after its delay until n calls are in flight
 * at once, or slow_gate(0) or slow_reset() opens it, or 10 seconds passed (a
 * binding that never lets a second call in fails the test instead of hanging
 * it): the tests see calls overlap, or another thread run during a call, by
 * counts instead of by the clock. */
#include <pthread.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "pkcs11_3x_defs.h"

#define EXPORT __attribute__((visibility("default")))
/* The functions are static, so callers reach them only through the list that C_GetFunctionList
   hands out. */
#define CK_FN(name) static CK_RV name

static atomic_ulong delay_us;
static atomic_long in_flight, max_in_flight, changed_inputs, calls, waiting, finalized_in_flight, forked_in_flight;
static atomic_ulong short_write;
static atomic_int fork_in_get_info;
static atomic_long in_flight_after_fork = -1;
static atomic_int initialized;
static atomic_ulong next_session = 1;
static pthread_mutex_t event_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t event_cond = PTHREAD_COND_INITIALIZER;
static long gate;  /* 0: open; under gate_lock */
static pthread_mutex_t gate_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t gate_cond = PTHREAD_COND_INITIALIZER;

EXPORT void slow_gate(long n) {
    pthread_mutex_lock(&gate_lock);
    gate = n > 0 ? n : 0;
    pthread_cond_broadcast(&gate_cond);
    pthread_mutex_unlock(&gate_lock);
}

EXPORT void slow_reset(unsigned long delay) {
    slow_gate(0);
    atomic_store(&delay_us, delay);
    atomic_store(&max_in_flight, 0);
    atomic_store(&changed_inputs, 0);
    atomic_store(&calls, 0);
    atomic_store(&finalized_in_flight, 0);
    atomic_store(&short_write, 0);
    atomic_store(&fork_in_get_info, 0);
    atomic_store(&in_flight_after_fork, -1);
}
EXPORT void slow_short_write(unsigned long bytes) { atomic_store(&short_write, bytes); }
EXPORT void slow_fork_in_get_info(int on) { atomic_store(&fork_in_get_info, on); }
EXPORT long slow_in_flight_after_fork(void) { return atomic_load(&in_flight_after_fork); }
EXPORT long slow_finalized_in_flight(void) { return atomic_load(&finalized_in_flight); }
/* In a forked child: the calls (not waiters) that were inside at the fork. */
EXPORT long slow_forked_in_flight(void) { return atomic_load(&forked_in_flight); }
EXPORT long slow_max_in_flight(void) { return atomic_load(&max_in_flight); }
EXPORT long slow_in_flight(void) { return atomic_load(&in_flight); }
EXPORT long slow_changed_inputs(void) { return atomic_load(&changed_inputs); }
EXPORT long slow_calls(void) { return atomic_load(&calls); }

static void enter(void) {
    long now = atomic_fetch_add(&in_flight, 1) + 1;
    long seen = atomic_load(&max_in_flight);
    while (now > seen && !atomic_compare_exchange_weak(&max_in_flight, &seen, now)) {
    }
    atomic_fetch_add(&calls, 1);
    pthread_mutex_lock(&gate_lock);
    if (gate && now >= gate) {
        /* Open for every call held, not only for those that see the count
         * before the first of them leaves. */
        gate = 0;
        pthread_cond_broadcast(&gate_cond);
    }
    pthread_mutex_unlock(&gate_lock);
}
static void leave(void) { atomic_fetch_sub(&in_flight, 1); }

static void pause_call(void) {
    unsigned long us = atomic_load(&delay_us);
    struct timespec ts = {(time_t)(us / 1000000), (long)(us % 1000000) * 1000};
    while (us && nanosleep(&ts, &ts) != 0) {
    }
    struct timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += 10;
    pthread_mutex_lock(&gate_lock);
    while (gate && pthread_cond_timedwait(&gate_cond, &gate_lock, &until) == 0) {
    }
    pthread_mutex_unlock(&gate_lock);
}

/* Inputs read before the pause and checked after it. */
#define MAX_SNAPSHOTS 16
typedef struct {
    const void *where[MAX_SNAPSHOTS];
    void *copy[MAX_SNAPSHOTS];
    size_t length[MAX_SNAPSHOTS];
    int count;
} Snapshot;

/* Null or empty input takes no place, so callers may pass optional arguments unchecked. Input that
   finds no free place or no memory for its copy is not compared. */
static void take(Snapshot *s, const void *where, size_t length) {
    if (!where || !length || s->count == MAX_SNAPSHOTS) return;
    void *copy = malloc(length);
    if (!copy) return;
    memcpy(copy, where, length);
    s->where[s->count] = where;
    s->copy[s->count] = copy;
    s->length[s->count] = length;
    s->count++;
}
/* The attribute array is copied as well as the values, so a changed pointer or length is noticed
   too. A template of 3 attributes with values takes 4 places. The comparison later uses the value
   addresses seen here, not those in the array after the pause. */
static void take_template(Snapshot *s, const CK_ATTRIBUTE *t, CK_ULONG n) {
    take(s, t, n * sizeof *t);
    for (CK_ULONG i = 0; t && i < n; i++) take(s, t[i].pValue, t[i].ulValueLen);
}
static void take_mechanism(Snapshot *s, const CK_MECHANISM *m) {
    take(s, m, sizeof *m);
    if (m) take(s, m->pParameter, m->ulParameterLen);
}
/* Pauses, then compares (reading the caller's memory again). */
static void pause_and_check(Snapshot *s) {
    pause_call();
    int changed = 0;
    for (int i = 0; i < s->count; i++) {
        /* The loop carries on after a difference, since each copy must still be freed. However
           many inputs differ, the call adds only one to changed_inputs. */
        if (memcmp(s->where[i], s->copy[i], s->length[i]) != 0) changed = 1;
        free(s->copy[i]);
    }
    if (changed) atomic_fetch_add(&changed_inputs, 1);
}

/* The initialised test comes before enter(), so a refused call is not counted and needs no
   leave(). The macro declares snap in the function's own scope, and the cast to void quiets the
   unused warning where it is not needed. */
#define BEGIN                                                        \
    if (!atomic_load(&initialized)) return CKR_CRYPTOKI_NOT_INITIALIZED; \
    enter();                                                         \
    Snapshot snap = {{0}, {0}, {0}, 0};                              \
    (void)snap
/* After BEGIN, leave through END: a plain return would keep the call in in_flight for good. The
   do-while makes it a single statement, so it can follow an if without braces. */
#define END(rv)  \
    do {         \
        leave(); \
        return rv; \
    } while (0)

CK_FN(S_Initialize)(CK_VOID_PTR args) {
    (void)args;
    /* The exchange sets the flag and returns the old value in one step, so of several threads
       racing to initialise only one gets CKR_OK. */
    if (atomic_exchange(&initialized, 1)) return CKR_CRYPTOKI_ALREADY_INITIALIZED;
    return CKR_OK;
}

/* The child of a fork: uninitialised, nothing of the parent's in flight. */
static void forked_child(void) {
    atomic_store(&forked_in_flight, atomic_load(&in_flight) - atomic_load(&waiting));
    atomic_store(&initialized, 0);
    atomic_store(&in_flight, 0);
    atomic_store(&waiting, 0);
    pthread_mutex_t fresh_lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t fresh_cond = PTHREAD_COND_INITIALIZER;
    event_lock = fresh_lock;
    event_cond = fresh_cond;
    gate_lock = fresh_lock;
    gate_cond = fresh_cond;
    gate = 0;
}
__attribute__((constructor)) static void install_fork_handler(void) { pthread_atfork(NULL, NULL, forked_child); }

CK_FN(S_Finalize)(CK_VOID_PTR reserved) {
    (void)reserved;
    if (atomic_load(&in_flight) > atomic_load(&waiting)) atomic_fetch_add(&finalized_in_flight, 1);
    pthread_mutex_lock(&event_lock);
    int was = atomic_exchange(&initialized, 0);
    pthread_cond_broadcast(&event_cond);
    pthread_mutex_unlock(&event_lock);
    return was ? CKR_OK : CKR_CRYPTOKI_NOT_INITIALIZED;
}

CK_FN(S_GetInfo)(CK_INFO_PTR info) {
    BEGIN;
    if (atomic_load(&fork_in_get_info)) {
        pid_t pid = fork();
        if (pid == 0) _exit(0);
        atomic_store(&in_flight_after_fork, atomic_load(&in_flight));
        if (pid > 0) waitpid(pid, NULL, 0);
        END(pid > 0 ? CKR_OK : CKR_GENERAL_ERROR);
    }
    pause_call();
    memset(info, ' ', sizeof *info);
    info->cryptokiVersion.major = 2;
    info->cryptokiVersion.minor = 40;
    info->flags = 0;
    END(CKR_OK);
}

CK_FN(S_GetSlotList)(CK_BBOOL present, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
    (void)present;
    BEGIN;
    pause_call();
    CK_RV rv = CKR_OK;
    /* A null list is a length query and skips both branches. The count is stored in each case, so
       a caller with too small a buffer learns the size it needs. */
    if (list && *count < 1) rv = CKR_BUFFER_TOO_SMALL;
    else if (list) list[0] = 1;
    *count = 1;
    END(rv);
}

CK_FN(S_GetTokenInfo)(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info) {
    (void)slot;
    BEGIN;
    pause_call();
    memset(info, ' ', sizeof *info);
    /* Four bytes without a NUL; the rest of the label keeps its blanks. */
    memcpy(info->label, "slow", 4);
    info->flags = CKF_TOKEN_INITIALIZED;
    END(CKR_OK);
}

CK_FN(S_OpenSession)(CK_SLOT_ID slot, CK_FLAGS flags, CK_VOID_PTR app, CK_NOTIFY notify, CK_SESSION_HANDLE_PTR out) {
    (void)slot, (void)flags, (void)app, (void)notify;
    BEGIN;
    pause_call();
    *out = atomic_fetch_add(&next_session, 1);
    END(CKR_OK);
}

CK_FN(S_CloseSession)(CK_SESSION_HANDLE h) {
    (void)h;
    /* No pause here, and no table of sessions to update: handles are given out but not checked. */
    BEGIN;
    END(CKR_OK);
}

CK_FN(S_GetSessionInfo)(CK_SESSION_HANDLE h, CK_SESSION_INFO_PTR info) {
    BEGIN;
    pause_call();
    info->slotID = 1;
    info->state = CKS_RW_USER_FUNCTIONS;
    info->flags = CKF_SERIAL_SESSION | CKF_RW_SESSION;
    /* Echoes the handle, so a caller can tell whether an answer belongs to its own session. */
    info->ulDeviceError = h;
    END(CKR_OK);
}

CK_FN(S_Login)(CK_SESSION_HANDLE h, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG len) {
    (void)h, (void)user;
    BEGIN;
    /* The PIN is only watched for changes, not compared with anything. */
    take(&snap, pin, len);
    pause_and_check(&snap);
    END(CKR_OK);
}

/* Shared by the init calls. Nothing about the mechanism is stored, so transform() does not depend
   on an earlier init. A null mechanism is still counted and paused before it is refused. */
static CK_RV init_operation(CK_MECHANISM_PTR m) {
    BEGIN;
    take_mechanism(&snap, m);
    pause_and_check(&snap);
    END(m ? CKR_OK : CKR_ARGUMENTS_BAD);
}
CK_FN(S_SignInit)(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE k) {
    (void)h, (void)k;
    return init_operation(m);
}
CK_FN(S_EncryptInit)(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE k) {
    (void)h, (void)k;
    return init_operation(m);
}
CK_FN(S_DigestInit)(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m) {
    (void)h;
    return init_operation(m);
}

static CK_RV transform(CK_BYTE_PTR in, CK_ULONG n, CK_BYTE_PTR out, CK_ULONG_PTR outLen, CK_ULONG size) {
    BEGIN;
    take(&snap, in, n);
    pause_and_check(&snap);
    if (!in || !n || !outLen) END(CKR_ARGUMENTS_BAD);
    if (!out) {
        *outLen = size;
        END(CKR_OK);
    }
    if (*outLen < size) {
        *outLen = size;
        END(CKR_BUFFER_TOO_SMALL);
    }
    CK_ULONG shortfall = atomic_load(&short_write), written = shortfall < size ? size - shortfall : 0;
    for (CK_ULONG i = 0; i < written; i++) out[i] = (CK_BYTE)((i + n + in[i % n]) & 0xff);
    *outLen = size;
    END(CKR_OK);
}
CK_FN(S_Sign)(CK_SESSION_HANDLE h, CK_BYTE_PTR in, CK_ULONG n, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
    (void)h;
    return transform(in, n, out, outLen, 32);
}
CK_FN(S_Digest)(CK_SESSION_HANDLE h, CK_BYTE_PTR in, CK_ULONG n, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
    (void)h;
    return transform(in, n, out, outLen, 32);
}
CK_FN(S_Encrypt)(CK_SESSION_HANDLE h, CK_BYTE_PTR in, CK_ULONG n, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
    (void)h;
    return transform(in, n, out, outLen, n);
}

CK_FN(S_GenerateRandom)(CK_SESSION_HANDLE h, CK_BYTE_PTR out, CK_ULONG n) {
    (void)h;
    BEGIN;
    pause_call();
    /* Repeats every 256 bytes and starts 165, 164, 167. A null buffer is left alone. */
    for (CK_ULONG i = 0; out && i < n; i++) out[i] = (CK_BYTE)((i ^ 0xa5) & 0xff);
    END(CKR_OK);
}

CK_FN(S_GenerateKeyPair)(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_ATTRIBUTE_PTR pub, CK_ULONG npub,
                         CK_ATTRIBUTE_PTR priv, CK_ULONG npriv, CK_OBJECT_HANDLE_PTR hpub, CK_OBJECT_HANDLE_PTR hpriv) {
    (void)h;
    BEGIN;
    /* The mechanism and both templates share one snapshot. A mechanism with a parameter takes 2
       places, so public and private templates of 5 and 7 non-empty values fill it exactly: 2 + 6 +
       8 = 16. */
    take_mechanism(&snap, m);
    take_template(&snap, pub, npub);
    take_template(&snap, priv, npriv);
    pause_and_check(&snap);
    *hpub = 100;
    *hpriv = 101;
    END(CKR_OK);
}

CK_FN(S_CreateObject)(CK_SESSION_HANDLE h, CK_ATTRIBUTE_PTR t, CK_ULONG n, CK_OBJECT_HANDLE_PTR out) {
    (void)h;
    BEGIN;
    take_template(&snap, t, n);
    pause_and_check(&snap);
    *out = 200;
    END(CKR_OK);
}

CK_FN(S_CopyObject)(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_PTR t, CK_ULONG n,
                    CK_OBJECT_HANDLE_PTR out) {
    (void)h;
    BEGIN;
    take_template(&snap, t, n);
    pause_and_check(&snap);
    *out = 300 + o;
    END(CKR_OK);
}

CK_FN(S_GetAttributeValue)(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_PTR t, CK_ULONG n) {
    (void)h, (void)o;
    BEGIN;
    /* Only the array is watched, since the value buffers are outputs here. It must be compared
       before the loop below, which changes the lengths itself. */
    take(&snap, t, n * sizeof *t);
    pause_and_check(&snap);
    CK_RV rv = CKR_OK;
    for (CK_ULONG i = 0; i < n; i++) {
        if (!t[i].pValue) {
            t[i].ulValueLen = 8;
        } else if (t[i].ulValueLen < 8) {
            /* One short buffer does not end the call: the other attributes are still answered, and
               the error is returned at the end. */
            t[i].ulValueLen = CK_UNAVAILABLE_INFORMATION;
            rv = CKR_BUFFER_TOO_SMALL;
        } else {
            CK_ULONG type = t[i].type;
            /* Lowest byte first: type 0x102 is written as 02 01 and six zero bytes. */
            for (int b = 0; b < 8; b++) ((CK_BYTE *)t[i].pValue)[b] = (CK_BYTE)((type >> (8 * b)) & 0xff);
            t[i].ulValueLen = 8;
        }
    }
    END(rv);
}

CK_FN(S_FindObjectsInit)(CK_SESSION_HANDLE h, CK_ATTRIBUTE_PTR t, CK_ULONG n) {
    (void)h;
    BEGIN;
    take_template(&snap, t, n);
    pause_and_check(&snap);
    END(CKR_OK);
}

CK_FN(S_FindObjects)(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE_PTR out, CK_ULONG max, CK_ULONG_PTR count) {
    (void)h;
    BEGIN;
    pause_call();
    /* Gives no more than the caller has room for: max 2 yields the handles 1 and 2, max 10 yields
       1, 2 and 3. */
    CK_ULONG n = max < 3 ? max : 3;
    for (CK_ULONG i = 0; i < n; i++) out[i] = i + 1;
    *count = n;
    END(CKR_OK);
}

CK_FN(S_FindObjectsFinal)(CK_SESSION_HANDLE h) {
    (void)h;
    BEGIN;
    END(CKR_OK);
}

CK_FN(S_WaitForSlotEvent)(CK_FLAGS flags, CK_SLOT_ID_PTR slot, CK_VOID_PTR reserved) {
    (void)reserved;
    if (!atomic_load(&initialized)) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (flags & CKF_DONT_BLOCK) return CKR_NO_EVENT;
    atomic_fetch_add(&waiting, 1);
    enter();
    pthread_mutex_lock(&event_lock);
    while (atomic_load(&initialized)) pthread_cond_wait(&event_cond, &event_lock);
    pthread_mutex_unlock(&event_lock);
    *slot = 0;
    atomic_fetch_sub(&waiting, 1);
    END(CKR_CRYPTOKI_NOT_INITIALIZED);
}

CK_FN(S_MessageEncryptInit)(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE k) {
    (void)h, (void)k;
    return init_operation(m);
}

CK_FN(S_EncryptMessage)(CK_SESSION_HANDLE h, CK_VOID_PTR p, CK_ULONG len, CK_BYTE_PTR aad, CK_ULONG aadLen,
                        CK_BYTE_PTR in, CK_ULONG n, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
    (void)h;
    BEGIN;
    CK_GCM_MESSAGE_PARAMS *q = len == sizeof *q ? p : NULL;
    take(&snap, p, len);
    if (q) {
        take(&snap, q->pIv, q->ulIvLen);
        take(&snap, q->pTag, (q->ulTagBits + 7) / 8);
    }
    take(&snap, aad, aadLen);
    take(&snap, in, n);
    pause_and_check(&snap);
    if (!outLen || (n && !in)) END(CKR_ARGUMENTS_BAD);
    if (!out) {
        *outLen = n;
        END(CKR_OK);
    }
    if (*outLen < n) {
        *outLen = n;
        END(CKR_BUFFER_TOO_SMALL);
    }
    for (CK_ULONG i = 0; i < n; i++) out[i] = (CK_BYTE)((i + n + in[i % n]) & 0xff);
    *outLen = n;
    if (q) {
        for (CK_ULONG i = 0; q->pIv && q->ivGenerator != 0 /* CKG_NO_GENERATE */ && i < q->ulIvLen; i++)
            if (8 * i >= q->ulIvFixedBits) q->pIv[i] = (CK_BYTE)((i ^ 0x5a) & 0xff);
        for (CK_ULONG i = 0; q->pTag && i < (q->ulTagBits + 7) / 8; i++) q->pTag[i] = (CK_BYTE)(0xc0 + i);
    }
    END(CKR_OK);
}

CK_FN(S_LoginUser)(CK_SESSION_HANDLE h, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG pinLen,
                   CK_UTF8CHAR_PTR name, CK_ULONG nameLen) {
    (void)h, (void)user;
    BEGIN;
    take(&snap, pin, pinLen);
    take(&snap, name, nameLen);
    pause_and_check(&snap);
    END(CKR_OK);
}

CK_FN(S_UnwrapKeyAuthenticated)(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE key, CK_BYTE_PTR wrapped,
                                CK_ULONG wrappedLen, CK_ATTRIBUTE_PTR t, CK_ULONG n, CK_BYTE_PTR aad,
                                CK_ULONG aadLen, CK_OBJECT_HANDLE_PTR out) {
    (void)h, (void)key;
    BEGIN;
    take_mechanism(&snap, m);
    take(&snap, wrapped, wrappedLen);
    take_template(&snap, t, n);
    take(&snap, aad, aadLen);
    pause_and_check(&snap);
    if (!out) END(CKR_ARGUMENTS_BAD);
    *out = 400 + wrappedLen;
    END(CKR_OK);
}

CK_FN(S_AsyncGetID)(CK_SESSION_HANDLE h, CK_UTF8CHAR_PTR name, CK_ULONG_PTR id) {
    (void)h;
    BEGIN;
    size_t length = name ? strlen((const char *)name) : 0;
    take(&snap, name, length + 1);
    pause_and_check(&snap);
    if (!name || !id) END(CKR_ARGUMENTS_BAD);
    *id = length;
    END(CKR_OK);
}

static CK_FUNCTION_LIST function_list;
static CK_FUNCTION_LIST_3_0 function_list_3_0;
static CK_FUNCTION_LIST_3_2 function_list_3_2;
static CK_INTERFACE interface_3_0 = {(CK_UTF8CHAR_PTR) "PKCS 11", &function_list_3_0, 0};
static CK_INTERFACE interface_3_2 = {(CK_UTF8CHAR_PTR) "PKCS 11", &function_list_3_2, 0};
static pthread_once_t interfaces_once = PTHREAD_ONCE_INIT;

/* Works before C_Initialize, as PKCS#11 requires, because callers need the list to find that
   function. Each call stores the same values and returns the same list, which the provider owns
   and the caller must not free. */
EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR out) {
    if (!out) return CKR_ARGUMENTS_BAD;
    function_list.version.major = 2;
    function_list.version.minor = 40;
    function_list.C_Initialize = S_Initialize;
    function_list.C_Finalize = S_Finalize;
    function_list.C_GetInfo = S_GetInfo;
    function_list.C_GetFunctionList = C_GetFunctionList;
    function_list.C_GetSlotList = S_GetSlotList;
    function_list.C_GetTokenInfo = S_GetTokenInfo;
    function_list.C_OpenSession = S_OpenSession;
    function_list.C_CloseSession = S_CloseSession;
    function_list.C_GetSessionInfo = S_GetSessionInfo;
    function_list.C_Login = S_Login;
    function_list.C_CreateObject = S_CreateObject;
    function_list.C_GetAttributeValue = S_GetAttributeValue;
    function_list.C_FindObjectsInit = S_FindObjectsInit;
    function_list.C_FindObjects = S_FindObjects;
    function_list.C_FindObjectsFinal = S_FindObjectsFinal;
    function_list.C_EncryptInit = S_EncryptInit;
    function_list.C_Encrypt = S_Encrypt;
    function_list.C_DigestInit = S_DigestInit;
    function_list.C_Digest = S_Digest;
    function_list.C_SignInit = S_SignInit;
    function_list.C_Sign = S_Sign;
    /* The recover and combined calls have the same parameters as the plain ones, so the same
       functions serve both entries. */
    function_list.C_SignRecoverInit = S_SignInit;
    function_list.C_SignRecover = S_Sign;
    function_list.C_DigestEncryptUpdate = S_Encrypt;
    function_list.C_CopyObject = S_CopyObject;
    function_list.C_GenerateKeyPair = S_GenerateKeyPair;
    function_list.C_GenerateRandom = S_GenerateRandom;
    function_list.C_WaitForSlotEvent = S_WaitForSlotEvent;
    *out = &function_list;
    return CKR_OK;
}

/* Once (pthread_once): the interfaces' lists are then only read. */
static void fill_interfaces(void) {
    CK_FUNCTION_LIST_PTR base;
    C_GetFunctionList(&base);
    function_list_3_0.base = *base;
    function_list_3_0.base.version.major = 3;
    function_list_3_0.base.version.minor = 0;
    function_list_3_0.C_LoginUser = S_LoginUser;
    function_list_3_0.C_MessageEncryptInit = S_MessageEncryptInit;
    function_list_3_0.C_EncryptMessage = S_EncryptMessage;
    function_list_3_2.base = function_list_3_0.base;
    function_list_3_2.base.version.minor = 2;
    function_list_3_2.C_LoginUser = S_LoginUser;
    function_list_3_2.C_MessageEncryptInit = S_MessageEncryptInit;
    function_list_3_2.C_EncryptMessage = S_EncryptMessage;
    function_list_3_2.C_UnwrapKeyAuthenticated = S_UnwrapKeyAuthenticated;
    function_list_3_2.C_AsyncGetID = S_AsyncGetID;
}

EXPORT CK_RV C_GetInterfaceList(CK_INTERFACE_PTR list, CK_ULONG_PTR count) {
    if (!count) return CKR_ARGUMENTS_BAD;
    if (list) {
        if (*count < 2) {
            *count = 2;
            return CKR_BUFFER_TOO_SMALL;
        }
        pthread_once(&interfaces_once, fill_interfaces);
        list[0] = interface_3_2;
        list[1] = interface_3_0;
    }
    *count = 2;
    return CKR_OK;
}

EXPORT CK_RV C_GetInterface(CK_UTF8CHAR_PTR name, CK_VERSION_PTR version, CK_INTERFACE_PTR_PTR out, CK_FLAGS flags) {
    if (!out) return CKR_ARGUMENTS_BAD;
    if (name && strcmp((const char *)name, "PKCS 11") != 0) return CKR_ARGUMENTS_BAD;
    if (version && (version->major != 3 || (version->minor != 0 && version->minor != 2))) return CKR_ARGUMENTS_BAD;
    if (flags) return CKR_ARGUMENTS_BAD;
    pthread_once(&interfaces_once, fill_interfaces);
    *out = version && version->minor == 0 ? &interface_3_0 : &interface_3_2;
    return CKR_OK;
}
