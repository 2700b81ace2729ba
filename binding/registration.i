/* X_swigregister: the class given must be this module's proxy class of X
 * (or a subclass of it), known by its __swig_destroy__ being delete_X.
 * Anything else is refused with TypeError and changes nothing: a non-class,
 * or another class, would otherwise be recorded and then used to make, and
 * fail to free, every later X (each one lost). Registering again replaces
 * the recorded class in place, so the record that was there is not lost
 * either. */

%{
/* The delete_X wrapper of each class, defined further on. */
#ifdef __cplusplus
extern "C" {
#endif
SWIGINTERN PyObject *_wrap_delete_SwigPyIterator(PyObject *self, PyObject *args);
SWIGINTERN PyObject *_wrap_delete_ckulonglist(PyObject *self, PyObject *args);
SWIGINTERN PyObject *_wrap_delete_ckbytelist(PyObject *self, PyObject *args);
SWIGINTERN PyObject *_wrap_delete_ckattrlist(PyObject *self, PyObject *args);
SWIGINTERN PyObject *_wrap_delete_CK_SESSION_HANDLE(PyObject *self, PyObject *args);
SWIGINTERN PyObject *_wrap_delete_CK_OBJECT_HANDLE(PyObject *self, PyObject *args);
SWIGINTERN PyObject *_wrap_delete_CK_VERSION(PyObject *self, PyObject *args);
SWIGINTERN PyObject *_wrap_delete_CK_INFO(PyObject *self, PyObject *args);
SWIGINTERN PyObject *_wrap_delete_CK_SLOT_INFO(PyObject *self, PyObject *args);
SWIGINTERN PyObject *_wrap_delete_CK_TOKEN_INFO(PyObject *self, PyObject *args);
SWIGINTERN PyObject *_wrap_delete_CK_SESSION_INFO(PyObject *self, PyObject *args);
SWIGINTERN PyObject *_wrap_delete_CK_DATE(PyObject *self, PyObject *args);
SWIGINTERN PyObject *_wrap_delete_CK_MECHANISM(PyObject *self, PyObject *args);
SWIGINTERN PyObject *_wrap_delete_CK_GCM_PARAMS(PyObject *self, PyObject *args);
SWIGINTERN PyObject *_wrap_delete_CK_AES_CTR_PARAMS(PyObject *self, PyObject *args);
SWIGINTERN PyObject *_wrap_delete_CK_RSA_PKCS_OAEP_PARAMS(PyObject *self, PyObject *args);
SWIGINTERN PyObject *_wrap_delete_CK_RSA_PKCS_PSS_PARAMS(PyObject *self, PyObject *args);
SWIGINTERN PyObject *_wrap_delete_CK_ECDH1_DERIVE_PARAMS(PyObject *self, PyObject *args);
SWIGINTERN PyObject *_wrap_delete_CK_KEY_DERIVATION_STRING_DATA(PyObject *self, PyObject *args);
SWIGINTERN PyObject *_wrap_delete_CK_EXTRACT_PARAMS(PyObject *self, PyObject *args);
SWIGINTERN PyObject *_wrap_delete_CK_EDDSA_PARAMS(PyObject *self, PyObject *args);
SWIGINTERN PyObject *_wrap_delete_CK_MECHANISM_INFO(PyObject *self, PyObject *args);
SWIGINTERN PyObject *_wrap_delete_CPKCS11Lib(PyObject *self, PyObject *args);
SWIGINTERN PyObject *_wrap_delete_CK_ATTRIBUTE_SMART(PyObject *self, PyObject *args);
#ifdef __cplusplus
}
#endif

namespace {

PyCFunction lowlevel_class_destructor(swig_type_info *ty, const char **name) {
  if (ty == SWIGTYPE_p_swig__SwigPyIterator) { *name = "SwigPyIterator"; return _wrap_delete_SwigPyIterator; }
  if (ty == SWIGTYPE_p_std__vectorT_unsigned_long_std__allocatorT_unsigned_long_t_t) { *name = "ckulonglist"; return _wrap_delete_ckulonglist; }
  if (ty == SWIGTYPE_p_std__vectorT_unsigned_char_std__allocatorT_unsigned_char_t_t) { *name = "ckbytelist"; return _wrap_delete_ckbytelist; }
  if (ty == SWIGTYPE_p_std__vectorT_CK_ATTRIBUTE_SMART_std__allocatorT_CK_ATTRIBUTE_SMART_t_t) { *name = "ckattrlist"; return _wrap_delete_ckattrlist; }
  if (ty == SWIGTYPE_p_CK_SESSION_HANDLE) { *name = "CK_SESSION_HANDLE"; return _wrap_delete_CK_SESSION_HANDLE; }
  if (ty == SWIGTYPE_p_CK_OBJECT_HANDLE) { *name = "CK_OBJECT_HANDLE"; return _wrap_delete_CK_OBJECT_HANDLE; }
  if (ty == SWIGTYPE_p_CK_VERSION) { *name = "CK_VERSION"; return _wrap_delete_CK_VERSION; }
  if (ty == SWIGTYPE_p_CK_INFO) { *name = "CK_INFO"; return _wrap_delete_CK_INFO; }
  if (ty == SWIGTYPE_p_CK_SLOT_INFO) { *name = "CK_SLOT_INFO"; return _wrap_delete_CK_SLOT_INFO; }
  if (ty == SWIGTYPE_p_CK_TOKEN_INFO) { *name = "CK_TOKEN_INFO"; return _wrap_delete_CK_TOKEN_INFO; }
  if (ty == SWIGTYPE_p_CK_SESSION_INFO) { *name = "CK_SESSION_INFO"; return _wrap_delete_CK_SESSION_INFO; }
  if (ty == SWIGTYPE_p_CK_DATE) { *name = "CK_DATE"; return _wrap_delete_CK_DATE; }
  if (ty == SWIGTYPE_p_CK_MECHANISM) { *name = "CK_MECHANISM"; return _wrap_delete_CK_MECHANISM; }
  if (ty == SWIGTYPE_p_CK_GCM_PARAMS) { *name = "CK_GCM_PARAMS"; return _wrap_delete_CK_GCM_PARAMS; }
  if (ty == SWIGTYPE_p_CK_AES_CTR_PARAMS) { *name = "CK_AES_CTR_PARAMS"; return _wrap_delete_CK_AES_CTR_PARAMS; }
  if (ty == SWIGTYPE_p_CK_RSA_PKCS_OAEP_PARAMS) { *name = "CK_RSA_PKCS_OAEP_PARAMS"; return _wrap_delete_CK_RSA_PKCS_OAEP_PARAMS; }
  if (ty == SWIGTYPE_p_CK_RSA_PKCS_PSS_PARAMS) { *name = "CK_RSA_PKCS_PSS_PARAMS"; return _wrap_delete_CK_RSA_PKCS_PSS_PARAMS; }
  if (ty == SWIGTYPE_p_CK_ECDH1_DERIVE_PARAMS) { *name = "CK_ECDH1_DERIVE_PARAMS"; return _wrap_delete_CK_ECDH1_DERIVE_PARAMS; }
  if (ty == SWIGTYPE_p_CK_KEY_DERIVATION_STRING_DATA) { *name = "CK_KEY_DERIVATION_STRING_DATA"; return _wrap_delete_CK_KEY_DERIVATION_STRING_DATA; }
  if (ty == SWIGTYPE_p_CK_EXTRACT_PARAMS) { *name = "CK_EXTRACT_PARAMS"; return _wrap_delete_CK_EXTRACT_PARAMS; }
  if (ty == SWIGTYPE_p_CK_EDDSA_PARAMS) { *name = "CK_EDDSA_PARAMS"; return _wrap_delete_CK_EDDSA_PARAMS; }
  if (ty == SWIGTYPE_p_CK_MECHANISM_INFO) { *name = "CK_MECHANISM_INFO"; return _wrap_delete_CK_MECHANISM_INFO; }
  if (ty == SWIGTYPE_p_CPKCS11Lib) { *name = "CPKCS11Lib"; return _wrap_delete_CPKCS11Lib; }
  if (ty == SWIGTYPE_p_CK_ATTRIBUTE_SMART) { *name = "CK_ATTRIBUTE_SMART"; return _wrap_delete_CK_ATTRIBUTE_SMART; }
  return 0;
}

bool lowlevel_register_class(swig_type_info *ty, PyObject *cls) {
  if (!PyType_Check(cls)) {
    PyErr_Format(PyExc_TypeError, "swigregister: expected a class, not %s", Py_TYPE(cls)->tp_name);
    return false;
  }
  const char *name = SWIG_TypePrettyName(ty);
  PyCFunction expected = lowlevel_class_destructor(ty, &name);
  PyObject *destroy = PyObject_GetAttrString(cls, "__swig_destroy__");
  if (!destroy) PyErr_Clear();
  const bool proxy = destroy && expected && PyCFunction_Check(destroy) && PyCFunction_GET_FUNCTION(destroy) == expected;
  Py_XDECREF(destroy);
  if (!proxy) {
    PyErr_Format(PyExc_TypeError, "swigregister: %s is not the proxy class of %s (its __swig_destroy__ is not delete_%s)",
                 reinterpret_cast<PyTypeObject *>(cls)->tp_name, name, name);
    return false;
  }
  SwigPyClientData *data = SwigPyClientData_New(cls);
  if (!data) {
    if (!PyErr_Occurred()) PyErr_NoMemory();
    return false;
  }
  SwigPyClientData *old = static_cast<SwigPyClientData *>(ty->clientdata);
  if (old && ty->owndata) {
    /* Other records may share this one (SWIG hands it to the types that
     * convert to this one), so it keeps its address and takes the new
     * contents; the old contents go with the new shell. */
    SwigPyClientData swapped = *old;
    *old = *data;
    *data = swapped;
    SwigPyClientData_Del(data);
  } else {
    SWIG_TypeClientData(ty, data);
    ty->owndata = 1;
  }
  return true;
}

}  // namespace

#undef SWIG_NewClientData
#define SWIG_NewClientData(obj) (obj)
#define SWIG_TypeNewClientData(ty, cls) do { if (!lowlevel_register_class(ty, cls)) return NULL; } while (0)
%}
