/*
 * Checks the linked list and the attribute templates built on it. Adding, setting, merging and
 * cloning all put records at the front, so a template lists its newest record first and copying
 * one into another reverses the order; the expected type lists below follow from that. A type
 * occurs once per template, and a later record replaces an earlier one. Records and merged
 * templates change owner when handed over, which is why several tests use raw pointers that they
 * do not free.
 */
#include "newpkcs11/source/attribute/attr_template.h"

#include "tests/attribute/test_attrs.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Types = std::vector<CK_U32>;

int32_t CompareInt(const void* a, const void* b)
{
    const int x = *static_cast<const int*>(a);
    const int y = *static_cast<const int*>(b);
    // Compares instead of subtracting, since x - y can overflow for values far apart.
    return x < y ? -1 : (x > y ? 1 : 0);
}

std::vector<int> Values(const ListNode* first)
{
    std::vector<int> v;
    for (const ListNode* n = first; n != nullptr; n = n->next) {
        v.push_back(*static_cast<const int*>(n->data));
        // Checks the back link of each following node on the way, so a broken previous pointer
        // fails even when the values are right.
        if (n->next != nullptr) {
            EXPECT_EQ(n->next->previous, n);
        }
    }
    return v;
}

TEST(List, SortedInsertPutsEqualsAfterAndSmallerFirst)
{
    // The three equal values live in separate variables, so their addresses show which one a node
    // holds.
    int one = 1, threeA = 3, threeB = 3, threeC = 3, zero = 0;
    ListNode* list = nullptr;
    // The returned pointer is the list's first node and must be kept, because an insert can change
    // it, as the zero below does.
    list = List_Insert(list, &one, CompareInt);
    list = List_Insert(list, &threeA, CompareInt);
    list = List_Insert(list, &threeB, CompareInt);
    list = List_Insert(list, &threeC, CompareInt);
    list = List_Insert(list, &zero, CompareInt);
    EXPECT_EQ(Values(list), (std::vector<int>{0, 1, 3, 3, 3}));
    EXPECT_EQ(list->next->next->next->next->data, &threeC);  // the new 3 went after both others
    EXPECT_EQ(list->previous, nullptr);

    // Removing the first node hands back its successor; a middle node the old first.
    list = List_Remove(list, nullptr);
    EXPECT_EQ(Values(list), (std::vector<int>{1, 3, 3, 3}));
    // This removes threeA and leaves 1, threeB, threeC. The return value is the first node of the
    // list, not the neighbour of the removed one.
    list = List_Remove(list->next, nullptr);
    EXPECT_EQ(Values(list), (std::vector<int>{1, 3, 3}));
    // Find returns the first equal node, which is threeB now that threeA is gone.
    EXPECT_EQ(List_Find(list, &threeB, CompareInt)->data, &threeB);
    EXPECT_EQ(List_Find(list, &zero, CompareInt), nullptr);
    EXPECT_EQ(List_Find(nullptr, &zero, CompareInt), nullptr);
    List_Destroy(list, nullptr);
}

TEST(List, InsertWithoutComparatorGoesFirst)
{
    int a = 1, b = 2;
    ListNode* list = List_Insert(nullptr, &a, nullptr);
    list = List_Insert(list, &b, nullptr);
    EXPECT_EQ(Values(list), (std::vector<int>{2, 1}));
    List_Destroy(list, nullptr);
}

TEST(Template, AddListsNewestFirstAndLaterDuplicateWins)
{
    Attrs a;
    a.Str(CKA_LABEL, "a").Bytes(CKA_ID, {0x01}).Str(CKA_LABEL, "b");
    TemplatePtr t = TemplateOf(a);
    ASSERT_TRUE(t);
    // The second label takes out the first and goes to the front, ahead of CKA_ID, instead of
    // keeping the old position.
    EXPECT_EQ(TypesOf(t.get()), (Types{CKA_LABEL, CKA_ID}));
    EXPECT_EQ(ValueOf(t.get(), CKA_LABEL), (std::vector<uint8_t>{'b'}));
}

