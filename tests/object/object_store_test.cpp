// The object store without a token: create, copy and set per class with the
// rule tables' outcomes, what C_GetAttributeValue hands out, the stored form,
// and session-object numbers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "newpkcs11/source/attribute/attr_serial.h"
#include "newpkcs11/source/object/obj_object.h"
#include "newpkcs11/source/object/obj_rules.h"
#include "newpkcs11/source/session/sess_slot.h"
#include "tests/attribute/test_attrs.h"
#include "tests/object/test_material.h"

namespace {

// What C_CreateObject does before storing.
CK_RV32 Create(Attrs& a, ObjectPtr* out)
{
    // Both lookups write through these two, and any refusal returns at once, so *out is
    // dereferenced below only after Object_Create has succeeded.
    CK_U32 cls = 0;
    CK_U32 subtype = 0;
    if (CK_RV32 rv = Template_GetClassAndTypeFromArray(a.Data(), a.Count(), &cls, &subtype))
        return rv;
    if (CK_RV32 rv = Object_Create(a.Data(), a.Count(), kOpCreate, cls, subtype, out))
        return rv;
    // This check needs the finished object, with its defaults filled in. An RSA private key that
    // names no CKA_PRIVATE passes because its default is true, while a DSA key without it gets
    // CKR_TEMPLATE_INCONSISTENT. On that refusal *out still owns the object, so a set pointer
    // alone does not mean success.
    return Object_CheckPrivateKeyIsPrivate(out->get());
}

// Gives neither CKA_TOKEN nor CKA_PRIVATE, so an object made from it takes the defaults and is a
// session object. The list is returned by value, and test cases extend it by chaining more
// attributes on the end.
Attrs DataObject()
{
    return Attrs().ULong(CKA_CLASS, CKO_DATA).Str(CKA_LABEL, "data").Str(CKA_VALUE, "value bytes");
}

// Subject and value are both given because creation insists on the value: the case that leaves it
// out expects CKR_TEMPLATE_INCOMPLETE. No serial number is included, so BrowserHostSerialNumber
// can add its own.
Attrs Certificate()
{
    return Attrs()
        .ULong(CKA_CLASS, CKO_CERTIFICATE)
        .ULong(CKA_CERTIFICATE_TYPE, CKC_X_509)
        .Str(CKA_LABEL, "meCert1")
        .Bytes(CKA_SUBJECT, material::kCertificateSubject)
        .Bytes(CKA_VALUE, material::kCertificateDer);
}

Attrs RsaPublic()
{
    return Attrs()
        .ULong(CKA_CLASS, CKO_PUBLIC_KEY)
        .ULong(CKA_KEY_TYPE, CKK_RSA)
        .Str(CKA_LABEL, "meRSAKey1")
        .Bytes(CKA_MODULUS, material::kModulus)
        .Bytes(CKA_PUBLIC_EXPONENT, material::kPublicExponent);
}

// CKA_PRIVATE is left out on purpose of the cases that rely on its default, while CKA_SENSITIVE is
// true so that reading the private parts is refused. Cases that need another setting append the
// attribute again with the other value.
Attrs RsaPrivate()
{
    return Attrs()
        .ULong(CKA_CLASS, CKO_PRIVATE_KEY)
        .ULong(CKA_KEY_TYPE, CKK_RSA)
        .Str(CKA_LABEL, "meRSAKey1")
        .Bool(CKA_SENSITIVE, true)
        .Bytes(CKA_MODULUS, material::kModulus)
        .Bytes(CKA_PUBLIC_EXPONENT, material::kPublicExponent)
        .Bytes(CKA_PRIVATE_EXPONENT, material::kPrivateExponent)
        .Bytes(CKA_PRIME_1, material::kPrime1)
        .Bytes(CKA_PRIME_2, material::kPrime2)
        .Bytes(CKA_EXPONENT_1, material::kExponent1)
        .Bytes(CKA_EXPONENT_2, material::kExponent2)
        .Bytes(CKA_COEFFICIENT, material::kCoefficient);
}

// The length is a parameter so that both sides of the size rule can be tried: 24 bytes are
// accepted and 23 are refused. The fill 0x5A has four one bits, which is even parity, so a key
// need not have DES odd parity to be stored.
Attrs Des3Key(size_t length)
{
    return Attrs().ULong(CKA_CLASS, CKO_SECRET_KEY).ULong(CKA_KEY_TYPE, CKK_DES3).Fill(CKA_VALUE, length, 0x5A);
}

// The numbers have plausible sizes only: 64 bytes are 512 bits and 20 bytes are 160. A number made
// of one repeated byte is a multiple of that byte, so the prime here is not prime, and creation
// still has to accept it.
Attrs DsaPrivate(bool markPrivate)
{
    Attrs a = Attrs()
                  .ULong(CKA_CLASS, CKO_PRIVATE_KEY)
                  .ULong(CKA_KEY_TYPE, CKK_DSA)
                  .Fill(CKA_PRIME, 64, 0xC1)
                  .Fill(CKA_SUBPRIME, 20, 0xC3)
                  .Fill(CKA_BASE, 64, 0x07)
                  .Fill(CKA_VALUE, 20, 0x11);
    // Without the flag the attribute is absent, not false, so the case exercises what creation
    // does when the caller says nothing.
    if (markPrivate)
        a.Bool(CKA_PRIVATE, true);
    return a;
}

// Gives the stored form as a vector, so two states of an object can be compared with one equality
// test. Object_Serialize allocates the list and the caller owns it, hence the free after the copy.
// The check is an EXPECT because gtest's ASSERT macros cannot be used in a function that returns a
// value.
std::vector<uint8_t> Serialized(const ObjectRecord* object)
{
    uint8_t* list = nullptr;
    CK_U32 length = 0;
    EXPECT_EQ(CKR_OK, Object_Serialize(&list, &length, object));
    std::vector<uint8_t> out(list, list + length);
    std::free(list);
    return out;
}

TEST(ObjectStore, CreatePerClass)
{
    struct Case {
        const char* what;
        Attrs attrs;
        CK_RV32 expected;
    };
    // Three refusals of an attribute type are kept apart. CKA_KEY_TYPE is known but foreign to a
    // data object, giving CKR_TEMPLATE_INCONSISTENT; 0x133 is not known at all, giving
    // CKR_ATTRIBUTE_TYPE_INVALID; a type with the vendor bit set is accepted. A wrong size is a
    // fault of the value instead: a class of 8 bytes gets CKR_ATTRIBUTE_VALUE_INVALID where a
    // CK_U32 is expected, as does a boolean of two bytes.
    Case cases[] = {
        {"data object", DataObject(), CKR_OK},
        {"data object with a key attribute", DataObject().ULong(CKA_KEY_TYPE, CKK_RSA), CKR_TEMPLATE_INCONSISTENT},
        {"no class", Attrs().Str(CKA_LABEL, "x"), CKR_TEMPLATE_INCOMPLETE},
        {"class of 8 bytes", Attrs().Zeros(CKA_CLASS, 8), CKR_ATTRIBUTE_VALUE_INVALID},
        {"certificate", Certificate(), CKR_OK},
        {"certificate without its value",
         Attrs()
             .ULong(CKA_CLASS, CKO_CERTIFICATE)
             .ULong(CKA_CERTIFICATE_TYPE, CKC_X_509)
             .Bytes(CKA_SUBJECT, material::kCertificateSubject),
         CKR_TEMPLATE_INCOMPLETE},
        {"attribute certificate type", Certificate().ULong(CKA_CERTIFICATE_TYPE, CKC_X_509_ATTR_CERT),
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"RSA public key", RsaPublic(), CKR_OK},
        {"RSA public key without modulus",
         Attrs().ULong(CKA_CLASS, CKO_PUBLIC_KEY).ULong(CKA_KEY_TYPE, CKK_RSA).Bytes(CKA_PUBLIC_EXPONENT, {1, 0, 1}),
         CKR_TEMPLATE_INCOMPLETE},
        {"RSA private key: private by default", RsaPrivate(), CKR_OK},
        {"RSA private key made public", RsaPrivate().Bool(CKA_PRIVATE, false), CKR_TEMPLATE_INCONSISTENT},
        {"DSA private key without CKA_PRIVATE", DsaPrivate(false), CKR_TEMPLATE_INCONSISTENT},
        {"DSA private key marked private", DsaPrivate(true), CKR_OK},
        {"triple DES key", Des3Key(24), CKR_OK},
        {"triple DES key of 23 bytes", Des3Key(23), CKR_ATTRIBUTE_VALUE_INVALID},
        {"public key of an unknown type",
         Attrs().ULong(CKA_CLASS, CKO_PUBLIC_KEY).ULong(CKA_KEY_TYPE, CKK_X9_42_DH), CKR_ATTRIBUTE_VALUE_INVALID},
        {"unknown attribute type", DataObject().Bytes(0x133, {1}), CKR_ATTRIBUTE_TYPE_INVALID},
        {"vendor attribute", DataObject().Bytes(CKA_VENDOR_DEFINED | 7, {1, 2}), CKR_OK},
        {"boolean of two bytes", DataObject().Bytes(CKA_TOKEN, {1, 0}), CKR_ATTRIBUTE_VALUE_INVALID},
        {"NULL value with a length", DataObject().NullWithLength(CKA_APPLICATION, 4), CKR_ATTRIBUTE_VALUE_INVALID},
        {"never-extractable given", RsaPrivate().Bool(CKA_NEVER_EXTRACTABLE, false), CKR_ATTRIBUTE_READ_ONLY},
    };
    // The loop variable is not const because Create takes its list as a non-const reference. Each
    // case starts with an empty ObjectPtr, so no object carries over from the case before.
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        ObjectPtr object;
        EXPECT_EQ(c.expected, Create(c.attrs, &object));
    }
}

