/*
 * Computes expected RSA results with OpenSSL and drives the PKCS#11 entry points, so that tests
 * can compare the two. The reference functions share one key object built from the constants in
 * material, and the fixture imports the same constants into the token, so both sides work with the
 * same numbers. SetUp must run first, because the helpers use the logged-in m_session. Sign,
 * Verify and Digest return the failing code instead of asserting, so a test can also expect a
 * refusal.
 */
#include "tests/sign/sign_fixture.h"

#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include "newpkcs11/source/interface/p11_entry.h"
#include "tests/object/test_material.h"

namespace {

struct BnFree {
    void operator()(BIGNUM* b) const { BN_free(b); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;

BnPtr Bn(const Bytes& value)
{
    // The bytes are read as a big-endian number; the null last argument makes OpenSSL allocate the
    // BIGNUM, which the returned pointer then owns.
    return BnPtr(BN_bin2bn(value.data(), static_cast<int>(value.size()), nullptr));
}

struct CtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

EVP_PKEY* Key()
{
    // Built on the first call and kept until the process ends, so callers borrow the pointer and
    // must not free it.
    static PkeyPtr key = ReferenceKey();
    return key.get();
}

// A buffer pointer that is never NULL: an empty message is still given.
uint8_t* In(Bytes& b)
{
    // data() of an empty vector may be null, so the address of this byte replaces it; callers
    // still pass length 0.
    static uint8_t nothing = 0;
    return b.empty() ? &nothing : b.data();
}

}  // namespace

Bytes HexBytes(const std::string& hex)
{
    Bytes out;
    // Takes two digits a step, so "0A14" gives 10, 20. The i + 1 bound drops an odd last digit,
    // and std::stoul throws if a pair does not start with a number.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

Bytes TextBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

Bytes MacLength(CK_U32 length)
{
    Bytes b(4);
    StoreU32LE(b.data(), length);
    return b;
}

PkeyPtr ReferenceKey()
{
    using namespace material;
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    // The builder keeps only pointers to these numbers, so they must stay alive until
    // OSSL_PARAM_BLD_to_param has copied them.
    BnPtr n = Bn(kModulus), e = Bn(kPublicExponent), d = Bn(kPrivateExponent), p = Bn(kPrime1),
          q = Bn(kPrime2), dp = Bn(kExponent1), dq = Bn(kExponent2), qi = Bn(kCoefficient);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n.get());
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e.get());
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_D, d.get());
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_FACTOR1, p.get());
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_FACTOR2, q.get());
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_EXPONENT1, dp.get());
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_EXPONENT2, dq.get());
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qi.get());
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    CtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* key = nullptr;
    EVP_PKEY_fromdata_init(ctx.get());
    // With key null OpenSSL allocates the object. If the import fails key stays null, and the
    // caller gets an empty PkeyPtr.
    EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_KEYPAIR, params);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    return PkeyPtr(key);
}

Bytes ReferenceSign(const EVP_MD* md, const Bytes& data)
{
    Bytes input = data;
    // EVP_PKEY_sign expects an already computed digest, so the hashing is done here; without md
    // the data goes in unchanged.
    if (md != nullptr) {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_Digest(data.data(), data.size(), digest, &length, md, nullptr);
        input.assign(digest, digest + length);
    }
    CtxPtr ctx(EVP_PKEY_CTX_new(Key(), nullptr));
    EVP_PKEY_sign_init(ctx.get());
    EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING);
    // Naming the hash makes the padding wrap the digest in a DigestInfo structure. Without it the
    // input itself is padded, and may be at most 117 bytes for the 128-byte modulus (128 - 11).
    if (md != nullptr)
        EVP_PKEY_CTX_set_signature_md(ctx.get(), md);
    size_t length = 0;
    // A null output only asks for the largest signature size, 128 bytes here; the second call then
    // sets the length really written.
    EVP_PKEY_sign(ctx.get(), nullptr, &length, input.data(), input.size());
    Bytes out(length);
    if (EVP_PKEY_sign(ctx.get(), out.data(), &length, input.data(), input.size()) != 1)
        return {};
    out.resize(length);
    return out;
}

