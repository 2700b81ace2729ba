/* The CPKCS11Lib methods for encryption, decryption, digesting, signing and
 * verification. Each is the provider call and what is special about it; the
 * output conventions live in output.h. */
#include "output.h"
#include "pkcs11lib.h"

CK_RV CPKCS11Lib::C_EncryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM *pMechanism, CK_OBJECT_HANDLE hKey) {
    return Forward(&CK_FUNCTION_LIST::C_EncryptInit, [&](CK_FUNCTION_LIST &f) { return f.C_EncryptInit(hSession, pMechanism, hKey); });
}

CK_RV CPKCS11Lib::C_Encrypt(CK_SESSION_HANDLE hSession, const ByteInput &inData,
                            vector<unsigned char> &outEncryptedData) {
    return Forward(&CK_FUNCTION_LIST::C_Encrypt, [&](CK_FUNCTION_LIST &f) -> CK_RV {
        if (inData.empty()) return CKR_ARGUMENTS_BAD;
        return CallerSizedOutput(outEncryptedData, m_scratch, [&](CK_BYTE *out, CK_ULONG *outLen) {
            return f.C_Encrypt(hSession, inData.Data(), inData.Length(), out, outLen);
        });
    });
}

CK_RV CPKCS11Lib::C_EncryptUpdate(CK_SESSION_HANDLE hSession, const ByteInput &inData,
                                  vector<unsigned char> &outEncryptedData) {
    return Forward(&CK_FUNCTION_LIST::C_EncryptUpdate, [&](CK_FUNCTION_LIST &f) -> CK_RV {
        if (inData.empty()) return CKR_ARGUMENTS_BAD;
        return ProviderSizedOutput(outEncryptedData, 0, [&](CK_BYTE *out, CK_ULONG *outLen) {
            return f.C_EncryptUpdate(hSession, inData.Data(), inData.Length(), out, outLen);
        });
    });
}

/* One spare byte after the announced length, as for C_DecryptFinal. */
CK_RV CPKCS11Lib::C_EncryptFinal(CK_SESSION_HANDLE hSession, vector<unsigned char> &outEncryptedData) {
    return Forward(&CK_FUNCTION_LIST::C_EncryptFinal, [&](CK_FUNCTION_LIST &f) {
        return ProviderSizedOutput(outEncryptedData, 1, [&](CK_BYTE *out, CK_ULONG *outLen) {
            return f.C_EncryptFinal(hSession, out, outLen);
        });
    });
}

CK_RV CPKCS11Lib::C_DecryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM *pMechanism, CK_OBJECT_HANDLE hKey) {
    return Forward(&CK_FUNCTION_LIST::C_DecryptInit, [&](CK_FUNCTION_LIST &f) { return f.C_DecryptInit(hSession, pMechanism, hKey); });
}

CK_RV CPKCS11Lib::C_Decrypt(CK_SESSION_HANDLE hSession, const ByteInput &inEncryptedData,
                            vector<unsigned char> &outData) {
    return Forward(&CK_FUNCTION_LIST::C_Decrypt, [&](CK_FUNCTION_LIST &f) -> CK_RV {
        if (inEncryptedData.empty()) return CKR_ARGUMENTS_BAD;
        return CallerSizedOutput(outData, m_scratch, [&](CK_BYTE *out, CK_ULONG *outLen) {
            return f.C_Decrypt(hSession, inEncryptedData.Data(), inEncryptedData.Length(), out, outLen);
        });
    });
}

CK_RV CPKCS11Lib::C_DecryptUpdate(CK_SESSION_HANDLE hSession, const ByteInput &inEncryptedData,
                                  vector<unsigned char> &outData) {
    return Forward(&CK_FUNCTION_LIST::C_DecryptUpdate, [&](CK_FUNCTION_LIST &f) -> CK_RV {
        if (inEncryptedData.empty()) return CKR_ARGUMENTS_BAD;
        return ProviderSizedOutput(outData, 0, [&](CK_BYTE *out, CK_ULONG *outLen) {
            return f.C_DecryptUpdate(hSession, inEncryptedData.Data(), inEncryptedData.Length(), out, outLen);
        });
    });
}

CK_RV CPKCS11Lib::C_DecryptFinal(CK_SESSION_HANDLE hSession, vector<unsigned char> &outData) {
    return Forward(&CK_FUNCTION_LIST::C_DecryptFinal, [&](CK_FUNCTION_LIST &f) {
        return ProviderSizedOutput(outData, 1, [&](CK_BYTE *out, CK_ULONG *outLen) {
            return f.C_DecryptFinal(hSession, out, outLen);
        });
    });
}

CK_RV CPKCS11Lib::C_DigestInit(CK_SESSION_HANDLE hSession, CK_MECHANISM *pMechanism) {
    return Forward(&CK_FUNCTION_LIST::C_DigestInit, [&](CK_FUNCTION_LIST &f) { return f.C_DigestInit(hSession, pMechanism); });
}

