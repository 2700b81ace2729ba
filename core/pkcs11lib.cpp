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

CK_RV CPKCS11Lib::Load(const char *path) { return LoadWith(path, ProviderState::Reserved()); }

CK_RV CPKCS11Lib::LoadWithReserved(const char *path, const char *reserved) {
    return LoadWith(path, reserved ? std::make_shared<const std::string>(reserved) : ProviderState::Reserved());
}

CK_RV CPKCS11Lib::LoadWith(const char *path, const ProviderState::Reserved &reserved) {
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
        m_state = std::make_shared<ProviderHold>(m_libraryHandle, m_functionList, reserved);
    } catch (...) {
        Release();
        throw;
    }
    /* Loaded from here on, also when C_Initialize fails or is missing. */
    if (!m_functionList->C_Initialize) return CKR_FUNCTION_NOT_SUPPORTED;
    rv = m_state->Provider().Initialize(m_functionList, reserved);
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

/* With the parameter string of the Load (LoadWithReserved). */
CK_RV CPKCS11Lib::C_Initialize() {
    return Forward(&CK_FUNCTION_LIST::C_Initialize, [&](CK_FUNCTION_LIST &f) {
        return m_state->Provider().InitializeWith(&f, m_state->ReservedString());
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

namespace {

/* What `in` says, read from the provider's memory. */
CPKCS11Lib::InterfaceInfo Describe(const CK_INTERFACE *in) {
    CPKCS11Lib::InterfaceInfo info = {std::string(), {0, 0}, 0};
    if (!in) return info;
    if (in->pInterfaceName) info.name = reinterpret_cast<const char *>(in->pInterfaceName);
    if (in->pFunctionList) info.version = *static_cast<const CK_VERSION *>(in->pFunctionList);
    info.flags = in->flags;
    return info;
}

}  // namespace

CK_RV CPKCS11Lib::GetInterfaceList(std::vector<InterfaceInfo> &interfaces) {
    if (!m_functionList || !m_state) return CKR_CRYPTOKI_NOT_INITIALIZED;
    ProviderHold::Call call(*m_state);
    if (!call) return CKR_CRYPTOKI_NOT_INITIALIZED;
    CK_C_GetInterfaceList list = m_state->GetInterfaceList();
    if (!list) return CKR_FUNCTION_NOT_SUPPORTED;
    /* The count, then the interfaces into as many; asked again (twice at
     * most) when the count grew between the two. */
    for (int tries = 0;; ++tries) {
        CK_ULONG count = 0;
        CK_RV rv = list(nullptr, &count);
        if (rv != CKR_OK) return rv;
        std::vector<CK_INTERFACE> got(count ? count : 1);
        CK_ULONG size = count;
        rv = list(got.data(), &size);
        if (rv == CKR_BUFFER_TOO_SMALL && size > count && tries < 2) continue;
        if (rv != CKR_OK) return rv;
        got.resize(size < count ? size : count);
        std::vector<InterfaceInfo> described;
        described.reserve(got.size());
        for (const CK_INTERFACE &in : got) described.push_back(Describe(&in));
        interfaces.swap(described);
        return CKR_OK;
    }
}

CK_RV CPKCS11Lib::GetInterface(const char *name, const CK_VERSION *version, InterfaceInfo &out,
                               CK_FLAGS flags) {
    if (!m_functionList || !m_state) return CKR_CRYPTOKI_NOT_INITIALIZED;
    ProviderHold::Call call(*m_state);
    if (!call) return CKR_CRYPTOKI_NOT_INITIALIZED;
    CK_C_GetInterface get = m_state->GetInterface();
    if (!get) return CKR_FUNCTION_NOT_SUPPORTED;
    CK_VERSION asked = version ? *version : CK_VERSION();
    CK_INTERFACE_PTR handed = nullptr;
    const CK_RV rv = get(reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char *>(name)), version ? &asked : nullptr,
                         &handed, flags);
    if (rv == CKR_OK) out = Describe(handed);
    return rv;
}

CK_RV CPKCS11Lib::UseInterface(const CK_VERSION *version, CK_FLAGS flags) {
    if (!m_functionList || !m_state) return CKR_CRYPTOKI_NOT_INITIALIZED;
    ProviderHold::Call call(*m_state);
    if (!call) return CKR_CRYPTOKI_NOT_INITIALIZED;
    return m_state->UseInterface(version, flags);
}

bool CPKCS11Lib::InterfaceInUse(ProviderInterface &in) {
    if (!m_functionList || !m_state) return false;
    ProviderHold::Call call(*m_state);
    if (!call) return false;
    in = m_state->Interface();
    return in.list != nullptr;
}
