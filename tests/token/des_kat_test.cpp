// DES and triple-DES known answers through SoftDesCipher and the software
// path of the cipher context. The expected values come from OpenSSL's own
// DES implementation (the single-DES ECB row is also the classic published
// vector for "Now is the time for all ").
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "pklib/source/pklib_symctx.h"

namespace {

// Runs one table of keys and ciphertexts first through the bare block function and then through
// the streaming context, so a mismatch in only the second points at buffering or chaining and not
// at DES itself. Further tests cover padding, output-length queries, refused parameters and the
// mapping from cipher ids to block sizes and algorithms. A context goes through Init, then SetIV
// for CBC, then Update calls, Final and Release. Hex turns the table's strings into bytes, two
// digits at a time.
std::vector<uint8_t> Hex(const std::string& s) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < s.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// 24 bytes, exactly three DES blocks, so the table's ciphertexts need no padding and are as long
// as the plaintext.
const std::string kPlain = "4e6f77206973207468652074696d6520666f7220616c6c20";
const std::string kK1 = "0123456789abcdef";
const std::string kK2 = "23456789abcdef01";
const std::string kK3 = "456789abcdef0123";
const std::string kIv = "1234567890abcdef";

// Key and cipher are hex text, so a 16-byte key is 32 characters here. The decoded key length must
// suit alg.
struct Case {
    const char* name;
    std::string key;  // 8, 16 or 24 bytes
    uint32_t alg;
    bool cbc;
    const char* cipher;
};

// The rows are built from kK1 to kK3 during dynamic initialisation, which runs from top to bottom
// within a file, so those strings must stay defined above this table.
const Case kCases[] = {
    {"des-ecb", kK1, SYM_ALG_DES, false, "3fa40e8a984d48156a271787ab8883f9893d51ec4b563b53"},
    {"des-cbc", kK1, SYM_ALG_DES, true, "e5c7cdde872bf27c43e934008c389c0f683788499a7c05f6"},
    {"des2-ecb", kK1 + kK2, SYM_ALG_DES3_2KEY, false,
     "b7835779ee26acb75d2731a8d9b401623dd3fc69a08cc6d9"},
    {"des2-cbc", kK1 + kK2, SYM_ALG_DES3_2KEY, true,
     "134b98f8eeb3f6079f1a82e0640d5f2f8e090661c42864a1"},
    {"des3-ecb", kK1 + kK2 + kK3, SYM_ALG_DES3_3KEY, false,
     "314f8327fa7a09a84362760cc13ba7daff55c5f80faaac45"},
    {"des3-cbc", kK1 + kK2 + kK3, SYM_ALG_DES3_3KEY, true,
     "f3c0ff026c023089656fbb169def7edb30ba36075d6f0176"},
    // Keys are used as given: a weak key, and the same key with every
    // parity bit cleared, give the same (accepted) result.
    {"des-weak-key", "0101010101010101", SYM_ALG_DES, false,
     "7d65484be578dd0dbb7039a9c237b4f44e6930770d3a7fac"},
    {"des-no-parity", "0000000000000000", SYM_ALG_DES, false,
     "7d65484be578dd0dbb7039a9c237b4f44e6930770d3a7fac"},
};

TEST(SoftDesCipher, KnownAnswersBothDirections) {
    const auto plain = Hex(kPlain);
    const auto iv = Hex(kIv);
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        auto key = Hex(c.key);
        // Growing a short key to 24 bytes, filled with zeros, also keeps the pointers at +8 and
        // +16 inside the vector.
        key.resize(24);  // K2 and K3 slots are read only by the triple kinds
        const auto expected = Hex(c.cipher);
        const uint8_t mode = c.cbc ? static_cast<uint8_t>(SYM_MODE_CBC) : SYM_MODE_ECB;
        std::vector<uint8_t> out(plain.size());
        uint32_t outLen = 0;
        // The call gets a copy so that a change to it would show against the original. The
        // decryption below reuses this copy and needs it unchanged.
        auto ivCopy = iv;
        // The last argument picks the direction: 1 encrypts, 0 decrypts.
        ASSERT_EQ(0u, SoftDesCipher(key.data(), key.data() + 8, key.data() + 16, c.alg,
                                    ivCopy.data(), plain.data(), plain.size(), out.data(), &outLen,
                                    mode, 1));
        EXPECT_EQ(plain.size(), outLen);
        EXPECT_EQ(expected, out);
        EXPECT_EQ(iv, ivCopy) << "the caller's IV is not changed";

        std::vector<uint8_t> back(plain.size());
        ASSERT_EQ(0u, SoftDesCipher(key.data(), key.data() + 8, key.data() + 16, c.alg,
                                    ivCopy.data(), out.data(), out.size(), back.data(), &outLen,
                                    mode, 0));
        EXPECT_EQ(plain, back);
    }
}

