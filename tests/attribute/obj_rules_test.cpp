/*
 * Exercises the object rules: which attributes a PKCS#11 class and key or certificate type accept
 * in an operation, which ones must be present, which defaults are added and which values may be
 * read back. Single-record cases go from a table row through a fresh template into the class
 * check, and the expected return code is compared. Later tests feed whole templates through the
 * checks, the defaults, the merge and the serialiser in the order that creating an object uses.
 * The expected results rest on the switch bytes 1, 0, 1, 1, which the SwitchBytes test pins.
 */
#include "newpkcs11/source/object/obj_rules.h"

#include "newpkcs11/source/attribute/attr_serial.h"
#include "newpkcs11/source/object/obj_engine.h"
#include "tests/attribute/test_attrs.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using Types = std::vector<CK_U32>;

// Encodes a number as the four little-endian bytes that a CK_U32 attribute value holds here, so
// U(1000) gives E8 03 00 00. Values of another length have to be built with N.
Bytes U(CK_U32 v)
{
    uint8_t b[4];
    StoreU32LE(b, v);
    return {b[0], b[1], b[2], b[3]};
}
// One-byte value, mainly for boolean attributes. It takes a number rather than a bool so that a
// row can also pass something that is neither 0 nor 1, such as the sensitive value 2.
Bytes B(uint8_t v)
{
    return {v};
}
// Value of n equal bytes, for rows where the length matters more than the content. The default
// 0x11 is not zero, and it has two bits set, so its parity is even: the 16-byte DES2 row is
// accepted with it only because the parity switch is off.
Bytes N(size_t n, uint8_t fill = 0x11)
{
    // The parentheses select the count-and-fill constructor. Braces would select the
    // initializer-list one, which takes the two numbers as elements.
    return Bytes(n, fill);
}

// One row for Judge. The rows are filled by position, so the order of the fields must not change
// without the tables. The sub field holds a key type or a certificate type, or kNone for a class
// that has neither, and mask holds the bit of the one operation under test.
struct Case {
    const char* what;
    CK_U32 cls;
    CK_U32 sub;
    CK_U32 mask;
    CK_U32 type;
    Bytes value;
    CK_RV32 want;
};

// Judges one record, built directly so that malformed shapes reach the rule.
CK_RV32 Judge(const Case& c)
{
    // A fresh template for each row keeps an earlier record from influencing the verdict.
    TemplatePtr t = NewTemplate();
    AttributeRecord* rec = nullptr;
    // EXPECT is used because the ASSERT macros return without a value and so do not compile in a
    // function that returns a code. An empty value passes length 0 and whatever data() gives for
    // an empty vector.
    EXPECT_EQ(Attr_New(c.type, c.value.data(), static_cast<CK_U32>(c.value.size()), &rec), CKR_OK);
    // The record is not freed here after it has gone into the template, whereas SwitchBytes, which
    // never puts its record in one, frees it itself.
    EXPECT_EQ(Template_SetAttribute(t.get(), rec), CKR_OK);
    // The verdict depends on the class, subtype and operation passed in, not on a class stored in
    // the template, which holds nothing but this one record.
    return Template_CheckAttributeByClass(t.get(), rec, c.cls, c.sub, c.mask);
}

void RunCases(const std::vector<Case>& cases)
{
    // A failed row does not stop the loop, so one run shows each row that deviates, named by its
    // trace text.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Judge(c), c.want);
    }
}

// Short names keep the table rows readable. The tests tell the refusals apart: kRO when the
// operation may not supply the attribute, kInc when the attribute does not belong to the object,
// kBad for a wrong value or an unsupported class or type, and kMissing when a required attribute
// is absent.
constexpr CK_RV32 kOk = CKR_OK;
constexpr CK_RV32 kRO = CKR_ATTRIBUTE_READ_ONLY;
constexpr CK_RV32 kBad = CKR_ATTRIBUTE_VALUE_INVALID;
constexpr CK_RV32 kInc = CKR_TEMPLATE_INCONSISTENT;
constexpr CK_RV32 kMissing = CKR_TEMPLATE_INCOMPLETE;
// Stands in the subtype position for classes without a key or certificate type.
// ClassAndTypeFromArray expects the same value back for a data object, so it is part of the tested
// behaviour and not just a filler.
constexpr CK_U32 kNone = 0xFFFFFFFFu;

// Covers the attributes shared by objects, then data objects and certificates. Pairs of rows
// differ in one field to show what decides: the token flag passes in a copy but not in a set, and
// an ID is accepted on an X.509 certificate but is inconsistent on data or on a vendor certificate
// type.
TEST(ObjRules, CommonDataAndCertificateChecks)
{
    // The four last rows use a label, which is fine on a data object, to show that an unsupported
    // class or key type gives kBad whatever the attribute. For certificate types, 1 and 2 are
    // refused as values although they are four bytes long, 0x80000005 passes, and a three-byte
    // value fails on its length.
    RunCases({
        {"class in set", CKO_DATA, kNone, kOpSet, CKA_CLASS, U(0), kRO},
        {"class in copy", CKO_DATA, kNone, kOpCopy, CKA_CLASS, U(0), kRO},
        {"class in create", CKO_DATA, kNone, kOpCreate, CKA_CLASS, U(0), kOk},
        {"token in copy", CKO_DATA, kNone, kOpCopy, CKA_TOKEN, B(1), kOk},
        {"token in set", CKO_DATA, kNone, kOpSet, CKA_TOKEN, B(1), kRO},
        {"modifiable in set", CKO_DATA, kNone, kOpSet, CKA_MODIFIABLE, B(0), kRO},
        {"label in set", CKO_DATA, kNone, kOpSet, CKA_LABEL, N(3), kOk},
        {"id on data", CKO_DATA, kNone, kOpCreate, CKA_ID, N(3), kInc},
        {"object id in set", CKO_DATA, kNone, kOpSet, CKA_OBJECT_ID, N(3), kOk},
        {"subject on data", CKO_DATA, kNone, kOpSet, CKA_SUBJECT, N(3), kInc},
        {"x509 value in set", CKO_CERTIFICATE, CKC_X_509, kOpSet, CKA_VALUE, N(3), kRO},
        {"x509 subject in copy", CKO_CERTIFICATE, CKC_X_509, kOpCopy, CKA_SUBJECT, N(3), kRO},
        {"x509 id in set", CKO_CERTIFICATE, CKC_X_509, kOpSet, CKA_ID, N(3), kOk},
        {"x509 issuer in set", CKO_CERTIFICATE, CKC_X_509, kOpSet, CKA_ISSUER, N(3), kOk},
        {"x509 serial in set", CKO_CERTIFICATE, CKC_X_509, kOpSet, CKA_SERIAL_NUMBER, N(3), kOk},
        {"x509 type in copy", CKO_CERTIFICATE, CKC_X_509, kOpCopy, CKA_CERTIFICATE_TYPE, U(0), kRO},
        {"x509 type in create", CKO_CERTIFICATE, CKC_X_509, kOpCreate, CKA_CERTIFICATE_TYPE, U(0), kOk},
        {"attribute certificate type", CKO_CERTIFICATE, 1, kOpCreate, CKA_CERTIFICATE_TYPE, U(1), kBad},
        {"WTLS certificate type", CKO_CERTIFICATE, 2, kOpCreate, CKA_CERTIFICATE_TYPE, U(2), kBad},
        {"vendor certificate type", CKO_CERTIFICATE, 0x80000005u, kOpCreate, CKA_CERTIFICATE_TYPE,
         U(0x80000005u), kOk},
        {"short certificate type", CKO_CERTIFICATE, 0x80000005u, kOpCreate, CKA_CERTIFICATE_TYPE, N(3, 0), kBad},
        {"other certificate: value in set", CKO_CERTIFICATE, 0x80000005u, kOpSet, CKA_VALUE, N(3), kOk},
        {"other certificate: id", CKO_CERTIFICATE, 0x80000005u, kOpSet, CKA_ID, N(3), kInc},
        {"hardware feature", CKO_HW_FEATURE, kNone, kOpCreate, CKA_LABEL, N(1), kBad},
        {"unlisted class", 7, kNone, kOpCreate, CKA_LABEL, N(1), kBad},
        {"X9.42 DH public key", CKO_PUBLIC_KEY, CKK_X9_42_DH, kOpCreate, CKA_LABEL, N(1), kBad},
        {"unlisted secret key type", CKO_SECRET_KEY, 0x80000003u, kOpCreate, CKA_LABEL, N(1), kBad},
    });
    // Doubling the value visits one operation bit at a time, from 1 up to and including kOpUnwrap.
    // An operation added above that bit would need a new upper bound here.
    for (CK_U32 op = 1; op <= kOpUnwrap; op <<= 1) {
        SCOPED_TRACE(op);
        // An attribute type in the vendor range, with the high bit set, is accepted for each of
        // these operations, even though its two-byte value has no meaning to the rules.
        EXPECT_EQ(Judge({"vendor type", CKO_DATA, kNone, op, 0x80000001u, N(2), kOk}), kOk);
    }
}

