#include "newpkcs11/source/crypto/backend/backend_des.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <climits>
#include <memory>
#include <mutex>

namespace backend {
namespace {

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// The four ciphers are fetched once and kept for the life of the process.
// Single DES lives only in OpenSSL's legacy provider; it is loaded into a
// library context of our own so that the application's global context (and
// what it may fetch by default) stays as the application set it up.
struct DesCiphers {
    EVP_CIPHER* singleEcb = nullptr;
    EVP_CIPHER* singleCbc = nullptr;
    EVP_CIPHER* tripleEcb = nullptr;
    EVP_CIPHER* tripleCbc = nullptr;
};

const DesCiphers& Ciphers() {
    static DesCiphers ciphers;
    static std::once_flag once;
    std::call_once(once, [] {
        OSSL_LIB_CTX* legacy = OSSL_LIB_CTX_new();
        if (legacy != nullptr && OSSL_PROVIDER_load(legacy, "legacy") != nullptr) {
            ciphers.singleEcb = EVP_CIPHER_fetch(legacy, "DES-ECB", nullptr);
            ciphers.singleCbc = EVP_CIPHER_fetch(legacy, "DES-CBC", nullptr);
        }
        ciphers.tripleEcb = EVP_CIPHER_fetch(nullptr, "DES-EDE3-ECB", nullptr);
        ciphers.tripleCbc = EVP_CIPHER_fetch(nullptr, "DES-EDE3-CBC", nullptr);
    });
    return ciphers;
}

}  // namespace

bool DesCrypt(const uint8_t* key, size_t keyLength, DesMode mode, bool encrypt, const uint8_t* iv,
              const uint8_t* in, size_t length, uint8_t* out) {
    if (key == nullptr || (keyLength != 8 && keyLength != 24) || length % 8 != 0 ||
        length > static_cast<size_t>(INT_MAX) || (mode == DesMode::Cbc && iv == nullptr)) {
        return false;
    }
    if (length == 0) {
        return true;
    }
    if (in == nullptr || out == nullptr) {
        return false;
    }
    const DesCiphers& c = Ciphers();
    const EVP_CIPHER* cipher = keyLength == 8 ? (mode == DesMode::Ecb ? c.singleEcb : c.singleCbc)
                                              : (mode == DesMode::Ecb ? c.tripleEcb : c.tripleCbc);
    if (cipher == nullptr) {
        return false;
    }
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    if (!ctx ||
        EVP_CipherInit_ex2(ctx.get(), cipher, key, mode == DesMode::Cbc ? iv : nullptr,
                           encrypt ? 1 : 0, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
        return false;
    }
    int written = 0;
    if (EVP_CipherUpdate(ctx.get(), out, &written, in, static_cast<int>(length)) != 1 ||
        static_cast<size_t>(written) != length) {
        return false;
    }
    int tail = 0;
    return EVP_CipherFinal_ex(ctx.get(), out + written, &tail) == 1 && tail == 0;
}

}  // namespace backend
