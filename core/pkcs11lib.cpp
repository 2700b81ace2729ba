/* Loading and unloading, and the CPKCS11Lib methods for general information,
 * slots, tokens, sessions, mechanisms and objects. Lists and templates reach
 * the provider as fresh copies (template.h), PINs where they lie (ByteInput);
 * counts the provider reports are never trusted beyond the buffer it was
 * offered. */
#include "pkcs11lib.h"

#include <algorithm>
#include <cstring>

#include "template.h"

namespace {

/* How many entries of a buffer of `offered` entries to read back when the
 * provider reports `reported`: never more than were offered, whatever it
 * says (a larger count, CK_UNAVAILABLE_INFORMATION). */
CK_ULONG Readable(CK_ULONG reported, CK_ULONG offered) { return std::min(reported, offered); }

const CK_ULONG kLabelLength = 32;
const CK_ULONG kMechanismListLength = 1024;

}  // namespace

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

CK_RV CPKCS11Lib::C_GetSlotList(unsigned char tokenPresent, vector<unsigned long> &slotList) {
    return Forward(&CK_FUNCTION_LIST::C_GetSlotList, [&](CK_FUNCTION_LIST &f) {
        slotList.clear();
        CK_ULONG count = 0;
        CK_RV rv = f.C_GetSlotList(tokenPresent, nullptr, &count);
        if (rv != CKR_OK) return rv;
        /* Never a null buffer, even for no slots: the second call fetches
         * (a slot added meanwhile gives CKR_BUFFER_TOO_SMALL) instead of
         * asking for the count again. A count no vector can hold throws
         * (std::length_error or std::bad_alloc). */
        std::vector<CK_SLOT_ID> slots(std::max<CK_ULONG>(count, 1));
        const CK_ULONG offered = count;
        rv = f.C_GetSlotList(tokenPresent, slots.data(), &count);
        if (rv == CKR_OK) slotList.assign(slots.begin(), slots.begin() + Readable(count, offered));
        return rv;
    });
}

CK_RV CPKCS11Lib::C_GetSlotInfo(unsigned long slotID, CK_SLOT_INFO *pInfo) {
    return Forward(&CK_FUNCTION_LIST::C_GetSlotInfo, [&](CK_FUNCTION_LIST &f) { return f.C_GetSlotInfo(slotID, pInfo); });
}

CK_RV CPKCS11Lib::C_GetTokenInfo(unsigned long slotID, CK_TOKEN_INFO *pInfo) {
    return Forward(&CK_FUNCTION_LIST::C_GetTokenInfo, [&](CK_FUNCTION_LIST &f) { return f.C_GetTokenInfo(slotID, pInfo); });
}

CK_RV CPKCS11Lib::C_InitToken(unsigned long slotID, const ByteInput &pin, const char *pLabel) {
    return Forward(&CK_FUNCTION_LIST::C_InitToken, [&](CK_FUNCTION_LIST &f) {
        /* The provider reads the label as 32 bytes. A shorter one is padded
         * with blanks, the standard's padding, so nothing past its end is
         * read; a longer one goes as given. */
        CK_UTF8CHAR padded[kLabelLength];
        CK_UTF8CHAR *label = reinterpret_cast<CK_UTF8CHAR *>(const_cast<char *>(pLabel));
        if (pLabel) {
            CK_ULONG length = 0;
            while (length < kLabelLength && pLabel[length]) ++length;
            if (length < kLabelLength) {
                std::memset(padded, ' ', kLabelLength);
                std::memcpy(padded, pLabel, length);
                label = padded;
            }
        }
        return f.C_InitToken(slotID, pin.Data(), pin.Length(), label);
    });
}

CK_RV CPKCS11Lib::C_InitPIN(CK_SESSION_HANDLE hSession, const ByteInput &pin) {
    return Forward(&CK_FUNCTION_LIST::C_InitPIN, [&](CK_FUNCTION_LIST &f) {
        return f.C_InitPIN(hSession, pin.Data(), pin.Length());
    });
}

CK_RV CPKCS11Lib::C_SetPIN(CK_SESSION_HANDLE hSession, const ByteInput &oldPin, const ByteInput &newPin) {
    return Forward(&CK_FUNCTION_LIST::C_SetPIN, [&](CK_FUNCTION_LIST &f) {
        return f.C_SetPIN(hSession, oldPin.Data(), oldPin.Length(), newPin.Data(), newPin.Length());
    });
}

CK_RV CPKCS11Lib::C_OpenSession(unsigned long slotID, unsigned long flags, CK_SESSION_HANDLE &hSession) {
    /* No application pointer and no notification callback: the provider
     * never calls back into the module. */
    return Forward(&CK_FUNCTION_LIST::C_OpenSession, [&](CK_FUNCTION_LIST &f) { return f.C_OpenSession(slotID, flags, nullptr, nullptr, &hSession); });
}

CK_RV CPKCS11Lib::C_CloseSession(CK_SESSION_HANDLE hSession) {
    return Forward(&CK_FUNCTION_LIST::C_CloseSession, [&](CK_FUNCTION_LIST &f) { return f.C_CloseSession(hSession); });
}

CK_RV CPKCS11Lib::C_CloseAllSessions(unsigned long slotID) {
    return Forward(&CK_FUNCTION_LIST::C_CloseAllSessions, [&](CK_FUNCTION_LIST &f) { return f.C_CloseAllSessions(slotID); });
}

CK_RV CPKCS11Lib::C_GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO *pInfo) {
    return Forward(&CK_FUNCTION_LIST::C_GetSessionInfo, [&](CK_FUNCTION_LIST &f) { return f.C_GetSessionInfo(hSession, pInfo); });
}