TEST(Template, UnknownTypeStopsButKeepsEarlierEntries)
{
    Attrs a;
    a.Str(CKA_LABEL, "x").ULong(CKA_PRIME_BITS, 1024).Str(CKA_ID, "y");
    TemplatePtr t = NewTemplate();
    // Entries are added one by one without rollback: the label is in, CKA_PRIME_BITS stops the
    // call, and CKA_ID is never reached. A caller that needs all or nothing has to discard the
    // template on error.
    EXPECT_EQ(Template_AddAttributes(t.get(), a.Data(), a.Count()), CKR_ATTRIBUTE_TYPE_INVALID);
    EXPECT_EQ(TypesOf(t.get()), (Types{CKA_LABEL}));

    Attrs vendor;
    vendor.Str(0x80000001u, "v");
    EXPECT_EQ(Template_AddAttributes(t.get(), vendor.Data(), vendor.Count()), CKR_OK);
}

TEST(Template, EmptyValueHasNoPointerAndCountsSixteen)
{
    Attrs a;
    a.Empty(CKA_LABEL);
    TemplatePtr t = TemplateOf(a);
    ASSERT_TRUE(t);
    AttributeRecord* rec = nullptr;
    ASSERT_TRUE(Template_FindAttribute(t.get(), CKA_LABEL, &rec));
    EXPECT_EQ(rec->ulValueLen, 0u);
    // Records made by cloning or by reading a serialized list point at their empty inline area
    // instead, so null is no general sign of an empty value.
    EXPECT_EQ(rec->pValue, nullptr);
    // The size counts 16 for the record itself, not the 8 header bytes of the serialized form.
    EXPECT_EQ(Template_GetSize(t.get()), 16u);
    EXPECT_EQ(Template_GetSize(nullptr), 0u);
}

// Exact lengths: booleans one byte, class and types four, everything else any.
TEST(Template, AddRefusesValuesOfTheWrongShape)
{
    struct Case {
        const char* what;
        Attrs attrs;
        CK_RV32 want;
    };
    std::vector<Case> cases;
    cases.push_back({"NULL value with a length", Attrs().NullWithLength(CKA_LABEL, 4), CKR_ATTRIBUTE_VALUE_INVALID});
    cases.push_back({"empty CKA_TOKEN", Attrs().Empty(CKA_TOKEN), CKR_ATTRIBUTE_VALUE_INVALID});
    cases.push_back({"two-byte CKA_SENSITIVE", Attrs().Zeros(CKA_SENSITIVE, 2), CKR_ATTRIBUTE_VALUE_INVALID});
    cases.push_back({"three-byte CKA_CLASS", Attrs().Zeros(CKA_CLASS, 3), CKR_ATTRIBUTE_VALUE_INVALID});
    // Eight bytes is the length of a CK_ULONG in the caller's layout; here only the converted
    // 4-byte form is accepted.
    cases.push_back({"eight-byte CKA_KEY_TYPE", Attrs().Zeros(CKA_KEY_TYPE, 8), CKR_ATTRIBUTE_VALUE_INVALID});
    cases.push_back({"empty CKA_CERTIFICATE_TYPE", Attrs().Empty(CKA_CERTIFICATE_TYPE), CKR_ATTRIBUTE_VALUE_INVALID});
    cases.push_back({"boolean of one byte", Attrs().Bool(CKA_TOKEN, true), CKR_OK});
    cases.push_back({"class of four bytes", Attrs().ULong(CKA_CLASS, CKO_DATA), CKR_OK});
    cases.push_back({"label of any length", Attrs().Fill(CKA_LABEL, 300, 'x'), CKR_OK});
    cases.push_back({"CKA_VALUE_LEN is judged by the rules", Attrs().Zeros(CKA_VALUE_LEN, 2), CKR_OK});
    cases.push_back({"NULL value of length 0", Attrs().Empty(CKA_VALUE), CKR_OK});
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        TemplatePtr t = NewTemplate();
        EXPECT_EQ(Template_AddAttributes(t.get(), c.attrs.Data(), c.attrs.Count()), c.want);
        // The refused record must not stay behind, so the count is 0 after an error and 1 after
        // success.
        EXPECT_EQ(Template_Count(t.get()), c.want == CKR_OK ? 1u : 0u);
    }
}

