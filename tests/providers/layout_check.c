/* layout_check PROVIDER_PATH [MAJOR.MINOR]
 *
 * Loads a real PKCS#11 provider that exports each C_ function as a symbol,
 * takes its function list from C_GetFunctionList and checks, entry by entry
 * and by member name, that our CK_FUNCTION_LIST finds the same function as
 * the symbol of that name. With a version, it does the same for the list of
 * the "PKCS 11" interface of that version (3.0 or 3.2) that C_GetInterface
 * hands out, through our CK_FUNCTION_LIST_3_0 or _3_2. Then it initialises the provider with our
 * CK_C_INITIALIZE_ARGS, reads CK_INFO and prints it, and finalises, to show
 * that the records read correctly too.
 *
 * Exit status: 0 when every entry matches and the calls succeed, 1 on a
 * mismatch or a failed call, 2 when the provider cannot be loaded. */
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include "fake_pkcs11_3x.h"

/* The list is an X-macro: whoever uses it passes a macro X that takes one name and expands to one
   piece of code. The count below and the comparison in main are both built from this list, so a
   name added or dropped here changes both together. The order of the names affects only the order
   of the reports. */
#define FUNCTION_NAMES(X)                                                                           \
    X(C_Initialize) X(C_Finalize) X(C_GetInfo) X(C_GetFunctionList) X(C_GetSlotList) X(C_GetSlotInfo) \
    X(C_GetTokenInfo) X(C_GetMechanismList) X(C_GetMechanismInfo) X(C_InitToken) X(C_InitPIN)       \
    X(C_SetPIN) X(C_OpenSession) X(C_CloseSession) X(C_CloseAllSessions) X(C_GetSessionInfo)        \
    X(C_GetOperationState) X(C_SetOperationState) X(C_Login) X(C_Logout) X(C_CreateObject)          \
    X(C_CopyObject) X(C_DestroyObject) X(C_GetObjectSize) X(C_GetAttributeValue)                    \
    X(C_SetAttributeValue) X(C_FindObjectsInit) X(C_FindObjects) X(C_FindObjectsFinal)              \
    X(C_EncryptInit) X(C_Encrypt) X(C_EncryptUpdate) X(C_EncryptFinal) X(C_DecryptInit) X(C_Decrypt) \
    X(C_DecryptUpdate) X(C_DecryptFinal) X(C_DigestInit) X(C_Digest) X(C_DigestUpdate)              \
    X(C_DigestKey) X(C_DigestFinal) X(C_SignInit) X(C_Sign) X(C_SignUpdate) X(C_SignFinal)          \
    X(C_SignRecoverInit) X(C_SignRecover) X(C_VerifyInit) X(C_Verify) X(C_VerifyUpdate)             \
    X(C_VerifyFinal) X(C_VerifyRecoverInit) X(C_VerifyRecover) X(C_DigestEncryptUpdate)             \
    X(C_DecryptDigestUpdate) X(C_SignEncryptUpdate) X(C_DecryptVerifyUpdate) X(C_GenerateKey)       \
    X(C_GenerateKeyPair) X(C_WrapKey) X(C_UnwrapKey) X(C_DeriveKey) X(C_SeedRandom)                 \
    X(C_GenerateRandom) X(C_GetFunctionStatus) X(C_CancelFunction) X(C_WaitForSlotEvent)

/* Each name turns into +1, so the enum reads 0 +1 +1 and so on, and gives the number of names as a
   compile-time constant. */
#define COUNT_ONE(name) +1
enum { ENTRY_COUNT = 0 FUNCTION_NAMES(COUNT_ONE) };
#undef COUNT_ONE

/* Any one entry type would do here. It is used for its size alone and nothing is called through
   it. */
typedef CK_RV(CK_CALL_SPEC *any_entry)(void);

_Static_assert(ENTRY_COUNT == 68, "68 entries are checked");
/* The memcpy conversions between function and object pointers below copy sizeof(void *) bytes,
   which holds a whole function pointer only while this is true. */
