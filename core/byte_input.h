/* ByteInput: bytes a CPKCS11Lib method only reads, handed to the provider as
 * they lie. */
#ifndef PKCS11_LOWLEVEL_BYTE_INPUT_H
#define PKCS11_LOWLEVEL_BYTE_INPUT_H

#include <cstddef>
#include <vector>

#include "pkcs11_defs.h"

/* A pointer and a length into memory that its owner keeps alive and
 * unchanged for the call (a byte list of the caller's, or memory the binding
 * holds for the call). It owns nothing and copies nothing. A byte list
 * converts to it implicitly, so a method taking `const ByteInput &` takes a
 * list too. */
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

#endif
