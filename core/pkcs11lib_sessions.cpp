/* The CPKCS11Lib methods for sessions: opening and closing them, their
 * information, and logging in and out. PINs reach the provider where they
 * lie (ByteInput). */
#include "pkcs11lib.h"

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