CK_RV CPKCS11Lib::C_Digest(CK_SESSION_HANDLE hSession, const ByteInput &inData, vector<unsigned char> &outDigest) {
    return Forward(&CK_FUNCTION_LIST::C_Digest, [&](CK_FUNCTION_LIST &f) -> CK_RV {
        if (inData.empty()) return CKR_ARGUMENTS_BAD;
        return CallerSizedOutput(outDigest, m_scratch, [&](CK_BYTE *out, CK_ULONG *outLen) {
            return f.C_Digest(hSession, inData.Data(), inData.Length(), out, outLen);
        });
    });
}

CK_RV CPKCS11Lib::C_DigestUpdate(CK_SESSION_HANDLE hSession, const ByteInput &inData) {
    return Forward(&CK_FUNCTION_LIST::C_DigestUpdate, [&](CK_FUNCTION_LIST &f) -> CK_RV {
        if (inData.empty()) return CKR_ARGUMENTS_BAD;
        return f.C_DigestUpdate(hSession, inData.Data(), inData.Length());
    });
}

CK_RV CPKCS11Lib::C_DigestKey(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hKey) {
    return Forward(&CK_FUNCTION_LIST::C_DigestKey, [&](CK_FUNCTION_LIST &f) { return f.C_DigestKey(hSession, hKey); });
}

CK_RV CPKCS11Lib::C_DigestFinal(CK_SESSION_HANDLE hSession, vector<unsigned char> &outDigest) {
    return Forward(&CK_FUNCTION_LIST::C_DigestFinal, [&](CK_FUNCTION_LIST &f) {
        return CallerSizedOutput(outDigest, m_scratch, [&](CK_BYTE *out, CK_ULONG *outLen) {
            return f.C_DigestFinal(hSession, out, outLen);
        });
    });
}

CK_RV CPKCS11Lib::C_SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM *pMechanism, CK_OBJECT_HANDLE hKey) {
    return Forward(&CK_FUNCTION_LIST::C_SignInit, [&](CK_FUNCTION_LIST &f) { return f.C_SignInit(hSession, pMechanism, hKey); });
}

CK_RV CPKCS11Lib::C_Sign(CK_SESSION_HANDLE hSession, const ByteInput &inData,
                         vector<unsigned char> &outSignature) {
    return Forward(&CK_FUNCTION_LIST::C_Sign, [&](CK_FUNCTION_LIST &f) -> CK_RV {
        if (inData.empty()) return CKR_ARGUMENTS_BAD;
        return CallerSizedOutput(outSignature, m_scratch, [&](CK_BYTE *out, CK_ULONG *outLen) {
            return f.C_Sign(hSession, inData.Data(), inData.Length(), out, outLen);
        });
    });
}

CK_RV CPKCS11Lib::C_SignUpdate(CK_SESSION_HANDLE hSession, const ByteInput &inData) {
    return Forward(&CK_FUNCTION_LIST::C_SignUpdate, [&](CK_FUNCTION_LIST &f) -> CK_RV {
        if (inData.empty()) return CKR_ARGUMENTS_BAD;
        return f.C_SignUpdate(hSession, inData.Data(), inData.Length());
    });
}

CK_RV CPKCS11Lib::C_SignFinal(CK_SESSION_HANDLE hSession, vector<unsigned char> &outSignature) {
    return Forward(&CK_FUNCTION_LIST::C_SignFinal, [&](CK_FUNCTION_LIST &f) {
        return CallerSizedOutput(outSignature, m_scratch, [&](CK_BYTE *out, CK_ULONG *outLen) {
            return f.C_SignFinal(hSession, out, outLen);
        });
    });
}

CK_RV CPKCS11Lib::C_VerifyInit(CK_SESSION_HANDLE hSession, CK_MECHANISM *pMechanism, CK_OBJECT_HANDLE hKey) {
    return Forward(&CK_FUNCTION_LIST::C_VerifyInit, [&](CK_FUNCTION_LIST &f) { return f.C_VerifyInit(hSession, pMechanism, hKey); });
}

CK_RV CPKCS11Lib::C_Verify(CK_SESSION_HANDLE hSession, const ByteInput &inData,
                           const ByteInput &inSignature) {
    return Forward(&CK_FUNCTION_LIST::C_Verify, [&](CK_FUNCTION_LIST &f) -> CK_RV {
        if (inData.empty() || inSignature.empty()) return CKR_ARGUMENTS_BAD;
        return f.C_Verify(hSession, inData.Data(), inData.Length(), inSignature.Data(), inSignature.Length());
    });
}

CK_RV CPKCS11Lib::C_VerifyUpdate(CK_SESSION_HANDLE hSession, const ByteInput &inData) {
    return Forward(&CK_FUNCTION_LIST::C_VerifyUpdate, [&](CK_FUNCTION_LIST &f) -> CK_RV {
        if (inData.empty()) return CKR_ARGUMENTS_BAD;
        return f.C_VerifyUpdate(hSession, inData.Data(), inData.Length());
    });
}

CK_RV CPKCS11Lib::C_VerifyFinal(CK_SESSION_HANDLE hSession, const ByteInput &inSignature) {
    return Forward(&CK_FUNCTION_LIST::C_VerifyFinal, [&](CK_FUNCTION_LIST &f) -> CK_RV {
        if (inSignature.empty()) return CKR_ARGUMENTS_BAD;
        return f.C_VerifyFinal(hSession, inSignature.Data(), inSignature.Length());
    });
}
