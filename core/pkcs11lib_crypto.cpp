/* The CPKCS11Lib methods for encryption, decryption, digesting, signing and
 * verification. The methods of one shape share its routine below, which
 * names the provider entry it calls; the output conventions live in
 * output.h. */
#include "output.h"
#include "pkcs11lib.h"

// Shared by C_Encrypt, C_Decrypt, C_Digest and C_Sign. The same member pointer serves Forward's
// null check and the call itself, so the entry checked is the entry called. The member templates
// are declared in the header but defined here, so another source file that used one would not get
// its instantiation.
template <typename Entry>
CK_RV CPKCS11Lib::SinglePart(Entry CK_FUNCTION_LIST::*entry, CK_SESSION_HANDLE hSession, const ByteInput &in,
                             vector<unsigned char> &out) {
    // The return type is spelled out because deduction would require both return statements to
    // have exactly the same type, which the constant's macro need not share with the provider's
    // result.
    return Forward(entry, [&](CK_FUNCTION_LIST &f) -> CK_RV {
        // Runs inside Forward, so its checks win: empty input on an unloaded object gives
        // CKR_CRYPTOKI_NOT_INITIALIZED, and a null entry gives CKR_FUNCTION_NOT_SUPPORTED. The
        // provider is not called, so an operation begun by the matching Init stays active.
        if (in.empty()) return CKR_ARGUMENTS_BAD;
        // SavedBytes() is null after KeepFailedOutputs(false); otherwise it is the object's one
        // scratch buffer, which two overlapping calls on the same object would both write to.
        return CallerSizedOutput(out, SavedBytes(), [&](CK_BYTE *buffer, CK_ULONG *length) {
            return (f.*entry)(hSession, in.Data(), in.Length(), buffer, length);
        });
    });
}

// Unlike SinglePart, this ignores the length the caller gave the list and needs no saved bytes.
template <typename Entry>
CK_RV CPKCS11Lib::ProviderSizedUpdate(Entry CK_FUNCTION_LIST::*entry, CK_SESSION_HANDLE hSession,
                                      const ByteInput &in, vector<unsigned char> &out) {
    return Forward(entry, [&](CK_FUNCTION_LIST &f) -> CK_RV {
        if (in.empty()) return CKR_ARGUMENTS_BAD;
        // No spare byte here: an announced length of 16 gets room for 16 bytes, where
        // ProviderSizedFinal would make room for 17.
        return ProviderSizedOutput(out, 0, [&](CK_BYTE *buffer, CK_ULONG *length) {
            return (f.*entry)(hSession, in.Data(), in.Length(), buffer, length);
        });
    });
}

/* With one spare byte after the announced length (output.h says why). */
template <typename Entry>
CK_RV CPKCS11Lib::ProviderSizedFinal(Entry CK_FUNCTION_LIST::*entry, CK_SESSION_HANDLE hSession,
                                     vector<unsigned char> &out) {
    // There is no input to check, so Forward's own refusals are the only ones made before the
    // provider is reached.
    return Forward(entry, [&](CK_FUNCTION_LIST &f) {
        return ProviderSizedOutput(out, 1, [&](CK_BYTE *buffer, CK_ULONG *length) {
            return (f.*entry)(hSession, buffer, length);
        });
    });
}

// Takes the caller's list length as the room on offer, as SinglePart does, but has no input that
// could be refused as empty.
template <typename Entry>
CK_RV CPKCS11Lib::CallerSizedFinal(Entry CK_FUNCTION_LIST::*entry, CK_SESSION_HANDLE hSession,
                                   vector<unsigned char> &out) {
    return Forward(entry, [&](CK_FUNCTION_LIST &f) {
        return CallerSizedOutput(out, SavedBytes(), [&](CK_BYTE *buffer, CK_ULONG *length) {
            return (f.*entry)(hSession, buffer, length);
        });
    });
}

