// Key values for wrapping and unwrapping: the wrap value of each key type,
// an RSA private key as the wrapped blob byte for byte, secret keys from
// unwrapped data per type with their refusals, private keys from blobs that
// are whole, cut short, malformed or of another type, and the marks an
// unwrapped key carries.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "newpkcs11/source/object/obj_keyvalue.h"
#include "newpkcs11/source/object/obj_object.h"
#include "newpkcs11/source/talvo_pkcs11.h"
#include "tests/attribute/test_attrs.h"
#include "tests/misc/asn1_test_util.h"
#include "tests/object/test_material.h"

namespace {

// Byte i is i * 7 + 1 modulo 256, so the data starts 01 08 0F 16. As 7 is odd, no value repeats
// within 256 bytes, and a slice taken from the wrong end or offset cannot compare equal to the
// right one.
Bytes Pattern(size_t length)
{
    Bytes b(length);
    for (size_t i = 0; i < length; ++i)
        b[i] = static_cast<uint8_t>(i * 7 + 1);
    return b;
}

// The template of a new object as unwrapping builds it: the defaults of
// class and type merged with the caller's attributes.
ObjectPtr Unwrapping(CK_U32 cls, CK_U32 keyType, Attrs extra = Attrs())
{
    Attrs a = std::move(extra);
    // The class goes in as a caller's attribute as well as an argument. The key type is passed
    // only as an argument, so a case can put a different CKA_KEY_TYPE in extra and get a template
    // that disagrees with the type it was built for.
    a.ULong(CKA_CLASS, cls);
    ObjectPtr out;
    // EXPECT rather than ASSERT, because a fatal assertion needs a function returning void.
    EXPECT_EQ(CKR_OK, Object_Create(a.Data(), a.Count(), kOpUnwrap, cls, keyType, &out));
    return out;
}

// Just the eight components, without class or key type: that is enough for RsaPrivKey_ToPkcs8,
// which the tests call on a template made from these alone.
Attrs RsaPrivateAttrs()
{
    return Attrs()
        .Bytes(CKA_MODULUS, material::kModulus)
        .Bytes(CKA_PUBLIC_EXPONENT, material::kPublicExponent)
        .Bytes(CKA_PRIVATE_EXPONENT, material::kPrivateExponent)
        .Bytes(CKA_PRIME_1, material::kPrime1)
        .Bytes(CKA_PRIME_2, material::kPrime2)
        .Bytes(CKA_EXPONENT_1, material::kExponent1)
        .Bytes(CKA_EXPONENT_2, material::kExponent2)
        .Bytes(CKA_COEFFICIENT, material::kCoefficient);
}

// The components in the order in which the blob holds them. The table keeps addresses and reads no
// value while it is being initialised, so it does not depend on the material constants being
// constructed first.
const std::vector<std::pair<CK_U32, const Bytes*>> kRsaParts = {
    {CKA_MODULUS, &material::kModulus},         {CKA_PUBLIC_EXPONENT, &material::kPublicExponent},
    {CKA_PRIVATE_EXPONENT, &material::kPrivateExponent}, {CKA_PRIME_1, &material::kPrime1},
    {CKA_PRIME_2, &material::kPrime2},          {CKA_EXPONENT_1, &material::kExponent1},
    {CKA_EXPONENT_2, &material::kExponent2},    {CKA_COEFFICIENT, &material::kCoefficient},
};

// The material key's blob, built through RsaPrivKey_ToPkcs8.
Bytes RsaBlob(const Attrs& source)
{
    Attrs a = source;
    TemplatePtr t = TemplateOf(a);
    uint8_t* blob = nullptr;
    CK_U32 size = 0;
    EXPECT_EQ(CKR_OK, RsaPrivKey_ToPkcs8(t.get(), &blob, &size, 0));
    // The bytes are copied out before the release, and KeyValue_Free gets the same size that the
    // encoder reported.
    Bytes out(blob, blob + size);
    KeyValue_Free(blob, size);
    return out;
}

// True only for a single non-zero byte. An empty value and one of several bytes both read as
// false, so where the exact stored form matters the tests compare ValueOf with the expected bytes
// instead.
bool BoolOf(const AttributeTemplate* t, CK_U32 type)
{
    const Bytes v = ValueOf(t, type);
    return v.size() == 1 && v[0] != 0;
}

TEST(WrapValue, EachKeyTypeGivesItsValue)
{
    using Getter = CK_RV32 (*)(const AttributeTemplate*, uint8_t**, CK_U32*, uint8_t);
    // The getters share one signature, so one loop can check them all. The last row sends a DES3
    // key through SecretKey_GetWrapValue and expects the same 24 bytes as the direct call.
    struct Case {
        const char* what;
        CK_U32 keyType;
        Getter get;
        size_t length;
    };
    const Case cases[] = {
        {"generic secret", CKK_GENERIC_SECRET, GenericSecret_GetWrapValue, 40},
        {"DES", CKK_DES, Des_GetWrapValue, 8},
        {"CDMF", CKK_CDMF, Des_GetWrapValue, 8},
        {"DES3", CKK_DES3, Des3_GetWrapValue, 24},
        {"SSF33", CKK_SSF33, Ssf33_GetWrapValue, 16},
        {"SCB2", CKK_SCB2, Scb2_GetWrapValue, 32},
        {"through the shared name", CKK_DES3, SecretKey_GetWrapValue, 24},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes value = Pattern(c.length);
        ObjectPtr key = Unwrapping(CKO_SECRET_KEY, c.keyType, Attrs().Bytes(CKA_VALUE, value));
        // The pointer holds its own address: a value that is neither NULL nor anything an
        // allocator could return. A length-only call that wrote either of those to the buffer
        // would therefore be noticed.
        uint8_t* sentinel = reinterpret_cast<uint8_t*>(&sentinel);
        uint8_t* buffer = sentinel;
        CK_U32 length = 0;
        ASSERT_EQ(CKR_OK, c.get(key->tmpl, &buffer, &length, kKeyValueLengthOnly));
        EXPECT_EQ(c.length, length);
        EXPECT_EQ(sentinel, buffer) << "length-only allocates nothing";
        // The second call must replace the sentinel with a block of its own, which is compared and
        // then released with the reported length.
        ASSERT_EQ(CKR_OK, c.get(key->tmpl, &buffer, &length, 0));
        EXPECT_EQ(value, Bytes(buffer, buffer + length));
        KeyValue_Free(buffer, length);
    }
    // The default empty value is no value.
    ObjectPtr empty = Unwrapping(CKO_SECRET_KEY, CKK_GENERIC_SECRET);
    // Two kinds of refusal are kept apart: a key with nothing to wrap gives CKR_KEY_NOT_WRAPPABLE,
    // while a missing template or length pointer gives CKR_FUNCTION_FAILED.
    uint8_t* buffer = nullptr;
    CK_U32 length = 0;
    EXPECT_EQ(CKR_KEY_NOT_WRAPPABLE, SecretKey_GetWrapValue(empty->tmpl, &buffer, &length, 0));
    EXPECT_EQ(CKR_FUNCTION_FAILED, SecretKey_GetWrapValue(nullptr, &buffer, &length, 0));
    EXPECT_EQ(CKR_FUNCTION_FAILED, SecretKey_GetWrapValue(empty->tmpl, &buffer, nullptr, 0));
}

TEST(WrapValue, RsaPrivateKeyBlobByteForByte)
{
    using material::kCoefficient, material::kExponent1, material::kExponent2, material::kModulus,
        material::kPrime1, material::kPrime2, material::kPrivateExponent, material::kPublicExponent;
    // The lengths add up from the inside. The inner sequence holds 3 (version) + 131 (modulus) + 5
    // (public exponent) + 131 (private exponent) + 5 * 66 = 600 bytes, 0x258. With its 4-byte
    // header that is 604, 0x25C, in the octet string. The outer sequence holds 3 + 15 + 608 + 2 =
    // 628, 0x274, and its header makes 632. The closing 05 00 lies inside the outer sequence,
    // after the octet string. Components are written as stored, with no 00 added in front.
    const Bytes want = Cat({Hex("30 82 02 74 02 01 00"),
                            Hex("30 0D 06 09 2A 86 48 86 F7 0D 01 01 01 05 00"), Hex("04 82 02 5C"),
                            Hex("30 82 02 58 02 01 00 02 81 80"), kModulus, Hex("02 03"), kPublicExponent,
                            Hex("02 81 80"), kPrivateExponent, Hex("02 40"), kPrime1, Hex("02 40"), kPrime2,
                            Hex("02 40"), kExponent1, Hex("02 40"), kExponent2, Hex("02 40"), kCoefficient,
                            Hex("05 00")});
    // The length bytes above are fixed text, so they hold only while the material key keeps its
    // component sizes. This stops the test before the byte comparison if a size changes.
    ASSERT_EQ(632u, want.size());
    EXPECT_EQ(want, RsaBlob(RsaPrivateAttrs()));

    Attrs a = RsaPrivateAttrs();
    TemplatePtr t = TemplateOf(a);
    CK_U32 size = 0;
    uint8_t* untouched = nullptr;
    // The length-only call must report the size of the full encoding, 632, without producing a
    // block.
    ASSERT_EQ(CKR_OK, RsaPrivKey_ToPkcs8(t.get(), &untouched, &size, kKeyValueLengthOnly));
    EXPECT_EQ(632u, size);
    EXPECT_EQ(nullptr, untouched);

    // Without any one of the eight components there is no blob.
    for (const auto& [type, value] : kRsaParts) {
        SCOPED_TRACE(type);
        Attrs partial;
        for (const auto& [t2, v2] : kRsaParts) {
            // Leaves out exactly one component per round, so each of the eight is shown to be
            // required on its own.
            if (t2 != type)
                partial.Bytes(t2, *v2);
        }
        TemplatePtr p = TemplateOf(partial);
        // Set to NULL afresh in each round, so the check below shows that the failing call handed
        // out no partial block.
        uint8_t* blob = nullptr;
        EXPECT_EQ(CKR_FUNCTION_FAILED, RsaPrivKey_ToPkcs8(p.get(), &blob, &size, 0));
        EXPECT_EQ(nullptr, blob);
    }
}

TEST(UnwrapSecret, PerTypeConversions)
{
    const Bytes data24 = Pattern(24);
    const Bytes data16 = Pattern(16);
    // One row is one call of SecretKey_FromUnwrappedData. The value and valueLen columns are
    // compared only when rv is CKR_OK; a refused row is checked for an unchanged template instead.
    struct Case {
        const char* what;
        CK_U32 keyType;
        Attrs extra;  // caller attributes besides the class
        Bytes data;
        // Which end of longer data supplies the key: for DES from 16 bytes, false takes bytes 0 to
        // 7 and true takes bytes 8 to 15.
        bool fromTail;
        CK_RV32 rv;
        Bytes value;       // CKA_VALUE afterwards
        CK_U32 valueLen;   // CKA_VALUE_LEN afterwards; 0xFFFFFFFF: none
    };
    // The second number is a count, not an end: range(data24, 8, 16) gives bytes 8 to 23.
    auto range = [](const Bytes& b, size_t from, size_t n) { return Bytes(b.begin() + from, b.begin() + from + n); };
    constexpr CK_U32 kNone = 0xFFFFFFFFu;
    // Fixed-size types cut longer data to their size and refuse shorter data. The generic
    // conversion takes CKA_VALUE_LEN bytes, or everything when no length is asked for, and records
    // the resulting length: 24 bytes without a request leave CKA_VALUE_LEN 24. SSF33 and SCB2
    // accept a CKA_VALUE_LEN only if it equals their own size, 16 or 32, even when the data would
    // be long enough, and do not add one when it is absent.
    const Case cases[] = {
        {"DES, first 8 of 16", CKK_DES, {}, data16, false, CKR_OK, range(data16, 0, 8), kNone},
        {"DES, last 8 of 16", CKK_DES, {}, data16, true, CKR_OK, range(data16, 8, 8), kNone},
        {"DES from 7 bytes", CKK_DES, {}, Pattern(7), false, CKR_WRAPPED_KEY_INVALID, {}, kNone},
        {"CDMF", CKK_CDMF, {}, data16, false, CKR_OK, range(data16, 0, 8), kNone},
        {"DES3 from 24", CKK_DES3, {}, data24, false, CKR_OK, data24, kNone},
        {"DES3 from 8", CKK_DES3, {}, Pattern(8), false, CKR_WRAPPED_KEY_INVALID, {}, kNone},
        {"DES2 has no conversion", CKK_DES2, {}, data16, false, CKR_WRAPPED_KEY_INVALID, {}, kNone},
        {"AES has no conversion", CKK_AES, {}, data16, false, CKR_WRAPPED_KEY_INVALID, {}, kNone},
        {"generic, CKA_VALUE_LEN 16 of 24", CKK_GENERIC_SECRET, Attrs().ULong(CKA_VALUE_LEN, 16), data24, false,
         CKR_OK, range(data24, 0, 16), 16},
        {"generic, last 16 of 24", CKK_GENERIC_SECRET, Attrs().ULong(CKA_VALUE_LEN, 16), data24, true, CKR_OK,
         range(data24, 8, 16), 16},
        {"generic, CKA_VALUE_LEN 0 takes all", CKK_GENERIC_SECRET, {}, data24, false, CKR_OK, data24, 24},
        {"generic, CKA_VALUE_LEN 32 of 24", CKK_GENERIC_SECRET, Attrs().ULong(CKA_VALUE_LEN, 32), data24, false,
         CKR_ATTRIBUTE_VALUE_INVALID, {}, 32},
        {"generic, CKA_VALUE_LEN of 3 bytes", CKK_GENERIC_SECRET, Attrs().Bytes(CKA_VALUE_LEN, {16, 0, 0}), data24,
         false, CKR_ATTRIBUTE_VALUE_INVALID, {}, kNone},
        {"RC4 takes the generic conversion", CKK_RC4, {}, Pattern(10), false, CKR_OK, Pattern(10), 10},
        // No data and no length asked for: a key of no bytes is none.
        {"generic from no data", CKK_GENERIC_SECRET, {}, {}, false, CKR_WRAPPED_KEY_INVALID, {}, kNone},
        {"RC4 from no data", CKK_RC4, {}, {}, true, CKR_WRAPPED_KEY_INVALID, {}, kNone},
        {"SSF33, first 16 of 24", CKK_SSF33, {}, data24, false, CKR_OK, range(data24, 0, 16), kNone},
        {"SSF33 with CKA_VALUE_LEN 16", CKK_SSF33, Attrs().ULong(CKA_VALUE_LEN, 16), data16, false, CKR_OK, data16,
         16},
        {"SSF33 with CKA_VALUE_LEN 32", CKK_SSF33, Attrs().ULong(CKA_VALUE_LEN, 32), Pattern(32), false,
         CKR_ATTRIBUTE_VALUE_INVALID, {}, 32},
        {"SSF33 from 8", CKK_SSF33, {}, Pattern(8), false, CKR_WRAPPED_KEY_INVALID, {}, kNone},
        {"SCB2 from 32", CKK_SCB2, {}, Pattern(32), false, CKR_OK, Pattern(32), kNone},
        {"SCB2 with CKA_VALUE_LEN 16", CKK_SCB2, Attrs().ULong(CKA_VALUE_LEN, 16), Pattern(32), false,
         CKR_ATTRIBUTE_VALUE_INVALID, {}, 16},
        {"SCB2 from 31", CKK_SCB2, {}, Pattern(31), false, CKR_WRAPPED_KEY_INVALID, {}, kNone},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ObjectPtr key = Unwrapping(CKO_SECRET_KEY, c.keyType, c.extra);
        // Counted after the defaults were merged in, so the comparison sees only what the
        // conversion itself adds.
        const size_t before = Template_Count(key->tmpl);
        const Bytes data = c.data;
        ASSERT_EQ(c.rv, SecretKey_FromUnwrappedData(key->tmpl, c.keyType, data.data(),
                                                     static_cast<CK_U32>(data.size()), c.fromTail ? 1 : 0));
        if (c.rv != CKR_OK) {
            EXPECT_EQ(before, Template_Count(key->tmpl)) << "a refusal adds nothing";
            // The count alone would miss a value written into an attribute that was already there,
            // such as a default empty CKA_VALUE.
            EXPECT_TRUE(ValueOf(key->tmpl, CKA_VALUE).empty());
            continue;
        }
        EXPECT_EQ(c.value, ValueOf(key->tmpl, CKA_VALUE));
        AttributeRecord* rec = nullptr;
        // Stays at kNone when the template has no CKA_VALUE_LEN, which lets the comparison below
        // tell an absent length from any expected one. The record found still belongs to the
        // template and is not freed here.
        CK_U32 valueLen = kNone;
        if (Template_FindAttribute(key->tmpl, CKA_VALUE_LEN, &rec)) {
            ASSERT_TRUE(Attr_ReadULong(rec, &valueLen));
        }
        EXPECT_EQ(c.valueLen, valueLen);
    }
}

TEST(UnwrapSecret, TemplateNamingAnotherTypeIsInconsistent)
{
    ObjectPtr key = Unwrapping(CKO_SECRET_KEY, CKK_DES);
    // 24 bytes are enough for DES and for DES3 alike, so only the disagreement between template
    // and argument can cause the refusal.
    const Bytes data = Pattern(24);
    EXPECT_EQ(CKR_TEMPLATE_INCONSISTENT, SecretKey_FromUnwrappedData(key->tmpl, CKK_DES3, data.data(), 24, 0));
    EXPECT_TRUE(ValueOf(key->tmpl, CKA_VALUE).empty());
}

// Values that cannot be read as what they are: a key type not of 4 bytes,
// an empty boolean. Records put in as they stand (no caller's template
// could carry them).
TEST(UnwrapSecret, UnreadableTemplateValuesAreRefused)
{
    struct Case {
        const char* what;
        CK_U32 type;
        Bytes value;
    };
    // CKK_DES is 0x13, so the three bytes would match the requested type if they were padded to
    // four. The row shows that the width is checked and not just the number.
    const Case cases[] = {
        {"3-byte key type", CKA_KEY_TYPE, {0x13, 0, 0}},
        {"empty CKA_SENSITIVE", CKA_SENSITIVE, {}},
        {"empty CKA_EXTRACTABLE", CKA_EXTRACTABLE, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TemplatePtr t = NewTemplate();
        AttributeRecord* rec = nullptr;
        // The empty rows pass NULL explicitly, since data() of an empty vector may or may not be
        // NULL.
        ASSERT_EQ(CKR_OK, Attr_New(c.type, c.value.empty() ? nullptr : c.value.data(),
                                   static_cast<CK_U32>(c.value.size()), &rec));
        ASSERT_EQ(CKR_OK, Template_SetAttribute(t.get(), rec));
        // A correct length for DES, so the refusal comes from the one record in the template.
        const Bytes data = Pattern(8);
        EXPECT_EQ(CKR_ATTRIBUTE_VALUE_INVALID, SecretKey_FromUnwrappedData(t.get(), CKK_DES, data.data(), 8, 0));
        // Still just the record put in above: neither the value nor any of the marks was added
        // before the refusal.
        EXPECT_EQ(1u, Template_Count(t.get()));
    }
}

// The caller's CKA_SENSITIVE and CKA_EXTRACTABLE stay; CKA_LOCAL,
// CKA_ALWAYS_SENSITIVE and CKA_NEVER_EXTRACTABLE are FALSE whatever the
// template said.
TEST(UnwrapMarks, SecretAndPrivateKeys)
{
    // The caller's attributes and the two marks expected afterwards. Every row runs once as a DES3
    // secret key and once as an RSA private key, with the same expectations for both.
    struct Case {
        const char* what;
        Attrs caller;
        bool sensitive;
        bool extractable;
    };
    const Case cases[] = {
        {"nothing asked: not sensitive, extractable", {}, false, true},
        {"sensitive asked", Attrs().Bool(CKA_SENSITIVE, true), true, true},
        {"not extractable asked", Attrs().Bool(CKA_EXTRACTABLE, false), false, false},
        {"both asked", Attrs().Bool(CKA_SENSITIVE, true).Bool(CKA_EXTRACTABLE, false), true, false},
        {"marks claimed by the caller",
         Attrs().Bool(CKA_LOCAL, true).Bool(CKA_ALWAYS_SENSITIVE, true).Bool(CKA_NEVER_EXTRACTABLE, true), false,
         true},
    };
    // Built once, since the blob depends only on the material key and not on the row.
    const Bytes rsaBlob = RsaBlob(RsaPrivateAttrs());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (CK_U32 cls : {CKO_SECRET_KEY, CKO_PRIVATE_KEY}) {
            SCOPED_TRACE(cls);
            // A copy per class, so that CKA_PRIVATE, added for the private key, does not reach the
            // shared row.
            Attrs caller = c.caller;
            if (cls == CKO_PRIVATE_KEY)
                caller.Bool(CKA_PRIVATE, true);
            ObjectPtr key = Unwrapping(cls, cls == CKO_SECRET_KEY ? CKK_DES3 : CKK_RSA, caller);
            const Bytes data = Pattern(24);
            if (cls == CKO_SECRET_KEY) {
                ASSERT_EQ(CKR_OK, SecretKey_FromUnwrappedData(key->tmpl, CKK_DES3, data.data(), 24, 0));
            } else {
                ASSERT_EQ(CKR_OK, PrivKey_FromUnwrappedBlob(key->tmpl, CKK_RSA, rsaBlob.data(),
                                                            static_cast<CK_U32>(rsaBlob.size())));
            }
            EXPECT_EQ(c.sensitive, BoolOf(key->tmpl, CKA_SENSITIVE));
            EXPECT_EQ(c.extractable, BoolOf(key->tmpl, CKA_EXTRACTABLE));
            for (CK_U32 mark : {CKA_LOCAL, CKA_ALWAYS_SENSITIVE, CKA_NEVER_EXTRACTABLE}) {
                // Bytes{0} is one zero byte, so the mark has to be present and FALSE; a missing or
                // empty one fails here, which BoolOf would not show.
                EXPECT_EQ(Bytes{0}, ValueOf(key->tmpl, mark)) << mark;
            }
        }
    }
    // A template without the two (not one that the store builds): the
    // defaults go in.
    TemplatePtr bare = NewTemplate();
    const Bytes data = Pattern(8);
    // The template has no CKA_KEY_TYPE either. A missing type is accepted, while one that differs
    // from the argument is refused as inconsistent.
    ASSERT_EQ(CKR_OK, SecretKey_FromUnwrappedData(bare.get(), CKK_DES, data.data(), 8, 0));
    EXPECT_FALSE(BoolOf(bare.get(), CKA_SENSITIVE));
    EXPECT_TRUE(BoolOf(bare.get(), CKA_EXTRACTABLE));
}

TEST(UnwrapPrivate, RsaComponentsWithoutLeadingZeros)
{
    // DER INTEGERs carry a 00 before a first byte with the top bit set; the
    // stored components do not.
    Attrs signedParts;
    for (const auto& [type, value] : kRsaParts) {
        // Works on a copy, so the material value keeps its plain form for the comparison at the
        // end. A 128-byte component starting with 97 would go into the blob as 129 bytes starting
        // 00 97.
        Bytes v = *value;
        if (v[0] & 0x80)
            v.insert(v.begin(), 0x00);
        signedParts.Bytes(type, v);
    }
    const Bytes blob = RsaBlob(signedParts);
    ObjectPtr key = Unwrapping(CKO_PRIVATE_KEY, CKK_RSA, Attrs().Bool(CKA_PRIVATE, true));
    // An exact-size block, so the sanitizer catches a decoder that reads past the last byte.
    const HeapCopy exact(blob);
    ASSERT_EQ(CKR_OK, PrivKey_FromUnwrappedBlob(key->tmpl, CKK_RSA, exact.data(), exact.size()));
    for (const auto& [type, value] : kRsaParts) {
        EXPECT_EQ(*value, ValueOf(key->tmpl, type)) << type;
    }
}

TEST(UnwrapPrivate, DsaComponents)
{
    // Writes the length as a single byte, which in DER is valid only for contents below 128 bytes.
    // The numbers in this test are tiny to stay within that.
    auto tlv = [](uint8_t tag, const Bytes& contents) {
        return Cat({{tag, static_cast<uint8_t>(contents.size())}, contents});
    };
    // Prime, subprime and base in that order, 4 + 3 + 3 = 10 bytes of contents. 97 has its top bit
    // set and so needs the 00 in front.
    const Bytes params = tlv(0x30, Hex("02 02 00 97 02 01 0B 02 01 02"));
    const Bytes algId = tlv(0x30, Cat({Bytes(kAsn1DsaOid.begin(), kAsn1DsaOid.end()), params}));
    // Here the 00 is not needed for the sign, as 05 has its top bit clear. It must be dropped all
    // the same: CKA_VALUE is expected to be 05.
    const Bytes key = tlv(0x02, Hex("00 05"));
    // The same outer layout as the RSA blob: version, algorithm identifier, the key in an octet
    // string, and a closing 05 00.
    const Bytes inner = Cat({Hex("02 01 00"), algId, tlv(0x04, key), Hex("05 00")});
    const Bytes blob = tlv(0x30, inner);
    ObjectPtr obj = Unwrapping(CKO_PRIVATE_KEY, CKK_DSA, Attrs().Bool(CKA_PRIVATE, true));
    const HeapCopy exact(blob);
    ASSERT_EQ(CKR_OK, PrivKey_FromUnwrappedBlob(obj->tmpl, CKK_DSA, exact.data(), exact.size()));
    EXPECT_EQ(Hex("97"), ValueOf(obj->tmpl, CKA_PRIME));
    EXPECT_EQ(Hex("0B"), ValueOf(obj->tmpl, CKA_SUBPRIME));
    EXPECT_EQ(Hex("02"), ValueOf(obj->tmpl, CKA_BASE));
    EXPECT_EQ(Hex("05"), ValueOf(obj->tmpl, CKA_VALUE));
}

// Only the bytes the decryption gave are read, whatever lies beyond them in
// the caller's area; every refusal leaves the template as it was.
TEST(UnwrapPrivate, RefusedBlobs)
{
    const Bytes blob = RsaBlob(RsaPrivateAttrs());
    Bytes md5 = blob;
    // The algorithm identifier of another algorithm (MD5), same length.
    const Bytes md5Oid = Hex("06 09 2A 86 48 86 F7 0D 02 05 00");
    // Offset 9 is the 4-byte outer header, 3 bytes of version and the 2-byte header of the
    // algorithm identifier. The 11 bytes written there cover exactly the old identifier, so every
    // length in the blob stays true and only the algorithm differs.
    std::copy(md5Oid.begin(), md5Oid.end(), md5.begin() + 9);

    // A 256-byte area holding the first 256 bytes of a longer blob.
    Bytes area(blob.begin(), blob.begin() + 256);
    struct Case {
        const char* what;
        CK_U32 keyType;
        Attrs caller;
        Bytes bytes;
        // Kept apart from the size of bytes, because the caller's area can be larger than the
        // decrypted data.
        CK_U32 length;  // what the decryption gave
        CK_RV32 rv;
    };
    // In the row with length 200 the rest of a valid blob does follow in memory, so a decoder that
    // trusted the DER header's 628 instead of the length argument would succeed and fail the test.
    // The garbage row is a well-formed octet string where a sequence is expected. The CKK_EC row
    // carries a sound RSA blob, so it is refused for its type alone and with a different code.
    const Case cases[] = {
        {"the whole blob but one byte", CKK_RSA, {}, blob, static_cast<CK_U32>(blob.size() - 1), CKR_FUNCTION_FAILED},
        {"a 256-byte area of a longer blob", CKK_RSA, {}, area, 256, CKR_FUNCTION_FAILED},
        {"the whole blob, length 200", CKK_RSA, {}, blob, 200, CKR_FUNCTION_FAILED},
        {"empty", CKK_RSA, {}, Hex("00"), 0, CKR_FUNCTION_FAILED},
        {"another algorithm", CKK_RSA, {}, md5, static_cast<CK_U32>(md5.size()), CKR_FUNCTION_FAILED},
        {"an RSA blob read as DSA", CKK_DSA, {}, blob, static_cast<CK_U32>(blob.size()), CKR_FUNCTION_FAILED},
        {"garbage", CKK_RSA, {}, Hex("04 03 41 42 43"), 5, CKR_FUNCTION_FAILED},
        {"no private-key type", CKK_EC, {}, blob, static_cast<CK_U32>(blob.size()), CKR_WRAPPED_KEY_INVALID},
        {"the template names DSA", CKK_RSA, Attrs().ULong(CKA_KEY_TYPE, CKK_DSA), blob,
         static_cast<CK_U32>(blob.size()), CKR_TEMPLATE_INCONSISTENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Attrs caller = c.caller;
        caller.Bool(CKA_PRIVATE, true);
        // The template is built as RSA for the CKK_EC row too, and CKR_WRAPPED_KEY_INVALID is
        // still expected there rather than CKR_TEMPLATE_INCONSISTENT.
        ObjectPtr key = Unwrapping(CKO_PRIVATE_KEY, c.keyType == CKK_DSA ? CKK_DSA : CKK_RSA, caller);
        const size_t before = Template_Count(key->tmpl);
        const HeapCopy copy(c.bytes);
        EXPECT_EQ(c.rv, PrivKey_FromUnwrappedBlob(key->tmpl, c.keyType, copy.data(), c.length));
        EXPECT_EQ(before, Template_Count(key->tmpl));
        // Catches a component written into an attribute that already existed, which the count
        // would not show.
        EXPECT_TRUE(ValueOf(key->tmpl, CKA_PRIVATE_EXPONENT).empty());
    }
    // Every shorter prefix of the blob is refused without a read past it.
    for (size_t n = 0; n < blob.size(); ++n) {
        SCOPED_TRACE(n);
        // A new template for each length, so nothing left by one round can influence the next.
        ObjectPtr key = Unwrapping(CKO_PRIVATE_KEY, CKK_RSA, Attrs().Bool(CKA_PRIVATE, true));
        // The block ends exactly at the cut, so a read past it is caught; for n = 0 the copy still
        // owns a one-byte block but reports size 0. Lengths 0 to 631 are tried, and the full 632
        // is left out because that blob is accepted.
        const HeapCopy cut(blob, n);
        EXPECT_EQ(CKR_FUNCTION_FAILED, PrivKey_FromUnwrappedBlob(key->tmpl, CKK_RSA, cut.data(), cut.size()));
    }
}

}  // namespace