Bytes ReferenceRaw(const Bytes& block)
{
    CtxPtr ctx(EVP_PKEY_CTX_new(Key(), nullptr));
    EVP_PKEY_decrypt_init(ctx.get());
    // Decryption without padding is the bare private-key operation, so the result is a full
    // 128-byte block with leading zeros kept. A block whose number is not below the modulus fails
    // and gives an empty result.
    EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING);
    size_t length = 0;
    EVP_PKEY_decrypt(ctx.get(), nullptr, &length, block.data(), block.size());
    Bytes out(length);
    if (EVP_PKEY_decrypt(ctx.get(), out.data(), &length, block.data(), block.size()) != 1)
        return {};
    out.resize(length);
    return out;
}

Bytes ReferencePublicRaw(const Bytes& block)
{
    CtxPtr ctx(EVP_PKEY_CTX_new(Key(), nullptr));
    EVP_PKEY_encrypt_init(ctx.get());
    // The inverse of ReferenceRaw: applied to a signature it yields the padded block. OpenSSL
    // wants exactly 128 bytes here, and other lengths give an empty result.
    EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING);
    size_t length = 0;
    EVP_PKEY_encrypt(ctx.get(), nullptr, &length, block.data(), block.size());
    Bytes out(length);
    if (EVP_PKEY_encrypt(ctx.get(), out.data(), &length, block.data(), block.size()) != 1)
        return {};
    out.resize(length);
    return out;
}

Attrs RsaPrivateAttrs()
{
    using namespace material;
    // Token, label and usage attributes are left out, so each caller adds its own, as MakePair
    // does.
    return Attrs()
        .ULong(CKA_CLASS, CKO_PRIVATE_KEY)
        .ULong(CKA_KEY_TYPE, CKK_RSA)
        .Bool(CKA_PRIVATE, true)
        .Bytes(CKA_MODULUS, kModulus)
        .Bytes(CKA_PUBLIC_EXPONENT, kPublicExponent)
        .Bytes(CKA_PRIVATE_EXPONENT, kPrivateExponent)
        .Bytes(CKA_PRIME_1, kPrime1)
        .Bytes(CKA_PRIME_2, kPrime2)
        .Bytes(CKA_EXPONENT_1, kExponent1)
        .Bytes(CKA_EXPONENT_2, kExponent2)
        .Bytes(CKA_COEFFICIENT, kCoefficient);
}

void SignTest::SetUp()
{
    TokenTest::SetUp();
    m_session = Open(true);
    // PKCS#11 lets only a logged-in user create private objects, so this must come before
    // MakePair.
    ASSERT_EQ(CKR_OK, Login(m_session, CKU_USER, kUserPin));
}

void SignTest::MakePair()
{
    using namespace material;
    // The public key first: the private key's import brings its public half
    // into the container as well.
    Attrs pub = Attrs()
                    .ULong(CKA_CLASS, CKO_PUBLIC_KEY)
                    .ULong(CKA_KEY_TYPE, CKK_RSA)
                    .Bool(CKA_TOKEN, true)
                    .Str(CKA_LABEL, "sigRSAKey1")
                    .Bool(CKA_VERIFY, true)
                    .Bool(CKA_VERIFY_RECOVER, true)
                    .Bool(CKA_ENCRYPT, true)
                    .Bytes(CKA_MODULUS, kModulus)
                    .Bytes(CKA_PUBLIC_EXPONENT, kPublicExponent);
    ASSERT_EQ(CKR_OK, p11::C_CreateObject(m_session, pub.Data(), pub.Count(), &m_public));
    Attrs pri = RsaPrivateAttrs()
                    .Bool(CKA_TOKEN, true)
                    .Str(CKA_LABEL, "sigRSAKey1")
                    .Bool(CKA_SENSITIVE, true)
                    .Bool(CKA_SIGN, true)
                    .Bool(CKA_SIGN_RECOVER, true)
                    .Bool(CKA_DECRYPT, true);
    ASSERT_EQ(CKR_OK, p11::C_CreateObject(m_session, pri.Data(), pri.Count(), &m_private));
}

CK_U32 SignTest::PrivateKey()
{
    // Zero is PKCS#11's invalid handle and means "not made yet". MakePair fills both handles, so
    // asking for the other key later does not import the pair again. GoogleTest builds a new
    // fixture object for each test, which resets them.
    if (m_private == 0)
        MakePair();
    return m_private;
}