// Fits any entry that takes a session, a pointer and a length and returns only a status, which is
// why it serves a final signature check as well as the Update calls.
template <typename Entry>
CK_RV CPKCS11Lib::InputPart(Entry CK_FUNCTION_LIST::*entry, CK_SESSION_HANDLE hSession, const ByteInput &in) {
    return Forward(entry, [&](CK_FUNCTION_LIST &f) -> CK_RV {
        if (in.empty()) return CKR_ARGUMENTS_BAD;
        return (f.*entry)(hSession, in.Data(), in.Length());
    });
}

// The Init methods hand the mechanism pointer and key handle on unexamined, so judging them is
// left to the provider. Capturing by reference is sound because Forward runs the body before it
// returns.
CK_RV CPKCS11Lib::C_EncryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM *pMechanism, CK_OBJECT_HANDLE hKey) {
    return Forward(&CK_FUNCTION_LIST::C_EncryptInit, [&](CK_FUNCTION_LIST &f) { return f.C_EncryptInit(hSession, pMechanism, hKey); });
}

CK_RV CPKCS11Lib::C_Encrypt(CK_SESSION_HANDLE hSession, const ByteInput &inData,
                            vector<unsigned char> &outEncryptedData) {
    return SinglePart(&CK_FUNCTION_LIST::C_Encrypt, hSession, inData, outEncryptedData);
}

// A block cipher may hold input back: with AES-CBC and PKCS padding, 20 bytes can yield 16 here
// and the last 16 from C_EncryptFinal, so the caller has to collect the output of both.
CK_RV CPKCS11Lib::C_EncryptUpdate(CK_SESSION_HANDLE hSession, const ByteInput &inData,
                                  vector<unsigned char> &outEncryptedData) {
    return ProviderSizedUpdate(&CK_FUNCTION_LIST::C_EncryptUpdate, hSession, inData, outEncryptedData);
}

CK_RV CPKCS11Lib::C_EncryptFinal(CK_SESSION_HANDLE hSession, vector<unsigned char> &outEncryptedData) {
    return ProviderSizedFinal(&CK_FUNCTION_LIST::C_EncryptFinal, hSession, outEncryptedData);
}

CK_RV CPKCS11Lib::C_DecryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM *pMechanism, CK_OBJECT_HANDLE hKey) {
    return Forward(&CK_FUNCTION_LIST::C_DecryptInit, [&](CK_FUNCTION_LIST &f) { return f.C_DecryptInit(hSession, pMechanism, hKey); });
}

CK_RV CPKCS11Lib::C_Decrypt(CK_SESSION_HANDLE hSession, const ByteInput &inEncryptedData,
                            vector<unsigned char> &outData) {
    return SinglePart(&CK_FUNCTION_LIST::C_Decrypt, hSession, inEncryptedData, outData);
}

CK_RV CPKCS11Lib::C_DecryptUpdate(CK_SESSION_HANDLE hSession, const ByteInput &inEncryptedData,
                                  vector<unsigned char> &outData) {
    return ProviderSizedUpdate(&CK_FUNCTION_LIST::C_DecryptUpdate, hSession, inEncryptedData, outData);
}

// With a padded mechanism the last block can be held back until this call, so a padding error may
// show up only here, after earlier parts were already handed out.
CK_RV CPKCS11Lib::C_DecryptFinal(CK_SESSION_HANDLE hSession, vector<unsigned char> &outData) {
    return ProviderSizedFinal(&CK_FUNCTION_LIST::C_DecryptFinal, hSession, outData);
}

CK_RV CPKCS11Lib::C_DigestInit(CK_SESSION_HANDLE hSession, CK_MECHANISM *pMechanism) {
    return Forward(&CK_FUNCTION_LIST::C_DigestInit, [&](CK_FUNCTION_LIST &f) { return f.C_DigestInit(hSession, pMechanism); });
}

// With SHA-256 a list of 32 entries has room for the whole digest. One of 20 is too short, and the
// list keeps its 20 entries when the provider refuses it.
CK_RV CPKCS11Lib::C_Digest(CK_SESSION_HANDLE hSession, const ByteInput &inData, vector<unsigned char> &outDigest) {
    return SinglePart(&CK_FUNCTION_LIST::C_Digest, hSession, inData, outDigest);
}

