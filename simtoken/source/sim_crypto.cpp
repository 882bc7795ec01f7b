// OpenSSL side of the simulated token: digests, PIN hashing, RSA blobs and
// the raw private-key operation, and the AES stand-ins for the token ciphers.
#include "simtoken/source/sim_crypto.h"
#include "simtoken/source/sim_ossl.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <nettle/sha2.h>

#include <cstring>

namespace sim {

namespace {

// RSA by its OID: the token runs in the client's process, and a client that
// made an engine the default for RSA (the OpenSSL command line does with
// -engine) gets that engine's context for the name "RSA", which can neither
// import nor generate keys. No engine claims the OID.
constexpr const char kRsaKeyType[] = "1.2.840.113549.1.1.1";

uint32_t LoadLe32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
void StoreLe32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

constexpr uint32_t kAlg1024 = 0x01000001u;
constexpr uint32_t kAlg2048 = 0x01000002u;

// The private blob's fields after the header: name, offset, length.
struct BlobField {
    const char* param;
    size_t offset;
    size_t len;
};

void PriFields(size_t L, BlobField f[7])
{
    const size_t h = kRsaBlobHeader;
    f[0] = {OSSL_PKEY_PARAM_RSA_N, h, L};
    f[1] = {OSSL_PKEY_PARAM_RSA_D, h + L, L};
    f[2] = {OSSL_PKEY_PARAM_RSA_FACTOR1, h + 2 * L, L / 2};
    f[3] = {OSSL_PKEY_PARAM_RSA_FACTOR2, h + 5 * L / 2, L / 2};
    f[4] = {OSSL_PKEY_PARAM_RSA_EXPONENT1, h + 3 * L, L / 2};
    f[5] = {OSSL_PKEY_PARAM_RSA_EXPONENT2, h + 7 * L / 2, L / 2};
    f[6] = {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, h + 4 * L, L / 2};
}

// Whether the parts of a private key belong together: p * q = n, and a
// value raised to e and then to d comes back. For a process whose RSA
// contexts an engine has taken over, where the library's own check is not
// offered.
bool PartsAgree(const BIGNUM* n, const BIGNUM* e, const BIGNUM* d, const BIGNUM* p,
                const BIGNUM* q)
{
    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), &BN_CTX_free);
    Bn product(BN_new()), value(BN_new()), raised(BN_new()), back(BN_new());
    return ctx && product && value && raised && back &&
           BN_mul(product.get(), p, q, ctx.get()) == 1 && BN_cmp(product.get(), n) == 0 &&
           BN_set_word(value.get(), 2) == 1 &&
           BN_mod_exp(raised.get(), value.get(), e, n, ctx.get()) == 1 &&
           BN_mod_exp(back.get(), raised.get(), d, n, ctx.get()) == 1 &&
           BN_cmp(back.get(), value.get()) == 0;
}

bool AllZero(const uint8_t* p, size_t n)
{
    uint8_t acc = 0;
    for (size_t i = 0; i < n; ++i)
        acc |= p[i];
    return acc == 0;
}

// A public key is taken as given, as long as neither number is zero; a
// private key must also be usable (odd modulus, odd exponent of at least 3;
// its numbers are checked against each other when it is parsed).
bool NonZeroPublic(std::span<const uint8_t> blob, size_t L)
{
    return !AllZero(blob.data() + 8, 4) && !AllZero(blob.data() + kRsaBlobHeader, L);
}

bool CheckHeaderAndPublic(std::span<const uint8_t> blob, size_t L)
{
    const uint8_t* e = blob.data() + 8;
    const uint8_t* n = blob.data() + kRsaBlobHeader;
    const uint32_t ev = (static_cast<uint32_t>(e[0]) << 24) | (static_cast<uint32_t>(e[1]) << 16) |
                        (static_cast<uint32_t>(e[2]) << 8) | e[3];
    return ev >= 3 && (ev & 1) == 1 && !AllZero(n, L) && (n[L - 1] & 1) == 1;
}

}  // namespace

// The state file's check runs at every load, the first of them while the
// caller starts up: a digest that needs no library start-up of its own.
void Sha256(const uint8_t* data, size_t len, uint8_t out[32])
{
    sha256_ctx ctx;
    sha256_init(&ctx);
    sha256_update(&ctx, len, data);
    sha256_digest(&ctx, SHA256_DIGEST_SIZE, out);
}

