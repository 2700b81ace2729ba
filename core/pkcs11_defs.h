/* PKCS#11 3.0 definitions used by the library core and the test providers:
 * scalar types, the structures the module passes to a provider, and the
 * CK_FUNCTION_LIST in the standard's order. Constant values come from the
 * generated pkcs11_constants.h (built from tables/constants.tsv), included at
 * the end so that the structure-size constants can use sizeof.
 *
 * On Windows PKCS#11 structures are packed to one byte and functions use the
 * platform's calling convention; elsewhere the natural C layout applies. */
#ifndef PKCS11_LOWLEVEL_PKCS11_DEFS_H
#define PKCS11_LOWLEVEL_PKCS11_DEFS_H

#if defined(_WIN32)
/* The convention becomes part of every function pointer type below, so calls and callbacks agree
   on who clears the stack. On 32-bit Windows a mismatch would corrupt the stack. */
#define CK_CALL_SPEC __cdecl
#pragma pack(push, cryptoki, 1)
#else
#define CK_CALL_SPEC
#endif

#define CK_PTR *
/* Leaves the parameter list to the user of the macro: CK_DECLARE_FUNCTION_POINTER(CK_RV, X)(int a)
   becomes CK_RV(CK_CALL_SPEC * X)(int a). After typedef that names a type, inside a struct it
   declares a member. */
#define CK_DECLARE_FUNCTION_POINTER(returnType, name) returnType(CK_CALL_SPEC CK_PTR name)
#ifndef NULL_PTR
#define NULL_PTR 0
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Scalar types */
typedef unsigned char CK_BYTE;
/* Unsigned, unlike plain char on many platforms, so C strings need a cast on the way in and out,
   as CPKCS11Lib::GetInterface does for the interface name. */
typedef CK_BYTE CK_CHAR;
typedef CK_BYTE CK_UTF8CHAR;
typedef CK_BYTE CK_BBOOL;
/* Four bytes on Windows, eight on 64-bit Linux, and nearly every scalar below follows it. An
   all-ones value such as the (CK_RV)-1 returned by CPKCS11Lib::LoadWith therefore has a different
   width on each platform; compare it with a cast, not with a fixed 32-bit literal. */
typedef unsigned long int CK_ULONG;
typedef long int CK_LONG;
typedef CK_ULONG CK_FLAGS;

/* The star is inside the typedef, so const CK_BYTE_PTR makes the pointer constant and not the
   bytes. Callers holding const data have to cast the const away. */
typedef CK_BYTE CK_PTR CK_BYTE_PTR;
typedef CK_CHAR CK_PTR CK_CHAR_PTR;
typedef CK_UTF8CHAR CK_PTR CK_UTF8CHAR_PTR;
typedef CK_ULONG CK_PTR CK_ULONG_PTR;
typedef void CK_PTR CK_VOID_PTR;
typedef CK_VOID_PTR CK_PTR CK_VOID_PTR_PTR;

/* The names from here to CK_GENERATOR_FUNCTION are plain aliases of CK_ULONG or pointers to them.
   The compiler cannot tell a slot ID from a session or object handle, so arguments passed in the
   wrong order still compile. */
typedef CK_ULONG CK_RV;
typedef CK_ULONG CK_NOTIFICATION;
typedef CK_ULONG CK_SLOT_ID;
typedef CK_SLOT_ID CK_PTR CK_SLOT_ID_PTR;
typedef CK_ULONG CK_SESSION_HANDLE;
typedef CK_SESSION_HANDLE CK_PTR CK_SESSION_HANDLE_PTR;
typedef CK_ULONG CK_USER_TYPE;
typedef CK_ULONG CK_STATE;
typedef CK_ULONG CK_OBJECT_HANDLE;
typedef CK_OBJECT_HANDLE CK_PTR CK_OBJECT_HANDLE_PTR;
typedef CK_ULONG CK_OBJECT_CLASS;
typedef CK_ULONG CK_HW_FEATURE_TYPE;
typedef CK_ULONG CK_KEY_TYPE;
typedef CK_ULONG CK_CERTIFICATE_TYPE;
typedef CK_ULONG CK_ATTRIBUTE_TYPE;
typedef CK_ULONG CK_MECHANISM_TYPE;
typedef CK_MECHANISM_TYPE CK_PTR CK_MECHANISM_TYPE_PTR;
typedef CK_ULONG CK_RSA_PKCS_MGF_TYPE;
typedef CK_ULONG CK_RSA_PKCS_OAEP_SOURCE_TYPE;
typedef CK_ULONG CK_EC_KDF_TYPE;
typedef CK_ULONG CK_EXTRACT_PARAMS;
typedef CK_ULONG CK_GENERATOR_FUNCTION;

