/*
 * Checks the conversion of attribute arrays between the caller's layout, with 8-byte CK_ULONG
 * fields and values, and the internal one with 32-bit fields. Inbound, AbiTemplateIn imports the
 * caller's array and its Data and Count go straight to the template functions. Outbound,
 * AbiTemplateOut runs in three steps: Prepare builds an internal array, a getter fills it, and
 * Finish carries lengths and values back to the caller. Both directions depend on the list of
 * types whose value is a CK_ULONG, since those values change width while byte strings keep theirs.
 */
#include "newpkcs11/source/abi/abi_attribute.h"

#include "newpkcs11/source/attribute/attr_template.h"
#include "tests/attribute/test_attrs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

TEST(AbiAttribute, ULongTypesAreSortedAndComplete)
{
    const auto types = AbiAttr_ULongTypes();
    EXPECT_TRUE(std::is_sorted(types.begin(), types.end()));
    // is_sorted accepts equal neighbours, so duplicates need this second check.
    EXPECT_EQ(std::adjacent_find(types.begin(), types.end()), types.end());
    for (CK_ATTRIBUTE_TYPE t : {CKA_CLASS, CKA_KEY_TYPE, CKA_CERTIFICATE_TYPE, CKA_MODULUS_BITS, CKA_VALUE_LEN,
                                CKA_VALUE_BITS, CKA_PRIME_BITS, CKA_SUB_PRIME_BITS, CKA_KEY_GEN_MECHANISM,
                                CKA_HW_FEATURE_TYPE, CKA_MECHANISM_TYPE}) {
        EXPECT_TRUE(AbiAttr_IsULongType(t)) << t;
    }
    // CKA_MODULUS and CKA_ALLOWED_MECHANISMS are near misses: a big number kept as bytes, and an
    // array of mechanisms rather than one value. Listing either as a CK_ULONG would make Import
    // refuse lengths other than 8.
    for (CK_ATTRIBUTE_TYPE t : {CKA_TOKEN, CKA_LABEL, CKA_VALUE, CKA_MODULUS, CKA_ALLOWED_MECHANISMS}) {
        EXPECT_FALSE(AbiAttr_IsULongType(t)) << t;
    }
}

TEST(AbiAttribute, ImportNarrowsULongValuesAndKeepsTheRest)
{
    CK_ULONG cls = CKO_SECRET_KEY;
    // Four different bytes, so a wrong byte order shows: little endian stores 78 56 34 12.
    CK_ULONG len = 0x12345678;
    char label[] = "key";
    CK_BBOOL token = CK_TRUE;
    CK_ATTRIBUTE in[] = {
        {CKA_CLASS, &cls, sizeof cls},
        {CKA_LABEL, label, 3},
        {CKA_VALUE_LEN, &len, sizeof len},
        {CKA_TOKEN, &token, 1},
        {CKA_ID, nullptr, 0},
        {CKA_KEY_TYPE, nullptr, 0},
    };
    AbiTemplateIn conv;
    ASSERT_EQ(conv.Import(in, 6, AbiTemplateUse::kValues), CKR_OK);
    ASSERT_EQ(conv.Count(), 6u);
    // For byte strings the converted entries point into the caller's buffers, so label has to
    // outlive the use of out.
    const CK_ATTRIBUTE32* out = conv.Data();
    EXPECT_EQ(out[0].type, CKA_CLASS);
    ASSERT_EQ(out[0].ulValueLen, 4u);
    EXPECT_EQ(LoadU32LE(static_cast<const uint8_t*>(out[0].pValue)), CKO_SECRET_KEY);
    EXPECT_EQ(out[1].pValue, label);  // byte strings are not copied
    EXPECT_EQ(out[1].ulValueLen, 3u);
    EXPECT_EQ(LoadU32LE(static_cast<const uint8_t*>(out[2].pValue)), 0x12345678u);
    EXPECT_EQ(out[3].ulValueLen, 1u);
    // An entry with no pointer and no length is valid input and stays an empty entry. That holds
    // for a CK_ULONG type too: out[5] gets length 0, not 4, and is left for the template code to
    // judge.
    EXPECT_EQ(out[4].ulValueLen, 0u);
    EXPECT_EQ(out[5].ulValueLen, 0u);  // the rules refuse an empty key type

    // The converted template is what the rules expect.
    TemplatePtr t = NewTemplate();
    // Five of the six entries go in. The sixth is the empty key type, which would turn the result
    // into an error.
    EXPECT_EQ(Template_AddAttributes(t.get(), conv.Data(), 5), CKR_OK);
    CK_U32 c = 0, s = 0;
    // The template has a class but no key type, so the class alone is enough for a true result.
    EXPECT_TRUE(Template_GetClassAndType(t.get(), &c, &s));
    EXPECT_EQ(c, CKO_SECRET_KEY);
}

