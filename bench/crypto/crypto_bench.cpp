// The digest and HMAC steps of the mechanism engine (a fresh state per
// operation, as every C_DigestInit or C_SignInit makes one) against the same
// operation written directly on the cryptographic library's EVP interface,
// and the software RSA public-key operation (the key built from modulus and
// exponent on every call) against EVP with a key built once. Both sides run
// alternately in one loop, in batches, so that load from elsewhere on the
// machine falls on both alike; each benchmark reports both means and
//   ratio = our time / the library's time  (below 1: faster).
//
//   build/bench/crypto/crypto_bench   (or from build/: bench/crypto/crypto_bench)
#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "newpkcs11/source/crypto/backend/backend_buffer.h"
#include "newpkcs11/source/crypto/crypto_digest.h"
#include "newpkcs11/source/crypto/crypto_hmac.h"
#include "newpkcs11/source/crypto/crypto_pkcs1.h"
#include "newpkcs11/source/crypto/crypto_rsa_public.h"

namespace {

using Clock = std::chrono::steady_clock;

// Both callables return true on success and run one whole operation per call. The clock is read
// once around a batch, not around each operation, so with a batch of 256 the cost of two clock
// reads is spread over 256 short operations.
template <typename Ours, typename Library>
void Alternate(benchmark::State& state, int batch, int64_t bytesPerOp, Ours ours, Library library) {
    Clock::duration oursTime{}, libraryTime{};
    bool oursFirst = true;
    for (auto _ : state) {
        for (int side = 0; side < 2; ++side) {
            // With oursFirst true, side 0 runs ours and side 1 the library; with it false, side 0
            // runs the library and side 1 ours. Both sides therefore run once per iteration
            // whatever the order.
            const bool runOurs = (side == 0) == oursFirst;
            const auto t0 = Clock::now();
            for (int i = 0; i < batch; ++i) {
                if (!(runOurs ? ours() : library())) {
                    // Leaving here drops the unfinished batch's time and reports no counters, so a
                    // failure cannot show up as a fast result.
                    state.SkipWithError("operation failed");
                    return;
                }
            }
            (runOurs ? oursTime : libraryTime) += Clock::now() - t0;
        }
        // Swapping the order keeps either side from always profiting from caches the other has
        // just warmed.
        oursFirst = !oursFirst;
    }
    // This counts one side's operations: 10 iterations with a batch of 256 give 2560 for ours and
    // as many for the library, so each total is divided by the same number.
    const double ops = static_cast<double>(state.iterations()) * batch;
    const double o = std::chrono::duration<double, std::nano>(oursTime).count();
    const double l = std::chrono::duration<double, std::nano>(libraryTime).count();
    state.counters["ours_ns"] = o / ops;
    state.counters["openssl_ns"] = l / ops;
    state.counters["ratio"] = l > 0 ? o / l : 0;
    // The factor 2 is there because an iteration processes the data on both sides. The resulting
    // byte rate thus describes the pair together, not either side.
    state.SetBytesProcessed(static_cast<int64_t>(ops) * bytesPerOp * 2);
}

struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct MacCtxFree {
    void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

// A digest mechanism's whole operation through the engine's steps.
bool OursDigest(CK_U32 mechanism, const std::vector<uint8_t>& data, uint8_t* out) {
    backend::Digest state;
    // The room of 20 bytes holds a SHA-1 digest exactly and an MD5 digest of 16 bytes with space
    // left. Callers must supply an output buffer of at least that size.
    CK_U32 length = 20;
    return DigestMechSelect(state, mechanism) == CKR_OK &&
           DigestMechDigestState(state, out, &length, data.data(),
                                 static_cast<CK_U32>(data.size())) == CKR_OK;
}

// The same on EVP: the algorithm fetched once, a context per operation.
bool LibraryDigest(const EVP_MD* md, const std::vector<uint8_t>& data, uint8_t* out) {
    // Allocating the context here puts its creation and release inside the timed operation, as the
    // fresh state is on our side. A failed allocation ends the chain below at its first test.
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    unsigned int length = 0;
    return ctx && EVP_DigestInit_ex2(ctx.get(), md, nullptr) == 1 &&
           EVP_DigestUpdate(ctx.get(), data.data(), data.size()) == 1 &&
           EVP_DigestFinal_ex(ctx.get(), out, &length) == 1;
}

// The mechanism and the name must denote the same algorithm, because the two outputs are not
// compared. The fetch, the input and the output buffer are made outside the timed loop.
void DigestPair(benchmark::State& state, CK_U32 mechanism, const char* name, size_t size,
                int batch) {
    EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
    const std::vector<uint8_t> data(size, 0x5A);
    uint8_t out[20];
    Alternate(
        state, batch, static_cast<int64_t>(size), [&] { return OursDigest(mechanism, data, out); },
        [&] { return LibraryDigest(md, data, out); });
    // The library lambda uses md by reference, so it can be released only once Alternate has
    // returned.
    EVP_MD_free(md);
}

// A 64-byte message is hashed 256 times per clock interval, 16 KiB in all, while a message of 1 <<
// 20 bytes is long enough to be timed singly.
void BM_sha1_64(benchmark::State& state) { DigestPair(state, CKM_SHA_1, "SHA1", 64, 256); }
void BM_sha1_1m(benchmark::State& state) { DigestPair(state, CKM_SHA_1, "SHA1", 1 << 20, 1); }
void BM_md5_1m(benchmark::State& state) { DigestPair(state, CKM_MD5, "MD5", 1 << 20, 1); }

// Keying is part of the timed work on both sides. The 20-byte key is shorter than SHA-1's 64-byte
// block, so HMAC pads it without hashing it first.
void BM_hmac_sha1_64(benchmark::State& state) {
    const std::vector<uint8_t> key(20, 0x0B), data(64, 0x5A);
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    uint8_t out[20];
    Alternate(
        state, 256, 64,
        [&] {
            // This name hides the benchmark's own state inside the lambda, so the benchmark cannot
            // be reached from here.
            backend::Hmac state;
            CK_U32 length = 20;
            return HmacMechInitState(state, CKM_SHA_1_HMAC, key.data(), 20) == CKR_OK &&
                   HmacMechSignState(state, 20, out, &length, data.data(), 64) == CKR_OK;
        },
        [&] {
            std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_new(mac));
            // A length of 0 makes the constructor take the string's length with strlen, and the
            // end entry terminates the list. The digest has to be named on each initialisation
            // because the context is new.
            const OSSL_PARAM params[] = {
                OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>("SHA1"),
                                                 0),
                OSSL_PARAM_construct_end()};
            size_t length = 0;
            return ctx && EVP_MAC_init(ctx.get(), key.data(), key.size(), params) == 1 &&
                   EVP_MAC_update(ctx.get(), data.data(), data.size()) == 1 &&
                   EVP_MAC_final(ctx.get(), out, &length, sizeof out) == 1;
        });
    EVP_MAC_free(mac);
}

