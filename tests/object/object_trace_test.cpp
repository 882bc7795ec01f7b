// Trace texts and levels of the object entry points, read back from this
// process's private ring; no record carries a key value or the contents of
// a vendor-defined attribute.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "tests/attribute/test_attrs.h"
#include "tests/support/own_traces.h"
#include "tests/token/token_fixture.h"

namespace {

using owntrace::ExpectLines;
using owntrace::Hex;
using owntrace::Line;

// Adds a trace reader to the token fixture. The base SetUp runs first, and if the ring cannot be
// opened the test is skipped, because GTEST_SKIP in SetUp keeps the body from running.
class ObjectTraceTest : public TokenTest {
protected:
    void SetUp() override
    {
        TokenTest::SetUp();
        if (!m_traces.Open())
            GTEST_SKIP() << "no private trace ring";
    }
    std::vector<Line> Read() { return m_traces.Read(); }
    owntrace::OwnTraces m_traces;
};

TEST_F(ObjectTraceTest, Texts)
{
    const CK_U32 s = Open(true);
    const std::string hs = Hex(s);
    // A secret key value and a vendor attribute: their bytes stay out of the ring.
    Attrs key = Attrs()
                    .ULong(CKA_CLASS, CKO_SECRET_KEY)
                    .ULong(CKA_KEY_TYPE, CKK_DES3)
                    .Fill(CKA_VALUE, 24, 0xA7)
                    .Fill(CKA_VENDOR_DEFINED | 1, 4, 0xB9);
    CK_U32 h = 0;
    ASSERT_EQ(CKR_OK, p11::C_CreateObject(s, key.Data(), key.Count(), &h));
    Attrs data = Attrs().ULong(CKA_CLASS, CKO_DATA).Str(CKA_LABEL, "abc");
    CK_U32 second = 0;
    ASSERT_EQ(CKR_OK, p11::C_CreateObject(s, data.Data(), data.Count(), &second));

    ASSERT_EQ(CKR_OK, p11::C_FindObjectsInit(s, nullptr, 0));
    // The refused second call must leave the first search intact, since C_FindObjects below still
    // returns both objects.
    EXPECT_EQ(CKR_OPERATION_ACTIVE, p11::C_FindObjectsInit(s, nullptr, 0));
    CK_U32 found[4];
    CK_U32 n = 0;
    // An empty template matches everything, so both new objects are found; the array has room for
    // four and the count says two.
    ASSERT_EQ(CKR_OK, p11::C_FindObjects(s, found, 4, &n));
    ASSERT_EQ(CKR_OK, p11::C_FindObjectsFinal(s));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, p11::C_FindObjectsInit(0, nullptr, 0));

    // A data object has no modulus, so even a length query fails, and the trace ends with
    // 0x00000012.
    CK_ATTRIBUTE32 absent{CKA_MODULUS, nullptr, 0};
    EXPECT_EQ(CKR_ATTRIBUTE_TYPE_INVALID, p11::C_GetAttributeValue(s, second, &absent, 1));
    CK_U32 size = 0;
    EXPECT_EQ(CKR_ARGUMENTS_BAD, p11::C_GetObjectSize(s, 0, &size));

    // Each expected line pairs a level with a text, and the last list holds texts that must not
    // occur. "Number" counts attributes from 0, so the key value is number 2. The label "abc"
    // appears as its hex bytes 616263, while the key value and vendor attribute show only type and
    // length. Calls that fail trace their end at level 3 with the code. C_GetObjectSize with
    // object 0 returns after its begin line, so its end line is listed as forbidden.
    ExpectLines(Read(),
                {
                    {1, "C_CreateObject()->begin, [in]hSession: " + hs},
                    {2, "------pTemplate begin, Count: 4-------"},
                    {2, "Number: 2, attr type: 0x00000011, attr Len: 24"},
                    {2, "Number: 3, attr type: 0x80000001, attr Len: 4"},
                    {1, "C_CreateObject()->[out]*phObject: " + Hex(h)},
                    {1, "C_CreateObject()->end, [ret]rv: 0x00000000"},
                    {2, "616263"},
                    {1, "C_FindObjectsInit()->begin, [in]hSession: " + hs},
                    {3, "C_FindObjectsInit has been actived! in in C_FindObjectsInit()"},
                    {3, "C_FindObjectsInit()->end, [ret]rv: 0x00000090"},
                    {1, "C_FindObjects()->begin, [in]hSession: " + hs + ", [in]ulMaxObjectCount: 4"},
                    {1, "C_FindObjects()->[out]*pulObjectCount: 2"},
                    {1, "find 0 obj handle: " + Hex(h)},
                    {1, "find 1 obj handle: " + Hex(second)},
                    {1, "C_FindObjectsFinal()->end, [ret]rv: 0x00000000"},
                    {3, "Invalid parameter hSession! in C_FindObjectsInit()"},
                    {3, "C_FindObjectsInit()->end, [ret]rv: 0x00000007"},
                    {1, "C_GetAttributeValue()->begin, [in]hSession: " + hs + ", [in]hObject: " + Hex(second)},
                    {3, "Get Attribute value error"},
                    {3, "C_GetAttributeValue()->end, [ret]rv: 0x00000012"},
                    {1, "C_GetObjectSize()->begin, [in]hSession: " + hs + ", [in]hObject: 0x00000000"},
                },
                {"A7A7A7", "B9B9B9B9", "C_GetObjectSize()->end"});

    // Before initialisation the early test still answers, with both traces.
    ASSERT_EQ(CKR_OK, p11::C_Finalize(nullptr));
    // Session 0 gives CKR_ARGUMENTS_BAD even after C_Finalize, so the handle is tested before the
    // library asks whether it is initialised.
    EXPECT_EQ(CKR_ARGUMENTS_BAD, p11::C_DestroyObject(0, 5));
    ExpectLines(Read(),
                {
                    {1, "C_DestroyObject()->begin, [in]hSession: 0x00000000, [in]hObject: 0x00000005"},
                    {3, "C_DestroyObject()->end, [ret]rv: 0x00000007"},
                },
                {});
}

TEST_F(ObjectTraceTest, PrivateTokenObjectFromAReadOnlySession)
{
    const CK_U32 rw = Open(true);
    // The login has to come first, as a private object cannot be created without it.
    ASSERT_EQ(CKR_OK, Login(rw, CKU_USER, kUserPin));
    Attrs data = Attrs().ULong(CKA_CLASS, CKO_DATA).Bool(CKA_TOKEN, true).Bool(CKA_PRIVATE, true);
    CK_U32 h = 0;
    ASSERT_EQ(CKR_OK, p11::C_CreateObject(rw, data.Data(), data.Count(), &h));
    const CK_U32 ro = Open(false);
    // The result is dropped to clear away the lines of the setup, leaving those of the destroy
    // call for the comparison.
    Read();
    // The object is both private and on the token. The read-only session is refused with
    // 0x00000101 although the user has logged in on the other session.
    EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, p11::C_DestroyObject(ro, h));
    ExpectLines(Read(),
                {
                    {3, "User not log in ,can not delete a private object"},
                    {3, "C_DestroyObject()->end, [ret]rv: 0x00000101"},
                },
                {});
}

}  // namespace