/* Information records */
typedef struct CK_VERSION {
    /* Version 2.40 is held as major 2, minor 40, and 3.0 as major 3, minor 0; compare major first,
       then minor. */
    CK_BYTE major;
    CK_BYTE minor;
} CK_VERSION;
typedef CK_VERSION CK_PTR CK_VERSION_PTR;

/* The leading two-byte version makes the layout depend on packing. With one-byte packing flags is
   at offset 34 and the record takes 72 bytes; on 64-bit Linux flags moves to 40 and the size is
   88. */
typedef struct CK_INFO {
    CK_VERSION cryptokiVersion;
    /* Text fields in these records have a fixed width, are padded with blanks and carry no
       terminating zero. Read them by array size and trim the end; strlen would run into the next
       field. */
    CK_UTF8CHAR manufacturerID[32];
    CK_FLAGS flags;
    CK_UTF8CHAR libraryDescription[32];
    CK_VERSION libraryVersion;
} CK_INFO;
typedef CK_INFO CK_PTR CK_INFO_PTR;

typedef struct CK_SLOT_INFO {
    CK_UTF8CHAR slotDescription[64];
    CK_UTF8CHAR manufacturerID[32];
    CK_FLAGS flags;
    CK_VERSION hardwareVersion;
    CK_VERSION firmwareVersion;
} CK_SLOT_INFO;
typedef CK_SLOT_INFO CK_PTR CK_SLOT_INFO_PTR;

/* The four text fields fill 96 bytes, so flags needs no padding on any platform. Then come eleven
   CK_ULONGs, the versions and the time: 160 bytes on Windows, and 204 rounded up to 208 on 64-bit
   Linux. */
typedef struct CK_TOKEN_INFO {
    CK_UTF8CHAR label[32];
    CK_UTF8CHAR manufacturerID[32];
    CK_UTF8CHAR model[16];
    CK_CHAR serialNumber[16];
    CK_FLAGS flags;
    /* The session and memory figures may hold CK_UNAVAILABLE_INFORMATION (all bits set) instead of
       a number, and a maximum session count of 0 means no practical limit. Test for both before
       doing arithmetic. */
    CK_ULONG ulMaxSessionCount;
    CK_ULONG ulSessionCount;
    CK_ULONG ulMaxRwSessionCount;
    CK_ULONG ulRwSessionCount;
    CK_ULONG ulMaxPinLen;
    CK_ULONG ulMinPinLen;
    CK_ULONG ulTotalPublicMemory;
    CK_ULONG ulFreePublicMemory;
    CK_ULONG ulTotalPrivateMemory;
    CK_ULONG ulFreePrivateMemory;
    CK_VERSION hardwareVersion;
    CK_VERSION firmwareVersion;
    CK_CHAR utcTime[16];
} CK_TOKEN_INFO;
typedef CK_TOKEN_INFO CK_PTR CK_TOKEN_INFO_PTR;

typedef struct CK_SESSION_INFO {
    CK_SLOT_ID slotID;
    CK_STATE state;
    CK_FLAGS flags;
    CK_ULONG ulDeviceError;
} CK_SESSION_INFO;
typedef CK_SESSION_INFO CK_PTR CK_SESSION_INFO_PTR;

/* Eight ASCII digits without separators or a terminator, for example "2024", "01", "31". Byte
   arrays alone need no alignment, so the size is 8 on every platform. */
typedef struct CK_DATE {
    CK_CHAR year[4];
    CK_CHAR month[2];
    CK_CHAR day[2];
} CK_DATE;

