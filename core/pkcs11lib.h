/* CPKCS11Lib: one loaded PKCS#11 provider and one method per PKCS#11
 * function. Every forwarding method goes through Forward(), which applies the
 * not-loaded check, refuses an entry the provider left null, and calls
 * through the provider's own function list; the provider's CK_RV comes back
 * unchanged. */
#ifndef PKCS11_LOWLEVEL_PKCS11LIB_H
#define PKCS11_LOWLEVEL_PKCS11LIB_H

#ifndef SWIG
#include <memory>
#include <string>
#include <vector>

#include "attribute.h"
#include "byte_input.h"
#include "pkcs11_defs.h"
#include "provider_state.h"
#include "../platform/loader.h"
#endif

class CPKCS11Lib {
#ifndef SWIG
    /* Lists are written `vector<...>` for the reason given in attribute.h:
     * SWIG then names them 'std::vector< unsigned char >' and the like in
     * its argument messages. */
    template <typename T>
    using vector = std::vector<T>;
#endif

public:
    /* Opens the provider at `path`, takes its function list and initialises
     * it. 0 on success; -1 when the library cannot be opened; -4 when it
     * offers no function list; otherwise the provider's own code. */
    CK_RV Load(const char *path);
    /* Finalises and closes the provider; true when a library was held. */
    bool Unload();
    /* Shares `ref`'s library and function list; nothing is opened or counted.
     * After either object unloads, the other answers
     * CKR_CRYPTOKI_NOT_INITIALIZED instead of calling into the closed
     * library. */
    void Duplicate(CPKCS11Lib *ref);

