/*
 * Opens a PKCS#1 v1.5 signature block with a public key that is built for this one call. The
 * modulus and exponent become big numbers, then a parameter array, then an EVP_PKEY, and a second
 * context made from that key does the recovery. Each OpenSSL object has a unique_ptr owner, so an
 * early return frees what was made so far. The caller's vector is written on success alone.
 */
#include "newpkcs11/source/crypto/backend/backend_rsapub.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <climits>
#include <memory>

namespace backend {
namespace {

struct BnFree {
    void operator()(BIGNUM* b) const { BN_free(b); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct ParamBldFree {
    void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
struct ParamFree {
    void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

}  // namespace

RsaRecoverResult RsaPublicRecover(std::span<const uint8_t> modulus,
                                  std::span<const uint8_t> exponent,
                                  std::span<const uint8_t> input, std::vector<uint8_t>* output)
{
    // BN_bin2bn takes an int length; this bound keeps the casts below exact.
    if (modulus.empty() || exponent.empty() || modulus.size() > INT_MAX / 2 ||
        exponent.size() > INT_MAX / 2)
        return RsaRecoverResult::kDataInvalid;
    Bn n(BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr));
    Bn e(BN_bin2bn(exponent.data(), static_cast<int>(exponent.size()), nullptr));
    std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
    if (!n || !e || !bld)
        return RsaRecoverResult::kNoMemory;
    if (OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1)
        return RsaRecoverResult::kNoMemory;
    // The builder refers to n and e without copying them until this call, so both must still be
    // alive here.
    std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> fromCtx(
        EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    if (!params || !fromCtx)
        return RsaRecoverResult::kNoMemory;
    EVP_PKEY* raw = nullptr;
    if (EVP_PKEY_fromdata_init(fromCtx.get()) != 1 ||
        EVP_PKEY_fromdata(fromCtx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
        return RsaRecoverResult::kDataInvalid;
    std::unique_ptr<EVP_PKEY, PkeyFree> key(raw);
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(
        EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    if (!ctx)
        return RsaRecoverResult::kNoMemory;
    // The key size bounds the result: a 2048-bit key gives 256 bytes. outLen goes into the
    // recovery as the capacity and comes back as the recovered length.
    size_t outLen = static_cast<size_t>(EVP_PKEY_get_size(key.get()));
    std::vector<uint8_t> out(outLen);
    if (EVP_PKEY_verify_recover_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_verify_recover(ctx.get(), out.data(), &outLen, input.data(), input.size()) != 1)
        return RsaRecoverResult::kDataInvalid;
    // Cuts the vector to the data: a 51-byte SHA-256 DigestInfo leaves 51 of the 256 bytes.
    out.resize(outLen);
    *output = std::move(out);
    return RsaRecoverResult::kOk;
}

}  // namespace backend
