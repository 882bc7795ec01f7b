/*
 * Builds and takes apart the padded blocks and DigestInfo values around an RSA operation; the RSA
 * arithmetic itself is not done here. Pkcs1_Pad and Rsa_EncodeDigestInfo fill a buffer of the
 * caller, while the two removal functions copy nothing and return an offset and length into the
 * caller's block. Encoding and matching of DigestInfo read the same constant prefix table.
 */
#include "newpkcs11/source/crypto/crypto_pkcs1.h"

#include <cstring>

#include "newpkcs11/source/crypto/backend/backend_random.h"

namespace {

// Masks for branch-free tests: all ones for true, zero for false. The
// barrier keeps the compiler from turning a mask back into a branch.
uint32_t Barrier(uint32_t x) {
    // Emits no instruction, but the compiler must assume that x has changed and cannot reason
    // about its value.
    __asm__("" : "+r"(x));
    return x;
}
// The top bit of ~x & (x - 1) is set for x = 0 only. For 0 it gives 1 and so 0xFFFFFFFF; for 2 it
// gives 0.
uint32_t MaskIsZero(uint32_t x) { return Barrier(0u - ((~x & (x - 1)) >> 31)); }
uint32_t MaskEqual(uint32_t a, uint32_t b) { return MaskIsZero(a ^ b); }
// The top bit is the borrow of a - b, right over the full unsigned range: 9 against 10 gives all
// ones, 10 against 10 gives zero.
uint32_t MaskLess(uint32_t a, uint32_t b) {
    return Barrier(0u - ((a ^ ((a ^ b) | ((a - b) ^ b))) >> 31));
}
uint32_t Select(uint32_t mask, uint32_t a, uint32_t b) { return (mask & a) | (~mask & b); }

struct DigestInfoPrefix {
    CK_U32 mechanism;
    CK_U32 digestLength;
    // Bytes in use; shorter prefixes leave the rest of the array zero.
    uint8_t length;
    uint8_t bytes[18];  // SEQUENCE, AlgorithmIdentifier, OCTET STRING header
};

constexpr DigestInfoPrefix kPrefixes[] = {
    {CKM_MD2, 16, 18, {0x30, 0x20, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D,
                       0x02, 0x02, 0x05, 0x00, 0x04, 0x10}},
    {CKM_MD5, 16, 18, {0x30, 0x20, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D,
                       0x02, 0x05, 0x05, 0x00, 0x04, 0x10}},
    {CKM_SHA_1, 20, 15, {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x05,
                         0x00, 0x04, 0x14}},
};

const DigestInfoPrefix* FindPrefix(CK_U32 mechanism) {
    for (const DigestInfoPrefix& p : kPrefixes) {
        if (p.mechanism == mechanism) {
            return &p;
        }
    }
    return nullptr;
}

}  // namespace

CK_U32 Rsa_ModulusLength(const uint8_t* modulus, CK_U32 length) {
    if (modulus == nullptr) {
        return 0;
    }
    CK_U32 skip = 0;
    while (skip < length && modulus[skip] == 0) {
        ++skip;
    }
    return length - skip;
}

// Leading zeros are skipped first, so 257 bytes starting with a single 00 count as 256 and pass.
CK_RV32 Rsa_CheckModulusSize(const uint8_t* modulus, CK_U32 length) {
    return Rsa_ModulusLength(modulus, length) > kRsaMaxModulusBytes ? CKR_KEY_SIZE_RANGE : CKR_OK;
}

CK_RV32 Pkcs1_Pad(CK_U32 blockType, CK_U32 k, const uint8_t* data, CK_U32 dataLength,
                  backend::SecureBuffer& block) {
    // Emptied before any check, so a refused call leaves no earlier block behind. The data must
    // not lie inside this buffer.
    block.Clear();
    if (blockType > 2 || (data == nullptr && dataLength != 0)) {
        return CKR_FUNCTION_FAILED;
    }
    const CK_U32 overhead = blockType == 0 ? 0 : kPkcs1Overhead;
    // k is tested first because the unsigned subtraction would wrap.
    if (k < overhead || dataLength > k - overhead) {
        return CKR_DATA_LEN_RANGE;
    }
    // The leading 00, the separator and the type 0 padding are never written below; they rely on
    // Resize giving zeroed bytes.
    if (!block.Resize(k)) {
        return CKR_HOST_MEMORY;
    }
    uint8_t* b = block.Data();
    // With k = 128 and 20 data bytes this is 108: padding fills 2 to 106, and 107 stays 00.
    const CK_U32 padEnd = k - dataLength;  // the data start here
    if (blockType == 1) {
        b[1] = 0x01;
        std::memset(b + 2, 0xFF, padEnd - 3);
    } else if (blockType == 2) {
        b[1] = 0x02;
        // A zero among these bytes would be taken for the separator on removal.
        if (!Backend_RandomNonZeroBytes(b + 2, padEnd - 3)) {
            block.Clear();
            return CKR_FUNCTION_FAILED;
        }
    }
    if (dataLength != 0) {
        std::memcpy(b + padEnd, data, dataLength);
    }
    return CKR_OK;
}

