// Wrapping and unwrapping through the entry points: round trips, the
// wrapped form against bytes built here and with OpenSSL, the refusals of
// both directions, and derivation's one answer.
#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <functional>

#include "newpkcs11/source/interface/p11_entry.h"
#include "newpkcs11/source/object/obj_object.h"
#include "newpkcs11/source/talvo_pkcs11.h"
#include "tests/keys/keys_support.h"
#include "tests/object/test_material.h"

namespace {

// These values serve twice: kK1 is the DES key to be wrapped in some tests and the key that
// encrypts in others. kK3 starts with the same eight bytes as kK1 but has three different parts,
// so a triple DES that used one part alone would not match OpenSSL's result.
const Bytes kK1 = HexBytes("0123456789ABCDEF");
const Bytes kK3 = HexBytes("0123456789ABCDEFFEDCBA987654321089ABCDEF01234567");
const Bytes kOther3 = HexBytes("89ABCDEF0123456701234567FEDCBA98FEDCBA9876543210");
const Bytes kIv = HexBytes("1234567890ABCDEF");

// One DER element with the shortest length form.
Bytes Tlv(uint8_t tag, const Bytes& contents)
{
    Bytes out{tag};
    const size_t n = contents.size();
    // Lengths up to 127 take one byte, up to 255 take 81 and one byte, and above that 82 and two
    // bytes: 24 gives 18, 130 gives 81 82, 600 gives 82 02 58. Two length bytes hold at most
    // 65535, so contents must stay below 65536 bytes.
    if (n < 0x80) {
        out.push_back(static_cast<uint8_t>(n));
    } else if (n < 0x100) {
        out.push_back(0x81);
        out.push_back(static_cast<uint8_t>(n));
    } else {
        out.push_back(0x82);
        out.push_back(static_cast<uint8_t>(n >> 8));
        out.push_back(static_cast<uint8_t>(n));
    }
    out.insert(out.end(), contents.begin(), contents.end());
    return out;
}

// Joins the pieces in the order given; an empty piece adds nothing. The braces let literal bytes
// stand beside encoded elements in one call.
Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The wrapped form of an RSA private key: the integers as given, the
// rsaEncryption identifier, and the 05 00 after the key inside the outer
// sequence.
Bytes PrivateKeyBlob(const std::vector<Bytes>& parts)
{
    // The inner sequence opens with a version integer of 0, so a blob made from eight parts
    // carries nine integers.
    Bytes ints = Tlv(0x02, {0x00});
    // No 00 is put before a part whose first byte is 0x80 or more, though strict DER would read
    // such an integer as negative. The comparison with the module's blob depends on this.
    for (const Bytes& p : parts)
        ints = Cat({ints, Tlv(0x02, p)});
    const Bytes algorithm = HexBytes("300D06092A864886F70D0101010500");
    // From the inside out: the integers in a sequence, that sequence in an octet string, then
    // version 0, the algorithm and the octet string in the outer sequence. The 05 00 comes after
    // the octet string but is counted in the outer length.
    return Tlv(0x30, Cat({Tlv(0x02, {0x00}), algorithm, Tlv(0x04, Tlv(0x30, ints)), {0x05, 0x00}}));
}

// The order is that of the integers in the blob: modulus, public exponent, private exponent, the
// two primes, the two exponents, the coefficient. The OpenSSL parameter names in the signing test
// are matched to it by index.
std::vector<Bytes> MaterialParts()
{
    using namespace material;
    return {kModulus, kPublicExponent, kPrivateExponent, kPrime1,
            kPrime2,  kExponent1,      kExponent2,       kCoefficient};
}

// Both helpers work in the fixture's session, m_session, and return the entry point's code
// unjudged, so the same helper serves round trips and refusals.
class WrapTest : public KeysTest {
protected:
    // Calls the entry point twice: first with no buffer to learn the length, then with a buffer of
    // that size. A refusal of the length query is returned at once with empty bytes, so the
    // refusal tests see the code of that first call.
    Output Wrap(CK_U32 mechanism, const Bytes& parameter, CK_U32 wrapping, CK_U32 key)
    {
        Mech m(mechanism, parameter);
        CK_U32 length = 0;
        Output out{p11::C_WrapKey(m_session, m.Ptr(), wrapping, key, nullptr, &length), {}};
        if (out.rv != CKR_OK)
            return out;
        out.bytes.resize(length);
        out.rv = p11::C_WrapKey(m_session, m.Ptr(), wrapping, key, out.bytes.data(), &length);
        // The second call may report fewer bytes than the first announced, so the buffer is cut to
        // the final length. After a failure it is emptied, and a comparison with expected bytes
        // then fails too.
        out.bytes.resize(out.rv == CKR_OK ? length : 0);
        return out;
    }
    CK_RV32 Unwrap(CK_U32 mechanism, const Bytes& parameter, CK_U32 unwrapping, const Bytes& wrapped,
                   Attrs attrs, CK_U32* handle)
    {
        Mech m(mechanism, parameter);
        // The copy gives the call a writable pointer while the caller's bytes stay const.
        Bytes w = wrapped;
        uint8_t nothing = 0;
        // An empty vector may return a null data pointer, which would test a null argument and not
        // a length of 0. The address of a local byte keeps the two cases apart.
        return p11::C_UnwrapKey(m_session, m.Ptr(), unwrapping, w.empty() ? &nothing : w.data(),
                                static_cast<CK_U32>(w.size()), attrs.Data(), attrs.Count(), handle);
    }
    // Starts a template with the two attributes an unwrap of a secret key needs; UnwrapRefusals
    // shows that leaving out either one gives CKR_TEMPLATE_INCOMPLETE. Callers chain further
    // attributes onto the result.
    static Attrs Secret(CK_U32 keyType)
    {
        return Attrs().ULong(CKA_CLASS, CKO_SECRET_KEY).ULong(CKA_KEY_TYPE, keyType);
    }
};

// Wrapped bytes are checked against OpenSSL's encryption of the same value. Unwrapped keys are
// checked by use, either by encrypting the same data with both keys or by wrapping the new key
// again and decrypting that outside the module.
TEST_F(WrapTest, SecretKeysUnderDes3RoundTrip)
{
    const CK_U32 wrapping = CipherKey(CKK_DES3, kK3);
    const CK_U32 des = CipherKey(CKK_DES, kK1);
    // Exactly the mechanism's encryption of the value: 8 bytes in ECB, a
    // padded 16 in CBC_PAD.
    Output ecb = Wrap(CKM_DES3_ECB, {}, wrapping, des);
    ASSERT_EQ(CKR_OK, ecb.rv);
    EXPECT_EQ(EvpCipher("DES-EDE3-ECB", true, kK3, {}, kK1, false), ecb.bytes);
    Output pad = Wrap(CKM_DES3_CBC_PAD, kIv, wrapping, des);
    ASSERT_EQ(CKR_OK, pad.rv);
    // Padding adds 1 to 8 bytes, so a value that already fills its block gains a whole one: 8 + 8
    // = 16.
    EXPECT_EQ(16u, pad.bytes.size());
    EXPECT_EQ(EvpCipher("DES-EDE3-CBC", true, kK3, kIv, kK1, true), pad.bytes);
    // Too small a buffer gives the length; the key is unchanged.
    Mech m(CKM_DES3_CBC_PAD, kIv);
    // One byte less than the 16 needed, the nearest size that must be refused.
    Bytes small(15);
    CK_U32 length = 15;
    EXPECT_EQ(CKR_BUFFER_TOO_SMALL, p11::C_WrapKey(m_session, m.Ptr(), wrapping, des, small.data(), &length));
    EXPECT_EQ(16u, length);

    // A DES3 key under ECB and under CBC_PAD, unwrapped into a key that
    // encrypts as the original.
    const CK_U32 des3 = CipherKey(CKK_DES3, kOther3);
    const Bytes data = Pattern(16);
    for (CK_U32 mechanism : {CKM_DES3_ECB, CKM_DES3_CBC_PAD}) {
        SCOPED_TRACE(mechanism);
        const Bytes parameter = mechanism == CKM_DES3_ECB ? Bytes() : kIv;
        Output wrapped = Wrap(mechanism, parameter, wrapping, des3);
        ASSERT_EQ(CKR_OK, wrapped.rv);
        // The 24-byte value stays at 24 bytes without padding and grows by a full block to 32 with
        // it.
        EXPECT_EQ(mechanism == CKM_DES3_ECB ? 24u : 32u, wrapped.bytes.size());
        CK_U32 copy = 0;
        ASSERT_EQ(CKR_OK, Unwrap(mechanism, parameter, wrapping, wrapped.bytes,
                                 Secret(CKK_DES3).Str(CKA_LABEL, "copy"), &copy));
        // The template does not set CKA_TOKEN, so the new key belongs to the session; the later
        // case sets it and gets a token object.
        EXPECT_TRUE(Handle_IsSessionObject(copy));
        EXPECT_EQ(Crypt(true, CKM_DES3_ECB, des3, {}, data).bytes,
                  Crypt(true, CKM_DES3_ECB, copy, {}, data).bytes);
        // Marked as from outside; as protected as the defaults say.
        EXPECT_EQ(Bytes{0}, Attribute(copy, CKA_LOCAL));
        EXPECT_EQ(Bytes{0}, Attribute(copy, CKA_ALWAYS_SENSITIVE));
        EXPECT_EQ(Bytes{0}, Attribute(copy, CKA_NEVER_EXTRACTABLE));
        EXPECT_EQ(Bytes{0}, Attribute(copy, CKA_SENSITIVE));
        EXPECT_EQ(Bytes{1}, Attribute(copy, CKA_EXTRACTABLE));
        EXPECT_EQ(TextBytes("copy"), Attribute(copy, CKA_LABEL));
    }
    // The caller's protection is kept, and a token key goes to the token.
    Output wrapped = Wrap(CKM_DES3_CBC_PAD, kIv, wrapping, des3);
    CK_U32 kept = 0;
    ASSERT_EQ(CKR_OK, Unwrap(CKM_DES3_CBC_PAD, kIv, wrapping, wrapped.bytes,
                             Secret(CKK_DES3).Bool(CKA_SENSITIVE, true).Bool(CKA_EXTRACTABLE, false)
                                 .Bool(CKA_TOKEN, true),
                             &kept));
    EXPECT_FALSE(Handle_IsSessionObject(kept));
    EXPECT_EQ(Bytes{1}, Attribute(kept, CKA_SENSITIVE));
    EXPECT_EQ(Bytes{0}, Attribute(kept, CKA_EXTRACTABLE));
    // Shows that the stored CKA_EXTRACTABLE is acted on: the same value in des3 was wrapped above,
    // and this copy is refused.
    EXPECT_EQ(CKR_KEY_NOT_WRAPPABLE, Wrap(CKM_DES3_ECB, {}, wrapping, kept).rv);

    // A 16-byte generic secret under DES ECB: its length is the data's.
    const CK_U32 single = CipherKey(CKK_DES, kK1);
    // Sixteen bytes are two whole blocks, so ECB without padding gives back exactly the secret.
    // The template names no length, and CKA_VALUE_LEN must come out as 16.
    const Bytes secret = Pattern(16, 3, 5);
    CK_U32 generic = 0;
    ASSERT_EQ(CKR_OK, Unwrap(CKM_DES_ECB, {}, single, EvpCipher("DES-ECB", true, kK1, {}, secret, false),
                             Secret(CKK_GENERIC_SECRET), &generic));
    EXPECT_EQ(16u, ULongAttribute(generic, CKA_VALUE_LEN));
    // Wrapping the new key under kK3 and decrypting with OpenSSL recovers its value without
    // reading CKA_VALUE.
    Output back = Wrap(CKM_DES3_ECB, {}, wrapping, generic);
    EXPECT_EQ(secret, EvpCipher("DES-EDE3-ECB", false, kK3, {}, back.bytes, false));
}

// PKCS #1 encryption padding is random, so the wrapped bytes have no fixed expected value. The
// test unwraps them and compares the secret that comes back.
TEST_F(WrapTest, SecretKeyUnderRsa)
{
    const Bytes secret = Pattern(24, 11, 2);
    const CK_U32 generic = CipherKey(CKK_GENERIC_SECRET, secret);
    Output wrapped = Wrap(CKM_RSA_PKCS, {}, PublicKey(), generic);
    ASSERT_EQ(CKR_OK, wrapped.rv);
    // An RSA result is as long as the modulus, 128 bytes here, whatever the length of the secret
    // inside.
    ASSERT_EQ(128u, wrapped.bytes.size());
    CK_U32 copy = 0;
    ASSERT_EQ(CKR_OK, Unwrap(CKM_RSA_PKCS, {}, PrivateKey(), wrapped.bytes,
                             Secret(CKK_GENERIC_SECRET), &copy));
    const CK_U32 wrapping = CipherKey(CKK_DES3, kK3);
    EXPECT_EQ(secret, EvpCipher("DES-EDE3-ECB", false, kK3, {},
                                Wrap(CKM_DES3_ECB, {}, wrapping, copy).bytes, false));
    // Raw RSA: the key is the last bytes of the decrypted block.
    Bytes block(128, 0);
    // The key fills bytes 120 to 127 of the block. The template names DES and no length, so the
    // eight bytes to take follow from the key type.
    std::copy(kK1.begin(), kK1.end(), block.end() - 8);
    // A leading zero byte keeps the block, read as a number, below the modulus, which raw RSA
    // requires.
    block[0] = 0x00;
    block[1] = 0x5A;  // leading bytes that are not the key's
    CK_U32 des = 0;
    ASSERT_EQ(CKR_OK, Unwrap(CKM_RSA_X_509, {}, PrivateKey(), ReferencePublicRaw(block),
                             Secret(CKK_DES), &des));
    EXPECT_EQ(EvpCipher("DES-ECB", true, kK1, {}, Pattern(8), false),
              Crypt(true, CKM_DES_ECB, des, {}, Pattern(8)).bytes);
    // RSA takes secret keys only, either way.
    EXPECT_EQ(CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT,
              Unwrap(CKM_RSA_PKCS, {}, PrivateKey(), wrapped.bytes,
                     Attrs().ULong(CKA_CLASS, CKO_PRIVATE_KEY), &copy));
}

// The wrapped key is checked in two ways: its decrypted blob must equal one built here, and the
// numbers parsed out of that blob must form a key whose signature the token's public key accepts.
TEST_F(WrapTest, RsaPrivateKeyUnderDes3ReadBackAndUsedToSign)
{
    const CK_U32 wrapping = CipherKey(CKK_DES3, kK3);
    // A private key made from its parts is extractable by default.
    Attrs attrs = RsaPrivateAttrs().Bool(CKA_SIGN, true);
    CK_U32 key = 0;
    ASSERT_EQ(CKR_OK, p11::C_CreateObject(m_session, attrs.Data(), attrs.Count(), &key));
    // It is the kind of key that is refused here and not its length: a secret of unsuitable length
    // gets CKR_DATA_LEN_RANGE in WrapRefusals. For this private key, CBC_PAD below is the mode
    // that works.
    EXPECT_EQ(CKR_KEY_NOT_WRAPPABLE, Wrap(CKM_DES3_ECB, {}, wrapping, key).rv);
    EXPECT_EQ(CKR_KEY_NOT_WRAPPABLE, Wrap(CKM_RSA_PKCS, {}, PublicKey(), key).rv);
    Output wrapped = Wrap(CKM_DES3_CBC_PAD, kIv, wrapping, key);
    ASSERT_EQ(CKR_OK, wrapped.rv);
    // Padding adds 1 to 8 bytes, so 640 means a blob of 632 to 639. A 128-byte modulus and private
    // exponent, a 3-byte public exponent and five 64-byte parts give integers of 600 bytes with
    // the version, and 632 once all the wrappers are added.
    EXPECT_EQ(640u, wrapped.bytes.size());

    // Read back through the module's own decryption: the blob's bytes.
    Output blob = Crypt(false, CKM_DES3_CBC_PAD, wrapping, kIv, wrapped.bytes);
    ASSERT_EQ(CKR_OK, blob.rv);
    EXPECT_EQ(PrivateKeyBlob(MaterialParts()), blob.bytes);

    // The key it carries signs what the token's public key accepts.
    const std::vector<Bytes> parts = MaterialParts();
    // Entry i names part i of MaterialParts; changing the order of one list alone would build a
    // wrong key.
    const char* names[] = {OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,
                           OSSL_PKEY_PARAM_RSA_D,         OSSL_PKEY_PARAM_RSA_FACTOR1,
                           OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
                           OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
    // The parts, as the blob holds them (contents of its nine integers).
    std::vector<Bytes> read;
    {
        const Bytes& b = blob.bytes;
        size_t at = 0;
        // Checks the tag, reads the length and leaves at on the first content byte. Calling it
        // alone steps into an element, while adding its result to at skips the element's contents
        // as well.
        auto header = [&](uint8_t tag) {
            EXPECT_EQ(tag, b[at]);
            size_t n = b[at + 1];
            at += 2;
            // With the high bit set, the low seven bits count the length bytes that follow,
            // highest first: 82 02 58 reads 2, then 2 * 256 + 0x58 = 600.
            if (n & 0x80) {
                const size_t k = n & 0x7F;
                n = 0;
                for (size_t i = 0; i < k; ++i)
                    n = (n << 8) | b[at++];
            }
            return n;
        };
        // The path to the parts: into the outer sequence, over the version and the algorithm, into
        // the octet string and the inner sequence, and over the inner version.
        header(0x30);
        at += header(0x02);
        at += header(0x30);
        header(0x04);
        header(0x30);
        at += header(0x02);
        for (int i = 0; i < 8; ++i) {
            const size_t n = header(0x02);
            read.emplace_back(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + n));
            at += n;
        }
    }
    ASSERT_EQ(parts, read);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    // The builder keeps pointers to the numbers until OSSL_PARAM_BLD_to_param runs, so they must
    // live at least that long; they are freed at the end with the rest.
    std::vector<BIGNUM*> bns;
    for (size_t i = 0; i < 8; ++i) {
        bns.push_back(BN_bin2bn(read[i].data(), static_cast<int>(read[i].size()), nullptr));
        OSSL_PARAM_BLD_push_BN(bld, names[i], bns.back());
    }
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* pkey = nullptr;
    EVP_PKEY_fromdata_init(ctx);
    ASSERT_EQ(1, EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_KEYPAIR, params));
    const Bytes data = TextBytes("signed with the unwrapped key");
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    Bytes signature(128);
    // Passed in as the room available and set by EVP_DigestSign to the bytes written; a 128-byte
    // modulus gives a 128-byte signature.
    size_t sigLength = signature.size();
    // OpenSSL signs with PKCS #1 v1.5 padding by default for RSA, which with SHA-1 is what
    // CKM_SHA1_RSA_PKCS verifies.
    ASSERT_EQ(1, EVP_DigestSignInit(md, nullptr, EVP_sha1(), nullptr, pkey));
    ASSERT_EQ(1, EVP_DigestSign(md, signature.data(), &sigLength, data.data(), data.size()));
    EXPECT_EQ(CKR_OK, Verify(CKM_SHA1_RSA_PKCS, PublicKey(), data, signature));
    EVP_MD_CTX_free(md);
    EVP_PKEY_free(pkey);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    for (BIGNUM* bn : bns)
        BN_free(bn);