CK_U32 SignTest::PublicKey()
{
    if (m_public == 0)
        MakePair();
    return m_public;
}

CK_U32 SignTest::SecretKey(const Bytes& value, Attrs extra)
{
    // Unless extra sets CKA_TOKEN, the key is a session object, which is the PKCS#11 default.
    Attrs key = extra;
    key.ULong(CKA_CLASS, CKO_SECRET_KEY).ULong(CKA_KEY_TYPE, CKK_GENERIC_SECRET).Bytes(CKA_VALUE, value);
    CK_U32 handle = 0;
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value;
    // after a failure the handle is still returned.
    EXPECT_EQ(CKR_OK, p11::C_CreateObject(m_session, key.Data(), key.Count(), &handle));
    return handle;
}

CK_U32 SignTest::SessionPublicKey(const Bytes& modulus, Attrs extra)
{
    Attrs key = extra;
    // Only the modulus varies; the exponent is always that of the test key.
    key.ULong(CKA_CLASS, CKO_PUBLIC_KEY)
        .ULong(CKA_KEY_TYPE, CKK_RSA)
        .Bool(CKA_VERIFY, true)
        .Bytes(CKA_MODULUS, modulus)
        .Bytes(CKA_PUBLIC_EXPONENT, material::kPublicExponent);
    CK_U32 handle = 0;
    EXPECT_EQ(CKR_OK, p11::C_CreateObject(m_session, key.Data(), key.Count(), &handle));
    return handle;
}

Output SignTest::Sign(CK_U32 mechanism, CK_U32 key, const Bytes& data, const Bytes& parameter)
{
    // The mechanism takes a non-const pointer, hence the copy. An empty parameter is passed as
    // null with length 0.
    Bytes p = parameter;
    CK_MECHANISM32 m{mechanism, p.empty() ? nullptr : p.data(), static_cast<CK_U32>(p.size())};
    Output out{p11::C_SignInit(m_session, &m, key), {}};
    if (out.rv != CKR_OK)
        return out;
    Bytes in = data;
    CK_U32 length = 0;
    // The null buffer asks for the size only and leaves the operation active, so the next call can
    // finish it without a new init.
    out.rv = p11::C_Sign(m_session, In(in), static_cast<CK_U32>(in.size()), nullptr, &length);
    if (out.rv != CKR_OK)
        return out;
    out.bytes.resize(length);
    out.rv = p11::C_Sign(m_session, In(in), static_cast<CK_U32>(in.size()), out.bytes.data(), &length);
    // Cuts the buffer to the length really written, and empties it on failure.
    out.bytes.resize(out.rv == CKR_OK ? length : 0);
    return out;
}

CK_RV32 SignTest::Verify(CK_U32 mechanism, CK_U32 key, const Bytes& data, const Bytes& signature,
                         const Bytes& parameter)
{
    Bytes p = parameter;
    CK_MECHANISM32 m{mechanism, p.empty() ? nullptr : p.data(), static_cast<CK_U32>(p.size())};
    // CKR_OK is 0, so a non-zero code ends here; the caller cannot tell whether init or verify
    // returned it.
    if (CK_RV32 rv = p11::C_VerifyInit(m_session, &m, key))
        return rv;
    Bytes in = data;
    Bytes sig = signature;
    return p11::C_Verify(m_session, In(in), static_cast<CK_U32>(in.size()), In(sig),
                         static_cast<CK_U32>(sig.size()));
}

Output SignTest::Digest(CK_U32 mechanism, const Bytes& data)
{
    CK_MECHANISM32 m{mechanism, nullptr, 0};
    Output out{p11::C_DigestInit(m_session, &m), {}};
    if (out.rv != CKR_OK)
        return out;
    Bytes in = data;
    out.bytes.resize(64);
    // On entry the buffer's capacity, on return the digest's length: SHA-1 turns 64 into 20. 64
    // bytes hold even a SHA-512 digest, so no length query is made.
    CK_U32 length = 64;
    out.rv = p11::C_Digest(m_session, In(in), static_cast<CK_U32>(in.size()), out.bytes.data(), &length);
    out.bytes.resize(out.rv == CKR_OK ? length : 0);
    return out;
}
