/* CK_MECHANISM and the mechanism parameter records.
 *
 * The records are the PKCS#11 structures of pkcs11_defs.h; SWIG sees them
 * here with CK_ULONG spelled `unsigned long` so that argument messages name
 * the C type. Nothing is copied into a record except the CTR counter block:
 * pointer members hold the address of a ckbytelist's storage or of another
 * record. The record's proxy instance keeps that object alive; the caller
 * keeps a list unchanged in length until the provider call that uses the
 * mechanism has returned. */

%{
#include "pkcs11_defs.h"

/* The address a pointer member stores for a ckbytelist: its element storage,
 * or null for a list that has none. */
static unsigned char *LowLevel_ListStorage(std::vector<unsigned char> *list) {
  return list->empty() ? NULL : &(*list)[0];
}
%}

/* After a pointer member is set, the record's proxy instance keeps the
 * object it points into in the attribute __swig_<member> (None when the
 * member is null), so a caller that drops its own reference does not leave
 * the provider reading freed memory. The address stays that of the list's
 * storage at the time of the set: a list that changes length must still be
 * set again. A bare pointer object (no proxy class registered) has no
 * attributes and cannot hold the reference. */
%{
static void LowLevel_KeepReferent(PyObject *record, const char *name, PyObject *referent) {
  if (PyObject_SetAttrString(record, name, referent) < 0) PyErr_Clear();
}
%}
%define %keep_referent(TYPE, NAME)
%typemap(argout, noblock=1) TYPE NAME {
  LowLevel_KeepReferent(swig_obj[0], "__swig_" #NAME, $input);
}
%enddef
%keep_referent(unsigned char *, pIv)
%keep_referent(unsigned char *, pAAD)
%keep_referent(unsigned char *, pSharedData)
%keep_referent(unsigned char *, pPublicData)
%keep_referent(unsigned char *, pData)
%keep_referent(unsigned char *, pContextData)
%keep_referent(void *, pSourceData)
%keep_referent(void *, pParameter)

/* Byte-pointer members: None or a ckbytelist, nothing else. */
%define %bytelist_pointer_member(TYPE, NAME, MESSAGE)
%typemap(in, noblock=1) TYPE NAME (void *argp = 0) {
  if ($input == Py_None) {
    $1 = NULL;
  } else if (SWIG_IsOK(SWIG_ConvertPtr($input, &argp, $descriptor(std::vector<unsigned char> *), 0)) && argp) {
    $1 = ($1_ltype)LowLevel_ListStorage(%reinterpret_cast(argp, std::vector<unsigned char> *));
  } else {
    SWIG_exception_fail(SWIG_TypeError, MESSAGE);
  }
}
%enddef

%bytelist_pointer_member(unsigned char *, pIv, "CK_BYTE_PTR members of CK_* mechanism params must be represented as ckbytelist type")
%bytelist_pointer_member(unsigned char *, pAAD, "CK_BYTE_PTR members of CK_* mechanism params must be represented as ckbytelist type")
%bytelist_pointer_member(unsigned char *, pSharedData, "CK_BYTE_PTR members of CK_* mechanism params must be represented as ckbytelist type")
%bytelist_pointer_member(unsigned char *, pPublicData, "CK_BYTE_PTR members of CK_* mechanism params must be represented as ckbytelist type")
%bytelist_pointer_member(unsigned char *, pData, "CK_BYTE_PTR members of CK_* mechanism params must be represented as ckbytelist type")
%bytelist_pointer_member(unsigned char *, pContextData, "CK_BYTE_PTR members of CK_* mechanism params must be represented as ckbytelist type")
%bytelist_pointer_member(void *, pSourceData, "void * members of CK_* mechanism params must be represented as ckbytelist type")

/* The CTR counter block is copied: exactly 16 bytes from a ckbytelist. */
%typemap(in, noblock=1) unsigned char cb[16] (void *argp = 0) {
  if (!SWIG_IsOK(SWIG_ConvertPtr($input, &argp, $descriptor(std::vector<unsigned char> *), 0)) || !argp) {
    SWIG_exception_fail(SWIG_TypeError, "CK_BYTE arrays of CK_* mechanism params must be represented as ckbytelist type");
  }
  if (%reinterpret_cast(argp, std::vector<unsigned char> *)->size() != 16) {
    SWIG_exception_fail(SWIG_ValueError, "Expected a ckbytelist with 16 elements");
  }
  $1 = &(*%reinterpret_cast(argp, std::vector<unsigned char> *))[0];
}

/* The mechanism's parameter: None, a ckbytelist, or one of the parameter
 * records, tried in this order; each try matches only its exact type. */
%typemap(in, noblock=1) void *pParameter (void *argp = 0) {
  if ($input == Py_None) {
    $1 = NULL;
  } else if (SWIG_IsOK(SWIG_ConvertPtr($input, &argp, $descriptor(std::vector<unsigned char> *), 0)) && argp) {
    $1 = LowLevel_ListStorage(%reinterpret_cast(argp, std::vector<unsigned char> *));
  } else if (SWIG_IsOK(SWIG_ConvertPtr($input, &argp, $descriptor(CK_RSA_PKCS_OAEP_PARAMS *), 0)) ||
             SWIG_IsOK(SWIG_ConvertPtr($input, &argp, $descriptor(CK_RSA_PKCS_PSS_PARAMS *), 0)) ||
             SWIG_IsOK(SWIG_ConvertPtr($input, &argp, $descriptor(CK_GCM_PARAMS *), 0)) ||
             SWIG_IsOK(SWIG_ConvertPtr($input, &argp, $descriptor(CK_ECDH1_DERIVE_PARAMS *), 0)) ||
             SWIG_IsOK(SWIG_ConvertPtr($input, &argp, $descriptor(CK_AES_CTR_PARAMS *), 0)) ||
             SWIG_IsOK(SWIG_ConvertPtr($input, &argp, $descriptor(CK_KEY_DERIVATION_STRING_DATA *), 0)) ||
             SWIG_IsOK(SWIG_ConvertPtr($input, &argp, $descriptor(CK_EXTRACT_PARAMS *), 0)) ||
             SWIG_IsOK(SWIG_ConvertPtr($input, &argp, $descriptor(CK_EDDSA_PARAMS *), 0)) ||
             SWIG_IsOK(SWIG_ConvertPtr($input, &argp, $descriptor(CK_OBJECT_HANDLE *), 0))) {
    $1 = argp;
  } else {
    SWIG_exception_fail(SWIG_TypeError, "unsupported CK_MECHANISM Parameter type.");
  }
}

typedef struct CK_MECHANISM {
  unsigned long mechanism;
  void *pParameter;
  unsigned long ulParameterLen;
} CK_MECHANISM;

typedef struct CK_GCM_PARAMS {
  unsigned char *pIv;
  unsigned long ulIvLen;
  unsigned long ulIvBits;
  unsigned char *pAAD;
  unsigned long ulAADLen;
  unsigned long ulTagBits;
} CK_GCM_PARAMS;

typedef struct CK_AES_CTR_PARAMS {
  unsigned long ulCounterBits;
  unsigned char cb[16];
} CK_AES_CTR_PARAMS;

%extend CK_AES_CTR_PARAMS {
  CK_AES_CTR_PARAMS() {
    CK_AES_CTR_PARAMS *p = new CK_AES_CTR_PARAMS();
    p->ulCounterBits = 128;
    return p;
  }
}

typedef struct CK_RSA_PKCS_OAEP_PARAMS {
  unsigned long hashAlg;
  unsigned long mgf;
  unsigned long source;
  void *pSourceData;
  unsigned long ulSourceDataLen;
} CK_RSA_PKCS_OAEP_PARAMS;

typedef struct CK_RSA_PKCS_PSS_PARAMS {
  unsigned long hashAlg;
  unsigned long mgf;
  unsigned long sLen;
} CK_RSA_PKCS_PSS_PARAMS;

typedef struct CK_ECDH1_DERIVE_PARAMS {
  unsigned long kdf;
  unsigned long ulSharedDataLen;
  unsigned char *pSharedData;
  unsigned long ulPublicDataLen;
  unsigned char *pPublicData;
} CK_ECDH1_DERIVE_PARAMS;

%extend CK_ECDH1_DERIVE_PARAMS {
  CK_ECDH1_DERIVE_PARAMS() {
    CK_ECDH1_DERIVE_PARAMS *p = new CK_ECDH1_DERIVE_PARAMS();
    p->kdf = CKD_NULL;
    return p;
  }
}

typedef struct CK_KEY_DERIVATION_STRING_DATA {
  unsigned char *pData;
  unsigned long ulLen;
} CK_KEY_DERIVATION_STRING_DATA;

%ulong_box(CK_EXTRACT_PARAMS)

typedef struct CK_EDDSA_PARAMS {
  unsigned char phFlag;
  unsigned long ulContextDataLen;
  unsigned char *pContextData;
} CK_EDDSA_PARAMS;
