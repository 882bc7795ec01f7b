// HMAC (RFC 2104) over MD2, MD5 and SHA-1: the cryptographic library's
// EVP_MAC for MD5 and SHA-1, nettle for MD2. Results as for the digests
// (backend_digest.h): CKR_OK, CKR_HOST_MEMORY, CKR_FUNCTION_FAILED.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "newpkcs11/source/crypto/backend/backend_digest.h"
#include "newpkcs11/source/p11_types.h"

struct evp_mac_ctx_st;

namespace backend {

struct Md2HmacState;

// A keyed, running HMAC. It owns its state, which holds the key: destruction
// (or Release) frees it and the freed memory is wiped. A default-constructed
// Hmac holds nothing; Start gives it a key and a state.
class Hmac {
public:
    Hmac() noexcept = default;
    ~Hmac() { Release(); }
    Hmac(Hmac&& other) noexcept;
    Hmac& operator=(Hmac&& other) noexcept;
    Hmac(const Hmac&) = delete;
    Hmac& operator=(const Hmac&) = delete;

    // A fresh MAC under `key` (any length, 0 included; `key` may be NULL then);
    // whatever ran before is dropped, its key wiped.
    [[nodiscard]] CK_RV32 Start(DigestAlg alg, const uint8_t* key, size_t keyLength);
    // A fresh message under the key last given.
    [[nodiscard]] CK_RV32 Restart();
    [[nodiscard]] CK_RV32 Update(const uint8_t* data, size_t length);
    [[nodiscard]] CK_RV32 Update(std::span<const uint8_t> data) { return Update(data.data(), data.size()); }
    // Writes the Length() bytes of the MAC to `out` (CKR_BUFFER_TOO_SMALL when
    // `outLength` is below that, the MAC untouched). Spent afterwards, also
    // after a failure: Update and Final fail until a Start or Restart.
    [[nodiscard]] CK_RV32 Final(uint8_t* out, size_t outLength);
    // Makes `out` an independent copy of this state (key included).
    [[nodiscard]] CK_RV32 CopyTo(Hmac& out) const;
    void Release() noexcept;

    bool Started() const noexcept { return m_evp != nullptr || m_md2 != nullptr; }
    bool Running() const noexcept { return m_running; }
    DigestAlg Alg() const noexcept { return m_alg; }
    // The full MAC length: that of the digest.
    size_t Length() const noexcept { return DigestLength(m_alg); }

private:
    evp_mac_ctx_st* m_evp = nullptr;
    Md2HmacState* m_md2 = nullptr;
    DigestAlg m_alg = DigestAlg::Sha1;
    bool m_running = false;
};

// The HMAC of `data` under `key` in one call; `out` takes DigestLength(alg).
[[nodiscard]] CK_RV32 HmacOnce(DigestAlg alg, std::span<const uint8_t> key,
                               std::span<const uint8_t> data, uint8_t* out, size_t outLength);

}  // namespace backend