    CK_RV C_Initialize();
    CK_RV C_Finalize();
    CK_RV C_GetInfo(CK_INFO *pInfo);
    /* Count query, then one fetch; no retry if the count changed between. */
    CK_RV C_GetSlotList(unsigned char tokenPresent, vector<unsigned long> &slotList);
    CK_RV C_GetSlotInfo(unsigned long slotID, CK_SLOT_INFO *pInfo);
    CK_RV C_GetTokenInfo(unsigned long slotID, CK_TOKEN_INFO *pInfo);
    /* A label shorter than 32 bytes goes blank-padded to 32. */
    CK_RV C_InitToken(unsigned long slotID, const ByteInput &pin, const char *pLabel);
    CK_RV C_InitPIN(CK_SESSION_HANDLE hSession, const ByteInput &pin);
    CK_RV C_SetPIN(CK_SESSION_HANDLE hSession, const ByteInput &oldPin, const ByteInput &newPin);
    /* The provider writes the new handle straight into the holder. */
    CK_RV C_OpenSession(unsigned long slotID, unsigned long flags, CK_SESSION_HANDLE &hSession);
    CK_RV C_CloseSession(CK_SESSION_HANDLE hSession);
    CK_RV C_CloseAllSessions(unsigned long slotID);
    CK_RV C_GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO *pInfo);
    CK_RV C_Login(CK_SESSION_HANDLE hSession, unsigned long userType, const ByteInput &pin);
    CK_RV C_Logout(CK_SESSION_HANDLE hSession);
    /* The slot goes in and comes out through pSlot. */
    CK_RV C_WaitForSlotEvent(unsigned long flags, unsigned long *pSlot);
    /* One call into a buffer of 1024 entries. */
    CK_RV C_GetMechanismList(unsigned long slotID, vector<unsigned long> &mechanismList);
    CK_RV C_GetMechanismInfo(unsigned long slotID, unsigned long type, CK_MECHANISM_INFO *pInfo);
    CK_RV C_CreateObject(CK_SESSION_HANDLE hSession, vector<CK_ATTRIBUTE_SMART> Template,
                         CK_OBJECT_HANDLE &phObject);
    CK_RV C_DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject);
    CK_RV C_GetObjectSize(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, unsigned long *pulSize);
    /* Rewrites every element from what the provider left, whatever it returned. */
    CK_RV C_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                              vector<CK_ATTRIBUTE_SMART> &Template);
    CK_RV C_SetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                              vector<CK_ATTRIBUTE_SMART> Template);
    CK_RV C_FindObjectsInit(CK_SESSION_HANDLE hSession, vector<CK_ATTRIBUTE_SMART> &Template);
    /* Asks for as many handles as the list holds; the list is refilled. */
    CK_RV C_FindObjects(CK_SESSION_HANDLE hSession, vector<unsigned long> &objectList);
    CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE hSession);

    /* Cryptographic operations. Inputs are read where they lie (ByteInput);
     * an empty required input is CKR_ARGUMENTS_BAD without a provider call.
     * C_Encrypt, C_Decrypt, C_Digest, C_DigestFinal, C_Sign and C_SignFinal
     * offer the output list's current length (empty: a length query) and
     * change it only on CKR_OK; the Update and Final methods of encryption
     * and decryption size the output list themselves (output.h). */
    CK_RV C_EncryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM *pMechanism, CK_OBJECT_HANDLE hKey);
    CK_RV C_Encrypt(CK_SESSION_HANDLE hSession, const ByteInput &inData, vector<unsigned char> &outEncryptedData);
    CK_RV C_EncryptUpdate(CK_SESSION_HANDLE hSession, const ByteInput &inData,
                          vector<unsigned char> &outEncryptedData);
    CK_RV C_EncryptFinal(CK_SESSION_HANDLE hSession, vector<unsigned char> &outEncryptedData);
    CK_RV C_DecryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM *pMechanism, CK_OBJECT_HANDLE hKey);
    CK_RV C_Decrypt(CK_SESSION_HANDLE hSession, const ByteInput &inEncryptedData, vector<unsigned char> &outData);
    CK_RV C_DecryptUpdate(CK_SESSION_HANDLE hSession, const ByteInput &inEncryptedData,
                          vector<unsigned char> &outData);
    CK_RV C_DecryptFinal(CK_SESSION_HANDLE hSession, vector<unsigned char> &outData);
    CK_RV C_DigestInit(CK_SESSION_HANDLE hSession, CK_MECHANISM *pMechanism);
    CK_RV C_Digest(CK_SESSION_HANDLE hSession, const ByteInput &inData, vector<unsigned char> &outDigest);
    CK_RV C_DigestUpdate(CK_SESSION_HANDLE hSession, const ByteInput &inData);
    CK_RV C_DigestKey(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hKey);
    CK_RV C_DigestFinal(CK_SESSION_HANDLE hSession, vector<unsigned char> &outDigest);
    CK_RV C_SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM *pMechanism, CK_OBJECT_HANDLE hKey);
    CK_RV C_Sign(CK_SESSION_HANDLE hSession, const ByteInput &inData, vector<unsigned char> &outSignature);
    CK_RV C_SignUpdate(CK_SESSION_HANDLE hSession, const ByteInput &inData);
    CK_RV C_SignFinal(CK_SESSION_HANDLE hSession, vector<unsigned char> &outSignature);
    CK_RV C_VerifyInit(CK_SESSION_HANDLE hSession, CK_MECHANISM *pMechanism, CK_OBJECT_HANDLE hKey);
    CK_RV C_Verify(CK_SESSION_HANDLE hSession, const ByteInput &inData, const ByteInput &inSignature);
    CK_RV C_VerifyUpdate(CK_SESSION_HANDLE hSession, const ByteInput &inData);
    CK_RV C_VerifyFinal(CK_SESSION_HANDLE hSession, const ByteInput &inSignature);

    /* Key management and random numbers. A new key's handle goes through a
     * variable that starts with the holder's value and is written back into
     * the holder after every provider call, also on failure. */
    CK_RV C_GenerateKey(CK_SESSION_HANDLE hSession, CK_MECHANISM *pMechanism, vector<CK_ATTRIBUTE_SMART> Template,
                        CK_OBJECT_HANDLE &outhKey);
    CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM *pMechanism,
                            vector<CK_ATTRIBUTE_SMART> PublicKeyTemplate, vector<CK_ATTRIBUTE_SMART> PrivateKeyTemplate,
                            CK_OBJECT_HANDLE &outhPublicKey, CK_OBJECT_HANDLE &outhPrivateKey);
    /* Caller-sized, like C_Encrypt. */
    CK_RV C_WrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM *pMechanism, CK_OBJECT_HANDLE hWrappingKey,
                    CK_OBJECT_HANDLE hKey, vector<unsigned char> &WrappedKey);
    CK_RV C_UnwrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM *pMechanism, CK_OBJECT_HANDLE hUnwrappingKey,
                      const ByteInput &WrappedKey, vector<CK_ATTRIBUTE_SMART> Template, CK_OBJECT_HANDLE &outhKey);
    CK_RV C_DeriveKey(CK_SESSION_HANDLE hSession, CK_MECHANISM *pMechanism, CK_OBJECT_HANDLE hBaseKey,
                      vector<CK_ATTRIBUTE_SMART> Template, CK_OBJECT_HANDLE &outhKey);
    /* An empty seed goes to the provider as a null pointer and length 0. */
    CK_RV C_SeedRandom(CK_SESSION_HANDLE hSession, const ByteInput &Seed);
    /* Asks for as many bytes as the list holds; refills it only on CKR_OK. */
    CK_RV C_GenerateRandom(CK_SESSION_HANDLE hSession, vector<unsigned char> &RandomData);

    /* Declared after the methods: the module lists a class's methods first,
     * then its constructor and destructor. A new object holds no provider;
     * destroying one neither finalises nor closes its provider. */
    CPKCS11Lib();
    ~CPKCS11Lib();