// Covers both halves of a key pair, since the same attribute can be judged differently on each. EC
// parameters, for instance, may be given when creating a private key, while an EC point on it is
// inconsistent. A DSA prime is read-only when generating a private key, but a DH prime is accepted
// there.
TEST(ObjRules, PublicAndPrivateKeyChecks)
{
    // The two short names tell the halves apart in the rows. A row also needs the right key type
    // beside them, because CKA_VALUE may be set on an RSA private key but not on a DSA one.
    const CK_U32 pub = CKO_PUBLIC_KEY, priv = CKO_PRIVATE_KEY;
    // Modulus bits must lie between 512 and 2048 and be a multiple of 8: 1000 is 125 * 8 and
    // passes, 1004 leaves 4 over, and 504 and 2056 are multiples but out of range. The 65-byte DSA
    // prime gives kRO in a copy and kBad in a create, so the operation is judged before the
    // length. Sensitive may be set to TRUE but not back, and extractable to FALSE but not back; an
    // empty value for either is kBad.
    RunCases({
        {"modulus in create", pub, CKK_RSA, kOpCreate, CKA_MODULUS, N(4), kOk},
        {"modulus in generate", pub, CKK_RSA, kOpGenerate, CKA_MODULUS, N(4), kRO},
        {"modulus bits 1004", pub, CKK_RSA, kOpGenerate, CKA_MODULUS_BITS, U(1004), kBad},
        {"modulus bits 1000 (a multiple of 8)", pub, CKK_RSA, kOpGenerate, CKA_MODULUS_BITS, U(1000), kOk},
        {"modulus bits 2056", pub, CKK_RSA, kOpGenerate, CKA_MODULUS_BITS, U(2056), kBad},
        {"modulus bits 504", pub, CKK_RSA, kOpGenerate, CKA_MODULUS_BITS, U(504), kBad},
        {"modulus bits 512", pub, CKK_RSA, kOpGenerate, CKA_MODULUS_BITS, U(512), kOk},
        {"modulus bits 2048", pub, CKK_RSA, kOpGenerate, CKA_MODULUS_BITS, U(2048), kOk},
        {"modulus bits of 8 bytes", pub, CKK_RSA, kOpGenerate, CKA_MODULUS_BITS, N(8, 0), kBad},
        {"modulus bits in create", pub, CKK_RSA, kOpCreate, CKA_MODULUS_BITS, U(1024), kRO},
        {"public exponent in generate", pub, CKK_RSA, kOpGenerate, CKA_PUBLIC_EXPONENT, N(3), kOk},
        {"sensitive on a public key", pub, CKK_RSA, kOpCreate, CKA_SENSITIVE, B(1), kInc},
        {"decrypt on a public key", pub, CKK_RSA, kOpCreate, CKA_DECRYPT, B(1), kInc},
        {"encrypt in set", pub, CKK_RSA, kOpSet, CKA_ENCRYPT, B(0), kOk},
        {"value of an RSA public key in set", pub, CKK_RSA, kOpSet, CKA_VALUE, N(3), kOk},
        {"key type in set", pub, CKK_RSA, kOpSet, CKA_KEY_TYPE, U(0), kRO},
        {"key type in copy", pub, CKK_RSA, kOpCopy, CKA_KEY_TYPE, U(0), kRO},
        {"key type in create", pub, CKK_RSA, kOpCreate, CKA_KEY_TYPE, U(0), kOk},
        {"local in create", pub, CKK_RSA, kOpCreate, CKA_LOCAL, B(1), kRO},
        {"start date in set", pub, CKK_EC, kOpSet, CKA_START_DATE, N(8), kOk},
        {"subject in set", pub, CKK_DSA, kOpSet, CKA_SUBJECT, N(8), kOk},
        {"DSA prime of 72 bytes", pub, CKK_DSA, kOpCreate, CKA_PRIME, N(72), kOk},
        {"DSA prime of 65 bytes", pub, CKK_DSA, kOpCreate, CKA_PRIME, N(65), kBad},
        {"DSA prime of 136 bytes", pub, CKK_DSA, kOpCreate, CKA_PRIME, N(136), kBad},
        {"DSA prime of 56 bytes", pub, CKK_DSA, kOpGenerate, CKA_PRIME, N(56), kBad},
        {"DSA prime, wrong length, in copy", pub, CKK_DSA, kOpCopy, CKA_PRIME, N(65), kRO},
        {"DSA subprime of 20 bytes", pub, CKK_DSA, kOpCreate, CKA_SUBPRIME, N(20), kOk},
        {"DSA subprime of 21 bytes", pub, CKK_DSA, kOpCreate, CKA_SUBPRIME, N(21), kBad},
        {"DSA value bits", pub, CKK_DSA, kOpCreate, CKA_VALUE_BITS, U(0), kInc},
        {"DSA private prime in generate", priv, CKK_DSA, kOpGenerate, CKA_PRIME, N(64), kRO},
        {"KEA prime of any length", pub, CKK_KEA, kOpCreate, CKA_PRIME, N(3), kOk},
        {"DH private value bits", priv, CKK_DH, kOpCreate, CKA_VALUE_BITS, U(0), kRO},
        {"DH private prime in generate", priv, CKK_DH, kOpGenerate, CKA_PRIME, N(8), kOk},
        {"EC point of a private key", priv, CKK_EC, kOpCreate, CKA_EC_POINT, N(8), kInc},
        {"EC params of a private key", priv, CKK_EC, kOpCreate, CKA_EC_PARAMS, N(8), kOk},
        {"EC point of a public key in set", pub, CKK_EC, kOpSet, CKA_EC_POINT, N(8), kRO},
        {"sensitive TRUE in set", priv, CKK_RSA, kOpSet, CKA_SENSITIVE, B(1), kOk},
        {"sensitive FALSE in set", priv, CKK_RSA, kOpSet, CKA_SENSITIVE, B(0), kRO},
        {"sensitive 2 in set", priv, CKK_RSA, kOpSet, CKA_SENSITIVE, B(2), kRO},
        {"empty sensitive in set", priv, CKK_RSA, kOpSet, CKA_SENSITIVE, {}, kBad},
        {"sensitive FALSE in create", priv, CKK_RSA, kOpCreate, CKA_SENSITIVE, B(0), kOk},
        {"sensitive FALSE in derive", priv, CKK_RSA, kOpDerive, CKA_SENSITIVE, B(0), kRO},
        {"extractable FALSE in set", priv, CKK_RSA, kOpSet, CKA_EXTRACTABLE, B(0), kOk},
        {"extractable TRUE in set", priv, CKK_RSA, kOpSet, CKA_EXTRACTABLE, B(1), kRO},
        {"extractable TRUE in generate", priv, CKK_RSA, kOpGenerate, CKA_EXTRACTABLE, B(1), kOk},
        {"empty extractable in create", priv, CKK_RSA, kOpCreate, CKA_EXTRACTABLE, {}, kBad},
        {"sign FALSE in set", priv, CKK_RSA, kOpSet, CKA_SIGN, B(0), kOk},
        {"key type of a private key in set", priv, CKK_RSA, kOpSet, CKA_KEY_TYPE, U(0), kRO},
        {"never extractable in create", priv, CKK_RSA, kOpCreate, CKA_NEVER_EXTRACTABLE, B(0), kRO},
        {"always sensitive in create", priv, CKK_RSA, kOpCreate, CKA_ALWAYS_SENSITIVE, B(0), kRO},
        {"encrypt on a private key", priv, CKK_RSA, kOpCreate, CKA_ENCRYPT, B(1), kInc},
        {"verify on a private key", priv, CKK_RSA, kOpCreate, CKA_VERIFY, B(1), kInc},
        {"value of an RSA private key in set", priv, CKK_RSA, kOpSet, CKA_VALUE, N(3), kOk},
        {"value of a DSA private key in set", priv, CKK_DSA, kOpSet, CKA_VALUE, N(3), kRO},
        {"private exponent in copy", priv, CKK_RSA, kOpCopy, CKA_PRIVATE_EXPONENT, N(3), kRO},
    });
}