    // Such a blob does not fit the room of an unwrap: nothing is made.
    const std::vector<CK_U32> before = AllObjects();
    CK_U32 copy = 0;
    EXPECT_EQ(CKR_FUNCTION_FAILED, Unwrap(CKM_DES3_CBC_PAD, kIv, wrapping, wrapped.bytes,
                                          Attrs().ULong(CKA_CLASS, CKO_PRIVATE_KEY), &copy));
    EXPECT_EQ(before, AllObjects());
}

// The wrapped blob is the same in each case and the template alone changes, so a different result
// comes from the template.
TEST_F(WrapTest, SmallPrivateKeyBlobsAndTheirTemplates)
{
    // A blob short enough for the unwrap room: parts of a toy key (the
    // object rules of unwrap do not judge their sizes).
    const std::vector<Bytes> parts = {Pattern(24, 5, 0xC1), {0x01, 0x00, 0x01}, Pattern(24, 3, 9),
                                      Pattern(12, 7, 1),    Pattern(12, 9, 2),   Pattern(12, 1, 3),
                                      Pattern(12, 2, 4),    Pattern(12, 4, 5)};
    const CK_U32 wrapping = CipherKey(CKK_DES3, kK3);
    const Bytes wrapped = EvpCipher("DES-EDE3-CBC", true, kK3, kIv, PrivateKeyBlob(parts), true);
    // The integers take 130 bytes with the version, the whole blob 159, and padding brings it to
    // 160.
    ASSERT_LE(wrapped.size(), 256u);
    const Attrs privateClass = Attrs().ULong(CKA_CLASS, CKO_PRIVATE_KEY);
    struct Case {
        const char* what;
        Attrs attrs;
        CK_RV32 expected;
    };
    const Case cases[] = {
        {"the blob's type", Attrs(privateClass), CKR_OK},
        {"RSA named", Attrs(privateClass).ULong(CKA_KEY_TYPE, CKK_RSA), CKR_OK},
        // The type named must be the blob's.
        {"DSA named", Attrs(privateClass).ULong(CKA_KEY_TYPE, CKK_DSA), CKR_TEMPLATE_INCONSISTENT},
        // A private key is never stored visible without a login.
        {"not private", Attrs(privateClass).Bool(CKA_PRIVATE, false), CKR_TEMPLATE_INCONSISTENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<CK_U32> before = AllObjects();
        CK_U32 key = 0;
        EXPECT_EQ(c.expected, Unwrap(CKM_DES3_CBC_PAD, kIv, wrapping, wrapped, c.attrs, &key));
        if (c.expected != CKR_OK) {
            EXPECT_EQ(before, AllObjects());
            continue;
        }
        // The first case names no key type, so CKK_RSA must have been taken from the blob.
        EXPECT_EQ(CKK_RSA, ULongAttribute(key, CKA_KEY_TYPE));
        EXPECT_EQ(Bytes{1}, Attribute(key, CKA_PRIVATE));
        EXPECT_EQ(parts[0], Attribute(key, CKA_MODULUS));
        EXPECT_EQ(Bytes{0}, Attribute(key, CKA_LOCAL));
        // Unwrapped, it wraps back to the same blob.
        Output again = Wrap(CKM_DES3_CBC_PAD, kIv, wrapping, key);
        // The result code is not checked separately because Wrap returns empty bytes on failure,
        // which cannot equal the blob. It also shows that the key is extractable when the template
        // does not say.
        EXPECT_EQ(wrapped, again.bytes);
    }
}

TEST_F(WrapTest, WrapRefusals)
{
    const CK_U32 wrapping = CipherKey(CKK_DES3, kK3);
    const CK_U32 des = CipherKey(CKK_DES, kK1);
    // This key, the next one and the fixed one each differ by a single attribute from a key that
    // works, so the refusal can be traced to that attribute.
    const CK_U32 noWrap = CipherKey(CKK_DES3, kK3, Attrs().Bool(CKA_WRAP, false));
    const CK_U32 noEncrypt = CipherKey(CKK_DES3, kK3, Attrs().Bool(CKA_ENCRYPT, false));
    const CK_U32 fixed = CipherKey(CKK_DES, kK1, Attrs().Bool(CKA_EXTRACTABLE, false));
    const CK_U32 des2 = CipherKey(CKK_DES2, HexBytes("0123456789ABCDEFFEDCBA9876543210"));
    // 20 bytes are two blocks and 4 bytes over, which an unpadded mode cannot take.
    const CK_U32 odd = CipherKey(CKK_GENERIC_SECRET, Pattern(20));
    const CK_U32 ssf33 = CipherKey(CKK_SSF33, Pattern(16));
    struct Case {
        const char* what;
        CK_U32 mechanism;
        CK_U32 wrappingKey;
        CK_U32 key;
        CK_RV32 expected;
    };
    // A zero handle has its own code for each of the two roles, while a nonzero handle that names
    // no object gets CKR_OBJECT_HANDLE_INVALID.
    const Case cases[] = {
        {"a wrapping key without CKA_WRAP", CKM_DES3_ECB, noWrap, des, CKR_KEY_FUNCTION_NOT_PERMITTED},
        {"a wrapping key without CKA_ENCRYPT", CKM_DES3_ECB, noEncrypt, des, CKR_KEY_FUNCTION_NOT_PERMITTED},
        {"a key that is not extractable", CKM_DES3_ECB, wrapping, fixed, CKR_KEY_NOT_WRAPPABLE},
        {"a two-key DES key", CKM_DES3_ECB, wrapping, des2, CKR_KEY_NOT_WRAPPABLE},
        {"an SSF33 mechanism", CKM_SSF33_ECB, ssf33, des, CKR_KEY_NOT_WRAPPABLE},
        {"a public key", CKM_DES3_CBC_PAD, wrapping, PublicKey(), CKR_KEY_NOT_WRAPPABLE},
        {"20 bytes under an unpadded mode", CKM_DES3_ECB, wrapping, odd, CKR_DATA_LEN_RANGE},
        {"wrapping key handle 0", CKM_DES3_ECB, 0, des, CKR_WRAPPING_KEY_HANDLE_INVALID},
        {"key handle 0", CKM_DES3_ECB, wrapping, 0, CKR_KEY_HANDLE_INVALID},
        {"no such key", CKM_DES3_ECB, wrapping, 0x80005555u, CKR_OBJECT_HANDLE_INVALID},
        {"a mechanism not in the table", CKM_AES_ECB, wrapping, des, CKR_MECHANISM_INVALID},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.expected, Wrap(c.mechanism, c.mechanism == CKM_DES3_CBC_PAD ? kIv : Bytes(),
                                   c.wrappingKey, c.key).rv);
    }
    Mech m(CKM_DES3_ECB);
    CK_U32 length = 0;
    EXPECT_EQ(CKR_MECHANISM_INVALID, p11::C_WrapKey(m_session, nullptr, wrapping, des, nullptr, &length));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, p11::C_WrapKey(m_session, m.Ptr(), wrapping, des, nullptr, nullptr));
    // An encryption running in the session: the wrap is refused, and the
    // encryption goes on.
    Mech single(CKM_DES_ECB);
    ASSERT_EQ(CKR_OK, p11::C_EncryptInit(m_session, single.Ptr(), des));
    EXPECT_EQ(CKR_OPERATION_ACTIVE, Wrap(CKM_DES3_ECB, {}, wrapping, des).rv);
    Bytes data = Pattern(8);
    Bytes out(8);
    length = 8;
    EXPECT_EQ(CKR_OK, p11::C_Encrypt(m_session, data.data(), 8, out.data(), &length));
    EXPECT_EQ(EvpCipher("DES-ECB", true, kK1, {}, data, false), out);
    // A wrap leaves no operation behind.
    ASSERT_EQ(CKR_OK, Wrap(CKM_DES3_ECB, {}, wrapping, des).rv);
    // Would give CKR_OPERATION_ACTIVE if the wrap had left its encryption open. The operation
    // started here stays open until C_Finalize.
    EXPECT_EQ(CKR_OK, p11::C_EncryptInit(m_session, single.Ptr(), des));
    ASSERT_EQ(CKR_OK, p11::C_Finalize(nullptr));
    // After C_Finalize the null mechanism is still reported first; with a mechanism given, the
    // missing initialisation is. These calls must come last, since the session and the keys above
    // are gone.
    EXPECT_EQ(CKR_MECHANISM_INVALID, p11::C_WrapKey(m_session, nullptr, wrapping, des, nullptr, &length));
    EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, p11::C_WrapKey(m_session, m.Ptr(), wrapping, des, nullptr, &length));
}

