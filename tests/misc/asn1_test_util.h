// Byte strings, exact-size heap copies and owned outputs for the DER tests.
#pragma once

#include "newpkcs11/source/misc/misc_asn1.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

// "30 0D 06 ..." -> bytes; spaces are ignored.
inline Bytes Hex(const std::string& text)
{
    Bytes out;
    int high = -1;
    for (char c : text) {
        int v = -1;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        if (v < 0) continue;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    return out;
}

inline Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A heap block of exactly the input's size, so that a read one byte past the
// end is caught by the address sanitizer.
class HeapCopy {
public:
    explicit HeapCopy(const Bytes& b, size_t n) : m_size(n)
    {
        m_data = static_cast<uint8_t*>(std::malloc(n == 0 ? 1 : n));
        if (n != 0) std::memcpy(m_data, b.data(), n);
    }
    explicit HeapCopy(const Bytes& b) : HeapCopy(b, b.size()) {}
    ~HeapCopy() { std::free(m_data); }
    HeapCopy(const HeapCopy&) = delete;
    HeapCopy& operator=(const HeapCopy&) = delete;
    const uint8_t* data() const { return m_data; }
    CK_U32 size() const { return static_cast<CK_U32>(m_size); }

private:
    uint8_t* m_data;
    size_t m_size;
};

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
using Owned = std::unique_ptr<uint8_t, FreeDeleter>;

inline Bytes Take(uint8_t* p, CK_U32 size)
{
    Owned owned(p);
    return Bytes(p, p + size);
}

// Records handed out by the key decoders, freed at the end of scope.
template <size_t N>
struct Records {
    AttributeRecord* r[N] = {};
    ~Records()
    {
        for (AttributeRecord* rec : r) Attr_Free(rec);
    }
    Bytes Value(size_t i) const
    {
        return r[i] == nullptr ? Bytes{} : Bytes(r[i]->pValue, r[i]->pValue + r[i]->ulValueLen);
    }
    bool AllNull() const
    {
        for (AttributeRecord* rec : r)
            if (rec != nullptr) return false;
        return true;
    }
};

inline CK_RV32 DecodeRsa(const uint8_t* blob, CK_U32 size, Records<8>* out)
{
    return Asn1_DecodeRsaPrivateKey(blob, size, &out->r[0], &out->r[1], &out->r[2], &out->r[3], &out->r[4],
                                    &out->r[5], &out->r[6], &out->r[7]);
}

inline CK_RV32 DecodeDsa(const uint8_t* blob, CK_U32 size, Records<4>* out)
{
    return Asn1_DecodeDsaPrivateKey(blob, size, &out->r[0], &out->r[1], &out->r[2], &out->r[3]);
}
