/* The CPKCS11Lib methods for objects: creating and destroying them, their
 * size, reading and writing their attributes, and searching. Templates reach
 * the provider as fresh copies (template.h); a count the provider reports is
 * never trusted beyond the buffer it was offered (Readable, output.h). */
#include "output.h"
#include "pkcs11lib.h"
#include "template.h"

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