TEST(SoftDesCipher, RefusesPartialBlocksAndUnknownKinds) {
    uint8_t key[24] = {};
    uint8_t iv[8] = {};
    uint8_t buf[24] = {};
    uint32_t outLen = 0;
    // 20 bytes are two blocks and four bytes over.
    EXPECT_EQ(SYM_BAD_LENGTH, SoftDesCipher(key, key + 8, key + 16, SYM_ALG_DES, iv, buf, 20, buf,
                                            &outLen, SYM_MODE_ECB, 1));
    // 16 bytes is a valid length, so here only the algorithm value 3 can cause the refusal, which
    // shares the error code of a bad length.
    EXPECT_EQ(SYM_BAD_LENGTH, SoftDesCipher(key, key + 8, key + 16, 3, iv, buf, 16, buf, &outLen,
                                            SYM_MODE_ECB, 1));
}

// The context run one-shot and split into uneven parts gives the same
// ciphertext: pending bytes and the CBC chaining value carry across calls.
TEST(SymCtxSoftware, SplitUpdatesMatchOneShot) {
    const auto iv = Hex(kIv);
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const auto key = Hex(c.key);
        const auto expected = Hex(c.cipher);
        const auto plain = Hex(kPlain);
        const uint32_t mode = c.cbc ? SYM_MODE_CBC : SYM_MODE_ECB;
        // The splits cover an empty first call, less than a block, one block, a block and a part,
        // and everything at once. With 13, the first call writes 8 bytes and keeps 5; the second
        // adds 11 to those 5 and writes 16.
        for (uint32_t firstPart : {0u, 3u, 8u, 13u, 24u}) {
            SCOPED_TRACE(firstPart);
            SymCtx ctx;
            // The last argument is 0 for no padding, so the output can equal the table's 24 bytes.
            ASSERT_EQ(0u, SymCtx_Init(1, 0, &ctx, c.alg, mode, 8, key.data(), key.size(), 0, 0));
            if (c.cbc) {
                ASSERT_EQ(0u, SymCtx_SetIV(&ctx, iv.data(), 8));
            }
            std::vector<uint8_t> out(32);
            uint32_t len1 = 32;
            ASSERT_EQ(0u, SymCtx_EncryptUpdate(&ctx, plain.data(), firstPart, out.data(), &len1));
            EXPECT_EQ(firstPart / 8 * 8, len1);
            uint32_t len2 = 32 - len1;
            ASSERT_EQ(0u, SymCtx_EncryptUpdate(&ctx, plain.data() + firstPart,
                                               plain.size() - firstPart, out.data() + len1, &len2));
            // Nothing is pending after 24 bytes without padding, so the final step must succeed
            // with no output room at all.
            uint32_t len3 = 0;
            ASSERT_EQ(0u, SymCtx_EncryptFinal(&ctx, out.data() + len1 + len2, &len3));
            out.resize(len1 + len2 + len3);
            EXPECT_EQ(expected, out);
            SymCtx_Release(&ctx);
        }
    }
}

