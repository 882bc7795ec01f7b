#include "newpkcs11/source/crypto/backend/backend_rsa.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

namespace backend {
namespace {

struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct BnFree {
    void operator()(BIGNUM* b) const { BN_free(b); }
};
struct ParamBldFree {
    void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
struct ParamFree {
    void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;
using ParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree>;
using ParamPtr = std::unique_ptr<OSSL_PARAM, ParamFree>;

// Whatever the library reports while refusing an input stays off the
// calling thread's error queue, which belongs to the application.
class ErrorMark {
public:
    ErrorMark() { ERR_set_mark(); }
    ~ErrorMark() { ERR_pop_to_mark(); }
    ErrorMark(const ErrorMark&) = delete;
    ErrorMark& operator=(const ErrorMark&) = delete;
};

std::span<const uint8_t> WithoutLeadingZeros(std::span<const uint8_t> value) {
    return value.subspan(value.size() - SignificantLength(value));
}

int PaddingMode(RsaPadding padding) {
    return padding == RsaPadding::Pkcs1 ? RSA_PKCS1_PADDING : RSA_NO_PADDING;
}

// An empty input still needs a pointer the library may copy 0 bytes from.
const uint8_t* InputPointer(std::span<const uint8_t> in) {
    static const uint8_t kNothing = 0;
    return in.empty() ? &kNothing : in.data();
}

// Public keys built lately, found again by their exact components. Key
// objects are read afresh for every call, so without it each verification
// would build the same key again, and the library would again derive its
// Montgomery form of the modulus: some 15 us of a 20 us 2048-bit
// verification. Public values only; a handful of entries, least recently
// used ones replaced. Never destroyed: a key may still be handed out while
// the process exits.
class KeyCache {
public:
    // A new reference to the cached key, or NULL.
    EVP_PKEY* Find(std::span<const uint8_t> n, std::span<const uint8_t> e) {
        std::lock_guard<std::mutex> lock(m_mutex);
        Entry* entry = Lookup(n, e);
        if (entry == nullptr || EVP_PKEY_up_ref(entry->key) != 1) {
            return nullptr;
        }
        entry->lastUse = ++m_clock;
        return entry->key;
    }

    // Keeps a reference of its own to `key`.
    void Insert(std::span<const uint8_t> n, std::span<const uint8_t> e, EVP_PKEY* key) {
        EVP_PKEY* evicted = nullptr;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (Lookup(n, e) != nullptr || EVP_PKEY_up_ref(key) != 1) {
                return;  // another thread was first
            }
            Entry* slot = &m_entries[0];
            for (Entry& entry : m_entries) {
                if (entry.key == nullptr || entry.lastUse < slot->lastUse) {
                    slot = &entry;
                    if (entry.key == nullptr) {
                        break;
                    }
                }
            }
            evicted = slot->key;
            std::memcpy(slot->n, n.data(), n.size());
            std::memcpy(slot->e, e.data(), e.size());
            slot->nLength = n.size();
            slot->eLength = e.size();
            slot->key = key;
            slot->lastUse = ++m_clock;
        }
        EVP_PKEY_free(evicted);
    }

private:
    struct Entry {
        uint8_t n[kRsaMaxModulusLength];
        uint8_t e[kRsaMaxModulusLength];
        size_t nLength = 0;
        size_t eLength = 0;
        EVP_PKEY* key = nullptr;
        uint64_t lastUse = 0;
    };

    Entry* Lookup(std::span<const uint8_t> n, std::span<const uint8_t> e) {
        for (Entry& entry : m_entries) {
            if (entry.key != nullptr && entry.nLength == n.size() && entry.eLength == e.size() &&
                std::memcmp(entry.n, n.data(), n.size()) == 0 &&
                std::memcmp(entry.e, e.data(), e.size()) == 0) {
                return &entry;
            }
        }
        return nullptr;
    }

    std::mutex m_mutex;
    Entry m_entries[8];
    uint64_t m_clock = 0;
};

KeyCache& Cache() {
    static KeyCache* cache = new KeyCache;
    return *cache;
}

// RSA by its OID. The library hands a context made by the name "RSA" to an
// engine that the application made the default for RSA (the OpenSSL
// command line does with -engine), and such a context cannot import a key
// from its components; no engine claims the OID.
constexpr const char kRsaKeyType[] = "1.2.840.113549.1.1.1";

// A new public key from its components (no leading zeros), or an error.
CK_RV32 BuildKey(std::span<const uint8_t> n, std::span<const uint8_t> e, EVP_PKEY** out) {
    BnPtr bnN(BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr));
    BnPtr bnE(BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr));
    ParamBldPtr builder(OSSL_PARAM_BLD_new());
    if (!bnN || !bnE || !builder ||
        OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_N, bnN.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_E, bnE.get()) != 1) {
        return CKR_HOST_MEMORY;
    }
    ParamPtr params(OSSL_PARAM_BLD_to_param(builder.get()));
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, kRsaKeyType, nullptr));
    if (!params || !ctx) {
        return CKR_HOST_MEMORY;
    }
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1 ||
        key == nullptr) {
        EVP_PKEY_free(key);
        return CKR_DATA_INVALID;
    }
    *out = key;
    return CKR_OK;
}

}  // namespace

