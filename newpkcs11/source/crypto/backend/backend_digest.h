// Message digests of the library's own software mechanisms: MD5 and SHA-1
// through the cryptographic library's EVP digests, MD2 (which that library
// no longer carries) through nettle. Every call reports a CK_RV: CKR_OK,
// CKR_HOST_MEMORY when no state could be allocated, CKR_FUNCTION_FAILED for
// anything the library refuses or a call on a state that is not running.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "newpkcs11/source/p11_types.h"

struct evp_md_ctx_st;
struct md2_ctx;

namespace backend {

enum class DigestAlg : uint8_t { Md2, Md5, Sha1 };

constexpr size_t kMaxDigestLength = 20;

constexpr size_t DigestLength(DigestAlg alg) { return alg == DigestAlg::Sha1 ? 20 : 16; }

// Bytes per compression block (the HMAC and SSL 3.0 pads depend on it).
constexpr size_t DigestBlockLength(DigestAlg alg) { return alg == DigestAlg::Md2 ? 16 : 64; }

// A running hash. It owns its state: destruction (or Release) frees it and
// the freed memory is wiped, since a hash of a MAC key is as good as the key.
// A default-constructed Digest holds nothing; Start gives it a state.
class Digest {
public:
    Digest() noexcept = default;
    ~Digest() { Release(); }
    Digest(Digest&& other) noexcept;
    Digest& operator=(Digest&& other) noexcept;
    Digest(const Digest&) = delete;
    Digest& operator=(const Digest&) = delete;

    // A fresh hash of `alg`; whatever ran before is dropped. The allocation of
    // a state of the same algorithm is reused.
    [[nodiscard]] CK_RV32 Start(DigestAlg alg);
    // A fresh hash of the algorithm last started.
    [[nodiscard]] CK_RV32 Restart();
    // `data` may be NULL when `length` is 0.
    [[nodiscard]] CK_RV32 Update(const uint8_t* data, size_t length);
    [[nodiscard]] CK_RV32 Update(std::span<const uint8_t> data) { return Update(data.data(), data.size()); }
    // Writes the Length() bytes of the value to `out` (CKR_BUFFER_TOO_SMALL
    // when `outLength` is below that, the hash untouched). The hash is spent
    // afterwards, also after a failure: Update and Final fail until a Start
    // or Restart.
    [[nodiscard]] CK_RV32 Final(uint8_t* out, size_t outLength);
    // Makes `out` an independent copy of this state, running or spent.
    [[nodiscard]] CK_RV32 CopyTo(Digest& out) const;
    // Frees and wipes the state; the object holds nothing afterwards.
    void Release() noexcept;

    bool Started() const noexcept { return m_evp != nullptr || m_md2 != nullptr; }
    bool Running() const noexcept { return m_running; }
    DigestAlg Alg() const noexcept { return m_alg; }
    size_t Length() const noexcept { return DigestLength(m_alg); }

private:
    evp_md_ctx_st* m_evp = nullptr;
    md2_ctx* m_md2 = nullptr;
    DigestAlg m_alg = DigestAlg::Sha1;
    bool m_running = false;
};

// The digest of `data` in one call; `out` takes DigestLength(alg) bytes.
[[nodiscard]] CK_RV32 DigestOnce(DigestAlg alg, std::span<const uint8_t> data, uint8_t* out,
                                 size_t outLength);

}  // namespace backend
