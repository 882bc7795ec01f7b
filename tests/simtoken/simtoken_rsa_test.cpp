// RSA on the simulated token against OpenSSL: the raw private operation and
// the PKCS#1 v1.5 type-1 signature.
#include "tests/simtoken/simtoken_fixture.h"

namespace {

// Gives each test the same RSA key on both sides: SetUp generates a 2048-bit key, packs its
// private part into a 1164-byte blob and imports that into container R, which leaves m_key for
// OpenSSL and m_dev for the device calls. The tests run an operation through m_dev and check the
// result with m_key. The ASSERTs end SetUp at the first failed step, since each step needs the one
// before it.
class SimRsaTest : public SimLoggedInTest {
protected:
    void SetUp() override
    {
        SimLoggedInTest::SetUp();
        m_key = simtest::GenerateRsaKey(2048);
        ASSERT_TRUE(m_key);
        const std::vector<uint8_t> blob = simtest::PrivateBlob(m_key.get());
        ASSERT_EQ(blob.size(), 1164u);
        ASSERT_EQ(Dev_CreateContainer(m_app, "R"), 0u);
        DevHandle c = 0;
        ASSERT_EQ(Dev_OpenContainer(m_app, "R", &c), 0u);
        ASSERT_EQ(Dev_ImportPrivateKey(c, 1, blob.data(), 1164), 0u);
        ASSERT_EQ(Dev_GetKeyHandle(c, 1, false, &m_dev), 0u);
        Dev_CloseHandle(c);
    }
    simtest::Pkey m_key;
    DevHandle m_dev = 0;
};

TEST_F(SimRsaTest, RawPrivateOperationEqualsOpenSsl)
{
    // With 0x00 the number is shorter than the modulus, yet it still goes in and comes out as a
    // full 256 bytes.
    for (const uint8_t first : {0x00, 0x01, 0x5A}) {
        SCOPED_TRACE(static_cast<int>(first));
        std::vector<uint8_t> in(256);
        ASSERT_EQ(Dev_GenRandom(1, in.data(), 256), 0u);
        in[0] = first;  // below the modulus, whose top bit is set
        std::vector<uint8_t> out(256);
        uint32_t n = 256;
        ASSERT_EQ(Dev_Decrypt(m_dev, in.data(), 256, out.data(), &n, 0), 0u);
        ASSERT_EQ(n, 256u);
        EXPECT_EQ(out, simtest::OpenSslRawPrivate(m_key.get(), in));
    }
}

TEST_F(SimRsaTest, SignatureVerifiesWithOpenSsl)
{
    // A SHA-256 DigestInfo, padded by the token as given.
    std::vector<uint8_t> info = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65,
                                 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    for (int i = 0; i < 32; ++i)
        info.push_back(static_cast<uint8_t>(i));
    std::vector<uint8_t> sig(256);
    uint32_t n = 256;
    ASSERT_EQ(Dev_RsaSign(m_dev, info.data(), static_cast<uint32_t>(info.size()), sig.data(), &n),
              0u);
    ASSERT_EQ(n, 256u);

    // Recovery strips the type-1 padding and, with no digest set, returns the signed bytes as they
    // are, so the whole DigestInfo can be compared.
    simtest::PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, m_key.get(), nullptr));
    ASSERT_EQ(EVP_PKEY_verify_recover_init(ctx.get()), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING), 1);
    std::vector<uint8_t> recovered(256);
    size_t rn = recovered.size();
    ASSERT_EQ(EVP_PKEY_verify_recover(ctx.get(), recovered.data(), &rn, sig.data(), 256), 1);
    recovered.resize(rn);
    EXPECT_EQ(recovered, info);

    // The longest input that fits the padding, and one byte more.
    std::vector<uint8_t> longest(245, 0x42);
    // The padding takes at least 11 bytes (00 01, eight FF, 00), so 256 - 11 = 245 is the limit.
    n = 256;
    EXPECT_EQ(Dev_RsaSign(m_dev, longest.data(), 245, sig.data(), &n), 0u);
    n = 256;
    EXPECT_EQ(Dev_RsaSign(m_dev, longest.data(), 246, sig.data(), &n), 0xC0450023u);
}

}  // namespace
