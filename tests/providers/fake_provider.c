/* A scriptable PKCS#11 provider for the test suite.
 *
 * Every entry of the function list appends one line to a call log that shows
 * the arguments as they arrived (scalars in hex, pointers as null/ptr, offered
 * lengths, the first bytes of input buffers, template entries, mechanisms and
 * their parameter records), and keeps a copy of every byte input so a test can
 * read back exactly what it sent. What the provider answers is steered from
 * the test through the exported fake_* functions: forced return codes (always
 * or on the Nth call), the bytes of the information records (also for the
 * first calls only), the byte outputs, the slot, mechanism and found-object
 * lists, lengths and counts to claim, attribute values, and the handles it
 * hands out.
 *
 * Without steering it behaves like a small, well-mannered provider: one slot
 * (1) with a token, CKR_OK, length queries answered, CKR_BUFFER_TOO_SMALL for
 * a short buffer, CKR_ARGUMENTS_BAD for a missing required pointer or a null
 * pointer with a non-zero length. Only C_Initialize and C_Finalize track
 * state (initialised or not); sessions and logins are not tracked, so any
 * function may be called at any time. Active operations are tracked only when
 * a test asks for it (fake_track_operations): then, as PKCS#11 has it, an
 * Init answers CKR_OPERATION_ACTIVE while its kind of operation is active,
 * the other calls of the operation CKR_OPERATION_NOT_INITIALIZED while it is
 * not, and the single-part call or the Final ends it on any answer but
 * CKR_BUFFER_TOO_SMALL and a successful length query, as C_SessionCancel
 * does with the operations its flags name (one operation of each kind,
 * whatever the session).
 *
 * PKCS#11 3.0 and 3.2: C_GetInterfaceList and C_GetInterface offer "PKCS 11"
 * 3.2, 3.0 and 2.40 interfaces and a vendor one (which ones, in which order,
 * their flags, null lists and a null interface are steered), whose lists
 * hold the 36 entries after the 2.40 ones, logged and steered like those.
 * The message functions read their parameter record by the mechanism of
 * their Init (CK_GCM_MESSAGE_PARAMS, CK_CCM_MESSAGE_PARAMS,
 * CK_SALSA20_CHACHA20_POLY1305_MSG_PARAMS; CK_SIGN_ADDITIONAL_CONTEXT for
 * signing) and an encryption writes back through it what a provider does:
 * the IV a generator makes (past the fixed bits) and the tag, from
 * steerable patterns. C_GetFunctionList's list may claim another version,
 * and may be placed at the end of a page followed by an unreadable one.
 * Built with FAKE_NO_INTERFACES it exports no interface functions.
 *
 * Memory safety: the provider reads at most the lengths the caller gave and
 * writes at most the lengths the caller offered. A claimed length or count
 * only changes the number written through the length/count pointer.
 *
 * Not thread-safe: the callers (the module, and ctypes through PyDLL) hold
 * the Python interpreter lock, which serialises every call. */
#if !defined(_WIN32) && !defined(_DEFAULT_SOURCE)
#define _DEFAULT_SOURCE /* MAP_ANONYMOUS */
#endif
#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#if !defined(_WIN32)
#include <sys/mman.h>
#include <unistd.h>
#endif

#include "fake_pkcs11_3x.h"

#if defined(_WIN32)
#define FAKE_EXPORT __declspec(dllexport)
#else
#define FAKE_EXPORT __attribute__((visibility("default")))
#endif

/* Built with FAKE_NO_INTERFACES: a provider of the 2.40 kind, exporting
 * neither C_GetInterfaceList nor C_GetInterface (its 3.x entries are
 * still there, reachable through nothing it hands out). */
#if defined(FAKE_NO_INTERFACES)
#define INTERFACE_EXPORT
#else
#define INTERFACE_EXPORT FAKE_EXPORT
#endif

#define CK_FN(name) FAKE_EXPORT CK_RV CK_CALL_SPEC name
#define CK_FN_INTERFACE(name) INTERFACE_EXPORT CK_RV CK_CALL_SPEC name

/* Bytes of an input buffer shown in the log; the copy kept for
 * fake_last_input is limited by CAPTURE_MAX only. */
#define HEX_CAP 64
#define CAPTURE_MAX ((size_t)1 << 24)
#define MAX_NTH 16

/* What a function produces, deciding which setters apply to it. */
enum {
    F_BYTES = 1,  /* byte output through a buffer and a length pointer */
    F_FILL = 2,   /* fills a caller buffer of a given length (C_GenerateRandom) */
    F_ULONGS = 4, /* CK_ULONG list through a buffer and a count pointer */
    F_RECORD = 8, /* an information record */
    F_OUT1 = 16,  /* writes one CK_ULONG (a handle, a size, a slot) */
    F_OUT2 = 32,  /* writes two handles (C_GenerateKeyPair, C_AsyncComplete) */
    F_IFACES = 64 /* CK_INTERFACE list through a buffer and a count pointer */
};

/* The 68 entries of CK_FUNCTION_LIST, in the standard's order. */
#define FAKE_FUNCTIONS_2_40(X)            \
    X(C_Initialize, 0)                    \
    X(C_Finalize, 0)                      \
    X(C_GetInfo, F_RECORD)                \
    X(C_GetFunctionList, 0)               \
    X(C_GetSlotList, F_ULONGS)            \
    X(C_GetSlotInfo, F_RECORD)            \
    X(C_GetTokenInfo, F_RECORD)           \
    X(C_GetMechanismList, F_ULONGS)       \
    X(C_GetMechanismInfo, F_RECORD)       \
    X(C_InitToken, 0)                     \
    X(C_InitPIN, 0)                       \
    X(C_SetPIN, 0)                        \
    X(C_OpenSession, F_OUT1)              \
    X(C_CloseSession, 0)                  \
    X(C_CloseAllSessions, 0)              \
    X(C_GetSessionInfo, F_RECORD)         \
    X(C_GetOperationState, F_BYTES)       \
    X(C_SetOperationState, 0)             \
    X(C_Login, 0)                         \
    X(C_Logout, 0)                        \
    X(C_CreateObject, F_OUT1)             \
    X(C_CopyObject, F_OUT1)               \
    X(C_DestroyObject, 0)                 \
    X(C_GetObjectSize, F_OUT1)            \
    X(C_GetAttributeValue, 0)             \
    X(C_SetAttributeValue, 0)             \
    X(C_FindObjectsInit, 0)               \
    X(C_FindObjects, F_ULONGS)            \
    X(C_FindObjectsFinal, 0)              \
    X(C_EncryptInit, 0)                   \
    X(C_Encrypt, F_BYTES)                 \
    X(C_EncryptUpdate, F_BYTES)           \
    X(C_EncryptFinal, F_BYTES)            \
    X(C_DecryptInit, 0)                   \
    X(C_Decrypt, F_BYTES)                 \
    X(C_DecryptUpdate, F_BYTES)           \
    X(C_DecryptFinal, F_BYTES)            \
    X(C_DigestInit, 0)                    \
    X(C_Digest, F_BYTES)                  \
    X(C_DigestUpdate, 0)                  \
    X(C_DigestKey, 0)                     \
    X(C_DigestFinal, F_BYTES)             \
    X(C_SignInit, 0)                      \
    X(C_Sign, F_BYTES)                    \
    X(C_SignUpdate, 0)                    \
    X(C_SignFinal, F_BYTES)               \
    X(C_SignRecoverInit, 0)               \
    X(C_SignRecover, F_BYTES)             \
    X(C_VerifyInit, 0)                    \
    X(C_Verify, 0)                        \
    X(C_VerifyUpdate, 0)                  \
    X(C_VerifyFinal, 0)                   \
    X(C_VerifyRecoverInit, 0)             \
    X(C_VerifyRecover, F_BYTES)           \
    X(C_DigestEncryptUpdate, F_BYTES)     \
    X(C_DecryptDigestUpdate, F_BYTES)     \
    X(C_SignEncryptUpdate, F_BYTES)       \
    X(C_DecryptVerifyUpdate, F_BYTES)     \
    X(C_GenerateKey, F_OUT1)              \
    X(C_GenerateKeyPair, F_OUT2)          \
    X(C_WrapKey, F_BYTES)                 \
    X(C_UnwrapKey, F_OUT1)                \
    X(C_DeriveKey, F_OUT1)                \
    X(C_SeedRandom, 0)                    \
    X(C_GenerateRandom, F_FILL)           \
    X(C_GetFunctionStatus, 0)             \
    X(C_CancelFunction, 0)                \
    X(C_WaitForSlotEvent, F_OUT1)

/* The 24 entries CK_FUNCTION_LIST_3_0 adds, in order. */
#define FAKE_FUNCTIONS_3_0(X)             \
    X(C_GetInterfaceList, F_IFACES)       \
    X(C_GetInterface, 0)                  \
    X(C_LoginUser, 0)                     \
    X(C_SessionCancel, 0)                 \
    X(C_MessageEncryptInit, 0)            \
    X(C_EncryptMessage, F_BYTES)          \
    X(C_EncryptMessageBegin, 0)           \
    X(C_EncryptMessageNext, F_BYTES)      \
    X(C_MessageEncryptFinal, 0)           \
    X(C_MessageDecryptInit, 0)            \
    X(C_DecryptMessage, F_BYTES)          \
    X(C_DecryptMessageBegin, 0)           \
    X(C_DecryptMessageNext, F_BYTES)      \
    X(C_MessageDecryptFinal, 0)           \
    X(C_MessageSignInit, 0)               \
    X(C_SignMessage, F_BYTES)             \
    X(C_SignMessageBegin, 0)              \
    X(C_SignMessageNext, F_BYTES)         \
    X(C_MessageSignFinal, 0)              \
    X(C_MessageVerifyInit, 0)             \
    X(C_VerifyMessage, 0)                 \
    X(C_VerifyMessageBegin, 0)            \
    X(C_VerifyMessageNext, 0)             \
    X(C_MessageVerifyFinal, 0)

/* The 12 entries CK_FUNCTION_LIST_3_2 adds after those, in order. */
#define FAKE_FUNCTIONS_3_2(X)              \
    X(C_EncapsulateKey, F_BYTES | F_OUT1)  \
    X(C_DecapsulateKey, F_OUT1)            \
    X(C_VerifySignatureInit, 0)            \
    X(C_VerifySignature, 0)                \
    X(C_VerifySignatureUpdate, 0)          \
    X(C_VerifySignatureFinal, 0)           \
    X(C_GetSessionValidationFlags, F_OUT1) \
    X(C_AsyncComplete, F_BYTES | F_OUT2)   \
    X(C_AsyncGetID, F_OUT1)                \
    X(C_AsyncJoin, 0)                      \
    X(C_WrapKeyAuthenticated, F_BYTES)     \
    X(C_UnwrapKeyAuthenticated, F_OUT1)

#define FAKE_FUNCTIONS(X) FAKE_FUNCTIONS_2_40(X) FAKE_FUNCTIONS_3_0(X) FAKE_FUNCTIONS_3_2(X)

#define ENUM_ENTRY(name, flags) FN_##name,
enum { FAKE_FUNCTIONS(ENUM_ENTRY) FN_COUNT };
#undef ENUM_ENTRY

/* The number of entries of each list: 2.40, 3.0, 3.2. */
enum { FN_COUNT_2_40 = FN_C_GetInterfaceList, FN_COUNT_3_0 = FN_C_EncapsulateKey };
_Static_assert(FN_COUNT_2_40 == 68, "CK_FUNCTION_LIST has 68 entries");
_Static_assert(FN_COUNT_3_0 == 92, "CK_FUNCTION_LIST_3_0 has 92 entries");
_Static_assert(FN_COUNT == 104, "CK_FUNCTION_LIST_3_2 has 104 entries");

#define DESC_ENTRY(name, flags) {#name, flags},
static const struct {
    const char *name;
    unsigned flags;
} fn_desc[FN_COUNT] = {FAKE_FUNCTIONS(DESC_ENTRY)};
#undef DESC_ENTRY

/* ---- growable text buffer ---- */

struct sbuf {
    char *p;
    size_t len, cap;
};

static void sb_reserve(struct sbuf *b, size_t extra)
{
    if (b->len + extra + 1 <= b->cap)
        return;
    size_t cap = b->cap ? b->cap : 256;
    while (cap < b->len + extra + 1)
        cap *= 2;
    char *p = realloc(b->p, cap);
    if (!p)
        abort();
    b->p = p;
    b->cap = cap;
}

static void sb_vprintf(struct sbuf *b, const char *fmt, va_list ap)
{
    va_list ap2;
    va_copy(ap2, ap);
    int n = vsnprintf(NULL, 0, fmt, ap2);
    va_end(ap2);
    if (n < 0)
        abort();
    sb_reserve(b, (size_t)n);
    vsnprintf(b->p + b->len, (size_t)n + 1, fmt, ap);
    b->len += (size_t)n;
}

static void sb_printf(struct sbuf *b, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    sb_vprintf(b, fmt, ap);
    va_end(ap);
}

static void sb_clear(struct sbuf *b)
{
    b->len = 0;
    if (b->p)
        b->p[0] = '\0';
}

static void sb_free(struct sbuf *b)
{
    free(b->p);
    b->p = NULL;
    b->len = b->cap = 0;
}

/* ---- state ---- */

/* The interfaces the provider can offer. */
enum iface { IF_3_2, IF_3_0, IF_2_40, IF_VENDOR, IF_COUNT };
static const char *const iface_key[IF_COUNT] = {"3.2", "3.0", "2.40", "vendor"};
#define PKCS11_INTERFACE_NAME "PKCS 11"
#define VENDOR_INTERFACE_NAME "Fake Vendor Interface"

/* The message operations, whose Init mechanism decides how the later calls'
 * parameter records are read. */
enum msg_op { MSG_ENCRYPT, MSG_DECRYPT, MSG_SIGN, MSG_VERIFY };

struct fn_state {
    unsigned long calls;
    int has_rv;
    CK_RV rv;
    int n_nth;
    struct {
        unsigned long call;
        CK_RV rv;
    } nth[MAX_NTH];
    int write_on_error;
    unsigned char *out; /* F_BYTES, F_FILL */
    size_t out_len;
    int has_claim; /* F_BYTES, F_ULONGS */
    CK_ULONG claim;
    int n_nth_claim; /* claims for one call only; they take precedence */
    struct {
        unsigned long call;
        CK_ULONG claim;
    } nth_claim[MAX_NTH];
    CK_ULONG *ulongs; /* F_ULONGS */
    size_t n_ulongs;
    size_t cursor;         /* C_FindObjects: next handle to hand out */
    CK_ULONG out_ulong[2]; /* F_OUT1, F_OUT2 */
    unsigned char *early;  /* F_RECORD: the record of the first early_calls calls */
    size_t early_len;
    unsigned long early_calls;
};