TEST(SymCtxSoftware, PaddedRoundTripHoldsBackTheLastBlock) {
    const auto key = Hex(kK1 + kK2 + kK3);
    const auto iv = Hex(kIv);
    // Lengths on and around block boundaries, where the amount of padding jumps between one byte
    // and a whole block.
    for (uint32_t length : {0u, 1u, 7u, 8u, 9u, 16u, 23u}) {
        SCOPED_TRACE(length);
        std::vector<uint8_t> plain(length);
        for (uint32_t i = 0; i < length; ++i) {
            plain[i] = static_cast<uint8_t>(i * 7 + 1);
        }
        SymCtx enc;
        ASSERT_EQ(0u, SymCtx_Init(1, 0, &enc, SYM_ALG_DES3_3KEY, SYM_MODE_CBC, 8, key.data(), 24,
                                  0, 1));
        ASSERT_EQ(0u, SymCtx_SetIV(&enc, iv.data(), 8));
        // Padding adds 1 to 8 bytes, so 8 spare bytes are enough for every length.
        std::vector<uint8_t> cipher(length + 8);
        uint32_t n1 = cipher.size();
        ASSERT_EQ(0u, SymCtx_EncryptUpdate(&enc, plain.data(), length, cipher.data(), &n1));
        uint32_t n2 = cipher.size() - n1;
        ASSERT_EQ(0u, SymCtx_EncryptFinal(&enc, cipher.data() + n1, &n2));
        // A full last block still gets a block of padding: 7 bytes become 8, but 8 become 16 and 0
        // become 8. Only the sum is checked, not how Update and Final share the output.
        ASSERT_EQ((length / 8 + 1) * 8, n1 + n2);
        SymCtx_Release(&enc);

        SymCtx dec;
        ASSERT_EQ(0u, SymCtx_Init(1, 0, &dec, SYM_ALG_DES3_3KEY, SYM_MODE_CBC, 8, key.data(), 24,
                                  0, 1));
        ASSERT_EQ(0u, SymCtx_SetIV(&dec, iv.data(), 8));
        std::vector<uint8_t> back(cipher.size());
        uint32_t m1 = back.size();
        // Update cannot know whether more input follows, so it must not release a block that may
        // hold padding. For length 9 the ciphertext is 16 bytes: Update gives 8 and Final gives
        // the 1 that remains after unpadding.
        ASSERT_EQ(0u, SymCtx_DecryptUpdate(&dec, cipher.data(), n1 + n2, back.data(), &m1));
        EXPECT_EQ(n1 + n2 - 8, m1) << "the padded block waits for the final step";
        uint32_t m2 = back.size() - m1;
        ASSERT_EQ(0u, SymCtx_DecryptFinal(&dec, back.data() + m1, &m2));
        back.resize(m1 + m2);
        EXPECT_EQ(plain, back);
        SymCtx_Release(&dec);
    }
}

TEST(SymCtxSoftware, LengthProtocol) {
    const auto key = Hex(kK1);
    SymCtx ctx;
    ASSERT_EQ(0u, SymCtx_Init(1, 0, &ctx, SYM_ALG_DES, SYM_MODE_ECB, 8, key.data(), 8, 0, 0));
    uint8_t in[20] = {};
    uint8_t out[16];
    uint32_t len = 0;
    // A null output only asks for the size: 20 bytes hold two whole blocks, so 16. Neither this
    // query nor the refused call below may take in the input, or the later calls would count
    // leftover bytes and report more than 16.
    EXPECT_EQ(0u, SymCtx_EncryptUpdate(&ctx, in, 20, nullptr, &len));
    EXPECT_EQ(16u, len);
    len = 8;
    EXPECT_EQ(SYM_MORE_DATA, SymCtx_EncryptUpdate(&ctx, in, 20, out, &len));
    EXPECT_EQ(16u, len);
    len = 16;
    EXPECT_EQ(0u, SymCtx_EncryptUpdate(&ctx, in, 20, out, &len));
    EXPECT_EQ(16u, len);
    // Four bytes are left and there is no padding.
    EXPECT_EQ(SYM_BAD_LENGTH, SymCtx_EncryptFinal(&ctx, out, &len));
    SymCtx_Release(&ctx);
}

