/*
 * Computes HMACs in either an EVP_MAC context or a set of nettle MD2 states, with at most one of
 * the two held. Start installs the key, Update feeds the message and Final spends the run but
 * keeps the keyed state, so Restart can begin another message without being given the key again.
 * EVP contexts are duplicates of a shared template, which itself stays unkeyed.
 */
#include "newpkcs11/source/crypto/backend/backend_mac.h"

#include <nettle/hmac.h>
#include <nettle/md2.h>
#include <nettle/nettle-meta.h>
#include <openssl/evp.h>

#include <cstring>
#include <new>
#include <utility>

#include "newpkcs11/source/crypto/backend/backend_buffer.h"
#include "newpkcs11/source/crypto/backend/backend_fetch.h"

namespace backend {

// `outer` and `inner` are hashes that have already absorbed the padded key, and `state` is the
// running message hash, which begins as a copy of `inner`. Updates touch only `state`, so the
// other two stay valid for further messages.
struct Md2HmacState {
    md2_ctx outer;
    md2_ctx inner;
    md2_ctx state;
};

namespace {

// A key pointer for empty keys: both libraries take a NULL key to mean
// something else (EVP_MAC: keep the previous key) or copy from it.
const uint8_t kNoKey = 0;

// Takes the pointer by reference and nulls it, so a second call does nothing.
void FreeMd2(Md2HmacState*& s) {
    if (s != nullptr) {
        Cleanse(s, sizeof *s);
        delete s;
        s = nullptr;
    }
}

}  // namespace

Hmac::Hmac(Hmac&& other) noexcept
    : m_evp(std::exchange(other.m_evp, nullptr)),
      m_md2(std::exchange(other.m_md2, nullptr)),
      m_alg(other.m_alg),
      m_running(std::exchange(other.m_running, false)) {}

Hmac& Hmac::operator=(Hmac&& other) noexcept {
    if (this != &other) {
        Release();
        m_evp = std::exchange(other.m_evp, nullptr);
        m_md2 = std::exchange(other.m_md2, nullptr);
        m_alg = other.m_alg;
        m_running = std::exchange(other.m_running, false);
    }
    return *this;
}

// Also drops the key, so Restart fails afterwards and only a Start makes the object usable again.
void Hmac::Release() noexcept {
    // The library's HMAC wipes its key and digest states when freed.
    EVP_MAC_CTX_free(m_evp);
    m_evp = nullptr;
    FreeMd2(m_md2);
    m_running = false;
}

CK_RV32 Hmac::Start(DigestAlg alg, const uint8_t* key, size_t keyLength) {
    m_running = false;
    if (key == nullptr) {
        // A missing key is accepted only as an empty one; a null pointer with a length is a caller
        // error.
        if (keyLength != 0) {
            return CKR_FUNCTION_FAILED;
        }
        key = &kNoKey;
    }
    if (alg == DigestAlg::Md2) {
        if (m_evp != nullptr) {
            Release();
        }
        if (m_md2 == nullptr) {
            m_md2 = new (std::nothrow) Md2HmacState;
            if (m_md2 == nullptr) {
                return CKR_HOST_MEMORY;
            }
        }
        // Derives all three states from the key and leaves `state` ready for the first Update.
        hmac_set_key(&m_md2->outer, &m_md2->inner, &m_md2->state, &nettle_md2, keyLength, key);
    } else {
        // The EVP context is bound to one digest, so going from MD5 to SHA-1 needs a new
        // duplicate, while a new key under the same algorithm keeps the context.
        if (m_md2 != nullptr || (m_evp != nullptr && m_alg != alg)) {
            Release();
        }
        if (m_evp == nullptr) {
            const EVP_MAC_CTX* bound = HmacTemplate(alg);
            if (bound == nullptr) {
                return CKR_FUNCTION_FAILED;
            }
            // The template is shared by all Hmac objects, so the key goes into a private duplicate
            // and never into the template.
            m_evp = EVP_MAC_CTX_dup(bound);
            if (m_evp == nullptr) {
                return CKR_HOST_MEMORY;
            }
        }
        if (EVP_MAC_init(m_evp, key, keyLength, nullptr) != 1) {
            // Drops the context, so that Restart cannot go on with a key that was not properly
            // set.
            Release();
            return CKR_FUNCTION_FAILED;
        }
    }
    m_alg = alg;
    m_running = true;
    return CKR_OK;
}

CK_RV32 Hmac::Restart() {
    if (!Started()) {
        return CKR_FUNCTION_FAILED;
    }
    m_running = false;
    if (m_md2 != nullptr) {
        // `inner` has already absorbed the padded key, so copying it back starts a new message
        // without hashing the key again. The EVP branch gets the same effect from a null key,
        // which keeps the previous one.
        std::memcpy(&m_md2->state, &m_md2->inner, sizeof m_md2->state);
    } else if (EVP_MAC_init(m_evp, nullptr, 0, nullptr) != 1) {
        return CKR_FUNCTION_FAILED;
    }
    m_running = true;
    return CKR_OK;
}

CK_RV32 Hmac::Update(const uint8_t* data, size_t length) {
    if (!m_running || (data == nullptr && length != 0)) {
        return CKR_FUNCTION_FAILED;
    }
    if (length == 0) {
        return CKR_OK;
    }
    if (m_md2 != nullptr) {
        hmac_update(&m_md2->state, &nettle_md2, length, data);
        return CKR_OK;
    }
    if (EVP_MAC_update(m_evp, data, length) != 1) {
        // A failed update ends the run, so Final cannot return a MAC over part of the message;
        // Restart is still possible.
        m_running = false;
        return CKR_FUNCTION_FAILED;
    }
    return CKR_OK;
}

CK_RV32 Hmac::Final(uint8_t* out, size_t outLength) {
    if (!m_running || out == nullptr) {
        return CKR_FUNCTION_FAILED;
    }
    // Tested while the run is still active, so a too small buffer costs nothing and Final can be
    // called again.
    if (outLength < Length()) {
        return CKR_BUFFER_TOO_SMALL;
    }
    m_running = false;
    if (m_md2 != nullptr) {
        hmac_digest(&m_md2->outer, &m_md2->inner, &m_md2->state, &nettle_md2, MD2_DIGEST_SIZE,
                    out);
        return CKR_OK;
    }
    size_t written = 0;
    // The length is checked as well, so a result of unexpected size counts as a failure and is
    // wiped.
    if (EVP_MAC_final(m_evp, out, &written, outLength) != 1 || written != Length()) {
        Cleanse(out, Length());
        return CKR_FUNCTION_FAILED;
    }
    return CKR_OK;
}

CK_RV32 Hmac::CopyTo(Hmac& out) const {
    if (&out == this) {
        return CKR_OK;
    }
    if (!Started()) {
        return CKR_FUNCTION_FAILED;
    }
    // The target is emptied before anything is allocated, so after a failed allocation it holds
    // neither its old MAC nor a partial copy.
    out.Release();
    if (m_md2 != nullptr) {
        out.m_md2 = new (std::nothrow) Md2HmacState;
        if (out.m_md2 == nullptr) {
            return CKR_HOST_MEMORY;
        }
        std::memcpy(out.m_md2, m_md2, sizeof *m_md2);
    } else {
        out.m_evp = EVP_MAC_CTX_dup(m_evp);
        if (out.m_evp == nullptr) {
            return CKR_HOST_MEMORY;
        }
    }
    out.m_alg = m_alg;
    // A spent source gives a spent copy, which can still be restarted because the key came along.
    out.m_running = m_running;
    return CKR_OK;
}

CK_RV32 HmacOnce(DigestAlg alg, std::span<const uint8_t> key, std::span<const uint8_t> data,
                 uint8_t* out, size_t outLength) {
    Hmac mac;
    // An empty span may have a null data pointer, which Start accepts together with length 0.
    CK_RV32 rv = mac.Start(alg, key.data(), key.size());
    if (rv == CKR_OK) {
        rv = mac.Update(data);
    }
    if (rv == CKR_OK) {
        rv = mac.Final(out, outLength);
    }
    return rv;
}

}  // namespace backend
