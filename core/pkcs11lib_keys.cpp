/* The CPKCS11Lib methods that generate, wrap, unwrap and derive keys, and
 * those of the random number generator. */
#include "output.h"
#include "pkcs11lib.h"
#include "template.h"

// Passes key generation, wrapping, unwrapping, derivation and random number requests on to the
// provider's function list. Each method gives Forward the table entry it needs and a lambda that
// makes the call. Templates are copied into an AttributeTemplate local to the lambda, so the
// records outlive the provider call and are freed when the lambda ends. Key handles go through
// locals that start with the holder's value and are copied back whatever the return code, while
// wrapped keys and random bytes come back through CallerSizedOutput.
CK_RV CPKCS11Lib::C_GenerateKey(CK_SESSION_HANDLE hSession, CK_MECHANISM *pMechanism,
                                vector<CK_ATTRIBUTE_SMART> Template, CK_OBJECT_HANDLE &outhKey) {
    return Forward(&CK_FUNCTION_LIST::C_GenerateKey, [&](CK_FUNCTION_LIST &f) {
        CK_OBJECT_HANDLE hKey = outhKey;
        // BuildTemplate may throw, for instance on a nested template whose inner values nobody
        // keeps. That happens before the provider is called, so outhKey is unchanged.
        AttributeTemplate tmpl = BuildTemplate(Template);
        CK_RV rv = f.C_GenerateKey(hSession, pMechanism, tmpl.Records(), tmpl.Count(), &hKey);
        outhKey = hKey;
        return rv;
    });
}

CK_RV CPKCS11Lib::C_GenerateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM *pMechanism,
                                    vector<CK_ATTRIBUTE_SMART> PublicKeyTemplate,
                                    vector<CK_ATTRIBUTE_SMART> PrivateKeyTemplate, CK_OBJECT_HANDLE &outhPublicKey,
                                    CK_OBJECT_HANDLE &outhPrivateKey) {
    return Forward(&CK_FUNCTION_LIST::C_GenerateKeyPair, [&](CK_FUNCTION_LIST &f) {
        // Two locals give the provider two distinct addresses even when the caller passes one
        // holder for both. If it returns public 5 and private 6, that holder ends as 6.
        CK_OBJECT_HANDLE hPublicKey = outhPublicKey;
        CK_OBJECT_HANDLE hPrivateKey = outhPrivateKey;
        AttributeTemplate publicTmpl = BuildTemplate(PublicKeyTemplate);
        AttributeTemplate privateTmpl = BuildTemplate(PrivateKeyTemplate);
        CK_RV rv = f.C_GenerateKeyPair(hSession, pMechanism, publicTmpl.Records(), publicTmpl.Count(),
                                       privateTmpl.Records(), privateTmpl.Count(), &hPublicKey, &hPrivateKey);
        /* Private last: one holder passed for both ends with the private key. */
        outhPublicKey = hPublicKey;
        outhPrivateKey = hPrivateKey;
        return rv;
    });
}

CK_RV CPKCS11Lib::C_WrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM *pMechanism, CK_OBJECT_HANDLE hWrappingKey,
                            CK_OBJECT_HANDLE hKey, vector<unsigned char> &WrappedKey) {
    return Forward(&CK_FUNCTION_LIST::C_WrapKey, [&](CK_FUNCTION_LIST &f) {
        return CallerSizedOutput(WrappedKey, SavedBytes(), [&](CK_BYTE *out, CK_ULONG *outLen) {
            return f.C_WrapKey(hSession, pMechanism, hWrappingKey, hKey, out, outLen);
        });
    });
}

CK_RV CPKCS11Lib::C_UnwrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM *pMechanism, CK_OBJECT_HANDLE hUnwrappingKey,
                              const ByteInput &WrappedKey, vector<CK_ATTRIBUTE_SMART> Template,
                              CK_OBJECT_HANDLE &outhKey) {
    // The return type is spelled out because a lambda with several returns deduces one only if
    // they all have the same type, and one of these returns a bare constant.
    return Forward(&CK_FUNCTION_LIST::C_UnwrapKey, [&](CK_FUNCTION_LIST &f) -> CK_RV {
        // Refused before the template is built: the provider is not called and outhKey keeps its
        // value.
        if (WrappedKey.empty()) return CKR_ARGUMENTS_BAD;
        CK_OBJECT_HANDLE hKey = outhKey;
        AttributeTemplate tmpl = BuildTemplate(Template);
        CK_RV rv = f.C_UnwrapKey(hSession, pMechanism, hUnwrappingKey, WrappedKey.Data(), WrappedKey.Length(),
                                 tmpl.Records(), tmpl.Count(), &hKey);
        outhKey = hKey;
        return rv;
    });
}

CK_RV CPKCS11Lib::C_DeriveKey(CK_SESSION_HANDLE hSession, CK_MECHANISM *pMechanism, CK_OBJECT_HANDLE hBaseKey,
                              vector<CK_ATTRIBUTE_SMART> Template, CK_OBJECT_HANDLE &outhKey) {
    return Forward(&CK_FUNCTION_LIST::C_DeriveKey, [&](CK_FUNCTION_LIST &f) {
        CK_OBJECT_HANDLE hKey = outhKey;
        AttributeTemplate tmpl = BuildTemplate(Template);
        CK_RV rv = f.C_DeriveKey(hSession, pMechanism, hBaseKey, tmpl.Records(), tmpl.Count(), &hKey);
        // If the provider leaves hKey alone, as on a failure, this writes the holder's own earlier
        // value back.
        outhKey = hKey;
        return rv;
    });
}

CK_RV CPKCS11Lib::C_SeedRandom(CK_SESSION_HANDLE hSession, const ByteInput &Seed) {
    // Unlike C_UnwrapKey, an empty input is not refused here; the provider decides what a
    // zero-length seed means.
    return Forward(&CK_FUNCTION_LIST::C_SeedRandom, [&](CK_FUNCTION_LIST &f) {
        return f.C_SeedRandom(hSession, Seed.Data(), Seed.Length());
    });
}

CK_RV CPKCS11Lib::C_GenerateRandom(CK_SESSION_HANDLE hSession, vector<unsigned char> &RandomData) {
    return Forward(&CK_FUNCTION_LIST::C_GenerateRandom, [&](CK_FUNCTION_LIST &f) {
        /* The caller-sized routine with a length the provider cannot change:
         * the list's length is the request, and on CKR_OK that many bytes
         * come back (none for an empty list). */
        return CallerSizedOutput(RandomData, SavedBytes(), [&](CK_BYTE *out, CK_ULONG *outLen) {
            // The length goes by value, where C_WrapKey passes the pointer: a 16-byte list asks
            // for 16 bytes and *outLen is still 16 afterwards.
            return f.C_GenerateRandom(hSession, out, *outLen);
        });
    });
}
