/*
 * Checks the byte form of a template: for each record a 4-byte little-endian type, a 4-byte
 * little-endian length, then the value, with no padding and no record count. Writing follows the
 * template's list order, while reading puts each record at the front, so one round trip reverses
 * the order and two restore it. The tests also cover how Read, Validate, Find and the single-step
 * Next treat torn or lying lengths, and how the writers treat buffers that are too small.
 */
#include "newpkcs11/source/attribute/attr_serial.h"

#include "tests/attribute/test_attrs.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Serialize(const AttributeTemplate* t)
{
    uint8_t* list = nullptr;
    CK_U32 len = 0;
    // The writer allocates the list and hands it over, so it is released with std::free after the
    // copy. EXPECT is used because ASSERT cannot return from a function with a result.
    EXPECT_EQ(SerializedTemplate_Write(t, &list, &len), CKR_OK);
    // Holds for an empty template too: the list is then non-null with length 0.
    EXPECT_NE(list, nullptr);
    Bytes out(list, list + len);
    std::free(list);
    return out;
}

TEST(SerializedTemplate, WritesRecordsInListOrder)
{
    TemplatePtr t = NewTemplate();
    Attrs a;
    a.ULong(CKA_CLASS, CKO_CERTIFICATE).Empty(CKA_LABEL);
    ASSERT_EQ(Template_AddAttributes(t.get(), a.Data(), a.Count()), CKR_OK);
    // CKA_CLASS was added first, but a template lists its newest record first, so CKA_LABEL leads.
    const Bytes want = {0x03, 0, 0, 0, 0, 0, 0, 0,                    // CKA_LABEL, length 0
                        0x00, 0, 0, 0, 0x04, 0, 0, 0, 0x01, 0, 0, 0};  // CKA_CLASS = 1
    EXPECT_EQ(Serialize(t.get()), want);

    // Read back and written again, the records come in the other order.
    TemplatePtr back = NewTemplate();
    ASSERT_EQ(SerializedTemplate_Read(want.data(), want.size(), back.get()), CKR_OK);
    EXPECT_EQ(TypesOf(back.get()), (std::vector<CK_U32>{CKA_CLASS, CKA_LABEL}));
    const Bytes again = {0x00, 0, 0, 0, 0x04, 0, 0, 0, 0x01, 0, 0, 0, 0x03, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(Serialize(back.get()), again);

    // A record read with length 0 points at its empty inline area.
    AttributeRecord* label = nullptr;
    ASSERT_TRUE(Template_FindAttribute(back.get(), CKA_LABEL, &label));
    EXPECT_EQ(label->ulValueLen, 0u);
    // Differs from Template_AddAttributes, which leaves pValue null for an empty value. Code
    // handling both must test the length, not the pointer.
    EXPECT_NE(label->pValue, nullptr);
}

TEST(SerializedTemplate, RoundTripKeepsEveryValue)
{
    Attrs a;
    // A length of 300 is 0x012C and needs two length bytes, and 0x80000007 is a vendor type that
    // has to survive as it is.
    a.ULong(CKA_CLASS, CKO_SECRET_KEY).Bool(CKA_TOKEN, true).Fill(CKA_VALUE, 300, 0x5A).Str(0x80000007u, "vendor");
    TemplatePtr t = TemplateOf(a);
    const Bytes list = Serialize(t.get());
    // Four 8-byte headers, then values of 4, 1, 300 and 6 bytes: 343 in total.
    EXPECT_EQ(list.size(), 4 * 8 + 4 + 1 + 300 + 6u);
    TemplatePtr back = NewTemplate();
    ASSERT_EQ(SerializedTemplate_Read(list.data(), list.size(), back.get()), CKR_OK);
    TemplatePtr twice = NewTemplate();
    const Bytes list2 = Serialize(back.get());
    ASSERT_EQ(SerializedTemplate_Read(list2.data(), list2.size(), twice.get()), CKR_OK);
    EXPECT_EQ(Serialize(twice.get()), list);
    EXPECT_EQ(ValueOf(back.get(), CKA_VALUE), Bytes(300, 0x5A));
}

TEST(SerializedTemplate, LaterDuplicateWins)
{
    const Bytes list = {0x03, 0, 0, 0, 1, 0, 0, 0, 'a', 0x03, 0, 0, 0, 1, 0, 0, 0, 'b'};
    TemplatePtr t = NewTemplate();
    ASSERT_EQ(SerializedTemplate_Read(list.data(), list.size(), t.get()), CKR_OK);
    EXPECT_EQ(Template_Count(t.get()), 1u);
    EXPECT_EQ(ValueOf(t.get(), CKA_LABEL), Bytes{'b'});

    // Searches inside a list take the first record of the type.
    std::span<const uint8_t> value;
    // Find and Read disagree on duplicates by design of this contract: for the same bytes Find
    // gives 'a' and a template read from them holds 'b'.
    ASSERT_EQ(SerializedTemplate_Find(list, CKA_LABEL, &value), SerialFind::kFound);
    EXPECT_EQ(Bytes(value.begin(), value.end()), Bytes{'a'});
    EXPECT_EQ(SerializedTemplate_Find(list, CKA_ID, &value), SerialFind::kAbsent);
}

// Lists come from the token: every malformed one is refused whole, and the
// template it was read into keeps exactly what it had.
TEST(SerializedTemplate, MalformedListsAreRefusedWithoutChange)
{
    struct Case {
        const char* what;
        Bytes list;
    };
    // In the wrapping case L is 0xFFFFFFF8, so 8 + L is 0 in 32 bits and a check on that sum would
    // pass; L has to be compared with the bytes that remain. The last two cases start with a good
    // record, so a reader that adds records as it goes would already have changed the template
    // when it meets the bad tail.
    const Case cases[] = {
        {"one byte", {0x03}},
        {"header cut after the type", {0x03, 0, 0, 0}},
        {"header cut in the length", {0x03, 0, 0, 0, 1, 0, 0}},
        {"value one byte short", {0x03, 0, 0, 0, 2, 0, 0, 0, 'a'}},
        {"length past the end", {0x03, 0, 0, 0, 0x00, 0x01, 0, 0, 'a', 'b'}},
        {"huge length", {0x03, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 'a'}},
        {"length that wraps 8 + L", {0x03, 0, 0, 0, 0xF8, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"good record then a short tail", {0x03, 0, 0, 0, 1, 0, 0, 0, 'a', 0x02, 0, 0}},
        {"good record then a long claim", {0x03, 0, 0, 0, 1, 0, 0, 0, 'a', 0x02, 0, 0, 0, 9, 0, 0, 0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Attrs before;
        // No list above contains CKA_ID, so a label showing up next to it would reveal a partial
        // read.
        before.Str(CKA_ID, "keep");
        TemplatePtr t = TemplateOf(before);
        // Copied to an exact-size heap block so ASan sees any read past it.
        auto* heap = static_cast<uint8_t*>(std::malloc(c.list.size()));
        std::copy(c.list.begin(), c.list.end(), heap);
        EXPECT_EQ(SerializedTemplate_Read(heap, c.list.size(), t.get()), CKR_FUNCTION_FAILED);
        EXPECT_EQ(TypesOf(t.get()), (std::vector<CK_U32>{CKA_ID}));
        EXPECT_EQ(ValueOf(t.get(), CKA_ID), (Bytes{'k', 'e', 'e', 'p'}));
        size_t count = 0;
        EXPECT_EQ(SerializedTemplate_Validate({heap, c.list.size()}, &count), CKR_FUNCTION_FAILED);
        std::span<const uint8_t> value;
        // Type 0x7F is in none of the lists, so the search cannot stop early at a good record.
        EXPECT_NE(SerializedTemplate_Find({heap, c.list.size()}, 0x7Fu, &value), SerialFind::kFound);
        std::free(heap);
    }
}

TEST(SerializedTemplate, FindStopsAtItsRecordAndReaderStaysOnFailure)
{
    const Bytes list = {0x03, 0, 0, 0, 1, 0, 0, 0, 'a', 0x02, 0, 0};  // good record, torn tail
    std::span<const uint8_t> value;
    // The search ends at the label and never judges the three torn bytes behind it. CKA_ID is
    // missing, so the next search runs into them and must not answer that the type is absent.
    EXPECT_EQ(SerializedTemplate_Find(list, CKA_LABEL, &value), SerialFind::kFound);
    EXPECT_EQ(SerializedTemplate_Find(list, CKA_ID, &value), SerialFind::kMalformed);

    ByteReader reader(list);
    SerializedRecord rec{};
    ASSERT_EQ(SerializedTemplate_Next(&reader, &rec), SerialStep::kRecord);
    // The first record takes 8 + 1 of the 12 bytes.
    EXPECT_EQ(reader.Remaining(), 3u);
    EXPECT_EQ(SerializedTemplate_Next(&reader, &rec), SerialStep::kMalformed);
    // A failed step consumes nothing, not even the part of the header that is there.
    EXPECT_EQ(reader.Remaining(), 3u);
}

TEST(SerializedTemplate, EmptyListsAndShortBuffers)
{
    TemplatePtr t = NewTemplate();
    EXPECT_EQ(SerializedTemplate_Read(nullptr, 0, t.get()), CKR_OK);
    EXPECT_EQ(t->first, nullptr);
    EXPECT_TRUE(Serialize(t.get()).empty());
    // A null pointer is fine for length 0 only; here it must be refused before a byte is read.
    EXPECT_EQ(SerializedTemplate_Read(nullptr, 4, t.get()), CKR_FUNCTION_FAILED);

    Attrs a;
    a.Str(CKA_LABEL, "abc");
    TemplatePtr one = TemplateOf(a);
    // One byte short: the record needs 8 for its header and 3 for "abc".
    uint8_t buf[10];
    CK_U32 written = 0;
    EXPECT_EQ(SerializedTemplate_WriteTo(one.get(), {buf, sizeof buf}, &written), CKR_BUFFER_TOO_SMALL);
    uint8_t exact[11];
    EXPECT_EQ(SerializedTemplate_WriteTo(one.get(), {exact, sizeof exact}, &written), CKR_OK);
    EXPECT_EQ(written, 11u);
}

TEST(ByteWriter, ErrorIsSticky)
{
    uint8_t buf[12];
    ByteWriter w({buf, sizeof buf});
    const uint8_t v[] = {1, 2, 3, 4, 5};
    EXPECT_FALSE(SerializedTemplate_Append(&w, CKA_ID, v));  // 13 bytes
    // Four bytes would fit whether the failed append wrote nothing or just its 8-byte header, so
    // this false can only come from the earlier error.
    EXPECT_FALSE(w.WriteU32LE(1));
    EXPECT_FALSE(w.Ok());
}

}  // namespace
