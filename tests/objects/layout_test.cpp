// The on-token naming, the label rule, stored-list operations, the default
// lists and the certificate values.
#include "pklib/source/pklib_deflist.h"
#include "pklib/source/pklib_layout.h"
#include "pklib/source/pklib_listfile.h"
#include "pklib/source/pklib_rsablob.h"
#include "pklib/source/pklib_tmpl.h"
#include "tests/objects/objects_fixture.h"

#include <openssl/core_names.h>

#include <algorithm>
#include <cstring>
#include <functional>

namespace {

using objtest::Bytes;
using objtest::List;
using objtest::Parse;

// Checks the helpers that turn labels into container and file names and attribute lists into
// stored bytes, mostly as plain functions fed from tables of inputs and expected results. Lists
// are built with List, passed through the function under test and read back with Parse, so the
// checks compare types and values. The default-list builders and the DER encoder are called twice,
// first for the length and then for the bytes. The two ObjectsTest cases at the end work on the
// simulated token, where drawn names are compared with the files present.
TEST(LabelRule, EndingsInOrder)
{
    // The ending gives the key spec, and one "&" before it is dropped as a separator.
    // "MyKey&RSAKey2" gives "MyKey" and 2, while "A&&Cert1" loses a single "&" and gives "A&" and
    // 1. An empty container name is accepted at this level.
    struct Case {
        std::string label;
        uint32_t rv;
        std::string container;
        uint32_t keySpec;
    } cases[] = {
        {"MyKeyRSAKey1", 0, "MyKey", 1},
        {"MyKey&RSAKey2", 0, "MyKey", 2},
        {"A&&Cert1", 0, "A&", 1},
        {"Cert0", 0, "", 0},
        {"&Cert2", 0, "", 2},
        {"MyKeySM2Key1", 0, "MyKey", 1},
        {"XSM2Key2", 0, "X", 2},
        {"XCert0", 0, "X", 0},
        {"RSAKey1", 0, "", 1},
        {"MyKey", kPklibNoLabelEnding, "", 0},
        {"RSAKey3", kPklibNoLabelEnding, "", 0},
        {"ert1", kPklibNoLabelEnding, "", 0},  // shorter than the ending
        {"", kPklibNoLabelEnding, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // These marker values show that a failed parse leaves both outputs as they were, so a
        // caller must test the result before using them.
        std::string container = "untouched";
        uint32_t keySpec = 99;
        EXPECT_EQ(ParseContainerLabel(c.label, &container, &keySpec), c.rv);
        if (c.rv == 0) {
            EXPECT_EQ(container, c.container);
            EXPECT_EQ(keySpec, c.keySpec);
        } else {
            EXPECT_EQ(container, "untouched");
            EXPECT_EQ(keySpec, 99u);
        }
    }
}

TEST(LabelRule, LabelLengthAndNamesTheyGive)
{
    // Parsing limits the label to 64 bytes; creation also needs the longest file name made from
    // the container to fit in 64. A 57-byte name with "RSAKey1" is a 64-byte label and gives a
    // 63-byte "PubkA1" name, so both pass. With "Cert1", 58 bytes give a name of exactly 64, the
    // largest that creation takes.
    struct Case {
        std::string label;
        uint32_t parse;  // Tmpl_ParseLabel
        uint32_t check;  // CheckObjectLabel (what creation applies)
    } cases[] = {
        {std::string(57, 'a') + "RSAKey1", 0, 0},
        {std::string(59, 'a') + "Cert1", 0, PKLIB_ERR_TEXT_TOO_LONG},  // "...PubkA1" would be 65
        {std::string(58, 'a') + "Cert1", 0, 0},
        {std::string(60, 'a') + "RSAKey1", PKLIB_ERR_TEXT_TOO_LONG, PKLIB_ERR_TEXT_TOO_LONG},
        {"RSAKey1", 0, CKR_TEMPLATE_INCOMPLETE},  // empty container name
        {"&Cert2", 0, CKR_TEMPLATE_INCOMPLETE},
        {"Cert0", 0, 0},                          // stand-alone: "Cert0" and "CertA0"
        {"", kPklibNoLabelEnding, CKR_TEMPLATE_INCOMPLETE},
        {"plain", kPklibNoLabelEnding, kPklibNoLabelEnding},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        List l;
        l.Add(CKA_LABEL, c.label);
        std::string container;
        uint32_t keySpec = 0;
        EXPECT_EQ(Tmpl_ParseLabel(l.bytes(), &container, &keySpec), c.parse);
        EXPECT_EQ(CheckObjectLabel(l.bytes(), &container, &keySpec), c.check);
    }
    List none;
    none.Add(CKA_ID, "x");
    std::string container;
    uint32_t keySpec = 0;
    // A list without a label is told apart from one whose label is empty: the first is a missing
    // attribute, the second an incomplete template.
    EXPECT_EQ(CheckObjectLabel(none.bytes(), &container, &keySpec), PKLIB_ERR_ATTR_MISSING);
    // Exactly 64 bytes is a label; 65 is not.
    List l64;
    l64.Add(CKA_LABEL, std::string(59, 'b') + "Cert0");
    EXPECT_EQ(Tmpl_ParseLabel(l64.bytes(), &container, &keySpec), 0u);
    List l65;
    l65.Add(CKA_LABEL, std::string(60, 'b') + "Cert0");
    EXPECT_EQ(Tmpl_ParseLabel(l65.bytes(), &container, &keySpec), PKLIB_ERR_TEXT_TOO_LONG);
}

TEST(Layout, FileNames)
{
    EXPECT_EQ(MakeCertAttrFileName("K", 1), "KCertA1");
    EXPECT_EQ(MakePubKeyAttrFileName("K", 1), "KPubkA1");
    EXPECT_EQ(MakePriKeyAttrFileName("K", 1), "KPrikA1");
    EXPECT_EQ(MakeCertAttrFileName("K", 2), "KCertA2");
    EXPECT_EQ(MakePubKeyAttrFileName("K", 2), "KPubkA2");
    // Key spec 7 is not refused here. The private key name falls back to place 2 and the
    // certificate name below to place 0, so a bad number silently gives the name of another
    // object's file.
    EXPECT_EQ(MakePriKeyAttrFileName("K", 7), "KPrikA2");
    EXPECT_EQ(MakeCertAttrFileName("K", 0), "KCertA0");
    EXPECT_EQ(MakeCertAttrFileName("K", 7), "KCertA0");
    EXPECT_EQ(MakeCert0FileName("K"), "KCert0");
    // A data or secret key file name is the prefix for its kind, a dash and the number as eight
    // upper-case hex digits, so 0xAB becomes 000000AB.
    EXPECT_EQ(MakePublicDataFileName(0), "D34C78B7-AAE7-4078-A546-F8F62215E1F1-00000000");
    EXPECT_EQ(MakePrivateDataFileName(0xAB), "B0F2361B-DA4F-4cfc-8189-1A0876CEC854-000000AB");
    EXPECT_EQ(MakeSecretKeyFileName(255), "E791D90F-3A25-4758-9E5C-ADF67026DEE0-000000FF");
    EXPECT_STREQ(ObjectFilePrefixOf(MakePrivateDataFileName(3)), kPrivateDataPrefix);
    EXPECT_EQ(ObjectFilePrefixOf("KCertA1"), nullptr);
}

TEST(StoredLists, FindStripAndHelpers)
{
    List l;
    // The label stands twice on purpose: a search returns the first match, and later duplicates
    // are ignored.
    l.Add(CKA_LABEL, "first").Add(CKA_LABEL, "second").Bool(CKA_PRIVATE, true);
    uint8_t dest[8] = {};
    uint32_t n = 0;
    ASSERT_EQ(Tmpl_FindAttr(l.bytes(), CKA_LABEL, dest, sizeof dest, &n), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(dest), n), "first");
    // A value larger than the room is refused and nothing is copied.
    uint8_t small[3] = {7, 7, 7};
    EXPECT_EQ(Tmpl_FindAttr(l.bytes(), CKA_LABEL, small, sizeof small, &n), PKLIB_ERR_TEXT_TOO_LONG);
    EXPECT_EQ(small[0], 7);
    EXPECT_EQ(Tmpl_FindAttr(l.bytes(), CKA_ID, dest, sizeof dest, &n), PKLIB_ERR_ATTR_MISSING);
    // An empty list counts as one that lacks the attribute, not as a malformed one.
    EXPECT_EQ(Tmpl_FindAttr({}, CKA_LABEL, dest, sizeof dest, &n), PKLIB_ERR_ATTR_MISSING);
    EXPECT_TRUE(Tmpl_IsPrivate(l.bytes()));
    // Without CKA_PRIVATE an object counts as public.
    EXPECT_FALSE(Tmpl_IsPrivate(List().Add(CKA_LABEL, "x").bytes()));

    EXPECT_EQ(CountSignificantBytes(Bytes{0, 0, 0, 0}.data(), 4), 0u);
    // Leading zeros are dropped but inner ones count, so 00 01 00 01 has three significant bytes.
    EXPECT_EQ(CountSignificantBytes(Bytes{0, 1, 0, 1}.data(), 4), 3u);

    // Stripping by type keeps the order of what stays.
    List full;
    full.Add(CKA_LABEL, "L").Add(CKA_MODULUS, "n").Add(CKA_PUBLIC_EXPONENT, "e");
    // The private RSA numbers have consecutive type codes from the private exponent to the
    // coefficient, so this loop adds the whole group. No row below expects to see one of them
    // kept, whatever the object type.
    for (uint32_t t = CKA_PRIVATE_EXPONENT; t <= CKA_COEFFICIENT; ++t)
        full.Add(t, "s");
    full.Add(CKA_VALUE, "v").Add(CKA_ID, "i");
    // What else is dropped depends on the type. A public key file loses modulus and exponent, and
    // a certificate file loses CKA_VALUE. A private key file keeps its public numbers, and a data
    // object keeps its value.
    struct Case {
        uint32_t type;
        std::vector<uint32_t> kept;
    } cases[] = {
        {kPklibTypePriKey, {CKA_LABEL, CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_VALUE, CKA_ID}},
        {kPklibTypePubKey, {CKA_LABEL, CKA_VALUE, CKA_ID}},
        {kPklibTypeCert, {CKA_LABEL, CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_ID}},
        {kPklibTypeData, {CKA_LABEL, CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_VALUE, CKA_ID}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        std::vector<uint8_t> out;
        ASSERT_EQ(Tmpl_StripForFile(&out, full.bytes(), c.type), 0u);
        EXPECT_EQ(Parse(out).Types(), c.kept);
    }
    // The output starts non-empty to show that stripping an empty list clears it.
    std::vector<uint8_t> out{1};
    EXPECT_EQ(Tmpl_StripForFile(&out, {}, kPklibTypeCert), 0u);
    EXPECT_TRUE(out.empty());
    Bytes broken = full.bytes();
    // With the last byte gone, the final entry still announces one byte of value and none is left,
    // so both the stripping and the check must refuse the list.
    broken.resize(broken.size() - 1);
    EXPECT_EQ(Tmpl_StripForFile(&out, broken, kPklibTypeCert), PKLIB_FAILURE);
    EXPECT_EQ(Tmpl_Check(broken), PKLIB_FAILURE);
    EXPECT_EQ(Tmpl_Check(Bytes(kPklibMaxObjectList + 1, 0)), PKLIB_FAILURE);
}

TEST(StoredLists, RsaPublicAttributesFromABlob)
{
    // Layout for a 1024-bit key: 4 bytes of algorithm, 4 of bit length, 4 of exponent and 128 of
    // modulus, 140 in all.
    uint8_t blob[140] = {};
    DevStoreLe32(blob, kDevAlgRsa1024);
    DevStoreLe32(blob + 4, 1024);
    blob[9] = 1;  // exponent 00 01 00 01
    blob[11] = 1;
    blob[12] = 0xC5;
    uint8_t out[200];
    uint32_t appended = 0;
    ASSERT_EQ(AppendRsaPubAttrs(ByteList(blob, sizeof blob), out, sizeof out, &appended), 0u);
    // Each attribute takes 8 header bytes plus its value. The exponent 00 01 00 01 is written
    // without its leading zero, giving 8 + 128 + 8 + 3 = 147 bytes. The maximum is computed with
    // all four exponent bytes and gives 148, so it is an upper bound and not the exact size.
    EXPECT_EQ(appended, 8u + 128 + 8 + 3);
    EXPECT_EQ(RsaPubAttrsMaxLength(ByteList(blob, sizeof blob)), 8u + 128 + 8 + 4);
    const auto p = Parse(ByteList(out, appended));
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.Find(CKA_MODULUS)->size(), 128u);
    EXPECT_EQ(*p.Find(CKA_PUBLIC_EXPONENT), (Bytes{1, 0, 1}));
    // A blob whose header or length does not hold up is no blob.
    EXPECT_EQ(AppendRsaPubAttrs(ByteList(blob, 139), out, sizeof out, &appended),
              PKLIB_ERR_ATTR_MISSING);
}

// Turns the key's modulus and exponent into a public key blob in the caller's array. The 268 bytes
// are three 4-byte fields plus 256 bytes, room for a modulus of up to 2048 bits. The reference
// parameter makes the compiler reject an array of another size.
uint8_t* PubBlobFor(uint8_t (&blob)[268], EVP_PKEY* key, uint32_t* length)
{
    const Bytes n = objtest::BnBytes(key, OSSL_PKEY_PARAM_RSA_N);
    const Bytes e = objtest::BnBytes(key, OSSL_PKEY_PARAM_RSA_E);
    EXPECT_TRUE(PubBlob_FromNumbers(n, e, blob, length));
    return blob;
}

TEST(DefaultLists, RowsLengthsAndTheShortBuffer)
{
    uint8_t blob[268];
    uint32_t blobLength = 0;
    PubBlobFor(blob, objtest::TestKey(), &blobLength);
    const Bytes der = objtest::MakeCert(objtest::TestKey(), "K", "0123");
    using Builder = std::function<uint32_t(uint8_t*, uint32_t*)>;
    // The type lists fix the order of the attributes as well as their presence. The public key
    // rows differ in CKA_ENCRYPT alone, which key spec 1 gets and key spec 2 does not.
    struct Case {
        const char* what;
        Builder build;
        std::vector<uint32_t> types;
    } cases[] = {
        {"public key 1",
         [&](uint8_t* b, uint32_t* l) { return BuildDefaultPubKeyTemplate(1, "K", ByteList(blob, blobLength), b, l); },
         {CKA_CLASS, CKA_KEY_TYPE, CKA_TOKEN, CKA_PRIVATE, CKA_VERIFY, CKA_ID, CKA_LABEL, CKA_MODULUS,
          CKA_PUBLIC_EXPONENT, CKA_ENCRYPT}},
        {"public key 2",
         [&](uint8_t* b, uint32_t* l) { return BuildDefaultPubKeyTemplate(2, "K", ByteList(blob, blobLength), b, l); },
         {CKA_CLASS, CKA_KEY_TYPE, CKA_TOKEN, CKA_PRIVATE, CKA_VERIFY, CKA_ID, CKA_LABEL, CKA_MODULUS,
          CKA_PUBLIC_EXPONENT}},
        {"private key",
         [&](uint8_t* b, uint32_t* l) { return BuildDefaultPriKeyTemplate(2, "K", ByteList(blob, blobLength), b, l); },
         {CKA_CLASS, CKA_KEY_TYPE, CKA_TOKEN, CKA_PRIVATE, CKA_DECRYPT, CKA_SIGN, CKA_ID, CKA_LABEL,
          CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_SENSITIVE}},
        {"certificate",
         [&](uint8_t* b, uint32_t* l) { return BuildDefaultCertTemplate(1, "K", der, b, l); },
         {CKA_CLASS, CKA_CERTIFICATE_TYPE, CKA_TOKEN, CKA_PRIVATE, CKA_ID, CKA_LABEL,
          CKA_SERIAL_NUMBER, CKA_SUBJECT, CKA_ISSUER, CKA_VALUE}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        uint32_t length = 0;
        // A null buffer asks for the length, and the full build must later use exactly that many
        // bytes.
        ASSERT_EQ(c.build(nullptr, &length), 0u);
        Bytes buffer(length);
        uint32_t shortLength = length - 1;
        EXPECT_EQ(c.build(buffer.data(), &shortLength), PKLIB_ERR_TEMPLATE_SMALL);
        // On a buffer one byte short the length stays as the caller gave it. It is not raised to
        // the size needed, so a caller learns that from the null-buffer call.
        EXPECT_EQ(shortLength, length - 1);
        uint32_t got = length;
        ASSERT_EQ(c.build(buffer.data(), &got), 0u);
        EXPECT_EQ(got, length);
        const auto p = Parse(buffer);
        ASSERT_TRUE(p.ok);
        EXPECT_EQ(p.Types(), c.types);
        EXPECT_EQ(p.Text(CKA_LABEL), "K");
        EXPECT_EQ(p.Find(CKA_ID)->size(), 1u);
        // The certificate list has no exponent, so the check applies to the key rows.
        if (p.Has(CKA_PUBLIC_EXPONENT)) {
            EXPECT_EQ(*p.Find(CKA_PUBLIC_EXPONENT), (Bytes{1, 0, 1}));
        }
    }
}

TEST(CertificateValues, SerialSubjectIssuer)
{
    EVP_PKEY* key = objtest::TestKey();
    // DER integers are signed and as short as possible. 80 would read as negative, so it gets a
    // leading zero and becomes 02 02 00 80, while -80 fits in the single byte 80. Minus 0101 is
    // -257, which is FE FF in two's complement.
    struct Case {
        std::string serialHex;
        Bytes der;
    } cases[] = {
        {"0123", {0x02, 0x02, 0x01, 0x23}},
        {"80", {0x02, 0x02, 0x00, 0x80}},
        {"FF01", {0x02, 0x03, 0x00, 0xFF, 0x01}},
        {"-01", {0x02, 0x01, 0xFF}},       // negative serials keep their sign
        {"-80", {0x02, 0x01, 0x80}},
        {"-0101", {0x02, 0x02, 0xFE, 0xFF}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.serialHex);
        const Bytes cert = objtest::MakeCert(key, "Subject", c.serialHex);
        std::vector<uint8_t> serial, subject, issuer;
        ASSERT_EQ(Cert_GetIssuerSubjectSerial(cert, &serial, &subject, &issuer), 0u);
        EXPECT_EQ(serial, c.der);
        // The names as they stand in the certificate.
        const unsigned char* p = cert.data();
        X509* x = d2i_X509(nullptr, &p, static_cast<long>(cert.size()));
        // Starting from null makes i2d_X509_NAME allocate the buffer, which is why it is released
        // with OPENSSL_free below.
        unsigned char* enc = nullptr;
        const int n = i2d_X509_NAME(X509_get_subject_name(x), &enc);
        EXPECT_EQ(subject, Bytes(enc, enc + n));
        EXPECT_EQ(issuer, subject);  // self-signed
        OPENSSL_free(enc);
        X509_free(x);
    }
    std::vector<uint8_t> serial, subject, issuer;
    // These bytes are well-formed DER, a sequence holding the integer 1, but not a certificate.
    EXPECT_EQ(Cert_GetIssuerSubjectSerial(Bytes{0x30, 0x03, 0x02, 0x01, 0x01}, &serial, &subject, &issuer),
              PKLIB_ERR_NO_MEMORY);
    // An undecodable certificate still gets its default list, with empty values.
    const Bytes junk{1, 2, 3};
    uint32_t length = 0;
    ASSERT_EQ(BuildDefaultCertTemplate(2, "K", junk, nullptr, &length), 0u);
    Bytes buffer(length);
    // The length from the first call serves as the room for this one. The undecodable bytes still
    // go unchanged into CKA_VALUE.
    ASSERT_EQ(BuildDefaultCertTemplate(2, "K", junk, buffer.data(), &length), 0u);
    const auto p = Parse(buffer);
    EXPECT_TRUE(p.Find(CKA_SERIAL_NUMBER)->empty());
    EXPECT_TRUE(p.Find(CKA_ISSUER)->empty());
    EXPECT_EQ(*p.Find(CKA_VALUE), junk);
}

TEST(CertificateValues, DerIntegerLengthForms)
{
    // Lengths up to 127 take one byte, up to 255 take 81 and one byte, and up to 65535 take 82 and
    // two bytes, high byte first. For example, 300 is 0x012C and gives 02 82 01 2C.
    struct Case {
        uint32_t n;
        Bytes header;
    } cases[] = {
        {1, {0x02, 0x01}},
        {127, {0x02, 0x7F}},
        {128, {0x02, 0x81, 0x80}},
        {200, {0x02, 0x81, 0xC8}},
        {255, {0x02, 0x81, 0xFF}},
        {256, {0x02, 0x82, 0x01, 0x00}},
        {300, {0x02, 0x82, 0x01, 0x2C}},
        {65535, {0x02, 0x82, 0xFF, 0xFF}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.n);
        const Bytes content(c.n, 0x5A);
        uint32_t total = 0;
        std::vector<uint8_t> out;
        // With true the encoder reports the total size and writes nothing, so the output must
        // still be empty here.
        ASSERT_EQ(DerEncodeInteger(true, &out, &total, content.data(), c.n), 0u);
        EXPECT_EQ(total, c.header.size() + c.n);
        EXPECT_TRUE(out.empty());
        ASSERT_EQ(DerEncodeInteger(false, &out, &total, content.data(), c.n), 0u);
        ASSERT_EQ(out.size(), total);
        EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(c.header.size())), c.header);
    }
    // One byte more than the two length bytes can express, and so refused.
    const Bytes big(65536, 1);
    uint32_t total = 0;
    std::vector<uint8_t> out;
    EXPECT_EQ(DerEncodeInteger(false, &out, &total, big.data(), 65536), PKLIB_ERR_ATTR_MISSING);
    ASSERT_EQ(DerEncodeInteger(false, &out, &total, Bytes{0x01, 0x23}.data(), 2), 0u);
    EXPECT_EQ(out, (Bytes{0x02, 0x02, 0x01, 0x23}));
}