typedef struct CK_MECHANISM_INFO {
    /* The unit, bits or bytes, depends on the mechanism, so sizes of different mechanisms cannot
       be compared directly. */
    CK_ULONG ulMinKeySize;
    CK_ULONG ulMaxKeySize;
    CK_FLAGS flags;
} CK_MECHANISM_INFO;
typedef CK_MECHANISM_INFO CK_PTR CK_MECHANISM_INFO_PTR;

/* Attributes and mechanisms */
typedef struct CK_ATTRIBUTE {
    CK_ATTRIBUTE_TYPE type;
    /* For C_GetAttributeValue a null pointer asks for the length only. Otherwise it must point to
       a caller's buffer of ulValueLen bytes. */
    CK_VOID_PTR pValue;
    /* Input and output: the provider replaces it with the actual length, or with all bits set when
       the attribute cannot be given. Check for that value before allocating from it. */
    CK_ULONG ulValueLen;
} CK_ATTRIBUTE;
typedef CK_ATTRIBUTE CK_PTR CK_ATTRIBUTE_PTR;

typedef struct CK_MECHANISM {
    CK_MECHANISM_TYPE mechanism;
    /* Points to the parameter record the mechanism expects, such as those below, with its sizeof
       in ulParameterLen. A record built with other packing has another size and offsets, so the
       provider would reject or misread it. */
    CK_VOID_PTR pParameter;
    CK_ULONG ulParameterLen;
} CK_MECHANISM;
typedef CK_MECHANISM CK_PTR CK_MECHANISM_PTR;

/* Mechanism parameter records */
typedef struct CK_GCM_PARAMS {
    CK_BYTE_PTR pIv;
    CK_ULONG ulIvLen;
    /* The IV length once more in bits: a 12-byte IV has ulIvLen 12 and ulIvBits 96. */
    CK_ULONG ulIvBits;
    CK_BYTE_PTR pAAD;
    CK_ULONG ulAADLen;
    CK_ULONG ulTagBits;
} CK_GCM_PARAMS;

typedef struct CK_AES_CTR_PARAMS {
    /* How many low-order bits of cb count up per block; the others stay fixed. With 32, the last 4
       bytes count and the first 12 are the nonce, so the counter repeats after 2^32 blocks of 16
       bytes. */
    CK_ULONG ulCounterBits;
    CK_BYTE cb[16];
} CK_AES_CTR_PARAMS;

typedef struct CK_RSA_PKCS_OAEP_PARAMS {
    CK_MECHANISM_TYPE hashAlg;
    CK_RSA_PKCS_MGF_TYPE mgf;
    CK_RSA_PKCS_OAEP_SOURCE_TYPE source;
    CK_VOID_PTR pSourceData;
    CK_ULONG ulSourceDataLen;
} CK_RSA_PKCS_OAEP_PARAMS;

typedef struct CK_RSA_PKCS_PSS_PARAMS {
    CK_MECHANISM_TYPE hashAlg;
    CK_RSA_PKCS_MGF_TYPE mgf;
    /* Salt length in bytes, not bits. A 2048-bit key with a 32-byte hash leaves room for at most
       256 - 32 - 2 = 222. */
    CK_ULONG sLen;
} CK_RSA_PKCS_PSS_PARAMS;

typedef struct CK_ECDH1_DERIVE_PARAMS {
    CK_EC_KDF_TYPE kdf;
    /* Here each length comes before its pointer, the reverse of the GCM record, which matters to
       positional initialisers. */
    CK_ULONG ulSharedDataLen;
    CK_BYTE_PTR pSharedData;
    CK_ULONG ulPublicDataLen;
    CK_BYTE_PTR pPublicData;
} CK_ECDH1_DERIVE_PARAMS;

typedef struct CK_KEY_DERIVATION_STRING_DATA {
    CK_BYTE_PTR pData;
    CK_ULONG ulLen;
} CK_KEY_DERIVATION_STRING_DATA;

typedef struct CK_EDDSA_PARAMS {
    /* A single byte ahead of a CK_ULONG, so natural layout inserts padding: 24 bytes on 64-bit
       Linux against 13 on packed 64-bit Windows. Clear the record before filling it if its bytes
       are ever compared or copied. */
    CK_BBOOL phFlag;
    CK_ULONG ulContextDataLen;
    CK_BYTE_PTR pContextData;
} CK_EDDSA_PARAMS;