// The caller's attributes in array order, then the class defaults not
// given, then the common defaults.
TEST(ObjectStore, CreatedListOrder)
{
    // No CKA_VALUE is given, which a data object allows. CKA_TOKEN is given ahead of the label, so
    // the test can tell whether a supplied attribute keeps its place or is moved among the
    // defaults.
    Attrs a = Attrs().ULong(CKA_CLASS, CKO_DATA).Bool(CKA_TOKEN, true).Str(CKA_LABEL, "L");
    ObjectPtr object;
    ASSERT_EQ(CKR_OK, Create(a, &object));
    const std::vector<uint8_t> list = Serialized(object.get());
    std::vector<CK_U32> types;
    ByteReader reader(list);
    SerializedRecord record;
    // Any step other than kRecord ends the loop, the end of the list as well as a malformed
    // record. A torn list therefore shows up as too few types in the comparison below.
    while (SerializedTemplate_Next(&reader, &record) == SerialStep::kRecord)
        types.push_back(record.type);
    // The first three are the caller's, CKA_VALUE and CKA_APPLICATION are filled in for the class,
    // and the last two are common defaults. CKA_TOKEN must appear once only, at the caller's
    // position.
    const std::vector<CK_U32> expected = {CKA_CLASS,       CKA_TOKEN,      CKA_LABEL,  CKA_VALUE,
                                          CKA_APPLICATION, CKA_MODIFIABLE, CKA_PRIVATE};
    EXPECT_EQ(types, expected);
}

