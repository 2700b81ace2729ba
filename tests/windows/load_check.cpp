/* Run under Wine by test_windows_build.py: loads the path given on the
 * command line with CPKCS11Lib::Load and prints the code it returns, after
 * whatever line the loader printed itself. */
#include <cstdio>

#include "pkcs11lib.h"

int main(int argc, char **argv) {
    if (argc != 2) return 2;
    CPKCS11Lib lib;
    long rv = static_cast<long>(lib.Load(argv[1]));
    std::printf("Load returned %ld\n", rv);
    std::fflush(stdout);
    lib.Unload();
    return 0;
}