/* The parameter of one message of the message-based AES-GCM functions; the
 * provider may write the IV (ivGenerator) and writes the tag on encryption. */
typedef struct CK_GCM_MESSAGE_PARAMS {
    CK_BYTE_PTR pIv;
    CK_ULONG ulIvLen;
    /* The leading bits of the IV that a generator must keep. For a 96-bit IV with 32 fixed bits,
       64 bits are left to generate. */
    CK_ULONG ulIvFixedBits;
    CK_GENERATOR_FUNCTION ivGenerator;
    /* The tag travels outside the ciphertext, in a caller's buffer of ulTagBits / 8 bytes (128
       gives 16). It is output when encrypting and input when decrypting, so the buffer has to
       outlive the call. */
    CK_BYTE_PTR pTag;
    CK_ULONG ulTagBits;
} CK_GCM_MESSAGE_PARAMS;

/* Initialisation */
typedef CK_DECLARE_FUNCTION_POINTER(CK_RV, CK_CREATEMUTEX)(CK_VOID_PTR_PTR ppMutex);
typedef CK_DECLARE_FUNCTION_POINTER(CK_RV, CK_DESTROYMUTEX)(CK_VOID_PTR pMutex);
typedef CK_DECLARE_FUNCTION_POINTER(CK_RV, CK_LOCKMUTEX)(CK_VOID_PTR pMutex);
typedef CK_DECLARE_FUNCTION_POINTER(CK_RV, CK_UNLOCKMUTEX)(CK_VOID_PTR pMutex);
/* Besides typing the C_OpenSession callback, it serves pkcs11_3x_defs.h as the size of one
   function list entry in the layout assertions. */
typedef CK_DECLARE_FUNCTION_POINTER(CK_RV, CK_NOTIFY)(CK_SESSION_HANDLE hSession, CK_NOTIFICATION event,
                                                       CK_VOID_PTR pApplication);

typedef struct CK_C_INITIALIZE_ARGS {
    /* The four callbacks go together: supply all of them or leave all null. */
    CK_CREATEMUTEX CreateMutex;
    CK_DESTROYMUTEX DestroyMutex;
    CK_LOCKMUTEX LockMutex;
    CK_UNLOCKMUTEX UnlockMutex;
    CK_FLAGS flags;
    CK_VOID_PTR pReserved;
} CK_C_INITIALIZE_ARGS;
typedef CK_C_INITIALIZE_ARGS CK_PTR CK_C_INITIALIZE_ARGS_PTR;

/* The function list: the version, then one entry per function in the
 * standard's order (68 entries). */
typedef struct CK_FUNCTION_LIST CK_FUNCTION_LIST;
/* Declared ahead of the structure because its own C_GetFunctionList member takes a pointer to this
   pointer type. */
typedef CK_FUNCTION_LIST CK_PTR CK_FUNCTION_LIST_PTR;
typedef CK_FUNCTION_LIST_PTR CK_PTR CK_FUNCTION_LIST_PTR_PTR;

/* args carries its own parentheses, so the commas between parameters do not split the macro
   argument. The macro is undefined after the structure, which lets pkcs11_3x_defs.h define it
   anew. */
#define CK_ENTRY(name, args) CK_DECLARE_FUNCTION_POINTER(CK_RV, name) args

/* The order is a binary contract: the provider fills the table and callers find an entry by
   offset, so a moved or inserted member would call the wrong function. On packed Windows the first
   pointer is at offset 2; on 64-bit Linux it is at 8, giving 8 + 68 * 8 = 552 bytes. */
