/* The PKCS#11 3.0 and 3.2 definitions beside pkcs11_defs.h (which has the
 * 2.40 function list): interfaces, the 3.0 and 3.2 function lists (the 68
 * entries of 2.40, then the 24 of 3.0, then the 12 of 3.2, in the standard's
 * order), and the records the message functions and the 3.2 functions take;
 * CK_GCM_MESSAGE_PARAMS is in pkcs11_defs.h.
 *
 * The same layout rules as pkcs11_defs.h: one-byte packing on Windows,
 * the natural C layout elsewhere. */
#ifndef PKCS11_LOWLEVEL_PKCS11_3X_DEFS_H
#define PKCS11_LOWLEVEL_PKCS11_3X_DEFS_H

#include <stddef.h>

#include "pkcs11_defs.h"

#if defined(_WIN32)
#pragma pack(push, cryptoki, 1)
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef CK_ULONG CK_HEDGE_TYPE;
typedef CK_ULONG CK_SESSION_VALIDATION_FLAGS_TYPE;
typedef CK_FLAGS CK_PTR CK_FLAGS_PTR;

/* Interfaces: a name, a function list whose first member is its CK_VERSION,
 * and flags. */
typedef struct CK_INTERFACE {
    CK_UTF8CHAR_PTR pInterfaceName;
    CK_VOID_PTR pFunctionList;
    CK_FLAGS flags;
} CK_INTERFACE;
typedef CK_INTERFACE CK_PTR CK_INTERFACE_PTR;
typedef CK_INTERFACE_PTR CK_PTR CK_INTERFACE_PTR_PTR;

/* Message-based AEAD parameters (CK_GCM_MESSAGE_PARAMS and
 * CK_GENERATOR_FUNCTION are in pkcs11_defs.h). */
typedef struct CK_CCM_MESSAGE_PARAMS {
    CK_ULONG ulDataLen;
    CK_BYTE_PTR pNonce;
    CK_ULONG ulNonceLen;
    CK_ULONG ulNonceFixedBits;
    CK_GENERATOR_FUNCTION nonceGenerator;
    CK_BYTE_PTR pMAC;
    CK_ULONG ulMACLen;
} CK_CCM_MESSAGE_PARAMS;

/* The tag is always 16 bytes. */
typedef struct CK_SALSA20_CHACHA20_POLY1305_MSG_PARAMS {
    CK_BYTE_PTR pNonce;
    CK_ULONG ulNonceLen;
    CK_BYTE_PTR pTag;
} CK_SALSA20_CHACHA20_POLY1305_MSG_PARAMS;

/* The signature context of the lattice and hash-based signatures. */
typedef struct CK_SIGN_ADDITIONAL_CONTEXT {
    CK_HEDGE_TYPE hedgeVariant;
    CK_BYTE_PTR pContext;
    CK_ULONG ulContextLen;
} CK_SIGN_ADDITIONAL_CONTEXT;

/* What C_AsyncComplete reports of a finished call. */
typedef struct CK_ASYNC_DATA {
    CK_ULONG ulVersion;
    CK_BYTE_PTR pValue;
    CK_ULONG ulValue;
    CK_OBJECT_HANDLE hObject;
    CK_OBJECT_HANDLE hAdditionalObject;
} CK_ASYNC_DATA;
typedef CK_ASYNC_DATA CK_PTR CK_ASYNC_DATA_PTR;

/* The 2.40 entries, the 3.0 entries after them, then the 3.2 ones. Each
 * list repeats the members, so that a 3.x list can be read through the 2.40
 * definition (the first 68 entries are at the same offsets). */
#define CK_ENTRY(name, args) CK_DECLARE_FUNCTION_POINTER(CK_RV, name) args

/* The five message functions of encryption (Op Encrypt, from Plaintext to
 * Ciphertext) or decryption (Decrypt, the other way): C_MessageEncryptInit,
 * C_EncryptMessage, C_EncryptMessageBegin, C_EncryptMessageNext,
 * C_MessageEncryptFinal, with the arguments named as in the standard. */
