/* CPKCS11Lib: one loaded PKCS#11 provider and one method per PKCS#11
 * function. Every forwarding method goes through Forward(), which applies the
 * not-loaded check and calls through the provider's own function list; the
 * provider's CK_RV comes back unchanged. */
#ifndef PKCS11_LOWLEVEL_PKCS11LIB_H
#define PKCS11_LOWLEVEL_PKCS11LIB_H

#ifndef SWIG
#include "pkcs11_defs.h"
#include "../platform/loader.h"
#endif

class CPKCS11Lib {
public:
    /* Opens the provider at `path`, takes its function list and initialises
     * it. 0 on success; -1 when the library cannot be opened; -4 when it
     * offers no function list; otherwise the provider's own code. */
    CK_RV Load(const char *path);
    /* Finalises and closes the provider; true when a library was held. */
    bool Unload();
    /* Shares `ref`'s library and function list; nothing is opened or counted. */
    void Duplicate(CPKCS11Lib *ref);

    CK_RV C_Initialize();
    CK_RV C_Finalize();
    CK_RV C_GetInfo(CK_INFO *pInfo);
    CK_RV C_GetSlotInfo(unsigned long slotID, CK_SLOT_INFO *pInfo);
    CK_RV C_GetTokenInfo(unsigned long slotID, CK_TOKEN_INFO *pInfo);
    /* The provider writes the new handle straight into the holder. */
    CK_RV C_OpenSession(unsigned long slotID, unsigned long flags, CK_SESSION_HANDLE &hSession);
    CK_RV C_CloseSession(CK_SESSION_HANDLE hSession);
    CK_RV C_CloseAllSessions(unsigned long slotID);
    CK_RV C_GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO *pInfo);
    CK_RV C_Logout(CK_SESSION_HANDLE hSession);
    CK_RV C_GetMechanismInfo(unsigned long slotID, unsigned long type, CK_MECHANISM_INFO *pInfo);
    CK_RV C_DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject);
    CK_RV C_GetObjectSize(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, unsigned long *pulSize);

    /* Declared after the methods: the module lists a class's methods first,
     * then its constructor and destructor. A new object holds no provider;
     * destroying one neither finalises nor closes its provider. */
    CPKCS11Lib();
    ~CPKCS11Lib();

#ifndef SWIG
    ProviderLibraryHandle m_libraryHandle;
    CK_FUNCTION_LIST *m_functionList;

private:
    /* The rule every forwarding method shares: no provider, no call (and no
     * allocation, since `body` runs only after the check). */
    template <typename Body>
    CK_RV Forward(Body body) {
        if (!m_functionList) return CKR_CRYPTOKI_NOT_INITIALIZED;
        return body(*m_functionList);
    }

    static CK_C_INITIALIZE_ARGS InitializeArgs();
    void Release();
#endif
};

#endif