bool RandomBytes(uint8_t* buf, size_t len)
{
    return len == 0 || RAND_bytes(buf, static_cast<int>(len)) == 1;
}

namespace {

// HMAC pads a key shorter than its block with zero bytes, so PBKDF2 alone
// gives "X" and "X\0" the same hash: the password hashed is the PIN's
// length (one byte) followed by the PIN, which no other PIN shares.
bool DerivePin(const PinRecord& rec, const uint8_t* pin, uint32_t len, uint8_t out[kPinHashLen])
{
    if (pin == nullptr || len < 1 || len > kMaxPinLen || rec.iterations < 1)
        return false;
    uint8_t password[1 + kMaxPinLen];
    password[0] = static_cast<uint8_t>(len);
    std::memcpy(password + 1, pin, len);
    const bool ok = PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password),
                                      static_cast<int>(1 + len), rec.salt.data(),
                                      static_cast<int>(rec.salt.size()),
                                      static_cast<int>(rec.iterations), EVP_sha256(),
                                      static_cast<int>(kPinHashLen), out) == 1;
    OPENSSL_cleanse(password, sizeof(password));
    return ok;
}

}  // namespace

bool HashPin(const uint8_t* pin, uint32_t len, PinRecord* rec)
{
    rec->iterations = kPinIterations;
    if (!RandomBytes(rec->salt.data(), rec->salt.size()))
        return false;
    return DerivePin(*rec, pin, len, rec->hash.data());
}

bool PinMatches(const PinRecord& rec, const uint8_t* pin, uint32_t len)
{
    uint8_t got[kPinHashLen];
    const bool ok = DerivePin(rec, pin, len, got) &&
                    CRYPTO_memcmp(got, rec.hash.data(), sizeof(got)) == 0;
    OPENSSL_cleanse(got, sizeof(got));
    return ok;
}

size_t BlobModulusLen(std::span<const uint8_t> blob)
{
    if (blob.size() < kRsaBlobHeader)
        return 0;
    const uint32_t alg = LoadLe32(blob.data());
    const uint32_t bits = LoadLe32(blob.data() + 4);
    if (alg == kAlg1024 && bits == 1024)
        return 128;
    if (alg == kAlg2048 && bits == 2048)
        return 256;
    return 0;
}

bool CheckPubBlob(std::span<const uint8_t> blob)
{
    const size_t L = BlobModulusLen(blob);
    return L != 0 && blob.size() == kRsaBlobHeader + L && NonZeroPublic(blob, L);
}

bool CheckPriBlob(std::span<const uint8_t> blob)
{
    const size_t L = BlobModulusLen(blob);
    return L != 0 && blob.size() == kRsaBlobHeader + 9 * L / 2 && CheckHeaderAndPublic(blob, L);
}

std::vector<uint8_t> PubBlobOfPri(std::span<const uint8_t> priBlob)
{
    const size_t L = BlobModulusLen(priBlob);
    return std::vector<uint8_t>(priBlob.begin(), priBlob.begin() + kRsaBlobHeader + L);
}

// ---------------------------------------------------------------- RSA

struct RsaKey::Impl {
    Pkey pkey;
    PkeyCtx ctx;  // initialised once for raw decryption, reused per call
};

RsaKey::~RsaKey() { delete m_impl; }