size_t SignificantLength(std::span<const uint8_t> value) {
    size_t skip = 0;
    while (skip < value.size() && value[skip] == 0) {
        ++skip;
    }
    return value.size() - skip;
}

RsaPublicKey::RsaPublicKey(RsaPublicKey&& other) noexcept
    : m_key(std::exchange(other.m_key, nullptr)),
      m_modulusLength(std::exchange(other.m_modulusLength, 0)) {}

RsaPublicKey& RsaPublicKey::operator=(RsaPublicKey&& other) noexcept {
    if (this != &other) {
        Release();
        m_key = std::exchange(other.m_key, nullptr);
        m_modulusLength = std::exchange(other.m_modulusLength, 0);
    }
    return *this;
}

void RsaPublicKey::Release() noexcept {
    EVP_PKEY_free(m_key);
    m_key = nullptr;
    m_modulusLength = 0;
}

CK_RV32 RsaPublicKey::Load(std::span<const uint8_t> modulus, std::span<const uint8_t> exponent) {
    Release();
    const auto n = WithoutLeadingZeros(modulus);
    const auto e = WithoutLeadingZeros(exponent);
    if (n.empty() || e.empty()) {
        return CKR_GENERAL_ERROR;
    }
    if (n.size() > kRsaMaxModulusLength || e.size() > kRsaMaxModulusLength) {
        return CKR_KEY_SIZE_RANGE;
    }
    EVP_PKEY* key = Cache().Find(n, e);
    if (key == nullptr) {
        ErrorMark mark;
        const CK_RV32 rv = BuildKey(n, e, &key);
        if (rv != CKR_OK) {
            return rv;
        }
        Cache().Insert(n, e, key);
    }
    m_key = key;
    m_modulusLength = n.size();
    return CKR_OK;
}

CK_RV32 RsaPublicKey::Encrypt(RsaPadding padding, std::span<const uint8_t> in,
                              SecureBuffer& out) const {
    out.Clear();
    if (m_key == nullptr) {
        return CKR_FUNCTION_FAILED;
    }
    ErrorMark mark;
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, m_key, nullptr));
    if (!ctx) {
        return CKR_HOST_MEMORY;
    }
    if (EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), PaddingMode(padding)) <= 0) {
        return CKR_FUNCTION_FAILED;
    }
    size_t length = 0;
    if (EVP_PKEY_encrypt(ctx.get(), nullptr, &length, InputPointer(in), in.size()) != 1) {
        return CKR_DATA_INVALID;
    }
    if (!out.Resize(length)) {
        return CKR_HOST_MEMORY;
    }
    if (EVP_PKEY_encrypt(ctx.get(), out.Data(), &length, InputPointer(in), in.size()) != 1) {
        out.Clear();
        return CKR_DATA_INVALID;
    }
    (void)out.Resize(length);  // never grows
    return CKR_OK;
}

CK_RV32 RsaPublicKey::VerifyRecover(RsaPadding padding, std::span<const uint8_t> signature,
                                    SecureBuffer& out) const {
    out.Clear();
    if (m_key == nullptr) {
        return CKR_FUNCTION_FAILED;
    }
    ErrorMark mark;
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, m_key, nullptr));
    if (!ctx) {
        return CKR_HOST_MEMORY;
    }
    if (EVP_PKEY_verify_recover_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), PaddingMode(padding)) <= 0) {
        return CKR_FUNCTION_FAILED;
    }
    size_t length = 0;
    if (EVP_PKEY_verify_recover(ctx.get(), nullptr, &length, InputPointer(signature),
                                signature.size()) != 1) {
        return CKR_DATA_INVALID;
    }
    if (!out.Resize(length)) {
        return CKR_HOST_MEMORY;
    }
    if (EVP_PKEY_verify_recover(ctx.get(), out.Data(), &length, InputPointer(signature),
                                signature.size()) != 1) {
        out.Clear();
        return CKR_DATA_INVALID;
    }
    (void)out.Resize(length);  // never grows
    return CKR_OK;
}

}  // namespace backend
