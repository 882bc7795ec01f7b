/*
 * Builds the device's RSA key blobs from attribute lists or bare numbers, and checks, splits and
 * compares public blobs. The builders settle the field size first, check every length against it
 * and only then write, so a refused key leaves the output buffer and *length untouched.
 * WriteHeader and PutRightAligned do no checks of their own and depend on that order. The
 * functions that read a public blob rely on PubBlob_Bits, where 0 means the blob cannot be used.
 */
#include "pklib/source/pklib_rsablob.h"

#include "pklib/source/pklib_device.h"
#include "pklib/source/pklib_result.h"

#include <p11-kit/pkcs11.h>

#include <cstring>

namespace {

// bits from CKA_MODULUS_BITS (a 4-byte value, when present and not 0) or
// the modulus length, rounded up to a multiple of 256. 0 when neither
// gives one or the result is not an RSA size of the token.
uint32_t BlobBits(ByteList list, bool haveModulus, ByteList modulus)
{
    uint64_t bits = 0;
    ByteList v;
    // A CKA_MODULUS_BITS value of another size is treated like an absent one, and the modulus
    // length decides.
    if (Tmpl_FindLast(list, CKA_MODULUS_BITS, &v) && v.size() == 4)
        bits = DevLoadLe32(v.data());
    if (bits == 0 && haveModulus)
        bits = 8ull * modulus.size();
    // 1017 gives 1272 / 256 = 4, so 1024; 1032, from a 129-byte modulus with a leading zero, gives
    // 1280 and is refused below. 0 stays 0. In 64 bits the addition cannot wrap, even for
    // 0xFFFFFFFF.
    bits = (bits + 255) / 256 * 256;
    return bits == 1024 || bits == 2048 ? static_cast<uint32_t>(bits) : 0;
}

// The device's private-key operations take blocks of the field's length,
// and it can use them only with a modulus that fills its field: a smaller
// private key would be stored and then fail every signature and
// decryption.
bool FillsField(ByteList modulus, size_t fieldLen)
{
    // The size test comes first so that modulus[0] is read only when the modulus has the field's
    // length, which callers must have found to be nonzero.
    return modulus.size() == fieldLen && modulus[0] != 0;
}

// The value must not be longer than the field: the subtraction would wrap and the copy would start
// before the field. An exponent given as 01 00 01 becomes 00 01 00 01 in its 4-byte field.
void PutRightAligned(uint8_t* field, size_t fieldLen, ByteList value)
{
    std::memset(field, 0, fieldLen);
    std::memcpy(field + fieldLen - value.size(), value.data(), value.size());
}

// Expects bits to be 1024 or 2048 already, since any value but 1024 gets the RSA-2048 algorithm.
void WriteHeader(uint8_t* out, uint32_t bits, ByteList exponent)
{
    DevStoreLe32(out + kRsaBlobAlgOffset, bits == 1024 ? kDevAlgRsa1024 : kDevAlgRsa2048);
    DevStoreLe32(out + kRsaBlobBitsOffset, bits);
    PutRightAligned(out + kRsaBlobExponentOffset, kRsaBlobExponentLen, exponent);
}

}  // namespace

uint32_t Tmpl_ToRsaPubBlob(ByteList list, uint8_t out[kRsaPubBlobMax], uint32_t* length)
{
    ByteList modulus;
    ByteList exponent;
    const bool haveModulus = Tmpl_FindLast(list, CKA_MODULUS, &modulus);
    const bool haveExponent = Tmpl_FindLast(list, CKA_PUBLIC_EXPONENT, &exponent);
    const uint32_t bits = BlobBits(list, haveModulus, modulus);
    const size_t L = bits / 8;
    // A modulus shorter than L is accepted here and zero-filled on the left, unlike in the private
    // blob.
    if (bits == 0 || !haveModulus || !haveExponent || exponent.size() > kRsaBlobExponentLen ||
        modulus.size() > L)
        return PKLIB_ERR_ATTR_MISSING;
    WriteHeader(out, bits, exponent);
    PutRightAligned(out + kRsaBlobModulusOffset, L, modulus);
    *length = static_cast<uint32_t>(RsaPubBlobLength(L));
    return 0;
}