CK_RV32 Pkcs1_RemoveType1Padding(const uint8_t* block, CK_U32 length, CK_U32* dataOffset,
                                 CK_U32* dataLength) {
    if (block == nullptr || dataOffset == nullptr || dataLength == nullptr ||
        length < kPkcs1Overhead || block[0] != 0x00 || block[1] != 0x01) {
        return CKR_DATA_INVALID;
    }
    CK_U32 i = 2;
    while (i < length && block[i] == 0xFF) {
        ++i;
    }
    // The end is tested before block[i] is read. Eight FF bytes put the separator at index 10,
    // which is the least accepted.
    if (i == length || block[i] != 0x00 || i - 2 < kPkcs1MinPadding) {
        return CKR_DATA_INVALID;
    }
    *dataOffset = i + 1;
    *dataLength = length - (i + 1);
    return CKR_OK;
}

// Every byte is read and every test folded into one mask; only the final
// verdict branches.
CK_RV32 Pkcs1_RemoveType2Padding(const uint8_t* block, CK_U32 length, CK_U32* dataOffset,
                                 CK_U32* dataLength) {
    if (block == nullptr || dataOffset == nullptr || dataLength == nullptr ||
        length < kPkcs1Overhead) {
        return CKR_DATA_INVALID;
    }
    uint32_t good = MaskIsZero(block[0]) & MaskEqual(block[1], 0x02);
    uint32_t foundZero = 0;
    uint32_t zeroIndex = 0;
    for (CK_U32 i = 2; i < length; ++i) {
        const uint32_t isZero = MaskIsZero(block[i]);
        // Takes the index of the first zero only, so foundZero must be updated after this line.
        zeroIndex = Select(~foundZero & isZero, i, zeroIndex);
        foundZero |= isZero;
    }
    good &= foundZero;
    // A separator at index 9 leaves 7 padding bytes and fails; index 10 passes.
    good &= ~MaskLess(zeroIndex, 2 + kPkcs1MinPadding);
    if (Barrier(good) == 0) {
        return CKR_DATA_INVALID;
    }
    *dataOffset = zeroIndex + 1;
    *dataLength = length - (zeroIndex + 1);
    return CKR_OK;
}

CK_RV32 Rsa_EncodeDigestInfo(CK_U32 digestMechanism, const uint8_t* digest, CK_U32 digestLength,
                             backend::SecureBuffer& digestInfo) {
    digestInfo.Clear();
    const DigestInfoPrefix* prefix = FindPrefix(digestMechanism);
    if (prefix == nullptr || digest == nullptr || digestLength != prefix->digestLength) {
        return CKR_FUNCTION_FAILED;
    }
    // For SHA-1 this joins 15 and 20 bytes.
    if (!digestInfo.Assign(prefix->bytes, prefix->length) ||
        !digestInfo.Append(digest, digestLength)) {
        return CKR_HOST_MEMORY;
    }
    return CKR_OK;
}

bool Rsa_MatchDigestInfoPrefix(const uint8_t* data, CK_U32 length, CK_U32* digestMechanism) {
    if (data == nullptr) {
        return false;
    }
    for (CK_U32 mechanism : {CKM_MD5, CKM_SHA_1}) {
        const DigestInfoPrefix* p = FindPrefix(mechanism);
        // The length test keeps memcmp inside the data. The digest bytes after the prefix are not
        // checked.
        if (length >= p->length && std::memcmp(data, p->bytes, p->length) == 0) {
            if (digestMechanism != nullptr) {
                *digestMechanism = mechanism;
            }
            return true;
        }
    }
    return false;
}
