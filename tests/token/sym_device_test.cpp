// The token ciphers SSF33 and SCB2 through PKLib_SymEncrypt/Decrypt: the
// session-key calls as the simulated token receives them, and the one-shot
// entry points' checks.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "pklib/source/pklib_device.h"
#include "pklib/source/pklib_symctx.h"
#include "tests/token/token_fixture.h"

namespace {

using SymDeviceTest = TokenTest;

// Number-valued key parameters are recorded as four raw bytes, so the expected value is built with
// the device header's own store routine and compared as a vector.
std::vector<uint8_t> U32(uint32_t v) {
    std::vector<uint8_t> b(4);
    DevStoreLe32(b.data(), v);
    return b;
}

// One cipher and mode. cipher is the id the caller passes to PKLib, alg the identifier expected in
// the import record that reaches the device.
struct Case {
    const char* what;
    uint8_t cipher;
    uint32_t alg;
    uint32_t keyLength;
    uint8_t mode;  // 0 ECB, 2 CBC
};
const Case kCases[] = {
    {"SSF33 ECB", SYM_CIPHER_SSF33, kDevAlgSsf33, 16, SYM_CALLER_ECB},
    {"SSF33 CBC", SYM_CIPHER_SSF33, kDevAlgSsf33, 16, SYM_CALLER_CBC},
    {"SCB2 ECB", SYM_CIPHER_SCB2, kDevAlgScb2, 32, SYM_CALLER_ECB},
    {"SCB2 CBC", SYM_CIPHER_SCB2, kDevAlgScb2, 32, SYM_CALLER_CBC},
};

TEST_F(SymDeviceTest, CallSequenceAndRoundTrip) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> key(c.keyLength);
        for (size_t i = 0; i < key.size(); ++i) {
            // Distinct bytes, A0 to AF for a 16-byte key and A0 to BF for a 32-byte one, so a
            // shifted, reordered or cut key fails the comparison with the import.
            key[i] = static_cast<uint8_t>(0xA0 + i);
        }
        const std::vector<uint8_t> iv(16, 0x5C);
        // Two equal blocks: ECB gives equal ciphertext blocks, CBC does not.
        const std::vector<uint8_t> plain(32, 0x11);
        const bool cbc = c.mode == SYM_CALLER_CBC;
        std::vector<uint8_t> cipher(32);
        uint32_t len = 32;
        ClearRecordedCalls();
        ASSERT_EQ(CKR_OK, PKLib_SymEncrypt(1, c.cipher, c.mode, key.data(), c.keyLength,
                                           cbc ? iv.data() : nullptr, cbc ? 16 : 0, cipher.data(),
                                           &len, plain.data(), 32));
        EXPECT_EQ(32u, len);
        // The two sides are truth values: for ECB both must be true (equal halves), for CBC both
        // false.
        EXPECT_EQ(!cbc, std::memcmp(cipher.data(), cipher.data() + 16, 16) == 0);
        EXPECT_NE(plain, cipher);

        // A snapshot taken before the decryption below, whose calls go into the record but not
        // into this copy.
        const std::vector<DevCall> calls = RecordedCalls();
        // ECB makes the fewest calls: import, chaining, padding, encrypt, close. CBC adds one call
        // to set the IV and one for the chaining value, seven in all. The index i walks through
        // them in order.
        ASSERT_GE(calls.size(), 5u);
        size_t i = 0;
        EXPECT_EQ("Import", calls[i].op);
        EXPECT_EQ(c.alg, calls[i].param);
        // The length covers the whole import record, an 8-byte header and then the key: 24 for
        // SSF33, 40 for SCB2. The recorder strips the header, so value holds the key alone.
        EXPECT_EQ(c.keyLength + 8, calls[i].length);
        EXPECT_EQ(key, calls[i].value);
        const uint64_t handle = calls[i].key;
        ++i;
        EXPECT_EQ("SetKeyParam", calls[i].op);
        EXPECT_EQ(kDevParamChaining, calls[i].param);
        EXPECT_EQ(U32(cbc ? kDevChainingCbc : kDevChainingEcb), calls[i].value);
        ++i;
        EXPECT_EQ("SetKeyParam", calls[i].op);
        EXPECT_EQ(kDevParamPadding, calls[i].param);
        // With padding off on the device, 32 bytes in must give exactly 32 bytes out.
        EXPECT_EQ(U32(kDevPaddingOff), calls[i].value);
        ++i;
        if (cbc) {
            EXPECT_EQ("SetKeyParam", calls[i].op);
            EXPECT_EQ(kDevParamIv, calls[i].param);
            EXPECT_EQ(iv, calls[i].value);
            ++i;
        }
        ASSERT_LT(i, calls.size());
        EXPECT_EQ("Encrypt", calls[i].op);
        // The same handle that the import returned; encrypting under another key would show here.
        EXPECT_EQ(handle, calls[i].key);
        EXPECT_EQ(kDevCryptSessionKey, calls[i].param);
        EXPECT_EQ(32u, calls[i].length);
        ++i;
        if (cbc) {
            // The chaining value carried on: the last ciphertext block.
            ASSERT_LT(i, calls.size());
            EXPECT_EQ("SetKeyParam", calls[i].op);
            EXPECT_EQ(std::vector<uint8_t>(cipher.begin() + 16, cipher.end()), calls[i].value);
            ++i;
        }
        ASSERT_LT(i, calls.size());
        EXPECT_EQ("CloseKey", calls[i].op) << "each session key is closed after its call";
        EXPECT_EQ(handle, calls[i].key);