uint32_t Tmpl_ToRsaPriBlob(ByteList list, uint8_t out[kRsaPriBlobMax], uint32_t* length)
{
    ByteList modulus;
    ByteList exponent;
    const bool haveModulus = Tmpl_FindLast(list, CKA_MODULUS, &modulus);
    const bool haveExponent = Tmpl_FindLast(list, CKA_PUBLIC_EXPONENT, &exponent);
    const uint32_t bits = BlobBits(list, haveModulus, modulus);
    const size_t L = bits / 8;
    // The bits test must precede FillsField: with L = 0 an empty modulus would match the length
    // and its first byte would be read.
    if (bits == 0 || !haveModulus || !haveExponent || exponent.size() > kRsaBlobExponentLen ||
        !FillsField(modulus, L))
        return PKLIB_ERR_ATTR_MISSING;
    struct Part {
        uint32_t type;
        size_t offset;
        size_t fieldLen;
    };
    // For L = 128 the fields start at 140, 268, 332, 396, 460 and 524, and the last ends at 588,
    // the blob's length.
    const Part parts[] = {
        {CKA_PRIVATE_EXPONENT, RsaPriDOffset(L), L},
        {CKA_PRIME_1, RsaPriPOffset(L), L / 2},
        {CKA_PRIME_2, RsaPriQOffset(L), L / 2},
        {CKA_EXPONENT_1, RsaPriDpOffset(L), L / 2},
        {CKA_EXPONENT_2, RsaPriDqOffset(L), L / 2},
        {CKA_COEFFICIENT, RsaPriQinvOffset(L), L / 2},
    };
    ByteList values[6];
    // All six parts are found and measured before the first write, so a missing or oversized one
    // leaves no key material in the output.
    for (size_t i = 0; i < 6; ++i)
        if (!Tmpl_FindLast(list, parts[i].type, &values[i]) || values[i].size() > parts[i].fieldLen)
            return PKLIB_ERR_ATTR_MISSING;
    WriteHeader(out, bits, exponent);
    PutRightAligned(out + kRsaBlobModulusOffset, L, modulus);
    for (size_t i = 0; i < 6; ++i)
        PutRightAligned(out + parts[i].offset, parts[i].fieldLen, values[i]);
    *length = static_cast<uint32_t>(RsaPriBlobLength(L));
    return 0;
}

uint32_t PubBlob_Bits(ByteList blob)
{
    // Guards the read of the bits word, which lies inside the 12-byte header.
    if (blob.size() < kRsaBlobHeaderLen)
        return 0;
    const uint32_t bits = DevLoadLe32(blob.data() + kRsaBlobBitsOffset);
    // Only a lower bound: a 2048-bit blob needs 268 bytes, and anything after them is ignored, so
    // a larger buffer also passes.
    if ((bits != 1024 && bits != 2048) || blob.size() < RsaPubBlobLength(bits / 8))
        return 0;
    return bits;
}

// Both results point into the blob and are valid only as long as its bytes are. The exponent keeps
// its leading zeros. On false neither output is set.
bool PubBlob_Split(ByteList blob, ByteList* exponent, ByteList* modulus)
{
    const uint32_t bits = PubBlob_Bits(blob);
    if (bits == 0)
        return false;
    *exponent = blob.subspan(kRsaBlobExponentOffset, kRsaBlobExponentLen);
    *modulus = blob.subspan(kRsaBlobModulusOffset, bits / 8);
    return true;
}

uint32_t PubBlob_Compare(ByteList a, ByteList b)
{
    const uint32_t bits = PubBlob_Bits(a);
    if (bits == 0 || bits != PubBlob_Bits(b))
        return PKLIB_ERR_ATTR_MISSING;
    const size_t n = RsaPubBlobLength(bits / 8);
    // Equal bits mean both blobs cover n bytes. The comparison includes the algorithm word, which
    // PubBlob_Bits does not check, and leaves out trailing bytes.
    return std::memcmp(a.data(), b.data(), n) == 0 ? 0 : PKLIB_ERR_ATTR_MISSING;
}

bool PubBlob_FromNumbers(ByteList modulus, ByteList exponent, uint8_t out[kRsaPubBlobMax],
                         uint32_t* length)
{
    // Leading zeros count towards the length, so a 1024-bit modulus passed as 129 bytes gives a
    // 2048-bit blob.
    const uint32_t bits = modulus.size() > 128 ? 2048 : 1024;
    const size_t L = bits / 8;
    if (modulus.size() > L || exponent.size() > kRsaBlobExponentLen)
        return false;
    WriteHeader(out, bits, exponent);
    PutRightAligned(out + kRsaBlobModulusOffset, L, modulus);
    *length = static_cast<uint32_t>(RsaPubBlobLength(L));
    return true;
}

// The value is returned as found, with no rounding or check for a supported size; *bits is
// unchanged on failure.
uint32_t Tmpl_GetModulusBits(ByteList list, uint32_t* bits)
{
    ByteList v;
    if (Tmpl_FindValue(list, CKA_MODULUS_BITS, &v) != 0)
        return CKR_TEMPLATE_INCOMPLETE;
    if (v.size() != 4)
        return PKLIB_ERR_ATTR_MISSING;
    *bits = DevLoadLe32(v.data());
    return 0;
}
