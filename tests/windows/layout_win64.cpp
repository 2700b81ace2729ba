/* Compiled (not run) for 64-bit Windows by test_windows_build.py: one-byte
 * packing as on 32-bit Windows, CK_ULONG still 32 bits (LLP64), pointers of
 * 64 bits. These are the sizes the module publishes on that platform. */
#include "pkcs11_defs.h"

static_assert(sizeof(CK_ULONG) == 4 && sizeof(void *) == 8, "CK_ULONG 32 bits, pointers 64 bits");
static_assert(CK_OBJECT_HANDLE_LENGTH == 4, "CK_OBJECT_HANDLE");
static_assert(CK_GCM_PARAMS_LENGTH == 32, "CK_GCM_PARAMS");
static_assert(CK_AES_CTR_PARAMS_LENGTH == 20, "CK_AES_CTR_PARAMS");
static_assert(CK_RSA_PKCS_OAEP_PARAMS_LENGTH == 24, "CK_RSA_PKCS_OAEP_PARAMS");
static_assert(CK_RSA_PKCS_PSS_PARAMS_LENGTH == 12, "CK_RSA_PKCS_PSS_PARAMS");
static_assert(CK_ECDH1_DERIVE_PARAMS_LENGTH == 28, "CK_ECDH1_DERIVE_PARAMS");
static_assert(CK_KEY_DERIVATION_STRING_DATA_LENGTH == 12, "CK_KEY_DERIVATION_STRING_DATA");
static_assert(CK_EXTRACT_PARAMS_LENGTH == 4, "CK_EXTRACT_PARAMS");
static_assert(CK_EDDSA_PARAMS_LENGTH == 13, "CK_EDDSA_PARAMS");
static_assert(sizeof(CK_INFO) == 72 && sizeof(CK_ATTRIBUTE) == 16 && sizeof(CK_MECHANISM) == 16, "records");
static_assert(sizeof(CK_FUNCTION_LIST) == 2 + 68 * 8, "function list: version and 68 entries");
