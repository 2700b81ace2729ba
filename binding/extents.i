/* How many bytes of each of the module's own types cdata may read and
 * memmove may write (raw_memory.i). Last, so that every type is declared. */

%header %{
namespace lowlevel {
/* Bytes of an object of type `ty` that raw access may read, or write. What
 * holds pointers or other invariants of its own (lists, attributes, the
 * library object, iterators) can be read but not written. Types the module
 * does not size answer "no limit". */
SWIGINTERN std::size_t object_extent(swig_type_info *ty, bool write) {
  struct Extent {
    swig_type_info *type;
    std::size_t size;
    std::size_t writable;
  };
  static const Extent extents[] = {
      {SWIGTYPE_p_CK_VERSION, sizeof(CK_VERSION), sizeof(CK_VERSION)},
      {SWIGTYPE_p_CK_INFO, sizeof(CK_INFO), sizeof(CK_INFO)},
      {SWIGTYPE_p_CK_SLOT_INFO, sizeof(CK_SLOT_INFO), sizeof(CK_SLOT_INFO)},
      {SWIGTYPE_p_CK_TOKEN_INFO, sizeof(CK_TOKEN_INFO), sizeof(CK_TOKEN_INFO)},
      {SWIGTYPE_p_CK_SESSION_INFO, sizeof(CK_SESSION_INFO), sizeof(CK_SESSION_INFO)},
      {SWIGTYPE_p_CK_DATE, sizeof(CK_DATE), sizeof(CK_DATE)},
      {SWIGTYPE_p_CK_MECHANISM_INFO, sizeof(CK_MECHANISM_INFO), sizeof(CK_MECHANISM_INFO)},
      /* The pointer members of these are set again from what they were
       * given before every call that passes the mechanism (mechanisms.i),
       * so bytes written over them reach no provider. */
      {SWIGTYPE_p_CK_MECHANISM, sizeof(CK_MECHANISM), sizeof(CK_MECHANISM)},
      {SWIGTYPE_p_CK_GCM_PARAMS, sizeof(CK_GCM_PARAMS), sizeof(CK_GCM_PARAMS)},
      {SWIGTYPE_p_CK_AES_CTR_PARAMS, sizeof(CK_AES_CTR_PARAMS), sizeof(CK_AES_CTR_PARAMS)},
      {SWIGTYPE_p_CK_RSA_PKCS_OAEP_PARAMS, sizeof(CK_RSA_PKCS_OAEP_PARAMS), sizeof(CK_RSA_PKCS_OAEP_PARAMS)},
      {SWIGTYPE_p_CK_RSA_PKCS_PSS_PARAMS, sizeof(CK_RSA_PKCS_PSS_PARAMS), sizeof(CK_RSA_PKCS_PSS_PARAMS)},
      {SWIGTYPE_p_CK_ECDH1_DERIVE_PARAMS, sizeof(CK_ECDH1_DERIVE_PARAMS), sizeof(CK_ECDH1_DERIVE_PARAMS)},
      {SWIGTYPE_p_CK_KEY_DERIVATION_STRING_DATA, sizeof(CK_KEY_DERIVATION_STRING_DATA), sizeof(CK_KEY_DERIVATION_STRING_DATA)},
      {SWIGTYPE_p_CK_EDDSA_PARAMS, sizeof(CK_EDDSA_PARAMS), sizeof(CK_EDDSA_PARAMS)},
      {SWIGTYPE_p_CK_SESSION_HANDLE, sizeof(CK_ULONG), sizeof(CK_ULONG)},
      {SWIGTYPE_p_CK_OBJECT_HANDLE, sizeof(CK_ULONG), sizeof(CK_ULONG)},
      {SWIGTYPE_p_CK_EXTRACT_PARAMS, sizeof(CK_ULONG), sizeof(CK_ULONG)},
      {SWIGTYPE_p_unsigned_long, sizeof(CK_ULONG), sizeof(CK_ULONG)},
      {SWIGTYPE_p_std__vectorT_unsigned_char_std__allocatorT_unsigned_char_t_t, sizeof(std::vector<unsigned char>), 0},
      {SWIGTYPE_p_std__vectorT_unsigned_long_std__allocatorT_unsigned_long_t_t, sizeof(std::vector<unsigned long>), 0},
      {SWIGTYPE_p_std__vectorT_CK_ATTRIBUTE_SMART_std__allocatorT_CK_ATTRIBUTE_SMART_t_t,
       sizeof(std::vector<CK_ATTRIBUTE_SMART>), 0},
      /* Its type, the first member, may be written; not the value behind. */
      {SWIGTYPE_p_CK_ATTRIBUTE_SMART, sizeof(CK_ATTRIBUTE_SMART), sizeof(CK_ATTRIBUTE_TYPE)},
      {SWIGTYPE_p_CPKCS11Lib, sizeof(CPKCS11Lib), 0},
      {SWIGTYPE_p_swig__SwigPyIterator, sizeof(swig::SwigPyIterator), 0},
      {SWIGTYPE_p_std__invalid_argument, sizeof(std::invalid_argument), 0},
      {SWIGTYPE_p_std__allocatorT_unsigned_char_t, 1, 0},
      {SWIGTYPE_p_std__allocatorT_unsigned_long_t, 1, 0},
      {SWIGTYPE_p_std__allocatorT_CK_ATTRIBUTE_SMART_t, 1, 0},
  };
  for (const Extent &e : extents)
    if (e.type == ty) return write ? e.writable : e.size;
  return static_cast<std::size_t>(-1);
}

}
%}