TEST(SymCtxInit, RefusesWhatTheCipherCannotTake) {
    // One byte longer than the 64-byte key limit, so the row with the longest key still points at
    // real memory.
    uint8_t key[65] = {};
    struct Init {
        const char* what;
        uint32_t alg, mode, block, keyLen;
    };
    const Init bad[] = {
        {"key over 64 bytes", SYM_ALG_SSF33, SYM_MODE_ECB, 16, 65},
        {"block size 0 (unknown cipher)", 0, SYM_MODE_ECB, 0, 8},
        {"DES key of 12 bytes", SYM_ALG_DES, SYM_MODE_ECB, 8, 12},
        {"DES key of 0 bytes", SYM_ALG_DES3_3KEY, SYM_MODE_ECB, 8, 0},
        {"mode word 3", SYM_ALG_DES, 3, 8, 8},
    };
    for (const Init& b : bad) {
        SCOPED_TRACE(b.what);
        SymCtx ctx;
        EXPECT_EQ(SYM_BAD_LENGTH, SymCtx_Init(1, 0, &ctx, b.alg, b.mode, b.block, key, b.keyLen,
                                              0, 0));
        // Release also follows a refused Init, so Init must leave the context in a state that
        // Release accepts.
        SymCtx_Release(&ctx);
    }
    SymCtx ctx;
    // This Init is valid, so the refusal below can only come from the IV length.
    ASSERT_EQ(0u, SymCtx_Init(1, 0, &ctx, SYM_ALG_DES, SYM_MODE_CBC, 8, key, 8, 0, 0));
    EXPECT_EQ(SYM_BAD_LENGTH, SymCtx_SetIV(&ctx, key, 16)) << "IV must be one block";
    SymCtx_Release(&ctx);
}

TEST(CipherUnpad, AcceptsOnlyWellFormedPadding) {
    struct UnpadCase {
        const char* what;
        std::vector<uint8_t> data;
        uint32_t rv;
        uint32_t kept;
    };
    // The last byte gives the pad count, and that many bytes at the end must all equal it. In the
    // row that differs the count is 3 and the last three bytes are 3, 4, 3, so the middle one
    // fails.
    const UnpadCase cases[] = {
        {"one pad byte", {9, 9, 9, 9, 9, 9, 9, 1}, 0, 7},
        {"a whole block of padding", {8, 8, 8, 8, 8, 8, 8, 8}, 0, 0},
        {"pad byte 0", {1, 2, 3, 4, 5, 6, 7, 0}, SYM_BAD_DATA, 0},
        {"pad byte above the block size", {9, 9, 9, 9, 9, 9, 9, 9}, SYM_BAD_DATA, 0},
        {"a pad byte that differs", {1, 2, 3, 4, 5, 3, 4, 3}, SYM_BAD_DATA, 0},
        {"pad longer than the data", {4, 4, 4}, SYM_BAD_DATA, 0},
    };
    for (const UnpadCase& c : cases) {
        SCOPED_TRACE(c.what);
        // 99 is larger than any input here, so it cannot be mistaken for a length the call wrote.
        uint32_t kept = 99;
        EXPECT_EQ(c.rv, CipherUnpad(c.data.data(), c.data.size(), 8, &kept));
        if (c.rv == 0) {
            EXPECT_EQ(c.kept, kept);
        } else {
            EXPECT_EQ(99u, kept) << "a refused input leaves the length alone";
        }
    }
}

TEST(CipherIds, BlockSizesAndAlgorithms) {
    EXPECT_EQ(8u, GetCipherBlockSize(SYM_CIPHER_DES));
    EXPECT_EQ(16u, GetCipherBlockSize(SYM_CIPHER_SSF33));
    EXPECT_EQ(16u, GetCipherBlockSize(SYM_CIPHER_SCB2));
    // An unknown id gives block size 0, which SymCtx_Init refuses.
    EXPECT_EQ(0u, GetCipherBlockSize(0x13));
    EXPECT_EQ(SYM_ALG_DES, GetDeviceCipherAlg(SYM_CIPHER_DES, 8));
    // For DES the key length alone chooses the kind: 8, 16 or 24 bytes, and 0 for any other length
    // tried here.
    EXPECT_EQ(SYM_ALG_DES3_2KEY, GetDeviceCipherAlg(SYM_CIPHER_DES, 16));
    EXPECT_EQ(SYM_ALG_DES3_3KEY, GetDeviceCipherAlg(SYM_CIPHER_DES, 24));
    EXPECT_EQ(0u, GetDeviceCipherAlg(SYM_CIPHER_DES, 12));
    EXPECT_EQ(SYM_ALG_SSF33, GetDeviceCipherAlg(SYM_CIPHER_SSF33, 16));
    EXPECT_EQ(SYM_ALG_SCB2, GetDeviceCipherAlg(SYM_CIPHER_SCB2, 32));
}

}  // namespace