// Recovery of a PKCS#1 type 1 signature with a 2048-bit key.
void BM_rsa_verify_recover_2048(benchmark::State& state) {
    // The smart pointer owns the key; raw is the same pointer, borrowed for the calls below, and
    // must not be freed separately.
    EVP_PKEY* raw = EVP_RSA_gen(2048);
    std::unique_ptr<EVP_PKEY, PkeyFree> pkey(raw);
    BIGNUM *bnN = nullptr, *bnE = nullptr;
    // Starting from null pointers makes these calls allocate the numbers, which is why they are
    // released with BN_free after being copied out.
    EVP_PKEY_get_bn_param(raw, OSSL_PKEY_PARAM_RSA_N, &bnN);
    EVP_PKEY_get_bn_param(raw, OSSL_PKEY_PARAM_RSA_E, &bnE);
    // The vectors get the exact big-endian length without leading zeros: 256 bytes for a 2048-bit
    // modulus, and 3 bytes for the usual exponent 65537.
    std::vector<uint8_t> n(static_cast<size_t>(BN_num_bytes(bnN)));
    std::vector<uint8_t> e(static_cast<size_t>(BN_num_bytes(bnE)));
    BN_bn2bin(bnN, n.data());
    BN_bn2bin(bnE, e.data());
    BN_free(bnN);
    BN_free(bnE);
    // No digest is set on the signing context, so these 35 bytes are padded as they stand. The
    // 256-byte block is 00 01, 218 bytes of FF, 00, then the 35 bytes.
    const std::vector<uint8_t> digestInfo(35, 0x33);
    std::vector<uint8_t> signature(256);
    {
        std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, raw, nullptr));
        size_t length = signature.size();
        if (EVP_PKEY_sign_init(ctx.get()) != 1 ||
            EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
            EVP_PKEY_sign(ctx.get(), signature.data(), &length, digestInfo.data(),
                          digestInfo.size()) != 1) {
            state.SkipWithError("set-up failed");
            return;
        }
    }
    // Zero bytes per operation leaves the byte rate at zero, as throughput means nothing here; the
    // time counters carry the result.
    Alternate(
        state, 16, 0,
        [&] {
            // A new buffer per call keeps its allocation and release in the measurement. The size
            // check confirms that the padding was removed and the 35 signed bytes remain.
            backend::SecureBuffer recovered;
            return Rsa_PublicDecrypt(n.data(), static_cast<CK_U32>(n.size()), e.data(),
                                     static_cast<CK_U32>(e.size()), signature.data(), 256,
                                     recovered, true) == CKR_OK &&
                   recovered.Size() == 35;
        },
        [&] {
            // The context is made anew per call, but it refers to the key built before the loop,
            // so key construction stays out of the library's time.
            std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(
                EVP_PKEY_CTX_new_from_pkey(nullptr, raw, nullptr));
            uint8_t out[256];
            size_t length = sizeof out;
            return EVP_PKEY_verify_recover_init(ctx.get()) == 1 &&
                   EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
                   EVP_PKEY_verify_recover(ctx.get(), out, &length, signature.data(), 256) == 1 &&
                   length == 35;
        });
}

}  // namespace

BENCHMARK(BM_sha1_64);
BENCHMARK(BM_sha1_1m);
BENCHMARK(BM_md5_1m);
BENCHMARK(BM_hmac_sha1_64);
// The unit changes the printed time column, which covers both batches of 16; the counters named in
// ns stay in nanoseconds.
BENCHMARK(BM_rsa_verify_recover_2048)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
