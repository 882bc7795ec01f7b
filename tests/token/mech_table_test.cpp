#include <gtest/gtest.h>

#include <algorithm>

#include "newpkcs11/source/crypto/crypto_mech_table.h"

namespace {

TEST(MechanismTable, CountAndListingOrder) {
    ASSERT_EQ(39u, g_mechanismTable.size());
    EXPECT_EQ(static_cast<uint32_t>(CKM_RSA_PKCS_KEY_PAIR_GEN), g_mechanismTable.front().type);
    EXPECT_EQ(static_cast<uint32_t>(CKM_SSF33_ECB_PAD), g_mechanismTable.back().type);
    EXPECT_EQ(static_cast<uint32_t>(CKM_SCB2_KEY_GEN), g_mechanismTable[20].type);
}

// The search view is sorted by type, holds exactly the listed rows, and the
// binary search finds every row as a linear scan of the listing would.
TEST(MechanismTable, SearchViewIsSortedAndComplete) {
    EXPECT_TRUE(std::is_sorted(g_mechanismByType.begin(), g_mechanismByType.end(),
                               [](const MechanismTableRow& a, const MechanismTableRow& b) {
                                   return a.type < b.type;
                               }));
    for (const MechanismTableRow& row : g_mechanismTable) {
        SCOPED_TRACE(row.type);
        const MechanismTableRow* found = Mech_FindRow(row.type);
        ASSERT_NE(nullptr, found);
        EXPECT_EQ(row.minKeySize, found->minKeySize);
        EXPECT_EQ(row.maxKeySize, found->maxKeySize);
        EXPECT_EQ(row.flags, found->flags);
    }
}

TEST(MechanismTable, Rows) {
    struct Case {
        unsigned long type;
        uint32_t min, max, flags;
    };
    const Case cases[] = {
        {CKM_RSA_PKCS, 1024, 2048, 0x67B01},
        {CKM_RSA_PKCS_KEY_PAIR_GEN, 1024, 2048, 0x10001},
        {CKM_GENERIC_SECRET_KEY_GEN, 0, 256, 0x8001},
        {CKM_SHA1_RSA_PKCS, 1024, 2048, 0x2801},
        {CKM_DES3_CBC_PAD, 0, 0, 0x60301},
        {CKM_SSF33_CBC, 16, 16, 0x60301},
        {CKM_SCB2_KEY_GEN, 32, 32, 0x8001},
        {CKM_MD2, 0, 0, 0x401},
        {CKM_SSL3_MASTER_KEY_DERIVE, 48, 48, 0x80001},
        {CKM_SSL3_SHA1_MAC, 384, 384, 0x2801},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        const MechanismTableRow* row = Mech_FindRow(static_cast<uint32_t>(c.type));
        ASSERT_NE(nullptr, row);
        EXPECT_EQ(c.min, row->minKeySize);
        EXPECT_EQ(c.max, row->maxKeySize);
        EXPECT_EQ(c.flags, row->flags);
    }
}

TEST(MechanismTable, UnknownTypes) {
    for (unsigned long type : {CKM_SHA256, CKM_AES_ECB, 0x80000006UL, 0xFFFFFFFFUL}) {
        SCOPED_TRACE(type);
        EXPECT_EQ(nullptr, Mech_FindRow(static_cast<uint32_t>(type)));
    }
}

}  // namespace
