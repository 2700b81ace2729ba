/* How a CPKCS11Lib method receives output from the provider, each way written
 * once and used by every method of its kind:
 *  - CallerSizedOutput: the caller's list offers its own length (an empty
 *    list makes the call a length query) and one provider call is made;
 *  - ProviderSizedOutput: the method asks for the length itself, sizes the
 *    list and calls again into the list's storage;
 *  - Readable: how many entries of a handle or slot buffer to read back.
 * The provider call is passed in as a callable taking (buffer, length
 * address). Neither output routine reads or copies past a buffer it offered,
 * whatever length the provider reports; a reported length too large to hold
 * is std::bad_alloc, with the caller's list unchanged. */
#ifndef PKCS11_LOWLEVEL_OUTPUT_H
#define PKCS11_LOWLEVEL_OUTPUT_H

#include <algorithm>
#include <cstddef>
#include <new>
#include <vector>

#include "pkcs11_defs.h"

/* Offers `out`'s own storage (null when it is empty) with its length, calls
 * `call(buffer, &length)` once and, on CKR_OK, cuts `out` to the returned
 * length: the announced number of zero bytes after a length query, otherwise
 * the first returned-length bytes the provider wrote. Any other code leaves
 * `out` as it was: its bytes are first saved in `scratch` (memory of the
 * caller's that outlives the call, so a large output needs no fresh memory)
 * and written back if the provider fails (a null `scratch`: the caller
 * drops `out` on failure, and nothing is saved); the length the provider wrote is
 * then dropped. The storage of `out` never moves while its length stays the
 * same, so a mechanism or view that points into the list still points at the
 * result. Scratch memory beyond kScratchKept bytes is given back after the
 * call. */
const std::size_t kScratchKept = std::size_t(16) << 20;

template <typename Call>
CK_RV CallerSizedOutput(std::vector<unsigned char> &out, std::vector<unsigned char> *scratch, Call call) {
    const CK_ULONG offered = static_cast<CK_ULONG>(out.size());
    CK_ULONG length = offered;
    if (!offered) {
        /* A length query: the announced number of zero bytes. */
        CK_RV rv = call(nullptr, &length);
        if (rv == CKR_OK) {
            if (length > out.max_size()) throw std::bad_alloc();
            out.assign(static_cast<std::size_t>(length), 0);
        }
        return rv;
    }
    if (scratch) scratch->assign(out.begin(), out.end());
    CK_RV rv = call(out.data(), &length);
    if (rv == CKR_OK) {
        /* A provider reporting more than it was offered did not write it:
         * only the offered bytes are taken. Shrinking keeps the storage. */
        if (length < offered) out.resize(static_cast<std::size_t>(length));
    } else if (scratch) {
        std::copy(scratch->begin(), scratch->end(), out.begin());
    }
    /* Up to a point: one huge output does not pin its size in memory for
     * the life of the library object. */
    if (scratch && scratch->capacity() > kScratchKept) std::vector<unsigned char>().swap(*scratch);
    return rv;
}

/* Asks for the length with a null buffer, makes `out` that many zero bytes
 * plus `spare`, and calls again into `out`'s storage (a non-null buffer
 * even when it is empty) with the announced length (not the list's). After
 * the second call `out` is cut to the length the provider returned, whatever
 * the code, unless that length is more than `out` holds. The code of a failed
 * length query, or else of the second call, is returned.
 * C_EncryptFinal and C_DecryptFinal pass one spare byte, room for a provider
 * whose last part comes out one byte longer than its length query announced:
 * that byte lands in the list, which keeps it, rather than past its storage. */
template <typename Call>
CK_RV ProviderSizedOutput(std::vector<unsigned char> &out, std::size_t spare, Call call) {
    CK_ULONG length = 0;
    CK_RV rv = call(nullptr, &length);
    if (rv != CKR_OK) return rv;
    /* Also refuses a length whose spare byte would wrap around. */
    if (spare > out.max_size() || length > out.max_size() - spare) throw std::bad_alloc();
    /* All zeros, the list's earlier bytes too (an earlier part, when a list
     * is reused): a provider that reports more than it wrote hands on no
     * byte of another call. Either the new storage or none (strong
     * guarantee), so a failure leaves the list as it was. */
    out.assign(static_cast<std::size_t>(length) + spare, 0);
    /* Never a null buffer here, also when nothing is announced: a null buffer
     * would make this call a second length query, and the provider would
     * never take the part. */
    CK_BYTE none = 0;
    rv = call(out.empty() ? &none : out.data(), &length);
    if (length <= out.size()) out.resize(static_cast<std::size_t>(length));
    return rv;
}

/* How many entries of a buffer of `offered` entries to read back when the
 * provider reports `reported`: never more than were offered, whatever it
 * says (a larger count, CK_UNAVAILABLE_INFORMATION). */
inline CK_ULONG Readable(CK_ULONG reported, CK_ULONG offered) { return std::min(reported, offered); }

#endif