_Static_assert(sizeof(any_entry) == sizeof(void *), "function and object pointers have one size");
/* Taking the offset of the first entry counts any padding after the version, so the check holds
   for packed and naturally aligned structs alike. With 8-byte pointers and natural alignment it is
   8 + 68 * 8 = 552 bytes. Two swapped entries leave the size unchanged, which is why main compares
   addresses as well. */
_Static_assert(sizeof(CK_FUNCTION_LIST) == offsetof(CK_FUNCTION_LIST, C_Initialize) + 68 * sizeof(any_entry),
               "the list holds the version and 68 entries, nothing else");

#if defined(_WIN32)
typedef HMODULE library;
static library open_library(const char *path) { return LoadLibraryA(path); }
static void *find_symbol(library h, const char *name)
{
    FARPROC f = GetProcAddress(h, name);
    void *p;
    /* ISO C defines no cast between function and object pointers, so the bits are copied. A null
       result from GetProcAddress stays null. */
    memcpy(&p, &f, sizeof p);
    return p;
}
static void close_library(library h) { FreeLibrary(h); }
static const char *load_error(void) { return "LoadLibraryA failed"; }
#else
typedef void *library;
/* RTLD_NOW resolves the provider's own references at load time, so an unresolved function fails
   here with a message and not later in the middle of a call. RTLD_LOCAL keeps its symbols out of
   the lookup for libraries loaded afterwards. */
static library open_library(const char *path) { return dlopen(path, RTLD_NOW | RTLD_LOCAL); }
static void *find_symbol(library h, const char *name) { return dlsym(h, name); }
static void close_library(library h) { dlclose(h); }
/* dlerror describes the latest failure and clears it, so this must be called straight after the
   failed load, before another dl call. */
static const char *load_error(void) { return dlerror(); }
#endif

/* The entries the "PKCS 11" interface of version major.minor adds to the
 * 2.40 ones, checked against the symbols (the 2.40 entries of an interface
 * may be functions of their own: OpenSC's C_GetInfo reports the
 * interface's version); the number of mismatches, -1 when there is no such
 * list. */