TEST(ObjectStore, CopyPerClass)
{
    struct Case {
        const char* what;
        Attrs source;
        Attrs changes;
        CK_RV32 expected;
    };
    // Copying is looser than setting: restating the class with its present value and moving the
    // object to the token are accepted here, while SetPerClass expects CKR_ATTRIBUTE_READ_ONLY for
    // both. Sensitivity may not be lowered, and CKA_EXTRACTABLE may go from its default to false.
    Case cases[] = {
        {"data object, new label", DataObject(), Attrs().Str(CKA_LABEL, "copy"), CKR_OK},
        {"data object, class restated", DataObject(), Attrs().ULong(CKA_CLASS, CKO_DATA), CKR_OK},
        {"data object, class changed", DataObject(), Attrs().ULong(CKA_CLASS, CKO_CERTIFICATE),
         CKR_ATTRIBUTE_READ_ONLY},
        {"data object to the token", DataObject(), Attrs().Bool(CKA_TOKEN, true), CKR_OK},
        {"certificate, new value", Certificate(), Attrs().Bytes(CKA_VALUE, {0x30, 0x00}), CKR_ATTRIBUTE_READ_ONLY},
        {"certificate, new id", Certificate(), Attrs().Bytes(CKA_ID, {9}), CKR_OK},
        {"RSA public key, new modulus", RsaPublic(), Attrs().Bytes(CKA_MODULUS, {0xC5}), CKR_ATTRIBUTE_READ_ONLY},
        {"private key made non-sensitive", RsaPrivate(), Attrs().Bool(CKA_SENSITIVE, false),
         CKR_ATTRIBUTE_READ_ONLY},
        {"private key made public", RsaPrivate(), Attrs().Bool(CKA_PRIVATE, false), CKR_TEMPLATE_INCONSISTENT},
        {"secret key made unextractable", Des3Key(24), Attrs().Bool(CKA_EXTRACTABLE, false), CKR_OK},
        {"unknown attribute", DataObject(), Attrs().Bytes(0x133, {1}), CKR_ATTRIBUTE_TYPE_INVALID},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        ObjectPtr source;
        // ASSERT, because a case whose source cannot be created would pass a null object to the
        // serializer and the copy below.
        ASSERT_EQ(CKR_OK, Create(c.source, &source));
        const std::vector<uint8_t> before = Serialized(source.get());
        ObjectPtr copy;
        CK_RV32 rv = Object_Copy(c.changes.Data(), c.changes.Count(), source.get(), &copy);
        // Runs the same final check as Create, and only after a successful copy, since otherwise
        // there may be no object to look at. The case compares rv, so it sees the refusal of
        // whichever step came first.
        if (rv == CKR_OK)
            rv = Object_CheckPrivateKeyIsPrivate(copy.get());
        EXPECT_EQ(c.expected, rv);
        EXPECT_EQ(before, Serialized(source.get()));  // the source never changes
    }
}