struct attr {
    CK_ATTRIBUTE_TYPE type;
    int sensitive;
    unsigned char *value;
    size_t len;
    int has_claim;
    CK_ULONG claim;
};

struct capture {
    char key[128];
    unsigned char *data;
    size_t len;
};

static struct {
    struct fn_state fn[FN_COUNT];
    int initialized;
    int null_function_list;
    unsigned char null_entry[FN_COUNT]; /* entries served as null pointers */
    CK_INFO info;
    CK_SLOT_INFO slot_info;
    CK_TOKEN_INFO token_info;
    CK_SESSION_INFO session_info;
    CK_MECHANISM_INFO mechanism_info;
    struct attr *attrs;
    size_t n_attrs, cap_attrs;
    struct capture *captures;
    size_t n_captures, cap_captures;
    struct sbuf log;
    int track_operations;
    int active[5]; /* by enum op_kind, when tracked */
    /* Interfaces: those offered, in the order listed (enum iface), their
     * flags, and those whose function list is served as a null pointer. */
    int n_offered;
    int offered[IF_COUNT];
    CK_FLAGS iface_flags[IF_COUNT];
    int iface_null_list[IF_COUNT];
    int null_interface;      /* C_GetInterface answers CKR_OK and a null interface */
    CK_VERSION list_version; /* what C_GetFunctionList's list claims */
    int guarded_list;        /* C_GetFunctionList's list ends where a page does */
    int accept_reserved;     /* C_Initialize takes a parameter string in pReserved */
    /* What the message functions write through their parameter record. */
    unsigned char *msg_iv, *msg_tag;
    size_t msg_iv_len, msg_tag_len;
    CK_MECHANISM_TYPE msg_mechanism[4]; /* by enum msg_op: of the last message Init */
    int ready;
} g;

/* The call in progress. */
static struct {
    int fn;
    int forced;
    CK_RV rv;
    int bad; /* a required pointer was null, or a null pointer came with a length */
    struct sbuf line;
} cur;

static CK_FUNCTION_LIST function_list;
static CK_FUNCTION_LIST served_list;
static const size_t entry_offset[FN_COUNT];
static CK_FUNCTION_LIST_3_2 function_list_3_2;

/* ---- captured inputs ---- */

static void capture_drop_function(int fn)
{
    size_t n = strlen(fn_desc[fn].name);
    size_t j = 0;
    for (size_t i = 0; i < g.n_captures; i++) {
        struct capture *c = &g.captures[i];
        if (strncmp(c->key, fn_desc[fn].name, n) == 0 && c->key[n] == '.') {
            free(c->data);
            continue;
        }
        g.captures[j++] = *c;
    }
    g.n_captures = j;
}

static void capture_put(const char *key, const void *p, CK_ULONG len)
{
    size_t n = len > CAPTURE_MAX ? CAPTURE_MAX : (size_t)len;
    if (g.n_captures == g.cap_captures) {
        size_t cap = g.cap_captures ? 2 * g.cap_captures : 32;
        struct capture *c = realloc(g.captures, cap * sizeof *c);
        if (!c)
            abort();
        g.captures = c;
        g.cap_captures = cap;
    }
    struct capture *c = &g.captures[g.n_captures++];
    snprintf(c->key, sizeof c->key, "%s.%s", fn_desc[cur.fn].name, key);
    c->data = malloc(n ? n : 1);
    if (!c->data)
        abort();
    if (n)
        memcpy(c->data, p, n);
    c->len = n;
}

/* ---- attributes ---- */

static struct attr *attr_find(CK_ATTRIBUTE_TYPE type)
{
    for (size_t i = 0; i < g.n_attrs; i++)
        if (g.attrs[i].type == type)
            return &g.attrs[i];
    return NULL;
}

static struct attr *attr_get(CK_ATTRIBUTE_TYPE type)
{
    struct attr *a = attr_find(type);
    if (a)
        return a;
    if (g.n_attrs == g.cap_attrs) {
        size_t cap = g.cap_attrs ? 2 * g.cap_attrs : 16;
        struct attr *p = realloc(g.attrs, cap * sizeof *p);
        if (!p)
            abort();
        g.attrs = p;
        g.cap_attrs = cap;
    }
    a = &g.attrs[g.n_attrs++];
    memset(a, 0, sizeof *a);
    a->type = type;
    return a;
}

static void attr_set_value(CK_ATTRIBUTE_TYPE type, const void *value, size_t len)
{
    struct attr *a = attr_get(type);
    unsigned char *copy = malloc(len ? len : 1);
    if (!copy)
        abort();
    if (len)
        memcpy(copy, value, len);
    free(a->value);
    a->value = copy;
    a->len = len;
    a->sensitive = 0;
}

static void attr_remove(CK_ATTRIBUTE_TYPE type)
{
    struct attr *a = attr_find(type);
    if (!a)
        return;
    free(a->value);
    *a = g.attrs[--g.n_attrs];
}

/* ---- defaults ---- */

static void set_bytes(unsigned char **dst, size_t *dst_len, const void *src, size_t len)
{
    unsigned char *copy = malloc(len ? len : 1);
    if (!copy)
        abort();
    if (len)
        memcpy(copy, src, len);
    free(*dst);
    *dst = copy;
    *dst_len = len;
}

static void set_ulongs(struct fn_state *s, const CK_ULONG *values, size_t n)
{
    CK_ULONG *copy = malloc(n ? n * sizeof *copy : 1);
    if (!copy)
        abort();
    if (n)
        memcpy(copy, values, n * sizeof *copy);
    free(s->ulongs);
    s->ulongs = copy;
    s->n_ulongs = n;
    s->cursor = 0;
}

/* Blank-padded text field, as PKCS#11 fills its fixed-width fields. */
static void pad(CK_UTF8CHAR *dst, size_t size, const char *text)
{
    size_t n = strlen(text);
    memset(dst, ' ', size);
    memcpy(dst, text, n < size ? n : size);
}

static size_t default_output_len(int fn)
{
    switch (fn) {
    case FN_C_GetOperationState:
        return 8;
    case FN_C_Digest:
    case FN_C_DigestFinal:
        return 32;
    case FN_C_Sign:
    case FN_C_SignFinal:
    case FN_C_SignRecover:
        return 64;
    case FN_C_WrapKey:
    case FN_C_WrapKeyAuthenticated:
        return 24;
    case FN_C_SignMessage:
    case FN_C_SignMessageNext:
        return 64;
    case FN_C_EncapsulateKey:
        return 32;
    case FN_C_GenerateRandom:
        return 256;
    default:
        return 16;
    }
}

static void free_all(void)
{
    for (int i = 0; i < FN_COUNT; i++) {
        free(g.fn[i].out);
        free(g.fn[i].ulongs);
        free(g.fn[i].early);
    }
    for (size_t i = 0; i < g.n_attrs; i++)
        free(g.attrs[i].value);
    free(g.attrs);
    for (size_t i = 0; i < g.n_captures; i++)
        free(g.captures[i].data);
    free(g.captures);
    free(g.msg_iv);
    free(g.msg_tag);
    sb_free(&g.log);
    memset(&g, 0, sizeof g);
}

static void set_defaults(void)
{
    for (int i = 0; i < FN_COUNT; i++) {
        struct fn_state *s = &g.fn[i];
        if (fn_desc[i].flags & (F_BYTES | F_FILL)) {
            size_t n = default_output_len(i);
            unsigned char buf[256];
            for (size_t k = 0; k < n; k++)
                buf[k] = (unsigned char)(k + 1);
            set_bytes(&s->out, &s->out_len, buf, n);
        }
    }

    static const CK_ULONG slots[] = {1};
    static const CK_MECHANISM_TYPE mechanisms[] = {CKM_RSA_PKCS_KEY_PAIR_GEN, CKM_RSA_PKCS, CKM_SHA256,
                                                   CKM_AES_KEY_GEN,           CKM_AES_CBC,  CKM_AES_GCM};
    set_ulongs(&g.fn[FN_C_GetSlotList], slots, 1);
    set_ulongs(&g.fn[FN_C_GetMechanismList], mechanisms, sizeof mechanisms / sizeof mechanisms[0]);
    set_ulongs(&g.fn[FN_C_FindObjects], NULL, 0);

    g.fn[FN_C_OpenSession].out_ulong[0] = 0x1;
    g.fn[FN_C_CreateObject].out_ulong[0] = 0x11;
    g.fn[FN_C_CopyObject].out_ulong[0] = 0x12;
    g.fn[FN_C_GenerateKey].out_ulong[0] = 0x13;
    g.fn[FN_C_GenerateKeyPair].out_ulong[0] = 0x14;
    g.fn[FN_C_GenerateKeyPair].out_ulong[1] = 0x15;
    g.fn[FN_C_UnwrapKey].out_ulong[0] = 0x16;
    g.fn[FN_C_DeriveKey].out_ulong[0] = 0x17;
    g.fn[FN_C_GetObjectSize].out_ulong[0] = 0x40;
    g.fn[FN_C_WaitForSlotEvent].out_ulong[0] = 0x1;
    g.fn[FN_C_EncapsulateKey].out_ulong[0] = 0x18;
    g.fn[FN_C_DecapsulateKey].out_ulong[0] = 0x19;
    g.fn[FN_C_UnwrapKeyAuthenticated].out_ulong[0] = 0x1a;
    g.fn[FN_C_AsyncComplete].out_ulong[0] = 0x1b;
    g.fn[FN_C_AsyncComplete].out_ulong[1] = 0x1c;
    g.fn[FN_C_AsyncGetID].out_ulong[0] = 0x1;
    g.fn[FN_C_GetSessionValidationFlags].out_ulong[0] = CKS_LAST_VALIDATION_OK;

    /* Every interface, newest first; the 3.0 and 2.40 ones fork-safe. */
    for (int i = 0; i < IF_COUNT; i++)
        g.offered[i] = i;
    g.n_offered = IF_COUNT;
    g.iface_flags[IF_3_0] = CKF_INTERFACE_FORK_SAFE;
    g.iface_flags[IF_2_40] = CKF_INTERFACE_FORK_SAFE;
    g.list_version.major = 2;
    g.list_version.minor = 40;
    {
        unsigned char iv[16], tag[16];
        for (int k = 0; k < 16; k++) {
            iv[k] = (unsigned char)(0xa0 + k);
            tag[k] = (unsigned char)(0x70 + k);
        }
        set_bytes(&g.msg_iv, &g.msg_iv_len, iv, sizeof iv);
        set_bytes(&g.msg_tag, &g.msg_tag_len, tag, sizeof tag);
    }

    g.info.cryptokiVersion.major = 2;
    g.info.cryptokiVersion.minor = 40;
    pad(g.info.manufacturerID, sizeof g.info.manufacturerID, "Fake Provider");
    g.info.flags = 0;
    pad(g.info.libraryDescription, sizeof g.info.libraryDescription, "Fake PKCS#11 test provider");
    g.info.libraryVersion.major = 1;
    g.info.libraryVersion.minor = 0;

    pad(g.slot_info.slotDescription, sizeof g.slot_info.slotDescription, "Fake Slot");
    pad(g.slot_info.manufacturerID, sizeof g.slot_info.manufacturerID, "Fake Provider");
    g.slot_info.flags = CKF_TOKEN_PRESENT;
    g.slot_info.hardwareVersion.major = 1;
    g.slot_info.firmwareVersion.major = 1;

    CK_TOKEN_INFO *t = &g.token_info;
    pad(t->label, sizeof t->label, "Fake Token");
    pad(t->manufacturerID, sizeof t->manufacturerID, "Fake Provider");
    pad(t->model, sizeof t->model, "Fake");
    pad(t->serialNumber, sizeof t->serialNumber, "0000000000000001");
    t->flags = CKF_RNG | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED;
    t->ulMaxSessionCount = CK_EFFECTIVELY_INFINITE;
    t->ulSessionCount = 0;
    t->ulMaxRwSessionCount = CK_EFFECTIVELY_INFINITE;
    t->ulRwSessionCount = 0;
    t->ulMaxPinLen = 255;
    t->ulMinPinLen = 4;
    t->ulTotalPublicMemory = CK_UNAVAILABLE_INFORMATION;
    t->ulFreePublicMemory = CK_UNAVAILABLE_INFORMATION;
    t->ulTotalPrivateMemory = CK_UNAVAILABLE_INFORMATION;
    t->ulFreePrivateMemory = CK_UNAVAILABLE_INFORMATION;
    t->hardwareVersion.major = 1;
    t->firmwareVersion.major = 1;
    pad(t->utcTime, sizeof t->utcTime, "");

    g.session_info.slotID = 1;
    g.session_info.state = CKS_RW_PUBLIC_SESSION;
    g.session_info.flags = CKF_SERIAL_SESSION | CKF_RW_SESSION;
    g.session_info.ulDeviceError = 0;

    g.mechanism_info.ulMinKeySize = 128;
    g.mechanism_info.ulMaxKeySize = 256;
    g.mechanism_info.flags = CKF_ENCRYPT | CKF_DECRYPT;

    CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    attr_set_value(CKA_CLASS, &cls, sizeof cls);
    attr_set_value(CKA_LABEL, "Fake Key", 8);

    g.ready = 1;
}

static void ensure_ready(void)
{
    if (!g.ready)
        set_defaults();
}

/* ---- call bookkeeping ---- */

static void call_begin(int fn)
{
    ensure_ready();
    struct fn_state *s = &g.fn[fn];
    s->calls++;
    cur.fn = fn;
    cur.bad = 0;
    cur.forced = 0;
    for (int i = 0; i < s->n_nth; i++)
        if (s->nth[i].call == s->calls) {
            cur.forced = 1;
            cur.rv = s->nth[i].rv;
        }
    if (!cur.forced && s->has_rv) {
        cur.forced = 1;
        cur.rv = s->rv;
    }
    capture_drop_function(fn);
    sb_clear(&cur.line);
    sb_printf(&cur.line, "%s", fn_desc[fn].name);
}


/* ---- operations, when tracked ---- */

enum op_kind { OP_ENCRYPT, OP_DECRYPT, OP_DIGEST, OP_SIGN, OP_VERIFY, OP_NONE };
enum op_role { ROLE_NONE, ROLE_INIT, ROLE_PART, ROLE_END };

