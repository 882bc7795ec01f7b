// The symmetric cipher engine through its handler block: known answers
// against OpenSSL single-part and split at every offset, the token ciphers
// through the simulated token, the output-length protocol, padding
// refusals and lengths near 4 GiB.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <utility>

#include "newpkcs11/source/talvo_pkcs11.h"
#include "tests/cipher/cipher_support.h"

namespace {

// Runs cipher operations as one single call or as init, updates and a final, and compares the
// bytes with what Reference() computes. The KatCase tables pair a mechanism and key with an
// OpenSSL cipher name, and CheckKnownAnswers takes a row through both directions. The other tests
// probe one call at a time: they copy the context first, make the call, then compare the pending
// bytes or the chaining value. The CipherOp calls that take a Bytes pointer append to it, so sizes
// checked between calls are running totals.
const Bytes kK1 = Hex("0123456789abcdef");
const Bytes kK2 = Hex("23456789abcdef01");
const Bytes kK3 = Hex("456789abcdef0123");
const Bytes kIv8 = Hex("1234567890abcdef");
const Bytes kIv16 = Hex("000102030405060708090a0b0c0d0e0f");

Bytes Cat(const Bytes& a, const Bytes& b)
{
    Bytes r = a;
    r.insert(r.end(), b.begin(), b.end());
    return r;
}

struct KatCase {
    const char* name;
    CK_U32 mechanism;
    CK_U32 keyType;
    Bytes key;        // the key object's value
    Bytes evpKey;     // what OpenSSL is given
    const char* evp;  // OpenSSL's cipher
    // Decides whether the reference gets an IV. It is not the same as having a parameter, as the
    // SSF33 ECB_PAD row shows.
    bool cbc;
    // Turns on padding in the reference and also picks the message length in the callers: a length
    // off the block boundary when set, whole blocks otherwise.
    bool pad;
    CK_U32 block;
};

// A DES2 key is the 16 bytes of kK1 and kK2, and OpenSSL's two-key EDE ciphers use the first half
// again for the third step. The DES3 rows carry all 24 bytes.
std::vector<KatCase> DesCases()
{
    const Bytes k2 = Cat(kK1, kK2);
    const Bytes k3 = Cat(k2, kK3);
    return {
        {"DES ECB", CKM_DES_ECB, CKK_DES, kK1, kK1, "DES-ECB", false, false, 8},
        {"DES CBC", CKM_DES_CBC, CKK_DES, kK1, kK1, "DES-CBC", true, false, 8},
        {"DES CBC_PAD", CKM_DES_CBC_PAD, CKK_DES, kK1, kK1, "DES-CBC", true, true, 8},
        {"DES2 ECB", CKM_DES3_ECB, CKK_DES2, k2, k2, "DES-EDE-ECB", false, false, 8},
        {"DES2 CBC", CKM_DES3_CBC, CKK_DES2, k2, k2, "DES-EDE-CBC", true, false, 8},
        {"DES2 CBC_PAD", CKM_DES3_CBC_PAD, CKK_DES2, k2, k2, "DES-EDE-CBC", true, true, 8},
        {"DES3 ECB", CKM_DES3_ECB, CKK_DES3, k3, k3, "DES-EDE3-ECB", false, false, 8},
        {"DES3 CBC", CKM_DES3_CBC, CKK_DES3, k3, k3, "DES-EDE3-CBC", true, false, 8},
        {"DES3 CBC_PAD", CKM_DES3_CBC_PAD, CKK_DES3, k3, k3, "DES-EDE3-CBC", true, true, 8},
    };
}

// The token ciphers run on the simulated token, whose stand-in computes
// AES-128 for SSF33 and AES-256 for SCB2: the reference is that stand-in.
std::vector<KatCase> TokenCases()
{
    const Bytes k16 = Pattern(16, 3, 0x40);
    const Bytes k32 = Pattern(32, 5, 0x80);
    return {
        {"SSF33 ECB", CKM_SSF33_ECB, CKK_SSF33, k16, k16, "AES-128-ECB", false, false, 16},
        {"SSF33 CBC", CKM_SSF33_CBC, CKK_SSF33, k16, k16, "AES-128-CBC", true, false, 16},
        {"SSF33 CBC_PAD", CKM_SSF33_CBC_PAD, CKK_SSF33, k16, k16, "AES-128-CBC", true, true, 16},
        {"SSF33 ECB_PAD", CKM_SSF33_ECB_PAD, CKK_SSF33, k16, k16, "AES-128-ECB", false, true, 16},
        {"SCB2 ECB", CKM_SCB2_ECB, CKK_SCB2, k32, k32, "AES-256-ECB", false, false, 16},
        {"SCB2 CBC", CKM_SCB2_CBC, CKK_SCB2, k32, k32, "AES-256-CBC", true, false, 16},
        {"SCB2 CBC_PAD", CKM_SCB2_CBC_PAD, CKK_SCB2, k32, k32, "AES-256-CBC", true, true, 16},
    };
}

Bytes Parameter(const KatCase& c)
{
    // This test has to come before the one on cbc: the row has cbc false and would otherwise get
    // an empty parameter.
    if (c.mechanism == CKM_SSF33_ECB_PAD)
        return kIv16;  // taken, and left unused by ECB
    if (!c.cbc)
        return {};
    return c.block == 8 ? kIv8 : kIv16;
}

// Single-part and every two-part split, both directions, against the
// reference. `length` is the message length (whole blocks when unpadded).
void CheckKnownAnswers(const KatCase& c, size_t length)
{
    // A failed ASSERT leaves only this helper, so the caller's loop still goes on to its next row;
    // the trace names the row that failed.
    SCOPED_TRACE(c.name);
    const Bytes plain = Pattern(length);
    const Bytes param = Parameter(c);
    const Bytes evpIv = c.cbc ? param : Bytes{};
    const Bytes expected = Reference(c.evp, true, c.evpKey, evpIv, plain, c.pad);
    // Stops here when the reference gave nothing, since the comparisons below would have no known
    // answer to hold the engine to.
    ASSERT_FALSE(expected.empty());
    ObjectPtr key = SecretKey(c.keyType, &c.key);

    Bytes out;
    ASSERT_EQ(CKR_OK, RunSingle(kOpEncrypt, key.get(), c.mechanism, param, plain, &out));
    EXPECT_EQ(expected, out);
    ASSERT_EQ(CKR_OK, RunSingle(kOpDecrypt, key.get(), c.mechanism, param, expected, &out));
    EXPECT_EQ(plain, out);

    // Both ends are included, so the first and last rounds leave one side of the split empty. A
    // 21-byte padded message gives 22 rounds here and 25 in the decrypt loop, which walks the
    // 24-byte ciphertext.
    for (size_t split = 0; split <= plain.size(); ++split) {
        SCOPED_TRACE(split);
        ASSERT_EQ(CKR_OK, RunParts(kOpEncrypt, key.get(), c.mechanism, param, plain, {split}, &out));
        EXPECT_EQ(expected, out);
    }
    for (size_t split = 0; split <= expected.size(); ++split) {
        SCOPED_TRACE(split);
        ASSERT_EQ(CKR_OK, RunParts(kOpDecrypt, key.get(), c.mechanism, param, expected, {split}, &out));
        EXPECT_EQ(plain, out);
    }
}

TEST_F(CipherTest, DesFamilyKnownAnswersSingleAndSplit)
{
    // 21 bytes are two blocks and 5 bytes over, so the padding adds 3 and the ciphertext is 24
    // bytes long. The unpadded 24 bytes are exactly three blocks.
    for (const KatCase& c : DesCases())
        CheckKnownAnswers(c, c.pad ? 21 : 24);
}

TEST_F(CipherTest, TokenCiphersRoundTripThroughTheToken)
{
    // With 16-byte blocks, 37 bytes are two blocks and 5 over, padded with 11 to 48. The unpadded
    // rows send 48 bytes, three whole blocks.
    for (const KatCase& c : TokenCases())
        CheckKnownAnswers(c, c.pad ? 37 : 48);
}

// Each Cryptoki call hands its whole blocks to the token in one call under
// a session key closed afterwards; the second update starts from the last
// ciphertext block of the first.
TEST_F(CipherTest, TokenCipherDeviceCallsPerUpdate)
{
    const Bytes value = Pattern(16, 3, 0x40);
    ObjectPtr key = SecretKey(CKK_SSF33, &value);
    CipherOp op(kOpEncrypt, key.get());
    ASSERT_EQ(CKR_OK, op.Init(CKM_SSF33_CBC_PAD, kIv16));
    // Cleared after Init, so that the counts below cover only the two updates and the final.
    ClearRecordedCalls();
    Bytes out;
    ASSERT_EQ(CKR_OK, op.Update(Pattern(40), &out));  // 32 bytes go, 8 wait
    ASSERT_EQ(32u, out.size());
    ASSERT_EQ(CKR_OK, op.Update(Pattern(10), &out));  // 16 more go, 2 wait
    ASSERT_EQ(48u, out.size());
    ASSERT_EQ(CKR_OK, op.Final(&out));
    // The 50 bytes given in all leave 2 waiting, and the final pads them with 14 to a fourth
    // block.
    ASSERT_EQ(64u, out.size());

    std::vector<DevCall> crypts;
    std::vector<Bytes> ivs;  // the IV of the session key at each encryption
    // Holds the latest IV set on a key handle. A handle with no IV set yields an empty value,
    // which fails the comparisons at the end.
    std::map<uint64_t, Bytes> keyIv;
    size_t imports = 0;
    size_t closes = 0;
    for (const DevCall& call : RecordedCalls()) {
        if (call.op == "Encrypt") {
            crypts.push_back(call);
            // The IV is looked up while walking the calls in order, because a later SetKeyParam on
            // the same handle would replace the entry.
            ivs.push_back(keyIv[call.key]);
        } else if (call.op == "Import") {
            ++imports;
        } else if (call.op == "CloseKey") {
            ++closes;
        } else if (call.op == "SetKeyParam" && call.param == 1) {
            keyIv[call.key] = call.value;
        }
    }
    ASSERT_EQ(3u, crypts.size());
    EXPECT_EQ(32u, crypts[0].length);
    EXPECT_EQ(16u, crypts[1].length);
    EXPECT_EQ(16u, crypts[2].length);
    // One import for each of the three encryptions, and as many closes: a session key that
    // outlived its call would make the two counts differ.
    EXPECT_EQ(3u, imports);
    EXPECT_EQ(imports, closes);
    ASSERT_EQ(3u, ivs.size());
    EXPECT_EQ(kIv16, ivs[0]);
    // Bytes 16 to 31 are the second block of the first update, thus the last ciphertext before the
    // second update. That update gave a single block, bytes 32 to 47, which the final then chains
    // from.
    EXPECT_EQ(Bytes(out.begin() + 16, out.begin() + 32), ivs[1]);
    EXPECT_EQ(Bytes(out.begin() + 32, out.begin() + 48), ivs[2]);
}

// Updates report only whole blocks; the final the padded block.
TEST_F(CipherTest, PaddedPiecesReportWholeBlocks)
{
    const Bytes value = Cat(Cat(kK1, kK2), kK3);
    ObjectPtr key = SecretKey(CKK_DES3, &value);
    const Bytes plain = Pattern(21);
    CipherOp op(kOpEncrypt, key.get());
    ASSERT_EQ(CKR_OK, op.Init(CKM_DES3_CBC_PAD, kIv8));
    Bytes out;
    size_t at = 0;
    // Pairs of bytes given and bytes expected back. 3 bytes wait; 5 more fill a block and give 8;
    // 13 give another 8 and leave 5 waiting, which the final pads with 3 to reach 24.
    const std::pair<size_t, size_t> pieces[] = {{3, 0}, {5, 8}, {13, 8}};
    for (auto [piece, reported] : pieces) {
        const size_t before = out.size();
        ASSERT_EQ(CKR_OK, op.Update(Bytes(plain.begin() + at, plain.begin() + at + piece), &out));
        EXPECT_EQ(reported, out.size() - before);
        at += piece;
    }
    ASSERT_EQ(CKR_OK, op.Final(&out));
    EXPECT_EQ(24u, out.size());
    EXPECT_EQ(Reference("DES-EDE3-CBC", true, value, kIv8, plain, true), out);

    // Decryption holds the last block back: 16 bytes in one update give 8.
    CipherOp dec(kOpDecrypt, key.get());
    ASSERT_EQ(CKR_OK, dec.Init(CKM_DES3_CBC_PAD, kIv8));
    Bytes back;
    ASSERT_EQ(CKR_OK, dec.Update(Bytes(out.begin(), out.begin() + 16), &back));
    EXPECT_EQ(8u, back.size());
    // The 8 bytes held plus the 8 new ones make two blocks. One is released and the last is held
    // again, since only the final can tell that it carries the padding.
    ASSERT_EQ(CKR_OK, dec.Update(Bytes(out.begin() + 16, out.end()), &back));
    EXPECT_EQ(16u, back.size());
    ASSERT_EQ(CKR_OK, dec.Final(&back));
    EXPECT_EQ(plain, back);
}

// Refused pad bytes, on the single-part path and on the final path. The
// blocks are encrypted unpadded, then decrypted with padding.
TEST_F(CipherTest, PaddingRefusals)
{
    ObjectPtr key = SecretKey(CKK_DES, &kK1);
    struct Case {
        const char* what;
        Bytes lastBlock;
        CK_RV32 rv;
        // Read only for accepted rows. With n = 3, the 16 decrypted bytes lose 3 and 13 are kept;
        // a full block of padding leaves 8.
        size_t kept;  // plaintext bytes left of 16 when accepted
    };
    // The row of nines has matching bytes, and 9 would fit in the 16 bytes of plaintext, so the
    // block size is the bound it tests. The rows with one wrong byte put it at the start, in the
    // middle or right next to n, so checking just the last byte or two would not be enough.
    const Case cases[] = {
        {"n = 0", Hex("4142434445464700"), CKR_DATA_LEN_RANGE, 0},
        {"n = 9, above the block", Hex("0909090909090909"), CKR_DATA_LEN_RANGE, 0},
        {"n = 0xFF", Hex("41424344454647FF"), CKR_DATA_LEN_RANGE, 0},
        {"one wrong pad byte next to n", Hex("4142434445030203"), CKR_DATA_LEN_RANGE, 0},
        {"first pad byte wrong", Hex("4142434445010303"), CKR_DATA_LEN_RANGE, 0},
        {"a full block of 8, one of them 7", Hex("0808080807080808"), CKR_DATA_LEN_RANGE, 0},
        {"n = 1", Hex("4142434445464701"), CKR_OK, 15},
        {"n = 3", Hex("4142434445030303"), CKR_OK, 13},
        {"a full block of 8", Hex("0808080808080808"), CKR_OK, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes plain = Cat(Pattern(8), c.lastBlock);
        Bytes cipher;
        // CKM_DES_CBC adds no padding of its own, so the chosen last block comes out of the padded
        // decryption exactly as written in the table.
        ASSERT_EQ(CKR_OK, RunSingle(kOpEncrypt, key.get(), CKM_DES_CBC, kIv8, plain, &cipher));
        Bytes out;
        EXPECT_EQ(c.rv, RunSingle(kOpDecrypt, key.get(), CKM_DES_CBC_PAD, kIv8, cipher, &out));
        if (c.rv == CKR_OK) {
            EXPECT_EQ(Bytes(plain.begin(), plain.begin() + c.kept), out);
        }
        // The split at 5 falls inside the first block, so the update has to join bytes from two
        // calls before the final looks at the padding.
        EXPECT_EQ(c.rv, RunParts(kOpDecrypt, key.get(), CKM_DES_CBC_PAD, kIv8, cipher, {5}, &out));
        if (c.rv == CKR_OK) {
            EXPECT_EQ(Bytes(plain.begin(), plain.begin() + c.kept), out);
        }
    }
}

TEST(CipherUnpad, BoundsOfThePadLength)
{
    struct Case {
        const char* what;
        Bytes data;
        CK_RV32 rv;
        CK_U32 kept;
    };
    // The pad length is bounded by the data and by the block size. 17 fits in 32 bytes but exceeds
    // the block of 16 and is refused; 2 over two bytes is accepted and leaves nothing.
    const Case cases[] = {
        {"empty", {}, CKR_DATA_LEN_RANGE, 0},
        {"n beyond the data", Hex("0303"), CKR_DATA_LEN_RANGE, 0},
        {"n equal to the data", Hex("0202"), CKR_OK, 0},
        {"n = 16 over a 16-byte block", Bytes(16, 16), CKR_OK, 0},
        {"n = 17 over a 32-byte run", Bytes(32, 17), CKR_DATA_LEN_RANGE, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        uint8_t out[32];
        // Goes in as the room in out and comes back as the number of bytes kept.
        CK_U32 outLength = sizeof out;
        // An empty vector may return a null data pointer. Passing this byte's address with length
        // 0 makes the row test the empty length rather than a null argument.
        const uint8_t dummy = 0;
        EXPECT_EQ(c.rv, CipherMechUnpad(1, 16, c.data.empty() ? &dummy : c.data.data(),
                                        static_cast<CK_U32>(c.data.size()), out, &outLength));
        if (c.rv == CKR_OK) {
            EXPECT_EQ(c.kept, outLength);
        }
    }
}

// A NULL output reports the length; one byte short reports it with
// CKR_BUFFER_TOO_SMALL; neither consumes input or moves the chaining value,
// so the operation then gives what it would have given.
TEST_F(CipherTest, OutputLengthProtocol)
{
    const Bytes value = Cat(Cat(kK1, kK2), kK3);
    ObjectPtr key = SecretKey(CKK_DES3, &value);
    const Bytes plain = Pattern(16);
    const Bytes expected = Reference("DES-EDE3-CBC", true, value, kIv8, plain, true);
    ASSERT_EQ(24u, expected.size());

    struct Case {
        const char* what;
        CK_U32 kind;
        Bytes first;   // an update run before the probed call
        Bytes probed;  // the probed call's input; empty for the final
        bool final;
        CK_U32 needed;
    };
    const Bytes e = expected;
    // The encrypt update has 3 bytes waiting and gets 13, so two blocks are due. The decrypt
    // update has 5 and gets 19, but one of its three blocks is held back, which leaves 16. The
    // decrypt final reports the 8 held bytes although they turn out to be all padding and yield
    // none: the length is an upper bound, and 7 bytes of room are still refused.
    const Case cases[] = {
        {"encrypt", kOpEncrypt, {}, plain, false, 24},
        {"encrypt update", kOpEncrypt, Bytes(plain.begin(), plain.begin() + 3),
         Bytes(plain.begin() + 3, plain.end()), false, 16},
        {"encrypt final", kOpEncrypt, plain, {}, true, 8},
        {"decrypt (an upper bound)", kOpDecrypt, {}, e, false, 24},
        {"decrypt update", kOpDecrypt, Bytes(e.begin(), e.begin() + 5), Bytes(e.begin() + 5, e.end()),
         false, 16},
        {"decrypt final", kOpDecrypt, e, {}, true, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CipherOp op(c.kind, key.get());
        ASSERT_EQ(CKR_OK, op.Init(CKM_DES3_CBC_PAD, kIv8));
        Bytes out;
        const bool multi = !c.first.empty() || c.final;
        if (multi) {
            ASSERT_EQ(CKR_OK, op.Update(c.first, &out));
        }
        const CipherContext before = op.Context();
        // The context holds the IV as a pointer, so the 8 bytes behind it are copied separately to
        // have something to compare with after the probes.
        const Bytes ivBefore(static_cast<uint8_t*>(before.mechanism.pParameter),
                             static_cast<uint8_t*>(before.mechanism.pParameter) + 8);

        // Makes the probed call with raw pointers, so the same input can be tried first with no
        // buffer and then with a short one.
        auto call = [&](uint8_t* o, CK_U32* l) {
            if (c.final)
                return op.Final(o, l);
            const auto* in = c.probed.data();
            const auto n = static_cast<CK_U32>(c.probed.size());
            return multi ? op.Update(o, l, in, n) : op.Single(o, l, in, n);
        };
        CK_U32 length = 0;
        ASSERT_EQ(CKR_OK, call(nullptr, &length));
        EXPECT_EQ(c.needed, length);
        // The fill byte shows up any write into the short buffer when it is compared below.
        Bytes shortBuffer(c.needed - 1, 0xEE);
        length = c.needed - 1;
        EXPECT_EQ(CKR_BUFFER_TOO_SMALL, call(shortBuffer.data(), &length));
        EXPECT_EQ(c.needed, length);
        EXPECT_EQ(Bytes(c.needed - 1, 0xEE), shortBuffer) << "nothing written";
        EXPECT_EQ(before.pendingCount, op.Context().pendingCount);
        EXPECT_EQ(0, std::memcmp(before.pending, op.Context().pending, sizeof before.pending));
        EXPECT_EQ(0, std::memcmp(ivBefore.data(), op.Context().mechanism.pParameter, 8));

        // The probed call is now made for real with the same input. Had a probe taken the input in
        // or advanced the chaining, the total compared at the end would differ from the reference.
        if (c.final) {
            ASSERT_EQ(CKR_OK, op.Final(&out));
        } else if (multi) {
            ASSERT_EQ(CKR_OK, op.Update(c.probed, &out));
        } else {
            ASSERT_EQ(CKR_OK, op.Single(c.probed, &out));
        }
        // An update leaves the padding or the held block to the final. The single call has already
        // finished, and the final rows made their final call just above.
        if (multi && !c.final) {
            ASSERT_EQ(CKR_OK, op.Final(&out));
        }
        EXPECT_EQ(c.kind == kOpEncrypt ? expected : plain, out);
    }
}

// An unpadded final with nothing pending reports 0 bytes to a length
// query, with CKR_OK: the entry points end the operation on that answer.
TEST_F(CipherTest, UnpaddedFinalQueryReportsZero)
{
    ObjectPtr key = SecretKey(CKK_DES, &kK1);
    for (CK_U32 kind : {kOpEncrypt, kOpDecrypt}) {
        CipherOp op(kind, key.get());
        ASSERT_EQ(CKR_OK, op.Init(CKM_DES_ECB, {}));
        Bytes out;
        // Two whole blocks leave nothing waiting in either direction, since without padding
        // decryption has no reason to hold a block back.
        ASSERT_EQ(CKR_OK, op.Update(Pattern(16), &out));
        // Starts away from zero, so the check below passes only if the call writes the length.
        CK_U32 length = 99;
        EXPECT_EQ(CKR_OK, op.Final(nullptr, &length));
        EXPECT_EQ(0u, length);
    }
}

// Lengths near 4 GiB: length queries only, so that no byte of the input is
// read. What does not fit a 32-bit length is refused, never wrapped.
TEST_F(CipherTest, LengthsNear4GiB)
{
    ObjectPtr key = SecretKey(CKK_DES, &kK1);
    const Bytes some = Pattern(16);
    struct Case {
        const char* what;
        CK_U32 kind;
        CK_U32 mechanism;
        CK_U32 pendingFirst;  // bytes given to an earlier update
        bool single;
        CK_U32 length;
        CK_RV32 rv;
        CK_U32 reported;
    };
    // 2^32 - 8 is a whole number of blocks, so padding adds 8 more and reaches 2^32, one too many;
    // 2^32 - 9 needs a single pad byte and still fits. In the padded decrypt update, 8 held plus
    // 2^32 - 8 add up to 2^32, yet the call is accepted, because the last block stays back and the
    // output is 2^32 - 8. The limit is on the output, so the sum has to be formed in more than 32
    // bits.
    const Case cases[] = {
        {"padded encrypt of 2^32 - 8", kOpEncrypt, CKM_DES_CBC_PAD, 0, true, 0xFFFFFFF8u,
         CKR_DATA_LEN_RANGE, 0},
        {"padded encrypt of 2^32 - 9", kOpEncrypt, CKM_DES_CBC_PAD, 0, true, 0xFFFFFFF7u, CKR_OK,
         0xFFFFFFF8u},
        {"unpadded encrypt of 2^32 - 8", kOpEncrypt, CKM_DES_ECB, 0, true, 0xFFFFFFF8u, CKR_OK,
         0xFFFFFFF8u},
        {"update: 4 pending + 2^32 - 4", kOpEncrypt, CKM_DES_ECB, 4, false, 0xFFFFFFFCu,
         CKR_DATA_LEN_RANGE, 0},
        {"update: 4 pending + 2^32 - 5", kOpEncrypt, CKM_DES_ECB, 4, false, 0xFFFFFFFBu, CKR_OK,
         0xFFFFFFF8u},
        {"padded decrypt update: 8 held + 2^32 - 8", kOpDecrypt, CKM_DES_CBC_PAD, 8, false,
         0xFFFFFFF8u, CKR_OK, 0xFFFFFFF8u},
        {"padded decrypt update: 8 held + 2^32 - 1", kOpDecrypt, CKM_DES_CBC_PAD, 8, false,
         0xFFFFFFFFu, CKR_DATA_LEN_RANGE, 0},
        {"unpadded decrypt update: 4 pending + 2^32 - 4", kOpDecrypt, CKM_DES_CBC, 4, false,
         0xFFFFFFFCu, CKR_DATA_LEN_RANGE, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CipherOp op(c.kind, key.get());
        ASSERT_EQ(CKR_OK, op.Init(c.mechanism, c.mechanism == CKM_DES_ECB ? Bytes{} : kIv8));
        if (c.pendingFirst != 0) {
            Bytes out;
            ASSERT_EQ(CKR_OK, op.Update(Bytes(some.begin(), some.begin() + c.pendingFirst), &out));
            // Makes sure the earlier bytes are really waiting, as the sums in the table count on
            // them. In the padded decrypt rows this includes a complete block of 8.
            ASSERT_EQ(c.pendingFirst, op.Context().pendingCount);
        }
        CK_U32 length = 0;
        const CK_RV32 rv = c.single ? op.Single(nullptr, &length, some.data(), c.length)
                                    : op.Update(nullptr, &length, some.data(), c.length);
        EXPECT_EQ(c.rv, rv);
        if (c.rv == CKR_OK) {
            EXPECT_EQ(c.reported, length);
        }
    }
}

// What the length rules refuse, and misuse of the handlers.
TEST_F(CipherTest, RefusedLengthsAndArguments)
{
    ObjectPtr key = SecretKey(CKK_DES, &kK1);
    const Bytes data = Pattern(24);
    uint8_t out[64];
    struct Case {
        const char* what;
        CK_U32 kind;
        CK_U32 mechanism;
        Bytes first;  // an update before the probed call
        int call;     // 0 single, 1 update, 2 final
        CK_U32 length;
        bool nullOut;
        bool nullIn;
        CK_RV32 rv;
    };
    const Bytes none;
    // The error code depends on the path: 12 bytes to an unpadded single decrypt give
    // CKR_ENCRYPTED_DATA_LEN_RANGE, while an unpadded decrypt final with 4 pending gives
    // CKR_DATA_LEN_RANGE. Padded decryption refuses empty input as well, since at least one block
    // has to carry the padding.
    const Case cases[] = {
        {"unpadded encrypt of 12 bytes", kOpEncrypt, CKM_DES_ECB, none, 0, 12, false, false,
         CKR_DATA_LEN_RANGE},
        {"the same as a length query", kOpEncrypt, CKM_DES_ECB, none, 0, 12, true, false,
         CKR_DATA_LEN_RANGE},
        {"unpadded decrypt of 12 bytes, a query", kOpDecrypt, CKM_DES_CBC, none, 0, 12, true, false,
         CKR_ENCRYPTED_DATA_LEN_RANGE},
        {"padded decrypt of 12 bytes", kOpDecrypt, CKM_DES_CBC_PAD, none, 0, 12, false, false,
         CKR_ENCRYPTED_DATA_LEN_RANGE},
        {"padded decrypt of nothing", kOpDecrypt, CKM_DES_CBC_PAD, none, 0, 0, true, false,
         CKR_ENCRYPTED_DATA_LEN_RANGE},
        {"unpadded encrypt final with 4 pending", kOpEncrypt, CKM_DES_ECB, Pattern(4), 2, 0, true,
         false, CKR_DATA_LEN_RANGE},
        {"unpadded decrypt final with 4 pending", kOpDecrypt, CKM_DES_ECB, Pattern(4), 2, 0, false,
         false, CKR_DATA_LEN_RANGE},
        {"padded decrypt final with 4 held, a query", kOpDecrypt, CKM_DES_CBC_PAD, Pattern(4), 2, 0,
         true, false, CKR_ENCRYPTED_DATA_LEN_RANGE},
        {"padded decrypt final with nothing held", kOpDecrypt, CKM_DES_CBC_PAD, none, 2, 0, false,
         false, CKR_ENCRYPTED_DATA_LEN_RANGE},
        {"NULL input with a length", kOpEncrypt, CKM_DES_ECB, none, 0, 8, false, true,
         CKR_ARGUMENTS_BAD},
        {"NULL input with a length, update", kOpDecrypt, CKM_DES_ECB, none, 1, 8, true, true,
         CKR_ARGUMENTS_BAD},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CipherOp op(c.kind, key.get());
        ASSERT_EQ(CKR_OK, op.Init(c.mechanism, c.mechanism == CKM_DES_ECB ? Bytes{} : kIv8));
        if (!c.first.empty()) {
            Bytes ignored;
            ASSERT_EQ(CKR_OK, op.Update(c.first, &ignored));
        }
        const CipherContext before = op.Context();
        // 64 bytes are more than any row could need, so a refusal cannot come from a short buffer.
        CK_U32 length = sizeof out;
        uint8_t* o = c.nullOut ? nullptr : out;
        const uint8_t* in = c.nullIn ? nullptr : data.data();
        CK_RV32 rv = c.call == 0   ? op.Single(o, &length, in, c.length)
                     : c.call == 1 ? op.Update(o, &length, in, c.length)
                                   : op.Final(o, &length);
        EXPECT_EQ(c.rv, rv);
        // A refused call must leave the waiting bytes as they were, even when it was a final.
        EXPECT_EQ(before.pendingCount, op.Context().pendingCount);
    }
    CipherContext context{};
    CK_U32 length = 8;
    // Called through the handler block itself, to pass a null length pointer and then a null
    // context.
    EXPECT_EQ(CKR_ARGUMENTS_BAD, g_cipherHandlers.encrypt(1, nullptr, &context, key.get(), out,
                                                          nullptr, data.data(), 8));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, g_cipherHandlers.encrypt(1, nullptr, nullptr, key.get(), out,
                                                          &length, data.data(), 8));
    // These slots are null, so a caller has to test a slot before calling through it.
    EXPECT_EQ(nullptr, g_cipherHandlers.sign);
    EXPECT_EQ(nullptr, g_cipherHandlers.verifyRecover);
}

// Two blocks in one CBC call equal the same blocks in two updates; a
// length query between them moves nothing.
TEST_F(CipherTest, CbcChainsAcrossUpdates)
{
    ObjectPtr key = SecretKey(CKK_DES, &kK1);
    const Bytes plain = Pattern(16);
    Bytes one;
    ASSERT_EQ(CKR_OK, RunSingle(kOpEncrypt, key.get(), CKM_DES_CBC, kIv8, plain, &one));
    CipherOp op(kOpEncrypt, key.get());
    ASSERT_EQ(CKR_OK, op.Init(CKM_DES_CBC, kIv8));
    Bytes two;
    ASSERT_EQ(CKR_OK, op.Update(Bytes(plain.begin(), plain.begin() + 8), &two));
    CK_U32 length = 0;
    // Asks for the length of the second block only. If the query advanced the chaining value, the
    // real update after it would encrypt that block differently and the two results would not
    // match.
    ASSERT_EQ(CKR_OK, op.Update(nullptr, &length, plain.data() + 8, 8));
    ASSERT_EQ(CKR_OK, op.Update(Bytes(plain.begin() + 8, plain.end()), &two));
    // Both blocks have gone out by now, so this final adds no bytes; it checks that an unpadded
    // operation ends cleanly on a block boundary.
    ASSERT_EQ(CKR_OK, op.Final(&two));
    EXPECT_EQ(one, two);
}

// An output buffer that is the input buffer (in-place updates) still gives
// the right bytes and the right chaining value.
TEST_F(CipherTest, InPlaceUpdates)
{
    ObjectPtr key = SecretKey(CKK_DES, &kK1);
    const Bytes plain = Pattern(29);
    for (CK_U32 mechanism : {CKM_DES_CBC_PAD, CKM_DES_ECB}) {
        SCOPED_TRACE(mechanism);
        const bool pad = mechanism == CKM_DES_CBC_PAD;
        // ECB without padding needs whole blocks, so it takes 24 of the 29 bytes. The padded run
        // keeps all 29 and encrypts to 32.
        const Bytes input = pad ? plain : Bytes(plain.begin(), plain.begin() + 24);
        const Bytes param = pad ? kIv8 : Bytes{};
        Bytes expected;
        ASSERT_EQ(CKR_OK, RunSingle(kOpEncrypt, key.get(), mechanism, param, input, &expected));
        for (CK_U32 kind : {kOpEncrypt, kOpDecrypt}) {
            const Bytes& source = kind == kOpEncrypt ? input : expected;
            CipherOp op(kind, key.get());
            ASSERT_EQ(CKR_OK, op.Init(mechanism, param));
            Bytes result;
            size_t at = 0;
            // The 5 bytes wait, the 11 complete two blocks with them, and the 100 is cut down to
            // what is left: 13, 8 or 16 bytes, depending on the source.
            for (size_t piece : {5u, 11u, 100u}) {
                const size_t n = std::min(piece, source.size() - at);
                Bytes buffer(source.begin() + at, source.begin() + at + n);
                // An update can give more than it is given, by up to 7 waiting bytes: the 11-byte
                // piece returns 16 when encrypting. The first output block then covers offsets 0
                // to 7 while the second block's input starts at offset 3, so the input must be
                // taken before it is overwritten.
                buffer.resize(n + 8);
                CK_U32 length = static_cast<CK_U32>(buffer.size());
                ASSERT_EQ(CKR_OK, op.Update(buffer.data(), &length, buffer.data(), static_cast<CK_U32>(n)));
                // Only the reported length is kept; the rest of the buffer is leftover input or
                // spare room.
                result.insert(result.end(), buffer.begin(), buffer.begin() + length);
                at += n;
            }
            ASSERT_EQ(CKR_OK, op.Final(&result));
            EXPECT_EQ(kind == kOpEncrypt ? expected : input, result);
        }
    }
}

}  // namespace