TEST(ObjectStore, CopyTakesTheChanges)
{
    // A named variable is needed because Create takes a non-const reference, which a temporary
    // cannot bind to.
    Attrs data = DataObject();
    ObjectPtr source;
    ASSERT_EQ(CKR_OK, Create(data, &source));
    Attrs changes = Attrs().Str(CKA_LABEL, "copy").Bool(CKA_TOKEN, true);
    ObjectPtr copy;
    ASSERT_EQ(CKR_OK, Object_Copy(changes.Data(), changes.Count(), source.get(), &copy));
    // One change replaces an attribute the caller had set and the other overrides a default. The
    // label compares as four bytes, with no terminating zero stored.
    EXPECT_EQ(ValueOf(copy->tmpl, CKA_LABEL), std::vector<uint8_t>({'c', 'o', 'p', 'y'}));
    EXPECT_TRUE(Object_IsToken(copy.get()));
    // What the changes do not mention comes over from the source, and the source itself stays a
    // session object although its copy is a token object.
    EXPECT_EQ(ValueOf(copy->tmpl, CKA_VALUE), ValueOf(source->tmpl, CKA_VALUE));
    EXPECT_FALSE(Object_IsToken(source.get()));
}

TEST(ObjectStore, SetPerClass)
{
    struct Case {
        const char* what;
        Attrs object;
        Attrs changes;
        CK_RV32 expected;
    };
    // Setting CKA_CLASS is refused even when the value equals the stored one, so the attribute's
    // type decides and not whether anything would change. In the last case a valid label comes
    // before a CKA_ID that a data object cannot have; the label must stay "data" and not become
    // "ok", so the whole list has to be checked before any of it is applied.
    Case cases[] = {
        {"data label", DataObject(), Attrs().Str(CKA_LABEL, "new"), CKR_OK},
        {"data value", DataObject(), Attrs().Str(CKA_VALUE, "other"), CKR_OK},
        {"data class", DataObject(), Attrs().ULong(CKA_CLASS, CKO_DATA), CKR_ATTRIBUTE_READ_ONLY},
        {"data token flag", DataObject(), Attrs().Bool(CKA_TOKEN, true), CKR_ATTRIBUTE_READ_ONLY},
        {"data private flag", DataObject(), Attrs().Bool(CKA_PRIVATE, true), CKR_ATTRIBUTE_READ_ONLY},
        {"data id", DataObject(), Attrs().Bytes(CKA_ID, {1}), CKR_TEMPLATE_INCONSISTENT},
        {"unknown type", DataObject(), Attrs().Bytes(0x133, {1}), CKR_ATTRIBUTE_TYPE_INVALID},
        {"NULL value with a length", DataObject(), Attrs().NullWithLength(CKA_LABEL, 3), CKR_ATTRIBUTE_VALUE_INVALID},
        {"certificate value", Certificate(), Attrs().Bytes(CKA_VALUE, {0x30, 0x00}), CKR_ATTRIBUTE_READ_ONLY},
        {"certificate id", Certificate(), Attrs().Bytes(CKA_ID, {7}), CKR_OK},
        {"private key usage flag", RsaPrivate(), Attrs().Bool(CKA_SIGN, false), CKR_OK},
        {"private key made non-sensitive", RsaPrivate(), Attrs().Bool(CKA_SENSITIVE, false),
         CKR_ATTRIBUTE_READ_ONLY},
        {"private exponent", RsaPrivate(), Attrs().Bytes(CKA_PRIVATE_EXPONENT, {3}), CKR_ATTRIBUTE_READ_ONLY},
        {"last bad entry of two", DataObject(), Attrs().Str(CKA_LABEL, "ok").Bytes(CKA_ID, {1}),
         CKR_TEMPLATE_INCONSISTENT},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        ObjectPtr object;
        ASSERT_EQ(CKR_OK, Create(c.object, &object));
        const std::vector<uint8_t> before = Serialized(object.get());
        EXPECT_EQ(c.expected, Object_SetAttributes(object.get(), c.changes.Data(), c.changes.Count()));
        if (c.expected != CKR_OK) {
            EXPECT_EQ(before, Serialized(object.get()));  // a refusal changes nothing
        } else {
            // Guards against a call that reports success and does nothing. A new case that expects
            // CKR_OK must therefore give a value other than the stored one, as "new" differs from
            // "data".
            EXPECT_NE(before, Serialized(object.get()));
        }
    }
}