TEST(Template, MatchComparesExactLengthExceptSerialNumber)
{
    Attrs stored;
    // The serial number is the DER form of the integer 5: tag 02, length 01, content 05.
    stored.Str(CKA_LABEL, "abc").Bytes(CKA_SERIAL_NUMBER, {0x02, 0x01, 0x05}).ULong(CKA_CLASS, CKO_CERTIFICATE);
    TemplatePtr t = TemplateOf(stored);
    ASSERT_TRUE(t);

    struct Case {
        const char* what;
        Attrs search;
        bool browser;
        bool want;
    };
    // A serial number may be shorter in the search than in the store, and the host decides which
    // end is compared. An ordinary host compares from the start, so 02 01 matches and 05 does not;
    // a browser compares the tail, so 05 matches and 02 01 does not. A search value longer than
    // the stored one fails. Other types need equal length, and the NULL label has length 3 like
    // the stored one, so its pointer has to be checked before the bytes are compared.
    std::vector<Case> cases;
    cases.push_back({"same label", Attrs().Str(CKA_LABEL, "abc"), false, true});
    cases.push_back({"label prefix", Attrs().Str(CKA_LABEL, "ab"), false, false});
    cases.push_back({"label longer", Attrs().Str(CKA_LABEL, "abcd"), false, false});
    cases.push_back({"absent type", Attrs().Str(CKA_ID, "abc"), false, false});
    cases.push_back({"serial prefix, ordinary host", Attrs().Bytes(CKA_SERIAL_NUMBER, {0x02, 0x01}), false, true});
    cases.push_back({"serial prefix, browser", Attrs().Bytes(CKA_SERIAL_NUMBER, {0x02, 0x01}), true, false});
    cases.push_back({"serial tail, browser", Attrs().Bytes(CKA_SERIAL_NUMBER, {0x05}), true, true});
    cases.push_back({"serial tail, ordinary host", Attrs().Bytes(CKA_SERIAL_NUMBER, {0x05}), false, false});
    cases.push_back(
        {"serial longer than stored", Attrs().Bytes(CKA_SERIAL_NUMBER, {0x02, 0x01, 0x05, 0x00}), true, false});
    cases.push_back({"NULL value with a length", Attrs().NullWithLength(CKA_LABEL, 3), false, false});
    cases.push_back({"class of the wrong length", Attrs().Zeros(CKA_CLASS, 8), false, false});
    cases.push_back({"class and label", Attrs().ULong(CKA_CLASS, CKO_CERTIFICATE).Str(CKA_LABEL, "abc"), false, true});
    cases.push_back({"one entry fails", Attrs().ULong(CKA_CLASS, CKO_DATA).Str(CKA_LABEL, "abc"), false, false});
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The host kind is a global that Template_Match reads, so it is set anew for each case.
        g_hostIsNetscp = c.browser ? 1 : 0;
        EXPECT_EQ(Template_Match(c.search.Data(), c.search.Count(), t.get()), c.want);
    }
    // Reset for the tests that run later in this process. The loop uses EXPECT, which does not
    // return, so a failed match still reaches this line.
    g_hostIsNetscp = 0;

    Attrs any;
    any.Str(CKA_LABEL, "abc");
    // With no entries there is nothing to fail, so the object matches. A NULL search is different
    // and fails even with count 0.
    EXPECT_TRUE(Template_Match(any.Data(), 0, t.get()));
    EXPECT_FALSE(Template_Match(nullptr, 0, t.get()));
    EXPECT_FALSE(Template_Match(any.Data(), 1, nullptr));
}

