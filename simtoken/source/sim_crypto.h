// Cryptography of the simulated token, on OpenSSL 3 EVP.
//
// The token ciphers SSF33 and SCB2 are not available here: the stand-in
// computes AES-128 (for SSF33's 16-byte keys) and AES-256 (for SCB2's
// 32-byte keys) in their place, with the same 16-byte blocks. Results are
// therefore not those of a real token; round trips through the stand-in
// are.
#pragma once

#include "simtoken/source/sim_state.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace sim {

void Sha256(const uint8_t* data, size_t len, uint8_t out[32]);
bool RandomBytes(uint8_t* buf, size_t len);

// PINs (1 to 32 bytes): a fresh random salt and PBKDF2-HMAC-SHA256 over the
// PIN's length byte and the PIN, so that PINs differing only in trailing
// zero bytes differ; comparison in constant time.
constexpr uint32_t kPinIterations = 10000;
bool HashPin(const uint8_t* pin, uint32_t len, PinRecord* rec);
bool PinMatches(const PinRecord& rec, const uint8_t* pin, uint32_t len);

// RSA key blobs: u32 LE algorithm, u32 LE bits, u32 BE exponent, then the
// big-endian numbers right-aligned in fields of L (modulus, private
// exponent) or L/2 bytes (p, q, d mod p-1, d mod q-1, q^-1 mod p).
constexpr size_t kRsaBlobHeader = 12;
constexpr size_t kRsaPubBlobLen1024 = 140;
constexpr size_t kRsaPubBlobLen2048 = 268;
constexpr size_t kRsaPriBlobLen1024 = 588;
constexpr size_t kRsaPriBlobLen2048 = 1164;
// Modulus length in bytes from the header (0 when the header is not one of
// the two RSA sizes).
size_t BlobModulusLen(std::span<const uint8_t> blob);
// Layout checks only: sizes and header; a public blob needs a non-zero
// modulus and exponent, a private one an odd modulus and an odd exponent of
// at least 3.
bool CheckPubBlob(std::span<const uint8_t> blob);
bool CheckPriBlob(std::span<const uint8_t> blob);
// The public blob of a private blob: its header and modulus.
std::vector<uint8_t> PubBlobOfPri(std::span<const uint8_t> priBlob);

// A private key ready for the raw operation.
class RsaKey {
public:
    ~RsaKey();
    RsaKey(const RsaKey&) = delete;
    RsaKey& operator=(const RsaKey&) = delete;

    // Builds the key from a private blob whose numbers must form a
    // consistent key (pairwise check); NULL when they do not.
    static std::shared_ptr<RsaKey> FromPriBlob(std::span<const uint8_t> blob);
    size_t ModulusLen() const { return m_modLen; }
    // out = in^d mod n; in must be ModulusLen() bytes and below n.
    bool RawPrivate(const uint8_t* in, uint8_t* out) const;

private:
    RsaKey() = default;
    struct Impl;
    Impl* m_impl = nullptr;
    size_t m_modLen = 0;
};

// A fresh key pair of 1024 or 2048 bits with e = 65537, as blobs.
bool GenerateRsa(uint32_t bits, SecretBytes* priBlob, std::vector<uint8_t>* pubBlob);

// AES-128 or AES-256 (by key length 16 or 32) over whole 16-byte blocks,
// ECB or CBC. In CBC the chaining value in iv is used and replaced by the
// last ciphertext block.
bool AesBlocks(bool encrypt, bool cbc, const uint8_t* key, size_t keyLen, uint8_t iv[16],
               const uint8_t* in, size_t len, uint8_t* out);

}  // namespace sim