TEST_F(WrapTest, UnwrapRefusals)
{
    const CK_U32 unwrapping = CipherKey(CKK_DES3, kK3);
    const CK_U32 noUnwrap = CipherKey(CKK_DES3, kK3, Attrs().Bool(CKA_UNWRAP, false));
    const CK_U32 noDecrypt = CipherKey(CKK_DES3, kK3, Attrs().Bool(CKA_DECRYPT, false));
    // A correct wrapping of kK1, so rows that use it with a DES template are refused for the
    // reason they name and not for their data.
    const Bytes eight = EvpCipher("DES-EDE3-ECB", true, kK3, {}, kK1, false);
    // 264 bytes are 33 whole blocks, so the length is refused for its size and not for a broken
    // block.
    const Bytes longer = EvpCipher("DES-EDE3-ECB", true, kK3, {}, Pattern(264), false);
    // Encrypted without padding, so the last plaintext block holds pattern bytes where CBC_PAD
    // expects padding.
    Bytes badPad = EvpCipher("DES-EDE3-CBC", true, kK3, kIv, Pattern(16), false);
    // 4 is the value of CKO_SECRET_KEY, so the attribute is refused for its width of two bytes and
    // not for naming a wrong class.
    uint8_t two[2] = {4, 0};
    struct Case {
        const char* what;
        CK_U32 mechanism;
        CK_U32 key;
        Bytes wrapped;
        Attrs attrs;
        CK_RV32 expected;
    };
    // The codes tell the stages apart. A decryption that cannot start, through a missing
    // CKA_DECRYPT or a bad parameter, gives CKR_WRAPPED_KEY_INVALID; data that fails in length or
    // padding, or does not suit the secret key type, gives CKR_FUNCTION_FAILED.
    const Case cases[] = {
        {"a key without CKA_UNWRAP", CKM_DES3_ECB, noUnwrap, eight, Secret(CKK_DES),
         CKR_KEY_FUNCTION_NOT_PERMITTED},
        {"no class", CKM_DES3_ECB, unwrapping, eight, Attrs().ULong(CKA_KEY_TYPE, CKK_DES),
         CKR_TEMPLATE_INCOMPLETE},
        {"an empty template", CKM_DES3_ECB, unwrapping, eight, Attrs(), CKR_TEMPLATE_INCOMPLETE},
        {"a secret key without a type", CKM_DES3_ECB, unwrapping, eight,
         Attrs().ULong(CKA_CLASS, CKO_SECRET_KEY), CKR_TEMPLATE_INCOMPLETE},
        {"a class of two bytes", CKM_DES3_ECB, unwrapping, eight,
         Attrs().Bytes(CKA_CLASS, {two[0], two[1]}).ULong(CKA_KEY_TYPE, CKK_DES), CKR_ATTRIBUTE_VALUE_INVALID},
        {"a class without its bytes", CKM_DES3_ECB, unwrapping, eight,
         Attrs().NullWithLength(CKA_CLASS, 4).ULong(CKA_KEY_TYPE, CKK_DES), CKR_ARGUMENTS_BAD},
        {"a private key under RSA", CKM_RSA_PKCS, unwrapping, eight,
         Attrs().ULong(CKA_CLASS, CKO_PRIVATE_KEY), CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT},
        {"an SSF33 mechanism", CKM_SSF33_ECB, unwrapping, eight, Secret(CKK_DES),
         CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT},
        // The new key would be the template alone: refused before decrypting.
        {"a data object", CKM_DES3_ECB, unwrapping, eight,
         Attrs().ULong(CKA_CLASS, CKO_DATA).ULong(CKA_KEY_TYPE, CKK_DES), CKR_TEMPLATE_INCONSISTENT},
        {"a certificate", CKM_DES3_CBC_PAD, unwrapping, eight,
         Attrs().ULong(CKA_CLASS, CKO_CERTIFICATE).ULong(CKA_KEY_TYPE, CKK_DES), CKR_TEMPLATE_INCONSISTENT},
        {"a public key", CKM_DES3_ECB, unwrapping, eight,
         Attrs().ULong(CKA_CLASS, CKO_PUBLIC_KEY).ULong(CKA_KEY_TYPE, CKK_RSA), CKR_TEMPLATE_INCONSISTENT},
        {"a key that may not decrypt", CKM_DES3_ECB, noDecrypt, eight, Secret(CKK_DES),
         CKR_WRAPPED_KEY_INVALID},
        {"a parameter the mechanism refuses", CKM_DES3_CBC, unwrapping, eight, Secret(CKK_DES),
         CKR_WRAPPED_KEY_INVALID},
        {"data of no whole block", CKM_DES3_ECB, unwrapping, Pattern(12), Secret(CKK_DES),
         CKR_FUNCTION_FAILED},
        {"more than the room", CKM_DES3_ECB, unwrapping, longer, Secret(CKK_GENERIC_SECRET),
         CKR_FUNCTION_FAILED},
        {"a bad padding", CKM_DES3_CBC_PAD, unwrapping, badPad, Secret(CKK_DES), CKR_FUNCTION_FAILED},
        {"8 bytes into a DES3 key", CKM_DES3_ECB, unwrapping, eight, Secret(CKK_DES3), CKR_FUNCTION_FAILED},
        {"an AES key", CKM_DES3_ECB, unwrapping, eight, Secret(CKK_AES), CKR_FUNCTION_FAILED},
        {"a private key blob that is not one", CKM_DES3_ECB, unwrapping, eight,
         Attrs().ULong(CKA_CLASS, CKO_PRIVATE_KEY), CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT},
        {"a mechanism not in the table", CKM_AES_ECB, unwrapping, eight, Secret(CKK_DES),
         CKR_MECHANISM_INVALID},
    };
    // Taken once for the whole table: no row may create an object, so the list must be the same
    // after each.
    const std::vector<CK_U32> before = AllObjects();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CK_U32 key = 0x1234;
        // The IV goes to CBC_PAD alone. That leaves CKM_DES3_CBC without one, which is the
        // parameter error its row expects.
        EXPECT_EQ(c.expected, Unwrap(c.mechanism, c.mechanism == CKM_DES3_CBC_PAD ? kIv : Bytes(), c.key,
                                     c.wrapped, c.attrs, &key));
        EXPECT_EQ(before, AllObjects());
    }
    // Arguments.
    Mech m(CKM_DES3_ECB);
    Attrs t = Secret(CKK_DES);
    Bytes w = eight;
    CK_U32 key = 0;
    EXPECT_EQ(CKR_MECHANISM_INVALID,
              p11::C_UnwrapKey(m_session, nullptr, unwrapping, w.data(), 8, t.Data(), t.Count(), &key));
    EXPECT_EQ(CKR_ARGUMENTS_BAD,
              p11::C_UnwrapKey(m_session, m.Ptr(), unwrapping, w.data(), 8, t.Data(), t.Count(), nullptr));
    EXPECT_EQ(CKR_ARGUMENTS_BAD,
              p11::C_UnwrapKey(m_session, m.Ptr(), unwrapping, nullptr, 8, t.Data(), t.Count(), &key));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, p11::C_UnwrapKey(m_session, m.Ptr(), unwrapping, w.data(), 8, nullptr, 2, &key));
    // An unwrapping key handle of 0 counts as a bad argument, unlike the wrapping key handle in
    // WrapRefusals, which has a code of its own.
    EXPECT_EQ(CKR_ARGUMENTS_BAD, p11::C_UnwrapKey(m_session, m.Ptr(), 0, w.data(), 8, t.Data(), t.Count(), &key));
    // A decryption running in the session makes the unwrap fail and goes on.
    ASSERT_EQ(CKR_OK, p11::C_DecryptInit(m_session, m.Ptr(), unwrapping));
    // The wrap reports CKR_OPERATION_ACTIVE in the same position; the unwrap reports the failed
    // start of its decryption.
    EXPECT_EQ(CKR_WRAPPED_KEY_INVALID,
              p11::C_UnwrapKey(m_session, m.Ptr(), unwrapping, w.data(), 8, t.Data(), t.Count(), &key));
    Bytes out(8);
    CK_U32 length = 8;
    EXPECT_EQ(CKR_OK, p11::C_Decrypt(m_session, w.data(), 8, out.data(), &length));
    EXPECT_EQ(kK1, out);
    // An unwrap leaves no operation behind.
    ASSERT_EQ(CKR_OK, p11::C_UnwrapKey(m_session, m.Ptr(), unwrapping, w.data(), 8, t.Data(), t.Count(), &key));
    // Succeeds only if the unwrap closed its own decryption.
    EXPECT_EQ(CKR_OK, p11::C_DecryptInit(m_session, m.Ptr(), unwrapping));
}

