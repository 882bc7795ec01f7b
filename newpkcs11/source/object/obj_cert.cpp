// Rules of certificates (CKO_CERTIFICATE): X.509 certificates, and the
// certificate-class rules every other certificate type gets.
#include "newpkcs11/source/object/obj_engine.h"

namespace {

// The certificate type is fixed at creation; only X.509 (0) and vendor types
// are accepted, so attribute and WTLS certificates are refused.
constexpr AttrRule kCertAttrRules[] = {
    Rule(CKA_CERTIFICATE_TYPE, kOpCreate).ULong(CKC_X_509, CKC_X_509).OrFrom(CKC_VENDOR_DEFINED),
};

// An X.509 certificate's value and subject are fixed at creation.
constexpr AttrRule kX509AttrRules[] = {
    Rule(CKA_VALUE, kOpCreate),
    Rule(CKA_SUBJECT, kOpCreate),
    Rule(CKA_ISSUER, kOpAll),
    Rule(CKA_SERIAL_NUMBER, kOpAll),
    Rule(CKA_ID, kOpAll),
};

constexpr RequiredRule kCertRequired[] = {
    {CKA_CERTIFICATE_TYPE, kOpCreate},
    {CKA_CLASS, kOpCreate},
};

// In copy this sees the merged object: a copy of an object without subject
// or value is refused too.
constexpr RequiredRule kX509Required[] = {
    {CKA_SUBJECT, kOpAll},
    {CKA_VALUE, kOpAll},
};

constexpr DefaultRule kX509Defaults[] = {
    {CKA_ID},
    {CKA_ISSUER},
    {CKA_SERIAL_NUMBER},
};

constexpr RuleSet kX509Cert = {
    "X509Cert", CKC_X_509, {kX509AttrRules, kCertAttrRules, {}}, {kX509Required, kCertRequired, {}},
    {kX509Defaults, {}, {}}, nullptr,
};

constexpr RuleSet kCert = {
    "Cert", 0xFFFFFFFFu, {kCertAttrRules, {}, {}}, {kCertRequired, {}, {}}, {{}, {}, {}}, nullptr,
};

}  // namespace

const RuleSet* CertRules(CK_U32 certificateType)
{
    return certificateType == CKC_X_509 ? &kX509Cert : &kCert;
}