TEST(Template, MergeOverDefaultsKeepsTheDocumentedOrder)
{
    TemplatePtr defaults = NewTemplate();
    Attrs d;  // added in this order, so listed in reverse
    d.Bool(CKA_TOKEN, false).Bool(CKA_PRIVATE, false).Bool(CKA_MODIFIABLE, true).Empty(CKA_LABEL);
    ASSERT_EQ(Template_AddAttributes(defaults.get(), d.Data(), d.Count()), CKR_OK);
    Attrs c;
    c.Bool(CKA_TOKEN, true);
    // A raw pointer, because the merge takes the template over and clears the variable; a
    // TemplatePtr would free it a second time.
    AttributeTemplate* caller = Template_New();
    ASSERT_EQ(Template_AddAttributes(caller, c.Data(), c.Count()), CKR_OK);

    ASSERT_EQ(Template_Merge(defaults.get(), &caller), CKR_OK);
    EXPECT_EQ(caller, nullptr);
    // The defaults are listed as LABEL, MODIFIABLE, PRIVATE, TOKEN. The merge removes the old
    // TOKEN and puts the caller's in front, leaving the others in their order.
    EXPECT_EQ(TypesOf(defaults.get()), (Types{CKA_TOKEN, CKA_LABEL, CKA_MODIFIABLE, CKA_PRIVATE}));
    EXPECT_EQ(ValueOf(defaults.get(), CKA_TOKEN), (std::vector<uint8_t>{1}));
    // caller is null after the first merge, so merging it again is an error and not a silent
    // success.
    EXPECT_EQ(Template_Merge(defaults.get(), &caller), CKR_FUNCTION_FAILED);
}

TEST(Template, MergeOfSeveralRecordsPutsTheSourceInReverse)
{
    Attrs d, s;
    d.Str(CKA_LABEL, "old").Str(CKA_ID, "id");
    s.Str(CKA_APPLICATION, "app").Str(CKA_LABEL, "new");  // source lists: LABEL, APPLICATION
    TemplatePtr dest = TemplateOf(d);
    AttributeTemplate* src = Template_New();
    ASSERT_EQ(Template_AddAttributes(src, s.Data(), s.Count()), CKR_OK);
    ASSERT_EQ(Template_Merge(dest.get(), &src), CKR_OK);
    // The source is walked from its first record and each one goes to the front: LABEL replaces
    // the old label, then APPLICATION passes it. CKA_ID, which the source lacks, ends up last.
    EXPECT_EQ(TypesOf(dest.get()), (Types{CKA_APPLICATION, CKA_LABEL, CKA_ID}));
    EXPECT_EQ(ValueOf(dest.get(), CKA_LABEL), (std::vector<uint8_t>{'n', 'e', 'w'}));
}

TEST(Template, CloneReversesAndOwnsItsValues)
{
    Attrs a;
    a.Str(CKA_LABEL, "l").Empty(CKA_ID).ULong(CKA_CLASS, CKO_DATA);  // lists CLASS, ID, LABEL
    TemplatePtr src = TemplateOf(a);
    TemplatePtr copy = NewTemplate();
    ASSERT_EQ(Template_Clone(copy.get(), src.get()), CKR_OK);
    EXPECT_EQ(TypesOf(copy.get()), (Types{CKA_LABEL, CKA_ID, CKA_CLASS}));
    AttributeRecord* label = nullptr;
    AttributeRecord* srcLabel = nullptr;
    ASSERT_TRUE(Template_FindAttribute(copy.get(), CKA_LABEL, &label));
    ASSERT_TRUE(Template_FindAttribute(src.get(), CKA_LABEL, &srcLabel));
    // The copy must have its own bytes, since both templates free their records independently.
    EXPECT_NE(label->pValue, srcLabel->pValue);
    // The value lies directly behind the record in the same allocation, so it is never freed on
    // its own.
    EXPECT_EQ(reinterpret_cast<uint8_t*>(label + 1), label->pValue);  // value inline
    AttributeRecord* id = nullptr;
    ASSERT_TRUE(Template_FindAttribute(copy.get(), CKA_ID, &id));
    EXPECT_NE(id->pValue, nullptr);  // a clone points at its empty inline area
    EXPECT_EQ(id->ulValueLen, 0u);
    EXPECT_EQ(Template_Clone(nullptr, src.get()), CKR_FUNCTION_FAILED);
}