static int check_interface(library h, unsigned major, unsigned minor)
{
    void *sym = find_symbol(h, "C_GetInterface");
    if (!sym) {
        printf("no C_GetInterface\n");
        return -1;
    }
    CK_C_GetInterface get_interface;
    memcpy(&get_interface, &sym, sizeof sym);
    CK_VERSION version = {(CK_BYTE)major, (CK_BYTE)minor};
    CK_INTERFACE_PTR iface = NULL;
    CK_RV rv = get_interface((CK_UTF8CHAR_PTR) "PKCS 11", &version, &iface, 0);
    if (rv != CKR_OK || !iface || !iface->pFunctionList) {
        printf("C_GetInterface for %u.%u returned 0x%lx and %s\n", major, minor, (unsigned long)rv,
               iface ? "an interface without a list" : "no interface");
        return -1;
    }
    /* Only the members the version has are read. */
    const CK_FUNCTION_LIST_3_2 *fl = iface->pFunctionList;
    if (fl->base.version.major != major || fl->base.version.minor != minor) {
        printf("the %u.%u interface's list says %u.%u\n", major, minor, fl->base.version.major,
               fl->base.version.minor);
        return -1;
    }
    int checked = 0, mismatches = 0;
#define CHECK_MEMBER(name, member)                                                                \
    {                                                                                             \
        void *entry;                                                                              \
        memcpy(&entry, &fl->member, sizeof entry);                                                \
        void *symbol = find_symbol(h, #name);                                                     \
        checked++;                                                                                \
        if (entry != symbol) {                                                                    \
            printf("%s: interface list entry at offset %u is %p, symbol is %p\n", #name,          \
                   (unsigned)offsetof(CK_FUNCTION_LIST_3_2, member), entry, symbol);              \
            mismatches++;                                                                         \
        }                                                                                         \
    }
#define CHECK_ADDED(name) CHECK_MEMBER(name, name)
    CK_NAMES_3_0(CHECK_ADDED)
    if (minor >= 2) {
        CK_NAMES_3_2(CHECK_ADDED)
    }
#undef CHECK_ADDED
#undef CHECK_MEMBER
    if (mismatches == 0)
        printf("%d entries of %u.%u match\n", checked, major, minor);
    return mismatches;
}

/* A fixed-width, blank-padded field as text, trailing blanks dropped. */
static void print_field(const char *label, const CK_UTF8CHAR *field, size_t size)
{
    /* The size is tested first, so an all-blank field ends at 0 without reading in front of the
       array. A field of 'a', 'b' and two blanks goes from 4 to 2. */
    while (size > 0 && field[size - 1] == ' ')
        size--;
    /* The field has no terminating NUL, so the precision is what keeps printf inside it. A
       precision argument must be an int, hence the cast. */
    printf("%s '%.*s'\n", label, (int)size, (const char *)field);
}

int main(int argc, char **argv)
{
    unsigned major = 0, minor = 0;
    if ((argc != 2 && argc != 3) || (argc == 3 && (sscanf(argv[2], "%u.%u", &major, &minor) != 2 || major != 3))) {
        fprintf(stderr, "usage: %s PROVIDER_PATH [3.0|3.2]\n", argv[0]);
        return 2;
    }
    library h = open_library(argv[1]);
    if (!h) {
        fprintf(stderr, "cannot load %s: %s\n", argv[1], load_error());
        return 2;
    }
    void *sym = find_symbol(h, "C_GetFunctionList");
    if (!sym) {
        fprintf(stderr, "%s has no C_GetFunctionList\n", argv[1]);
        close_library(h);
        return 2;
    }
    CK_C_GetFunctionList get_function_list;
    memcpy(&get_function_list, &sym, sizeof sym);
    CK_FUNCTION_LIST_PTR fl = NULL;
    CK_RV rv = get_function_list(&fl);
    if (rv != CKR_OK || !fl) {
        fprintf(stderr, "C_GetFunctionList returned 0x%lx and %s list\n", (unsigned long)rv, fl ? "a" : "no");
        close_library(h);
        return 2;
    }

    int mismatches = 0;
#define CHECK_ENTRY(name)                                                                         \
    {                                                                                             \
        void *entry;                                                                              \
        memcpy(&entry, &fl->name, sizeof entry);                                                  \
        void *symbol = find_symbol(h, #name);                                                     \
        if (entry != symbol) {                                                                    \
            printf("%s: list entry at offset %u is %p, symbol is %p\n", #name,                   \
                   (unsigned)offsetof(CK_FUNCTION_LIST, name), entry, symbol);                    \
            mismatches++;                                                                         \
        }                                                                                         \
    }
    FUNCTION_NAMES(CHECK_ENTRY)
#undef CHECK_ENTRY

    if (mismatches == 0)
        printf("%d entries match\n", ENTRY_COUNT);
    printf("function list version %u.%u\n", fl->version.major, fl->version.minor);

    if (argc == 3 && check_interface(h, major, minor) != 0)
        mismatches++;

    int failed = mismatches != 0;
    CK_C_INITIALIZE_ARGS args = {NULL, NULL, NULL, NULL, CKF_OS_LOCKING_OK, NULL};
    rv = fl->C_Initialize(&args);
    if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) {
        printf("C_Initialize returned 0x%lx\n", (unsigned long)rv);
        close_library(h);
        return 1;
    }
    CK_INFO info;
    memset(&info, 0, sizeof info);
    rv = fl->C_GetInfo(&info);
    if (rv == CKR_OK) {
        printf("cryptokiVersion %u.%u\n", info.cryptokiVersion.major, info.cryptokiVersion.minor);
        print_field("manufacturerID", info.manufacturerID, sizeof info.manufacturerID);
        print_field("libraryDescription", info.libraryDescription, sizeof info.libraryDescription);
        printf("libraryVersion %u.%u\n", info.libraryVersion.major, info.libraryVersion.minor);
    } else {
        printf("C_GetInfo returned 0x%lx\n", (unsigned long)rv);
        failed = 1;
    }
    rv = fl->C_Finalize(NULL);
    if (rv != CKR_OK) {
        printf("C_Finalize returned 0x%lx\n", (unsigned long)rv);
        failed = 1;
    }
    close_library(h);
    return failed ? 1 : 0;
}
