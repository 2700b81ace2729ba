/* Compiled (not run) for 32-bit Windows by test_windows_build.py: the
 * structures are packed to one byte there, and these are the sizes the
 * module publishes on that platform. */
#include "pkcs11_defs.h"

static_assert(sizeof(CK_ULONG) == 4, "CK_ULONG is 32 bits on Windows");
static_assert(CK_OBJECT_HANDLE_LENGTH == 4, "CK_OBJECT_HANDLE");
static_assert(CK_GCM_PARAMS_LENGTH == 24, "CK_GCM_PARAMS");
static_assert(CK_AES_CTR_PARAMS_LENGTH == 20, "CK_AES_CTR_PARAMS");
static_assert(CK_RSA_PKCS_OAEP_PARAMS_LENGTH == 20, "CK_RSA_PKCS_OAEP_PARAMS");
static_assert(CK_RSA_PKCS_PSS_PARAMS_LENGTH == 12, "CK_RSA_PKCS_PSS_PARAMS");
static_assert(CK_ECDH1_DERIVE_PARAMS_LENGTH == 20, "CK_ECDH1_DERIVE_PARAMS");
static_assert(CK_KEY_DERIVATION_STRING_DATA_LENGTH == 8, "CK_KEY_DERIVATION_STRING_DATA");
static_assert(CK_EXTRACT_PARAMS_LENGTH == 4, "CK_EXTRACT_PARAMS");
static_assert(CK_EDDSA_PARAMS_LENGTH == 9, "CK_EDDSA_PARAMS");
static_assert(sizeof(CK_INFO) == 72 && sizeof(CK_ATTRIBUTE) == 12 && sizeof(CK_MECHANISM) == 12, "records");
static_assert(sizeof(CK_FUNCTION_LIST) == 2 + 68 * 4, "function list: version and 68 entries");
