/* Test driver for the template routines and for the nested
 * template values of CK_ATTRIBUTE_SMART. Each scenario plays one provider
 * call against the core routines and prints what the caller would see, one
 * fact per line; tests/test_template.py holds the expected lines. Run it
 * under AddressSanitizer too: reads past a buffer, use after free and leaks
 * show up there, not in the printed lines.
 *
 *   template_check NAME    runs one scenario (exit 0 when it ran)
 *   template_check list    prints the scenario names */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "attribute.h"
#include "template.h"

/* Allocation failure on demand: the n-th allocation from now throws. Every
 * operator new of the program goes through here. */
static long g_allocationsLeft = -1;

void *operator new(std::size_t size) {
    // A negative counter means no limit. The counter stays at 0 once it gets there: with 2, two
    // allocations succeed, and the third and all later ones throw until the counter is set again.
    if (g_allocationsLeft == 0) throw std::bad_alloc();
    if (g_allocationsLeft > 0) --g_allocationsLeft;
    // malloc(0) may return null, which would look like a failed allocation here, so an empty
    // request asks for one byte.
    void *p = std::malloc(size ? size : 1);
    if (!p) throw std::bad_alloc();
    return p;
}
// Forwarding to the single-object form makes array allocations, such as a template's buffers,
// count against the same limit.
void *operator new[](std::size_t size) { return operator new(size); }
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }

typedef std::vector<CK_ATTRIBUTE_SMART> AttrList;
typedef std::vector<unsigned char> Bytes;