// Covers the length rules for secret keys, which are set separately for the value itself and for
// CKA_VALUE_LEN. The two can differ: an RC4 value of 256 bytes is accepted, yet a requested length
// of 256 is refused and 255 is the largest one that passes here.
TEST(ObjRules, SecretKeyChecks)
{
    // Derived secret keys are looser than private keys: sensitive FALSE passes in a derive here,
    // while the same row for an RSA private key gives kRO.
    const CK_U32 s = CKO_SECRET_KEY;
    // A bad length does not give the same code for each attribute: 20 bytes of AES value give
    // kBad, but an AES value length of 20 gives kInc. Fixed-length keys accept just their own size
    // as a length, so DES takes 8 and refuses 16. The DES value of 0x03 bytes has two bits set in
    // each byte, so it passes only while the parity switch is off. An empty value is fine for RC2
    // but not for CAST.
    RunCases({
        {"DES value of 7 bytes", s, CKK_DES, kOpCreate, CKA_VALUE, N(7), kBad},
        {"DES value of even parity (parity off)", s, CKK_DES, kOpCreate, CKA_VALUE, N(8, 0x03), kOk},
        {"DES value in set", s, CKK_DES, kOpSet, CKA_VALUE, N(8), kRO},
        {"DES value length 8", s, CKK_DES, kOpCreate, CKA_VALUE_LEN, U(8), kOk},
        {"DES value length 16", s, CKK_DES, kOpCreate, CKA_VALUE_LEN, U(16), kBad},
        {"DES value length in copy", s, CKK_DES, kOpCopy, CKA_VALUE_LEN, U(8), kRO},
        {"DES2 value of 16 bytes", s, CKK_DES2, kOpCreate, CKA_VALUE, N(16), kOk},
        {"DES2 value length 8", s, CKK_DES2, kOpUnwrap, CKA_VALUE_LEN, U(8), kBad},
        {"DES3 value length 5", s, CKK_DES3, kOpCreate, CKA_VALUE_LEN, U(5), kBad},
        {"DES3 value length 24", s, CKK_DES3, kOpCreate, CKA_VALUE_LEN, U(24), kOk},
        {"DES3 value of 16 bytes", s, CKK_DES3, kOpCreate, CKA_VALUE, N(16), kBad},
        {"IDEA value length in generate", s, CKK_IDEA, kOpGenerate, CKA_VALUE_LEN, U(16), kInc},
        {"IDEA value length in create", s, CKK_IDEA, kOpCreate, CKA_VALUE_LEN, U(16), kInc},
        {"SKIPJACK value of 20 bytes", s, CKK_SKIPJACK, kOpCreate, CKA_VALUE, N(20), kOk},
        {"BATON value of 20 bytes", s, CKK_BATON, kOpCreate, CKA_VALUE, N(20), kBad},
        {"JUNIPER value of 40 bytes", s, CKK_JUNIPER, kOpCreate, CKA_VALUE, N(40), kOk},
        {"AES value length 20", s, CKK_AES, kOpGenerate, CKA_VALUE_LEN, U(20), kInc},
        {"AES value length 24", s, CKK_AES, kOpGenerate, CKA_VALUE_LEN, U(24), kOk},
        {"AES value length in set", s, CKK_AES, kOpSet, CKA_VALUE_LEN, U(16), kInc},
        {"AES value of 24 bytes", s, CKK_AES, kOpCreate, CKA_VALUE, N(24), kOk},
        {"AES value of 20 bytes", s, CKK_AES, kOpCreate, CKA_VALUE, N(20), kBad},
        {"RC4 value of 256 bytes", s, CKK_RC4, kOpCreate, CKA_VALUE, N(256), kOk},
        {"RC4 value length 256", s, CKK_RC4, kOpGenerate, CKA_VALUE_LEN, U(256), kBad},
        {"RC4 value length 255", s, CKK_RC4, kOpGenerate, CKA_VALUE_LEN, U(255), kOk},
        {"RC4 value length in create", s, CKK_RC4, kOpCreate, CKA_VALUE_LEN, U(16), kRO},
        {"RC2 empty value", s, CKK_RC2, kOpCreate, CKA_VALUE, {}, kOk},
        {"RC2 value of 129 bytes", s, CKK_RC2, kOpCreate, CKA_VALUE, N(129), kBad},
        {"RC5 value length 255", s, CKK_RC5, kOpDerive, CKA_VALUE_LEN, U(255), kOk},
        {"CAST empty value", s, CKK_CAST, kOpCreate, CKA_VALUE, {}, kBad},
        {"CAST3 value length 9", s, CKK_CAST3, kOpGenerate, CKA_VALUE_LEN, U(9), kBad},
        {"CAST128 value of 16 bytes", s, CKK_CAST128, kOpCreate, CKA_VALUE, N(16), kOk},
        {"CDMF value length in derive", s, CKK_CDMF, kOpDerive, CKA_VALUE_LEN, U(8), kRO},
        {"CDMF value length in generate", s, CKK_CDMF, kOpGenerate, CKA_VALUE_LEN, U(8), kOk},
        {"generic value length in create", s, CKK_GENERIC_SECRET, kOpCreate, CKA_VALUE_LEN, U(16), kRO},
        {"generic value length in generate", s, CKK_GENERIC_SECRET, kOpGenerate, CKA_VALUE_LEN, U(12345), kOk},
        {"generic value length in unwrap", s, CKK_GENERIC_SECRET, kOpUnwrap, CKA_VALUE_LEN, U(16), kOk},
        {"generic value length of 2 bytes", s, CKK_GENERIC_SECRET, kOpGenerate, CKA_VALUE_LEN, N(2, 0), kBad},
        {"generic value of any length", s, CKK_GENERIC_SECRET, kOpCreate, CKA_VALUE, N(1000), kOk},
        {"SSF33 value of 32 bytes", s, CKK_SSF33, kOpCreate, CKA_VALUE, N(32), kBad},
        {"SSF33 value of 16 bytes", s, CKK_SSF33, kOpCreate, CKA_VALUE, N(16), kOk},
        {"SSF33 value length 16", s, CKK_SSF33, kOpGenerate, CKA_VALUE_LEN, U(16), kOk},
        {"SCB2 value of 16 bytes", s, CKK_SCB2, kOpCreate, CKA_VALUE, N(16), kBad},
        {"SCB2 value of 32 bytes", s, CKK_SCB2, kOpCreate, CKA_VALUE, N(32), kOk},
        {"SCB2 value length 16", s, CKK_SCB2, kOpGenerate, CKA_VALUE_LEN, U(16), kBad},
        {"encrypt FALSE in set", s, CKK_AES, kOpSet, CKA_ENCRYPT, B(0), kOk},
        {"sign recover", s, CKK_AES, kOpSet, CKA_SIGN_RECOVER, B(0), kInc},
        {"subject", s, CKK_AES, kOpCreate, CKA_SUBJECT, N(3), kInc},
        {"sensitive FALSE in derive", s, CKK_AES, kOpDerive, CKA_SENSITIVE, B(0), kOk},
        {"sensitive FALSE in copy", s, CKK_AES, kOpCopy, CKA_SENSITIVE, B(0), kRO},
        {"extractable TRUE in derive", s, CKK_AES, kOpDerive, CKA_EXTRACTABLE, B(1), kOk},
        {"extractable TRUE in set", s, CKK_AES, kOpSet, CKA_EXTRACTABLE, B(1), kRO},
        {"key type in set", s, CKK_AES, kOpSet, CKA_KEY_TYPE, U(CKK_AES), kRO},
        {"local", s, CKK_AES, kOpCreate, CKA_LOCAL, B(1), kRO},
        {"derive in set", s, CKK_AES, kOpSet, CKA_DERIVE, B(1), kOk},
    });
}