// Lengths as C_GetAttributeValue leaves them, and the one result.
struct Out {
    CK_U32 type;
    bool withBuffer;
    // Passed as ulValueLen whether or not there is a buffer. The entries without a buffer all use
    // 0.
    CK_U32 room;
};

struct GetCase {
    const char* what;
    std::vector<Out> entries;
    // Runs parallel to entries: RunGet reads lengths[i] for each entry, so both lists must have
    // the same size.
    std::vector<CK_U32> lengths;
    CK_RV32 expected;
};

// Builds one attribute array from the case and passes it in a single call, so the effect of a
// failing entry on its neighbours can be seen. Lengths are then compared entry by entry, against
// one return value for the whole array.
void RunGet(const ObjectRecord* object, const GetCase& c)
{
    SCOPED_TRACE(c.what);
    std::vector<std::vector<uint8_t>> buffers;
    std::vector<CK_ATTRIBUTE32> attrs;
    for (const Out& e : c.entries) {
        // 0xEE is a marker that makes a stray write visible. An entry without a buffer gets an
        // empty vector, for which the later comparison with the marker holds trivially.
        buffers.emplace_back(e.withBuffer ? e.room : 0, 0xEE);
        attrs.push_back({e.type, nullptr, e.room});
    }
    for (size_t i = 0; i < attrs.size(); ++i)
        attrs[i].pValue = c.entries[i].withBuffer ? buffers[i].data() : nullptr;
    EXPECT_EQ(c.expected, Object_GetAttributeValue(object, attrs.data(), static_cast<CK_U32>(attrs.size())));
    for (size_t i = 0; i < attrs.size(); ++i) {
        EXPECT_EQ(c.lengths[i], attrs[i].ulValueLen) << "entry " << i;
        // What is not handed out leaves the caller's buffer as it was.
        if (attrs[i].ulValueLen == CK_UNAVAILABLE_INFORMATION32) {
            EXPECT_EQ(std::vector<uint8_t>(buffers[i].size(), 0xEE), buffers[i]) << "entry " << i;
        }
    }
}

// The length left in an entry that is not handed out, whether the type is absent, the buffer is
// too short or the value is sensitive. The return code alone tells these apart.
constexpr CK_U32 kNone = CK_UNAVAILABLE_INFORMATION32;