#define CK_MESSAGE_CIPHER_ENTRIES(Op, In, Out)                                                                  \
    CK_ENTRY(C_Message##Op##Init, (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,                  \
                                   CK_OBJECT_HANDLE hKey));                                                    \
    CK_ENTRY(C_##Op##Message, (CK_SESSION_HANDLE hSession, CK_VOID_PTR pParameter, CK_ULONG ulParameterLen,  \
                               CK_BYTE_PTR pAssociatedData, CK_ULONG ulAssociatedDataLen, CK_BYTE_PTR p##In,   \
                               CK_ULONG ul##In##Len, CK_BYTE_PTR p##Out, CK_ULONG_PTR pul##Out##Len));        \
    CK_ENTRY(C_##Op##MessageBegin, (CK_SESSION_HANDLE hSession, CK_VOID_PTR pParameter,                      \
                                    CK_ULONG ulParameterLen, CK_BYTE_PTR pAssociatedData,                      \
                                    CK_ULONG ulAssociatedDataLen));                                            \
    CK_ENTRY(C_##Op##MessageNext, (CK_SESSION_HANDLE hSession, CK_VOID_PTR pParameter, CK_ULONG ulParameterLen, \
                                   CK_BYTE_PTR p##In##Part, CK_ULONG ul##In##PartLen, CK_BYTE_PTR p##Out##Part, \
                                   CK_ULONG_PTR pul##Out##PartLen, CK_FLAGS flags));                           \
    CK_ENTRY(C_Message##Op##Final, (CK_SESSION_HANDLE hSession))

/* The same for signing (Op Sign, the signature's length written through a
 * pointer) and verification (Verify, the length given). */
#define CK_MESSAGE_SIGN_ENTRIES(Op, LengthType, length)                                                        \
    CK_ENTRY(C_Message##Op##Init, (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,                  \
                                   CK_OBJECT_HANDLE hKey));                                                    \
    CK_ENTRY(C_##Op##Message, (CK_SESSION_HANDLE hSession, CK_VOID_PTR pParameter, CK_ULONG ulParameterLen,  \
                               CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature, LengthType length)); \
    CK_ENTRY(C_##Op##MessageBegin, (CK_SESSION_HANDLE hSession, CK_VOID_PTR pParameter, CK_ULONG ulParameterLen)); \
    CK_ENTRY(C_##Op##MessageNext, (CK_SESSION_HANDLE hSession, CK_VOID_PTR pParameter, CK_ULONG ulParameterLen, \
                                   CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,              \
                                   LengthType length));                                                        \
    CK_ENTRY(C_Message##Op##Final, (CK_SESSION_HANDLE hSession))

#define CK_ENTRIES_3_0                                                                                         \
    CK_ENTRY(C_GetInterfaceList, (CK_INTERFACE_PTR pInterfacesList, CK_ULONG_PTR pulCount));                  \
    CK_ENTRY(C_GetInterface, (CK_UTF8CHAR_PTR pInterfaceName, CK_VERSION_PTR pVersion,                        \
                              CK_INTERFACE_PTR_PTR ppInterface, CK_FLAGS flags));                              \
    CK_ENTRY(C_LoginUser, (CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin,           \
                           CK_ULONG ulPinLen, CK_UTF8CHAR_PTR pUsername, CK_ULONG ulUsernameLen));            \
    CK_ENTRY(C_SessionCancel, (CK_SESSION_HANDLE hSession, CK_FLAGS flags));                                 \
    CK_MESSAGE_CIPHER_ENTRIES(Encrypt, Plaintext, Ciphertext);                                               \
    CK_MESSAGE_CIPHER_ENTRIES(Decrypt, Ciphertext, Plaintext);                                               \
    CK_MESSAGE_SIGN_ENTRIES(Sign, CK_ULONG_PTR, pulSignatureLen);                                            \
    CK_MESSAGE_SIGN_ENTRIES(Verify, CK_ULONG, ulSignatureLen)

#define CK_ENTRIES_3_2                                                                                         \
    CK_ENTRY(C_EncapsulateKey, (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,                     \
                                CK_OBJECT_HANDLE hPublicKey, CK_ATTRIBUTE_PTR pTemplate,                       \
                                CK_ULONG ulAttributeCount, CK_BYTE_PTR pCiphertext,                            \
                                CK_ULONG_PTR pulCiphertextLen, CK_OBJECT_HANDLE_PTR phKey));                   \
    CK_ENTRY(C_DecapsulateKey, (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,                     \
                                CK_OBJECT_HANDLE hPrivateKey, CK_ATTRIBUTE_PTR pTemplate,                      \
                                CK_ULONG ulAttributeCount, CK_BYTE_PTR pCiphertext, CK_ULONG ulCiphertextLen,  \
                                CK_OBJECT_HANDLE_PTR phKey));                                                  \
    CK_ENTRY(C_VerifySignatureInit, (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,                \
                                     CK_OBJECT_HANDLE hKey, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen)); \
    CK_ENTRY(C_VerifySignature, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen));        \
    CK_ENTRY(C_VerifySignatureUpdate, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen));  \
    CK_ENTRY(C_VerifySignatureFinal, (CK_SESSION_HANDLE hSession));                                          \
    CK_ENTRY(C_GetSessionValidationFlags, (CK_SESSION_HANDLE hSession, CK_SESSION_VALIDATION_FLAGS_TYPE type, \
                                           CK_FLAGS_PTR pFlags));                                              \
    CK_ENTRY(C_AsyncComplete, (CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pFunctionName,                    \
                               CK_ASYNC_DATA_PTR pResult));                                                    \
    CK_ENTRY(C_AsyncGetID, (CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pFunctionName, CK_ULONG_PTR pulID)); \
    CK_ENTRY(C_AsyncJoin, (CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pFunctionName, CK_ULONG ulID,         \
                           CK_BYTE_PTR pData, CK_ULONG ulData));                                               \
    CK_ENTRY(C_WrapKeyAuthenticated, (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,               \
                                      CK_OBJECT_HANDLE hWrappingKey, CK_OBJECT_HANDLE hKey,                    \
                                      CK_BYTE_PTR pAssociatedData, CK_ULONG ulAssociatedDataLen,               \
                                      CK_BYTE_PTR pWrappedKey, CK_ULONG_PTR pulWrappedKeyLen));                \
    CK_ENTRY(C_UnwrapKeyAuthenticated, (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,             \
                                        CK_OBJECT_HANDLE hUnwrappingKey, CK_BYTE_PTR pWrappedKey,              \
                                        CK_ULONG ulWrappedKeyLen, CK_ATTRIBUTE_PTR pTemplate,                  \
                                        CK_ULONG ulAttributeCount, CK_BYTE_PTR pAssociatedData,                \
                                        CK_ULONG ulAssociatedDataLen, CK_OBJECT_HANDLE_PTR phKey))

