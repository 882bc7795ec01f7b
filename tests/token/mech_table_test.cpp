// The mechanisms the module offers, written out row by row in listing order,
// against what C_GetMechanismList and C_GetMechanismInfo report.
#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>

#include "newpkcs11/source/talvo_pkcs11.h"
#include "tests/token/token_fixture.h"

namespace {

// One expected mechanism. The numbers are written out here instead of being read from the module's
// table, so a wrong entry there can't agree with itself; name only labels a failure.
struct Row {
    const char* name;
    CK_U32 type, min, max, flags;
};

// Flag sets, each with CKF_HW.
constexpr CK_U32 kPairGen = 0x10001;  // generate key pair
constexpr CK_U32 kGen = 0x8001;       // generate
constexpr CK_U32 kRsa = 0x67B01;      // encrypt, decrypt, sign, recover, verify, recover, wrap, unwrap
// 0x2000 verify and 0x800 sign, plus the hardware bit 0x1.
constexpr CK_U32 kSignVerify = 0x2801;
constexpr CK_U32 kCipher = 0x60301;   // encrypt, decrypt, wrap, unwrap
constexpr CK_U32 kDigest = 0x401;
constexpr CK_U32 kDerive = 0x80001;

// Order counts, because row i is compared with entry i of the returned list; SSF33_ECB_PAD
// therefore stands last, away from its siblings. Units differ by mechanism: the RSA sizes are in
// bits, while 16 and 32 for SSF33 and SCB2 are key lengths in bytes.
const Row kRows[] = {
    {"RSA_PKCS_KEY_PAIR_GEN", 0x0, 1024, 2048, kPairGen},
    {"GENERIC_SECRET_KEY_GEN", 0x350, 0, 256, kGen},
    {"DES_KEY_GEN", 0x120, 0, 0, kGen},
    {"DES3_KEY_GEN", 0x131, 0, 0, kGen},
    {"DES2_KEY_GEN", 0x130, 0, 0, kGen},
    {"RSA_PKCS", 0x1, 1024, 2048, kRsa},
    {"RSA_X_509", 0x3, 1024, 2048, kRsa},
    {"MD2_RSA_PKCS", 0x4, 1024, 2048, kSignVerify},
    {"MD5_RSA_PKCS", 0x5, 1024, 2048, kSignVerify},
    {"SHA1_RSA_PKCS", 0x6, 1024, 2048, kSignVerify},
    {"DES_ECB", 0x121, 0, 0, kCipher},
    {"DES_CBC", 0x122, 0, 0, kCipher},
    {"DES_CBC_PAD", 0x125, 0, 0, kCipher},
    {"DES3_ECB", 0x132, 0, 0, kCipher},
    {"DES3_CBC", 0x133, 0, 0, kCipher},
    {"DES3_CBC_PAD", 0x136, 0, 0, kCipher},
    {"SSF33_KEY_GEN", 0x80000001, 0, 0, kGen},
    {"SSF33_ECB", 0x80000002, 16, 16, kCipher},
    {"SSF33_CBC", 0x80000003, 16, 16, kCipher},
    {"SSF33_CBC_PAD", 0x80000004, 16, 16, kCipher},
    {"SCB2_KEY_GEN", 0x80000010, 32, 32, kGen},
    {"SCB2_ECB", 0x80000011, 32, 32, kCipher},
    {"SCB2_CBC", 0x80000012, 32, 32, kCipher},
    {"SCB2_CBC_PAD", 0x80000013, 32, 32, kCipher},
    {"SHA_1", 0x220, 0, 0, kDigest},
    {"SHA_1_HMAC", 0x221, 0, 0, kSignVerify},
    {"SHA_1_HMAC_GENERAL", 0x222, 0, 0, kSignVerify},
    {"MD2", 0x200, 0, 0, kDigest},
    {"MD2_HMAC", 0x201, 0, 0, kSignVerify},
    {"MD2_HMAC_GENERAL", 0x202, 0, 0, kSignVerify},
    {"MD5", 0x210, 0, 0, kDigest},
    {"MD5_HMAC", 0x211, 0, 0, kSignVerify},
    {"MD5_HMAC_GENERAL", 0x212, 0, 0, kSignVerify},
    {"SSL3_PRE_MASTER_KEY_GEN", 0x370, 48, 48, kGen},
    {"SSL3_MASTER_KEY_DERIVE", 0x371, 48, 48, kDerive},
    {"SSL3_KEY_AND_MAC_DERIVE", 0x372, 48, 48, kDerive},
    {"SSL3_MD5_MAC", 0x380, 384, 384, kSignVerify},
    {"SSL3_SHA1_MAC", 0x381, 384, 384, kSignVerify},
    {"SSF33_ECB_PAD", 0x80000005, 16, 16, kCipher},
};
constexpr CK_U32 kRowCount = static_cast<CK_U32>(std::size(kRows));
// Adding or dropping a row stops the build here until the number is changed as well.
static_assert(kRowCount == 39);

using MechanismTable = TokenTest;

// Slot 1 holds a token, slot 5 none: the same list and rows for both.
TEST_F(MechanismTable, ListAndInfoOfEveryRowInListingOrder) {
    for (const CK_U32 slot : {1u, 5u}) {
        SCOPED_TRACE(slot);
        // One element more than expected: a list of 40 mechanisms would still fit, and the count
        // check below would then report the surplus.
        CK_U32 list[kRowCount + 1] = {};
        CK_U32 count = kRowCount + 1;
        ASSERT_EQ(CKR_OK, p11::C_GetMechanismList(slot, list, &count));
        // Fatal, since after a short count the loop would compare entries that were never filled.
        ASSERT_EQ(kRowCount, count);
        for (CK_U32 i = 0; i < kRowCount; ++i) {
            const Row& row = kRows[i];
            SCOPED_TRACE(row.name);
            EXPECT_EQ(row.type, list[i]) << "row " << i;
            CK_MECHANISM_INFO32 info{};
            // Asks by the row's type and not by list[i], so a misplaced list entry doesn't hide
            // whether the info itself is right.
            ASSERT_EQ(CKR_OK, p11::C_GetMechanismInfo(slot, row.type, &info));
            EXPECT_EQ(row.min, info.ulMinKeySize);
            EXPECT_EQ(row.max, info.ulMaxKeySize);
            EXPECT_EQ(row.flags, info.flags);
        }
    }
}

TEST_F(MechanismTable, TypesOutsideTheTableAreInvalid) {
    // Two standard mechanisms that aren't offered, then the values just past the vendor rows:
    // 0x80000005 is the highest SSF33 type and 0x80000013 the highest SCB2 one. 0xFFFFFFFF is the
    // largest 32-bit value.
    for (const CK_U32 type : {static_cast<CK_U32>(CKM_SHA256), static_cast<CK_U32>(CKM_AES_ECB),
                              0x80000006u, 0x80000014u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(type);
        CK_MECHANISM_INFO32 info{};
        EXPECT_EQ(CKR_MECHANISM_INVALID, p11::C_GetMechanismInfo(1, type, &info));
    }
}

}  // namespace
