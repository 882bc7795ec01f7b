/*
 * Builds the serialized attribute lists that stand in for a missing attribute file, and reads or
 * encodes the DER values that go with them. Each builder fills a table of type and value rows and
 * hands it to Tmpl_Serialize, which does both the sizing and the writing. The rows are views into
 * constants, locals and the caller's data, so all of these must stay alive until that call
 * returns.
 */
#include "pklib/source/pklib_deflist.h"

#include "newpkcs11/source/crypto/backend/backend_x509.h"
#include "pklib/source/pklib_result.h"
#include "pklib/source/pklib_rsablob.h"

#include <p11-kit/pkcs11.h>

namespace {

constexpr uint8_t kTrue[] = {1};
constexpr uint8_t kFalse[] = {0};
// CK_ULONG values as stored: 4 bytes little-endian.
constexpr uint8_t kClassCert[] = {1, 0, 0, 0};
constexpr uint8_t kClassPub[] = {2, 0, 0, 0};
constexpr uint8_t kClassPri[] = {3, 0, 0, 0};
constexpr uint8_t kZero32[] = {0, 0, 0, 0};  // CKK_RSA, CKC_X_509

ByteList Bytes(const uint8_t* p, size_t n) { return ByteList(p, n); }
template <size_t N>
ByteList Bytes(const uint8_t (&a)[N])
{
    return ByteList(a, N);
}

ByteList TextBytes(const std::string& s)
{
    return ByteList(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// The modulus and exponent point into the caller's blob, while id is real storage that the CKA_ID
// row points to. The struct therefore has to outlive the serialization.
struct KeyValues {
    uint8_t id[1];
    ByteList modulus;
    ByteList exponent;
};

uint32_t KeyValuesOf(uint32_t keySpec, ByteList pubBlob, KeyValues* v)
{
    ByteList exponent;
    if (!PubBlob_Split(pubBlob, &exponent, &v->modulus))
        return PKLIB_ERR_ATTR_MISSING;
    // A field of 00 01 00 01 has 3 significant bytes, so the view starts at offset 1 and gives 01
    // 00 01.
    const uint32_t n =
        CountSignificantBytes(exponent.data(), static_cast<uint32_t>(exponent.size()));
    v->exponent = exponent.subspan(exponent.size() - n);
    v->id[0] = static_cast<uint8_t>(keySpec);
    return 0;
}

}  // namespace

uint32_t BuildDefaultPubKeyTemplate(uint32_t keySpec, const std::string& container,
                                    ByteList pubBlob, uint8_t* buffer, uint32_t* length)
{
    KeyValues v{};
    const uint32_t rv = KeyValuesOf(keySpec, pubBlob, &v);
    if (rv != 0)
        return rv;
    // The empty rows are placeholders, filled by type below. CKA_ENCRYPT has to remain the last
    // row, because the count leaves it out by cutting the end of the table.
    TmplRow rows[] = {
        {CKA_CLASS, Bytes(kClassPub)},  {CKA_KEY_TYPE, Bytes(kZero32)},
        {CKA_TOKEN, Bytes(kTrue)},      {CKA_PRIVATE, Bytes(kFalse)},
        {CKA_VERIFY, Bytes(kTrue)},     {CKA_ID, {}},
        {CKA_LABEL, {}},                {CKA_MODULUS, {}},
        {CKA_PUBLIC_EXPONENT, {}},      {CKA_ENCRYPT, Bytes(kTrue)},
    };
    Tmpl_SetAttr(rows, CKA_ID, Bytes(v.id));
    Tmpl_SetAttr(rows, CKA_LABEL, TextBytes(container));
    Tmpl_SetAttr(rows, CKA_MODULUS, v.modulus);
    Tmpl_SetAttr(rows, CKA_PUBLIC_EXPONENT, v.exponent);
    // A signature key is not for encryption: its list stops before CKA_ENCRYPT.
    const size_t count = keySpec == 1 ? 10 : 9;
    return Tmpl_Serialize(std::span<const TmplRow>(rows, count), buffer, length);
}

uint32_t BuildDefaultPriKeyTemplate(uint32_t keySpec, const std::string& container,
                                    ByteList pubBlob, uint8_t* buffer, uint32_t* length)
{
    KeyValues v{};
    const uint32_t rv = KeyValuesOf(keySpec, pubBlob, &v);
    if (rv != 0)
        return rv;
    // This table is not cut by key spec: all 11 rows go out, and the key spec shows only in
    // CKA_ID.
    TmplRow rows[] = {
        {CKA_CLASS, Bytes(kClassPri)},  {CKA_KEY_TYPE, Bytes(kZero32)},
        {CKA_TOKEN, Bytes(kTrue)},      {CKA_PRIVATE, Bytes(kTrue)},
        {CKA_DECRYPT, Bytes(kTrue)},    {CKA_SIGN, Bytes(kTrue)},
        {CKA_ID, {}},                   {CKA_LABEL, {}},
        {CKA_MODULUS, {}},              {CKA_PUBLIC_EXPONENT, {}},
        {CKA_SENSITIVE, Bytes(kTrue)},
    };
    Tmpl_SetAttr(rows, CKA_ID, Bytes(v.id));
    Tmpl_SetAttr(rows, CKA_LABEL, TextBytes(container));
    Tmpl_SetAttr(rows, CKA_MODULUS, v.modulus);
    Tmpl_SetAttr(rows, CKA_PUBLIC_EXPONENT, v.exponent);
    return Tmpl_Serialize(rows, buffer, length);
}

uint32_t BuildDefaultCertTemplate(uint32_t keySpec, const std::string& container, ByteList der,
                                  uint8_t* buffer, uint32_t* length)
{
    std::vector<uint8_t> serial;
    std::vector<uint8_t> subject;
    std::vector<uint8_t> issuer;
    // Clearing all three turns a failed decode into rows with empty values, so the certificate
    // still gets a list with its CKA_VALUE.
    if (Cert_GetIssuerSubjectSerial(der, &serial, &subject, &issuer) != 0) {
        serial.clear();
        subject.clear();
        issuer.clear();
    }
    // A named array, since the CKA_ID row only points at it.
    const uint8_t id[1] = {static_cast<uint8_t>(keySpec)};
    TmplRow rows[] = {
        {CKA_CLASS, Bytes(kClassCert)},
        {CKA_CERTIFICATE_TYPE, Bytes(kZero32)},
        {CKA_TOKEN, Bytes(kTrue)},
        {CKA_PRIVATE, Bytes(kFalse)},
        {CKA_ID, Bytes(id)},
        {CKA_LABEL, TextBytes(container)},
        {CKA_SERIAL_NUMBER, Bytes(serial.data(), serial.size())},
        {CKA_SUBJECT, Bytes(subject.data(), subject.size())},
        {CKA_ISSUER, Bytes(issuer.data(), issuer.size())},
        {CKA_VALUE, der},
    };
    return Tmpl_Serialize(rows, buffer, length);
}

uint32_t Cert_GetIssuerSubjectSerial(ByteList der, std::vector<uint8_t>* serial,
                                     std::vector<uint8_t>* subject, std::vector<uint8_t>* issuer)
{
    backend::X509Names names;
    // The outputs are touched only after a successful decode.
    if (!backend::X509ReadNames(der, &names))
        return PKLIB_ERR_NO_MEMORY;
    *serial = std::move(names.serial);
    *subject = std::move(names.subject);
    *issuer = std::move(names.issuer);
    return 0;
}

// The content is copied as given, with no sign byte added: a positive number whose first byte is
// 80 or more needs its leading 00 from the caller. With lengthOnly neither out nor bytes is used,
// so a first call can size the result.
uint32_t DerEncodeInteger(bool lengthOnly, std::vector<uint8_t>* out, uint32_t* totalLength,
                          const uint8_t* bytes, uint32_t count)
{
    // Two length bytes reach 65535 at most. A larger count returns before totalLength is set.
    if (count >= 65536)
        return PKLIB_ERR_ATTR_MISSING;
    // The header is the tag plus one to three length bytes. A count of 20 gives 02 14 and 22 bytes
    // in all, 128 gives 02 81 80 and 131, 300 gives 02 82 01 2C and 304.
    const uint32_t header = count < 128 ? 2 : count < 256 ? 3 : 4;
    *totalLength = header + count;
    if (lengthOnly)
        return 0;
    out->clear();
    out->reserve(*totalLength);
    out->push_back(0x02);
    // The larger range is tested first, as 256 and above would also pass the test for 128.
    if (count >= 256)
        out->insert(out->end(), {0x82, static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count)});
    else if (count >= 128)
        out->insert(out->end(), {0x81, static_cast<uint8_t>(count)});
    else
        out->push_back(static_cast<uint8_t>(count));
    out->insert(out->end(), bytes, bytes + count);
    return 0;
}