TEST(ObjectStore, GetAttributeValue)
{
    Attrs data = Attrs()
                     .ULong(CKA_CLASS, CKO_DATA)
                     .Str(CKA_LABEL, "label")
                     .Fill(CKA_VALUE, 20, 0x42);
    ObjectPtr dataObject;
    ASSERT_EQ(CKR_OK, Create(data, &dataObject));
    Attrs key = RsaPrivate();
    ObjectPtr keyObject;
    ASSERT_EQ(CKR_OK, Create(key, &keyObject));
    const CK_U32 modulusLength = static_cast<CK_U32>(material::kModulus.size());

    // In the first case the label query yields 5, the absent key type yields kNone, and one byte
    // of room for a 20-byte value yields kNone and the final CKR_BUFFER_TOO_SMALL. Five bytes for
    // "label" are an exact fit and must succeed. CKA_APPLICATION was not given but exists as an
    // empty default, so it reports 0 with CKR_OK, unlike an absent type.
    const GetCase dataCases[] = {
        {"length query, absent type, short buffer",
         {{CKA_LABEL, false, 0}, {CKA_KEY_TYPE, true, 4}, {CKA_VALUE, true, 1}},
         {5, kNone, kNone},
         CKR_BUFFER_TOO_SMALL},
        {"all fit", {{CKA_LABEL, true, 5}, {CKA_VALUE, true, 64}}, {5, 20}, CKR_OK},
        {"empty value", {{CKA_APPLICATION, true, 8}}, {0}, CKR_OK},
    };
    for (const GetCase& c : dataCases)
        RunGet(dataObject.get(), c);

    // An error does not stop the call: later entries are still handled and each new error replaces
    // the last. The second and third cases end in different codes because of the order of entries,
    // not because one code outranks another. CKA_PRIME_1 shows that even a bare length query is
    // refused for a sensitive part.
    const GetCase keyCases[] = {
        {"sensitive part withheld, others filled",
         {{CKA_MODULUS, true, 256}, {CKA_PRIVATE_EXPONENT, true, 256}, {CKA_PRIME_1, false, 0}},
         {modulusLength, kNone, kNone},
         CKR_ATTRIBUTE_SENSITIVE},
        {"last error wins: absent after sensitive",
         {{CKA_PRIVATE_EXPONENT, true, 256}, {CKA_VALUE, true, 4}},
         {kNone, kNone},
         CKR_ATTRIBUTE_TYPE_INVALID},
        {"last error wins: sensitive after too small",
         {{CKA_MODULUS, true, 1}, {CKA_COEFFICIENT, true, 256}},
         {kNone, kNone},
         CKR_ATTRIBUTE_SENSITIVE},
        {"public parts", {{CKA_MODULUS, false, 0}, {CKA_KEY_TYPE, true, 4}}, {modulusLength, 4}, CKR_OK},
    };
    for (const GetCase& c : keyCases)
        RunGet(keyObject.get(), c);

    // A key that is not sensitive reveals its private parts.
    Attrs open = RsaPrivate().Bool(CKA_SENSITIVE, false);
    ObjectPtr openKey;
    ASSERT_EQ(CKR_OK, Create(open, &openKey));
    // A length query is enough here, since for the sensitive key the same kind of query gave kNone
    // and CKR_ATTRIBUTE_SENSITIVE.
    RunGet(openKey.get(), {"not sensitive", {{CKA_PRIVATE_EXPONENT, false, 0}},
                           {static_cast<CK_U32>(material::kPrivateExponent.size())}, CKR_OK});
}

