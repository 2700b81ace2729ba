/* Template conversion: attribute lists turned into fresh PKCS#11 templates
 * for one provider call, and what the provider wrote copied back. An
 * AttributeTemplate owns everything it allocates and releases it in its
 * destructor, so no path (an error return, an exception, an allocation
 * failure half-way) leaves anything allocated: a method lets its templates go
 * out of scope rather than freeing them by hand. Allocation failure is
 * reported as std::bad_alloc, before the provider is called and with the
 * caller's lists unchanged. */
#ifndef PKCS11_LOWLEVEL_TEMPLATE_H
#define PKCS11_LOWLEVEL_TEMPLATE_H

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

/* Record i gets element i's type and length and a new copy of its value (a
 * null pValue for an empty value); nothing points into the list. An empty
 * list gives a null array and count 0. A nested-template element whose
 * records point at values no attribute keeps raises UnkeptTemplateError
 * before anything is allocated. */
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

#endif