TEST(AbiAttribute, ImportRefusesWhatHasNoInternalForm)
{
    // The low 32 bits of big are zero, so plain truncation would turn it into 0, a valid-looking
    // value, instead of an error.
    CK_ULONG big = 0x100000000ul;
    CK_ULONG fits = 0xFFFFFFFFul;
    uint32_t narrow = 2;
    char bytes[4] = {};
    struct Case {
        const char* what;
        CK_ATTRIBUTE attr;
        CK_RV32 values;  // result for a value-carrying template
    };
    // Several cases would look valid after truncation: type 0x100000003 becomes 3, which is
    // CKA_LABEL, and length 0x100000000 becomes 0, an empty label. The NULL CK_ULONG has the right
    // length of 8, so the pointer must be tested before the value is read. The value 0xFFFFFFFF
    // marks the upper edge that still passes.
    const Case cases[] = {
        {"CK_ULONG beyond 32 bits", {CKA_VALUE_LEN, &big, sizeof big}, CKR_ATTRIBUTE_VALUE_INVALID},
        {"class beyond 32 bits", {CKA_CLASS, &big, sizeof big}, CKR_ATTRIBUTE_VALUE_INVALID},
        {"CK_ULONG of 4 bytes", {CKA_CLASS, &narrow, sizeof narrow}, CKR_ATTRIBUTE_VALUE_INVALID},
        {"CK_ULONG of 3 bytes", {CKA_MODULUS_BITS, bytes, 3}, CKR_ATTRIBUTE_VALUE_INVALID},
        {"NULL value with a length", {CKA_LABEL, nullptr, 4}, CKR_ATTRIBUTE_VALUE_INVALID},
        {"NULL CK_ULONG with a length", {CKA_CLASS, nullptr, 8}, CKR_ATTRIBUTE_VALUE_INVALID},
        {"type beyond 32 bits", {0x100000003ul, bytes, 1}, CKR_ATTRIBUTE_TYPE_INVALID},
        {"length beyond 32 bits", {CKA_LABEL, bytes, 0x100000000ul}, CKR_ATTRIBUTE_VALUE_INVALID},
        {"largest 32-bit value", {CKA_VALUE_LEN, &fits, sizeof fits}, CKR_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AbiTemplateIn values;
        EXPECT_EQ(values.Import(&c.attr, 1, AbiTemplateUse::kValues), c.values);

        // In a search the entry stays, matching nothing.
        AbiTemplateIn search;
        ASSERT_EQ(search.Import(&c.attr, 1, AbiTemplateUse::kSearch), CKR_OK);
        // The entry must not be dropped: a search with fewer entries matches more objects, and one
        // with zero entries matches any object.
        ASSERT_EQ(search.Count(), 1u);
        if (c.values != CKR_OK) {
            EXPECT_EQ(search.Data()[0].ulValueLen, kAbiNeverMatchesLength);
            EXPECT_EQ(search.Data()[0].pValue, nullptr);
        }
    }

    AbiTemplateIn conv;
    EXPECT_EQ(conv.Import(nullptr, 2, AbiTemplateUse::kValues), CKR_ARGUMENTS_BAD);
    // A NULL array is an error when values are carried, but in a search it becomes a NULL template
    // with count 0, which Template_Match answers with false.
    EXPECT_EQ(conv.Import(nullptr, 2, AbiTemplateUse::kSearch), CKR_OK);
    EXPECT_EQ(conv.Data(), nullptr);
    EXPECT_EQ(conv.Count(), 0u);
    CK_ATTRIBUTE one = {CKA_LABEL, bytes, 1};
    // The array holds one entry, so the count has to be refused before any walk over it. Cut to 32
    // bits it would be 0 and pass as an empty template.
    EXPECT_EQ(conv.Import(&one, 0x100000000ul, AbiTemplateUse::kValues), CKR_ARGUMENTS_BAD);
}

TEST(AbiAttribute, SearchMatchesOnlyWhatFits)
{
    Attrs stored;
    stored.ULong(CKA_CLASS, CKO_CERTIFICATE).Str(CKA_LABEL, "abc");
    TemplatePtr object = TemplateOf(stored);

    CK_ULONG cert = CKO_CERTIFICATE;
    CK_ULONG wide = 0x100000000ul | CKO_CERTIFICATE;  // would match if truncated
    char label[] = "abc";
    struct Case {
        const char* what;
        std::vector<CK_ATTRIBUTE> search;
        bool want;
    };
    // In the 4-byte case the first four bytes of cert hold 1 on a little-endian host, so the value
    // itself would match; only the length rules it out. In the last case the label matches, and
    // the unusable class entry after it must still fail the whole search.
    const Case cases[] = {
        {"class", {{CKA_CLASS, &cert, sizeof cert}}, true},
        {"class and label", {{CKA_CLASS, &cert, sizeof cert}, {CKA_LABEL, label, 3}}, true},
        {"class beyond 32 bits", {{CKA_CLASS, &wide, sizeof wide}}, false},
        {"class of 4 bytes", {{CKA_CLASS, &cert, 4}}, false},
        {"label, then a class without bytes", {{CKA_LABEL, label, 3}, {CKA_CLASS, nullptr, 8}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AbiTemplateIn conv;
        ASSERT_EQ(conv.Import(c.search.data(), c.search.size(), AbiTemplateUse::kSearch), CKR_OK);
        EXPECT_EQ(Template_Match(conv.Data(), conv.Count(), object.get()), c.want);
    }
}

// Fills an internal array from a template the way the object store does:
// absent: 0xFFFFFFFF and 0x12; length query; too small: 0xFFFFFFFF and
// 0x150; else copy. Types in `withheld` are left untouched.
CK_RV32 FakeGetAttributeValue(const AttributeTemplate* t, CK_ATTRIBUTE32* attrs, CK_U32 count,
                              std::vector<CK_U32> withheld = {})
{
    CK_RV32 rv = CKR_OK;
    // A failing entry does not end the loop. Later entries are still filled, and rv keeps the last
    // failure.
    for (CK_U32 i = 0; i < count; ++i) {
        CK_ATTRIBUTE32& a = attrs[i];
        // Skipping leaves rv alone as well, so a withheld type is not reported as an error here.
        if (std::find(withheld.begin(), withheld.end(), a.type) != withheld.end()) {
            continue;
        }
        AttributeRecord* rec = nullptr;
        if (!Template_FindAttribute(t, a.type, &rec)) {
            a.ulValueLen = CK_UNAVAILABLE_INFORMATION32;
            rv = CKR_ATTRIBUTE_TYPE_INVALID;
        } else if (a.pValue == nullptr) {
            a.ulValueLen = rec->ulValueLen;
        } else if (a.ulValueLen < rec->ulValueLen) {
            a.ulValueLen = CK_UNAVAILABLE_INFORMATION32;
            rv = CKR_BUFFER_TOO_SMALL;
        } else {
            // An empty record may have a null pValue, and memcpy must not get a null pointer even
            // for zero bytes.
            if (rec->ulValueLen != 0) {
                std::memcpy(a.pValue, rec->pValue, rec->ulValueLen);
            }
            a.ulValueLen = rec->ulValueLen;
        }
    }
    return rv;
}

TEST(AbiAttribute, ExportWidensAndKeepsTheLengthQueryProtocol)
{
    Attrs stored;
    // The top bit of 0xFEDCBA98 is set, so widening with sign extension would give
    // 0xFFFFFFFFFEDCBA98 and fail the comparison below.
    stored.ULong(CKA_CLASS, CKO_SECRET_KEY).ULong(CKA_VALUE_LEN, 0xFEDCBA98u).Str(CKA_LABEL, "label")
        .Fill(CKA_VALUE, 16, 0x42);
    TemplatePtr object = TemplateOf(stored);

    struct Case {
        const char* what;
        CK_ATTRIBUTE_TYPE type;
        bool buffer;
        // The length the caller passes in, also set when there is no buffer; a length query has to
        // ignore it.
        CK_ULONG room;
        CK_ULONG wantLen;
        CK_RV32 wantRv;
    };
    // A stored CK_ULONG takes 4 bytes, but the caller must see and provide 8. So a length query
    // answers 8, and a room of 4 is too small although the internal value would fit.
    const Case cases[] = {
        {"length query of a CK_ULONG", CKA_VALUE_LEN, false, 0, sizeof(CK_ULONG), CKR_OK},
        {"length query with a stale length", CKA_CLASS, false, 4, sizeof(CK_ULONG), CKR_OK},
        {"CK_ULONG into 8 bytes", CKA_VALUE_LEN, true, 8, sizeof(CK_ULONG), CKR_OK},
        {"CK_ULONG into 16 bytes", CKA_CLASS, true, 16, sizeof(CK_ULONG), CKR_OK},
        {"CK_ULONG into 4 bytes", CKA_VALUE_LEN, true, 4, CK_UNAVAILABLE_INFORMATION, CKR_BUFFER_TOO_SMALL},
        {"CK_ULONG into 7 bytes", CKA_CLASS, true, 7, CK_UNAVAILABLE_INFORMATION, CKR_BUFFER_TOO_SMALL},
        {"absent attribute", CKA_KEY_TYPE, true, 8, CK_UNAVAILABLE_INFORMATION, CKR_ATTRIBUTE_TYPE_INVALID},
        {"type beyond 32 bits", 0x100000003ul, true, 8, CK_UNAVAILABLE_INFORMATION, CKR_ATTRIBUTE_TYPE_INVALID},
        {"length query of bytes", CKA_LABEL, false, 0, 5, CKR_OK},
        {"bytes into a large buffer", CKA_LABEL, true, 64, 5, CKR_OK},
        {"bytes into an exact buffer", CKA_VALUE, true, 16, 16, CKR_OK},
        {"bytes into a short buffer", CKA_VALUE, true, 15, CK_UNAVAILABLE_INFORMATION, CKR_BUFFER_TOO_SMALL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> buf(c.room + 8, 0xEE);  // guard bytes behind the room
        CK_ATTRIBUTE attr = {c.type, c.buffer ? buf.data() : nullptr, c.room};
        AbiTemplateOut conv;
        ASSERT_EQ(conv.Prepare(&attr, 1), CKR_OK);
        // rv comes from the fake, before Finish runs, so Prepare has to set these errors up. For a
        // CK_ULONG with room 4 or 7 it must offer a buffer length below 4, and for type
        // 0x100000003 a type the object lacks, not the stored label that truncation would find.
        const CK_RV32 rv = FakeGetAttributeValue(object.get(), conv.Data(), conv.Count());
        conv.Finish();
        EXPECT_EQ(rv, c.wantRv);
        EXPECT_EQ(attr.ulValueLen, c.wantLen);
        for (size_t i = c.room; i < buf.size(); ++i) {
            ASSERT_EQ(buf[i], 0xEE) << "written past the caller's room at " << i;
        }
        // The value is copied out with memcpy because buf is a plain byte buffer. Comparing all 8
        // bytes also proves that the upper half was written as zeros over the 0xEE fill.
        if (c.buffer && c.wantRv == CKR_OK && AbiAttr_IsULongType(c.type)) {
            CK_ULONG v = 0;
            std::memcpy(&v, buf.data(), sizeof v);
            EXPECT_EQ(v, c.type == CKA_CLASS ? CKO_SECRET_KEY : 0xFEDCBA98ul);
        }
    }
}

TEST(AbiAttribute, ExportLeavesUntouchedEntriesAsGiven)
{
    Attrs stored;
    stored.ULong(CKA_CLASS, CKO_SECRET_KEY).Fill(CKA_VALUE, 16, 0x42).Str(CKA_LABEL, "l");
    TemplatePtr object = TemplateOf(stored);
    std::vector<uint8_t> value(32, 0xEE), label(4, 0xEE);
    CK_ULONG cls = 0;
    // The low 32 bits of 0x1FFFFFFFF equal the internal "unavailable" length, so Finish must tell
    // an untouched entry from a failed one and not rebuild the length from 32 bits.
    CK_ATTRIBUTE attrs[] = {
        {CKA_VALUE, value.data(), 0x1FFFFFFFFul},  // withheld; a length beyond 32 bits stays as it was
        {CKA_LABEL, label.data(), label.size()},
        {CKA_CLASS, &cls, sizeof cls},
    };
    AbiTemplateOut conv;
    ASSERT_EQ(conv.Prepare(attrs, 3), CKR_OK);
    EXPECT_EQ(FakeGetAttributeValue(object.get(), conv.Data(), conv.Count(), {CKA_VALUE}), CKR_OK);
    conv.Finish();
    EXPECT_EQ(attrs[0].ulValueLen, 0x1FFFFFFFFul);
    EXPECT_EQ(value[0], 0xEE);
    EXPECT_EQ(attrs[1].ulValueLen, 1u);
    EXPECT_EQ(label[0], 'l');
    EXPECT_EQ(attrs[2].ulValueLen, sizeof(CK_ULONG));
    EXPECT_EQ(cls, CKO_SECRET_KEY);

    EXPECT_EQ(conv.Prepare(nullptr, 1), CKR_ARGUMENTS_BAD);
    // NULL is refused only together with a non-zero count.
    EXPECT_EQ(conv.Prepare(nullptr, 0), CKR_OK);
}

}  // namespace