// Calls with sound arguments get CKR_FUNCTION_NOT_SUPPORTED, but the arguments are still checked
// first, so a bad session, mechanism or template keeps its own code.
TEST_F(WrapTest, DerivationIsNotOffered)
{
    Mech m(CKM_SSL3_MASTER_KEY_DERIVE, Bytes(32));
    Attrs t = Secret(CKK_GENERIC_SECRET);
    // A recognisable value, to show below that the refused call does not write the handle.
    CK_U32 key = 0x4321;
    const CK_U32 base = CipherKey(CKK_GENERIC_SECRET, Pattern(48));
    EXPECT_EQ(CKR_FUNCTION_NOT_SUPPORTED, p11::C_DeriveKey(m_session, m.Ptr(), base, t.Data(), t.Count(), &key));
    EXPECT_EQ(0x4321u, key);
    EXPECT_EQ(CKR_FUNCTION_NOT_SUPPORTED,
              p11::C_DeriveKey(m_session, Mech(CKM_SSL3_KEY_AND_MAC_DERIVE).Ptr(), base, nullptr, 0, &key));
    // The mechanism is null as well, so this also fixes the order: the session is checked before
    // the mechanism.
    EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, p11::C_DeriveKey(0x7777, nullptr, base, nullptr, 0, &key));
    EXPECT_EQ(CKR_MECHANISM_INVALID, p11::C_DeriveKey(m_session, nullptr, base, nullptr, 0, &key));
    EXPECT_EQ(CKR_MECHANISM_INVALID,
              p11::C_DeriveKey(m_session, Mech(CKM_AES_ECB).Ptr(), base, nullptr, 0, &key));
    // A null template is refused when its count is 1; with a count of 0, as in the second call
    // above, it is accepted and the answer is the usual one.
    EXPECT_EQ(CKR_ARGUMENTS_BAD, p11::C_DeriveKey(m_session, m.Ptr(), base, nullptr, 1, &key));
}

}  // namespace