static enum op_kind op_of(int fn, enum op_role *role)
{
    *role = ROLE_END;
    switch (fn) {
    case FN_C_EncryptInit: *role = ROLE_INIT; return OP_ENCRYPT;
    case FN_C_EncryptUpdate: *role = ROLE_PART; return OP_ENCRYPT;
    case FN_C_Encrypt: case FN_C_EncryptFinal: return OP_ENCRYPT;
    case FN_C_DecryptInit: *role = ROLE_INIT; return OP_DECRYPT;
    case FN_C_DecryptUpdate: *role = ROLE_PART; return OP_DECRYPT;
    case FN_C_Decrypt: case FN_C_DecryptFinal: return OP_DECRYPT;
    case FN_C_DigestInit: *role = ROLE_INIT; return OP_DIGEST;
    case FN_C_DigestUpdate: case FN_C_DigestKey: *role = ROLE_PART; return OP_DIGEST;
    case FN_C_Digest: case FN_C_DigestFinal: return OP_DIGEST;
    case FN_C_SignInit: *role = ROLE_INIT; return OP_SIGN;
    case FN_C_SignUpdate: *role = ROLE_PART; return OP_SIGN;
    case FN_C_Sign: case FN_C_SignFinal: return OP_SIGN;
    case FN_C_VerifyInit: *role = ROLE_INIT; return OP_VERIFY;
    case FN_C_VerifyUpdate: *role = ROLE_PART; return OP_VERIFY;
    case FN_C_Verify: case FN_C_VerifyFinal: return OP_VERIFY;
    default: *role = ROLE_NONE; return OP_NONE;
    }
}

/* Before the call does anything: the code an operation's state makes it
 * answer, or CKR_OK to go on. */
static CK_RV op_check(void)
{
    enum op_role role;
    enum op_kind op = op_of(cur.fn, &role);
    if (!g.track_operations || op == OP_NONE)
        return CKR_OK;
    if (role == ROLE_INIT)
        return g.active[op] ? CKR_OPERATION_ACTIVE : CKR_OK;
    return g.active[op] ? CKR_OK : CKR_OPERATION_NOT_INITIALIZED;
}

/* After the call: its answer `rv` (a length query when `query`) starts or
 * ends the operation as PKCS#11 says. Returns rv. */
static CK_RV op_done(CK_RV rv, int query)
{
    enum op_role role;
    enum op_kind op = op_of(cur.fn, &role);
    if (!g.track_operations || op == OP_NONE)
        return rv;
    if (role == ROLE_INIT)
        g.active[op] = rv == CKR_OK;
    else if (rv != CKR_BUFFER_TOO_SMALL && !(rv == CKR_OK && (query || role == ROLE_PART)))
        g.active[op] = 0;
    return rv;
}

/* The provider's result: the forced code if there is one, else its own. */
static CK_RV call_end(CK_RV rv)
{
    return cur.forced ? cur.rv : rv;
}

/* Commits the log line. Returns 1 with *early set when the function must
 * return now: a forced failure (unless outputs are written on errors too),
 * or bad arguments. */
static int call_logged(CK_RV *early)
{
    sb_printf(&g.log, "%s\n", cur.line.p);
    CK_RV state = op_check();
    if (state != CKR_OK) {
        *early = state;
        return 1;
    }
    if (cur.forced && cur.rv != CKR_OK && !g.fn[cur.fn].write_on_error) {
        *early = op_done(cur.rv, 0);
        return 1;
    }
    if (cur.bad) {
        *early = op_done(call_end(CKR_ARGUMENTS_BAD), 0);
        return 1;
    }
    return 0;
}

#define BEGIN(name) call_begin(FN_##name)
#define LOGGED()                    \
    do {                            \
        CK_RV early_;               \
        if (call_logged(&early_))   \
            return early_;          \
    } while (0)

/* ---- argument logging ---- */

static void lf(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    sb_vprintf(&cur.line, fmt, ap);
    va_end(ap);
}

static void l_ul(const char *name, CK_ULONG v)
{
    lf(" %s=0x%lx", name, (unsigned long)v);
}

static void l_p(const char *name, int nonnull)
{
    lf(" %s=%s", name, nonnull ? "ptr" : "null");
}

/* A pointer the function cannot do without. */
static void l_req(const char *name, int nonnull)
{
    l_p(name, nonnull);
    if (!nonnull)
        cur.bad = 1;
}

/* " name[]=hex" for a non-empty buffer, and a copy kept under key. */
static void l_data(const char *name, const char *key, const void *p, CK_ULONG len)
{
    if (!p || !len)
        return;
    const unsigned char *b = p;
    size_t n = len < HEX_CAP ? (size_t)len : HEX_CAP;
    lf(" %s[]=", name);
    for (size_t i = 0; i < n; i++)
        lf("%02x", b[i]);
    if (len > HEX_CAP)
        lf("...");
    capture_put(key, p, len);
}

/* An input buffer and its length. */
static void l_in(const char *name, const char *lenname, const void *p, CK_ULONG len)
{
    l_p(name, p != NULL);
    l_ul(lenname, len);
    if (!p && len)
        cur.bad = 1;
    l_data(name, name, p, len);
}

/* An output buffer with its length pointer: the length offered is logged;
 * the bytes already in the buffer are kept (not logged). */
static void l_out(const char *name, const void *buf, const char *lenname, const CK_ULONG *pul)
{
    l_p(name, buf != NULL);
    if (pul)
        lf(" *%s=0x%lx", lenname, (unsigned long)*pul);
    else {
        l_p(lenname, 0);
        cur.bad = 1;
    }
    if (buf && pul && *pul)
        capture_put(name, buf, *pul);
}

static void l_template(const char *name, const char *countname, CK_ATTRIBUTE_PTR t, CK_ULONG n, int input)
{
    l_p(name, t != NULL);
    l_ul(countname, n);
    if (!t) {
        if (n)
            cur.bad = 1;
        return;
    }
    for (CK_ULONG i = 0; i < n; i++) {
        char key[96];
        snprintf(key, sizeof key, "%s[%lu]", name, (unsigned long)i);
        lf(" {type=0x%lx pValue=%s ulValueLen=0x%lx", (unsigned long)t[i].type, t[i].pValue ? "ptr" : "null",
           (unsigned long)t[i].ulValueLen);
        if (input && !t[i].pValue && t[i].ulValueLen)
            cur.bad = 1;
        /* A length query entry of C_GetAttributeValue may carry any length
         * with a null pointer; only a real buffer is read. */
        if (t[i].pValue)
            l_data("pValue", key, t[i].pValue, t[i].ulValueLen);
        lf("}");
    }
}

enum param_kind { P_RAW, P_GCM, P_CTR, P_OAEP, P_PSS, P_ECDH1, P_KDF_DATA, P_ULONG, P_EDDSA };

static enum param_kind param_kind(CK_MECHANISM_TYPE m)
{
    switch (m) {
    case CKM_AES_GCM:
        return P_GCM;
    case CKM_AES_CTR:
        return P_CTR;
    case CKM_RSA_PKCS_OAEP:
    case CKM_RSA_PKCS_OAEP_TPM_1_1:
        return P_OAEP;
    case CKM_RSA_PKCS_PSS:
    case CKM_SHA1_RSA_PKCS_PSS:
    case CKM_SHA224_RSA_PKCS_PSS:
    case CKM_SHA256_RSA_PKCS_PSS:
    case CKM_SHA384_RSA_PKCS_PSS:
    case CKM_SHA512_RSA_PKCS_PSS:
        return P_PSS;
    case CKM_ECDH1_DERIVE:
    case CKM_ECDH1_COFACTOR_DERIVE:
        return P_ECDH1;
    case CKM_CONCATENATE_BASE_AND_DATA:
    case CKM_CONCATENATE_DATA_AND_BASE:
    case CKM_XOR_BASE_AND_DATA:
    case CKM_DES_ECB_ENCRYPT_DATA:
    case CKM_DES3_ECB_ENCRYPT_DATA:
    case CKM_AES_ECB_ENCRYPT_DATA:
        return P_KDF_DATA;
    case CKM_EXTRACT_KEY_FROM_KEY:
    case CKM_CONCATENATE_BASE_AND_KEY:
        return P_ULONG;
    case CKM_EDDSA:
        return P_EDDSA;
    default:
        return P_RAW;
    }
}

/* An inner pointer of a parameter record and its length, kept under
 * "pParameter.<name>". */
static void l_inner(const char *name, const char *lenname, const void *p, CK_ULONG len)
{
    char key[64];
    snprintf(key, sizeof key, "pParameter.%s", name);
    l_p(name, p != NULL);
    l_ul(lenname, len);
    if (!p && len)
        cur.bad = 1;
    l_data(name, key, p, len);
}

/* " pParameter[]=hex": the first bytes of a parameter read as a plain byte
 * string. */
static void l_raw_parameter(const void *p, CK_ULONG len)
{
    size_t n = len < HEX_CAP ? (size_t)len : HEX_CAP;
    lf(" pParameter[]=");
    for (size_t i = 0; i < n; i++)
        lf("%02x", ((const unsigned char *)p)[i]);
    if (len > HEX_CAP)
        lf("...");
}

/* The mechanism, its parameter bytes, and for the parameter records that
 * hold pointers, the bytes behind them. A record is decoded only when the
 * parameter length is exactly its size. */
static void l_mechanism(CK_MECHANISM_PTR m)
{
    l_req("pMechanism", m != NULL);
    if (!m)
        return;
    l_ul("mechanism", m->mechanism);
    l_p("pParameter", m->pParameter != NULL);
    l_ul("ulParameterLen", m->ulParameterLen);
    if (!m->pParameter) {
        if (m->ulParameterLen)
            cur.bad = 1;
        return;
    }
    if (!m->ulParameterLen)
        return;
    capture_put("pParameter", m->pParameter, m->ulParameterLen);
    const void *p = m->pParameter;
    CK_ULONG len = m->ulParameterLen;
    switch (param_kind(m->mechanism)) {
    case P_GCM:
        if (len != sizeof(CK_GCM_PARAMS))
            break;
        {
            const CK_GCM_PARAMS *q = p;
            l_inner("pIv", "ulIvLen", q->pIv, q->ulIvLen);
            l_ul("ulIvBits", q->ulIvBits);
            l_inner("pAAD", "ulAADLen", q->pAAD, q->ulAADLen);
            l_ul("ulTagBits", q->ulTagBits);
        }
        return;
    case P_CTR:
        if (len != sizeof(CK_AES_CTR_PARAMS))
            break;
        {
            const CK_AES_CTR_PARAMS *q = p;
            l_ul("ulCounterBits", q->ulCounterBits);
            l_data("cb", "pParameter.cb", q->cb, sizeof q->cb);
        }
        return;
    case P_OAEP:
        if (len != sizeof(CK_RSA_PKCS_OAEP_PARAMS))
            break;
        {
            const CK_RSA_PKCS_OAEP_PARAMS *q = p;
            l_ul("hashAlg", q->hashAlg);
            l_ul("mgf", q->mgf);
            l_ul("source", q->source);
            l_inner("pSourceData", "ulSourceDataLen", q->pSourceData, q->ulSourceDataLen);
        }
        return;
    case P_PSS:
        if (len != sizeof(CK_RSA_PKCS_PSS_PARAMS))
            break;
        {
            const CK_RSA_PKCS_PSS_PARAMS *q = p;
            l_ul("hashAlg", q->hashAlg);
            l_ul("mgf", q->mgf);
            l_ul("sLen", q->sLen);
        }
        return;
    case P_ECDH1:
        if (len != sizeof(CK_ECDH1_DERIVE_PARAMS))
            break;
        {
            const CK_ECDH1_DERIVE_PARAMS *q = p;
            l_ul("kdf", q->kdf);
            l_inner("pSharedData", "ulSharedDataLen", q->pSharedData, q->ulSharedDataLen);
            l_inner("pPublicData", "ulPublicDataLen", q->pPublicData, q->ulPublicDataLen);
        }
        return;
    case P_KDF_DATA:
        if (len != sizeof(CK_KEY_DERIVATION_STRING_DATA))
            break;
        {
            const CK_KEY_DERIVATION_STRING_DATA *q = p;
            l_inner("pData", "ulLen", q->pData, q->ulLen);
        }
        return;
    case P_ULONG:
        if (len != sizeof(CK_ULONG))
            break;
        lf(" *pParameter=0x%lx", (unsigned long)*(const CK_ULONG *)p);
        return;
    case P_EDDSA:
        if (len != sizeof(CK_EDDSA_PARAMS))
            break;
        {
            const CK_EDDSA_PARAMS *q = p;
            l_ul("phFlag", q->phFlag);
            l_inner("pContextData", "ulContextDataLen", q->pContextData, q->ulContextDataLen);
        }
        return;
    case P_RAW:
        break;
    }
    /* Parameter bytes with no record to decode: a plain byte string. The
     * copy was kept above. */
    l_raw_parameter(p, len);
}

/* ---- outputs ---- */

static CK_ULONG claimed(const struct fn_state *s, CK_ULONG actual)
{
    for (int i = 0; i < s->n_nth_claim; i++)
        if (s->nth_claim[i].call == s->calls)
            return s->nth_claim[i].claim;
    return s->has_claim ? s->claim : actual;
}

/* Byte output the PKCS#11 way: a null buffer asks for the length, a short
 * buffer gets CKR_BUFFER_TOO_SMALL and the needed length, otherwise the
 * bytes and their length. */
static CK_RV out_bytes(CK_BYTE_PTR buf, CK_ULONG_PTR pul)
{
    struct fn_state *s = &g.fn[cur.fn];
    CK_ULONG need = (CK_ULONG)s->out_len;
    if (!buf) {
        *pul = claimed(s, need);
        return CKR_OK;
    }
    if (*pul < need) {
        *pul = claimed(s, need);
        return CKR_BUFFER_TOO_SMALL;
    }
    if (need)
        memcpy(buf, s->out, s->out_len);
    *pul = claimed(s, need);
    return CKR_OK;
}

static CK_RV out_ulongs(CK_ULONG *buf, CK_ULONG_PTR pul)
{
    struct fn_state *s = &g.fn[cur.fn];
    CK_ULONG need = (CK_ULONG)s->n_ulongs;
    if (!buf) {
        *pul = claimed(s, need);
        return CKR_OK;
    }
    if (*pul < need) {
        *pul = claimed(s, need);
        return CKR_BUFFER_TOO_SMALL;
    }
    if (need)
        memcpy(buf, s->ulongs, s->n_ulongs * sizeof *buf);
    *pul = claimed(s, need);
    return CKR_OK;
}

