/* Compiled (not run) by test_windows_build.py, once for 32-bit and once for
 * 64-bit Windows: the structures are packed to one byte there and CK_ULONG
 * stays 32 bits (LLP64), so only the pointers differ between the two. These
 * are the sizes the module publishes on each. */
#include "pkcs11_defs.h"

#ifdef _WIN64
#define WIN32_OR_64(w32, w64) (w64)
#else
#define WIN32_OR_64(w32, w64) (w32)
#endif

static_assert(sizeof(CK_ULONG) == 4 && sizeof(void *) == WIN32_OR_64(4, 8), "CK_ULONG 32 bits on Windows");
static_assert(CK_OBJECT_HANDLE_LENGTH == 4, "CK_OBJECT_HANDLE");
static_assert(CK_GCM_PARAMS_LENGTH == WIN32_OR_64(24, 32), "CK_GCM_PARAMS");
static_assert(CK_AES_CTR_PARAMS_LENGTH == 20, "CK_AES_CTR_PARAMS");
static_assert(CK_RSA_PKCS_OAEP_PARAMS_LENGTH == WIN32_OR_64(20, 24), "CK_RSA_PKCS_OAEP_PARAMS");
static_assert(CK_RSA_PKCS_PSS_PARAMS_LENGTH == 12, "CK_RSA_PKCS_PSS_PARAMS");
static_assert(CK_ECDH1_DERIVE_PARAMS_LENGTH == WIN32_OR_64(20, 28), "CK_ECDH1_DERIVE_PARAMS");
static_assert(CK_KEY_DERIVATION_STRING_DATA_LENGTH == WIN32_OR_64(8, 12), "CK_KEY_DERIVATION_STRING_DATA");
static_assert(CK_EXTRACT_PARAMS_LENGTH == 4, "CK_EXTRACT_PARAMS");
static_assert(CK_EDDSA_PARAMS_LENGTH == WIN32_OR_64(9, 13), "CK_EDDSA_PARAMS");
static_assert(sizeof(CK_INFO) == 72 && sizeof(CK_ATTRIBUTE) == WIN32_OR_64(12, 16) &&
                  sizeof(CK_MECHANISM) == WIN32_OR_64(12, 16), "records");
static_assert(sizeof(CK_FUNCTION_LIST) == 2 + 68 * WIN32_OR_64(4, 8), "function list: version and 68 entries");
