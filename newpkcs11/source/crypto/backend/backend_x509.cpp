/*
 * Reads single facts out of a DER certificate with OpenSSL. Each public function decodes the bytes
 * anew through Decode, takes what it needs from the temporary X509 and frees it on return, so no
 * state passes between calls. Results are copied into the caller's vectors or integers and do not
 * depend on the decoded certificate.
 */
#include "newpkcs11/source/crypto/backend/backend_x509.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <climits>
#include <memory>

namespace backend {
namespace {

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct BnFree {
    void operator()(BIGNUM* b) const { BN_free(b); }
};
struct BitStringFree {
    void operator()(ASN1_BIT_STRING* b) const { ASN1_BIT_STRING_free(b); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// One whole certificate: trailing bytes after it are refused too.
X509Ptr Decode(std::span<const uint8_t> der)
{
    if (der.empty() || der.size() > static_cast<size_t>(LONG_MAX))
        return nullptr;
    const unsigned char* p = der.data();
    X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    // d2i_X509 moves p past what it has read. A 1000-byte certificate in a 1004-byte input leaves
    // p 4 bytes before the end and is refused.
    if (!x || p != der.data() + der.size())
        return nullptr;
    return x;
}

template <typename T, typename Encoder>
bool Encode(const T* value, Encoder encode, std::vector<uint8_t>* out)
{
    // The first pass, without a buffer, returns just the length. The second writes and advances
    // the pointer it is given, hence the separate p.
    const int len = encode(value, nullptr);
    if (len <= 0)
        return false;
    out->resize(static_cast<size_t>(len));
    unsigned char* p = out->data();
    return encode(value, &p) == len;
}

bool BnBytes(EVP_PKEY* key, const char* name, std::vector<uint8_t>* out)
{
    // Starts as null so that OpenSSL allocates the number, which is then ours to free.
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &raw) != 1)
        return false;
    std::unique_ptr<BIGNUM, BnFree> bn(raw);
    // BN_num_bytes counts no leading zeros: the exponent 65537 becomes the three bytes 01 00 01.
    out->resize(static_cast<size_t>(BN_num_bytes(bn.get())));
    return BN_bn2bin(bn.get(), out->data()) == static_cast<int>(out->size());
}

}  // namespace

bool X509ReadNames(std::span<const uint8_t> der, X509Names* out)
{
    X509Ptr x = Decode(der);
    if (!x)
        return false;
    // Collected locally so that *out stays as it was if one of the three encodings fails.
    X509Names names;
    // The serial's own DER keeps its sign: a negative serial stays negative.
    if (!Encode(X509_get0_serialNumber(x.get()),
                [](const ASN1_INTEGER* v, unsigned char** p) { return i2d_ASN1_INTEGER(v, p); },
                &names.serial) ||
        !Encode(X509_get_subject_name(x.get()),
                [](const X509_NAME* v, unsigned char** p) { return i2d_X509_NAME(v, p); },
                &names.subject) ||
        !Encode(X509_get_issuer_name(x.get()),
                [](const X509_NAME* v, unsigned char** p) { return i2d_X509_NAME(v, p); },
                &names.issuer))
        return false;
    *out = std::move(names);
    return true;
}

X509KeyResult X509RsaPublicKey(std::span<const uint8_t> der, std::vector<uint8_t>* modulus,
                               std::vector<uint8_t>* exponent)
{
    X509Ptr x = Decode(der);
    if (!x)
        return X509KeyResult::kUndecodable;
    // The certificate keeps ownership of this key: it is not freed here and must not be used after
    // x is gone.
    EVP_PKEY* key = X509_get0_pubkey(x.get());
    if (key == nullptr)
        return X509KeyResult::kUndecodable;
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA)
        return X509KeyResult::kNotRsa;
    // The modulus may already be filled when the exponent fails, so the outputs count only with
    // kRsa.
    if (!BnBytes(key, OSSL_PKEY_PARAM_RSA_N, modulus) ||
        !BnBytes(key, OSSL_PKEY_PARAM_RSA_E, exponent))
        return X509KeyResult::kUndecodable;
    return X509KeyResult::kRsa;
}

bool X509KeyUsage(std::span<const uint8_t> der, bool* present, uint16_t* bits)
{
    X509Ptr x = Decode(der);
    if (!x)
        return false;
    int critical = 0;
    // An extension that occurs twice also gives NULL, with critical at -2, and so is refused
    // below.
    std::unique_ptr<ASN1_BIT_STRING, BitStringFree> usage(static_cast<ASN1_BIT_STRING*>(
        X509_get_ext_d2i(x.get(), NID_key_usage, &critical, nullptr)));
    if (!usage) {
        // -1: no such extension; anything else: present but not decodable.
        if (critical != -1)
            return false;
        *present = false;
        *bits = 0;
        return true;
    }
    const int n = ASN1_STRING_length(usage.get());
    const unsigned char* data = ASN1_STRING_get0_data(usage.get());
    // First byte 0xA0 and second byte 0x80 give 0x80A0. An empty bit string gives 0, and bytes
    // after the second are ignored.
    uint16_t v = 0;
    if (n > 0)
        v = data[0];
    if (n > 1)
        v = static_cast<uint16_t>(v | (data[1] << 8));
    *present = true;
    *bits = v;
    return true;
}

}  // namespace backend