// A caller's record goes only when the source holds the same type with the
// same bytes: restating CKA_CLASS is not a change, CKA_TOKEN TRUE is one even
// though the source holds CKA_MODIFIABLE TRUE.
TEST(Template, DropUnchangedComparesTypeLengthAndBytes)
{
    Attrs src;
    src.ULong(CKA_CLASS, CKO_DATA).Bool(CKA_MODIFIABLE, true).Bool(CKA_TOKEN, false).Str(CKA_LABEL, "abc");
    TemplatePtr reference = TemplateOf(src);
    Attrs fresh;
    fresh.ULong(CKA_CLASS, CKO_DATA)   // unchanged: dropped
        .Bool(CKA_TOKEN, true)         // same bytes as CKA_MODIFIABLE, other type: kept
        .Str(CKA_LABEL, "ab")          // shorter: kept
        .Str(CKA_APPLICATION, "abc");  // same bytes as the label: kept
    TemplatePtr t = TemplateOf(fresh);
    EXPECT_EQ(Template_DropUnchanged(reference.get(), t.get()), CKR_OK);
    // The new template is listed as APPLICATION, LABEL, TOKEN, CLASS. Dropping CLASS leaves the
    // order of the rest alone.
    EXPECT_EQ(TypesOf(t.get()), (Types{CKA_APPLICATION, CKA_LABEL, CKA_TOKEN}));

    Attrs same;
    same.Str(CKA_LABEL, "abc");
    TemplatePtr first = TemplateOf(same);
    EXPECT_EQ(Template_DropUnchanged(reference.get(), first.get()), CKR_OK);
    // Here the first record is also the last one, so dropping it has to update the template's head
    // pointer to null.
    EXPECT_EQ(first->first, nullptr);
}

TEST(Template, SetAttributeReplacesAndTakesTheRecord)
{
    TemplatePtr t = NewTemplate();
    AttributeRecord* rec = nullptr;
    ASSERT_EQ(Attr_New(CKA_LABEL, "a", 1, &rec), CKR_OK);
    // From here on the template owns the record, which is why rec is reused below without a free.
    ASSERT_EQ(Template_SetAttribute(t.get(), rec), CKR_OK);
    ASSERT_EQ(Attr_New(CKA_ID, "i", 1, &rec), CKR_OK);
    ASSERT_EQ(Template_SetAttribute(t.get(), rec), CKR_OK);
    ASSERT_EQ(Attr_New(CKA_LABEL, "bb", 2, &rec), CKR_OK);
    ASSERT_EQ(Template_SetAttribute(t.get(), rec), CKR_OK);
    EXPECT_EQ(TypesOf(t.get()), (Types{CKA_LABEL, CKA_ID}));
    EXPECT_EQ(ValueOf(t.get(), CKA_LABEL), (std::vector<uint8_t>{'b', 'b'}));

    EXPECT_EQ(Template_SetAttribute(t.get(), nullptr), CKR_FUNCTION_FAILED);
    ASSERT_EQ(Attr_New(CKA_LABEL, "c", 1, &rec), CKR_OK);
    // Ownership passes even when the call fails, so the caller must not free or use rec
    // afterwards.
    EXPECT_EQ(Template_SetAttribute(nullptr, rec), CKR_FUNCTION_FAILED);  // freed, not leaked
}