static CK_RV out_record(void *dst, const void *src, size_t size)
{
    const struct fn_state *s = &g.fn[cur.fn];
    if (s->early && s->calls <= s->early_calls) {
        /* A record of its own for the first calls; zero-filled past its bytes. */
        memset(dst, 0, size);
        memcpy(dst, s->early, s->early_len < size ? s->early_len : size);
        return CKR_OK;
    }
    memcpy(dst, src, size);
    return CKR_OK;
}

static CK_ULONG out_ulong(int which)
{
    return g.fn[cur.fn].out_ulong[which];
}

/* ---- general purpose ---- */

CK_FN(C_Initialize)(CK_VOID_PTR pInitArgs)
{
    BEGIN(C_Initialize);
    const CK_C_INITIALIZE_ARGS *a = pInitArgs;
    l_p("pInitArgs", a != NULL);
    if (a) {
        l_p("CreateMutex", a->CreateMutex != NULL);
        l_p("DestroyMutex", a->DestroyMutex != NULL);
        l_p("LockMutex", a->LockMutex != NULL);
        l_p("UnlockMutex", a->UnlockMutex != NULL);
        l_ul("flags", a->flags);
        l_p("pReserved", a->pReserved != NULL);
        if (a->pReserved && g.accept_reserved)
            l_data("pReserved", "pReserved", a->pReserved, (CK_ULONG)strlen((const char *)a->pReserved));
    }
    LOGGED();
    if (a) {
        int set = (a->CreateMutex != NULL) + (a->DestroyMutex != NULL) + (a->LockMutex != NULL) +
                  (a->UnlockMutex != NULL);
        if ((a->pReserved && !g.accept_reserved) || (set != 0 && set != 4))
            return call_end(CKR_ARGUMENTS_BAD);
    }
    if (g.initialized)
        return call_end(CKR_CRYPTOKI_ALREADY_INITIALIZED);
    g.initialized = 1;
    return call_end(CKR_OK);
}

CK_FN(C_Finalize)(CK_VOID_PTR pReserved)
{
    BEGIN(C_Finalize);
    l_p("pReserved", pReserved != NULL);
    LOGGED();
    if (pReserved)
        return call_end(CKR_ARGUMENTS_BAD);
    if (!g.initialized)
        return call_end(CKR_CRYPTOKI_NOT_INITIALIZED);
    g.initialized = 0;
    return call_end(CKR_OK);
}

CK_FN(C_GetInfo)(CK_INFO_PTR pInfo)
{
    BEGIN(C_GetInfo);
    l_req("pInfo", pInfo != NULL);
    LOGGED();
    return call_end(out_record(pInfo, &g.info, sizeof g.info));
}

/* Clears the entries asked to be null among the first `entries` of a list
 * copy. */
static void clear_null_entries(void *list, int entries)
{
    for (int i = 0; i < entries; i++)
        if (g.null_entry[i])
            memset((char *)list + entry_offset[i], 0, sizeof function_list.C_Initialize);
}

#if !defined(_WIN32)
/* A 2.40 list placed so that its last entry ends a page and the next page
 * is unreadable: whoever reads one entry past the 68th faults. The mapping
 * is made once and kept, so that a list handed out stays valid. */
static CK_FUNCTION_LIST *guarded_list(void)
{
    static unsigned char *page;
    static size_t size;
    if (!page) {
        long n = sysconf(_SC_PAGESIZE);
        if (n <= 0)
            return NULL;
        void *p = mmap(NULL, 2 * (size_t)n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED)
            return NULL;
        if (mprotect((unsigned char *)p + n, (size_t)n, PROT_NONE) != 0) {
            munmap(p, 2 * (size_t)n);
            return NULL;
        }
        page = p;
        size = (size_t)n;
    }
    return (CK_FUNCTION_LIST *)(page + size - sizeof(CK_FUNCTION_LIST));
}
#endif

CK_FN(C_GetFunctionList)(CK_FUNCTION_LIST_PTR_PTR ppFunctionList)
{
    BEGIN(C_GetFunctionList);
    l_req("ppFunctionList", ppFunctionList != NULL);
    LOGGED();
    /* A copy, so that entries asked to be null can be cleared in it. */
    CK_FUNCTION_LIST *list = &served_list;
#if !defined(_WIN32)
    if (g.guarded_list && !(list = guarded_list()))
        return call_end(CKR_HOST_MEMORY);
#endif
    *list = function_list;
    list->version = g.list_version;
    clear_null_entries(list, FN_COUNT_2_40);
    *ppFunctionList = g.null_function_list ? NULL : list;
    return call_end(CKR_OK);
}

/* ---- slots and tokens ---- */

CK_FN(C_GetSlotList)(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount)
{
    BEGIN(C_GetSlotList);
    l_ul("tokenPresent", tokenPresent);
    lf(" pSlotList=%s", pSlotList ? "ptr" : "null");
    if (pulCount)
        lf(" *pulCount=0x%lx", (unsigned long)*pulCount);
    else
        l_req("pulCount", 0);
    LOGGED();
    return call_end(out_ulongs(pSlotList, pulCount));
}

CK_FN(C_GetSlotInfo)(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo)
{
    BEGIN(C_GetSlotInfo);
    l_ul("slotID", slotID);
    l_req("pInfo", pInfo != NULL);
    LOGGED();
    return call_end(out_record(pInfo, &g.slot_info, sizeof g.slot_info));
}

CK_FN(C_GetTokenInfo)(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo)
{
    BEGIN(C_GetTokenInfo);
    l_ul("slotID", slotID);
    l_req("pInfo", pInfo != NULL);
    LOGGED();
    return call_end(out_record(pInfo, &g.token_info, sizeof g.token_info));
}

CK_FN(C_GetMechanismList)(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList, CK_ULONG_PTR pulCount)
{
    BEGIN(C_GetMechanismList);
    l_ul("slotID", slotID);
    lf(" pMechanismList=%s", pMechanismList ? "ptr" : "null");
    if (pulCount)
        lf(" *pulCount=0x%lx", (unsigned long)*pulCount);
    else
        l_req("pulCount", 0);
    LOGGED();
    return call_end(out_ulongs(pMechanismList, pulCount));
}

CK_FN(C_GetMechanismInfo)(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo)
{
    BEGIN(C_GetMechanismInfo);
    l_ul("slotID", slotID);
    l_ul("type", type);
    l_req("pInfo", pInfo != NULL);
    LOGGED();
    return call_end(out_record(pInfo, &g.mechanism_info, sizeof g.mechanism_info));
}

CK_FN(C_InitToken)(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen, CK_UTF8CHAR_PTR pLabel)
{
    BEGIN(C_InitToken);
    l_ul("slotID", slotID);
    l_in("pPin", "ulPinLen", pPin, ulPinLen);
    /* The label is 32 bytes, blank-padded, by definition. */
    l_req("pLabel", pLabel != NULL);
    l_data("pLabel", "pLabel", pLabel, 32);
    LOGGED();
    return call_end(CKR_OK);
}

CK_FN(C_InitPIN)(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen)
{
    BEGIN(C_InitPIN);
    l_ul("hSession", hSession);
    l_in("pPin", "ulPinLen", pPin, ulPinLen);
    LOGGED();
    return call_end(CKR_OK);
}

CK_FN(C_SetPIN)(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen, CK_UTF8CHAR_PTR pNewPin,
                CK_ULONG ulNewLen)
{
    BEGIN(C_SetPIN);
    l_ul("hSession", hSession);
    l_in("pOldPin", "ulOldLen", pOldPin, ulOldLen);
    l_in("pNewPin", "ulNewLen", pNewPin, ulNewLen);
    LOGGED();
    return call_end(CKR_OK);
}

/* ---- sessions ---- */

CK_FN(C_OpenSession)(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication, CK_NOTIFY Notify,
                     CK_SESSION_HANDLE_PTR phSession)
{
    BEGIN(C_OpenSession);
    l_ul("slotID", slotID);
    l_ul("flags", flags);
    l_p("pApplication", pApplication != NULL);
    l_p("Notify", Notify != NULL);
    l_req("phSession", phSession != NULL);
    LOGGED();
    if (!(flags & CKF_SERIAL_SESSION))
        return call_end(CKR_SESSION_PARALLEL_NOT_SUPPORTED);
    *phSession = out_ulong(0);
    return call_end(CKR_OK);
}

CK_FN(C_CloseSession)(CK_SESSION_HANDLE hSession)
{
    BEGIN(C_CloseSession);
    l_ul("hSession", hSession);
    LOGGED();
    return call_end(CKR_OK);
}

CK_FN(C_CloseAllSessions)(CK_SLOT_ID slotID)
{
    BEGIN(C_CloseAllSessions);
    l_ul("slotID", slotID);
    LOGGED();
    return call_end(CKR_OK);
}

CK_FN(C_GetSessionInfo)(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo)
{
    BEGIN(C_GetSessionInfo);
    l_ul("hSession", hSession);
    l_req("pInfo", pInfo != NULL);
    LOGGED();
    return call_end(out_record(pInfo, &g.session_info, sizeof g.session_info));
}

CK_FN(C_GetOperationState)(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOperationState,
                           CK_ULONG_PTR pulOperationStateLen)
{
    BEGIN(C_GetOperationState);
    l_ul("hSession", hSession);
    l_out("pOperationState", pOperationState, "pulOperationStateLen", pulOperationStateLen);
    LOGGED();
    return call_end(out_bytes(pOperationState, pulOperationStateLen));
}

CK_FN(C_SetOperationState)(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOperationState, CK_ULONG ulOperationStateLen,
                           CK_OBJECT_HANDLE hEncryptionKey, CK_OBJECT_HANDLE hAuthenticationKey)
{
    BEGIN(C_SetOperationState);
    l_ul("hSession", hSession);
    l_in("pOperationState", "ulOperationStateLen", pOperationState, ulOperationStateLen);
    l_ul("hEncryptionKey", hEncryptionKey);
    l_ul("hAuthenticationKey", hAuthenticationKey);
    LOGGED();
    return call_end(CKR_OK);
}

CK_FN(C_Login)(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen)
{
    BEGIN(C_Login);
    l_ul("hSession", hSession);
    l_ul("userType", userType);
    l_in("pPin", "ulPinLen", pPin, ulPinLen);
    LOGGED();
    return call_end(CKR_OK);
}

CK_FN(C_Logout)(CK_SESSION_HANDLE hSession)
{
    BEGIN(C_Logout);
    l_ul("hSession", hSession);
    LOGGED();
    return call_end(CKR_OK);
}

/* ---- objects ---- */

CK_FN(C_CreateObject)(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                      CK_OBJECT_HANDLE_PTR phObject)
{
    BEGIN(C_CreateObject);
    l_ul("hSession", hSession);
    l_template("pTemplate", "ulCount", pTemplate, ulCount, 1);
    l_req("phObject", phObject != NULL);
    LOGGED();
    *phObject = out_ulong(0);
    return call_end(CKR_OK);
}

CK_FN(C_CopyObject)(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                    CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phNewObject)
{
    BEGIN(C_CopyObject);
    l_ul("hSession", hSession);
    l_ul("hObject", hObject);
    l_template("pTemplate", "ulCount", pTemplate, ulCount, 1);
    l_req("phNewObject", phNewObject != NULL);
    LOGGED();
    *phNewObject = out_ulong(0);
    return call_end(CKR_OK);
}

CK_FN(C_DestroyObject)(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject)
{
    BEGIN(C_DestroyObject);
    l_ul("hSession", hSession);
    l_ul("hObject", hObject);
    LOGGED();
    return call_end(CKR_OK);
}

CK_FN(C_GetObjectSize)(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ULONG_PTR pulSize)
{
    BEGIN(C_GetObjectSize);
    l_ul("hSession", hSession);
    l_ul("hObject", hObject);
    l_req("pulSize", pulSize != NULL);
    LOGGED();
    *pulSize = out_ulong(0);
    return call_end(CKR_OK);
}

/* PKCS#11 rules for each entry: an unknown type is invalid, a sensitive one
 * unavailable (both get CK_UNAVAILABLE_INFORMATION), a null pValue asks for
 * the length, a short buffer gets CK_UNAVAILABLE_INFORMATION, otherwise the
 * value is copied. Every entry is processed; the code tells the worst. */
static CK_RV get_attributes(CK_ATTRIBUTE_PTR t, CK_ULONG n)
{
    int sensitive = 0, invalid = 0, too_small = 0;
    for (CK_ULONG i = 0; i < n; i++) {
        const struct attr *a = attr_find(t[i].type);
        if (!a || a->sensitive) {
            t[i].ulValueLen = a && a->has_claim ? a->claim : CK_UNAVAILABLE_INFORMATION;
            if (a)
                sensitive = 1;
            else
                invalid = 1;
            continue;
        }
        CK_ULONG report = a->has_claim ? a->claim : (CK_ULONG)a->len;
        if (!t[i].pValue) {
            t[i].ulValueLen = report;
        } else if (t[i].ulValueLen >= a->len) {
            if (a->len)
                memcpy(t[i].pValue, a->value, a->len);
            t[i].ulValueLen = report;
        } else {
            t[i].ulValueLen = a->has_claim ? a->claim : CK_UNAVAILABLE_INFORMATION;
            too_small = 1;
        }
    }
    if (sensitive)
        return CKR_ATTRIBUTE_SENSITIVE;
    if (invalid)
        return CKR_ATTRIBUTE_TYPE_INVALID;
    if (too_small)
        return CKR_BUFFER_TOO_SMALL;
    return CKR_OK;
}

CK_FN(C_GetAttributeValue)(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                           CK_ULONG ulCount)
{
    BEGIN(C_GetAttributeValue);
    l_ul("hSession", hSession);
    l_ul("hObject", hObject);
    l_template("pTemplate", "ulCount", pTemplate, ulCount, 0);
    LOGGED();
    return call_end(get_attributes(pTemplate, ulCount));
}

CK_FN(C_SetAttributeValue)(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                           CK_ULONG ulCount)
{
    BEGIN(C_SetAttributeValue);
    l_ul("hSession", hSession);
    l_ul("hObject", hObject);
    l_template("pTemplate", "ulCount", pTemplate, ulCount, 1);
    LOGGED();
    return call_end(CKR_OK);
}

CK_FN(C_FindObjectsInit)(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount)
{
    BEGIN(C_FindObjectsInit);
    l_ul("hSession", hSession);
    l_template("pTemplate", "ulCount", pTemplate, ulCount, 1);
    LOGGED();
    g.fn[FN_C_FindObjects].cursor = 0;
    return call_end(CKR_OK);
}

