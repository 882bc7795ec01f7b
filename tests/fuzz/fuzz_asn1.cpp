// DER as an unwrapped key or a stored serial number could hand it: every
// decoder over the same bytes. What a decoder hands out must lie inside the
// input, and what reads must encode again and read back the same.
#include "newpkcs11/source/misc/misc_asn1.h"

#include <cstdlib>
#include <cstring>

namespace {

using EncodeFn = CK_RV32 (*)(uint8_t, uint8_t**, CK_U32*, const uint8_t*, CK_U32);
using DecodeFn = CK_RV32 (*)(const uint8_t*, CK_U32, const uint8_t**, CK_U32*, CK_U32*);

// An encoder and the decoder that must undo it. FuzzTlvs runs the same checks over each pair, so a
// further type needs just a row in the table below.
struct Coder {
    EncodeFn encode;
    DecodeFn decode;
};

const Coder kCoders[] = {
    {Asn1_EncodeInteger, Asn1_DecodeInteger},
    {Asn1_EncodeOctetString, Asn1_DecodeOctetString},
    {Asn1_EncodeSequence, Asn1_DecodeSequence},
};

struct Input {
    const uint8_t* data;
    size_t size;
    // True when [p, p + length) lies inside the input.
    bool Holds(const uint8_t* p, size_t length) const
    {
        // A pointer equal to the end is accepted, since empty contents may sit there. Ruling out
        // pointers before the start also keeps the subtraction below from going negative.
        if (p < data || p > data + size) {
            return false;
        }
        const size_t offset = static_cast<size_t>(p - data);
        // Compares with the room left instead of adding length to p, which could overflow. With
        // size 10 and offset 8, a length of 3 fails because 3 is more than 2.
        return length <= size - offset;
    }
};

// Traps instead of using assert, so the check also works in builds that define NDEBUG, and the
// fuzzer sees a crash.
void Check(bool ok)
{
    if (!ok) {
        __builtin_trap();
    }
}

// Both arrays must hold n non-null records. The length is compared first, so memcmp stays within
// both values, and it is skipped for empty ones.
bool SameValues(AttributeRecord* const* a, AttributeRecord* const* b, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        if (a[i]->type != b[i]->type || a[i]->ulValueLen != b[i]->ulValueLen ||
            (a[i]->ulValueLen != 0 && std::memcmp(a[i]->pValue, b[i]->pValue, a[i]->ulValueLen) != 0)) {
            return false;
        }
    }
    return true;
}

void FuzzTlvs(const Input& in)
{
    const auto available = static_cast<CK_U32>(in.size);
    for (const Coder& c : kCoders) {
        const uint8_t* contents = nullptr;
        CK_U32 length = 0;
        CK_U32 total = 0;
        if (c.decode(in.data, available, &contents, &length, &total) != CKR_OK) {
            continue;
        }
        // The contents must end exactly where the element ends, though bytes may follow it. For 04
        // 02 AA BB CC the length is 2 and the total 4, so contents start at offset 2 and both
        // sides point at CC.
        Check(total <= available && in.Holds(contents, length) && contents + length == in.data + total);
        uint8_t* again = nullptr;
        CK_U32 againSize = 0;
        // The new encoding may be shorter than the original, which leaves room for an input whose
        // length field took more bytes than needed, but it must not be longer.
        Check(c.encode(0, &again, &againSize, contents, length) == CKR_OK && againSize <= total);
        const uint8_t* back = nullptr;
        CK_U32 backLength = 0;
        CK_U32 backTotal = 0;
        // Here the total must match exactly: the encoder's output is one element with nothing
        // after it.
        Check(c.decode(again, againSize, &back, &backLength, &backTotal) == CKR_OK && backLength == length &&
              backTotal == againSize && (length == 0 || std::memcmp(back, contents, length) == 0));
        std::free(again);
    }
}

void FuzzBlob(const Input& in)
{
    const auto size = static_cast<CK_U32>(in.size);
    const uint8_t* alg = nullptr;
    const uint8_t* key = nullptr;
    CK_U32 algLength = 0;
    CK_U32 keyLength = 0;
    if (Asn1_ParsePrivateKeyInfo(in.data, size, &alg, &algLength, &key, &keyLength) == CKR_OK) {
        // Besides lying inside the input, the algorithm part must end before the key part begins
        // or right at its start, so the two cannot overlap.
        Check(in.Holds(alg, algLength) && in.Holds(key, keyLength) && alg + algLength <= key);
    }

    // Starts as nulls so that the cleanup loop reads defined pointers even if the decoder refuses
    // the input before setting them.
    AttributeRecord* rsa[8] = {};
    if (Asn1_DecodeRsaPrivateKey(in.data, size, &rsa[0], &rsa[1], &rsa[2], &rsa[3], &rsa[4], &rsa[5], &rsa[6],
                                 &rsa[7]) == CKR_OK) {
        uint8_t* blob = nullptr;
        CK_U32 blobSize = 0;
        CK_U32 predicted = 0;
        // A length-only pass with no output buffer. Its prediction must equal the size of the real
        // encoding made next, since a caller would allocate by it.
        Check(Asn1_EncodeRsaPrivateKey(kAsn1LengthOnly, nullptr, &predicted, rsa[0], rsa[1], rsa[2], rsa[3],
                                       rsa[4], rsa[5], rsa[6], rsa[7]) == CKR_OK);
        Check(Asn1_EncodeRsaPrivateKey(0, &blob, &blobSize, rsa[0], rsa[1], rsa[2], rsa[3], rsa[4], rsa[5], rsa[6],
                                       rsa[7]) == CKR_OK &&
              blobSize == predicted);
        AttributeRecord* back[8] = {};
        Check(Asn1_DecodeRsaPrivateKey(blob, blobSize, &back[0], &back[1], &back[2], &back[3], &back[4], &back[5],
                                       &back[6], &back[7]) == CKR_OK &&
              SameValues(rsa, back, 8));
        for (AttributeRecord* r : back) {
            Attr_Free(r);
        }
        std::free(blob);
    }
    // Outside the success branch on purpose, so records set before a refusal are released as well.
    for (AttributeRecord* r : rsa) {
        Attr_Free(r);
    }

    AttributeRecord* dsa[4] = {};
    if (Asn1_DecodeDsaPrivateKey(in.data, size, &dsa[0], &dsa[1], &dsa[2], &dsa[3]) == CKR_OK) {
        for (AttributeRecord* r : dsa) {
            // DSA keys are not encoded again here; each part must exist and be no longer than the
            // input it came from.
            Check(r != nullptr && r->ulValueLen <= in.size);
        }
    }
    for (AttributeRecord* r : dsa) {
        Attr_Free(r);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The limit of 1,048,576 bytes also keeps the later casts of the size to CK_U32 from losing
    // bits.
    if (size > (1u << 20)) {
        return 0;
    }
    // An exact-size copy, so a read past the end is caught.
    auto* copy = static_cast<uint8_t*>(std::malloc(size == 0 ? 1 : size));
    if (size != 0) {
        std::memcpy(copy, data, size);
    }
    const Input in{copy, size};
    FuzzTlvs(in);
    FuzzBlob(in);
    std::free(copy);
    return 0;
}
