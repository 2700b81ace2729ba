/* The CPKCS11Lib methods for slots and tokens: slot and token information,
 * slot events, mechanisms, and token and PIN initialisation. PINs reach the
 * provider where they lie (ByteInput); counts the provider reports are never
 * trusted beyond the buffer it was offered (Readable, output.h). */
#include <algorithm>
#include <cstring>
#include <vector>

#include "output.h"
#include "pkcs11lib.h"

namespace {

const CK_ULONG kLabelLength = 32;
const CK_ULONG kMechanismListLength = 1024;

}  // namespace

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

CK_RV CPKCS11Lib::C_WaitForSlotEvent(unsigned long flags, unsigned long *pSlot) {
    return Forward(&CK_FUNCTION_LIST::C_WaitForSlotEvent, [&](CK_FUNCTION_LIST &f) { return f.C_WaitForSlotEvent(flags, pSlot, nullptr); }, true);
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