TEST(Template, ClassAndTypeReadOnlyWellFormedRecords)
{
    Attrs a;
    a.ULong(CKA_CLASS, CKO_SECRET_KEY).ULong(CKA_KEY_TYPE, CKK_AES);
    TemplatePtr t = TemplateOf(a);
    // Marker values that are neither the expected class nor the expected key type, so an output
    // that was not written shows.
    CK_U32 cls = 0xAA, sub = 0xBB;
    EXPECT_TRUE(Template_GetClassAndType(t.get(), &cls, &sub));
    EXPECT_EQ(cls, CKO_SECRET_KEY);
    EXPECT_EQ(sub, CKK_AES);

    // A record of another length (as a token list may hold) is not read.
    TemplatePtr odd = NewTemplate();
    // Built by hand because Template_AddAttributes refuses a class that is not 4 bytes long, while
    // Template_SetAttribute takes the record as it is.
    AttributeRecord* rec = Attr_Alloc(CKA_CLASS, 2);
    rec->pValue[0] = rec->pValue[1] = 0;
    ASSERT_EQ(Template_SetAttribute(odd.get(), rec), CKR_OK);
    cls = 0xAA;
    EXPECT_FALSE(Template_GetClassAndType(odd.get(), &cls, &sub));
    // On failure the output keeps its old value, so callers must look at the result before using
    // it.
    EXPECT_EQ(cls, 0xAAu);
    EXPECT_FALSE(Template_GetClassAndType(nullptr, &cls, &sub));
}

TEST(Template, StripLeadingZeros)
{
    struct Case {
        std::vector<uint8_t> in, out;
    };
    // Only zeros before the first non-zero byte go; the zero in C3 00 stays. A value made only of
    // zeros shrinks to length 0 instead of keeping one zero byte.
    const Case cases[] = {
        {{0x00, 0xC3, 0x01}, {0xC3, 0x01}},
        {{0xC3, 0x00}, {0xC3, 0x00}},
        {{0x00, 0x00}, {}},
        {{0x00}, {}},
        {{}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.in));
        AttributeRecord* rec = nullptr;
        ASSERT_EQ(Attr_New(CKA_MODULUS, c.in.data(), static_cast<CK_U32>(c.in.size()), &rec), CKR_OK);
        Attr_StripLeadingZeros(rec);
        // The record is changed in place, so pValue and ulValueLen are read again after the call.
        EXPECT_EQ(std::vector<uint8_t>(rec->pValue, rec->pValue + rec->ulValueLen), c.out);
        // This record was never given to a template, so the test still owns it.
        Attr_Free(rec);
    }
}

TEST(Template, KnownTypes)
{
    int standard = 0;
    for (CK_U32 t = 0; t < 0x1000; ++t) {
        standard += Attr_IsKnownType(t) ? 1 : 0;
    }
    // The count pins the whole standard range below 0x1000, so adding or removing a known type
    // there must change this number too.
    EXPECT_EQ(standard, 46);
    EXPECT_TRUE(Attr_IsKnownType(CKA_EC_POINT));
    // Import treats this type and CKA_HW_FEATURE_TYPE as CK_ULONG values although templates do not
    // know them, so the two lists must not be taken for one.
    EXPECT_FALSE(Attr_IsKnownType(CKA_KEY_GEN_MECHANISM));
    EXPECT_FALSE(Attr_IsKnownType(CKA_HW_FEATURE_TYPE));
    // Both ends of the vendor range, where the top bit is set, count as known.
    EXPECT_TRUE(Attr_IsKnownType(0x80000000u));
    EXPECT_TRUE(Attr_IsKnownType(0xFFFFFFFFu));
}

}  // namespace