#ifndef SWIG
    ProviderLibraryHandle m_libraryHandle;
    CK_FUNCTION_LIST *m_functionList;

    /* Load(), with `reserved` (a provider's parameter string; null: none)
     * as the pReserved of its initialisation arguments. The string is kept
     * with the Load and passed again by every C_Initialize made for it:
     * this object's C_Initialize(), and a forked child's re-initialisation
     * (with the string that initialised the provider: a second Load of a
     * library already initialised meets CKR_CRYPTOKI_ALREADY_INITIALIZED,
     * success, and the provider keeps the first Load's settings). */
    CK_RV LoadWithReserved(const char *path, const char *reserved);

    /* PKCS#11 3.x interfaces, through the functions the provider exports
     * (callable before C_Initialize), under Forward()'s rules; no
     * C_GetInterfaceList or C_GetInterface exported is
     * CKR_FUNCTION_NOT_SUPPORTED. GetInterfaceList asks for the count first
     * and replaces `interfaces` on CKR_OK; GetInterface fills `out`
     * on CKR_OK (empty when the provider handed out none), both read while
     * the call is counted in flight; a null name or
     * version goes to the provider as a null pointer. */
    struct InterfaceInfo {
        std::string name;     /* its pInterfaceName ("" for a null one) */
        CK_VERSION version;   /* its function list's version ({0, 0} for a null list) */
        CK_FLAGS flags;
    };
    CK_RV GetInterfaceList(vector<InterfaceInfo> &interfaces);
    CK_RV GetInterface(const char *name, const CK_VERSION *version, InterfaceInfo &out, CK_FLAGS flags);
    /* The interface the 3.x functions go through for this Load and its
     * duplicates (ProviderHold::UseInterface); not loaded or closed:
     * CKR_CRYPTOKI_NOT_INITIALIZED. */
    CK_RV UseInterface(const CK_VERSION *version, CK_FLAGS flags);
    /* The 3.x interface in use (chosen now if it was not): false when there
     * is none, or nothing is loaded. */
    bool InterfaceInUse(ProviderInterface &in);

    /* For native code beside the binding (the companion module's call
     * layer), never seen by SWIG. */

    /* Calls `body(functionList)` for the provider entry `entry` under the
     * rules every forwarding method shares: nothing loaded, or the library
     * closed or being closed or finalised, is CKR_CRYPTOKI_NOT_INITIALIZED
     * without a call (and without running `body`, so nothing is allocated);
     * an entry the provider left null is CKR_FUNCTION_NOT_SUPPORTED; the
     * call is counted in flight on the provider until `body` returns or
     * throws (while a fork is being made, it first waits for its end). `waiter`:
     * a call C_Finalize may overlap and wakes (C_WaitForSlotEvent). */
    template <typename Entry, typename Body>
    CK_RV Forward(Entry CK_FUNCTION_LIST::*entry, Body body, bool waiter = false) {
        if (!m_functionList || !m_state) return CKR_CRYPTOKI_NOT_INITIALIZED;
        ProviderHold::Call call(*m_state, waiter);
        if (!call) return CKR_CRYPTOKI_NOT_INITIALIZED;
        if (!(m_functionList->*entry)) return CKR_FUNCTION_NOT_SUPPORTED;
        return body(*m_functionList);
    }

    /* Forward() for an entry of the functions PKCS#11 3.0 and 3.2 added,
     * called through the 3.x interface the Load uses
     * (ProviderHold::Interface): CKR_FUNCTION_NOT_SUPPORTED without a call
     * when there is none, when the entry is one of 3.2 and the interface's
     * version is older, or when the entry is null. */
    template <typename Entry, typename Body>
    CK_RV Forward3(Entry CK_FUNCTION_LIST_3_2::*entry, Body body) {
        if (!m_functionList || !m_state) return CKR_CRYPTOKI_NOT_INITIALIZED;
        ProviderHold::Call call(*m_state);
        if (!call) return CKR_CRYPTOKI_NOT_INITIALIZED;
        const ProviderInterface in = m_state->Interface();
        if (!in.list) return CKR_FUNCTION_NOT_SUPPORTED;
        CK_FUNCTION_LIST_3_2 *const list = in.list;
        const bool newer = in.version.major > 3 || (in.version.major == 3 && in.version.minor >= 2);
        const char *const at = reinterpret_cast<const char *>(&(list->*entry));
        if (!newer && at >= reinterpret_cast<const char *>(list) + sizeof(CK_FUNCTION_LIST_3_0))
            return CKR_FUNCTION_NOT_SUPPORTED;
        if (!(list->*entry)) return CKR_FUNCTION_NOT_SUPPORTED;
        return body(*list);
    }

    /* Makes this object another holder of `other`'s provider, as Duplicate
     * does; its own saved-bytes buffer stays its own. */
    void Share(const CPKCS11Lib &other) {
        m_libraryHandle = other.m_libraryHandle;
        m_functionList = other.m_functionList;
        m_state = other.m_state;
    }
    /* Takes `other`'s provider, leaving `other` unloaded. */
    void Take(CPKCS11Lib &other) {
        Share(other);
        other.Forget();
    }
    /* Whether a caller-sized output keeps its bytes when the provider fails
     * (the default) or may be left as the provider left it: for callers
     * that pass private lists and drop them on failure, nothing is saved. */
    void KeepFailedOutputs(bool keep) { m_saveOutputs = keep; }
    /* Holds no provider any more (nothing is finalised or closed). */
    void Forget() {
        m_libraryHandle = nullptr;
        m_functionList = nullptr;
        m_state.reset();
    }

