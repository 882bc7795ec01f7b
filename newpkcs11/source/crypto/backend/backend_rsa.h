// RSA public-key operations in software, from a key object's big-endian
// modulus and public exponent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "newpkcs11/source/crypto/backend/backend_buffer.h"
#include "newpkcs11/source/p11_types.h"

struct evp_pkey_st;

namespace backend {

// The largest modulus taken, in bytes (2048 bits): the blocks, signatures
// and recovered values of the RSA mechanisms are sized for it.
constexpr size_t kRsaMaxModulusLength = 256;

// Length of a big-endian integer without its leading zero bytes.
size_t SignificantLength(std::span<const uint8_t> value);

enum class RsaPadding {
    None,   // raw: the block is exactly the modulus length, below the modulus
    Pkcs1,  // PKCS#1 v1.5: type 2 on encryption, type 1 checked on recovery
};

// An RSA public key built from its components. Move-only; destruction frees
// it.
class RsaPublicKey {
public:
    RsaPublicKey() noexcept = default;
    ~RsaPublicKey() { Release(); }
    RsaPublicKey(RsaPublicKey&& other) noexcept;
    RsaPublicKey& operator=(RsaPublicKey&& other) noexcept;
    RsaPublicKey(const RsaPublicKey&) = delete;
    RsaPublicKey& operator=(const RsaPublicKey&) = delete;

    // Big-endian components; leading zero bytes do not count. Results:
    // CKR_GENERAL_ERROR for a component without value, CKR_KEY_SIZE_RANGE for
    // a modulus of more than kRsaMaxModulusLength bytes, CKR_DATA_INVALID
    // when the library will not build the key, CKR_HOST_MEMORY.
    [[nodiscard]] CK_RV32 Load(std::span<const uint8_t> modulus, std::span<const uint8_t> exponent);

    // Encrypts `in` into `out`, which the library sizes (the modulus length).
    // CKR_DATA_INVALID when the library refuses the input: with Pkcs1 more
    // than k - 11 bytes; raw, an input that is not k bytes or not below the
    // modulus. The random bytes of the type 2 padding come from the
    // library's generator.
    [[nodiscard]] CK_RV32 Encrypt(RsaPadding padding, std::span<const uint8_t> in,
                                  SecureBuffer& out) const;

    // The public-key operation on a signature: with Pkcs1 the type 1 padding
    // is checked and removed, so `out` holds the signed data; raw, `out` is
    // the whole block of k bytes, leading zeros included. CKR_DATA_INVALID
    // when the library refuses the signature or its padding.
    [[nodiscard]] CK_RV32 VerifyRecover(RsaPadding padding, std::span<const uint8_t> signature,
                                        SecureBuffer& out) const;

    void Release() noexcept;
    bool Loaded() const noexcept { return m_key != nullptr; }
    // k: the length of every block and signature of this key (0 when none).
    size_t ModulusLength() const noexcept { return m_modulusLength; }

private:
    evp_pkey_st* m_key = nullptr;
    size_t m_modulusLength = 0;
};

}  // namespace backend
