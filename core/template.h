/* Template and buffer conversion: attribute lists and byte lists turned into
 * fresh PKCS#11 arguments for one provider call, and the provider's output
 * copied back. The argument objects own everything they allocate and release
 * it in their destructors, so no path (an error return, an exception, an
 * allocation failure half-way) leaves anything allocated. Allocation failure
 * is reported as std::bad_alloc, before the provider is called and with the
 * caller's lists unchanged. */
#ifndef PKCS11_LOWLEVEL_TEMPLATE_H
#define PKCS11_LOWLEVEL_TEMPLATE_H

#include <cstddef>
#include <memory>
#include <vector>

#include "attribute.h"
#include "pkcs11_defs.h"

/* A CK_ATTRIBUTE array and the value buffers its records point at. */
class AttributeTemplate {
public:
    AttributeTemplate() noexcept;
    AttributeTemplate(AttributeTemplate &&other) noexcept;
    AttributeTemplate &operator=(AttributeTemplate &&other) noexcept;
    AttributeTemplate(const AttributeTemplate &) = delete;
    AttributeTemplate &operator=(const AttributeTemplate &) = delete;
    ~AttributeTemplate();

    /* pTemplate for the provider: null for an empty list. */
    CK_ATTRIBUTE *Records() const noexcept { return m_records.get(); }
    /* ulCount for the provider. */
    CK_ULONG Count() const noexcept { return m_count; }

private:
    friend AttributeTemplate BuildTemplate(const std::vector<CK_ATTRIBUTE_SMART> &attributes);
    friend void ReadTemplate(const AttributeTemplate &tmpl, std::vector<CK_ATTRIBUTE_SMART> &attributes);
    friend void FreeTemplate(AttributeTemplate &tmpl) noexcept;

    /* The buffer made for record i and its size. Reads after the call go
     * through these, never through the record: a provider may have changed
     * pValue or reported any ulValueLen. */
    struct Buffer {
        std::unique_ptr<CK_BYTE[]> bytes;
        CK_ULONG size = 0;
    };

    std::unique_ptr<CK_ATTRIBUTE[]> m_records;
    std::unique_ptr<Buffer[]> m_buffers;
    CK_ULONG m_count;
    /* Inner buffers of nested-template values copied into this template:
     * their addresses are inside the copied bytes, so they must live as long
     * as the template does. */
    std::vector<std::shared_ptr<const void>> m_keepAlive;
};

/* Bytes a method only reads, handed to the provider as they lie: a pointer
 * and a length into memory that its owner keeps alive and unchanged for the
 * call (a byte list of the caller's, or memory the binding holds for the
 * call). It owns nothing and copies nothing. A byte list converts to it
 * implicitly, so a method taking `const ByteInput &` takes a list too. */
class ByteInput {
public:
    ByteInput() noexcept : m_data(nullptr), m_length(0) {}
    ByteInput(const std::vector<unsigned char> &bytes) noexcept
        : m_data(bytes.empty() ? nullptr : bytes.data()), m_length(static_cast<CK_ULONG>(bytes.size())) {}
    ByteInput(const unsigned char *data, std::size_t length) noexcept
        : m_data(length ? data : nullptr), m_length(static_cast<CK_ULONG>(length)) {}

    /* The buffer for the provider: null when empty. PKCS#11 declares input
     * buffers non-const; providers only read them. */
    CK_BYTE *Data() const noexcept { return const_cast<CK_BYTE *>(m_data); }
    CK_ULONG Length() const noexcept { return m_length; }
    bool empty() const noexcept { return m_length == 0; }

private:
    const CK_BYTE *m_data;
    CK_ULONG m_length;
};

/* A CK_BYTE buffer for one provider call. */
class ByteBuffer {
public:
    ByteBuffer() noexcept : m_length(0) {}
    ByteBuffer(ByteBuffer &&) noexcept = default;
    ByteBuffer &operator=(ByteBuffer &&) noexcept = default;

    /* The buffer for the provider: null for an empty list. */
    CK_BYTE *Data() const noexcept { return m_bytes.get(); }
    /* Its length: the length to offer for an output. */
    CK_ULONG Length() const noexcept { return m_length; }

private:
    friend ByteBuffer CopyToBuffer(const std::vector<unsigned char> &bytes);
    friend void CopyFromBuffer(const ByteBuffer &buffer, CK_ULONG length, std::vector<unsigned char> &bytes);

    std::unique_ptr<CK_BYTE[]> m_bytes;
    CK_ULONG m_length;
};

/* Record i gets element i's type and length and a new copy of its value (a
 * null pValue for an empty value); nothing points into the list. An empty
 * list gives a null array and count 0. */
AttributeTemplate BuildTemplate(const std::vector<CK_ATTRIBUTE_SMART> &attributes);

/* After C_GetAttributeValue, whatever it returned: element i is rewritten from
 * record i. CK_UNAVAILABLE_INFORMATION empties the value and keeps the type; a
 * length that fits the buffer offered keeps that many bytes of it; a length
 * with no buffer offered (a length query), or one larger than the buffer
 * offered (a provider asking for more room), gives that many zero bytes, ready
 * to be offered again. Nothing is read past a buffer. Strong guarantee: on
 * std::bad_alloc (a reported length too large to hold) no element changes. */
void ReadTemplate(const AttributeTemplate &tmpl, std::vector<CK_ATTRIBUTE_SMART> &attributes);

/* Releases the array and its buffers now; the destructor does the same. */
void FreeTemplate(AttributeTemplate &tmpl) noexcept;

/* A new copy of the bytes; an empty list gives a null buffer and length 0. */
ByteBuffer CopyToBuffer(const std::vector<unsigned char> &bytes);

/* Replaces the list by the first `length` bytes of the buffer. With a null
 * buffer (a length query), or a length larger than the buffer, the list
 * becomes `length` zero bytes. Strong guarantee as for ReadTemplate. */
void CopyFromBuffer(const ByteBuffer &buffer, CK_ULONG length, std::vector<unsigned char> &bytes);

#endif