// An empty part is refused instead of being treated as a no-op, so a caller that feeds chunks must
// skip empty ones. The digest of an empty message is reached by C_DigestInit followed directly by
// C_DigestFinal.
CK_RV CPKCS11Lib::C_DigestUpdate(CK_SESSION_HANDLE hSession, const ByteInput &inData) {
    return InputPart(&CK_FUNCTION_LIST::C_DigestUpdate, hSession, inData);
}

// Goes straight through Forward because the input is a key handle, not bytes; no handle value is
// refused here.
CK_RV CPKCS11Lib::C_DigestKey(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hKey) {
    return Forward(&CK_FUNCTION_LIST::C_DigestKey, [&](CK_FUNCTION_LIST &f) { return f.C_DigestKey(hSession, hKey); });
}

CK_RV CPKCS11Lib::C_DigestFinal(CK_SESSION_HANDLE hSession, vector<unsigned char> &outDigest) {
    return CallerSizedFinal(&CK_FUNCTION_LIST::C_DigestFinal, hSession, outDigest);
}

CK_RV CPKCS11Lib::C_SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM *pMechanism, CK_OBJECT_HANDLE hKey) {
    return Forward(&CK_FUNCTION_LIST::C_SignInit, [&](CK_FUNCTION_LIST &f) { return f.C_SignInit(hSession, pMechanism, hKey); });
}

CK_RV CPKCS11Lib::C_Sign(CK_SESSION_HANDLE hSession, const ByteInput &inData,
                         vector<unsigned char> &outSignature) {
    return SinglePart(&CK_FUNCTION_LIST::C_Sign, hSession, inData, outSignature);
}

CK_RV CPKCS11Lib::C_SignUpdate(CK_SESSION_HANDLE hSession, const ByteInput &inData) {
    return InputPart(&CK_FUNCTION_LIST::C_SignUpdate, hSession, inData);
}

CK_RV CPKCS11Lib::C_SignFinal(CK_SESSION_HANDLE hSession, vector<unsigned char> &outSignature) {
    return CallerSizedFinal(&CK_FUNCTION_LIST::C_SignFinal, hSession, outSignature);
}

CK_RV CPKCS11Lib::C_VerifyInit(CK_SESSION_HANDLE hSession, CK_MECHANISM *pMechanism, CK_OBJECT_HANDLE hKey) {
    return Forward(&CK_FUNCTION_LIST::C_VerifyInit, [&](CK_FUNCTION_LIST &f) { return f.C_VerifyInit(hSession, pMechanism, hKey); });
}

CK_RV CPKCS11Lib::C_Verify(CK_SESSION_HANDLE hSession, const ByteInput &inData,
                           const ByteInput &inSignature) {
    // Two inputs do not fit InputPart, so the empty check is repeated here for both. A signature
    // that does not match comes back as the provider's own code, so anything other than CKR_OK
    // means not verified.
    return Forward(&CK_FUNCTION_LIST::C_Verify, [&](CK_FUNCTION_LIST &f) -> CK_RV {
        if (inData.empty() || inSignature.empty()) return CKR_ARGUMENTS_BAD;
        return f.C_Verify(hSession, inData.Data(), inData.Length(), inSignature.Data(), inSignature.Length());
    });
}

CK_RV CPKCS11Lib::C_VerifyUpdate(CK_SESSION_HANDLE hSession, const ByteInput &inData) {
    return InputPart(&CK_FUNCTION_LIST::C_VerifyUpdate, hSession, inData);
}

// The signature is input here, not output, so this goes through InputPart, unlike C_SignFinal, and
// an empty signature is refused without ending the verification.
CK_RV CPKCS11Lib::C_VerifyFinal(CK_SESSION_HANDLE hSession, const ByteInput &inSignature) {
    return InputPart(&CK_FUNCTION_LIST::C_VerifyFinal, hSession, inSignature);
}
