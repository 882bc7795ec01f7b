// Token objects whose CKA_VALUE is empty, through the entry points: a
// stand-alone certificate (label ending "Cert0") and a data object, each
// read, relabelled and destroyed. The empty value is stored and read back
// as a zero-length file; in the sanitizer build this is where a zero-length
// buffer must never reach the memory functions with a NULL block.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "newpkcs11/source/interface/p11_entry.h"
#include "tests/attribute/test_attrs.h"
#include "tests/object/test_material.h"
#include "tests/token/token_fixture.h"

namespace {

class EmptyValueTest : public TokenTest {
protected:
    void SetUp() override
    {
        TokenTest::SetUp();
        m_session = Open(true);
        ASSERT_EQ(CKR_OK, Login(m_session, CKU_USER, kUserPin));
    }
    // The attribute's value, or "rv N" when it cannot be read.
    std::string Read(CK_U32 object, CK_U32 type)
    {
        char buffer[256] = {};
        CK_ATTRIBUTE32 attr{type, buffer, sizeof buffer};
        const CK_RV32 rv = p11::C_GetAttributeValue(m_session, object, &attr, 1);
        return rv == CKR_OK ? std::string(buffer, attr.ulValueLen) : "rv " + std::to_string(rv);
    }
    std::vector<CK_U32> FindAll()
    {
        std::vector<CK_U32> found;
        EXPECT_EQ(CKR_OK, p11::C_FindObjectsInit(m_session, nullptr, 0));
        CK_U32 room[16];
        CK_U32 count = 0;
        EXPECT_EQ(CKR_OK, p11::C_FindObjects(m_session, room, 16, &count));
        found.assign(room, room + count);
        EXPECT_EQ(CKR_OK, p11::C_FindObjectsFinal(m_session));
        return found;
    }
    CK_U32 m_session = 0;
};

Attrs EmptyCertificate(const std::string& label)
{
    return Attrs()
        .ULong(CKA_CLASS, CKO_CERTIFICATE)
        .ULong(CKA_CERTIFICATE_TYPE, CKC_X_509)
        .Bool(CKA_TOKEN, true)
        .Str(CKA_LABEL, label)
        .Bytes(CKA_SUBJECT, material::kCertificateSubject)
        .Bytes(CKA_VALUE, {});
}

Attrs EmptyData(const std::string& label)
{
    return Attrs()
        .ULong(CKA_CLASS, CKO_DATA)
        .Bool(CKA_TOKEN, true)
        .Str(CKA_LABEL, label)
        .Bytes(CKA_VALUE, {});
}

TEST_F(EmptyValueTest, ReadRelabelledAndDestroyed)
{
    struct Case {
        const char* name;
        Attrs attrs;
        std::string newLabel;  // empty: destroyed without a relabel
    };
    const Case cases[] = {
        {"stand-alone certificate, destroyed", EmptyCertificate("plainCert0"), ""},
        {"stand-alone certificate, relabelled", EmptyCertificate("plainCert0"), "otherCert0"},
        {"data object, destroyed", EmptyData("blank"), ""},
        {"data object, relabelled", EmptyData("blank"), "still blank"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Attrs attrs = c.attrs;
        CK_U32 object = 0;
        ASSERT_EQ(CKR_OK, p11::C_CreateObject(m_session, attrs.Data(), attrs.Count(), &object));
        EXPECT_EQ("", Read(object, CKA_VALUE));
        if (!c.newLabel.empty()) {
            Attrs change = Attrs().Str(CKA_LABEL, c.newLabel);
            ASSERT_EQ(CKR_OK,
                      p11::C_SetAttributeValue(m_session, object, change.Data(), change.Count()));
            EXPECT_EQ(c.newLabel, Read(object, CKA_LABEL));
            EXPECT_EQ("", Read(object, CKA_VALUE));
            ASSERT_EQ(std::vector<CK_U32>{object}, FindAll());
        }
        ASSERT_EQ(CKR_OK, p11::C_DestroyObject(m_session, object));
        EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, p11::C_DestroyObject(m_session, object));
        EXPECT_TRUE(FindAll().empty());
    }
}

}  // namespace
