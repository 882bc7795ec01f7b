// Reading X.509 certificates: the values the token object store keeps
// beside a certificate, its RSA public key and its key usage bits.
// Certificates come from the token or from the caller: every function takes
// the DER as untrusted bytes and fails instead of reading past them.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace backend {

struct X509Names {
    std::vector<uint8_t> serial;   // the serialNumber INTEGER, DER (tag, length, content)
    std::vector<uint8_t> subject;  // the subject Name, DER as it stands in the certificate
    std::vector<uint8_t> issuer;   // the issuer Name, the same
};

// False when the bytes are not one whole DER certificate.
[[nodiscard]] bool X509ReadNames(std::span<const uint8_t> der, X509Names* out);

enum class X509KeyResult { kRsa, kNotRsa, kUndecodable };

// The certificate's public key as big-endian unsigned numbers without
// leading zero bytes (modulus, exponent), when it is an RSA key.
[[nodiscard]] X509KeyResult X509RsaPublicKey(std::span<const uint8_t> der,
                                             std::vector<uint8_t>* modulus,
                                             std::vector<uint8_t>* exponent);

// The key usage extension: its first two bit-string bytes as a 16-bit value,
// the first byte low (digitalSignature 0x0080 ... decipherOnly 0x8000).
// *present is false without the extension. False when the certificate (or
// the extension) cannot be decoded.
[[nodiscard]] bool X509KeyUsage(std::span<const uint8_t> der, bool* present, uint16_t* bits);

constexpr uint16_t kKeyUsageDigitalSignature = 0x0080;
constexpr uint16_t kKeyUsageNonRepudiation = 0x0040;
constexpr uint16_t kKeyUsageKeyEncipherment = 0x0020;
constexpr uint16_t kKeyUsageDataEncipherment = 0x0010;
constexpr uint16_t kKeyUsageKeyAgreement = 0x0008;
constexpr uint16_t kKeyUsageKeyCertSign = 0x0004;
constexpr uint16_t kKeyUsageCrlSign = 0x0002;
constexpr uint16_t kKeyUsageEncipherOnly = 0x0001;
constexpr uint16_t kKeyUsageDecipherOnly = 0x8000;

}  // namespace backend
