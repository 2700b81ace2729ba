/* CK_ATTRIBUTE_SMART: one PKCS#11 attribute that owns its value bytes, with
 * typed setters and getters for the closed sets of boolean, number, text and
 * nested-template attribute types. The value bytes are exactly what goes to a
 * provider as pValue/ulValueLen; the typed accessors only encode and decode
 * them. */
#ifndef PKCS11_LOWLEVEL_ATTRIBUTE_H
#define PKCS11_LOWLEVEL_ATTRIBUTE_H

#ifndef SWIG
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "pkcs11_defs.h"
#endif

#ifndef SWIG
/* A nested-template value (CKA_WRAP_TEMPLATE, CKA_UNWRAP_TEMPLATE,
 * CKA_DERIVE_TEMPLATE) whose records point at memory that no attribute keeps:
 * bytes given with SetBin that are not the value of a live SetList attribute.
 * A provider would follow those addresses, so the value never reaches one. */
class UnkeptTemplateError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

/* Whether a provider reads the value of `attrType` as a CK_ATTRIBUTE array
 * whose records point at further values. */
bool IsNestedTemplateType(CK_ATTRIBUTE_TYPE attrType) noexcept;
#endif

class CK_ATTRIBUTE_SMART {
#ifndef SWIG
    /* The byte and attribute lists below are written `vector<...>`: for the
     * compiler that is this alias, for SWIG (which reads them after `using
     * namespace std`) it is std::vector, and an unqualified vector is the
     * form that SWIG names 'std::vector< unsigned char > const &' in its
     * argument messages instead of spelling out the default allocator. */
    template <typename T>
    using vector = std::vector<T>;
#endif

public:
    /* Empties the value (capacity kept at 1024 bytes or more); type 0. */
    void Reset();
    /* Empties the value (capacity kept at 1024 bytes or more); type kept. */
    void ResetValue();
    /* Replaces the value by `length` zero bytes: a receive buffer of that
     * size for C_GetAttributeValue. A negative length is refused
     * (std::length_error) and the attribute stays unchanged. */
    void Reserve(long length);
    unsigned long GetType() const;
    /* Changes the type only; the value is untouched. */
    void SetType(unsigned long attrType);
    long GetLen() const;

    /* Classification by type alone (closed lists); IsBin is true for every
     * type that none of the other four claims. */
    bool IsString() const;
    bool IsBool() const;
    bool IsNum() const;
    bool IsAttributeList() const;
    bool IsBin() const;

    /* All value bytes, zero bytes included, whatever the type. */
    std::string GetString() const;
    /* The text's bytes up to its first zero byte; a null text stores nothing. */
    void SetString(unsigned long attrType, const char *value);
    /* The stored CK_ULONG for a numeric type of the right length, else 0. */
    long GetNum() const;
    void SetNum(unsigned long attrType, unsigned long value);
    /* True for a boolean type holding exactly one non-zero byte. */
    bool GetBool() const;
    void SetBool(unsigned long attrType, bool value);
    /* Stores the list as a packed CK_ATTRIBUTE array whose records point at
     * copies of the inner values; those copies are shared by every copy of
     * this attribute and live as long as the last of them, or of an
     * attribute given the same bytes with SetBin. */
    void SetList(unsigned long attrType, const vector<CK_ATTRIBUTE_SMART> &attributes);
    vector<unsigned char> GetBin();
    /* Bytes that are the value of a live SetList attribute (its GetBin())
     * share that value's inner copies, so they stay valid when it goes. */
    void SetBin(unsigned long attrType, const vector<unsigned char> &value);

    /* Declared after the methods: the module lists a class's methods first,
     * then its constructor and destructor. */
    CK_ATTRIBUTE_SMART();
    ~CK_ATTRIBUTE_SMART();

#ifndef SWIG
    /* A copy of `length` bytes at `value`, or `length` zero bytes when
     * `value` is null; no capacity beyond the length. */
    CK_ATTRIBUTE_SMART(CK_ATTRIBUTE_TYPE attrType, const void *value, CK_ULONG length);
    CK_ATTRIBUTE_SMART(const CK_ATTRIBUTE_SMART &) = default;
    CK_ATTRIBUTE_SMART(CK_ATTRIBUTE_SMART &&) = default;
    CK_ATTRIBUTE_SMART &operator=(const CK_ATTRIBUTE_SMART &) = default;
    CK_ATTRIBUTE_SMART &operator=(CK_ATTRIBUTE_SMART &&) = default;

    /* The value bytes, for the template routines. */
    const std::vector<unsigned char> &Value() const { return m_value; }
    /* Whatever keeps the inner buffers of a nested-template value alive
     * (null for any other value). */
    const std::shared_ptr<const void> &InnerBuffers() const { return m_inner; }
    /* Puts `value` in place of the current bytes and `inner` in place of the
     * current keep-alive; cannot fail. */
    void ReplaceValue(CK_ATTRIBUTE_TYPE attrType, std::vector<unsigned char> &value,
                      std::shared_ptr<const void> inner) noexcept;

    /* Capacity every reset value keeps, so that typical values and provider
     * fills need no reallocation. */
    static const std::size_t kValueCapacity = 1024;

    CK_ATTRIBUTE_TYPE m_type;
    std::vector<unsigned char> m_value;

private:
    /* Owner of the inner value copies of a SetList value. Kept beside the
     * bytes rather than in them: every copy of the attribute shares it. */
    std::shared_ptr<const void> m_inner;

    void Store(CK_ATTRIBUTE_TYPE attrType, const unsigned char *bytes, std::size_t length);
#endif
};

#endif
