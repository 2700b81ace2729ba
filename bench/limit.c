/* The limit side of the benchmark: each operation of bench/run.py done in
 * C straight through a provider's function list, with no allocation in the
 * timed loop. Built as a shared library that the driver loads with ctypes,
 * so both contenders share one process, one provider instance and the same
 * session and objects; every bench_* function times its own loop with
 * CLOCK_MONOTONIC and returns the total in nanoseconds, or -1 when a call
 * did not return CKR_OK (the failing code is in bench_last_rv). */
#include <dlfcn.h>
#include <stdint.h>
#include <string.h>
#include <time.h>

#include "pkcs11_3x_defs.h"

#define BENCH_EXPORT __attribute__((visibility("default")))

/* The IV generator of a message whose IV the caller gives. */
#ifndef CKG_NO_GENERATE
#define CKG_NO_GENERATE 0x00000000UL
#endif

static CK_RV last_rv;

/* Output room: a 1 MiB ciphertext with its padding, a signature, attribute
 * values. Static so that the loops touch warm memory only. One provider at a time. */
static CK_BYTE out[(1u << 20) + 64];
static CK_OBJECT_HANDLE found[100];
/* The length of the last output written to `out`, and the tag of the last
 * message encrypted: what bench_output() hands back for a check. */
static CK_ULONG out_len;
static CK_BYTE tag[16];

