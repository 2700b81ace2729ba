/* CPKCS11Lib itself: construction, loading and unloading a provider, sharing
 * it with a duplicate, and the general-purpose PKCS#11 functions. The other
 * chapters' methods are in pkcs11lib_slots.cpp, pkcs11lib_sessions.cpp,
 * pkcs11lib_objects.cpp, pkcs11lib_crypto.cpp and pkcs11lib_keys.cpp. */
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
    m_open.reset();
}

CK_RV CPKCS11Lib::Load(const char *path) {
    /* A library held before stays open for any duplicate of this object. */
    m_open.reset();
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
    m_open = std::make_shared<bool>(true);
    /* Loaded from here on, also when C_Initialize fails or is missing. */
    if (!m_functionList->C_Initialize) return CKR_FUNCTION_NOT_SUPPORTED;
    CK_C_INITIALIZE_ARGS args = InitializeArgs();
    rv = m_functionList->C_Initialize(&args);
    if (rv == CKR_OK || rv == CKR_CRYPTOKI_ALREADY_INITIALIZED) return CKR_OK;
    return rv;
}

bool CPKCS11Lib::Unload() {
    /* A duplicate that unloaded first already finalised and closed the
     * library: nothing is held any more. */
    const bool held = m_libraryHandle && (!m_open || *m_open);
    if (held && m_functionList && m_functionList->C_Finalize) m_functionList->C_Finalize(nullptr);
    if (held) CloseProviderLibrary(m_libraryHandle);
    if (m_open) *m_open = false;
    m_libraryHandle = nullptr;
    m_functionList = nullptr;
    m_open.reset();
    return held;
}

void CPKCS11Lib::Duplicate(CPKCS11Lib *ref) {
    m_libraryHandle = ref->m_libraryHandle;
    m_functionList = ref->m_functionList;
    m_open = ref->m_open;
}

CK_RV CPKCS11Lib::C_Initialize() {
    return Forward(&CK_FUNCTION_LIST::C_Initialize, [](CK_FUNCTION_LIST &f) {
        CK_C_INITIALIZE_ARGS args = InitializeArgs();
        return f.C_Initialize(&args);
    });
}

CK_RV CPKCS11Lib::C_Finalize() {
    return Forward(&CK_FUNCTION_LIST::C_Finalize, [](CK_FUNCTION_LIST &f) { return f.C_Finalize(nullptr); });
}

CK_RV CPKCS11Lib::C_GetInfo(CK_INFO *pInfo) {
    return Forward(&CK_FUNCTION_LIST::C_GetInfo, [&](CK_FUNCTION_LIST &f) { return f.C_GetInfo(pInfo); });
}