// The build switches change what the rules accept; the engine takes them as
// an argument so that other builds can be checked here.
TEST(ObjRules, SwitchBytes)
{
    // Like Case, with the switch bytes added. By position, the second byte turns on the DES parity
    // check, the third allows changes to usage flags, and the fourth allows CKA_VALUE_LEN where
    // the key type fixes the length. The first byte is 1 in each row.
    struct SwitchCase {
        const char* what;
        ObjSwitches switches;
        CK_U32 cls, sub, mask, type;
        Bytes value;
        CK_RV32 want;
    };
    // Each group changes one switch from the build's 1, 0, 1, 1 and includes rows that must not
    // react to it: with usage flags off a label can still be set, and with value length off AES
    // still takes a length. For parity, 0x01 has one bit set and passes, 0x03 has two and fails.
    // The DES3 row spoils just byte 23, the last of 24, so a check that stops early would be
    // caught.
    const SwitchCase cases[] = {
        {"usage flags off: set", {1, 0, 0, 1}, CKO_SECRET_KEY, CKK_AES, kOpSet, CKA_ENCRYPT, B(0), kRO},
        {"usage flags off: create", {1, 0, 0, 1}, CKO_SECRET_KEY, CKK_AES, kOpCreate, CKA_ENCRYPT, B(0), kOk},
        {"usage flags off: public", {1, 0, 0, 1}, CKO_PUBLIC_KEY, CKK_RSA, kOpSet, CKA_VERIFY, B(0), kRO},
        {"usage flags off: private", {1, 0, 0, 1}, CKO_PRIVATE_KEY, CKK_RSA, kOpSet, CKA_SIGN_RECOVER, B(0), kRO},
        {"usage flags off: label", {1, 0, 0, 1}, CKO_PRIVATE_KEY, CKK_RSA, kOpSet, CKA_LABEL, B(0), kOk},
        {"value length off: DES", {1, 0, 1, 0}, CKO_SECRET_KEY, CKK_DES, kOpCreate, CKA_VALUE_LEN, U(8), kInc},
        {"value length off: SCB2", {1, 0, 1, 0}, CKO_SECRET_KEY, CKK_SCB2, kOpGenerate, CKA_VALUE_LEN, U(32), kInc},
        {"value length off: generic unwrap", {1, 0, 1, 0}, CKO_SECRET_KEY, CKK_GENERIC_SECRET, kOpUnwrap,
         CKA_VALUE_LEN, U(16), kRO},
        {"value length off: generic generate", {1, 0, 1, 0}, CKO_SECRET_KEY, CKK_GENERIC_SECRET, kOpGenerate,
         CKA_VALUE_LEN, U(16), kOk},
        {"value length off: AES", {1, 0, 1, 0}, CKO_SECRET_KEY, CKK_AES, kOpGenerate, CKA_VALUE_LEN, U(16), kOk},
        {"parity on: even bytes", {1, 1, 1, 1}, CKO_SECRET_KEY, CKK_DES, kOpCreate, CKA_VALUE, N(8, 0x03), kBad},
        {"parity on: odd bytes", {1, 1, 1, 1}, CKO_SECRET_KEY, CKK_DES, kOpCreate, CKA_VALUE, N(8, 0x01), kOk},
        {"parity on: DES3 one even byte", {1, 1, 1, 1}, CKO_SECRET_KEY, CKK_DES3, kOpCreate, CKA_VALUE,
         [] { Bytes b(24, 0x01); b[23] = 0x00; return b; }(), kBad},
        {"parity on: AES untouched", {1, 1, 1, 1}, CKO_SECRET_KEY, CKK_AES, kOpCreate, CKA_VALUE, N(16, 0), kOk},
    };
    for (const SwitchCase& c : cases) {
        SCOPED_TRACE(c.what);
        bool commonOnly = false;
        // The rule set is looked up by hand and judged directly, without a template, because the
        // template functions used elsewhere in these tests take no switches argument.
        const RuleSet* set = Rules_Find(c.cls, c.sub, &commonOnly);
        // This must end the test on failure, since the set is dereferenced below.
        ASSERT_NE(set, nullptr);
        AttributeRecord* rec = nullptr;
        ASSERT_EQ(Attr_New(c.type, c.value.data(), static_cast<CK_U32>(c.value.size()), &rec), CKR_OK);
        RuleActions actions;
        // The switches come from the row, so the build's own g_objSwitches stays untouched and
        // other tests are not affected.
        EXPECT_EQ(Rules_Judge(*set, rec, c.mask, c.switches, &actions), c.want);
        // The record was never handed to a template, so it has to be released here.
        Attr_Free(rec);
    }
    // Pins the build's own switch bytes, on which the other tables rest. Parity off lets the DES
    // value of 0x03 bytes pass, the third byte lets CKA_ENCRYPT be set, and the fourth lets a DES
    // key be created with a value length of 8. Changing one of these means changing the expected
    // codes in those rows as well.
    EXPECT_EQ(g_objSwitches[0], 1);
    EXPECT_EQ(g_objSwitches[1], 0);
    EXPECT_EQ(g_objSwitches[2], 1);
    EXPECT_EQ(g_objSwitches[3], 1);
}

