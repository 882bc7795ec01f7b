// Digest known answers (RFC 1319, 1321, 3174) through the backend and the
// digest steps, in one call and split into parts; the length rules of the
// steps; copies, restarts and calls on a spent hash.
#include <gtest/gtest.h>

#include "newpkcs11/source/crypto/backend/backend_digest.h"
#include "newpkcs11/source/crypto/crypto_digest.h"
#include "tests/crypto/crypto_test_util.h"

namespace {

using backend::Digest;
using backend::DigestAlg;
using namespace cryptotest;

// Checks the digests on two levels: the backend's Digest class and DigestOnce, and the mechanism
// steps built on them. Known answers anchor both, and ThroughSteps then gives a reference value
// for the split tests. A state goes from started to running to spent; a final that delivers a
// digest ends it, while a length query or a short buffer does not. Restart or a new Start is
// needed before a spent state takes data again.
struct Kat {
    CK_U32 mechanism;
    const char* message;
    size_t repeat;
    const char* digest;
};

// The message is hashed `repeat` times in a row, which keeps long inputs such as a million letters
// out of the table.
const Kat kKats[] = {
    {CKM_MD2, "", 1, "8350e5a3e24c153df2275c9f80692773"},
    {CKM_MD2, "a", 1, "32ec01ec4a6dac72c0ab96fb34c0b5d1"},
    {CKM_MD2, "abc", 1, "da853b0d3f88d99b30283a69e6ded6bb"},
    {CKM_MD2, "message digest", 1, "ab4f496bfb2a530b219ff33031fe06b0"},
    {CKM_MD2, "abcdefghijklmnopqrstuvwxyz", 1, "4e8ddff3650292ab5a4108c3aa47940b"},
    {CKM_MD2, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", 1,
     "da33def2a42df13975352846c30338cd"},
    {CKM_MD2, "1234567890", 8, "d5976f79d83d3a0dc9806c3c66f3efd8"},
    {CKM_MD5, "", 1, "d41d8cd98f00b204e9800998ecf8427e"},
    {CKM_MD5, "a", 1, "0cc175b9c0f1b6a831c399e269772661"},
    {CKM_MD5, "abc", 1, "900150983cd24fb0d6963f7d28e17f72"},
    {CKM_MD5, "message digest", 1, "f96b697d7cb7938d525a2f31aaf161d0"},
    {CKM_MD5, "abcdefghijklmnopqrstuvwxyz", 1, "c3fcd3d76192e4007dfb496cca67e13b"},
    {CKM_MD5, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", 1,
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {CKM_MD5, "1234567890", 8, "57edf4a22be3c955ac49da2e2107b67a"},
    {CKM_SHA_1, "", 1, "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {CKM_SHA_1, "abc", 1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {CKM_SHA_1, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 1,
     "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {CKM_SHA_1, "a", 1000000, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    {CKM_SHA_1, "0123456701234567012345670123456701234567012345670123456701234567", 10,
     "dea356a2cddd90c7a7ecedc5ebb563934f460452"},
};

// The mechanism must have a row, because the result is a reference through the pointer that the
// lookup fills in.
const DigestRow& RowOf(CK_U32 mechanism) {
    const DigestRow* row = nullptr;
    EXPECT_EQ(Mech_GetDigestTable(mechanism, &row), CKR_OK);
    return *row;
}

// Digest through the steps: Update for each part but the last, then Digest
// with the last part (or Final when `finalOnly`).
Bytes ThroughSteps(CK_U32 mechanism, const std::vector<Bytes>& parts, bool finalOnly) {
    // The list of parts must not be empty, since the last part is handled apart from the others.
    Digest state;
    EXPECT_EQ(DigestMechSelect(state, mechanism), CKR_OK);
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        EXPECT_EQ(DigestMechUpdateState(state, parts[i].data(), static_cast<CK_U32>(parts[i].size())),
                  CKR_OK);
    }
    // The buffer is longer than any of these digests, so outLength has to come back changed: from
    // 32 down to 16 or 20.
    Bytes out(32, 0xEE);
    CK_U32 outLength = static_cast<CK_U32>(out.size());
    const Bytes& last = parts.back();
    if (finalOnly) {
        EXPECT_EQ(DigestMechUpdateState(state, last.data(), static_cast<CK_U32>(last.size())), CKR_OK);
        // With no data in this call, the digest covers just what the updates have put in.
        EXPECT_EQ(DigestMechDigestState(state, out.data(), &outLength, nullptr, 0), CKR_OK);
    } else {
        EXPECT_EQ(DigestMechDigestState(state, out.data(), &outLength, last.data(),
                                        static_cast<CK_U32>(last.size())),
                  CKR_OK);
    }
    EXPECT_EQ(outLength, RowOf(mechanism).outputLength);
    // Delivering the digest spends the state, on both paths.
    EXPECT_FALSE(state.Running());
    out.resize(outLength);
    return out;
}

TEST(Digest, KnownAnswers) {
    for (const Kat& k : kKats) {
        SCOPED_TRACE(std::string(k.message).substr(0, 20) + " x" + std::to_string(k.repeat));
        const Bytes message = Repeat(Text(k.message), k.repeat);
        const Bytes expected = Hex(k.digest);
        // Twenty bytes hold the longest digest here; MD2 and MD5 fill 16 of them, and the rest is
        // cut off before comparing.
        Bytes out(20);
        EXPECT_EQ(backend::DigestOnce(RowOf(k.mechanism).alg, message, out.data(), out.size()),
                  CKR_OK);
        out.resize(expected.size());
        EXPECT_EQ(out, expected);
        EXPECT_EQ(ThroughSteps(k.mechanism, {message}, false), expected);
        EXPECT_EQ(ThroughSteps(k.mechanism, {message}, true), expected);
    }
}

// Every split of a message that crosses an MD2 block into two and three parts
// gives the value of the whole.
TEST(Digest, SplitAtEveryBoundary) {
    // At 31 bytes the text crosses one 16-byte MD2 block and ends a byte short of the second. For
    // MD5 and SHA-1 it stays inside one 64-byte block, so there the splits test the buffering.
    const Bytes message = Text("message digest of thirty-one b.");
    for (const DigestRow& row : g_digestRows) {
        SCOPED_TRACE(row.mechanism);
        const Bytes whole = ThroughSteps(row.mechanism, {message}, false);
        // Both ends are included, so the first or the second part is empty at i = 0 and i = 31. An
        // empty vector may hand over a null pointer, which the steps must accept with length 0.
        for (size_t i = 0; i <= message.size(); ++i) {
            const Bytes a(message.begin(), message.begin() + i);
            const Bytes b(message.begin() + i, message.end());
            EXPECT_EQ(ThroughSteps(row.mechanism, {a, b}, false), whole) << "split at " << i;
            EXPECT_EQ(ThroughSteps(row.mechanism, {a, b}, true), whole) << "split at " << i;
            // The first j equals i, which makes the middle part empty; the step of 7 keeps the
            // number of runs down.
            for (size_t j = i; j <= message.size(); j += 7) {
                const Bytes b1(message.begin() + i, message.begin() + j);
                const Bytes c(message.begin() + j, message.end());
                EXPECT_EQ(ThroughSteps(row.mechanism, {a, b1, c}, false), whole)
                    << "split at " << i << ", " << j;
            }
        }
    }
}

TEST(Digest, RowsAndSelection) {
    // The pointer starts as a non-null dummy so that the check below proves the failed lookup
    // cleared it. It must not be followed.
    const DigestRow* row = reinterpret_cast<const DigestRow*>(1);
    EXPECT_EQ(Mech_GetDigestTable(CKM_MD5_HMAC, &row), CKR_MECHANISM_INVALID);
    EXPECT_EQ(row, nullptr);
    EXPECT_EQ(Mech_GetDigestTable(CKM_SHA256, &row), CKR_MECHANISM_INVALID);
    Digest state;
    // Selecting a mechanism without a digest row reports a general failure, not the lookup's
    // CKR_MECHANISM_INVALID, and leaves the state unstarted.
    EXPECT_EQ(DigestMechSelect(state, CKM_SHA_1_HMAC), CKR_FUNCTION_FAILED);
    EXPECT_FALSE(state.Started());
}

// A length query or a short buffer consumes nothing: the same call with room
// afterwards gives the digest of the data.
TEST(Digest, LengthRulesKeepTheHash) {
    const Bytes data = Text("abc");
    struct Case {
        CK_U32 mechanism;
        const char* digest;
    };
    const Case cases[] = {{CKM_MD5, "900150983cd24fb0d6963f7d28e17f72"},
                          {CKM_SHA_1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
                          {CKM_MD2, "da853b0d3f88d99b30283a69e6ded6bb"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mechanism);
        const Bytes expected = Hex(c.digest);
        Digest state;
        ASSERT_EQ(DigestMechSelect(state, c.mechanism), CKR_OK);
        CK_U32 length = 0;
        // A null output asks for the length. The data is passed as well but must not be hashed:
        // otherwise the last call would digest "abc" more than once.
        EXPECT_EQ(DigestMechDigestState(state, nullptr, &length, data.data(), 3), CKR_OK);
        EXPECT_EQ(length, expected.size());
        // One byte short is the closest failing size. The call still reports the full length,
        // which then serves as the room for the successful call.
        Bytes out(expected.size() - 1);
        length = static_cast<CK_U32>(out.size());
        EXPECT_EQ(DigestMechDigestState(state, out.data(), &length, data.data(), 3),
                  CKR_BUFFER_TOO_SMALL);
        EXPECT_EQ(length, expected.size());
        out.assign(expected.size(), 0);
        EXPECT_EQ(DigestMechDigestState(state, out.data(), &length, data.data(), 3), CKR_OK);
        EXPECT_EQ(out, expected);
        // Spent: a final does not restart it.
        EXPECT_EQ(DigestMechDigestState(state, out.data(), &length, nullptr, 0), CKR_FUNCTION_FAILED);
        EXPECT_EQ(DigestMechUpdateState(state, data.data(), 3), CKR_FUNCTION_FAILED);
    }
}

// A copy runs on by itself; a restart and a new start begin afresh.
TEST(Digest, CopyRestartAndRelease) {
    const Bytes ab = Text("ab"), c = Text("c"), abc = Text("abc");
    for (const DigestRow& row : g_digestRows) {
        SCOPED_TRACE(row.mechanism);
        // All buffers are zeroed and 20 bytes long, so whole vectors can be compared: for a
        // 16-byte digest the last four bytes stay zero on both sides.
        Bytes expected(20), fresh(20), got(20), other(20);
        ASSERT_EQ(backend::DigestOnce(row.alg, abc, expected.data(), expected.size()), CKR_OK);
        ASSERT_EQ(backend::DigestOnce(row.alg, c, fresh.data(), fresh.size()), CKR_OK);

        Digest d;
        ASSERT_EQ(d.Start(row.alg), CKR_OK);
        ASSERT_EQ(d.Update(ab), CKR_OK);
        Digest copy;
        // The copy is taken after "ab", so adding "c" to it must give the digest of "abc" while
        // the original stays at "ab".
        ASSERT_EQ(d.CopyTo(copy), CKR_OK);
        ASSERT_EQ(copy.Update(c), CKR_OK);
        ASSERT_EQ(copy.Final(got.data(), got.size()), CKR_OK);
        EXPECT_EQ(got, expected);
        ASSERT_EQ(d.Update(Text("x")), CKR_OK);  // the original is untouched by the copy's work
        // Restart drops "ab" and "x" but keeps the algorithm, so the next result is the digest of
        // "c" alone.
        ASSERT_EQ(d.Restart(), CKR_OK);
        ASSERT_EQ(d.Update(c), CKR_OK);
        ASSERT_EQ(d.Final(got.data(), got.size()), CKR_OK);
        EXPECT_EQ(got, fresh);

        // A state moved out leaves nothing behind; one started anew over a
        // different algorithm computes that algorithm.
        Digest moved(std::move(copy));
        // The moved-from object is used on purpose: it must answer like one that was not started.
        EXPECT_FALSE(copy.Started());
        EXPECT_EQ(copy.Update(c), CKR_FUNCTION_FAILED);
        // The new algorithm differs from the row's: SHA-1 is followed by MD2, the other two by
        // SHA-1.
        const DigestAlg next = row.alg == DigestAlg::Sha1 ? DigestAlg::Md2 : DigestAlg::Sha1;
        ASSERT_EQ(moved.Start(next), CKR_OK);
        ASSERT_EQ(moved.Update(c), CKR_OK);
        // Clearing matters when SHA-1 is followed by MD2: the last four bytes of the old 20-byte
        // digest would otherwise remain and break the comparison.
        got.assign(20, 0);
        ASSERT_EQ(moved.Final(got.data(), got.size()), CKR_OK);
        ASSERT_EQ(backend::DigestOnce(next, c, other.data(), other.size()), CKR_OK);
        EXPECT_EQ(got, other);
        moved.Release();
        EXPECT_FALSE(moved.Started());
        // After a release there is no algorithm left to restart, unlike after a final.
        EXPECT_EQ(moved.Restart(), CKR_FUNCTION_FAILED);
    }
}

TEST(Digest, BadArguments) {
    Digest d;
    uint8_t out[20];
    EXPECT_EQ(d.Update(nullptr, 0), CKR_FUNCTION_FAILED);  // nothing started
    ASSERT_EQ(d.Start(DigestAlg::Sha1), CKR_OK);
    // Null with length 0 is an empty update and is fine once a digest runs; the same call failed
    // above because nothing was started.
    EXPECT_EQ(d.Update(nullptr, 0), CKR_OK);
    EXPECT_EQ(d.Update(nullptr, 4), CKR_FUNCTION_FAILED);
    // SHA-1 needs 20 bytes. The refusal leaves the state running, so the caller can retry with
    // more room.
    EXPECT_EQ(d.Final(out, 19), CKR_BUFFER_TOO_SMALL);
    EXPECT_TRUE(d.Running());
    CK_U32 length = 20;
    // The length pointer is required. This failure does not spend the state either, as the next
    // call shows by succeeding.
    EXPECT_EQ(DigestMechDigestState(d, out, nullptr, nullptr, 0), CKR_FUNCTION_FAILED);
    EXPECT_EQ(DigestMechDigestState(d, out, &length, nullptr, 0), CKR_OK);
}

}  // namespace
