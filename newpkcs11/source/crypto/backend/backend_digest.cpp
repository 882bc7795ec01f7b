/*
 * Runs a hash in either an EVP context or a nettle MD2 state, with at most one of the two pointers
 * set. The pointer that is set selects the library in later calls, while `m_running` tells whether
 * data is still accepted. Start prepares the state, Update feeds it and Final spends it without
 * freeing it, so that Restart can use the allocation again.
 */
#include "newpkcs11/source/crypto/backend/backend_digest.h"

#include <nettle/md2.h>
#include <openssl/evp.h>

#include <cstring>
#include <new>
#include <utility>

#include "newpkcs11/source/crypto/backend/backend_buffer.h"
#include "newpkcs11/source/crypto/backend/backend_fetch.h"

namespace backend {

// The source ends up with no state and not running; its algorithm value stays but has no effect
// until the next Start.
Digest::Digest(Digest&& other) noexcept
    : m_evp(std::exchange(other.m_evp, nullptr)),
      m_md2(std::exchange(other.m_md2, nullptr)),
      m_alg(other.m_alg),
      m_running(std::exchange(other.m_running, false)) {}

Digest& Digest::operator=(Digest&& other) noexcept {
    if (this != &other) {
        Release();
        m_evp = std::exchange(other.m_evp, nullptr);
        m_md2 = std::exchange(other.m_md2, nullptr);
        m_alg = other.m_alg;
        m_running = std::exchange(other.m_running, false);
    }
    return *this;
}

void Digest::Release() noexcept {
    // The library's digest implementations wipe their state when it is freed.
    EVP_MD_CTX_free(m_evp);
    m_evp = nullptr;
    if (m_md2 != nullptr) {
        Cleanse(m_md2, sizeof *m_md2);
        delete m_md2;
        m_md2 = nullptr;
    }
    m_running = false;
}

CK_RV32 Digest::Start(DigestAlg alg) {
    // Cleared first, so that every early return below leaves a hash that refuses Update and Final.
    m_running = false;
    if (alg == DigestAlg::Md2) {
        // Changing library drops the other state, which keeps the rule of at most one pointer set.
        if (m_evp != nullptr) {
            Release();
        }
        if (m_md2 == nullptr) {
            m_md2 = new (std::nothrow) md2_ctx;
            if (m_md2 == nullptr) {
                return CKR_HOST_MEMORY;
            }
        }
        md2_init(m_md2);
    } else {
        if (m_md2 != nullptr) {
            Release();
        }
        const EVP_MD* md = FetchedDigest(alg);
        if (md == nullptr) {
            return CKR_FUNCTION_FAILED;
        }
        // An existing context also serves a change between MD5 and SHA-1, as the init call below
        // binds it to `md` anew.
        if (m_evp == nullptr) {
            m_evp = EVP_MD_CTX_new();
            if (m_evp == nullptr) {
                return CKR_HOST_MEMORY;
            }
        }
        if (EVP_DigestInit_ex2(m_evp, md, nullptr) != 1) {
            Release();
            return CKR_FUNCTION_FAILED;
        }
    }
    m_alg = alg;
    m_running = true;
    return CKR_OK;
}

// Works on a running or a spent hash, but not after Release, which leaves no state to restart.
CK_RV32 Digest::Restart() {
    if (!Started()) {
        return CKR_FUNCTION_FAILED;
    }
    return Start(m_alg);
}

CK_RV32 Digest::Update(const uint8_t* data, size_t length) {
    if (!m_running || (data == nullptr && length != 0)) {
        return CKR_FUNCTION_FAILED;
    }
    if (length == 0) {
        return CKR_OK;
    }
    if (m_md2 != nullptr) {
        md2_update(m_md2, length, data);
        return CKR_OK;
    }
    if (EVP_DigestUpdate(m_evp, data, length) != 1) {
        // Stopping the run keeps Final from returning a digest of incomplete data.
        m_running = false;
        return CKR_FUNCTION_FAILED;
    }
    return CKR_OK;
}

CK_RV32 Digest::Final(uint8_t* out, size_t outLength) {
    if (!m_running || out == nullptr) {
        return CKR_FUNCTION_FAILED;
    }
    // Checked before `m_running` is cleared, so the caller can retry with a larger buffer: 20
    // bytes for SHA-1, 16 for MD2 and MD5.
    if (outLength < Length()) {
        return CKR_BUFFER_TOO_SMALL;
    }
    m_running = false;
    if (m_md2 != nullptr) {
        md2_digest(m_md2, MD2_DIGEST_SIZE, out);
        return CKR_OK;
    }
    unsigned int written = 0;
    if (EVP_DigestFinal_ex(m_evp, out, &written) != 1 || written != Length()) {
        // Wipes whatever the failed call may have written, so no partial digest is left with the
        // caller.
        Cleanse(out, Length());
        return CKR_FUNCTION_FAILED;
    }
    return CKR_OK;
}

// Reuses the target's allocation when it is of the same kind. Copying onto itself succeeds without
// any change, even when nothing was started.
CK_RV32 Digest::CopyTo(Digest& out) const {
    if (&out == this) {
        return CKR_OK;
    }
    if (!Started()) {
        return CKR_FUNCTION_FAILED;
    }
    if (m_md2 != nullptr) {
        if (out.m_evp != nullptr) {
            out.Release();
        }
        if (out.m_md2 == nullptr) {
            out.m_md2 = new (std::nothrow) md2_ctx;
            if (out.m_md2 == nullptr) {
                return CKR_HOST_MEMORY;
            }
        }
        // The MD2 state is a flat structure without pointers, so a byte copy is fully independent.
        std::memcpy(out.m_md2, m_md2, sizeof *m_md2);
    } else {
        if (out.m_md2 != nullptr) {
            out.Release();
        }
        if (out.m_evp == nullptr) {
            out.m_evp = EVP_MD_CTX_new();
            if (out.m_evp == nullptr) {
                return CKR_HOST_MEMORY;
            }
        }
        if (EVP_MD_CTX_copy_ex(out.m_evp, m_evp) != 1) {
            // A target whose copy failed is emptied, so it cannot be used half-copied.
            out.Release();
            return CKR_FUNCTION_FAILED;
        }
    }
    out.m_alg = m_alg;
    out.m_running = m_running;
    return CKR_OK;
}

// The first error ends the chain and is returned; the local object frees its state on every path.
CK_RV32 DigestOnce(DigestAlg alg, std::span<const uint8_t> data, uint8_t* out, size_t outLength) {
    Digest digest;
    CK_RV32 rv = digest.Start(alg);
    if (rv == CKR_OK) {
        rv = digest.Update(data);
    }
    if (rv == CKR_OK) {
        rv = digest.Final(out, outLength);
    }
    return rv;
}

}  // namespace backend