// Row for the completeness check. Unlike Case it carries a whole attribute list, because what is
// tested is what the list lacks.
struct CompleteCase {
    const char* what;
    CK_U32 cls, sub, mask;
    Attrs attrs;
    CK_RV32 want;
};

// Checks that a template names what its operation requires. The requirements depend on the
// operation: creating a DES key without a value is incomplete, but generating one needs nothing,
// since its length is fixed, while generating an RC4 key needs a value length.
TEST(ObjRules, Completeness)
{
    // Builds a new list on each call, so that adding to it in one case cannot leak into another.
    // It leaves out the public exponent on purpose, which is the one thing the first RSA case
    // lacks.
    auto rsaPub = [] {
        return Attrs().ULong(CKA_CLASS, CKO_PUBLIC_KEY).ULong(CKA_KEY_TYPE, CKK_RSA).Fill(CKA_MODULUS, 8, 0xC3);
    };
    std::vector<CompleteCase> cases;
    cases.push_back({"data without class", CKO_DATA, kNone, kOpCreate, Attrs().Str(CKA_LABEL, "x"), kMissing});
    cases.push_back({"data with class", CKO_DATA, kNone, kOpCreate, Attrs().ULong(CKA_CLASS, 0), kOk});
    cases.push_back({"x509 without subject", CKO_CERTIFICATE, CKC_X_509, kOpCreate,
                     Attrs().ULong(CKA_CLASS, 1).ULong(CKA_CERTIFICATE_TYPE, 0).Str(CKA_VALUE, "der"), kMissing});
    cases.push_back({"x509 without value", CKO_CERTIFICATE, CKC_X_509, kOpCreate,
                     Attrs().ULong(CKA_CLASS, 1).ULong(CKA_CERTIFICATE_TYPE, 0).Str(CKA_SUBJECT, "s"), kMissing});
    // A copy is checked for completeness too, so the stored object's missing subject is reported
    // even though the copy itself did not remove it.
    cases.push_back({"x509 copy of an object without subject", CKO_CERTIFICATE, CKC_X_509, kOpCopy,
                     Attrs().Str(CKA_VALUE, "der"), kMissing});
    cases.push_back({"x509 complete", CKO_CERTIFICATE, CKC_X_509, kOpCreate,
                     Attrs().ULong(CKA_CLASS, 1).ULong(CKA_CERTIFICATE_TYPE, 0).Str(CKA_SUBJECT, "s").Str(CKA_VALUE, "d"),
                     kOk});
    cases.push_back({"other certificate without type", CKO_CERTIFICATE, 0x80000005u, kOpCreate,
                     Attrs().ULong(CKA_CLASS, 1), kMissing});
    cases.push_back({"RSA public without exponent", CKO_PUBLIC_KEY, CKK_RSA, kOpCreate, rsaPub(), kMissing});
    cases.push_back({"RSA public complete", CKO_PUBLIC_KEY, CKK_RSA, kOpCreate,
                     rsaPub().Bytes(CKA_PUBLIC_EXPONENT, {1, 0, 1}), kOk});
    cases.push_back({"RSA public without key type", CKO_PUBLIC_KEY, CKK_RSA, kOpCreate,
                     Attrs().ULong(CKA_CLASS, 2).Fill(CKA_MODULUS, 8, 1).Bytes(CKA_PUBLIC_EXPONENT, {3}), kMissing});
    cases.push_back({"RSA generate without modulus bits", CKO_PUBLIC_KEY, CKK_RSA, kOpGenerate,
                     Attrs().Bytes(CKA_PUBLIC_EXPONENT, {3}), kMissing});
    // Class and key type are absent here and the result is still kOk, so generating does not
    // require them, whereas creating an RSA public key without its key type is incomplete.
    cases.push_back({"RSA generate", CKO_PUBLIC_KEY, CKK_RSA, kOpGenerate,
                     Attrs().Bytes(CKA_PUBLIC_EXPONENT, {3}).ULong(CKA_MODULUS_BITS, 1024), kOk});
    cases.push_back({"RSA generate without exponent", CKO_PUBLIC_KEY, CKK_RSA, kOpGenerate,
                     Attrs().ULong(CKA_MODULUS_BITS, 1024), kMissing});
    cases.push_back({"EC private without value", CKO_PRIVATE_KEY, CKK_EC, kOpCreate,
                     Attrs().ULong(CKA_CLASS, 3).ULong(CKA_KEY_TYPE, CKK_EC).Str(CKA_EC_PARAMS, "p"), kMissing});
    // The missing attributes are reported before a forbidden one.
    cases.push_back({"DH private: missing before forbidden", CKO_PRIVATE_KEY, CKK_DH, kOpCreate,
                     Attrs().ULong(CKA_VALUE_BITS, 0), kMissing});
    // With prime, base and value present, nothing hides the forbidden value bits any more. The
    // list still has no class or key type, so their absence does not come before the kRO.
    cases.push_back({"DH private with value bits", CKO_PRIVATE_KEY, CKK_DH, kOpCreate,
                     Attrs().Str(CKA_PRIME, "p").Str(CKA_BASE, "g").Str(CKA_VALUE, "x").ULong(CKA_VALUE_BITS, 0), kRO});
    // An unwrap gets its key material from elsewhere, so the absent prime, base and value are not
    // reported and the forbidden attribute is.
    cases.push_back({"DH private unwrap with value bits", CKO_PRIVATE_KEY, CKK_DH, kOpUnwrap,
                     Attrs().ULong(CKA_VALUE_BITS, 0), kRO});
    cases.push_back({"RC4 generate without length", CKO_SECRET_KEY, CKK_RC4, kOpGenerate, Attrs(), kMissing});
    cases.push_back({"RC4 generate", CKO_SECRET_KEY, CKK_RC4, kOpGenerate, Attrs().ULong(CKA_VALUE_LEN, 16), kOk});
    cases.push_back({"DES create without value", CKO_SECRET_KEY, CKK_DES, kOpCreate,
                     Attrs().ULong(CKA_CLASS, 4).ULong(CKA_KEY_TYPE, CKK_DES), kMissing});
    cases.push_back({"DES generate", CKO_SECRET_KEY, CKK_DES, kOpGenerate, Attrs(), kOk});
    cases.push_back({"hardware feature", CKO_HW_FEATURE, kNone, kOpCreate, Attrs(), kBad});
    // The reference is not const, so that the row's list can be handed to TemplateOf.
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        TemplatePtr t = TemplateOf(c.attrs);
        // Stops here if the template could not be built. The rows with an empty list must also
        // yield a template and not a null pointer.
        ASSERT_TRUE(t);
        EXPECT_EQ(Template_CheckComplete(t.get(), c.cls, c.sub, c.mask), c.want);
    }
}

// The expect list is a subset: defaults that are added but not listed do not fail the test. An
// attribute that must not be added has to be named in absent.
struct DefaultsCase {
    const char* what;
    CK_U32 cls, sub, mask;
    std::vector<std::pair<CK_U32, Bytes>> expect;  // records that must be there
    std::vector<CK_U32> absent;
};

