// Object handles and the two tables of a slot record, without a device.
#include "pklib/source/pklib_new.h"
#include "pklib/source/pklib_objhandle.h"

#include <gtest/gtest.h>
#include <p11-kit/pkcs11.h>

#include <cstring>
#include <string>

namespace {

// Checks how object handles are built, looked up, retired and renamed, using only the tables in
// memory. A handle packs slot index, key spec, type, generation and row plus one into 32 bits, and
// the tests take these fields apart. Containers and files have separate tables in each slot
// record, and registering an object that is already known returns the handle it has. All tests
// share the global slot records, so they depend on the clearing done before each one.
class HandleTest : public ::testing::Test {
protected:
    // Zeroed records mean empty tables and generation 0, which the exact handle values below rely
    // on.
    void SetUp() override { std::memset(g_pblkPklibSlot, 0, sizeof g_pblkPklibSlot); }
};

TEST_F(HandleTest, FirstHandlesHaveTheDocumentedValues)
{
    EXPECT_EQ(GetContainerObjectHandle(0, "K", 1, kPklibTypeCert), (1u << 22) | (1u << 16) | 1u);
    GetContainerObjectHandle(3, "first", 1, kPklibTypeCert);
    EXPECT_EQ(GetContainerObjectHandle(3, "K", 2, kPklibTypePubKey),
              (3u << 24) | (2u << 22) | (2u << 16) | 2u);
    EXPECT_EQ(GetFileObjectHandle(0, "D-00000000", false, kPklibTypeData), 1u);
    EXPECT_EQ(GetFileObjectHandle(0, "E-00000000", true, kPklibTypeSecret), (4u << 16) | 2u);
    // The last row: row + 1 = 0x100 still clear of the generation bits.
    std::memset(g_pblkPklibSlot, 0, sizeof g_pblkPklibSlot);
    for (uint32_t i = 0; i < kPklibObjectTableRows; ++i) {
        const std::string name = std::string("f").append(std::to_string(i));
        GetFileObjectHandle(5, name.c_str(), false, kPklibTypeData);
    }
    EXPECT_EQ(GetFileObjectHandle(5, "f255", false, kPklibTypeData), (5u << 24) | 0x100u);
}

TEST_F(HandleTest, OneRowPerNameTypeAndKeySpec)
{
    const uint32_t a = GetContainerObjectHandle(0, "K", 1, kPklibTypePubKey);
    EXPECT_EQ(GetContainerObjectHandle(0, "K", 1, kPklibTypePubKey), a);
    const uint32_t others[] = {
        GetContainerObjectHandle(0, "K", 2, kPklibTypePubKey),  // other key spec
        GetContainerObjectHandle(0, "K", 1, kPklibTypePriKey),  // other type
        GetContainerObjectHandle(0, "k", 1, kPklibTypePubKey),  // names are case-sensitive
        GetContainerObjectHandle(0, "KK", 1, kPklibTypePubKey),
    };
    for (uint32_t h : others)
        EXPECT_NE(h, a);
    // The first object and the four variants take five rows; asking for the first one twice must
    // not use up another.
    EXPECT_EQ(FreeContainerObjectRows(0), kPklibObjectTableRows - 5);
}

TEST_F(HandleTest, FullTableGivesNoHandleAndChangesNothing)
{
    for (uint32_t i = 0; i < kPklibObjectTableRows; ++i) {
        const std::string name = std::string("c").append(std::to_string(i));
        ASSERT_NE(GetContainerObjectHandle(0, name.c_str(), 1, kPklibTypeCert), kPklibNoHandle);
    }
    EXPECT_FALSE(CanRegisterContainerObject(0, "new", 1, kPklibTypeCert));
    EXPECT_TRUE(CanRegisterContainerObject(0, "c7", 1, kPklibTypeCert));  // has its row
    EXPECT_EQ(GetContainerObjectHandle(0, "new", 1, kPklibTypeCert), kPklibNoHandle);
    EXPECT_EQ(FreeContainerObjectRows(0), 0u);
    // A name that does not fit a row gets none either.
    EXPECT_EQ(GetFileObjectHandle(0, std::string(65, 'x').c_str(), false, 0), kPklibNoHandle);
}

TEST_F(HandleTest, RetakenRowGetsANewGenerationAndTheOldHandleNamesNothing)
{
    const uint32_t first = GetContainerObjectHandle(0, "K", 1, kPklibTypePriKey);
    char name[65] = {};
    ASSERT_EQ(LookupContainerObject(0, first, name, nullptr), 0u);
    FreeContainerObjectHandle(0, first);
    EXPECT_NE(LookupContainerObject(0, first, name, nullptr), 0u);

    // The same object again gets a handle of its own.
    const uint32_t second = GetContainerObjectHandle(0, "K", 1, kPklibTypePriKey);
    EXPECT_NE(second, first);
    EXPECT_NE(LookupContainerObject(0, first, name, nullptr), 0u);
    EXPECT_EQ(LookupContainerObject(0, second, name, nullptr), 0u);
    EXPECT_STREQ(name, "K");
    // The generation wraps within its 7 bits, never reaching the slot bits.
    for (int i = 0; i < 200; ++i) {
        FreeContainerObjectHandle(0, GetContainerObjectHandle(0, "K", 1, kPklibTypePriKey));
    }
    const uint32_t h = GetContainerObjectHandle(0, "K", 1, kPklibTypePriKey);
    EXPECT_EQ(PklibHandleSlotIndex(h), 0u);
    EXPECT_EQ(PklibHandleType(h), kPklibTypePriKey);
}

TEST_F(HandleTest, LookupsCompareTheWholeHandle)
{
    const uint32_t h = GetFileObjectHandle(2, "D-1", false, kPklibTypeData);
    char name[65] = {};
    uint32_t type = 9;
    ASSERT_EQ(LookupFileObject(2, h, name, &type), 0u);
    EXPECT_EQ(type, kPklibTypeData);
    const uint32_t misses[] = {
        0,                          // handle 0
        h | (1u << 24),             // the same row of another slot
        h | (4u << 16),             // the same row with another type
        h | (1u << 22),             // a key spec in the file table
        h + (1u << kPklibHandleGenerationShift),  // another generation
    };
    for (uint32_t m : misses) {
        SCOPED_TRACE(m);
        EXPECT_EQ(LookupFileObject(2, m, name, nullptr), PKLIB_NO_OBJECT);
    }
    EXPECT_EQ(LookupFileObject(3, h, name, nullptr), PKLIB_NO_OBJECT);  // other slot's table
    EXPECT_EQ(LookupContainerObject(2, h, name, nullptr), PKLIB_NO_OBJECT);  // other table
}

TEST_F(HandleTest, TypeFromHandle)
{
    // Only the six type bits are examined. The tables are empty here, so success does not mean
    // that the object exists.
    struct Case {
        uint32_t handle;
        uint32_t rv;
        uint32_t type;
    } cases[] = {
        {(1u << 22) | (1u << 16) | 1, 0, 1},
        {(3u << 24) | (3u << 16) | 9, 0, 3},
        {(4u << 16) | 1, 0, 4},
        {1, 0, 0},
        {(5u << 16) | 1, CKR_OBJECT_HANDLE_INVALID, 0},   // no type 5
        {(0x3Fu << 16) | 1, CKR_OBJECT_HANDLE_INVALID, 0},
    };
    for (const Case& c : cases) {
        uint32_t type = 0;
        EXPECT_EQ(GetObjectTypeFromHandle(c.handle, &type), c.rv) << c.handle;
        if (c.rv == 0) {
            EXPECT_EQ(type, c.type);
        }
    }
}

TEST_F(HandleTest, ARowIsTiedToTheObjectItFirstMet)
{
    const uint32_t h = GetContainerObjectHandle(0, "K", 1, kPklibTypeCert);
    uint64_t fp = 7;
    ASSERT_EQ(ContainerObjectFingerprint(0, h, &fp), 0u);
    EXPECT_EQ(fp, 0u);                                   // not known until read
    EXPECT_EQ(MatchContainerObject(0, h, 0), 0u);        // unknown always matches
    EXPECT_EQ(MatchContainerObject(0, h, 0x1234), 0u);   // the first one is taken
    EXPECT_EQ(MatchContainerObject(0, h, 0x1234), 0u);
    // Another object in the same place is not the handle's: the row goes,
    // and the place gets a new handle.
    EXPECT_EQ(MatchContainerObject(0, h, 0x9999), PKLIB_NO_OBJECT);
    EXPECT_EQ(LookupContainerObject(0, h, nullptr, nullptr), PKLIB_NO_OBJECT);
    const uint32_t again = GetContainerObjectHandle(0, "K", 1, kPklibTypeCert);
    EXPECT_NE(again, h);
    EXPECT_EQ(MatchContainerObject(0, again, 0x9999), 0u);
}

TEST_F(HandleTest, FreedRowsAreTakenInTurn)
{
    // A row freed now is the last to be taken again, so a handle kept past
    // its object does not come back soon for another.
    const uint32_t first = GetContainerObjectHandle(0, "a", 1, kPklibTypeCert);
    ASSERT_EQ(FreeContainerObjectHandle(0, first), 0u);
    std::vector<uint32_t> later;
    for (uint32_t i = 0; i < kPklibObjectTableRows - 1; ++i) {
        const std::string name = std::string("n").append(std::to_string(i));
        later.push_back(GetContainerObjectHandle(0, name.c_str(), 1, kPklibTypeCert));
    }
    for (uint32_t h : later)
        EXPECT_NE(h & 0x1FF, first & 0x1FF);
    const uint32_t reused = GetContainerObjectHandle(0, "b", 1, kPklibTypeCert);
    EXPECT_EQ(reused & 0x1FF, first & 0x1FF);
    EXPECT_EQ((reused >> kPklibHandleGenerationShift) & kPklibHandleGenerationMask, 1u);
    EXPECT_EQ(LookupContainerObject(0, first, nullptr, nullptr), PKLIB_NO_OBJECT);
}

}  // namespace