struct CK_FUNCTION_LIST {
    /* Must stay first: Describe in pkcs11lib.cpp reads a CK_VERSION from the start of any
       interface's function list without knowing its type. */
    CK_VERSION version;
    /* An entry may be null, and CPKCS11Lib::LoadWith tests this one before using it. */
    CK_ENTRY(C_Initialize, (CK_VOID_PTR pInitArgs));
    CK_ENTRY(C_Finalize, (CK_VOID_PTR pReserved));
    CK_ENTRY(C_GetInfo, (CK_INFO_PTR pInfo));
    CK_ENTRY(C_GetFunctionList, (CK_FUNCTION_LIST_PTR_PTR ppFunctionList));
    /* With a null pSlotList only the count is written; the second call takes the array's capacity
       in pulCount. The number can grow between the two calls, so CKR_BUFFER_TOO_SMALL remains
       possible. */
    CK_ENTRY(C_GetSlotList, (CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount));
    CK_ENTRY(C_GetSlotInfo, (CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo));
    CK_ENTRY(C_GetTokenInfo, (CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo));
    CK_ENTRY(C_GetMechanismList, (CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList, CK_ULONG_PTR pulCount));
    CK_ENTRY(C_GetMechanismInfo, (CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo));
    /* pLabel has no length argument: the provider reads exactly 32 bytes, padded with blanks. */
    CK_ENTRY(C_InitToken, (CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen, CK_UTF8CHAR_PTR pLabel));
    CK_ENTRY(C_InitPIN, (CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen));
    CK_ENTRY(C_SetPIN, (CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen,
                        CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewLen));
    CK_ENTRY(C_OpenSession, (CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication, CK_NOTIFY Notify,
                             CK_SESSION_HANDLE_PTR phSession));
    CK_ENTRY(C_CloseSession, (CK_SESSION_HANDLE hSession));
    CK_ENTRY(C_CloseAllSessions, (CK_SLOT_ID slotID));
    CK_ENTRY(C_GetSessionInfo, (CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo));
    CK_ENTRY(C_GetOperationState, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOperationState,
                                   CK_ULONG_PTR pulOperationStateLen));
    CK_ENTRY(C_SetOperationState, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOperationState,
                                   CK_ULONG ulOperationStateLen, CK_OBJECT_HANDLE hEncryptionKey,
                                   CK_OBJECT_HANDLE hAuthenticationKey));
    CK_ENTRY(C_Login, (CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen));
    CK_ENTRY(C_Logout, (CK_SESSION_HANDLE hSession));
    CK_ENTRY(C_CreateObject, (CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                              CK_OBJECT_HANDLE_PTR phObject));
    CK_ENTRY(C_CopyObject, (CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                            CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phNewObject));
    CK_ENTRY(C_DestroyObject, (CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject));
    CK_ENTRY(C_GetObjectSize, (CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ULONG_PTR pulSize));
    /* Works in place on the template. An error for one attribute does not stop the others from
       being filled, so look at each ulValueLen. */
    CK_ENTRY(C_GetAttributeValue, (CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                                   CK_ULONG ulCount));
    CK_ENTRY(C_SetAttributeValue, (CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                                   CK_ULONG ulCount));
    CK_ENTRY(C_FindObjectsInit, (CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount));
    /* Returns at most ulMaxObjectCount handles per call; repeat until the returned count is 0,
       then call C_FindObjectsFinal, or the search stays active in the session. */
    CK_ENTRY(C_FindObjects, (CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject, CK_ULONG ulMaxObjectCount,
                             CK_ULONG_PTR pulObjectCount));
    CK_ENTRY(C_FindObjectsFinal, (CK_SESSION_HANDLE hSession));
    CK_ENTRY(C_EncryptInit, (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey));
    /* A null output buffer asks for the length and leaves the operation active, as does
       CKR_BUFFER_TOO_SMALL. Other outcomes end it, and C_EncryptInit is needed again. */
    CK_ENTRY(C_Encrypt, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pEncryptedData,
                         CK_ULONG_PTR pulEncryptedDataLen));
    CK_ENTRY(C_EncryptUpdate, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,
                               CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen));
    CK_ENTRY(C_EncryptFinal, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastEncryptedPart,
                              CK_ULONG_PTR pulLastEncryptedPartLen));
    CK_ENTRY(C_DecryptInit, (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey));
    CK_ENTRY(C_Decrypt, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData, CK_ULONG ulEncryptedDataLen,
                         CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen));
    CK_ENTRY(C_DecryptUpdate, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart, CK_ULONG ulEncryptedPartLen,
                               CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen));
    CK_ENTRY(C_DecryptFinal, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastPart, CK_ULONG_PTR pulLastPartLen));
    CK_ENTRY(C_DigestInit, (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism));
    CK_ENTRY(C_Digest, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pDigest,
                        CK_ULONG_PTR pulDigestLen));
    CK_ENTRY(C_DigestUpdate, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen));
    CK_ENTRY(C_DigestKey, (CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hKey));
    CK_ENTRY(C_DigestFinal, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen));
    CK_ENTRY(C_SignInit, (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey));
    CK_ENTRY(C_Sign, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
                      CK_ULONG_PTR pulSignatureLen));
    CK_ENTRY(C_SignUpdate, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen));
    CK_ENTRY(C_SignFinal, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen));
    CK_ENTRY(C_SignRecoverInit, (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey));
    CK_ENTRY(C_SignRecover, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                             CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen));
    CK_ENTRY(C_VerifyInit, (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey));
    /* The signature length is passed by value here, whereas C_Sign takes a pointer because it
       writes the length. */
    CK_ENTRY(C_Verify, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
                        CK_ULONG ulSignatureLen));
    CK_ENTRY(C_VerifyUpdate, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen));
    CK_ENTRY(C_VerifyFinal, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen));
    CK_ENTRY(C_VerifyRecoverInit, (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey));
    CK_ENTRY(C_VerifyRecover, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen,
                               CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen));
    /* The four combined updates need both operations initialised in the same session beforehand. */
    CK_ENTRY(C_DigestEncryptUpdate, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,
                                     CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen));
    CK_ENTRY(C_DecryptDigestUpdate, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart,
                                     CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen));
    CK_ENTRY(C_SignEncryptUpdate, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,
                                   CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen));
    CK_ENTRY(C_DecryptVerifyUpdate, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart,
                                     CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen));
    CK_ENTRY(C_GenerateKey, (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_ATTRIBUTE_PTR pTemplate,
                             CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phKey));
    CK_ENTRY(C_GenerateKeyPair, (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                 CK_ATTRIBUTE_PTR pPublicKeyTemplate, CK_ULONG ulPublicKeyAttributeCount,
                                 CK_ATTRIBUTE_PTR pPrivateKeyTemplate, CK_ULONG ulPrivateKeyAttributeCount,
                                 CK_OBJECT_HANDLE_PTR phPublicKey, CK_OBJECT_HANDLE_PTR phPrivateKey));
    CK_ENTRY(C_WrapKey, (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hWrappingKey,
                         CK_OBJECT_HANDLE hKey, CK_BYTE_PTR pWrappedKey, CK_ULONG_PTR pulWrappedKeyLen));
    CK_ENTRY(C_UnwrapKey, (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hUnwrappingKey,
                           CK_BYTE_PTR pWrappedKey, CK_ULONG ulWrappedKeyLen, CK_ATTRIBUTE_PTR pTemplate,
                           CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey));
    CK_ENTRY(C_DeriveKey, (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hBaseKey,
                           CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey));
    CK_ENTRY(C_SeedRandom, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSeed, CK_ULONG ulSeedLen));
    CK_ENTRY(C_GenerateRandom, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR RandomData, CK_ULONG ulRandomLen));
    CK_ENTRY(C_GetFunctionStatus, (CK_SESSION_HANDLE hSession));
    CK_ENTRY(C_CancelFunction, (CK_SESSION_HANDLE hSession));
    /* Blocks until a slot event unless flags has CKF_DONT_BLOCK, which is why
       CPKCS11Lib::C_Finalize has to wake its waiters. As the last 2.40 entry it is directly
       followed by C_GetInterfaceList in the 3.x lists. */
    CK_ENTRY(C_WaitForSlotEvent, (CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR pReserved));
};

#undef CK_ENTRY

/* The type CPKCS11Lib::LoadWith casts the exported symbol to; this one function is looked up by
   name because no list exists yet. */
typedef CK_DECLARE_FUNCTION_POINTER(CK_RV, CK_C_GetFunctionList)(CK_FUNCTION_LIST_PTR_PTR ppFunctionList);

#ifdef __cplusplus
}
#endif

#if defined(_WIN32)
#pragma pack(pop, cryptoki)
#endif

/* Generated from tables/constants.tsv by the build. */
#include "pkcs11_constants.h"

#endif