// Checks the records that are added to an empty template for a class, subtype and operation.
TEST(ObjRules, Defaults)
{
    const Bytes T = B(1), F = B(0), E = {};
    // The rows pick out where defaults differ between neighbours. An RSA private key starts as
    // private and a DSA one does not, and RC2 gets a value length of 0 where SCB2 gets none.
    // Modulus bits are added when generating an RSA public key but not when creating one. An X.509
    // certificate gets no class or certificate type, so those have to come from the caller.
    const std::vector<DefaultsCase> cases = {
        {"data", CKO_DATA, kNone, kOpCreate,
         {{CKA_CLASS, U(0)}, {CKA_APPLICATION, E}, {CKA_VALUE, E}, {CKA_TOKEN, F}, {CKA_PRIVATE, F},
          {CKA_MODIFIABLE, T}, {CKA_LABEL, E}},
         {}},
        {"x509", CKO_CERTIFICATE, CKC_X_509, kOpCreate,
         {{CKA_ID, E}, {CKA_ISSUER, E}, {CKA_SERIAL_NUMBER, E}},
         {CKA_CLASS, CKA_CERTIFICATE_TYPE}},
        {"RSA public, create", CKO_PUBLIC_KEY, CKK_RSA, kOpCreate,
         {{CKA_CLASS, U(2)}, {CKA_KEY_TYPE, U(0)}, {CKA_ENCRYPT, F}, {CKA_VERIFY, T}, {CKA_WRAP, T},
          {CKA_LOCAL, F}, {CKA_DERIVE, F}},
         {CKA_MODULUS_BITS}},
        {"RSA public, generate", CKO_PUBLIC_KEY, CKK_RSA, kOpGenerate, {{CKA_MODULUS_BITS, U(0)}}, {}},
        {"RSA private", CKO_PRIVATE_KEY, CKK_RSA, kOpCreate,
         {{CKA_CLASS, U(3)}, {CKA_PRIVATE, T}, {CKA_SENSITIVE, F}, {CKA_EXTRACTABLE, T}, {CKA_SIGN, T},
          {CKA_DECRYPT, F}, {CKA_NEVER_EXTRACTABLE, F}},
         {}},
        {"DSA private", CKO_PRIVATE_KEY, CKK_DSA, kOpCreate, {{CKA_PRIVATE, F}, {CKA_KEY_TYPE, U(1)}}, {}},
        {"DH private", CKO_PRIVATE_KEY, CKK_DH, kOpCreate, {{CKA_VALUE_BITS, U(0)}, {CKA_KEY_TYPE, U(2)}}, {}},
        {"EC public", CKO_PUBLIC_KEY, CKK_EC, kOpCreate, {{CKA_EC_PARAMS, E}, {CKA_EC_POINT, E}}, {}},
        {"RC2", CKO_SECRET_KEY, CKK_RC2, kOpCreate,
         {{CKA_CLASS, U(4)}, {CKA_KEY_TYPE, U(CKK_RC2)}, {CKA_VALUE_LEN, U(0)}, {CKA_ENCRYPT, T}, {CKA_DECRYPT, T},
          {CKA_SIGN, T}, {CKA_VERIFY, T}, {CKA_WRAP, T}, {CKA_UNWRAP, T}, {CKA_EXTRACTABLE, T},
          {CKA_SENSITIVE, F}, {CKA_LOCAL, F}},
         {}},
        {"SCB2", CKO_SECRET_KEY, CKK_SCB2, kOpCreate, {{CKA_KEY_TYPE, U(CKK_SCB2)}, {CKA_VALUE, E}},
         {CKA_VALUE_LEN}},
        {"hardware feature", CKO_HW_FEATURE, kNone, kOpCreate, {{CKA_TOKEN, F}, {CKA_LABEL, E}}, {CKA_CLASS}},
    };
    for (const DefaultsCase& c : cases) {
        SCOPED_TRACE(c.what);
        TemplatePtr t = NewTemplate();
        // The hardware feature row expects kOk here, although the other checks refuse that class.
        // It receives common defaults such as token and label, but no class.
        ASSERT_EQ(Template_AddDefaults(t.get(), c.cls, c.sub, c.mask), CKR_OK);
        for (const auto& [type, value] : c.expect) {
            SCOPED_TRACE(type);
            AttributeRecord* rec = nullptr;
            // The lookup must succeed before the record's pointer is read below, so a miss ends
            // the test.
            ASSERT_TRUE(Template_FindAttribute(t.get(), type, &rec));
            EXPECT_EQ(ValueOf(t.get(), type), value);
            // A default without content must have a null pointer, not just a length of zero, which
            // comparing the bytes alone would not show.
            if (value.empty()) {
                EXPECT_EQ(rec->pValue, nullptr);
            }
        }
        for (CK_U32 type : c.absent) {
            AttributeRecord* rec = nullptr;
            EXPECT_FALSE(Template_FindAttribute(t.get(), type, &rec)) << type;
        }
    }
    // A key type without rules inside a supported class is an error, unlike the unsupported
    // hardware feature class above, which still gets its common defaults.
    TemplatePtr t = NewTemplate();
    EXPECT_EQ(Template_AddDefaults(t.get(), CKO_PUBLIC_KEY, CKK_X9_42_DH, kOpCreate), kBad);
}

// The object store's create: defaults, the caller's records, checks,
// completeness over the caller's records, merge; then the stored list.
TEST(ObjRules, CreatedDataObjectSerialisesInTheDocumentedOrder)
{
    Attrs a;
    a.ULong(CKA_CLASS, CKO_DATA).Bool(CKA_TOKEN, true).Str(CKA_LABEL, "l");
    CK_U32 cls = 0, sub = 0;
    // The class and subtype are read from the caller's raw array first, because each later step
    // needs them. For a data object the subtype becomes kNone.
    ASSERT_EQ(Template_GetClassAndTypeFromArray(a.Data(), a.Count(), &cls, &sub), CKR_OK);
    TemplatePtr defaults = NewTemplate();
    ASSERT_EQ(Template_AddDefaults(defaults.get(), cls, sub, kOpCreate), CKR_OK);
    // The caller's records are kept apart from the defaults until they have been checked. This is
    // a raw pointer because the merge below takes its address.
    AttributeTemplate* caller = Template_New();
    ASSERT_EQ(Template_AddAttributes(caller, a.Data(), a.Count()), CKR_OK);
    ASSERT_EQ(Template_CheckAttributes(caller, cls, sub, kOpCreate), CKR_OK);
    // This has to run before the merge. The defaults for a data object already contain CKA_CLASS,
    // so checking the merged template would hide that the caller had left it out.
    ASSERT_EQ(Template_CheckComplete(caller, cls, sub, kOpCreate), CKR_OK);
    // The test does not free the caller's template afterwards and relies on the merge to take it
    // over. On a clash the caller's records win over the defaults.
    ASSERT_EQ(Template_Merge(defaults.get(), &caller), CKR_OK);
    // The caller's three records come first, in the order given, followed by the four defaults
    // that the caller did not override. That makes seven, with class, token and label appearing
    // once each. The comparison is exact, so a change of order fails.
    EXPECT_EQ(TypesOf(defaults.get()), (Types{CKA_CLASS, CKA_TOKEN, CKA_LABEL, CKA_VALUE, CKA_APPLICATION,
                                              CKA_MODIFIABLE, CKA_PRIVATE}));
    uint8_t* list = nullptr;
    CK_U32 len = 0;
    // The serialiser allocates the list and the caller owns it, which is why it is released with
    // std::free at the end.
    ASSERT_EQ(SerializedTemplate_Write(defaults.get(), &list, &len), CKR_OK);
    std::span<const uint8_t> value;
    EXPECT_EQ(SerializedTemplate_Find({list, len}, CKA_CLASS, &value), SerialFind::kFound);
    // CKA_CLASS is 0, so this compares the first byte of the list with zero.
    EXPECT_EQ(list[0], CKA_CLASS);
    std::free(list);
}