/* Hands out the configured handles page by page; C_FindObjectsInit starts
 * again from the first. */
CK_FN(C_FindObjects)(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject, CK_ULONG ulMaxObjectCount,
                     CK_ULONG_PTR pulObjectCount)
{
    BEGIN(C_FindObjects);
    l_ul("hSession", hSession);
    l_p("phObject", phObject != NULL);
    l_ul("ulMaxObjectCount", ulMaxObjectCount);
    l_req("pulObjectCount", pulObjectCount != NULL);
    if (!phObject && ulMaxObjectCount)
        cur.bad = 1;
    LOGGED();
    struct fn_state *s = &g.fn[FN_C_FindObjects];
    size_t left = s->n_ulongs - s->cursor;
    size_t n = left < ulMaxObjectCount ? left : (size_t)ulMaxObjectCount;
    if (n)
        memcpy(phObject, s->ulongs + s->cursor, n * sizeof *phObject);
    s->cursor += n;
    *pulObjectCount = claimed(s, (CK_ULONG)n);
    return call_end(CKR_OK);
}

CK_FN(C_FindObjectsFinal)(CK_SESSION_HANDLE hSession)
{
    BEGIN(C_FindObjectsFinal);
    l_ul("hSession", hSession);
    LOGGED();
    return call_end(CKR_OK);
}

/* ---- cryptographic operations ---- */

/* Init functions: session, mechanism, key. */
#define INIT_FUNCTION(name)                                                                  \
    CK_FN(name)(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) \
    {                                                                                        \
        BEGIN(name);                                                                         \
        l_ul("hSession", hSession);                                                          \
        l_mechanism(pMechanism);                                                             \
        l_ul("hKey", hKey);                                                                  \
        LOGGED();                                                                            \
        return op_done(call_end(CKR_OK), 0);                                                 \
    }

