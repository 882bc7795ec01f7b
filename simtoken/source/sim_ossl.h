// Owning pointers for the OpenSSL objects the simulated token uses. Key
// numbers are cleared when freed.
#pragma once

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <memory>

namespace sim {

// Stateless deleters let unique_ptr release each OpenSSL object with its matching free call on
// every exit path, and a null pointer is never passed to them.
struct BnFree {
    void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
// Drops one reference; the key itself goes with the last one.
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
// Numbers pushed into a builder are held by pointer, so they must outlive the conversion to
// parameters.
struct ParamBldFree {
    void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
struct ParamFree {
    void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
// Reference counted too, so other holders keep the certificate alive.
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

}  // namespace sim