TEST(ObjRules, CheckAttributesReportsTheLatestEntryAndChangesNothingOnRefusal)
{
    Attrs a;  // refused twice: the subject (0xD1) and, later in the array, the class (0x10)
    a.Str(CKA_SUBJECT, "s").ULong(CKA_CLASS, CKO_DATA);
    TemplatePtr t = TemplateOf(a);
    // On a data object the subject alone would give kInc. Getting kRO shows that the class, which
    // comes later in the array, decides the result.
    EXPECT_EQ(Template_CheckAttributes(t.get(), CKO_DATA, kNone, kOpSet), kRO);

    Attrs m;  // the modulus would be stripped, but the later refusal keeps it whole
    m.Bytes(CKA_MODULUS, {0x00, 0xC3, 0x01}).Bool(CKA_LOCAL, true);
    TemplatePtr mt = TemplateOf(m);
    // CKA_LOCAL is what is refused here; the modulus on its own is acceptable in a create.
    EXPECT_EQ(Template_CheckAttributes(mt.get(), CKO_PUBLIC_KEY, CKK_RSA, kOpCreate), kRO);
    EXPECT_EQ(ValueOf(mt.get(), CKA_MODULUS), (Bytes{0x00, 0xC3, 0x01}));

    Attrs ok;
    // Big integers lose each leading zero byte, not just the first: 00 C3 01 becomes C3 01, and 00
    // 00 03 becomes 03. The change is made in the template itself, so the values are read back
    // after the check.
    ok.Bytes(CKA_MODULUS, {0x00, 0xC3, 0x01}).Bytes(CKA_PUBLIC_EXPONENT, {0x00, 0x00, 0x03});
    TemplatePtr okt = TemplateOf(ok);
    EXPECT_EQ(Template_CheckAttributes(okt.get(), CKO_PUBLIC_KEY, CKK_RSA, kOpCreate), kOk);
    EXPECT_EQ(ValueOf(okt.get(), CKA_MODULUS), (Bytes{0xC3, 0x01}));
    EXPECT_EQ(ValueOf(okt.get(), CKA_PUBLIC_EXPONENT), (Bytes{0x03}));

    Attrs ec;  // EC parameters are not integers
    ec.Bytes(CKA_EC_PARAMS, {0x00, 0x06});
    TemplatePtr ect = TemplateOf(ec);
    EXPECT_EQ(Template_CheckAttributes(ect.get(), CKO_PUBLIC_KEY, CKK_EC, kOpCreate), kOk);
    EXPECT_EQ(ValueOf(ect.get(), CKA_EC_PARAMS), (Bytes{0x00, 0x06}));
}

// Turning off extractable has a side effect: the check itself adds a CKA_NEVER_EXTRACTABLE record
// to the template it is given.
TEST(ObjRules, ExtractableFalseAddsNeverExtractable)
{
    Attrs a;
    a.Bool(CKA_EXTRACTABLE, false).Bool(CKA_SIGN, false);
    TemplatePtr t = TemplateOf(a);
    ASSERT_EQ(Template_CheckAttributes(t.get(), CKO_PRIVATE_KEY, CKK_RSA, kOpSet), kOk);
    // The added record says FALSE even though the key is now unextractable, because the set comes
    // after the key already exists. The count of 3 is the two given records plus this one.
    EXPECT_EQ(ValueOf(t.get(), CKA_NEVER_EXTRACTABLE), B(0));
    EXPECT_EQ(Template_Count(t.get()), 3u);

    // A caller's own CKA_NEVER_EXTRACTABLE is refused whatever its place, and
    // the template stays as given.
    for (bool neverFirst : {true, false}) {
        SCOPED_TRACE(neverFirst);
        // Both orders are tried because the attribute that triggers the addition may come before
        // or after the caller's own record of the added type.
        Attrs b;
        if (neverFirst) {
            b.Bool(CKA_NEVER_EXTRACTABLE, true).Bool(CKA_EXTRACTABLE, false);
        } else {
            b.Bool(CKA_EXTRACTABLE, false).Bool(CKA_NEVER_EXTRACTABLE, true);
        }
        TemplatePtr bt = TemplateOf(b);
        EXPECT_EQ(Template_CheckAttributes(bt.get(), CKO_SECRET_KEY, CKK_AES, kOpCreate), kRO);
        // The caller's TRUE must survive and the count must stay at 2. If the addition were
        // applied before the refusal was known, the value could have become FALSE or a third
        // record could have appeared.
        EXPECT_EQ(ValueOf(bt.get(), CKA_NEVER_EXTRACTABLE), B(1));
        EXPECT_EQ(Template_Count(bt.get()), 2u);
    }
}

// Reads the class and subtype out of a raw attribute array, before a template exists.
TEST(ObjRules, ClassAndTypeFromArray)
{
    struct ArrayCase {
        const char* what;
        Attrs attrs;
        CK_RV32 want;
        CK_U32 cls, sub;
    };
    std::vector<ArrayCase> cases;
    // A data object has no subtype, so kNone is returned, while a key class without its key type
    // is incomplete.
    cases.push_back({"data", Attrs().ULong(CKA_CLASS, CKO_DATA), kOk, CKO_DATA, kNone});
    cases.push_back({"public key alone", Attrs().ULong(CKA_CLASS, CKO_PUBLIC_KEY), kMissing, 0, 0});
    cases.push_back({"empty", Attrs(), kMissing, 0, 0});
    // With duplicates the last entry counts for both attributes, so the classes 2 then 3 and the
    // key types 0 then 1 give 3 and 1.
    cases.push_back({"later entries win",
                     Attrs().ULong(CKA_CLASS, 2).ULong(CKA_KEY_TYPE, 0).ULong(CKA_CLASS, 3).ULong(CKA_KEY_TYPE, 1), kOk,
                     3, 1});
    // The type stands before the class here, so the result must not depend on their order in the
    // array.
    cases.push_back({"certificate", Attrs().ULong(CKA_CERTIFICATE_TYPE, 0).ULong(CKA_CLASS, 1), kOk, 1, 0});
    cases.push_back({"short class", Attrs().Zeros(CKA_CLASS, 2), kBad, 0, 0});
    // The length is right but the pointer is null, so the length alone must not be enough to read
    // the value.
    cases.push_back({"class without bytes", Attrs().NullWithLength(CKA_CLASS, 4), kBad, 0, 0});
    cases.push_back({"eight-byte key type", Attrs().ULong(CKA_CLASS, 4).Zeros(CKA_KEY_TYPE, 8), kBad, 0, 0});
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        CK_U32 cls = 0, sub = 0;
        EXPECT_EQ(Template_GetClassAndTypeFromArray(c.attrs.Data(), c.attrs.Count(), &cls, &sub), c.want);
        // The outputs are compared on success only; the zeros in the failing rows are placeholders
        // and promise nothing about what a failed call leaves behind.
        if (c.want == kOk) {
            EXPECT_EQ(cls, c.cls);
            EXPECT_EQ(sub, c.sub);
        }
    }
}

