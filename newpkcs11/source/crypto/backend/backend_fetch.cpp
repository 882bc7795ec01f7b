#include "newpkcs11/source/crypto/backend/backend_fetch.h"

#include <openssl/core_names.h>
#include <openssl/params.h>

namespace backend {
namespace {

// Kept until the process ends. The library's default context is used, as
// for the other algorithms of the backend, so that an application's choice
// of providers holds for what runs in its process.
struct Fetched {
    EVP_MD* md5 = nullptr;
    EVP_MD* sha1 = nullptr;
    EVP_MAC_CTX* hmacMd5 = nullptr;
    EVP_MAC_CTX* hmacSha1 = nullptr;

    Fetched() {
        md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
        sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
        EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        if (hmac != nullptr) {
            hmacMd5 = BoundHmac(hmac, "MD5");
            hmacSha1 = BoundHmac(hmac, "SHA1");
            EVP_MAC_free(hmac);  // the contexts hold their own references
        }
    }

    static EVP_MAC_CTX* BoundHmac(EVP_MAC* hmac, const char* digest) {
        EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(hmac);
        if (ctx == nullptr) {
            return nullptr;
        }
        const OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest), 0),
            OSSL_PARAM_construct_end()};
        if (EVP_MAC_CTX_set_params(ctx, params) != 1) {
            EVP_MAC_CTX_free(ctx);
            return nullptr;
        }
        return ctx;
    }
};

const Fetched& Algorithms() {
    static const Fetched fetched;
    return fetched;
}

}  // namespace

const EVP_MD* FetchedDigest(DigestAlg alg) {
    switch (alg) {
    case DigestAlg::Md5:
        return Algorithms().md5;
    case DigestAlg::Sha1:
        return Algorithms().sha1;
    case DigestAlg::Md2:
        break;
    }
    return nullptr;
}

const EVP_MAC_CTX* HmacTemplate(DigestAlg alg) {
    switch (alg) {
    case DigestAlg::Md5:
        return Algorithms().hmacMd5;
    case DigestAlg::Sha1:
        return Algorithms().hmacSha1;
    case DigestAlg::Md2:
        break;
    }
    return nullptr;
}

}  // namespace backend