static std::string Hex(const void *data, std::size_t length) {
    static const char digits[] = "0123456789abcdef";
    const unsigned char *bytes = static_cast<const unsigned char *>(data);
    std::string text;
    for (std::size_t i = 0; i < length; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    // An empty value prints as "-", so the field after "value=" is never blank.
    return text.empty() ? "-" : text;
}

/* Nested-template values hold addresses; they are shown as a record count
 * so that the lines stay the same from run to run. */
static std::string Shown(CK_ULONG type, const void *data, std::size_t length) {
    // The type is tested before the length, so a nested value of more than 64 bytes still prints
    // as a record count and its run-dependent addresses stay out of the output.
    if (type == CKA_WRAP_TEMPLATE || type == CKA_UNWRAP_TEMPLATE)
        return "(" + std::to_string(length / sizeof(CK_ATTRIBUTE)) + " records)";
    if (length > 64) return "(long)";
    return Hex(data, length);
}

static void PrintList(const char *label, const AttrList &list) {
    for (std::size_t i = 0; i < list.size(); ++i) {
        const CK_ATTRIBUTE_SMART &a = list[i];
        std::printf("%s %zu type=%lx len=%zu value=%s\n", label, i, a.m_type, a.m_value.size(),
                    Shown(a.m_type, a.m_value.data(), a.m_value.size()).c_str());
    }
}

static void PrintRecords(const char *label, const AttributeTemplate &t, const AttrList &list) {
    std::printf("%s count=%lu null=%d\n", label, t.Count(), t.Records() == nullptr);
    for (CK_ULONG i = 0; i < t.Count(); ++i) {
        const CK_ATTRIBUTE &r = t.Records()[i];
        /* A record must never point into the list's own storage. */
        bool intoList = r.pValue && i < list.size() && r.pValue == list[i].m_value.data();
        // Shown reads ulValueLen bytes at pValue, so the records must still describe their own
        // buffers: call this before a provider has changed a length or a pointer.
        std::printf("%s %lu type=%lx len=%lu pValue=%s value=%s\n", label, i, r.type, r.ulValueLen,
                    r.pValue ? (intoList ? "list" : "copy") : "null",
                    r.pValue ? Shown(r.type, r.pValue, r.ulValueLen).c_str() : "-");
    }
}

/* Walks a nested-template value: prints each inner record and its bytes,
 * reading through the stored pointers (ASan reports them if they dangle). */
static void PrintNested(const char *label, const Bytes &value, int depth = 0) {
    std::size_t count = value.size() / sizeof(CK_ATTRIBUTE);
    const CK_ATTRIBUTE *records = reinterpret_cast<const CK_ATTRIBUTE *>(value.data());
    for (std::size_t i = 0; i < count; ++i) {
        CK_ATTRIBUTE r;
        // The record is copied out of the byte vector before its fields are used; the cast pointer
        // serves only to compute the address.
        std::memcpy(&r, records + i, sizeof r);
        std::printf("%s %*s%zu type=%lx len=%lu value=%s\n", label, depth * 2, "", i, r.type, r.ulValueLen,
                    r.pValue ? Shown(r.type, r.pValue, r.ulValueLen).c_str() : "-");
        // Recursion goes on only through the two template types and stops at a null pValue. The
        // Bytes passed down copies the inner records, but the addresses inside them still lead to
        // the original buffers.
        if (r.pValue && (r.type == CKA_WRAP_TEMPLATE || r.type == CKA_UNWRAP_TEMPLATE)) {
            const unsigned char *p = static_cast<const unsigned char *>(r.pValue);
            PrintNested(label, Bytes(p, p + r.ulValueLen), depth + 1);
        }
    }
}

static CK_ATTRIBUTE_SMART Bin(CK_ULONG type, const char *text) {
    CK_ATTRIBUTE_SMART a;
    // strlen sets the length, so a zero byte in the text would end the value early; "\x01\x02\x03"
    // gives three bytes.
    a.SetBin(type, Bytes(text, text + std::strlen(text)));
    return a;
}

static CK_ATTRIBUTE_SMART Num(CK_ULONG type, unsigned long n) {
    CK_ATTRIBUTE_SMART a;
    a.SetNum(type, n);
    return a;
}

static CK_ATTRIBUTE_SMART Bool(CK_ULONG type, bool b) {
    CK_ATTRIBUTE_SMART a;
    a.SetBool(type, b);
    return a;
}

static CK_ATTRIBUTE_SMART Str(CK_ULONG type, const char *s) {
    CK_ATTRIBUTE_SMART a;
    a.SetString(type, s);
    return a;
}

// An element that offers room instead of a chosen value. Length 0 makes it a length query, since
// BuildTemplate gives an empty value a null pValue.
static CK_ATTRIBUTE_SMART Sized(CK_ULONG type, long length) {
    CK_ATTRIBUTE_SMART a;
    a.SetType(type);
    a.Reserve(length);
    return a;
}

/* One C_GetAttributeValue against a provider played by `provider`. */
static void GetAttributeValue(AttrList &list, const std::function<void(CK_ATTRIBUTE *, CK_ULONG)> &provider) {
    // The provider sees only the template, never the list. Its changes reach the list in
    // ReadTemplate, and if that throws, the template is still released on the way out.
    AttributeTemplate t = BuildTemplate(list);
    provider(t.Records(), t.Count());
    ReadTemplate(t, list);
}

static std::map<std::string, std::function<void()>> Scenarios() {
    std::map<std::string, std::function<void()>> s;

    s["round_trip"] = [] {
        AttrList list = {Bool(CKA_TOKEN, true), Num(CKA_VALUE_LEN, 32), Str(CKA_LABEL, "ab"),
                         Bin(CKA_ID, "\x01\x02\x03"), CK_ATTRIBUTE_SMART()};
        AttrList inner = {Num(CKA_CLASS, 3)};
        CK_ATTRIBUTE_SMART nested;
        nested.SetList(CKA_WRAP_TEMPLATE, inner);
        // The nested element lands at index 5, after the five in the initialiser; the lines below
        // rely on that and on CKA_ID being at index 3.
        list.push_back(nested);
        AttributeTemplate t = BuildTemplate(list);
        PrintRecords("record", t, list);
        /* Changing the list does not reach the template. */
        list[3].SetBin(CKA_ID, Bytes(3, 0xEE));
        std::printf("after-change %s\n", Hex(t.Records()[3].pValue, 3).c_str());
        list[3].SetBin(CKA_ID, Bytes{1, 2, 3});
        // No provider ran, so each length still equals its buffer's size and every value should
        // come back as it went in.
        ReadTemplate(t, list);
        PrintList("read", list);
        PrintNested("nested", list[5].m_value);
        FreeTemplate(t);
        std::printf("freed count=%lu null=%d\n", t.Count(), t.Records() == nullptr);
    };

    s["empty_list"] = [] {
        AttrList list;
        AttributeTemplate t = BuildTemplate(list);
        PrintRecords("record", t, list);
        ReadTemplate(t, list);
        std::printf("size=%zu\n", list.size());
    };

    s["all_empty_values"] = [] {
        // Unlike the empty list, this needs a real array: two records, each with a null pValue.
        AttrList list = {Sized(CKA_VALUE, 0), Sized(CKA_LABEL, 0)};
        AttributeTemplate t = BuildTemplate(list);
        PrintRecords("record", t, list);
    };

    s["length_query_then_fetch"] = [] {
        AttrList list = {Sized(CKA_VALUE, 0)};
        // The first call offers no buffer and is told 5, so the list then holds five zero bytes.
        // The second call offers those, which is why the memcpy of "hello" has exactly enough
        // room.
        GetAttributeValue(list, [](CK_ATTRIBUTE *r, CK_ULONG) { r[0].ulValueLen = 5; });
        PrintList("query", list);
        GetAttributeValue(list, [](CK_ATTRIBUTE *r, CK_ULONG) {
            std::printf("offered len=%lu null=%d\n", r[0].ulValueLen, r[0].pValue == nullptr);
            std::memcpy(r[0].pValue, "hello", 5);
        });
        PrintList("fetch", list);
    };

    s["shorter_than_buffer"] = [] {
        AttrList list = {Sized(CKA_VALUE, 1024)};
        GetAttributeValue(list, [](CK_ATTRIBUTE *r, CK_ULONG) {
            std::memset(r[0].pValue, 0xAB, 20);
            // Only 20 of the 1024 bytes offered are claimed, so the value shrinks to 20 bytes of
            // 0xAB.
            r[0].ulValueLen = 20;
        });
        PrintList("read", list);
    };

    s["larger_than_buffer"] = [] {
        AttrList list = {Sized(CKA_VALUE, 16), Bin(CKA_ID, "xy")};
        GetAttributeValue(list, [](CK_ATTRIBUTE *r, CK_ULONG) {
            std::memset(r[0].pValue, 0xAB, 16);
            // The claim of 5000 exceeds the 16 bytes offered, so element 0 becomes 5000 zero bytes
            // and prints as "(long)", with none of the 0xAB bytes kept. Element 1 was not touched
            // and keeps "xy".
            r[0].ulValueLen = 5000;
        });
        PrintList("read", list);
    };

    s["unavailable"] = [] {
        // Three cases in one call: a filled value that becomes unavailable, a buffer of 8 of which
        // 2 bytes are used, and a length query answered with unavailable.
        AttrList list = {Bin(CKA_VALUE, "secret"), Sized(CKA_ID, 8), Sized(CKA_LABEL, 0)};
        GetAttributeValue(list, [](CK_ATTRIBUTE *r, CK_ULONG) {
            r[0].ulValueLen = CK_UNAVAILABLE_INFORMATION;
            std::memcpy(r[1].pValue, "id", 2);
            r[1].ulValueLen = 2;
            r[2].ulValueLen = CK_UNAVAILABLE_INFORMATION;
        });
        PrintList("read", list);
        // Capacity is separate from size: the emptied values have size 0, and this shows whether
        // they still have room for 1024 bytes.
        std::printf("capacity>=1024 %d %d\n", list[0].m_value.capacity() >= 1024, list[2].m_value.capacity() >= 1024);
    };

    s["untouched"] = [] {
        AttrList list = {Bin(CKA_VALUE, "abc"), Sized(CKA_ID, 4)};
        GetAttributeValue(list, [](CK_ATTRIBUTE *, CK_ULONG) {});
        PrintList("read", list);
    };

    s["provider_moves_pvalue"] = [] {
        static unsigned char elsewhere[4] = {9, 9, 9, 9};
        AttrList list = {Sized(CKA_VALUE, 4)};
        GetAttributeValue(list, [](CK_ATTRIBUTE *r, CK_ULONG) {
            std::memcpy(r[0].pValue, "\x01\x02\x03\x04", 4);
            // The record now points at four nines. Reading 01020304 back shows that ReadTemplate
            // used the template's own buffer and not this pointer.
            r[0].pValue = elsewhere;
        });
        PrintList("read", list);
    };

    s["huge_length_query"] = [] {
        AttrList list = {Sized(CKA_VALUE, 0), Bin(CKA_ID, "keep")};
        try {
            GetAttributeValue(list, [](CK_ATTRIBUTE *r, CK_ULONG) {
                // One below the special value, so it counts as an ordinary length, and one too
                // large to allocate. Record 1 is set to 0 so that a partial update would show:
                // "keep" must survive the exception.
                r[0].ulValueLen = CK_UNAVAILABLE_INFORMATION - 1;
                r[1].ulValueLen = 0;
            });
            std::printf("no exception\n");
        } catch (const std::bad_alloc &) {
            std::printf("bad_alloc\n");
        }
        PrintList("read", list);
    };

    s["nested_lifetime"] = [] {
        CK_ATTRIBUTE_SMART *copy;
        {
            AttrList innermost = {Bool(CKA_SIGN, true)};
            CK_ATTRIBUTE_SMART deeper;
            deeper.SetList(CKA_UNWRAP_TEMPLATE, innermost);
            AttrList inner = {Num(CKA_KEY_TYPE, 0x1f), Bin(CKA_ID, "in"), Sized(CKA_LABEL, 0), deeper};
            CK_ATTRIBUTE_SMART outer;
            outer.SetList(CKA_WRAP_TEMPLATE, inner);
            std::printf("len=%zu records=%zu\n", outer.m_value.size(), outer.m_value.size() / sizeof(CK_ATTRIBUTE));
            // Held by a raw pointer so that it outlives the block; it is deleted below once the
            // list has its own copy.
            copy = new CK_ATTRIBUTE_SMART(outer);
            // The compared bytes include the inner addresses, so equality means that the copy
            // shares the inner buffers and has not duplicated them.
            std::printf("same-inner=%d\n", std::memcmp(copy->m_value.data(), outer.m_value.data(), outer.m_value.size()) == 0);
            CK_ATTRIBUTE_SMART assigned;
            assigned = outer;
            outer.SetBin(CKA_ID, Bytes{1});  // the original lets go of its value
        }
        /* Everything but the copy is gone; its records must still lead to
         * live buffers, two levels down included. */
        AttrList list = {*copy};
        delete copy;
        AttributeTemplate t = BuildTemplate(list);
        // With the copy deleted and the list cleared, the template alone keeps the inner buffers
        // alive for the walk below.
        list.clear();
        const unsigned char *p = static_cast<const unsigned char *>(t.Records()[0].pValue);
        PrintNested("inner", Bytes(p, p + t.Records()[0].ulValueLen));
    };

    s["nested_through_read"] = [] {
        AttrList list(1);
        {
            AttrList inner = {Sized(CKA_VALUE, 4)};
            list[0].SetList(CKA_WRAP_TEMPLATE, inner);
        }
        /* The provider fills the inner buffer the caller offered and hands
         * the outer bytes back unchanged. */
        GetAttributeValue(list, [](CK_ATTRIBUTE *r, CK_ULONG) {
            CK_ATTRIBUTE innerRecord;
            std::memcpy(&innerRecord, r[0].pValue, sizeof innerRecord);
            // This write goes through the inner address straight into the buffer that the list's
            // element keeps alive. The outer bytes stay the same, so ReadTemplate copies back
            // addresses that are still valid.
            std::memcpy(innerRecord.pValue, "\xde\xad\xbe\xef", 4);
        });
        AttrList copyOfList = list;
        // After this only copyOfList can be keeping the inner buffer alive.
        list.clear();
        PrintNested("inner", copyOfList[0].m_value);
    };

    s["set_list_empty_and_self"] = [] {
        CK_ATTRIBUTE_SMART a = Bin(CKA_ID, "x");
        a.SetList(CKA_WRAP_TEMPLATE, AttrList());
        std::printf("empty type=%lx len=%zu\n", a.m_type, a.m_value.size());
        AttrList list = {Num(CKA_CLASS, 4), Bin(CKA_ID, "me")};
        // The target is also part of the argument, so its old value "me" has to be read before it
        // is replaced; the result should hold both CKA_CLASS and "me".
        list[1].SetList(CKA_WRAP_TEMPLATE, list);  // an element given its own list
        PrintNested("self", list[1].m_value);
    };

    s["allocation_failure"] = [] {
        /* Fail the first, second, ... allocation of each routine; every time
         * the caller's objects stay as they were and nothing leaks (LSan). */
        AttrList inner = {Bin(CKA_ID, "a"), Num(CKA_CLASS, 2)};
        CK_ATTRIBUTE_SMART nested;
        nested.SetList(CKA_WRAP_TEMPLATE, inner);
        AttrList list = {Bin(CKA_VALUE, "abc"), Sized(CKA_ID, 0), Bin(CKA_LABEL, "l"), nested};
        int failures = 0, successes = 0;
        // Each round allows n allocations, so the failure point moves one step further through the
        // three routines until a round gets through.
        for (long n = 0; n < 40; ++n) {
            // The snapshot and the target are made before the limit is set, so a failure can only
            // come from the routines under test.
            AttrList before = list;
            CK_ATTRIBUTE_SMART target = Bin(CKA_ID, "old");
            g_allocationsLeft = n;
            try {
                AttributeTemplate t = BuildTemplate(list);
                // Element 1 was offered empty, so a length of 3 makes ReadTemplate allocate three
                // zero bytes; that size later tells whether it finished.
                if (t.Count()) t.Records()[1].ulValueLen = 3;
                ReadTemplate(t, list);
                target.SetList(CKA_UNWRAP_TEMPLATE, list);
                g_allocationsLeft = -1;
                ++successes;
                // Undoes the three zero bytes in element 1, so that the next round starts from the
                // same list.
                list = before;
            } catch (const std::bad_alloc &) {
                // The limit has to be lifted first, because the checks and the restoring copy
                // below allocate too.
                g_allocationsLeft = -1;
                ++failures;
                /* Only whole steps happened: either ReadTemplate ran entirely
                 * (element 1 became three zero bytes) or not at all. */
                bool readDone = list[1].m_value.size() == 3;
                bool listIntact = list.size() == before.size() && list[0].m_value == before[0].m_value &&
                                  list[1].m_value.size() == (readDone ? 3u : 0u);
                bool targetIntact = target.m_type == CKA_ID || target.m_type == CKA_UNWRAP_TEMPLATE;
                // Either the old three bytes are still there, or SetList finished and the value
                // holds one record for each of the four elements.
                bool targetWhole = target.m_type == CKA_ID ? target.m_value == Bytes({'o', 'l', 'd'})
                                                           : target.m_value.size() == 4 * sizeof(CK_ATTRIBUTE);
                if (!listIntact || !targetIntact || !targetWhole)
                    std::printf("damaged at allocation %ld\n", n);
                list = before;
            }
        }
        // Printed as 0 or 1, so the line does not depend on how many allocations the standard
        // library makes.
        std::printf("failures>0 %d successes>0 %d\n", failures > 0, successes > 0);
    };

    return s;
}

int main(int argc, char **argv) {
    std::map<std::string, std::function<void()>> scenarios = Scenarios();
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s NAME|list\n", argv[0]);
        return 2;
    }
    std::string name = argv[1];
    // Handled before the lookup, so a scenario named "list" could not be run. The map yields the
    // names in sorted order.
    if (name == "list") {
        for (const auto &entry : scenarios) std::printf("%s\n", entry.first.c_str());
        return 0;
    }
    auto found = scenarios.find(name);
    if (found == scenarios.end()) {
        std::fprintf(stderr, "no scenario %s\n", name.c_str());
        return 2;
    }
    // Exit code 0 says only that the scenario returned; whether its lines are right is for the
    // caller to compare. An exception it does not catch ends the program.
    found->second();
    return 0;
}