private:
    /* Where a caller-sized output's bytes are saved while the provider
     * writes into the list (CallerSizedOutput), kept from call to call so
     * that large outputs need no fresh memory.
     * One call at a time per object: the module calls with the interpreter
     * lock held, and no provider calls back into a method; the companion's
     * concurrent path calls through an object of its own per thread. */
    vector<unsigned char> m_scratch;
    bool m_saveOutputs = true;
    vector<unsigned char> *SavedBytes() { return m_saveOutputs ? &m_scratch : nullptr; }

    /* This object's Load's hold on the library, shared with its duplicates
     * (provider_state.h): whether the library is still open for them, and
     * the provider's state, which every holder of the provider in the
     * process shares (the calls in flight). Null when nothing is loaded. */
    std::shared_ptr<ProviderHold> m_state;

    /* The shapes the cryptographic methods share, each over one provider
     * entry (pkcs11lib_crypto.cpp): a single-part operation (non-empty
     * input, caller-sized output), an Update with provider-sized output, a
     * Final with provider-sized output, a Final with caller-sized output,
     * and a part that is only read. */
    template <typename Entry>
    CK_RV SinglePart(Entry CK_FUNCTION_LIST::*entry, CK_SESSION_HANDLE hSession, const ByteInput &in,
                     vector<unsigned char> &out);
    template <typename Entry>
    CK_RV ProviderSizedUpdate(Entry CK_FUNCTION_LIST::*entry, CK_SESSION_HANDLE hSession, const ByteInput &in,
                              vector<unsigned char> &out);
    template <typename Entry>
    CK_RV ProviderSizedFinal(Entry CK_FUNCTION_LIST::*entry, CK_SESSION_HANDLE hSession, vector<unsigned char> &out);
    template <typename Entry>
    CK_RV CallerSizedFinal(Entry CK_FUNCTION_LIST::*entry, CK_SESSION_HANDLE hSession, vector<unsigned char> &out);
    template <typename Entry>
    CK_RV InputPart(Entry CK_FUNCTION_LIST::*entry, CK_SESSION_HANDLE hSession, const ByteInput &in);

    void Release();
    CK_RV LoadWith(const char *path, const ProviderState::Reserved &reserved);
#endif
};

#endif
