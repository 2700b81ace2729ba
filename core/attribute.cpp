/* CK_ATTRIBUTE_SMART: value storage, classification and typed accessors. */
#include "attribute.h"

#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>

#include "template.h"

namespace {

/* The packed arrays of the SetList values alive now, by their bytes: SetBin
 * given the same bytes shares the owner of their inner copies. An entry goes
 * when its owner does. Never destroyed: values may outlive static
 * destruction at exit. */
struct Images {
    std::mutex lock;
    std::unordered_map<std::string, std::weak_ptr<const void>> owners;
};

Images &LiveImages() {
    static Images *images = new Images;
    return *images;
}

std::shared_ptr<const void> KeepImage(AttributeTemplate &&tmpl, const unsigned char *image, std::size_t size) {
    std::string key(reinterpret_cast<const char *>(image), size);
    Images &images = LiveImages();
    std::shared_ptr<const void> owner(new AttributeTemplate(std::move(tmpl)), [key](const AttributeTemplate *t) {
        delete t;
        Images &live = LiveImages();
        std::lock_guard<std::mutex> guard(live.lock);
        auto found = live.owners.find(key);
        if (found != live.owners.end() && found->second.expired()) live.owners.erase(found);
    });
    std::lock_guard<std::mutex> guard(images.lock);
    images.owners[key] = owner;
    return owner;
}

/* The owner of the inner copies that `bytes` point at, if they are the
 * image of a live SetList value. */
std::shared_ptr<const void> FindImage(const std::vector<unsigned char> &bytes) {
    if (bytes.empty() || bytes.size() % sizeof(CK_ATTRIBUTE)) return nullptr;
    Images &images = LiveImages();
    std::lock_guard<std::mutex> guard(images.lock);
    if (images.owners.empty()) return nullptr;
    auto found = images.owners.find(std::string(bytes.begin(), bytes.end()));
    return found == images.owners.end() ? nullptr : found->second.lock();
}

}  // namespace

bool IsNestedTemplateType(CK_ATTRIBUTE_TYPE attrType) noexcept {
    return attrType == CKA_WRAP_TEMPLATE || attrType == CKA_UNWRAP_TEMPLATE || attrType == CKA_DERIVE_TEMPLATE;
}

CK_ATTRIBUTE_SMART::CK_ATTRIBUTE_SMART() : m_type(0) { m_value.reserve(kValueCapacity); }

CK_ATTRIBUTE_SMART::CK_ATTRIBUTE_SMART(CK_ATTRIBUTE_TYPE attrType, const void *value, CK_ULONG length)
    : m_type(attrType) {
    if (value) {
        const unsigned char *bytes = static_cast<const unsigned char *>(value);
        m_value.assign(bytes, bytes + length);
    } else {
        m_value.resize(length);
    }
}

CK_ATTRIBUTE_SMART::~CK_ATTRIBUTE_SMART() {}

/* The capacity is made before anything is emptied, so a failed allocation
 * leaves the attribute as it was. */
void CK_ATTRIBUTE_SMART::Reset() {
    ResetValue();
    m_type = 0;
}

void CK_ATTRIBUTE_SMART::ResetValue() {
    if (m_value.capacity() < kValueCapacity) m_value.reserve(kValueCapacity);
    m_value.clear();
    m_inner.reset();
}

void CK_ATTRIBUTE_SMART::Reserve(long length) {
    if (length < 0) throw std::length_error("CK_ATTRIBUTE_SMART::Reserve: negative length");
    const unsigned long size = static_cast<unsigned long>(length);
    if (size > m_value.max_size()) throw std::length_error("CK_ATTRIBUTE_SMART::Reserve: length too large");
    if (size > m_value.capacity()) {
        std::vector<unsigned char> zeros(size);
        m_value.swap(zeros);
    } else {
        m_value.assign(size, 0);
    }
    m_inner.reset();
}

unsigned long CK_ATTRIBUTE_SMART::GetType() const { return m_type; }

void CK_ATTRIBUTE_SMART::SetType(unsigned long attrType) { m_type = attrType; }

long CK_ATTRIBUTE_SMART::GetLen() const { return static_cast<long>(m_value.size()); }

bool CK_ATTRIBUTE_SMART::IsString() const {
    switch (m_type) {
    case CKA_LABEL:
    case CKA_APPLICATION:
        return true;
    default:
        return false;
    }
}

bool CK_ATTRIBUTE_SMART::IsBool() const {
    switch (m_type) {
    case CKA_TOKEN:
    case CKA_PRIVATE:
    case CKA_TRUSTED:
    case CKA_SENSITIVE:
    case CKA_ENCRYPT:
    case CKA_DECRYPT:
    case CKA_WRAP:
    case CKA_UNWRAP:
    case CKA_SIGN:
    case CKA_SIGN_RECOVER:
    case CKA_VERIFY:
    case CKA_VERIFY_RECOVER:
    case CKA_DERIVE:
    case CKA_EXTRACTABLE:
    case CKA_LOCAL:
    case CKA_NEVER_EXTRACTABLE:
    case CKA_ALWAYS_SENSITIVE:
    case CKA_MODIFIABLE:
    case CKA_COPYABLE:
    case CKA_DESTROYABLE:
    case CKA_SECONDARY_AUTH:
    case CKA_ALWAYS_AUTHENTICATE:
    case CKA_WRAP_WITH_TRUSTED:
    case CKA_RESET_ON_INIT:
    case CKA_HAS_RESET:
        return true;
    default:
        return false;
    }
}