CK_RV CPKCS11Lib::C_Login(CK_SESSION_HANDLE hSession, unsigned long userType, const ByteInput &pin) {
    return Forward(&CK_FUNCTION_LIST::C_Login, [&](CK_FUNCTION_LIST &f) {
        return f.C_Login(hSession, userType, pin.Data(), pin.Length());
    });
}

CK_RV CPKCS11Lib::C_Logout(CK_SESSION_HANDLE hSession) {
    return Forward(&CK_FUNCTION_LIST::C_Logout, [&](CK_FUNCTION_LIST &f) { return f.C_Logout(hSession); });
}

CK_RV CPKCS11Lib::C_WaitForSlotEvent(unsigned long flags, unsigned long *pSlot) {
    return Forward(&CK_FUNCTION_LIST::C_WaitForSlotEvent, [&](CK_FUNCTION_LIST &f) { return f.C_WaitForSlotEvent(flags, pSlot, nullptr); });
}

CK_RV CPKCS11Lib::C_GetMechanismList(unsigned long slotID, vector<unsigned long> &mechanismList) {
    return Forward(&CK_FUNCTION_LIST::C_GetMechanismList, [&](CK_FUNCTION_LIST &f) {
        mechanismList.clear();
        CK_MECHANISM_TYPE mechanisms[kMechanismListLength] = {};
        CK_ULONG count = kMechanismListLength;
        CK_RV rv = f.C_GetMechanismList(slotID, mechanisms, &count);
        if (rv == CKR_OK) mechanismList.assign(mechanisms, mechanisms + Readable(count, kMechanismListLength));
        return rv;
    });
}

CK_RV CPKCS11Lib::C_GetMechanismInfo(unsigned long slotID, unsigned long type, CK_MECHANISM_INFO *pInfo) {
    return Forward(&CK_FUNCTION_LIST::C_GetMechanismInfo, [&](CK_FUNCTION_LIST &f) { return f.C_GetMechanismInfo(slotID, type, pInfo); });
}

CK_RV CPKCS11Lib::C_CreateObject(CK_SESSION_HANDLE hSession, vector<CK_ATTRIBUTE_SMART> Template,
                                 CK_OBJECT_HANDLE &phObject) {
    return Forward(&CK_FUNCTION_LIST::C_CreateObject, [&](CK_FUNCTION_LIST &f) {
        AttributeTemplate tmpl = BuildTemplate(Template);
        /* The holder gets whatever the provider left in the handle, also on
         * failure. */
        CK_OBJECT_HANDLE handle = phObject;
        CK_RV rv = f.C_CreateObject(hSession, tmpl.Records(), tmpl.Count(), &handle);
        phObject = handle;
        return rv;
    });
}

CK_RV CPKCS11Lib::C_DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject) {
    return Forward(&CK_FUNCTION_LIST::C_DestroyObject, [&](CK_FUNCTION_LIST &f) { return f.C_DestroyObject(hSession, hObject); });
}

CK_RV CPKCS11Lib::C_GetObjectSize(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, unsigned long *pulSize) {
    return Forward(&CK_FUNCTION_LIST::C_GetObjectSize, [&](CK_FUNCTION_LIST &f) { return f.C_GetObjectSize(hSession, hObject, pulSize); });
}

CK_RV CPKCS11Lib::C_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                      vector<CK_ATTRIBUTE_SMART> &Template) {
    return Forward(&CK_FUNCTION_LIST::C_GetAttributeValue, [&](CK_FUNCTION_LIST &f) {
        AttributeTemplate tmpl = BuildTemplate(Template);
        CK_RV rv = f.C_GetAttributeValue(hSession, hObject, tmpl.Records(), tmpl.Count());
        /* Whatever the code: attributes that were answered, or marked
         * unavailable, are read back even when others were not. */
        ReadTemplate(tmpl, Template);
        return rv;
    });
}

CK_RV CPKCS11Lib::C_SetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                      vector<CK_ATTRIBUTE_SMART> Template) {
    return Forward(&CK_FUNCTION_LIST::C_SetAttributeValue, [&](CK_FUNCTION_LIST &f) {
        AttributeTemplate tmpl = BuildTemplate(Template);
        return f.C_SetAttributeValue(hSession, hObject, tmpl.Records(), tmpl.Count());
    });
}

CK_RV CPKCS11Lib::C_FindObjectsInit(CK_SESSION_HANDLE hSession, vector<CK_ATTRIBUTE_SMART> &Template) {
    return Forward(&CK_FUNCTION_LIST::C_FindObjectsInit, [&](CK_FUNCTION_LIST &f) {
        AttributeTemplate tmpl = BuildTemplate(Template);
        return f.C_FindObjectsInit(hSession, tmpl.Records(), tmpl.Count());
    });
}

CK_RV CPKCS11Lib::C_FindObjects(CK_SESSION_HANDLE hSession, vector<unsigned long> &objectList) {
    return Forward(&CK_FUNCTION_LIST::C_FindObjects, [&](CK_FUNCTION_LIST &f) {
        const CK_ULONG maxCount = objectList.size();
        if (maxCount == 0) return static_cast<CK_RV>(CKR_ARGUMENTS_BAD);
        std::vector<CK_OBJECT_HANDLE> found(maxCount);
        objectList.clear();
        CK_ULONG count = 0;
        CK_RV rv = f.C_FindObjects(hSession, found.data(), maxCount, &count);
        if (rv == CKR_OK) objectList.assign(found.begin(), found.begin() + Readable(count, maxCount));
        return rv;
    });
}

CK_RV CPKCS11Lib::C_FindObjectsFinal(CK_SESSION_HANDLE hSession) {
    return Forward(&CK_FUNCTION_LIST::C_FindObjectsFinal, [&](CK_FUNCTION_LIST &f) { return f.C_FindObjectsFinal(hSession); });
}