static int64_t now_ns(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

#define CHECK(call)                      \
    do {                                 \
        if ((last_rv = (call)) != CKR_OK) \
            return -1;                   \
    } while (0)

BENCH_EXPORT CK_RV bench_last_rv(void) { return last_rv; }

/* The output of the last encryption (its length in *len) and the tag of
 * the last message, read after a loop to check what the provider made. */
BENCH_EXPORT const CK_BYTE *bench_output(CK_ULONG *len)
{
    *len = out_len;
    return out;
}

BENCH_EXPORT const CK_BYTE *bench_tag(void) { return tag; }

/* Opens the provider (the module has usually loaded it already, and dlopen
 * then hands back the same instance) and takes its function list. The
 * provider's C_Initialize was done by the module. Null on failure. */
BENCH_EXPORT CK_FUNCTION_LIST *bench_open(const char *path)
{
    CK_FUNCTION_LIST *fl = NULL;
    void *h = dlopen(path, RTLD_NOW);
    if (!h)
        return NULL;
    CK_C_GetFunctionList get = (CK_C_GetFunctionList)dlsym(h, "C_GetFunctionList");
    if (!get || get(&fl) != CKR_OK)
        return NULL;
    return fl;
}

BENCH_EXPORT int64_t bench_session_info(CK_FUNCTION_LIST *fl, CK_SESSION_HANDLE s, long n)
{
    CK_SESSION_INFO info;
    int64_t t0 = now_ns();
    for (long i = 0; i < n; i++)
        CHECK(fl->C_GetSessionInfo(s, &info));
    return now_ns() - t0;
}

BENCH_EXPORT int64_t bench_random(CK_FUNCTION_LIST *fl, CK_SESSION_HANDLE s, CK_ULONG len, long n)
{
    int64_t t0 = now_ns();
    for (long i = 0; i < n; i++)
        CHECK(fl->C_GenerateRandom(s, out, len));
    return now_ns() - t0;
}

/* Init, size query, then the digest. */
BENCH_EXPORT int64_t bench_digest(CK_FUNCTION_LIST *fl, CK_SESSION_HANDLE s, CK_MECHANISM_TYPE mech, CK_BYTE *data, CK_ULONG len, long n)
{
    CK_MECHANISM m = {mech, NULL, 0};
    int64_t t0 = now_ns();
    for (long i = 0; i < n; i++) {
        CK_ULONG outLen = 0;
        CHECK(fl->C_DigestInit(s, &m));
        CHECK(fl->C_Digest(s, data, len, NULL, &outLen));
        CHECK(fl->C_Digest(s, data, len, out, &outLen));
    }
    return now_ns() - t0;
}

/* Init with a key, size query, then the operation: encryption and signing
 * have the same shape and function types. */
typedef CK_RV (*keyed_init)(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE);
typedef CK_RV (*keyed_call)(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR);

static int64_t keyed(keyed_init init, keyed_call call, CK_SESSION_HANDLE s, CK_MECHANISM *m, CK_OBJECT_HANDLE key,
                     CK_BYTE *data, CK_ULONG len, long n)
{
    int64_t t0 = now_ns();
    for (long i = 0; i < n; i++) {
        CK_ULONG outLen = 0;
        CHECK(init(s, m, key));
        CHECK(call(s, data, len, NULL, &outLen));
        if (outLen > sizeof out)
            return -1;
        CHECK(call(s, data, len, out, &outLen));
        out_len = outLen;
    }
    return now_ns() - t0;
}

/* With a 16-byte IV. */
BENCH_EXPORT int64_t bench_encrypt(CK_FUNCTION_LIST *fl, CK_SESSION_HANDLE s, CK_MECHANISM_TYPE mech, CK_BYTE *iv, CK_OBJECT_HANDLE key,
                                   CK_BYTE *data, CK_ULONG len, long n)
{
    CK_MECHANISM m = {mech, iv, 16};
    return keyed(fl->C_EncryptInit, fl->C_Encrypt, s, &m, key, data, len, n);
}

/* AES-GCM through C_EncryptInit and C_Encrypt: the IV given, no additional
 * data, a 128-bit tag after the ciphertext. One call with room for the
 * ciphertext and the tag, no length query: NSS's soft token answers that
 * query with the plaintext's length, 16 bytes short, and a call with that
 * room fails with CKR_BUFFER_TOO_SMALL and ends the operation. */
BENCH_EXPORT int64_t bench_encrypt_gcm(CK_FUNCTION_LIST *fl, CK_SESSION_HANDLE s, CK_BYTE *iv, CK_ULONG ivLen,
                                       CK_OBJECT_HANDLE key, CK_BYTE *data, CK_ULONG len, long n)
{
    CK_GCM_PARAMS gcm = {iv, ivLen, ivLen * 8, NULL, 0, 128};
    CK_MECHANISM m = {CKM_AES_GCM, &gcm, sizeof gcm};
    if (len + 16 > sizeof out)
        return -1;
    int64_t t0 = now_ns();
    for (long i = 0; i < n; i++) {
        CK_ULONG outLen = len + 16;
        CHECK(fl->C_EncryptInit(s, &m, key));
        CHECK(fl->C_Encrypt(s, data, len, out, &outLen));
        out_len = outLen;
    }
    return now_ns() - t0;
}

BENCH_EXPORT int64_t bench_sign(CK_FUNCTION_LIST *fl, CK_SESSION_HANDLE s, CK_MECHANISM_TYPE mech, CK_OBJECT_HANDLE key, CK_BYTE *data,
                                CK_ULONG len, long n)
{
    CK_MECHANISM m = {mech, NULL, 0};
    return keyed(fl->C_SignInit, fl->C_Sign, s, &m, key, data, len, n);
}

/* The lengths of `count` attributes, then their values. */
BENCH_EXPORT int64_t bench_attributes(CK_FUNCTION_LIST *fl, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE obj, const CK_ATTRIBUTE_TYPE *types,
                                      CK_ULONG count, long n)
{
    CK_ATTRIBUTE t[16];
    if (count > 16)
        return -1;
    int64_t t0 = now_ns();
    for (long i = 0; i < n; i++) {
        for (CK_ULONG j = 0; j < count; j++) {
            t[j].type = types[j];
            t[j].pValue = NULL;
            t[j].ulValueLen = 0;
        }
        CHECK(fl->C_GetAttributeValue(s, obj, t, count));
        CK_ULONG used = 0;
        for (CK_ULONG j = 0; j < count; j++) {
            t[j].pValue = out + used;
            used += t[j].ulValueLen;
            if (used > sizeof out)
                return -1;
        }
        CHECK(fl->C_GetAttributeValue(s, obj, t, count));
    }
    return now_ns() - t0;
}

/* Every object of class `cls` in pages of 100; the count found goes to
 * *total (the last round's). */
BENCH_EXPORT int64_t bench_search(CK_FUNCTION_LIST *fl, CK_SESSION_HANDLE s, CK_OBJECT_CLASS cls, long n, CK_ULONG *total)
{
    CK_ATTRIBUTE t[1] = {{CKA_CLASS, &cls, sizeof cls}};
    int64_t t0 = now_ns();
    for (long i = 0; i < n; i++) {
        CK_ULONG got = 0, all = 0;
        CHECK(fl->C_FindObjectsInit(s, t, 1));
        do {
            CHECK(fl->C_FindObjects(s, found, 100, &got));
            all += got;
        } while (got == 100);
        CHECK(fl->C_FindObjectsFinal(s));
        *total = all;
    }
    return now_ns() - t0;
}

/* The "PKCS 11" interface of the given version that the provider at `path`
 * hands out through C_GetInterface (the provider's library opened as in
 * bench_open). With `reserved` (a provider's parameter string) the provider
 * is initialised through that list with CKF_OS_LOCKING_OK and the string as
 * pReserved, for when nobody has yet; an initialisation already done
 * (CKR_CRYPTOKI_ALREADY_INITIALIZED) counts as done. Null on failure, the
 * code in bench_last_rv (CKR_FUNCTION_NOT_SUPPORTED: no C_GetInterface). */
BENCH_EXPORT CK_FUNCTION_LIST_3_0 *bench_open_interface(const char *path, CK_BYTE major, CK_BYTE minor,
                                                        const char *reserved)
{
    CK_INTERFACE *found_interface = NULL;
    CK_VERSION version = {major, minor};
    void *h = dlopen(path, RTLD_NOW);
    last_rv = CKR_GENERAL_ERROR;
    if (!h)
        return NULL;
    CK_C_GetInterface get = (CK_C_GetInterface)dlsym(h, "C_GetInterface");
    if (!get) {
        last_rv = CKR_FUNCTION_NOT_SUPPORTED;
        return NULL;
    }
    if ((last_rv = get((CK_UTF8CHAR_PTR) "PKCS 11", &version, &found_interface, 0)) != CKR_OK)
        return NULL;
    CK_FUNCTION_LIST_3_0 *fl = found_interface ? (CK_FUNCTION_LIST_3_0 *)found_interface->pFunctionList : NULL;
    if (!fl || fl->base.version.major != major || fl->base.version.minor != minor) {
        last_rv = CKR_GENERAL_ERROR;
        return NULL;
    }
    if (reserved) {
        CK_C_INITIALIZE_ARGS args = {NULL, NULL, NULL, NULL, CKF_OS_LOCKING_OK, (CK_VOID_PTR)reserved};
        last_rv = fl->base.C_Initialize(&args);
        if (last_rv != CKR_OK && last_rv != CKR_CRYPTOKI_ALREADY_INITIALIZED)
            return NULL;
    }
    last_rv = CKR_OK;
    return fl;
}

/* AES-GCM through the message functions of a 3.0 list: one
 * C_MessageEncryptInit for the batch, then per message a length query and
 * C_EncryptMessage with a CK_GCM_MESSAGE_PARAMS (the IV given, the 128-bit
 * tag written into `tag`), no additional data; C_MessageEncryptFinal after
 * the batch. */
BENCH_EXPORT int64_t bench_encrypt_message_gcm(CK_FUNCTION_LIST_3_0 *fl, CK_SESSION_HANDLE s, CK_BYTE *iv,
                                               CK_ULONG ivLen, CK_OBJECT_HANDLE key, CK_BYTE *data, CK_ULONG len,
                                               long n)
{
    CK_MECHANISM m = {CKM_AES_GCM, NULL, 0};
    CK_GCM_MESSAGE_PARAMS params = {iv, ivLen, 0, CKG_NO_GENERATE, tag, 128};
    int64_t t0 = now_ns();
    CHECK(fl->C_MessageEncryptInit(s, &m, key));
    for (long i = 0; i < n; i++) {
        CK_ULONG outLen = 0;
        CHECK(fl->C_EncryptMessage(s, &params, sizeof params, NULL, 0, data, len, NULL, &outLen));
        if (outLen > sizeof out)
            return -1;
        CHECK(fl->C_EncryptMessage(s, &params, sizeof params, NULL, 0, data, len, out, &outLen));
        out_len = outLen;
    }
    CHECK(fl->C_MessageEncryptFinal(s));
    return now_ns() - t0;
}