bool CK_ATTRIBUTE_SMART::IsNum() const {
    switch (m_type) {
    case CKA_CLASS:
    case CKA_CERTIFICATE_TYPE:
    case CKA_KEY_TYPE:
    case CKA_MODULUS_BITS:
    case CKA_VALUE_BITS:
    case CKA_VALUE_LEN:
    case CKA_KEY_GEN_MECHANISM:
    case CKA_HW_FEATURE_TYPE:
        return true;
    default:
        return false;
    }
}

bool CK_ATTRIBUTE_SMART::IsAttributeList() const {
    return m_type == CKA_WRAP_TEMPLATE || m_type == CKA_UNWRAP_TEMPLATE;
}

bool CK_ATTRIBUTE_SMART::IsBin() const { return !IsString() && !IsBool() && !IsNum() && !IsAttributeList(); }

std::string CK_ATTRIBUTE_SMART::GetString() const { return std::string(m_value.begin(), m_value.end()); }

void CK_ATTRIBUTE_SMART::SetString(unsigned long attrType, const char *value) {
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(value);
    Store(attrType, bytes, value ? std::strlen(value) : 0);
}

long CK_ATTRIBUTE_SMART::GetNum() const {
    CK_ULONG number = 0;
    if (!IsNum() || m_value.size() != sizeof(number)) return 0;
    std::memcpy(&number, m_value.data(), sizeof(number));
    return static_cast<long>(number);
}

void CK_ATTRIBUTE_SMART::SetNum(unsigned long attrType, unsigned long value) {
    const CK_ULONG number = value;
    Store(attrType, reinterpret_cast<const unsigned char *>(&number), sizeof(number));
}

bool CK_ATTRIBUTE_SMART::GetBool() const { return IsBool() && m_value.size() == 1 && m_value[0] != 0; }

void CK_ATTRIBUTE_SMART::SetBool(unsigned long attrType, bool value) {
    const CK_BBOOL flag = value ? CK_TRUE : CK_FALSE;
    Store(attrType, &flag, 1);
}

/* The template is built before this attribute is touched: the list may hold
 * this very attribute (an element of a list given its own list), and a
 * failure must leave it unchanged. */
void CK_ATTRIBUTE_SMART::SetList(unsigned long attrType, const std::vector<CK_ATTRIBUTE_SMART> &attributes) {
    AttributeTemplate tmpl = BuildTemplate(attributes);
    const unsigned char *image = reinterpret_cast<const unsigned char *>(tmpl.Records());
    const std::size_t size = tmpl.Count() * sizeof(CK_ATTRIBUTE);
    /* Moving the template keeps its arrays where they are, so the records
     * in `image` keep pointing at buffers that `inner` now owns. */
    std::shared_ptr<const void> inner;
    if (size) inner = KeepImage(std::move(tmpl), image, size);
    Store(attrType, image, size);
    m_inner = std::move(inner);
}

std::vector<unsigned char> CK_ATTRIBUTE_SMART::GetBin() { return m_value; }

void CK_ATTRIBUTE_SMART::SetBin(unsigned long attrType, const std::vector<unsigned char> &value) {
    std::shared_ptr<const void> inner = FindImage(value);
    Store(attrType, value.data(), value.size());
    m_inner = std::move(inner);
}

/* What every typed setter does: the old value goes, the capacity stays at
 * 1024 bytes or more, the new bytes and the type go in. A value that does
 * not fit, or that comes from this value's own bytes, is made aside first,
 * so a failed allocation changes nothing. */
void CK_ATTRIBUTE_SMART::Store(CK_ATTRIBUTE_TYPE attrType, const unsigned char *bytes, std::size_t length) {
    const bool own = length && bytes >= m_value.data() && bytes < m_value.data() + m_value.size();
    if (own || length > m_value.capacity() || m_value.capacity() < kValueCapacity) {
        std::vector<unsigned char> value;
        value.reserve(length > kValueCapacity ? length : kValueCapacity);
        value.assign(bytes, bytes + length);
        m_value.swap(value);
    } else {
        m_value.assign(bytes, bytes + length);
    }
    m_type = attrType;
    m_inner.reset();
}

void CK_ATTRIBUTE_SMART::ReplaceValue(CK_ATTRIBUTE_TYPE attrType, std::vector<unsigned char> &value,
                                      std::shared_ptr<const void> inner) noexcept {
    m_type = attrType;
    m_value.swap(value);
    m_inner = std::move(inner);
}