std::shared_ptr<RsaKey> RsaKey::FromPriBlob(std::span<const uint8_t> blob)
{
    if (!CheckPriBlob(blob))
        return nullptr;
    const size_t L = BlobModulusLen(blob);
    BlobField fields[7];
    PriFields(L, fields);

    std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
    if (!bld)
        return nullptr;
    Bn e(BN_bin2bn(blob.data() + 8, 4, nullptr));
    Bn nums[7];
    bool ok = e && OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) == 1;
    for (int i = 0; ok && i < 7; ++i) {
        nums[i].reset(BN_bin2bn(blob.data() + fields[i].offset, static_cast<int>(fields[i].len),
                                nullptr));
        ok = nums[i] && !BN_is_zero(nums[i].get()) &&
             OSSL_PARAM_BLD_push_BN(bld.get(), fields[i].param, nums[i].get()) == 1;
    }
    if (!ok)
        return nullptr;
    std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
    PkeyCtx fromCtx(EVP_PKEY_CTX_new_from_name(nullptr, kRsaKeyType, nullptr));
    EVP_PKEY* raw = nullptr;
    if (!params || !fromCtx || EVP_PKEY_fromdata_init(fromCtx.get()) != 1 ||
        EVP_PKEY_fromdata(fromCtx.get(), &raw, EVP_PKEY_KEYPAIR, params.get()) != 1)
        return nullptr;
    Pkey pkey(raw);

    PkeyCtx checkCtx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr));
    const int check = checkCtx ? EVP_PKEY_pairwise_check(checkCtx.get()) : 0;
    if (check != 1 && !(check == -2 && PartsAgree(nums[0].get(), e.get(), nums[1].get(),
                                                  nums[2].get(), nums[3].get())))
        return nullptr;

    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr));
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) != 1)
        return nullptr;

    std::shared_ptr<RsaKey> key(new RsaKey());
    key->m_impl = new Impl{std::move(pkey), std::move(ctx)};
    key->m_modLen = L;
    return key;
}

bool RsaKey::RawPrivate(const uint8_t* in, uint8_t* out) const
{
    size_t outLen = m_modLen;
    return EVP_PKEY_decrypt(m_impl->ctx.get(), out, &outLen, in, m_modLen) == 1 &&
           outLen == m_modLen;
}

bool GenerateRsa(uint32_t bits, SecretBytes* priBlob, std::vector<uint8_t>* pubBlob)
{
    if (bits != 1024 && bits != 2048)
        return false;
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, kRsaKeyType, nullptr));
    EVP_PKEY* raw = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), static_cast<int>(bits)) != 1 ||
        EVP_PKEY_generate(ctx.get(), &raw) != 1)
        return false;
    Pkey pkey(raw);

    const size_t L = bits / 8;
    SecretBytes blob;
    blob.resize(kRsaBlobHeader + 9 * L / 2);
    StoreLe32(blob.data(), bits == 1024 ? kAlg1024 : kAlg2048);
    StoreLe32(blob.data() + 4, bits);

    BIGNUM* e = nullptr;
    if (EVP_PKEY_get_bn_param(pkey.get(), OSSL_PKEY_PARAM_RSA_E, &e) != 1)
        return false;
    Bn eOwned(e);
    if (BN_bn2binpad(e, blob.data() + 8, 4) != 4)
        return false;
    BlobField fields[7];
    PriFields(L, fields);
    for (const BlobField& f : fields) {
        BIGNUM* v = nullptr;
        if (EVP_PKEY_get_bn_param(pkey.get(), f.param, &v) != 1)
            return false;
        Bn owned(v);
        if (BN_bn2binpad(v, blob.data() + f.offset, static_cast<int>(f.len)) !=
            static_cast<int>(f.len))
            return false;
    }
    *pubBlob = PubBlobOfPri(std::span<const uint8_t>(blob.data(), blob.size()));
    *priBlob = std::move(blob);
    return true;
}

// ---------------------------------------------------------------- AES stand-ins

bool AesBlocks(bool encrypt, bool cbc, const uint8_t* key, size_t keyLen, uint8_t iv[16],
               const uint8_t* in, size_t len, uint8_t* out)
{
    if (len % 16 != 0 || (keyLen != 16 && keyLen != 32))
        return false;
    if (len == 0)
        return true;
    const EVP_CIPHER* cipher = keyLen == 16 ? (cbc ? EVP_aes_128_cbc() : EVP_aes_128_ecb())
                                            : (cbc ? EVP_aes_256_cbc() : EVP_aes_256_ecb());
    // The input may be the output buffer: keep the last ciphertext block of
    // a decryption before it is overwritten.
    uint8_t nextIv[16];
    if (cbc && !encrypt)
        std::memcpy(nextIv, in + len - 16, 16);

    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    int n1 = 0, n2 = 0;
    if (!ctx || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key, cbc ? iv : nullptr,
                                  encrypt ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
        EVP_CipherUpdate(ctx.get(), out, &n1, in, static_cast<int>(len)) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), out + n1, &n2) != 1 ||
        static_cast<size_t>(n1 + n2) != len)
        return false;
    if (cbc)
        std::memcpy(iv, encrypt ? out + len - 16 : nextIv, 16);
    return true;
}

}  // namespace sim