// Which attributes of a key C_GetAttributeValue may hand out.
TEST(ObjRules, RevealMatrix)
{
    // The two flags are ints and not bools because a missing record has to be told apart from one
    // that says FALSE.
    struct RevealCase {
        const char* what;
        CK_U32 cls, sub;
        int sensitive;    // -1: no record
        int extractable;  // -1: no record
        CK_U32 type;
        bool want;
    };
    // For private and secret keys either flag is enough to hide the secret parts: sensitive TRUE
    // or extractable FALSE. The public parts, such as the modulus or a DSA prime, stay readable. A
    // missing extractable record does not hide anything, but a secret key without a sensitive
    // record does not even reveal its class. Certificates and public keys ignore both flags.
    const RevealCase cases[] = {
        {"RSA neither: private exponent", CKO_PRIVATE_KEY, CKK_RSA, 0, 1, CKA_PRIVATE_EXPONENT, true},
        {"RSA sensitive: private exponent", CKO_PRIVATE_KEY, CKK_RSA, 1, 1, CKA_PRIVATE_EXPONENT, false},
        {"RSA sensitive: modulus", CKO_PRIVATE_KEY, CKK_RSA, 1, 1, CKA_MODULUS, true},
        {"RSA sensitive: public exponent", CKO_PRIVATE_KEY, CKK_RSA, 1, 1, CKA_PUBLIC_EXPONENT, true},
        {"RSA sensitive: coefficient", CKO_PRIVATE_KEY, CKK_RSA, 1, 1, CKA_COEFFICIENT, false},
        {"RSA unextractable: prime 1", CKO_PRIVATE_KEY, CKK_RSA, 0, 0, CKA_PRIME_1, false},
        {"RSA unextractable: modulus", CKO_PRIVATE_KEY, CKK_RSA, 0, 0, CKA_MODULUS, true},
        {"RSA both: exponent 2", CKO_PRIVATE_KEY, CKK_RSA, 1, 0, CKA_EXPONENT_2, false},
        {"RSA neither, no extractable record", CKO_PRIVATE_KEY, CKK_RSA, 0, -1, CKA_PRIME_2, true},
        {"DSA unextractable: value", CKO_PRIVATE_KEY, CKK_DSA, 0, 0, CKA_VALUE, false},
        {"DSA sensitive: prime", CKO_PRIVATE_KEY, CKK_DSA, 1, 1, CKA_PRIME, true},
        {"EC neither: value", CKO_PRIVATE_KEY, CKK_EC, 0, 1, CKA_VALUE, true},
        {"unlisted key type, sensitive: value", CKO_PRIVATE_KEY, CKK_X9_42_DH, 1, 1, CKA_VALUE, false},
        {"secret neither: value", CKO_SECRET_KEY, CKK_AES, 0, 1, CKA_VALUE, true},
        {"secret sensitive: value", CKO_SECRET_KEY, CKK_AES, 1, 1, CKA_VALUE, false},
        {"secret sensitive: value length", CKO_SECRET_KEY, CKK_AES, 1, 1, CKA_VALUE_LEN, true},
        {"secret unextractable: value", CKO_SECRET_KEY, CKK_DES3, 0, 0, CKA_VALUE, false},
        {"secret both: value", CKO_SECRET_KEY, CKK_DES3, 1, 0, CKA_VALUE, false},
        {"secret without sensitive: class", CKO_SECRET_KEY, CKK_AES, -1, 1, CKA_CLASS, false},
        {"certificate: value", CKO_CERTIFICATE, CKC_X_509, -1, -1, CKA_VALUE, true},
        {"public key: value", CKO_PUBLIC_KEY, CKK_RSA, 1, 0, CKA_VALUE, true},
    };
    for (const RevealCase& c : cases) {
        SCOPED_TRACE(c.what);
        Attrs a;
        // The subtype is stored under a different attribute for certificates than for keys, so the
        // record type depends on the class.
        a.ULong(CKA_CLASS, c.cls).ULong(c.cls == CKO_CERTIFICATE ? CKA_CERTIFICATE_TYPE : CKA_KEY_TYPE, c.sub);
        if (c.sensitive >= 0) {
            a.Bool(CKA_SENSITIVE, c.sensitive != 0);
        }
        if (c.extractable >= 0) {
            a.Bool(CKA_EXTRACTABLE, c.extractable != 0);
        }
        TemplatePtr t = TemplateOf(a);
        // The function returns a number, so it is compared with 0 before it is matched against the
        // bool.
        EXPECT_EQ(Template_IsAttributeReadable(t.get(), c.type) != 0, c.want);
    }
    EXPECT_EQ(Template_IsAttributeReadable(nullptr, CKA_LABEL), 0);

    // A key read from the token with a class that cannot be read reveals nothing.
    TemplatePtr odd = NewTemplate();
    // The two bytes 03 00 would read as 3, the private key class, if the length were ignored. A
    // class value must be four bytes long, so the key counts as unreadable and its value is
    // withheld.
    AttributeRecord* rec = Attr_Alloc(CKA_CLASS, 2);
    rec->pValue[0] = 3;
    rec->pValue[1] = 0;
    ASSERT_EQ(Template_SetAttribute(odd.get(), rec), CKR_OK);
    EXPECT_EQ(Template_IsAttributeReadable(odd.get(), CKA_VALUE), 0);
}

// Tries each of the 256 byte values against std::popcount, so the parity helper is checked
// completely. For example 0x01 has one bit set and is odd, while 0x00 and 0x03 are even.
TEST(ObjRules, DesParityMatchesPopcount)
{
    // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would not end.
    // std::popcount takes unsigned types only, hence the cast.
    for (int b = 0; b < 256; ++b) {
        EXPECT_EQ(Des_ByteHasOddParity(static_cast<uint8_t>(b)), std::popcount(static_cast<unsigned>(b)) % 2 == 1) << b;
    }
}

// The tables: one rule set per key type, none naming a type twice in one
// level, every row allowing only defined operations.
TEST(ObjRules, TablesAreWellFormed)
{
    const std::span<const RuleSet> groups[] = {PubKeyRuleSets(), PrivKeyRuleSets(), SecretKeyRuleSets()};
    // The exact counts make adding or removing a key type a deliberate change, since this test has
    // to be adjusted with it.
    EXPECT_EQ(groups[0].size(), 5u);
    EXPECT_EQ(groups[1].size(), 5u);
    EXPECT_EQ(groups[2].size(), 18u);
    for (const auto& group : groups) {
        // The set starts empty for each group, because the same key type rightly occurs in both
        // the public and the private tables.
        std::set<CK_U32> subtypes;
        for (const RuleSet& set : group) {
            SCOPED_TRACE(set.name);
            // insert reports false in second when the key type is already there, which means two
            // rule sets would compete for it.
            EXPECT_TRUE(subtypes.insert(set.subtype).second);
            for (const auto& level : set.check) {
                // Duplicates are looked for within one level. The same type may appear in another
                // level of the same rule set.
                std::set<CK_U32> types;
                for (const AttrRule& row : level) {
                    EXPECT_TRUE(types.insert(row.type).second) << row.type;
                    // Clearing the defined operations must leave nothing, so a stray bit in a
                    // row's mask shows up here.
                    EXPECT_EQ(row.ops & ~kOpAll, 0u);
                    EXPECT_TRUE(Attr_IsKnownType(row.type)) << row.type;
                }
            }
            // The defaults are added up over the levels of one rule set, and the limit of 30
            // applies to that sum and not to a single level.
            size_t defaults = 0;
            for (const auto& level : set.defaults) {
                defaults += level.size();
            }
            EXPECT_LE(defaults, 30u);
        }
    }
}

}  // namespace
