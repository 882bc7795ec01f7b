// The mechanisms the library offers, with key-size ranges and CKF_ flags.
// One read-only table for every slot, with or without a token:
// C_GetMechanismList reports it in this order, C_GetMechanismInfo and every
// *Init look a type up in it.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>

#include "newpkcs11/source/talvo_pkcs11.h"

struct MechanismTableRow {
    uint32_t type;
    uint32_t minKeySize;  // RSA in bits; the others as stored (0 and 0: no range)
    uint32_t maxKeySize;
    uint32_t flags;
};

namespace mechflags {
// A row reports only what some call does with it: a caller that picks a
// mechanism by its flags must not be led into an error. The SSF33 and SCB2
// ciphers encrypt and decrypt but wrap nothing (wrapping takes the DES and
// RSA mechanisms only); MD2 with RSA verifies, and its signing is refused
// at the initialisation; nothing derives, so the two SSL 3.0 derivation
// rows, kept for callers that look them up, carry CKF_HW alone.
constexpr uint32_t KeyPairGen = CKF_HW | CKF_GENERATE_KEY_PAIR;
constexpr uint32_t KeyGen = CKF_HW | CKF_GENERATE;
constexpr uint32_t RsaRaw = CKF_HW | CKF_ENCRYPT | CKF_DECRYPT | CKF_SIGN | CKF_SIGN_RECOVER |
                            CKF_VERIFY | CKF_VERIFY_RECOVER | CKF_WRAP | CKF_UNWRAP;
constexpr uint32_t SignVerify = CKF_HW | CKF_SIGN | CKF_VERIFY;
constexpr uint32_t VerifyOnly = CKF_HW | CKF_VERIFY;
constexpr uint32_t Cipher = CKF_HW | CKF_ENCRYPT | CKF_DECRYPT | CKF_WRAP | CKF_UNWRAP;
constexpr uint32_t TokenCipher = CKF_HW | CKF_ENCRYPT | CKF_DECRYPT;
constexpr uint32_t Digest = CKF_HW | CKF_DIGEST;
constexpr uint32_t NoDerivation = CKF_HW;
static_assert(KeyPairGen == 0x10001 && KeyGen == 0x8001 && RsaRaw == 0x67B01 &&
              SignVerify == 0x2801 && VerifyOnly == 0x2001 && Cipher == 0x60301 &&
              TokenCipher == 0x301 && Digest == 0x401 && NoDerivation == 0x1);
}  // namespace mechflags

constexpr uint32_t MECHANISM_COUNT = 39;

// Listing order; not sorted by type (the sorted view is below).
inline constexpr std::array<MechanismTableRow, MECHANISM_COUNT> g_mechanismTable = {{
    {CKM_RSA_PKCS_KEY_PAIR_GEN, 1024, 2048, mechflags::KeyPairGen},
    {CKM_GENERIC_SECRET_KEY_GEN, 0, 256, mechflags::KeyGen},
    {CKM_DES_KEY_GEN, 0, 0, mechflags::KeyGen},
    {CKM_DES3_KEY_GEN, 0, 0, mechflags::KeyGen},
    {CKM_DES2_KEY_GEN, 0, 0, mechflags::KeyGen},
    {CKM_RSA_PKCS, 1024, 2048, mechflags::RsaRaw},
    {CKM_RSA_X_509, 1024, 2048, mechflags::RsaRaw},
    {CKM_MD2_RSA_PKCS, 1024, 2048, mechflags::VerifyOnly},
    {CKM_MD5_RSA_PKCS, 1024, 2048, mechflags::SignVerify},
    {CKM_SHA1_RSA_PKCS, 1024, 2048, mechflags::SignVerify},
    {CKM_DES_ECB, 0, 0, mechflags::Cipher},
    {CKM_DES_CBC, 0, 0, mechflags::Cipher},
    {CKM_DES_CBC_PAD, 0, 0, mechflags::Cipher},
    {CKM_DES3_ECB, 0, 0, mechflags::Cipher},
    {CKM_DES3_CBC, 0, 0, mechflags::Cipher},
    {CKM_DES3_CBC_PAD, 0, 0, mechflags::Cipher},
    {CKM_SSF33_KEY_GEN, 0, 0, mechflags::KeyGen},
    {CKM_SSF33_ECB, 16, 16, mechflags::TokenCipher},
    {CKM_SSF33_CBC, 16, 16, mechflags::TokenCipher},
    {CKM_SSF33_CBC_PAD, 16, 16, mechflags::TokenCipher},
    {CKM_SCB2_KEY_GEN, 32, 32, mechflags::KeyGen},
    {CKM_SCB2_ECB, 32, 32, mechflags::TokenCipher},
    {CKM_SCB2_CBC, 32, 32, mechflags::TokenCipher},
    {CKM_SCB2_CBC_PAD, 32, 32, mechflags::TokenCipher},
    {CKM_SHA_1, 0, 0, mechflags::Digest},
    {CKM_SHA_1_HMAC, 0, 0, mechflags::SignVerify},
    {CKM_SHA_1_HMAC_GENERAL, 0, 0, mechflags::SignVerify},
    {CKM_MD2, 0, 0, mechflags::Digest},
    {CKM_MD2_HMAC, 0, 0, mechflags::SignVerify},
    {CKM_MD2_HMAC_GENERAL, 0, 0, mechflags::SignVerify},
    {CKM_MD5, 0, 0, mechflags::Digest},
    {CKM_MD5_HMAC, 0, 0, mechflags::SignVerify},
    {CKM_MD5_HMAC_GENERAL, 0, 0, mechflags::SignVerify},
    {CKM_SSL3_PRE_MASTER_KEY_GEN, 48, 48, mechflags::KeyGen},
    {CKM_SSL3_MASTER_KEY_DERIVE, 48, 48, mechflags::NoDerivation},
    {CKM_SSL3_KEY_AND_MAC_DERIVE, 48, 48, mechflags::NoDerivation},
    {CKM_SSL3_MD5_MAC, 384, 384, mechflags::SignVerify},
    {CKM_SSL3_SHA1_MAC, 384, 384, mechflags::SignVerify},
    {CKM_SSF33_ECB_PAD, 16, 16, mechflags::TokenCipher},
}};

// The same rows sorted by type, for the binary search of Mech_FindRow.
// Types are unique, so the first row of a type in listing order is the only
// one, and the search finds exactly what a linear scan would.
inline constexpr std::array<MechanismTableRow, MECHANISM_COUNT> g_mechanismByType = [] {
    auto rows = g_mechanismTable;
    std::sort(rows.begin(), rows.end(),
              [](const MechanismTableRow& a, const MechanismTableRow& b) { return a.type < b.type; });
    return rows;
}();

static_assert(std::adjacent_find(g_mechanismByType.begin(), g_mechanismByType.end(),
                                 [](const MechanismTableRow& a, const MechanismTableRow& b) {
                                     return a.type >= b.type;
                                 }) == g_mechanismByType.end(),
              "mechanism types must be unique and the search view sorted");

// The row of a mechanism type, or nullptr when the library does not offer it.
inline const MechanismTableRow* Mech_FindRow(uint32_t type) {
    const auto* it = std::lower_bound(
        g_mechanismByType.begin(), g_mechanismByType.end(), type,
        [](const MechanismTableRow& row, uint32_t t) { return row.type < t; });
    if (it == g_mechanismByType.end() || it->type != type) {
        return nullptr;
    }
    return it;
}