/* The 2.40 members without the version, taken from CK_FUNCTION_LIST itself:
 * a 3.x list starts with a CK_FUNCTION_LIST. */
typedef struct CK_FUNCTION_LIST_3_0 {
    CK_FUNCTION_LIST base;
    CK_ENTRIES_3_0;
} CK_FUNCTION_LIST_3_0;

typedef struct CK_FUNCTION_LIST_3_2 {
    CK_FUNCTION_LIST base;
    CK_ENTRIES_3_0;
    CK_ENTRIES_3_2;
} CK_FUNCTION_LIST_3_2;

typedef CK_FUNCTION_LIST_3_0 CK_PTR CK_FUNCTION_LIST_3_0_PTR;
typedef CK_FUNCTION_LIST_3_2 CK_PTR CK_FUNCTION_LIST_3_2_PTR;

#undef CK_ENTRY

typedef CK_DECLARE_FUNCTION_POINTER(CK_RV, CK_C_GetInterfaceList)(CK_INTERFACE_PTR pInterfacesList,
                                                                  CK_ULONG_PTR pulCount);
typedef CK_DECLARE_FUNCTION_POINTER(CK_RV, CK_C_GetInterface)(CK_UTF8CHAR_PTR pInterfaceName,
                                                              CK_VERSION_PTR pVersion,
                                                              CK_INTERFACE_PTR_PTR ppInterface, CK_FLAGS flags);

#ifdef __cplusplus
}
#endif

#if defined(_WIN32)
#pragma pack(pop, cryptoki)
#endif

#ifdef __cplusplus
#define CK_STATIC_ASSERT static_assert
#else
#define CK_STATIC_ASSERT _Static_assert
#endif
/* No padding in the records: every member is pointer- or CK_ULONG-sized,
 * aligned to its size on Linux, packed on Windows (where a CK_ULONG is
 * four bytes and would otherwise leave a gap before a 64-bit pointer). */
#define CK_RECORD_SIZE(pointers, ulongs) ((pointers) * sizeof(CK_VOID_PTR) + (ulongs) * sizeof(CK_ULONG))
CK_STATIC_ASSERT(sizeof(CK_INTERFACE) == CK_RECORD_SIZE(2, 1), "CK_INTERFACE layout");
CK_STATIC_ASSERT(sizeof(CK_GCM_MESSAGE_PARAMS) == CK_RECORD_SIZE(2, 4), "CK_GCM_MESSAGE_PARAMS layout");
CK_STATIC_ASSERT(sizeof(CK_CCM_MESSAGE_PARAMS) == CK_RECORD_SIZE(2, 5), "CK_CCM_MESSAGE_PARAMS layout");
CK_STATIC_ASSERT(sizeof(CK_SALSA20_CHACHA20_POLY1305_MSG_PARAMS) == CK_RECORD_SIZE(2, 1),
               "CK_SALSA20_CHACHA20_POLY1305_MSG_PARAMS layout");
CK_STATIC_ASSERT(sizeof(CK_SIGN_ADDITIONAL_CONTEXT) == CK_RECORD_SIZE(1, 2), "CK_SIGN_ADDITIONAL_CONTEXT layout");
CK_STATIC_ASSERT(sizeof(CK_ASYNC_DATA) == CK_RECORD_SIZE(1, 4), "CK_ASYNC_DATA layout");
CK_STATIC_ASSERT(offsetof(CK_GCM_MESSAGE_PARAMS, pTag) == CK_RECORD_SIZE(1, 3), "CK_GCM_MESSAGE_PARAMS.pTag");
#undef CK_RECORD_SIZE

/* A 3.x list is a 2.40 list followed by more entries. */
CK_STATIC_ASSERT(offsetof(CK_FUNCTION_LIST_3_2, C_GetInterfaceList) == sizeof(CK_FUNCTION_LIST),
               "the 3.0 entries follow the 2.40 ones");
CK_STATIC_ASSERT(sizeof(CK_FUNCTION_LIST_3_0) == sizeof(CK_FUNCTION_LIST) + 24 * sizeof(CK_NOTIFY),
               "CK_FUNCTION_LIST_3_0 has 92 entries");
CK_STATIC_ASSERT(sizeof(CK_FUNCTION_LIST_3_2) == sizeof(CK_FUNCTION_LIST) + 36 * sizeof(CK_NOTIFY),
               "CK_FUNCTION_LIST_3_2 has 104 entries");

#undef CK_STATIC_ASSERT

#endif