// In a recognised browser host the serial number is handed out as the
// contents of its DER INTEGER, read only within the stored value.
TEST(ObjectStore, BrowserHostSerialNumber)
{
    struct Case {
        const char* what;
        std::vector<uint8_t> stored;
        std::vector<uint8_t> handedOut;
    };
    // In 02 82 00 01 AA the byte 82 announces two length bytes, 00 01 make a length of 1, and AA
    // is handed out. Three length bytes are the most that are followed: with four the result is
    // empty, although the contents are there. FF FF FF claims 16777215 bytes of a six-byte value,
    // so it also gives nothing. A value that cannot be read this way yields length 0 with CKR_OK,
    // not an error.
    const Case cases[] = {
        {"short form", {0x02, 0x02, 0x01, 0x00}, {0x01, 0x00}},
        {"one length byte, not shortest", {0x02, 0x81, 0x02, 0x01, 0x00}, {0x01, 0x00}},
        {"two length bytes", {0x02, 0x82, 0x00, 0x01, 0xAA}, {0xAA}},
        {"three length bytes", {0x02, 0x83, 0x00, 0x00, 0x01, 0xAA}, {0xAA}},
        {"trailing bytes ignored", {0x02, 0x01, 0x07, 0xFF}, {0x07}},
        {"other tag", {0x04, 0x02, 0x01, 0x00}, {}},
        {"length past the stored value", {0x02, 0x05, 0x01, 0x00}, {}},
        {"long length past the stored value", {0x02, 0x83, 0xFF, 0xFF, 0xFF, 0x01}, {}},
        {"indefinite length", {0x02, 0x80, 0x01, 0x00, 0x00}, {}},
        {"four length bytes", {0x02, 0x84, 0x00, 0x00, 0x00, 0x01, 0xAA}, {}},
        {"length bytes cut off", {0x02, 0x82, 0x00}, {}},
        {"tag only", {0x02}, {}},
    };
    // The host flag is global and not part of the object, so it affects any read made while it is
    // set.
    const uint8_t savedHost = g_hostIsNetscape;
    g_hostIsNetscape = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Attrs cert = Certificate().Bytes(CKA_SERIAL_NUMBER, c.stored);
        ObjectPtr object;
        ASSERT_EQ(CKR_OK, Create(cert, &object));
        CK_ATTRIBUTE32 query{CKA_SERIAL_NUMBER, nullptr, 0};
        ASSERT_EQ(CKR_OK, Object_GetAttributeValue(object.get(), &query, 1));
        EXPECT_EQ(c.stored.size(), query.ulValueLen);  // the query reports the whole stored value
        // Sized by the whole stored value, as the query reported it. The contents are shorter than
        // that, so room is never the reason for an empty result.
        std::vector<uint8_t> buffer(c.stored.size(), 0xEE);
        CK_ATTRIBUTE32 get{CKA_SERIAL_NUMBER, buffer.data(), static_cast<CK_U32>(buffer.size())};
        ASSERT_EQ(CKR_OK, Object_GetAttributeValue(object.get(), &get, 1));
        // ASSERT, because ulValueLen is used as an offset into the buffer on the next line; a
        // value such as kNone would run far past its end.
        ASSERT_EQ(c.handedOut.size(), get.ulValueLen);
        EXPECT_EQ(c.handedOut, std::vector<uint8_t>(buffer.begin(), buffer.begin() + get.ulValueLen));
    }
    g_hostIsNetscape = savedHost;
}

TEST(ObjectStore, StoredForm)
{
    // Of a type stored twice the later record wins.
    const std::vector<uint8_t> twice = {0x03, 0, 0, 0, 1, 0, 0, 0, 'a', 0x03, 0, 0, 0, 1, 0, 0, 0, 'b'};
    ObjectPtr object(Object_New());
    ASSERT_EQ(CKR_OK, Object_Deserialize(object.get(), twice.data(), static_cast<CK_U32>(twice.size())));
    EXPECT_EQ(Template_Count(object->tmpl), 1u);
    EXPECT_EQ(ValueOf(object->tmpl, CKA_LABEL), std::vector<uint8_t>({'b'}));

    // A list read back lists its records in the reverse order.
    Attrs data = DataObject();
    ObjectPtr created;
    ASSERT_EQ(CKR_OK, Create(data, &created));
    const std::vector<uint8_t> first = Serialized(created.get());
    ObjectPtr read(Object_New());
    ASSERT_EQ(CKR_OK, Object_Deserialize(read.get(), first.data(), static_cast<CK_U32>(first.size())));
    // Compared through the reversed order, so the test fixes the positions as well as the set of
    // types. Code that depends on list order cannot assume that a stored object comes back as it
    // was created.
    std::vector<CK_U32> order = TypesOf(created->tmpl);
    std::reverse(order.begin(), order.end());
    EXPECT_EQ(TypesOf(read->tmpl), order);

    // Malformed lists from the token: refused, nothing read past them,
    // nothing kept.
    const std::vector<std::vector<uint8_t>> malformed = {
        {0x03, 0, 0},                                      // header cut off
        {0x03, 0, 0, 0, 5, 0, 0, 0, 'a'},                  // value runs past the end
        {0x03, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 'a'},      // a length that would wrap
        {0x00, 0, 0, 0, 4, 0, 0, 0, 1, 0, 0, 0, 0x03, 0},  // a good record, then a torn one
    };
    for (const auto& list : malformed) {
        ObjectPtr cell(Object_New());
        EXPECT_EQ(CKR_FUNCTION_FAILED, Object_Deserialize(cell.get(), list.data(), static_cast<CK_U32>(list.size())));
        EXPECT_EQ(Template_Count(cell->tmpl), 0u);
    }
}

