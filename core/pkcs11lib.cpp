/* Loading and unloading, and the CPKCS11Lib methods that take only records,
 * handle holders and numbers: each forwards its arguments unchanged. */
#include "pkcs11lib.h"

CPKCS11Lib::CPKCS11Lib() : m_libraryHandle(nullptr), m_functionList(nullptr) {}

/* Destroying the object neither finalises the provider nor closes it. */
CPKCS11Lib::~CPKCS11Lib() {}

CK_C_INITIALIZE_ARGS CPKCS11Lib::InitializeArgs() {
    CK_C_INITIALIZE_ARGS args = {};
    args.flags = CKF_OS_LOCKING_OK;
    return args;
}

/* Closes a library this object opened on a failed load and ends unloaded. */
void CPKCS11Lib::Release() {
    if (m_libraryHandle) CloseProviderLibrary(m_libraryHandle);
    m_functionList = nullptr;
}

CK_RV CPKCS11Lib::Load(const char *path) {
    OpenProviderLibrary(m_libraryHandle, path);
    if (!m_libraryHandle) {
        m_functionList = nullptr;
        return (CK_RV)-1;
    }
    CK_C_GetFunctionList getFunctionList =
        reinterpret_cast<CK_C_GetFunctionList>(FindProviderSymbol(m_libraryHandle, "C_GetFunctionList"));
    if (!getFunctionList) {
        Release();
        return (CK_RV)-4;
    }
    m_functionList = nullptr;
    CK_RV rv = getFunctionList(&m_functionList);
    if (rv != CKR_OK) {
        Release();
        return rv;
    }
    if (!m_functionList) {
        /* CKR_OK without a list: nothing can be called, so this is reported
         * like a library that has no function list at all. */
        Release();
        return (CK_RV)-4;
    }
    CK_C_INITIALIZE_ARGS args = InitializeArgs();
    rv = m_functionList->C_Initialize(&args);
    if (rv == CKR_OK || rv == CKR_CRYPTOKI_ALREADY_INITIALIZED) return CKR_OK;
    return rv;
}

bool CPKCS11Lib::Unload() {
    if (m_libraryHandle && m_functionList) m_functionList->C_Finalize(nullptr);
    bool held = m_libraryHandle != nullptr;
    if (held) CloseProviderLibrary(m_libraryHandle);
    m_libraryHandle = nullptr;
    m_functionList = nullptr;
    return held;
}

void CPKCS11Lib::Duplicate(CPKCS11Lib *ref) {
    m_libraryHandle = ref->m_libraryHandle;
    m_functionList = ref->m_functionList;
}

CK_RV CPKCS11Lib::C_Initialize() {
    return Forward([](CK_FUNCTION_LIST &f) {
        CK_C_INITIALIZE_ARGS args = InitializeArgs();
        return f.C_Initialize(&args);
    });
}

CK_RV CPKCS11Lib::C_Finalize() {
    return Forward([](CK_FUNCTION_LIST &f) { return f.C_Finalize(nullptr); });
}

CK_RV CPKCS11Lib::C_GetInfo(CK_INFO *pInfo) {
    return Forward([&](CK_FUNCTION_LIST &f) { return f.C_GetInfo(pInfo); });
}

CK_RV CPKCS11Lib::C_GetSlotInfo(unsigned long slotID, CK_SLOT_INFO *pInfo) {
    return Forward([&](CK_FUNCTION_LIST &f) { return f.C_GetSlotInfo(slotID, pInfo); });
}

CK_RV CPKCS11Lib::C_GetTokenInfo(unsigned long slotID, CK_TOKEN_INFO *pInfo) {
    return Forward([&](CK_FUNCTION_LIST &f) { return f.C_GetTokenInfo(slotID, pInfo); });
}

CK_RV CPKCS11Lib::C_OpenSession(unsigned long slotID, unsigned long flags, CK_SESSION_HANDLE &hSession) {
    /* No application pointer and no notification callback: the provider
     * never calls back into the module. */
    return Forward([&](CK_FUNCTION_LIST &f) { return f.C_OpenSession(slotID, flags, nullptr, nullptr, &hSession); });
}

CK_RV CPKCS11Lib::C_CloseSession(CK_SESSION_HANDLE hSession) {
    return Forward([&](CK_FUNCTION_LIST &f) { return f.C_CloseSession(hSession); });
}

CK_RV CPKCS11Lib::C_CloseAllSessions(unsigned long slotID) {
    return Forward([&](CK_FUNCTION_LIST &f) { return f.C_CloseAllSessions(slotID); });
}

CK_RV CPKCS11Lib::C_GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO *pInfo) {
    return Forward([&](CK_FUNCTION_LIST &f) { return f.C_GetSessionInfo(hSession, pInfo); });
}

CK_RV CPKCS11Lib::C_Logout(CK_SESSION_HANDLE hSession) {
    return Forward([&](CK_FUNCTION_LIST &f) { return f.C_Logout(hSession); });
}

CK_RV CPKCS11Lib::C_GetMechanismInfo(unsigned long slotID, unsigned long type, CK_MECHANISM_INFO *pInfo) {
    return Forward([&](CK_FUNCTION_LIST &f) { return f.C_GetMechanismInfo(slotID, type, pInfo); });
}

CK_RV CPKCS11Lib::C_DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject) {
    return Forward([&](CK_FUNCTION_LIST &f) { return f.C_DestroyObject(hSession, hObject); });
}

CK_RV CPKCS11Lib::C_GetObjectSize(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, unsigned long *pulSize) {
    return Forward([&](CK_FUNCTION_LIST &f) { return f.C_GetObjectSize(hSession, hObject, pulSize); });
}
