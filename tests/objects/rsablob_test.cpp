// RSA key blobs built from attribute lists and taken apart again.
#include "pklib/source/pklib_result.h"
#include "pklib/source/pklib_rsablob.h"
#include "tests/objects/objects_fixture.h"

#include <openssl/core_names.h>

namespace {

using objtest::Bytes;
using objtest::List;

// Numbers whose bytes show where they landed: every byte of value k is k.
Bytes Filled(size_t n, uint8_t k) { return Bytes(n, k); }

// L is the modulus length in bytes, so the five CRT values take L / 2 each. Each value has a fill
// byte of its own, which lets a misplaced field show up as its neighbour's byte. Without the
// coefficient the list is exactly one attribute short.
List PriList(size_t L, bool withCoefficient = true)
{
    List l;
    l.Add(CKA_MODULUS, Filled(L, 0xA1)).Add(CKA_PUBLIC_EXPONENT, Bytes{1, 0, 1});
    l.Add(CKA_PRIVATE_EXPONENT, Filled(L, 0xD1)).Add(CKA_PRIME_1, Filled(L / 2, 0xB1));
    l.Add(CKA_PRIME_2, Filled(L / 2, 0xB2)).Add(CKA_EXPONENT_1, Filled(L / 2, 0xC1));
    l.Add(CKA_EXPONENT_2, Filled(L / 2, 0xC2));
    if (withCoefficient)
        l.Add(CKA_COEFFICIENT, Filled(L / 2, 0xE1));
    return l;
}

TEST(RsaBlob, PrivateBlobFieldOffsets)
{
    for (size_t L : {size_t{128}, size_t{256}}) {
        SCOPED_TRACE(L);
        uint8_t blob[kRsaPriBlobMax];
        uint32_t length = 0;
        ASSERT_EQ(Tmpl_ToRsaPriBlob(PriList(L).bytes(), blob, &length), 0u);
        // The header takes 12 bytes, modulus and private exponent L each, and the five CRT values
        // L / 2 each: 12 + 4.5 * L, so 12 + 576 = 588 for L = 128 and 12 + 1152 = 1164 for L =
        // 256.
        EXPECT_EQ(length, L == 128 ? 588u : 1164u);
        EXPECT_EQ(DevLoadLe32(blob), L == 128 ? kDevAlgRsa1024 : kDevAlgRsa2048);
        EXPECT_EQ(DevLoadLe32(blob + 4), L * 8);
        // The three exponent bytes sit right-aligned in a four-byte field, so the padding zero
        // comes first.
        EXPECT_EQ(Bytes(blob + 8, blob + 12), (Bytes{0, 1, 0, 1}));
        // The fields follow one another without gaps, each offset being the end of the field
        // before. For L = 128 they start at 12, 140, 268, 332, 396, 460 and 524.
        struct Field {
            size_t offset, len;
            uint8_t k;
        } fields[] = {
            {12, L, 0xA1},          {12 + L, L, 0xD1},          {12 + 2 * L, L / 2, 0xB1},
            {12 + 5 * L / 2, L / 2, 0xB2}, {12 + 3 * L, L / 2, 0xC1}, {12 + 7 * L / 2, L / 2, 0xC2},
            {12 + 4 * L, L / 2, 0xE1},
        };
        for (const Field& f : fields)
            EXPECT_EQ(Bytes(blob + f.offset, blob + f.offset + f.len), Filled(f.len, f.k)) << f.offset;
    }
    // The documented places of p and the coefficient.
    static_assert(RsaPriPOffset(256) == 524 && RsaPriQinvOffset(256) + 128 == 1164);
    // The same offset 524 holds p in a 2048-bit blob and the coefficient in a 1024-bit one, so an
    // offset means nothing without the modulus length.
    static_assert(RsaPriPOffset(128) == 268 && RsaPriQinvOffset(128) == 524);
}

TEST(RsaBlob, PublicBlobBitsAndAlignment)
{
    // The size comes from CKA_MODULUS_BITS when it is present and not 0, otherwise from the
    // modulus length; either is rounded up to a step of 256 bits. Only 1024 and 2048 are accepted
    // after rounding, so 129 bytes (1032 bits) become 1280 and are refused.
    struct Case {
        const char* what;
        size_t modulusLen;
        int64_t modulusBits;  // -1: attribute absent
        uint32_t rv;
        uint32_t bits;
    } cases[] = {
        {"128-byte modulus, no bits", 128, -1, 0, 1024},
        {"bits 1000 round up to 1024", 128, 1000, 0, 1024},
        {"bits 1025 round up to 1280", 128, 1025, PKLIB_ERR_ATTR_MISSING, 0},
        {"bits 0 count as absent", 256, 0, 0, 2048},
        {"127-byte modulus", 127, -1, 0, 1024},
        {"129 bytes with 1024 bits", 129, 1024, PKLIB_ERR_ATTR_MISSING, 0},
        {"129 bytes give 1280 bits", 129, -1, PKLIB_ERR_ATTR_MISSING, 0},
        {"4096-bit key", 512, -1, PKLIB_ERR_ATTR_MISSING, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        List l;
        l.Add(CKA_MODULUS, Filled(c.modulusLen, 0x77)).Add(CKA_PUBLIC_EXPONENT, Bytes{1, 0, 1});
        // A value of 0 is still added here, which makes it a different input from -1 even though
        // both must end in the same size.
        if (c.modulusBits >= 0)
            l.U32(CKA_MODULUS_BITS, static_cast<uint32_t>(c.modulusBits));
        uint8_t blob[kRsaPubBlobMax];
        uint32_t length = 0;
        ASSERT_EQ(Tmpl_ToRsaPubBlob(l.bytes(), blob, &length), c.rv);
        if (c.rv != 0)
            continue;
        EXPECT_EQ(DevLoadLe32(blob + 4), c.bits);
        EXPECT_EQ(length, 12 + c.bits / 8);
        // Exponent 01 00 01 at 9..11 with 8 zero; the modulus right-aligned.
        EXPECT_EQ(Bytes(blob + 8, blob + 12), (Bytes{0, 1, 0, 1}));
        // Only the 127-byte modulus leaves a gap: 1024 / 8 - 127 = 1 zero byte ahead of it. In the
        // other accepted cases pad is 0 and the next comparison is between empty ranges.
        const size_t pad = c.bits / 8 - c.modulusLen;
        EXPECT_EQ(Bytes(blob + 12, blob + 12 + pad), Bytes(pad, 0));
        EXPECT_EQ(Bytes(blob + 12 + pad, blob + length), Filled(c.modulusLen, 0x77));
        ByteList e, n;
        ASSERT_TRUE(PubBlob_Split(ByteList(blob, length), &e, &n));
        // The split returns the modulus at full field width, padding included: 128 bytes for the
        // 127-byte input.
        EXPECT_EQ(n.size(), c.bits / 8);
    }
    // The last occurrence of a value counts.
    List twice;
    twice.Add(CKA_MODULUS, Filled(256, 1)).Add(CKA_PUBLIC_EXPONENT, Bytes{3});
    twice.Add(CKA_MODULUS, Filled(128, 2));
    uint8_t blob[kRsaPubBlobMax];
    uint32_t length = 0;
    ASSERT_EQ(Tmpl_ToRsaPubBlob(twice.bytes(), blob, &length), 0u);
    // 140 is 12 + 128, the size for the second modulus; the first one would have given 268.
    EXPECT_EQ(length, 140u);
    EXPECT_EQ(blob[11], 3);
}

TEST(RsaBlob, PrivateModulusFillsItsField)
{
    // Unlike the public blob, which pads a short modulus with zeros, the private one takes only a
    // modulus that fills its field and starts with a nonzero byte.
    struct Case {
        const char* what;
        Bytes modulus;
        int64_t modulusBits;  // -1: attribute absent
        uint32_t rv;
    } cases[] = {
        {"128 bytes", Filled(128, 0xA1), -1, 0},
        {"256 bytes", Filled(256, 0xA1), -1, 0},
        // Stored, these would fail every signature and decryption.
        {"127 bytes", Filled(127, 0xA1), -1, PKLIB_ERR_ATTR_MISSING},
        {"255 bytes", Filled(255, 0xA1), -1, PKLIB_ERR_ATTR_MISSING},
        {"128 bytes, the first zero", [] { Bytes n = Filled(128, 0xA1); n[0] = 0; return n; }(), -1,
         PKLIB_ERR_ATTR_MISSING},
        {"128 bytes in a 2048-bit field", Filled(128, 0xA1), 2048, PKLIB_ERR_ATTR_MISSING},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        List l = PriList(c.modulus.size() > 128 ? 256 : 128);
        // This second CKA_MODULUS comes after the one from PriList and replaces it, while the
        // other attributes keep the sizes of a complete key.
        l.Add(CKA_MODULUS, c.modulus);
        if (c.modulusBits >= 0)
            l.U32(CKA_MODULUS_BITS, static_cast<uint32_t>(c.modulusBits));
        uint8_t blob[kRsaPriBlobMax];
        uint32_t length = 0;
        EXPECT_EQ(Tmpl_ToRsaPriBlob(l.bytes(), blob, &length), c.rv);
    }
}

TEST(RsaBlob, IncompleteListsGiveNoBlob)
{
    uint8_t blob[kRsaPriBlobMax];
    uint32_t length = 0;
    EXPECT_EQ(Tmpl_ToRsaPriBlob(PriList(128, false).bytes(), blob, &length), PKLIB_ERR_ATTR_MISSING);
    List longExponent;
    // Five exponent bytes cannot fit the four-byte field.
    longExponent.Add(CKA_MODULUS, Filled(128, 1)).Add(CKA_PUBLIC_EXPONENT, Bytes{1, 0, 0, 0, 1});
    EXPECT_EQ(Tmpl_ToRsaPubBlob(longExponent.bytes(), blob, &length), PKLIB_ERR_ATTR_MISSING);
    List noExponent;
    noExponent.Add(CKA_MODULUS, Filled(128, 1));
    EXPECT_EQ(Tmpl_ToRsaPubBlob(noExponent.bytes(), blob, &length), PKLIB_ERR_ATTR_MISSING);
    // A CRT value over L/2 bytes does not fit its field.
    List longPrime = PriList(128);
    // 65 bytes against a field of 64; being added last, this value is the one that counts.
    longPrime.Add(CKA_PRIME_1, Filled(65, 1));
    EXPECT_EQ(Tmpl_ToRsaPriBlob(longPrime.bytes(), blob, &length), PKLIB_ERR_ATTR_MISSING);
}

TEST(RsaBlob, ExportedBlobsAreCheckedBeforeUse)
{
    // The buffer is longer than the 268 bytes (12 + 256) a 2048-bit public blob needs, so the
    // checks below can pass lengths on both sides of that limit.
    uint8_t blob[300] = {};
    DevStoreLe32(blob, kDevAlgRsa2048);
    DevStoreLe32(blob + 4, 2048);
    ByteList e, n;
    EXPECT_TRUE(PubBlob_Split(ByteList(blob, 268), &e, &n));
    EXPECT_FALSE(PubBlob_Split(ByteList(blob, 267), &e, &n));  // length short of the modulus
    EXPECT_FALSE(PubBlob_Split(ByteList(blob, 11), &e, &n));
    DevStoreLe32(blob + 4, 1536);
    // A 1536-bit modulus would need only 12 + 192 = 204 bytes, so the refusal cannot come from the
    // length.
    EXPECT_FALSE(PubBlob_Split(ByteList(blob, 300), &e, &n));
    EXPECT_EQ(PubBlob_Bits(ByteList(blob, 300)), 0u);
}

TEST(RsaBlob, ModulusBits)
{
    uint32_t bits = 0;
    EXPECT_EQ(Tmpl_GetModulusBits(List().U32(CKA_MODULUS_BITS, 2048).bytes(), &bits), 0u);
    EXPECT_EQ(bits, 2048u);
    // A missing attribute and one of the wrong size (two bytes, below) give different errors.
    EXPECT_EQ(Tmpl_GetModulusBits(List().Add(CKA_LABEL, "x").bytes(), &bits),
              static_cast<uint32_t>(CKR_TEMPLATE_INCOMPLETE));
    EXPECT_EQ(Tmpl_GetModulusBits(List().Add(CKA_MODULUS_BITS, Bytes{1, 2}).bytes(), &bits),
              PKLIB_ERR_ATTR_MISSING);
}

}  // namespace