// ---------------------------------------------------------------- on the token

using objtest::ObjectsTest;

TEST_F(ObjectsTest, FreeNamesAreDrawnAndCountedByObject)
{
    std::string name;
    ASSERT_EQ(FindFreeObjectFileName(0, kPklibTypeData, false, &name), 0u);
    EXPECT_EQ(ObjectFilePrefixOf(name), std::string(kPublicDataPrefix));
    // The nine extra characters are the dash and eight hex digits.
    EXPECT_EQ(name.size(), std::strlen(kPublicDataPrefix) + 9);
    // Type 4 is always private; other types have no names.
    EXPECT_EQ(FindFreeObjectFileName(0, kPklibTypeSecret, false, &name), PKLIB_FAILURE);
    EXPECT_EQ(FindFreeObjectFileName(0, kPklibTypeCert, false, &name), PKLIB_FAILURE);

    // 256 objects of a kind fill it, whatever their numbers; a journal name
    // beside its file is the same object.
    std::vector<std::string> listed;
    // Multiplying spreads the numbers far beyond 0 to 255, which shows that the limit counts
    // objects and does not look at their numbers.
    for (uint32_t i = 0; i < kObjectFileNumbers; ++i)
        listed.push_back(MakeSecretKeyFileName(i * 7919));
    // The list now has 257 names but still 256 objects. Removing one other file below leaves 255,
    // and a name can be drawn again even though the journal is still listed.
    listed.push_back(JournalName(listed[3]));
    EXPECT_EQ(FindFreeFileName(listed, kSecretKeyPrefix, &name), static_cast<uint32_t>(CKR_DEVICE_MEMORY));
    listed.erase(listed.begin() + 17);
    ASSERT_EQ(FindFreeFileName(listed, kSecretKeyPrefix, &name), 0u);
    EXPECT_EQ(std::find(listed.begin(), listed.end(), name), listed.end());
    // A journal alone (its file was deleted in a replacement) still holds its
    // name and counts.
    listed = {JournalName(MakeSecretKeyFileName(5))};
    // One draw that happens to miss the held name would prove little, so the draw is repeated.
    for (int i = 0; i < 50; ++i) {
        ASSERT_EQ(FindFreeFileName(listed, kSecretKeyPrefix, &name), 0u);
        EXPECT_NE(name, MakeSecretKeyFileName(5));
    }

    // Creating through the entry point with 256 of a kind writes nothing.
    for (uint32_t i = 0; i < kObjectFileNumbers; ++i)
        ASSERT_EQ(Dev_CreateFile(m_probe, MakeSecretKeyFileName(i).c_str(), 1, 1, 1, 1), 0u) << i;
    // The files are compared as a whole afterwards, so a journal or partial file left by the
    // refused creation would show up. The handle starts at 5 to show that the failure sets it to
    // 0.
    const auto before = Files();
    ASSERT_EQ(Login(), 0u);
    const List secret = objtest::SecretList("s", Bytes(16, 1));
    PklibObjectDesc desc{CKO_SECRET_KEY, secret.data(), secret.size()};
    uint32_t h = 5;
    EXPECT_EQ(PKLib_CreateObject(1, &h, &desc), static_cast<uint32_t>(CKR_DEVICE_MEMORY));
    EXPECT_EQ(h, 0u);
    EXPECT_EQ(Files(), before);
}

TEST_F(ObjectsTest, ADestroyedObjectsNameIsNotTakenAgain)
{
    ASSERT_EQ(Login(), 0u);
    const uint32_t h = Create(CKO_DATA, objtest::DataList("first", false));
    const auto names = Files();
    ASSERT_EQ(PKLib_DestroyObject(1, h), 0u);
    // Every round destroys its own object, so the first object's name is free on the token each
    // time and still must not come back.
    for (int i = 0; i < 20; ++i) {
        const uint32_t n = Create(CKO_DATA, objtest::DataList("next", false));
        for (const std::string& f : Files()) {
            // The saved names include CSPInfo.bin, which stays on the token throughout, so it has
            // to be left out of the comparison.
            if (f != "CSPInfo.bin") {
                EXPECT_EQ(std::find(names.begin(), names.end(), f), names.end()) << f;
            }
        }
        ASSERT_EQ(PKLib_DestroyObject(1, n), 0u);
    }
}

}  // namespace
