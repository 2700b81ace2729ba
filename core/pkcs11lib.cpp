/* CPKCS11Lib itself: construction, loading and unloading a provider, sharing
 * it with a duplicate, and the general-purpose PKCS#11 functions. The other
 * chapters' methods are in pkcs11lib_slots.cpp, pkcs11lib_sessions.cpp,
 * pkcs11lib_objects.cpp, pkcs11lib_crypto.cpp and pkcs11lib_keys.cpp. */
#include "pkcs11lib.h"

CPKCS11Lib::CPKCS11Lib() : m_libraryHandle(nullptr), m_functionList(nullptr) {}

/* Destroying the object neither finalises the provider nor closes it. */
CPKCS11Lib::~CPKCS11Lib() {}

/* Closes a library this object opened on a failed load and ends unloaded
 * (both fields null, so a later Unload closes nothing a second time). */
void CPKCS11Lib::Release() {
    if (m_libraryHandle) CloseProviderLibrary(m_libraryHandle);
    m_libraryHandle = nullptr;
    m_functionList = nullptr;
    m_state.reset();
}

CK_RV CPKCS11Lib::Load(const char *path) {
    /* A library held before stays open for any duplicate of this object. */
    m_state.reset();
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
    /* One more hold on the library's state, which every object holding
     * this library shares (the loader gives one handle per library). */
    try {
        m_state = std::make_shared<ProviderHold>(m_libraryHandle, m_functionList);
    } catch (...) {
        Release();
        throw;
    }
    /* Loaded from here on, also when C_Initialize fails or is missing. */
    if (!m_functionList->C_Initialize) return CKR_FUNCTION_NOT_SUPPORTED;
    rv = m_state->Provider().Initialize(m_functionList);
    if (rv == CKR_OK || rv == CKR_CRYPTOKI_ALREADY_INITIALIZED) return CKR_OK;
    return rv;
}

bool CPKCS11Lib::Unload() {
    /* A duplicate that unloaded first already finalised and closed the
     * library: nothing is held any more. Otherwise the calls in flight on
     * other threads, through any object holding the provider, end first
     * (provider_state.h). */
    bool held = false;
    if (m_state) {
        held = m_state->Close();
    } else if (m_libraryHandle) {
        held = true;
        CloseProviderLibrary(m_libraryHandle);
    }
    Forget();
    return held;
}

void CPKCS11Lib::Duplicate(CPKCS11Lib *ref) { Share(*ref); }

CK_RV CPKCS11Lib::C_Initialize() {
    return Forward(&CK_FUNCTION_LIST::C_Initialize, [](CK_FUNCTION_LIST &f) {
        CK_C_INITIALIZE_ARGS args = ProviderState::InitializeArgs();
        return f.C_Initialize(&args);
    });
}

/* Waits for the calls in flight on other threads, waking those in
 * C_WaitForSlotEvent (provider_state.h). */
CK_RV CPKCS11Lib::C_Finalize() {
    if (!m_functionList || !m_state) return CKR_CRYPTOKI_NOT_INITIALIZED;
    return m_state->Finalize();
}

CK_RV CPKCS11Lib::C_GetInfo(CK_INFO *pInfo) {
    return Forward(&CK_FUNCTION_LIST::C_GetInfo, [&](CK_FUNCTION_LIST &f) { return f.C_GetInfo(pInfo); });
}