// Puts sessions straight into the global slot table, without opening them through the API. The
// table outlives a test, so TearDown empties every slot; otherwise objects left there would shift
// the numbers the next test expects.
class SessionNumbers : public testing::Test {
protected:
    void TearDown() override
    {
        for (SlotEntry& entry : g_slotTable)
            entry.sessions.clear();
    }
    // The handle serves as the key in the slot's table, so a test should use each pair of slot and
    // number once. The returned pointer does not own the session: the table does, and the pointer
    // is good until TearDown clears it.
    SessionRecord* AddSession(CK_U32 slotIndex, CK_U32 number)
    {
        SessionPtr session(new SessionRecord());
        session->handle = Session_MakeHandle(slotIndex, number);
        session->slot = &g_slotTable[slotIndex];
        SessionRecord* raw = session.get();
        g_slotTable[slotIndex].sessions.emplace(raw->handle, std::move(session));
        return raw;
    }
    // Asks the allocator directly and adds no object, so a test can see which number would come
    // next.
    static CK_U32 Next()
    {
        CK_U32 n = 0;
        EXPECT_EQ(CKR_OK, Handle_Allocate(&n));
        return n;
    }
};

TEST_F(SessionNumbers, UniqueAcrossSessionsAndSlots)
{
    SessionRecord* a = AddSession(0, 1);
    SessionRecord* b = AddSession(0, 2);
    // Has the same session number as the first session but sits in another slot. Its first object
    // still gets 3, so numbers are counted over all slots together.
    SessionRecord* other = AddSession(2, 1);
    CK_U32 n = 0;
    ASSERT_EQ(CKR_OK, Session_AddObject(a, &n, ObjectPtr(Object_New())));
    EXPECT_EQ(n, 1u);
    ASSERT_EQ(CKR_OK, Session_AddObject(b, &n, ObjectPtr(Object_New())));
    EXPECT_EQ(n, 2u);
    ASSERT_EQ(CKR_OK, Session_AddObject(other, &n, ObjectPtr(Object_New())));
    EXPECT_EQ(n, 3u);
    ASSERT_EQ(CKR_OK, Session_AddObject(a, &n, ObjectPtr(Object_New())));
    EXPECT_EQ(n, 4u);
    // A freed number below the highest is not taken while higher ones are free.
    ASSERT_TRUE(ObjectList_Remove(a->objects, 1));
    // The numbers in use are now 2, 3 and 4. The next one follows the highest, giving 5 and not
    // the freed 1.
    EXPECT_EQ(Next(), 5u);
}

TEST_F(SessionNumbers, ReuseOnlyAtTheTop)
{
    SessionRecord* a = AddSession(0, 1);
    SessionRecord* b = AddSession(3, 1);
    // Takes every number up to the limit by filling the lists directly, even ones in the first
    // session and odd ones in the second, which is in another slot. The allocator must look
    // through both to find that nothing is left.
    for (CK_U32 n = 1; n <= kSessionObjectNumberMax; ++n)
        (n % 2 == 0 ? a : b)->objects.emplace(n, ObjectPtr(Object_New()));
    CK_U32 n = 0;
    EXPECT_EQ(CKR_SESSION_COUNT, Session_AddObject(a, &n, ObjectPtr(Object_New())));
    ASSERT_TRUE(ObjectList_Remove(b->objects, 5));
    ASSERT_TRUE(ObjectList_Remove(a->objects, 8));
    // 5 was freed in one session and 8 in the other. With the highest number still in use, the
    // lower of the two gaps is given out.
    EXPECT_EQ(Next(), 5u);
}

}  // namespace
