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

#include "pkcs11_defs.h"

#define BENCH_EXPORT __attribute__((visibility("default")))

static CK_RV last_rv;

/* Output room: a 1 MiB ciphertext with its padding, a signature, attribute
 * values. Static so that the loops touch warm memory only. One provider at a time. */
static CK_BYTE out[(1u << 20) + 64];
static CK_OBJECT_HANDLE found[100];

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
