/* BuildTemplate, ReadTemplate, FreeTemplate. */
#include "template.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>
#include <utility>

namespace {

/* A vector of `length` zero bytes, or std::bad_alloc when a vector cannot
 * hold that many (a provider may report any length). */
std::vector<unsigned char> ZeroBytes(CK_ULONG length) {
    std::vector<unsigned char> bytes;
    if (length > bytes.max_size()) throw std::bad_alloc();
    bytes.resize(static_cast<std::size_t>(length));
    return bytes;
}

/* A nested-template value must be one whose inner values an attribute keeps
 * (SetList, or SetBin of such a value's bytes), or point at nothing. */
void CheckNested(const CK_ATTRIBUTE_SMART &attribute) {
    const std::vector<unsigned char> &value = attribute.Value();
    if (value.empty() || attribute.InnerBuffers() || !IsNestedTemplateType(attribute.m_type)) return;
    for (std::size_t at = 0; at + sizeof(CK_ATTRIBUTE) <= value.size(); at += sizeof(CK_ATTRIBUTE)) {
        CK_ATTRIBUTE record;
        std::memcpy(&record, value.data() + at, sizeof(record));
        if (record.pValue && record.ulValueLen)
            throw UnkeptTemplateError("a nested template given as bytes points at values that no attribute keeps "
                                      "(their attribute was deleted, or the bytes were made by hand): build it "
                                      "with SetList");
    }
}

/* What a provider's answer for one buffer turns into (see ReadTemplate). */
std::vector<unsigned char> Received(const CK_BYTE *buffer, CK_ULONG size, CK_ULONG length) {
    if (buffer && length <= size) return std::vector<unsigned char>(buffer, buffer + length);
    return ZeroBytes(length);
}

}  // namespace

AttributeTemplate::AttributeTemplate() noexcept : m_count(0) {}

AttributeTemplate::AttributeTemplate(AttributeTemplate &&other) noexcept
    : m_records(std::move(other.m_records)),
      m_buffers(std::move(other.m_buffers)),
      m_count(other.m_count),
      m_keepAlive(std::move(other.m_keepAlive)) {
    other.m_count = 0;
}

AttributeTemplate &AttributeTemplate::operator=(AttributeTemplate &&other) noexcept {
    if (this != &other) {
        FreeTemplate(*this);
        m_records = std::move(other.m_records);
        m_buffers = std::move(other.m_buffers);
        m_count = other.m_count;
        m_keepAlive = std::move(other.m_keepAlive);
        other.m_count = 0;
    }
    return *this;
}

AttributeTemplate::~AttributeTemplate() { FreeTemplate(*this); }

AttributeTemplate BuildTemplate(const std::vector<CK_ATTRIBUTE_SMART> &attributes) {
    AttributeTemplate tmpl;
    if (attributes.empty()) return tmpl;
    for (const CK_ATTRIBUTE_SMART &attribute : attributes) CheckNested(attribute);
    const std::size_t count = attributes.size();
    /* Value-initialised: every pValue starts null, so a failure half-way
     * leaves an array that the destructor releases as it stands. */
    tmpl.m_records.reset(new CK_ATTRIBUTE[count]());
    tmpl.m_buffers.reset(new AttributeTemplate::Buffer[count]());
    tmpl.m_count = static_cast<CK_ULONG>(count);
    for (std::size_t i = 0; i < count; ++i) {
        const CK_ATTRIBUTE_SMART &attribute = attributes[i];
        const std::vector<unsigned char> &value = attribute.Value();
        CK_ATTRIBUTE &record = tmpl.m_records[i];
        record.type = attribute.m_type;
        record.ulValueLen = static_cast<CK_ULONG>(value.size());
        if (!value.empty()) {
            AttributeTemplate::Buffer &buffer = tmpl.m_buffers[i];
            buffer.bytes.reset(new CK_BYTE[value.size()]);
            buffer.size = static_cast<CK_ULONG>(value.size());
            std::memcpy(buffer.bytes.get(), value.data(), value.size());
            record.pValue = buffer.bytes.get();
        }
        if (attribute.InnerBuffers()) tmpl.m_keepAlive.push_back(attribute.InnerBuffers());
    }
    return tmpl;
}

void ReadTemplate(const AttributeTemplate &tmpl, std::vector<CK_ATTRIBUTE_SMART> &attributes) {
    /* The list cannot change during the call; the bound only guards a
     * template that was built from another list. */
    const std::size_t count = std::min<std::size_t>(tmpl.m_count, attributes.size());
    /* Every new value is made first, so a failure changes nothing. */
    std::vector<std::vector<unsigned char>> values(count);
    for (std::size_t i = 0; i < count; ++i) {
        const CK_ATTRIBUTE &record = tmpl.m_records[i];
        const AttributeTemplate::Buffer &buffer = tmpl.m_buffers[i];
        if (record.ulValueLen == CK_UNAVAILABLE_INFORMATION) {
            if (attributes[i].m_value.capacity() < CK_ATTRIBUTE_SMART::kValueCapacity)
                values[i].reserve(CK_ATTRIBUTE_SMART::kValueCapacity);
        } else {
            values[i] = Received(buffer.bytes.get(), buffer.size, record.ulValueLen);
        }
    }
    for (std::size_t i = 0; i < count; ++i) {
        const CK_ATTRIBUTE &record = tmpl.m_records[i];
        CK_ATTRIBUTE_SMART &attribute = attributes[i];
        if (record.ulValueLen == CK_UNAVAILABLE_INFORMATION) {
            /* ResetValue, with the capacity made above when it was short. */
            if (values[i].capacity() > attribute.m_value.capacity())
                attribute.ReplaceValue(attribute.m_type, values[i], nullptr);
            else
                attribute.ResetValue();
        } else {
            /* The inner buffers of a nested-template value stay with the
             * element: the bytes that came back may still point at them. */
            attribute.ReplaceValue(record.type, values[i], attribute.InnerBuffers());
        }
    }
}

void FreeTemplate(AttributeTemplate &tmpl) noexcept {
    tmpl.m_records.reset();
    tmpl.m_buffers.reset();
    tmpl.m_count = 0;
    tmpl.m_keepAlive.clear();
}