        std::vector<uint8_t> back(32);
        // len is capacity on the way in and bytes written on the way out, so it is set again
        // before each call.
        len = 32;
        ASSERT_EQ(CKR_OK, PKLib_SymDecrypt(1, c.cipher, c.mode, key.data(), c.keyLength,
                                           cbc ? iv.data() : nullptr, cbc ? 16 : 0, back.data(),
                                           &len, cipher.data(), 32));
        EXPECT_EQ(plain, back);
        // Counts over encryption and decryption together, as the record was last cleared before
        // the encryption. Each comparison adds 0 or 1.
        size_t imports = 0;
        size_t closes = 0;
        for (const DevCall& call : RecordedCalls()) {
            imports += call.op == "Import";
            closes += call.op == "CloseKey";
        }
        EXPECT_EQ(imports, closes) << "no session key is left on the token";
    }
}

TEST_F(SymDeviceTest, OneShotChecks) {
    // 65 bytes so that the row with an overlong key still points at that many readable bytes. The
    // array also serves as the IV where a row asks for one.
    uint8_t key[65] = {};
    uint8_t in[32] = {};
    uint8_t out[32];
    struct Bad {
        const char* what;
        uint8_t cipher;
        uint8_t mode;
        uint32_t keyLength;
        uint32_t ivLength;
        uint32_t inLength;
    };
    // Each row breaks one rule and keeps the rest valid. DES has 8-byte blocks, so 20 input bytes
    // leave 4 over, and a 16-byte IV is twice the right size. Mode 1 falls between the two
    // accepted values, 0 and 2.
    const Bad bad[] = {
        {"unknown cipher id", 0x13, SYM_CALLER_ECB, 8, 0, 16},
        {"DES key of 12 bytes", SYM_CIPHER_DES, SYM_CALLER_ECB, 12, 0, 16},
        {"key over 64 bytes", SYM_CIPHER_SSF33, SYM_CALLER_ECB, 65, 0, 16},
        {"partial block", SYM_CIPHER_DES, SYM_CALLER_ECB, 8, 0, 20},
        {"IV of 16 bytes for DES", SYM_CIPHER_DES, SYM_CALLER_CBC, 24, 16, 16},
        {"mode byte 1", SYM_CIPHER_DES, 1, 8, 0, 16},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.what);
        uint32_t len = sizeof out;
        EXPECT_EQ(CKR_FUNCTION_FAILED,
                  PKLib_SymEncrypt(1, b.cipher, b.mode, key, b.keyLength,
                                   b.ivLength != 0 ? key : nullptr, b.ivLength, out, &len, in,
                                   b.inLength));
    }
    // A NULL output asks for the length; DES-family keys run in software.
    uint32_t len = 0;
    EXPECT_EQ(CKR_OK, PKLib_SymEncrypt(1, SYM_CIPHER_DES, SYM_CALLER_ECB, key, 24, nullptr, 0,
                                       nullptr, &len, in, 16));
    EXPECT_EQ(16u, len);
    len = 16;
    EXPECT_EQ(CKR_OK, PKLib_SymEncrypt(1, SYM_CIPHER_DES, SYM_CALLER_ECB, key, 24, nullptr, 0,
                                       out, &len, in, 16));
    EXPECT_EQ(16u, len);
    // SetUp cleared the record and nothing has cleared it since, so this also shows that the
    // refused calls above imported no key.
    EXPECT_TRUE(RecordedCalls().empty()) << "software ciphers never reach the device";
    // Half of the 16 bytes needed: the call reports more data and puts the required length in len,
    // so a caller can retry with a larger buffer.
    len = 8;
    EXPECT_EQ(SYM_MORE_DATA, PKLib_SymEncrypt(1, SYM_CIPHER_DES, SYM_CALLER_ECB, key, 24, nullptr, 0, out,
                                     &len, in, 16));
    EXPECT_EQ(16u, len);
}

}  // namespace
