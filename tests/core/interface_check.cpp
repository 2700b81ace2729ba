/* Test driver for the 3.x interface a Load uses and for the calls made
 * through it (CPKCS11Lib::Forward3), against a real provider library. It
 * loads the provider, applies the steps given, and prints one fact per line;
 * tests/test_interfaces.py holds the expected lines. Run it under the
 * sanitizers too: a read past the end of a function list shows up there.
 *
 *   interface_check PROVIDER [STEP...]
 *
 * Steps, in order:
 *   offer=KEYS       the fake provider offers these interfaces (its
 *                    fake_set_interfaces, before the Load)
 *   claim=3.2        the fake's 2.x list claims 3.2 and ends where readable
 *                    memory does (before the Load)
 *   reserved=TEXT    loads with TEXT as C_Initialize's pReserved
 *   use=M.N          UseInterface(M.N); use=none: with no version
 *   call             one 3.0 entry (C_SessionCancel), one 3.2 entry
 *                    (C_EncapsulateKey) and the provider's counts of them
 * Lines: "load RV", "use RV", "interface none" or "interface M.N FLAGS",
 * "C_SessionCancel RV CALLS", "C_EncapsulateKey RV CALLS" (CALLS: the fake's
 * count of calls that reached it, "-" for another provider). */
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "pkcs11lib.h"

namespace {

typedef int (*CallCount)(const char *);

void *steering(void *handle, const char *name) { return handle ? dlsym(handle, name) : nullptr; }

void print_interface(CPKCS11Lib &lib) {
    ProviderInterface in;
    if (lib.InterfaceInUse(in))
        std::printf("interface %d.%d 0x%lx\n", in.version.major, in.version.minor, (unsigned long)in.flags);
    else
        std::printf("interface none\n");
}

void print_call(const char *name, CK_RV rv, CallCount count) {
    if (count)
        std::printf("%s 0x%lx %d\n", name, (unsigned long)rv, count(name));
    else
        std::printf("%s 0x%lx -\n", name, (unsigned long)rv);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: interface_check PROVIDER [STEP...]\n");
        return 2;
    }
    /* The fake's steering functions, in the instance the Load opens too. */
    void *own = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    CallCount count = reinterpret_cast<CallCount>(steering(own, "fake_call_count"));
    std::string reserved;
    bool withReserved = false;
    int step = 2;
    for (; step < argc; ++step) {
        const char *arg = argv[step];
        if (!std::strncmp(arg, "offer=", 6)) {
            typedef int (*Offer)(const char *);
            Offer offer = reinterpret_cast<Offer>(steering(own, "fake_set_interfaces"));
            if (!offer || offer(arg + 6)) return 3;
        } else if (!std::strcmp(arg, "claim=3.2")) {
            typedef void (*Version)(int, int);
            typedef int (*Guarded)(int);
            Version version = reinterpret_cast<Version>(steering(own, "fake_set_function_list_version"));
            Guarded guarded = reinterpret_cast<Guarded>(steering(own, "fake_set_guarded_function_list"));
            if (!version || !guarded || guarded(1)) return 3;
            version(3, 2);
        } else if (!std::strncmp(arg, "reserved=", 9)) {
            reserved = arg + 9;
            withReserved = true;
        } else {
            break;
        }
    }
    CPKCS11Lib lib;
    const CK_RV loaded = withReserved ? lib.LoadWithReserved(argv[1], reserved.c_str()) : lib.Load(argv[1]);
    std::printf("load 0x%lx\n", (unsigned long)loaded);
    for (; step < argc; ++step) {
        const char *arg = argv[step];
        if (!std::strncmp(arg, "use=", 4)) {
            CK_VERSION version = {0, 0};
            const bool given = std::strcmp(arg + 4, "none") != 0;
            if (given) {
                version.major = (CK_BYTE)std::atoi(arg + 4);
                const char *dot = std::strchr(arg + 4, '.');
                version.minor = (CK_BYTE)(dot ? std::atoi(dot + 1) : 0);
            }
            std::printf("use 0x%lx\n", (unsigned long)lib.UseInterface(given ? &version : nullptr, 0));
        } else if (!std::strcmp(arg, "call")) {
            print_interface(lib);
            print_call("C_SessionCancel", lib.Forward3(&CK_FUNCTION_LIST_3_2::C_SessionCancel,
                                                       [](CK_FUNCTION_LIST_3_2 &f) { return f.C_SessionCancel(1, 0); }),
                       count);
            CK_MECHANISM mechanism = {0x17, nullptr, 0};
            CK_ULONG size = 0;
            CK_OBJECT_HANDLE key = 0;
            print_call("C_EncapsulateKey",
                       lib.Forward3(&CK_FUNCTION_LIST_3_2::C_EncapsulateKey,
                                    [&](CK_FUNCTION_LIST_3_2 &f) {
                                        return f.C_EncapsulateKey(1, &mechanism, 2, nullptr, 0, nullptr, &size, &key);
                                    }),
                       count);
        } else {
            std::fprintf(stderr, "unknown step %s\n", arg);
            return 2;
        }
    }
    lib.Unload();
    /* `own` stays open: a leak report then names the provider's frames. */
    return 0;
}