/* Input bytes in, byte output out. */
#define IN_OUT_FUNCTION(name, in, inlen, out, outlen)                                                       \
    CK_FN(name)(CK_SESSION_HANDLE hSession, CK_BYTE_PTR in, CK_ULONG inlen, CK_BYTE_PTR out, CK_ULONG_PTR outlen) \
    {                                                                                                       \
        BEGIN(name);                                                                                        \
        l_ul("hSession", hSession);                                                                         \
        l_in(#in, #inlen, in, inlen);                                                                       \
        l_out(#out, out, #outlen, outlen);                                                                  \
        LOGGED();                                                                                           \
        return op_done(call_end(out_bytes(out, outlen)), out == NULL);                                      \
    }

/* Byte output only. */
#define OUT_FUNCTION(name, out, outlen)                                                   \
    CK_FN(name)(CK_SESSION_HANDLE hSession, CK_BYTE_PTR out, CK_ULONG_PTR outlen)         \
    {                                                                                     \
        BEGIN(name);                                                                      \
        l_ul("hSession", hSession);                                                       \
        l_out(#out, out, #outlen, outlen);                                                \
        LOGGED();                                                                         \
        return op_done(call_end(out_bytes(out, outlen)), out == NULL);                    \
    }

/* Input bytes only. */
#define IN_FUNCTION(name, in, inlen)                                            \
    CK_FN(name)(CK_SESSION_HANDLE hSession, CK_BYTE_PTR in, CK_ULONG inlen)     \
    {                                                                           \
        BEGIN(name);                                                            \
        l_ul("hSession", hSession);                                             \
        l_in(#in, #inlen, in, inlen);                                           \
        LOGGED();                                                               \
        return op_done(call_end(CKR_OK), 0);                                    \
    }

INIT_FUNCTION(C_EncryptInit)
IN_OUT_FUNCTION(C_Encrypt, pData, ulDataLen, pEncryptedData, pulEncryptedDataLen)
IN_OUT_FUNCTION(C_EncryptUpdate, pPart, ulPartLen, pEncryptedPart, pulEncryptedPartLen)
OUT_FUNCTION(C_EncryptFinal, pLastEncryptedPart, pulLastEncryptedPartLen)

INIT_FUNCTION(C_DecryptInit)
IN_OUT_FUNCTION(C_Decrypt, pEncryptedData, ulEncryptedDataLen, pData, pulDataLen)
IN_OUT_FUNCTION(C_DecryptUpdate, pEncryptedPart, ulEncryptedPartLen, pPart, pulPartLen)
OUT_FUNCTION(C_DecryptFinal, pLastPart, pulLastPartLen)

CK_FN(C_DigestInit)(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism)
{
    BEGIN(C_DigestInit);
    l_ul("hSession", hSession);
    l_mechanism(pMechanism);
    LOGGED();
    return op_done(call_end(CKR_OK), 0);
}

IN_OUT_FUNCTION(C_Digest, pData, ulDataLen, pDigest, pulDigestLen)
IN_FUNCTION(C_DigestUpdate, pPart, ulPartLen)

CK_FN(C_DigestKey)(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hKey)
{
    BEGIN(C_DigestKey);
    l_ul("hSession", hSession);
    l_ul("hKey", hKey);
    LOGGED();
    return op_done(call_end(CKR_OK), 0);
}

OUT_FUNCTION(C_DigestFinal, pDigest, pulDigestLen)

INIT_FUNCTION(C_SignInit)
IN_OUT_FUNCTION(C_Sign, pData, ulDataLen, pSignature, pulSignatureLen)
IN_FUNCTION(C_SignUpdate, pPart, ulPartLen)
OUT_FUNCTION(C_SignFinal, pSignature, pulSignatureLen)
INIT_FUNCTION(C_SignRecoverInit)
IN_OUT_FUNCTION(C_SignRecover, pData, ulDataLen, pSignature, pulSignatureLen)

INIT_FUNCTION(C_VerifyInit)

CK_FN(C_Verify)(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
                CK_ULONG ulSignatureLen)
{
    BEGIN(C_Verify);
    l_ul("hSession", hSession);
    l_in("pData", "ulDataLen", pData, ulDataLen);
    l_in("pSignature", "ulSignatureLen", pSignature, ulSignatureLen);
    LOGGED();
    return op_done(call_end(CKR_OK), 0);
}

IN_FUNCTION(C_VerifyUpdate, pPart, ulPartLen)
IN_FUNCTION(C_VerifyFinal, pSignature, ulSignatureLen)
INIT_FUNCTION(C_VerifyRecoverInit)
IN_OUT_FUNCTION(C_VerifyRecover, pSignature, ulSignatureLen, pData, pulDataLen)

IN_OUT_FUNCTION(C_DigestEncryptUpdate, pPart, ulPartLen, pEncryptedPart, pulEncryptedPartLen)
IN_OUT_FUNCTION(C_DecryptDigestUpdate, pEncryptedPart, ulEncryptedPartLen, pPart, pulPartLen)
IN_OUT_FUNCTION(C_SignEncryptUpdate, pPart, ulPartLen, pEncryptedPart, pulEncryptedPartLen)
IN_OUT_FUNCTION(C_DecryptVerifyUpdate, pEncryptedPart, ulEncryptedPartLen, pPart, pulPartLen)

/* ---- key management ---- */

CK_FN(C_GenerateKey)(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_ATTRIBUTE_PTR pTemplate,
                     CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phKey)
{
    BEGIN(C_GenerateKey);
    l_ul("hSession", hSession);
    l_mechanism(pMechanism);
    l_template("pTemplate", "ulCount", pTemplate, ulCount, 1);
    l_req("phKey", phKey != NULL);
    LOGGED();
    *phKey = out_ulong(0);
    return call_end(CKR_OK);
}

CK_FN(C_GenerateKeyPair)(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                         CK_ATTRIBUTE_PTR pPublicKeyTemplate, CK_ULONG ulPublicKeyAttributeCount,
                         CK_ATTRIBUTE_PTR pPrivateKeyTemplate, CK_ULONG ulPrivateKeyAttributeCount,
                         CK_OBJECT_HANDLE_PTR phPublicKey, CK_OBJECT_HANDLE_PTR phPrivateKey)
{
    BEGIN(C_GenerateKeyPair);
    l_ul("hSession", hSession);
    l_mechanism(pMechanism);
    l_template("pPublicKeyTemplate", "ulPublicKeyAttributeCount", pPublicKeyTemplate, ulPublicKeyAttributeCount,
               1);
    l_template("pPrivateKeyTemplate", "ulPrivateKeyAttributeCount", pPrivateKeyTemplate,
               ulPrivateKeyAttributeCount, 1);
    l_req("phPublicKey", phPublicKey != NULL);
    l_req("phPrivateKey", phPrivateKey != NULL);
    LOGGED();
    *phPublicKey = out_ulong(0);
    *phPrivateKey = out_ulong(1);
    return call_end(CKR_OK);
}

CK_FN(C_WrapKey)(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hWrappingKey,
                 CK_OBJECT_HANDLE hKey, CK_BYTE_PTR pWrappedKey, CK_ULONG_PTR pulWrappedKeyLen)
{
    BEGIN(C_WrapKey);
    l_ul("hSession", hSession);
    l_mechanism(pMechanism);
    l_ul("hWrappingKey", hWrappingKey);
    l_ul("hKey", hKey);
    l_out("pWrappedKey", pWrappedKey, "pulWrappedKeyLen", pulWrappedKeyLen);
    LOGGED();
    return call_end(out_bytes(pWrappedKey, pulWrappedKeyLen));
}

CK_FN(C_UnwrapKey)(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hUnwrappingKey,
                   CK_BYTE_PTR pWrappedKey, CK_ULONG ulWrappedKeyLen, CK_ATTRIBUTE_PTR pTemplate,
                   CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey)
{
    BEGIN(C_UnwrapKey);
    l_ul("hSession", hSession);
    l_mechanism(pMechanism);
    l_ul("hUnwrappingKey", hUnwrappingKey);
    l_in("pWrappedKey", "ulWrappedKeyLen", pWrappedKey, ulWrappedKeyLen);
    l_template("pTemplate", "ulAttributeCount", pTemplate, ulAttributeCount, 1);
    l_req("phKey", phKey != NULL);
    LOGGED();
    *phKey = out_ulong(0);
    return call_end(CKR_OK);
}

CK_FN(C_DeriveKey)(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hBaseKey,
                   CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey)
{
    BEGIN(C_DeriveKey);
    l_ul("hSession", hSession);
    l_mechanism(pMechanism);
    l_ul("hBaseKey", hBaseKey);
    l_template("pTemplate", "ulAttributeCount", pTemplate, ulAttributeCount, 1);
    l_req("phKey", phKey != NULL);
    LOGGED();
    *phKey = out_ulong(0);
    return call_end(CKR_OK);
}

/* ---- random numbers ---- */

IN_FUNCTION(C_SeedRandom, pSeed, ulSeedLen)

/* Fills the buffer with the configured bytes, repeated. */
CK_FN(C_GenerateRandom)(CK_SESSION_HANDLE hSession, CK_BYTE_PTR RandomData, CK_ULONG ulRandomLen)
{
    BEGIN(C_GenerateRandom);
    l_ul("hSession", hSession);
    l_p("RandomData", RandomData != NULL);
    l_ul("ulRandomLen", ulRandomLen);
    if (!RandomData && ulRandomLen)
        cur.bad = 1;
    if (RandomData && ulRandomLen)
        capture_put("RandomData", RandomData, ulRandomLen);
    LOGGED();
    const struct fn_state *s = &g.fn[FN_C_GenerateRandom];
    if (s->out_len)
        for (CK_ULONG i = 0; i < ulRandomLen; i++)
            RandomData[i] = s->out[i % s->out_len];
    return call_end(CKR_OK);
}

/* ---- legacy parallel functions and slot events ---- */

CK_FN(C_GetFunctionStatus)(CK_SESSION_HANDLE hSession)
{
    BEGIN(C_GetFunctionStatus);
    l_ul("hSession", hSession);
    LOGGED();
    return call_end(CKR_FUNCTION_NOT_PARALLEL);
}

CK_FN(C_CancelFunction)(CK_SESSION_HANDLE hSession)
{
    BEGIN(C_CancelFunction);
    l_ul("hSession", hSession);
    LOGGED();
    return call_end(CKR_FUNCTION_NOT_PARALLEL);
}

/* Never blocks: reports the configured slot at once. */
CK_FN(C_WaitForSlotEvent)(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR pReserved)
{
    BEGIN(C_WaitForSlotEvent);
    l_ul("flags", flags);
    l_req("pSlot", pSlot != NULL);
    if (pSlot)
        lf(" *pSlot=0x%lx", (unsigned long)*pSlot);
    l_p("pReserved", pReserved != NULL);
    if (pReserved)
        cur.bad = 1;
    LOGGED();
    *pSlot = out_ulong(0);
    return call_end(CKR_OK);
}

/* ---- interfaces ---- */

/* What the interfaces hand out: copies of the lists, with the entries asked
 * to be null cleared, refreshed on every C_GetInterfaceList and
 * C_GetInterface. They live as long as the library. */
static CK_FUNCTION_LIST_3_2 served_3_2;
static CK_FUNCTION_LIST_3_0 served_3_0;
static CK_FUNCTION_LIST served_2_40;
static struct {
    CK_VERSION version;
} vendor_list = {{1, 0}};
static CK_INTERFACE iface_rec[IF_COUNT];

static CK_VERSION iface_version(int k)
{
    switch (k) {
    case IF_3_2:
        return served_3_2.base.version;
    case IF_3_0:
        return served_3_0.base.version;
    case IF_2_40:
        return served_2_40.version;
    default:
        return vendor_list.version;
    }
}

static void iface_refresh(void)
{
    served_3_2 = function_list_3_2;
    served_3_2.base.version.major = 3;
    served_3_2.base.version.minor = 2;
    clear_null_entries(&served_3_2, FN_COUNT);
    memcpy(&served_3_0, &function_list_3_2, sizeof served_3_0);
    served_3_0.base.version.major = 3;
    served_3_0.base.version.minor = 0;
    clear_null_entries(&served_3_0, FN_COUNT_3_0);
    served_2_40 = function_list;
    clear_null_entries(&served_2_40, FN_COUNT_2_40);
    void *lists[IF_COUNT] = {&served_3_2, &served_3_0, &served_2_40, &vendor_list};
    for (int k = 0; k < IF_COUNT; k++) {
        iface_rec[k].pInterfaceName =
            (CK_UTF8CHAR_PTR)(k == IF_VENDOR ? VENDOR_INTERFACE_NAME : PKCS11_INTERFACE_NAME);
        iface_rec[k].pFunctionList = g.iface_null_list[k] ? NULL : lists[k];
        iface_rec[k].flags = g.iface_flags[k];
    }
}

/* A NUL-terminated string argument: its bytes in hex, kept under its name. */
static void l_string(const char *name, const CK_UTF8CHAR *p, int required)
{
    if (required)
        l_req(name, p != NULL);
    else
        l_p(name, p != NULL);
    if (p)
        l_data(name, name, p, (CK_ULONG)strlen((const char *)p));
}

CK_FN_INTERFACE(C_GetInterfaceList)(CK_INTERFACE_PTR pInterfacesList, CK_ULONG_PTR pulCount)
{
    BEGIN(C_GetInterfaceList);
    l_p("pInterfacesList", pInterfacesList != NULL);
    if (pulCount)
        lf(" *pulCount=0x%lx", (unsigned long)*pulCount);
    else
        l_req("pulCount", 0);
    LOGGED();
    iface_refresh();
    struct fn_state *s = &g.fn[FN_C_GetInterfaceList];
    CK_ULONG need = (CK_ULONG)g.n_offered;
    if (!pInterfacesList) {
        *pulCount = claimed(s, need);
        return call_end(CKR_OK);
    }
    if (*pulCount < need) {
        *pulCount = claimed(s, need);
        return call_end(CKR_BUFFER_TOO_SMALL);
    }
    for (int i = 0; i < g.n_offered; i++)
        pInterfacesList[i] = iface_rec[g.offered[i]];
    *pulCount = claimed(s, need);
    return call_end(CKR_OK);
}

/* Matching: a null name matches every interface, a null version every
 * version; the interface must have every flag asked for. The first offered
 * interface that matches is the answer (the list's order is the provider's
 * preference); none gives CKR_ARGUMENTS_BAD. */
CK_FN_INTERFACE(C_GetInterface)(CK_UTF8CHAR_PTR pInterfaceName, CK_VERSION_PTR pVersion,
                                CK_INTERFACE_PTR_PTR ppInterface, CK_FLAGS flags)
{
    BEGIN(C_GetInterface);
    l_string("pInterfaceName", pInterfaceName, 0);
    if (pVersion)
        lf(" pVersion=%u.%u", pVersion->major, pVersion->minor);
    else
        l_p("pVersion", 0);
    l_req("ppInterface", ppInterface != NULL);
    l_ul("flags", flags);
    LOGGED();
    iface_refresh();
    if (g.null_interface) {
        *ppInterface = NULL;
        return call_end(CKR_OK);
    }
    for (int i = 0; i < g.n_offered; i++) {
        int k = g.offered[i];
        CK_VERSION v = iface_version(k);
        if (pInterfaceName && strcmp((const char *)pInterfaceName, (const char *)iface_rec[k].pInterfaceName) != 0)
            continue;
        if (pVersion && (pVersion->major != v.major || pVersion->minor != v.minor))
            continue;
        if ((iface_rec[k].flags & flags) != flags)
            continue;
        *ppInterface = &iface_rec[k];
        return call_end(CKR_OK);
    }
    return call_end(CKR_ARGUMENTS_BAD);
}

/* ---- 3.0: login by user name, cancel ---- */

CK_FN(C_LoginUser)(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen,
                   CK_UTF8CHAR_PTR pUsername, CK_ULONG ulUsernameLen)
{
    BEGIN(C_LoginUser);
    l_ul("hSession", hSession);
    l_ul("userType", userType);
    l_in("pPin", "ulPinLen", pPin, ulPinLen);
    l_in("pUsername", "ulUsernameLen", pUsername, ulUsernameLen);
    LOGGED();
    return call_end(CKR_OK);
}

/* Ends the tracked operations that flags name (CKF_ENCRYPT and the others),
 * when it answers CKR_OK. */
CK_FN(C_SessionCancel)(CK_SESSION_HANDLE hSession, CK_FLAGS flags)
{
    BEGIN(C_SessionCancel);
    l_ul("hSession", hSession);
    l_ul("flags", flags);
    LOGGED();
    CK_RV rv = call_end(CKR_OK);
    if (rv == CKR_OK && g.track_operations) {
        static const struct { CK_FLAGS flag; enum op_kind op; } named[] = {
            {CKF_ENCRYPT, OP_ENCRYPT}, {CKF_DECRYPT, OP_DECRYPT}, {CKF_DIGEST, OP_DIGEST},
            {CKF_SIGN, OP_SIGN}, {CKF_VERIFY, OP_VERIFY}};
        for (size_t i = 0; i < sizeof named / sizeof *named; i++)
            if (flags & named[i].flag)
                g.active[named[i].op] = 0;
    }
    return rv;
}

/* ---- 3.0: messages ---- */

enum msg_record { MR_RAW, MR_GCM, MR_CCM, MR_CHACHA, MR_SIGN_CONTEXT };

/* How the parameter of a message call is read: by the mechanism of the
 * operation's Init for the AEAD ones, as a CK_SIGN_ADDITIONAL_CONTEXT for
 * signing; a record only when the length is exactly its size. */
static enum msg_record msg_record_of(enum msg_op op, CK_ULONG len)
{
    if (op == MSG_SIGN || op == MSG_VERIFY)
        return len == sizeof(CK_SIGN_ADDITIONAL_CONTEXT) ? MR_SIGN_CONTEXT : MR_RAW;
    switch (g.msg_mechanism[op]) {
    case CKM_AES_GCM:
        return len == sizeof(CK_GCM_MESSAGE_PARAMS) ? MR_GCM : MR_RAW;
    case CKM_AES_CCM:
        return len == sizeof(CK_CCM_MESSAGE_PARAMS) ? MR_CCM : MR_RAW;
    case CKM_CHACHA20_POLY1305:
    case CKM_SALSA20_POLY1305:
        return len == sizeof(CK_SALSA20_CHACHA20_POLY1305_MSG_PARAMS) ? MR_CHACHA : MR_RAW;
    default:
        return MR_RAW;
    }
}

/* An IV or nonce with its fixed part: the fixed bits must fit. */
static void l_iv(const char *name, const char *lenname, const char *bitsname, const void *p, CK_ULONG len,
                 CK_ULONG fixed_bits)
{
    l_inner(name, lenname, p, len);
    l_ul(bitsname, fixed_bits);
    if (fixed_bits > 8 * (unsigned long long)len)
        cur.bad = 1;
}

/* A tag or MAC: read (kept under "pParameter.<name>") when decrypting,
 * only its pointer logged when encrypting, where it is written. */
static void l_tag(const char *name, const void *p, CK_ULONG len, int written)
{
    if (written) {
        l_p(name, p != NULL);
        if (!p && len)
            cur.bad = 1;
    } else {
        char key[64];
        snprintf(key, sizeof key, "pParameter.%s", name);
        l_p(name, p != NULL);
        if (!p && len)
            cur.bad = 1;
        l_data(name, key, p, len);
    }
}

/* The parameter of a message call; `encrypting` when the provider writes
 * the generated IV and the tag through it. */
static void l_msg_parameter(enum msg_op op, const void *p, CK_ULONG len, int encrypting)
{
    l_p("pParameter", p != NULL);
    l_ul("ulParameterLen", len);
    if (!p) {
        if (len)
            cur.bad = 1;
        return;
    }
    if (!len)
        return;
    capture_put("pParameter", p, len);
    switch (msg_record_of(op, len)) {
    case MR_GCM: {
        const CK_GCM_MESSAGE_PARAMS *q = p;
        l_iv("pIv", "ulIvLen", "ulIvFixedBits", q->pIv, q->ulIvLen, q->ulIvFixedBits);
        l_ul("ivGenerator", q->ivGenerator);
        l_tag("pTag", q->pTag, (q->ulTagBits + 7) / 8, encrypting);
        l_ul("ulTagBits", q->ulTagBits);
        return;
    }
    case MR_CCM: {
        const CK_CCM_MESSAGE_PARAMS *q = p;
        l_ul("ulDataLen", q->ulDataLen);
        l_iv("pNonce", "ulNonceLen", "ulNonceFixedBits", q->pNonce, q->ulNonceLen, q->ulNonceFixedBits);
        l_ul("nonceGenerator", q->nonceGenerator);
        l_tag("pMAC", q->pMAC, q->ulMACLen, encrypting);
        l_ul("ulMACLen", q->ulMACLen);
        return;
    }
    case MR_CHACHA: {
        const CK_SALSA20_CHACHA20_POLY1305_MSG_PARAMS *q = p;
        l_inner("pNonce", "ulNonceLen", q->pNonce, q->ulNonceLen);
        l_tag("pTag", q->pTag, 16, encrypting);
        return;
    }
    case MR_SIGN_CONTEXT: {
        const CK_SIGN_ADDITIONAL_CONTEXT *q = p;
        l_ul("hedgeVariant", q->hedgeVariant);
        l_inner("pContext", "ulContextLen", q->pContext, q->ulContextLen);
        return;
    }
    case MR_RAW:
        break;
    }
    l_raw_parameter(p, len);
}

/* Writes the configured pattern, repeated, over the bits of an IV past its
 * fixed part. */
static void generate_iv(unsigned char *iv, CK_ULONG len, CK_ULONG fixed_bits)
{
    if (!iv || !g.msg_iv_len)
        return;
    for (CK_ULONG i = 0; i < len; i++) {
        unsigned char gen = g.msg_iv[i % g.msg_iv_len];
        unsigned long long bit = 8ULL * i;
        if (bit + 8 <= fixed_bits)
            continue;
        if (bit < fixed_bits) {
            unsigned char keep = (unsigned char)(0xffu << (8 - (unsigned)(fixed_bits - bit)));
            iv[i] = (unsigned char)((iv[i] & keep) | (gen & ~keep));
        } else {
            iv[i] = gen;
        }
    }
}

static void write_tag(unsigned char *tag, CK_ULONG len)
{
    if (!tag || !g.msg_tag_len)
        return;
    for (CK_ULONG i = 0; i < len; i++)
        tag[i] = g.msg_tag[i % g.msg_tag_len];
}

/* What an encryption writes through its parameter record: the IV (or
 * nonce) a generator makes, at the start of a message (`iv`), the tag at
 * its end (`tag`). The parameter was checked by l_msg_parameter. */
static void msg_write_back(void *p, CK_ULONG len, int iv, int tag)
{
    if (!p)
        return;
    switch (msg_record_of(MSG_ENCRYPT, len)) {
    case MR_GCM: {
        CK_GCM_MESSAGE_PARAMS *q = p;
        if (iv && q->ivGenerator != CKG_NO_GENERATE)
            generate_iv(q->pIv, q->ulIvLen, q->ulIvFixedBits);
        if (tag)
            write_tag(q->pTag, (q->ulTagBits + 7) / 8);
        return;
    }
    case MR_CCM: {
        CK_CCM_MESSAGE_PARAMS *q = p;
        if (iv && q->nonceGenerator != CKG_NO_GENERATE)
            generate_iv(q->pNonce, q->ulNonceLen, q->ulNonceFixedBits);
        if (tag)
            write_tag(q->pMAC, q->ulMACLen);
        return;
    }
    case MR_CHACHA: {
        CK_SALSA20_CHACHA20_POLY1305_MSG_PARAMS *q = p;
        if (tag)
            write_tag(q->pTag, 16);
        return;
    }
    default:
        return;
    }
}

#define MESSAGE_INIT_FUNCTION(name, op)                                                      \
    CK_FN(name)(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) \
    {                                                                                        \
        BEGIN(name);                                                                         \
        l_ul("hSession", hSession);                                                          \
        l_mechanism(pMechanism);                                                             \
        l_ul("hKey", hKey);                                                                  \
        LOGGED();                                                                            \
        g.msg_mechanism[op] = pMechanism->mechanism;                                         \
        return call_end(CKR_OK);                                                             \
    }

#define SESSION_FUNCTION(name)                 \
    CK_FN(name)(CK_SESSION_HANDLE hSession)    \
    {                                          \
        BEGIN(name);                           \
        l_ul("hSession", hSession);            \
        LOGGED();                              \
        return call_end(CKR_OK);               \
    }

/* C_EncryptMessageBegin, C_DecryptMessageBegin. */
#define MESSAGE_BEGIN_FUNCTION(name, op)                                                                    \
    CK_FN(name)(CK_SESSION_HANDLE hSession, CK_VOID_PTR pParameter, CK_ULONG ulParameterLen,                \
                CK_BYTE_PTR pAssociatedData, CK_ULONG ulAssociatedDataLen)                                  \
    {                                                                                                       \
        BEGIN(name);                                                                                        \
        l_ul("hSession", hSession);                                                                         \
        l_msg_parameter(op, pParameter, ulParameterLen, op == MSG_ENCRYPT);                                 \
        l_in("pAssociatedData", "ulAssociatedDataLen", pAssociatedData, ulAssociatedDataLen);               \
        LOGGED();                                                                                           \
        if (op == MSG_ENCRYPT)                                                                              \
            msg_write_back(pParameter, ulParameterLen, 1, 0);                                               \
        return call_end(CKR_OK);                                                                            \
    }

/* C_EncryptMessage, C_DecryptMessage: one whole message. */
#define MESSAGE_FUNCTION(name, op, in, inlen, out, outlen)                                                  \
    CK_FN(name)(CK_SESSION_HANDLE hSession, CK_VOID_PTR pParameter, CK_ULONG ulParameterLen,                \
                CK_BYTE_PTR pAssociatedData, CK_ULONG ulAssociatedDataLen, CK_BYTE_PTR in, CK_ULONG inlen,   \
                CK_BYTE_PTR out, CK_ULONG_PTR outlen)                                                       \
    {                                                                                                       \
        BEGIN(name);                                                                                        \
        l_ul("hSession", hSession);                                                                         \
        l_msg_parameter(op, pParameter, ulParameterLen, op == MSG_ENCRYPT);                                 \
        l_in("pAssociatedData", "ulAssociatedDataLen", pAssociatedData, ulAssociatedDataLen);               \
        l_in(#in, #inlen, in, inlen);                                                                       \
        l_out(#out, out, #outlen, outlen);                                                                  \
        LOGGED();                                                                                           \
        CK_RV rv = out_bytes(out, outlen);                                                                  \
        if (op == MSG_ENCRYPT && rv == CKR_OK && out)                                                       \
            msg_write_back(pParameter, ulParameterLen, 1, 1);                                               \
        return call_end(rv);                                                                                \
    }

/* C_EncryptMessageNext, C_DecryptMessageNext: a part; CKF_END_OF_MESSAGE
 * in flags ends the message (and an encryption writes the tag then). */
#define MESSAGE_NEXT_FUNCTION(name, op, in, inlen, out, outlen)                                             \
    CK_FN(name)(CK_SESSION_HANDLE hSession, CK_VOID_PTR pParameter, CK_ULONG ulParameterLen,                \
                CK_BYTE_PTR in, CK_ULONG inlen, CK_BYTE_PTR out, CK_ULONG_PTR outlen, CK_FLAGS flags)        \
    {                                                                                                       \
        BEGIN(name);                                                                                        \
        l_ul("hSession", hSession);                                                                         \
        l_msg_parameter(op, pParameter, ulParameterLen, op == MSG_ENCRYPT);                                 \
        l_in(#in, #inlen, in, inlen);                                                                       \
        l_out(#out, out, #outlen, outlen);                                                                  \
        l_ul("flags", flags);                                                                               \
        LOGGED();                                                                                           \
        CK_RV rv = out_bytes(out, outlen);                                                                  \
        if (op == MSG_ENCRYPT && rv == CKR_OK && out && (flags & CKF_END_OF_MESSAGE))                       \
            msg_write_back(pParameter, ulParameterLen, 0, 1);                                               \
        return call_end(rv);                                                                                \
    }

MESSAGE_INIT_FUNCTION(C_MessageEncryptInit, MSG_ENCRYPT)
MESSAGE_FUNCTION(C_EncryptMessage, MSG_ENCRYPT, pPlaintext, ulPlaintextLen, pCiphertext, pulCiphertextLen)
MESSAGE_BEGIN_FUNCTION(C_EncryptMessageBegin, MSG_ENCRYPT)
MESSAGE_NEXT_FUNCTION(C_EncryptMessageNext, MSG_ENCRYPT, pPlaintextPart, ulPlaintextPartLen, pCiphertextPart,
                      pulCiphertextPartLen)
SESSION_FUNCTION(C_MessageEncryptFinal)

MESSAGE_INIT_FUNCTION(C_MessageDecryptInit, MSG_DECRYPT)
MESSAGE_FUNCTION(C_DecryptMessage, MSG_DECRYPT, pCiphertext, ulCiphertextLen, pPlaintext, pulPlaintextLen)
MESSAGE_BEGIN_FUNCTION(C_DecryptMessageBegin, MSG_DECRYPT)
MESSAGE_NEXT_FUNCTION(C_DecryptMessageNext, MSG_DECRYPT, pCiphertextPart, ulCiphertextPartLen, pPlaintextPart,
                      pulPlaintextPartLen)
SESSION_FUNCTION(C_MessageDecryptFinal)

/* C_SignMessageBegin, C_VerifyMessageBegin. */
#define SIGN_BEGIN_FUNCTION(name, op)                                                          \
    CK_FN(name)(CK_SESSION_HANDLE hSession, CK_VOID_PTR pParameter, CK_ULONG ulParameterLen)   \
    {                                                                                          \
        BEGIN(name);                                                                           \
        l_ul("hSession", hSession);                                                            \
        l_msg_parameter(op, pParameter, ulParameterLen, 0);                                    \
        LOGGED();                                                                              \
        return call_end(CKR_OK);                                                               \
    }

/* C_VerifyMessage, C_VerifyMessageNext: a null signature with no length is
 * a part before the last. */
#define VERIFY_MESSAGE_FUNCTION(name)                                                                       \
    CK_FN(name)(CK_SESSION_HANDLE hSession, CK_VOID_PTR pParameter, CK_ULONG ulParameterLen,                \
                CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen)      \
    {                                                                                                       \
        BEGIN(name);                                                                                        \
        l_ul("hSession", hSession);                                                                         \
        l_msg_parameter(MSG_VERIFY, pParameter, ulParameterLen, 0);                                         \
        l_in("pData", "ulDataLen", pData, ulDataLen);                                                       \
        l_in("pSignature", "ulSignatureLen", pSignature, ulSignatureLen);                                   \
        LOGGED();                                                                                           \
        return call_end(CKR_OK);                                                                            \
    }

MESSAGE_INIT_FUNCTION(C_MessageSignInit, MSG_SIGN)

CK_FN(C_SignMessage)(CK_SESSION_HANDLE hSession, CK_VOID_PTR pParameter, CK_ULONG ulParameterLen,
                     CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen)
{
    BEGIN(C_SignMessage);
    l_ul("hSession", hSession);
    l_msg_parameter(MSG_SIGN, pParameter, ulParameterLen, 0);
    l_in("pData", "ulDataLen", pData, ulDataLen);
    l_out("pSignature", pSignature, "pulSignatureLen", pulSignatureLen);
    LOGGED();
    return call_end(out_bytes(pSignature, pulSignatureLen));
}

SIGN_BEGIN_FUNCTION(C_SignMessageBegin, MSG_SIGN)

/* A null pulSignatureLen makes a part before the last: no signature. */
CK_FN(C_SignMessageNext)(CK_SESSION_HANDLE hSession, CK_VOID_PTR pParameter, CK_ULONG ulParameterLen,
                         CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
                         CK_ULONG_PTR pulSignatureLen)
{
    BEGIN(C_SignMessageNext);
    l_ul("hSession", hSession);
    l_msg_parameter(MSG_SIGN, pParameter, ulParameterLen, 0);
    l_in("pData", "ulDataLen", pData, ulDataLen);
    if (pulSignatureLen)
        l_out("pSignature", pSignature, "pulSignatureLen", pulSignatureLen);
    else
        lf(" pSignature=%s pulSignatureLen=null", pSignature ? "ptr" : "null");
    LOGGED();
    if (!pulSignatureLen)
        return call_end(CKR_OK);
    return call_end(out_bytes(pSignature, pulSignatureLen));
}

SESSION_FUNCTION(C_MessageSignFinal)

MESSAGE_INIT_FUNCTION(C_MessageVerifyInit, MSG_VERIFY)
VERIFY_MESSAGE_FUNCTION(C_VerifyMessage)
SIGN_BEGIN_FUNCTION(C_VerifyMessageBegin, MSG_VERIFY)
VERIFY_MESSAGE_FUNCTION(C_VerifyMessageNext)
SESSION_FUNCTION(C_MessageVerifyFinal)

/* ---- 3.2 ---- */

CK_FN(C_EncapsulateKey)(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hPublicKey,
                        CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulAttributeCount, CK_BYTE_PTR pCiphertext,
                        CK_ULONG_PTR pulCiphertextLen, CK_OBJECT_HANDLE_PTR phKey)
{
    BEGIN(C_EncapsulateKey);
    l_ul("hSession", hSession);
    l_mechanism(pMechanism);
    l_ul("hPublicKey", hPublicKey);
    l_template("pTemplate", "ulAttributeCount", pTemplate, ulAttributeCount, 1);
    l_out("pCiphertext", pCiphertext, "pulCiphertextLen", pulCiphertextLen);
    l_req("phKey", phKey != NULL);
    LOGGED();
    /* The key is made only with the ciphertext, not by a length query. */
    CK_RV rv = out_bytes(pCiphertext, pulCiphertextLen);
    if (rv == CKR_OK && pCiphertext)
        *phKey = out_ulong(0);
    return call_end(rv);
}

CK_FN(C_DecapsulateKey)(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hPrivateKey,
                        CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulAttributeCount, CK_BYTE_PTR pCiphertext,
                        CK_ULONG ulCiphertextLen, CK_OBJECT_HANDLE_PTR phKey)
{
    BEGIN(C_DecapsulateKey);
    l_ul("hSession", hSession);
    l_mechanism(pMechanism);
    l_ul("hPrivateKey", hPrivateKey);
    l_template("pTemplate", "ulAttributeCount", pTemplate, ulAttributeCount, 1);
    l_in("pCiphertext", "ulCiphertextLen", pCiphertext, ulCiphertextLen);
    l_req("phKey", phKey != NULL);
    LOGGED();
    *phKey = out_ulong(0);
    return call_end(CKR_OK);
}

CK_FN(C_VerifySignatureInit)(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey,
                             CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen)
{
    BEGIN(C_VerifySignatureInit);
    l_ul("hSession", hSession);
    l_mechanism(pMechanism);
    l_ul("hKey", hKey);
    l_in("pSignature", "ulSignatureLen", pSignature, ulSignatureLen);
    LOGGED();
    return call_end(CKR_OK);
}

IN_FUNCTION(C_VerifySignature, pData, ulDataLen)
IN_FUNCTION(C_VerifySignatureUpdate, pPart, ulPartLen)
SESSION_FUNCTION(C_VerifySignatureFinal)

CK_FN(C_GetSessionValidationFlags)(CK_SESSION_HANDLE hSession, CK_SESSION_VALIDATION_FLAGS_TYPE type,
                                   CK_FLAGS_PTR pFlags)
{
    BEGIN(C_GetSessionValidationFlags);
    l_ul("hSession", hSession);
    l_ul("type", type);
    l_req("pFlags", pFlags != NULL);
    LOGGED();
    *pFlags = out_ulong(0);
    return call_end(CKR_OK);
}

/* The result's bytes the PKCS#11 way (a null pValue asks for the length in
 * ulValue, a short one gets CKR_BUFFER_TOO_SMALL), then its two handles. */
CK_FN(C_AsyncComplete)(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pFunctionName, CK_ASYNC_DATA_PTR pResult)
{
    BEGIN(C_AsyncComplete);
    l_ul("hSession", hSession);
    l_string("pFunctionName", pFunctionName, 1);
    l_req("pResult", pResult != NULL);
    if (pResult) {
        l_ul("ulVersion", pResult->ulVersion);
        l_p("pValue", pResult->pValue != NULL);
        l_ul("ulValue", pResult->ulValue);
    }
    LOGGED();
    CK_ULONG n = pResult->ulValue;
    CK_RV rv = out_bytes(pResult->pValue, &n);
    pResult->ulValue = n;
    if (rv == CKR_OK) {
        pResult->hObject = out_ulong(0);
        pResult->hAdditionalObject = out_ulong(1);
    }
    return call_end(rv);
}

CK_FN(C_AsyncGetID)(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pFunctionName, CK_ULONG_PTR pulID)
{
    BEGIN(C_AsyncGetID);
    l_ul("hSession", hSession);
    l_string("pFunctionName", pFunctionName, 1);
    l_req("pulID", pulID != NULL);
    LOGGED();
    *pulID = out_ulong(0);
    return call_end(CKR_OK);
}

/* pData is the caller's buffer for what the call will produce: only its
 * pointer and length are looked at. */
CK_FN(C_AsyncJoin)(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pFunctionName, CK_ULONG ulID, CK_BYTE_PTR pData,
                   CK_ULONG ulData)
{
    BEGIN(C_AsyncJoin);
    l_ul("hSession", hSession);
    l_string("pFunctionName", pFunctionName, 1);
    l_ul("ulID", ulID);
    l_p("pData", pData != NULL);
    l_ul("ulData", ulData);
    if (!pData && ulData)
        cur.bad = 1;
    LOGGED();
    return call_end(CKR_OK);
}

CK_FN(C_WrapKeyAuthenticated)(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                              CK_OBJECT_HANDLE hWrappingKey, CK_OBJECT_HANDLE hKey, CK_BYTE_PTR pAssociatedData,
                              CK_ULONG ulAssociatedDataLen, CK_BYTE_PTR pWrappedKey, CK_ULONG_PTR pulWrappedKeyLen)
{
    BEGIN(C_WrapKeyAuthenticated);
    l_ul("hSession", hSession);
    l_mechanism(pMechanism);
    l_ul("hWrappingKey", hWrappingKey);
    l_ul("hKey", hKey);
    l_in("pAssociatedData", "ulAssociatedDataLen", pAssociatedData, ulAssociatedDataLen);
    l_out("pWrappedKey", pWrappedKey, "pulWrappedKeyLen", pulWrappedKeyLen);
    LOGGED();
    return call_end(out_bytes(pWrappedKey, pulWrappedKeyLen));
}

CK_FN(C_UnwrapKeyAuthenticated)(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                CK_OBJECT_HANDLE hUnwrappingKey, CK_BYTE_PTR pWrappedKey, CK_ULONG ulWrappedKeyLen,
                                CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulAttributeCount,
                                CK_BYTE_PTR pAssociatedData, CK_ULONG ulAssociatedDataLen,
                                CK_OBJECT_HANDLE_PTR phKey)
{
    BEGIN(C_UnwrapKeyAuthenticated);
    l_ul("hSession", hSession);
    l_mechanism(pMechanism);
    l_ul("hUnwrappingKey", hUnwrappingKey);
    l_in("pWrappedKey", "ulWrappedKeyLen", pWrappedKey, ulWrappedKeyLen);
    l_template("pTemplate", "ulAttributeCount", pTemplate, ulAttributeCount, 1);
    l_in("pAssociatedData", "ulAssociatedDataLen", pAssociatedData, ulAssociatedDataLen);
    l_req("phKey", phKey != NULL);
    LOGGED();
    *phKey = out_ulong(0);
    return call_end(CKR_OK);
}

#define LIST_ENTRY(name, flags) .name = name,
static CK_FUNCTION_LIST function_list = {.version = {2, 40}, FAKE_FUNCTIONS_2_40(LIST_ENTRY)};
static CK_FUNCTION_LIST_3_2 function_list_3_2 = {.base = {.version = {3, 2}, FAKE_FUNCTIONS_2_40(LIST_ENTRY)},
                                                 FAKE_FUNCTIONS_3_0(LIST_ENTRY) FAKE_FUNCTIONS_3_2(LIST_ENTRY)};
#undef LIST_ENTRY
/* Offsets in the longest list; the first 68 are those of CK_FUNCTION_LIST. */
#define OFFSET_ENTRY(name, flags) offsetof(CK_FUNCTION_LIST_3_2, base.name),
#define OFFSET_ENTRY_3X(name, flags) offsetof(CK_FUNCTION_LIST_3_2, name),
static const size_t entry_offset[FN_COUNT] = {FAKE_FUNCTIONS_2_40(OFFSET_ENTRY) FAKE_FUNCTIONS_3_0(OFFSET_ENTRY_3X)
                                                  FAKE_FUNCTIONS_3_2(OFFSET_ENTRY_3X)};
#undef OFFSET_ENTRY_3X
#undef OFFSET_ENTRY

/* ---- steering ---- */

static int fn_index(const char *name)
{
    if (!name)
        return -1;
    for (int i = 0; i < FN_COUNT; i++)
        if (strcmp(fn_desc[i].name, name) == 0)
            return i;
    return -1;
}

static int fn_index_with(const char *name, unsigned flags)
{
    int i = fn_index(name);
    return i >= 0 && (fn_desc[i].flags & flags) ? i : -1;
}

/* Every behaviour back to its default; log, counters and captures cleared;
 * the provider is not initialised. */
FAKE_EXPORT void fake_reset(void)
{
    free_all();
    sb_free(&cur.line);
    set_defaults();
}

#if defined(__GNUC__)
/* The state goes with the library: a program that unloads it (layout_check)
 * leaves nothing behind. A call after this starts from the defaults. */
__attribute__((destructor)) static void fake_unload(void)
{
    free_all();
    sb_free(&cur.line);
}
#endif

/* With on, operations are tracked (see the top of this file); off forgets
 * every active one. */
FAKE_EXPORT void fake_track_operations(int on)
{
    ensure_ready();
    g.track_operations = on != 0;
    memset(g.active, 0, sizeof g.active);
}

/* Whether an operation of the kind of `function` (an Init or any other call
 * of it) is active: 1 or 0, -1 for a function of no operation. */
FAKE_EXPORT int fake_operation_active(const char *function)
{
    ensure_ready();
    enum op_role role;
    int i = fn_index(function);
    enum op_kind op = i < 0 ? OP_NONE : op_of(i, &role);
    return op == OP_NONE ? -1 : g.active[op];
}

/* Forces the return code of every later call of the function. */
FAKE_EXPORT int fake_set_rv(const char *function, CK_RV rv)
{
    ensure_ready();
    int i = fn_index(function);
    if (i < 0)
        return -1;
    g.fn[i].has_rv = 1;
    g.fn[i].rv = rv;
    return 0;
}

/* Forces the return code of the Nth call (1 = the first since the reset);
 * it takes precedence over fake_set_rv. */
FAKE_EXPORT int fake_set_rv_on_call(const char *function, int n, CK_RV rv)
{
    ensure_ready();
    int i = fn_index(function);
    if (i < 0 || n < 1 || g.fn[i].n_nth == MAX_NTH)
        return -1;
    g.fn[i].nth[g.fn[i].n_nth].call = (unsigned long)n;
    g.fn[i].nth[g.fn[i].n_nth].rv = rv;
    g.fn[i].n_nth++;
    return 0;
}

/* With on, a call with a forced error still writes its outputs (handles,
 * lengths, bytes, attribute lengths) as it would on success. */
FAKE_EXPORT int fake_set_write_on_error(const char *function, int on)
{
    ensure_ready();
    int i = fn_index(function);
    if (i < 0)
        return -1;
    g.fn[i].write_on_error = on != 0;
    return 0;
}

/* With on, C_GetFunctionList returns CKR_OK and a null list. */
FAKE_EXPORT void fake_set_null_function_list(int on)
{
    ensure_ready();
    g.null_function_list = on != 0;
}

/* The function lists handed out later (by C_GetFunctionList and through
 * the interfaces, each list that has the entry) have a null pointer for the
 * function (on), or its own entry again (off). */
FAKE_EXPORT int fake_set_null_entry(const char *function, int on)
{
    ensure_ready();
    int i = fn_index(function);
    if (i < 0)
        return -1;
    g.null_entry[i] = on != 0;
    return 0;
}

/* The bytes a byte-output function produces (for C_GenerateRandom, the
 * pattern it repeats). */
FAKE_EXPORT int fake_set_output(const char *function, const unsigned char *data, int len)
{
    ensure_ready();
    int i = fn_index_with(function, F_BYTES | F_FILL);
    if (i < 0 || len < 0 || (!data && len))
        return -1;
    set_bytes(&g.fn[i].out, &g.fn[i].out_len, data, (size_t)len);
    return 0;
}

/* The number written through the length or count pointer, whatever the
 * real length and the buffer offered. */
FAKE_EXPORT int fake_set_claimed_len(const char *function, CK_ULONG len)
{
    ensure_ready();
    int i = fn_index_with(function, F_BYTES | F_ULONGS | F_IFACES);
    if (i < 0)
        return -1;
    g.fn[i].has_claim = 1;
    g.fn[i].claim = len;
    return 0;
}

/* The claim for the Nth call only (1 = the first since the reset); it takes
 * precedence over fake_set_claimed_len. */
FAKE_EXPORT int fake_set_claimed_len_on_call(const char *function, int n, CK_ULONG len)
{
    ensure_ready();
    int i = fn_index_with(function, F_BYTES | F_ULONGS | F_IFACES);
    if (i < 0 || n < 1 || g.fn[i].n_nth_claim == MAX_NTH)
        return -1;
    g.fn[i].nth_claim[g.fn[i].n_nth_claim].call = (unsigned long)n;
    g.fn[i].nth_claim[g.fn[i].n_nth_claim].claim = len;
    g.fn[i].n_nth_claim++;
    return 0;
}

FAKE_EXPORT int fake_clear_claimed_len(const char *function)
{
    ensure_ready();
    int i = fn_index_with(function, F_BYTES | F_ULONGS | F_IFACES);
    if (i < 0)
        return -1;
    g.fn[i].has_claim = 0;
    g.fn[i].n_nth_claim = 0;
    return 0;
}

/* The slots (C_GetSlotList), the mechanisms (C_GetMechanismList) or the
 * handles that C_FindObjects hands out. */
FAKE_EXPORT int fake_set_ulongs(const char *function, const CK_ULONG *values, int n)
{
    ensure_ready();
    int i = fn_index_with(function, F_ULONGS);
    if (i < 0 || n < 0 || (!values && n))
        return -1;
    set_ulongs(&g.fn[i], values, (size_t)n);
    return 0;
}

/* The raw bytes of the record an information function writes; shorter
 * input is zero-filled. Returns the record's size. */
FAKE_EXPORT int fake_set_record(const char *function, const unsigned char *bytes, int len)
{
    ensure_ready();
    void *rec;
    size_t size;
    switch (fn_index_with(function, F_RECORD)) {
    case FN_C_GetInfo:
        rec = &g.info, size = sizeof g.info;
        break;
    case FN_C_GetSlotInfo:
        rec = &g.slot_info, size = sizeof g.slot_info;
        break;
    case FN_C_GetTokenInfo:
        rec = &g.token_info, size = sizeof g.token_info;
        break;
    case FN_C_GetSessionInfo:
        rec = &g.session_info, size = sizeof g.session_info;
        break;
    case FN_C_GetMechanismInfo:
        rec = &g.mechanism_info, size = sizeof g.mechanism_info;
        break;
    default:
        return -1;
    }
    if (len < 0 || (!bytes && len))
        return -1;
    memset(rec, 0, size);
    if (len)
        memcpy(rec, bytes, (size_t)len < size ? (size_t)len : size);
    return (int)size;
}

/* The raw bytes the first `calls` calls of an information function write
 * (1 = the first call since the reset), in place of its record; later
 * calls write the record again. Shorter input is zero-filled. */
FAKE_EXPORT int fake_set_early_record(const char *function, int calls, const unsigned char *bytes, int len)
{
    ensure_ready();
    int i = fn_index_with(function, F_RECORD);
    if (i < 0 || calls < 1 || len < 0 || (!bytes && len))
        return -1;
    set_bytes(&g.fn[i].early, &g.fn[i].early_len, bytes, (size_t)len);
    g.fn[i].early_calls = (unsigned long)calls;
    return 0;
}

/* The CK_ULONG a function writes through its output pointer: the handle of
 * C_OpenSession, C_CreateObject, C_CopyObject, C_GenerateKey, C_UnwrapKey,
 * C_DeriveKey, the public (which 0) or private (which 1) key of
 * C_GenerateKeyPair, the size of C_GetObjectSize, the slot of
 * C_WaitForSlotEvent. */
FAKE_EXPORT int fake_set_out_ulong(const char *function, int which, CK_ULONG value)
{
    ensure_ready();
    int i = fn_index_with(function, F_OUT1 | F_OUT2);
    int count = i >= 0 && (fn_desc[i].flags & F_OUT2) ? 2 : 1;
    if (i < 0 || which < 0 || which >= count)
        return -1;
    g.fn[i].out_ulong[which] = value;
    return 0;
}

/* The value C_GetAttributeValue returns for a type; len < 0 removes the
 * attribute, which then counts as an invalid type. */
FAKE_EXPORT int fake_set_attribute(CK_ATTRIBUTE_TYPE type, const unsigned char *value, int len)
{
    ensure_ready();
    if (len < 0) {
        attr_remove(type);
        return 0;
    }
    if (!value && len)
        return -1;
    attr_set_value(type, value, (size_t)len);
    return 0;
}

/* The attribute exists but is sensitive: CK_UNAVAILABLE_INFORMATION and
 * CKR_ATTRIBUTE_SENSITIVE. */
FAKE_EXPORT int fake_set_attribute_sensitive(CK_ATTRIBUTE_TYPE type)
{
    ensure_ready();
    attr_get(type)->sensitive = 1;
    return 0;
}

/* The ulValueLen written for the attribute in every case, whatever the
 * buffer offered. The attribute is created empty if it did not exist. */
FAKE_EXPORT int fake_set_attribute_claimed_len(CK_ATTRIBUTE_TYPE type, CK_ULONG len)
{
    ensure_ready();
    struct attr *a = attr_find(type);
    if (!a) {
        attr_set_value(type, NULL, 0);
        a = attr_find(type);
    }
    a->has_claim = 1;
    a->claim = len;
    return 0;
}

/* The call log: one line per call, in call order, each ending in a newline.
 * Valid until the next call into this library. */
FAKE_EXPORT const char *fake_log(void)
{
    ensure_ready();
    return g.log.p ? g.log.p : "";
}

FAKE_EXPORT int fake_call_count(const char *function)
{
    ensure_ready();
    int i = fn_index(function);
    return i < 0 ? -1 : (int)g.fn[i].calls;
}

/* The bytes the last call of a function received under key
 * "<function>.<argument>", for example "C_Login.pPin",
 * "C_CreateObject.pTemplate[0]", "C_EncryptInit.pParameter",
 * "C_EncryptInit.pParameter.pIv". Copies at most cap bytes into out and
 * returns the full length, or -1 when the last call had no such bytes (a
 * null pointer, a zero length, or no call since the reset). */
FAKE_EXPORT int fake_last_input(const char *key, unsigned char *out, int cap)
{
    ensure_ready();
    if (!key)
        return -1;
    for (size_t i = 0; i < g.n_captures; i++) {
        const struct capture *c = &g.captures[i];
        if (strcmp(c->key, key) != 0)
            continue;
        if (out && cap > 0)
            memcpy(out, c->data, c->len < (size_t)cap ? c->len : (size_t)cap);
        return (int)c->len;
    }
    return -1;
}

/* ---- steering the interfaces ---- */

static int iface_index(const char *key)
{
    for (int k = 0; key && k < IF_COUNT; k++)
        if (strcmp(iface_key[k], key) == 0)
            return k;
    return -1;
}

/* The interfaces offered, in the order C_GetInterfaceList lists them and
 * C_GetInterface prefers them: a comma-separated list of "3.2", "3.0",
 * "2.40" and "vendor", each at most once; "" offers none. */
FAKE_EXPORT int fake_set_interfaces(const char *keys)
{
    ensure_ready();
    if (!keys)
        return -1;
    int offered[IF_COUNT], n = 0, seen[IF_COUNT] = {0};
    const char *p = keys;
    while (*p) {
        const char *end = strchr(p, ',');
        size_t len = end ? (size_t)(end - p) : strlen(p);
        char key[16];
        if (len == 0 || len >= sizeof key)
            return -1;
        memcpy(key, p, len);
        key[len] = '\0';
        int k = iface_index(key);
        if (k < 0 || seen[k])
            return -1;
        seen[k] = 1;
        offered[n++] = k;
        p += len;
        if (*p == ',' && !*++p)
            return -1;
    }
    memcpy(g.offered, offered, sizeof offered);
    g.n_offered = n;
    return 0;
}

/* The flags of an interface ("3.2", "3.0", "2.40", "vendor"). */
FAKE_EXPORT int fake_set_interface_flags(const char *key, CK_FLAGS flags)
{
    ensure_ready();
    int k = iface_index(key);
    if (k < 0)
        return -1;
    g.iface_flags[k] = flags;
    return 0;
}

/* With on, the interface is handed out with a null pFunctionList. */
FAKE_EXPORT int fake_set_interface_null_list(const char *key, int on)
{
    ensure_ready();
    int k = iface_index(key);
    if (k < 0)
        return -1;
    g.iface_null_list[k] = on != 0;
    return 0;
}

/* With on, C_GetInterface answers CKR_OK and a null interface. */
FAKE_EXPORT void fake_set_null_interface(int on)
{
    ensure_ready();
    g.null_interface = on != 0;
}

/* The version C_GetFunctionList's list claims (2.40 by default); the list
 * keeps its 68 entries whatever it claims. */
FAKE_EXPORT void fake_set_function_list_version(int major, int minor)
{
    ensure_ready();
    g.list_version.major = (CK_BYTE)major;
    g.list_version.minor = (CK_BYTE)minor;
}

/* With on, C_GetFunctionList hands out its list at the end of a page whose
 * next page cannot be read, so that reading past the 68th entry faults.
 * -1 where pages cannot be protected so. */
/* C_Initialize takes a parameter string in pReserved (as NSS's soft token
 * does), kept as the input "C_Initialize.pReserved"; otherwise a non-null
 * pReserved is CKR_ARGUMENTS_BAD, as PKCS#11 says. */
FAKE_EXPORT void fake_accept_reserved(int on)
{
    ensure_ready();
    g.accept_reserved = on != 0;
}

FAKE_EXPORT int fake_set_guarded_function_list(int on)
{
    ensure_ready();
#if defined(_WIN32)
    (void)on;
    return -1;
#else
    if (on && !guarded_list())
        return -1;
    g.guarded_list = on != 0;
    return 0;
#endif
}

/* What an encryption writes through its parameter record: the pattern of
 * the IV (or nonce) bits a generator makes, past the fixed ones ("iv"), and
 * of the tag or MAC ("tag"); each repeated to the length the record gives. */
FAKE_EXPORT int fake_set_message_output(const char *what, const unsigned char *data, int len)
{
    ensure_ready();
    if (!what || !data || len <= 0)
        return -1;
    if (strcmp(what, "iv") == 0)
        set_bytes(&g.msg_iv, &g.msg_iv_len, data, (size_t)len);
    else if (strcmp(what, "tag") == 0)
        set_bytes(&g.msg_tag, &g.msg_tag_len, data, (size_t)len);
    else
        return -1;
    return 0;
}
