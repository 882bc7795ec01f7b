// HMAC known answers (RFC 2202) and HMAC-MD2 against the construction built
// by hand from the digest; the length and parameter rules of the HMAC steps;
// the SSL 3.0 MACs against their construction built by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>

#include "newpkcs11/source/crypto/backend/backend_digest.h"
#include "newpkcs11/source/crypto/backend/backend_mac.h"
#include "newpkcs11/source/crypto/crypto_hmac.h"
#include "newpkcs11/source/crypto/crypto_sslmac.h"
#include "tests/crypto/crypto_test_util.h"

namespace {

using backend::DigestAlg;
using namespace cryptotest;

// Holds the library's HMAC and SSL 3.0 MAC against the same constructions built by hand from plain
// digests. The published HMAC vectors check both the library and HmacByHand, which makes the
// latter fit to judge HMAC-MD2. The step functions are then tested for their parameter and length
// rules and for what they leave in the state. For HMAC the state holds the key after its start;
// for SSL 3.0 the caller passes the key to each step and keeps a flag telling whether an update
// has run.
Bytes DigestOf(DigestAlg alg, const Bytes& data) {
    Bytes out(20);
    EXPECT_EQ(backend::DigestOnce(alg, data, out.data(), out.size()), CKR_OK);
    out.resize(backend::DigestLength(alg));
    return out;
}

// H((K ^ opad) || H((K ^ ipad) || m)) over the digest's block.
Bytes HmacByHand(DigestAlg alg, Bytes key, const Bytes& message) {
    // The key is brought to exactly one block: longer ones are hashed first, and the result is
    // filled up with zeros. An 80-byte key for MD5 becomes 16 bytes of digest and 48 zeros. The
    // parameter is a copy, so the caller's key does not change.
    const size_t block = backend::DigestBlockLength(alg);
    if (key.size() > block) {
        key = DigestOf(alg, key);
    }
    key.resize(block, 0);
    Bytes ipad = key, opad = key;
    for (size_t i = 0; i < block; ++i) {
        ipad[i] ^= 0x36;
        opad[i] ^= 0x5C;
    }
    return DigestOf(alg, Concat({opad, DigestOf(alg, Concat({ipad, message}))}));
}

// The buffer fits the longest MAC and is cut to the digest's length, so results for different
// algorithms compare without padding.
Bytes HmacOf(DigestAlg alg, const Bytes& key, const Bytes& data) {
    Bytes out(20);
    EXPECT_EQ(backend::HmacOnce(alg, key, data, out.data(), out.size()), CKR_OK);
    out.resize(backend::DigestLength(alg));
    return out;
}

// Keys and data are stored as bytes, because many vectors use repeated byte values that are no
// text.
struct HmacKat {
    DigestAlg alg;
    Bytes key;
    Bytes data;
    const char* mac;
};

TEST(Hmac, Rfc2202KnownAnswers) {
    const Bytes key25 = Hex("0102030405060708090a0b0c0d0e0f10111213141516171819");
    const Bytes big1 = Text("Test Using Larger Than Block-Size Key - Hash Key First");
    const Bytes big2 =
        Text("Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data");
    const HmacKat kats[] = {
        {DigestAlg::Md5, Bytes(16, 0x0b), Text("Hi There"), "9294727a3638bb1c13f48ef8158bfc9d"},
        {DigestAlg::Md5, Text("Jefe"), Text("what do ya want for nothing?"),
         "750c783e6ab0b503eaa86e310a5db738"},
        {DigestAlg::Md5, Bytes(16, 0xaa), Bytes(50, 0xdd), "56be34521d144c88dbb8c733f0e8b3f6"},
        {DigestAlg::Md5, key25, Bytes(50, 0xcd), "697eaf0aca3a3aea3a75164746ffaa79"},
        {DigestAlg::Md5, Bytes(16, 0x0c), Text("Test With Truncation"),
         "56461ef2342edc00f9bab995690efd4c"},
        {DigestAlg::Md5, Bytes(80, 0xaa), big1, "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
        {DigestAlg::Md5, Bytes(80, 0xaa), big2, "6f630fad67cda0ee1fb1f562db3aa53e"},
        {DigestAlg::Sha1, Bytes(20, 0x0b), Text("Hi There"),
         "b617318655057264e28bc0b6fb378c8ef146be00"},
        {DigestAlg::Sha1, Text("Jefe"), Text("what do ya want for nothing?"),
         "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {DigestAlg::Sha1, Bytes(20, 0xaa), Bytes(50, 0xdd),
         "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
        {DigestAlg::Sha1, key25, Bytes(50, 0xcd), "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
        {DigestAlg::Sha1, Bytes(20, 0x0c), Text("Test With Truncation"),
         "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
        {DigestAlg::Sha1, Bytes(80, 0xaa), big1, "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
        {DigestAlg::Sha1, Bytes(80, 0xaa), big2, "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
    };
    // The trace shows the row by its position, counted from 1.
    int n = 0;
    for (const HmacKat& k : kats) {
        SCOPED_TRACE(++n);
        EXPECT_EQ(HmacOf(k.alg, k.key, k.data), Hex(k.mac));
        EXPECT_EQ(HmacByHand(k.alg, k.key, k.data), Hex(k.mac));  // the hand-built form is right
    }
}

// MD2 has no published HMAC vectors: the nettle-backed HMAC is held against
// the construction over the (known-answer tested) MD2 digest, for keys
// shorter than, equal to and longer than the 16-byte block, and the empty key.
TEST(Hmac, Md2AgainstConstruction) {
    const Bytes data = Text("what do ya want for nothing?");
    // The lengths lie around the MD2 block of 16. For MD5 and SHA-1, whose block is 64 bytes, just
    // the 80-byte key takes the path that hashes the key first.
    for (size_t keyLength : {0, 1, 4, 15, 16, 17, 80}) {
        SCOPED_TRACE(keyLength);
        Bytes key(keyLength);
        for (size_t i = 0; i < keyLength; ++i) {
            // The cast wraps the value to a byte, so index 7 gives 260 and is stored as 4. As 37
            // is odd, no two bytes of a key are equal, and a misplaced key byte would change the
            // MAC.
            key[i] = static_cast<uint8_t>(i * 37 + 1);
        }
        EXPECT_EQ(HmacOf(DigestAlg::Md2, key, data), HmacByHand(DigestAlg::Md2, key, data));
        EXPECT_EQ(HmacOf(DigestAlg::Md5, key, data), HmacByHand(DigestAlg::Md5, key, data));
        EXPECT_EQ(HmacOf(DigestAlg::Sha1, key, data), HmacByHand(DigestAlg::Sha1, key, data));
    }
}

// Parts, restarts with the same key, copies and a new key in the same state.
TEST(Hmac, PartsRestartCopyAndRekey) {
    const Bytes key = Text("Jefe"), other = Bytes(20, 0x0b);
    const Bytes data = Text("what do ya want for nothing?");
    for (DigestAlg alg : {DigestAlg::Md2, DigestAlg::Md5, DigestAlg::Sha1}) {
        SCOPED_TRACE(static_cast<int>(alg));
        // This one-call MAC is the reference for every split or restarted run with the same key.
        const Bytes expected = HmacOf(alg, key, data);
        backend::Hmac mac;
        ASSERT_EQ(mac.Start(alg, key.data(), key.size()), CKR_OK);
        // Five bytes go in before the copy is taken, so both objects have to finish from the
        // middle of the message.
        ASSERT_EQ(mac.Update(data.data(), 5), CKR_OK);
        backend::Hmac copy;
        ASSERT_EQ(mac.CopyTo(copy), CKR_OK);
        ASSERT_EQ(mac.Update(data.data() + 5, data.size() - 5), CKR_OK);
        Bytes out(20);
        ASSERT_EQ(mac.Final(out.data(), out.size()), CKR_OK);
        // Length still answers after the final, which the cut to size relies on.
        out.resize(mac.Length());
        EXPECT_EQ(out, expected);
        EXPECT_EQ(mac.Update(data), CKR_FUNCTION_FAILED);  // spent

        // Restart needs no key: the state keeps it after the final and is ready for a new message.
        ASSERT_EQ(mac.Restart(), CKR_OK);
        ASSERT_EQ(mac.Update(data), CKR_OK);
        // The buffer was cut to the MAC's length, 16 bytes for MD2 and MD5, so it is brought back
        // to full size and cleared of the old MAC first.
        out.assign(20, 0);
        ASSERT_EQ(mac.Final(out.data(), out.size()), CKR_OK);
        out.resize(mac.Length());
        EXPECT_EQ(out, expected);

        // By now the original has been finished and restarted. The copy must still hold the key
        // and the first five bytes.
        ASSERT_EQ(copy.Update(data.data() + 5, data.size() - 5), CKR_OK);
        out.assign(20, 0);
        ASSERT_EQ(copy.Final(out.data(), out.size()), CKR_OK);
        out.resize(copy.Length());
        EXPECT_EQ(out, expected);

        // Start on a used object replaces the old key completely, so the result must equal a fresh
        // MAC under the other key.
        ASSERT_EQ(copy.Start(alg, other.data(), other.size()), CKR_OK);
        ASSERT_EQ(copy.Update(data), CKR_OK);
        out.assign(20, 0);
        ASSERT_EQ(copy.Final(out.data(), out.size()), CKR_OK);
        out.resize(copy.Length());
        EXPECT_EQ(out, HmacOf(alg, other, data));
    }
}

// The length is in bytes. The mechanism keeps the pointer, so the variable behind it has to live
// as long as the mechanism is used.
CK_MECHANISM32 Mech(CK_U32 type, CK_U32* parameter, CK_U32 length) {
    return CK_MECHANISM32{type, parameter, length};
}

// HmacMech_MacLength turns a mechanism into the number of MAC bytes: the digest's own length for
// the fixed forms, the parameter's value for the general ones.
TEST(HmacMech, ParameterRules) {
    CK_U32 ten = 10;
    struct Case {
        const char* name;
        CK_MECHANISM32 mechanism;
        CK_RV32 rv;
        CK_U32 length;
    };
    // The row with 8 bytes points at a 4-byte variable, so the size has to be refused before the
    // parameter is read. The null row with length 4 needs a check of the pointer apart from that
    // of the length.
    const Case cases[] = {
        {"fixed md2", Mech(CKM_MD2_HMAC, nullptr, 0), CKR_OK, 16},
        {"fixed md5", Mech(CKM_MD5_HMAC, nullptr, 0), CKR_OK, 16},
        {"fixed sha1", Mech(CKM_SHA_1_HMAC, nullptr, 0), CKR_OK, 20},
        {"general sha1", Mech(CKM_SHA_1_HMAC_GENERAL, &ten, 4), CKR_OK, 10},
        {"general md2", Mech(CKM_MD2_HMAC_GENERAL, &ten, 4), CKR_OK, 10},
        // a parameter on a fixed-length form
        {"fixed with parameter", Mech(CKM_SHA_1_HMAC, &ten, 4), CKR_MECHANISM_PARAM_INVALID, 0},
        // general-length forms need exactly the 4-byte length
        {"general without parameter", Mech(CKM_MD5_HMAC_GENERAL, nullptr, 0),
         CKR_MECHANISM_PARAM_INVALID, 0},
        {"general with 8 bytes", Mech(CKM_MD5_HMAC_GENERAL, &ten, 8), CKR_MECHANISM_PARAM_INVALID,
         0},
        {"general NULL with length", Mech(CKM_SHA_1_HMAC_GENERAL, nullptr, 4),
         CKR_MECHANISM_PARAM_INVALID, 0},
        {"not an HMAC", Mech(CKM_SHA_1, nullptr, 0), CKR_MECHANISM_INVALID, 0},
        {"SSL 3.0 MAC", Mech(CKM_SSL3_SHA1_MAC, &ten, 4), CKR_MECHANISM_INVALID, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CK_U32 length = 0;
        EXPECT_EQ(HmacMech_MacLength(&c.mechanism, &length), c.rv);
        // The length is compared on success alone; after a failure its content is not part of the
        // rule.
        if (c.rv == CKR_OK) {
            EXPECT_EQ(length, c.length);
        }
    }
}

// Sign and verify steps of HMAC-SHA-1 over "abc", with the full and the
// general lengths.
TEST(HmacMech, SignAndVerifyLengthRules) {
    const Bytes key = Bytes(20, 0x0b), data = Text("abc");
    const Bytes full = HmacOf(DigestAlg::Sha1, key, data);
    // Each case gets a MAC of its own, because signing or verifying can spend the state. The
    // general mechanism serves for all lengths, as the wanted length is passed later, to the sign
    // and verify steps.
    auto started = [&] {
        backend::Hmac mac;
        EXPECT_EQ(HmacMechInitState(mac, CKM_SHA_1_HMAC_GENERAL, key.data(), 20), CKR_OK);
        return mac;
    };

    // The room is what the caller offers; the last column is what the length variable must hold
    // afterwards, on failure too.
    struct SignCase {
        const char* name;
        CK_U32 macLength;
        bool nullOutput;
        CK_U32 room;
        CK_RV32 rv;
        CK_U32 reported;
    };
    // Signing with length 21 fails since SHA-1 gives 20 bytes, and it spends the MAC, unlike a
    // short buffer. The query for 21 does not compare with the digest and simply returns 21.
    const SignCase signs[] = {
        {"full", 20, false, 20, CKR_OK, 20},
        {"general 10", 10, false, 32, CKR_OK, 10},
        {"query", 10, true, 0, CKR_OK, 10},
        {"one byte short", 10, false, 9, CKR_BUFFER_TOO_SMALL, 10},
        // longer than the MAC: the query still reports it, signing fails
        {"general 21 query", 21, true, 0, CKR_OK, 21},
        {"general 21", 21, false, 32, CKR_SIGNATURE_LEN_RANGE, 21},
    };
    for (const SignCase& c : signs) {
        SCOPED_TRACE(c.name);
        backend::Hmac mac = started();
        // The filling with 0xEE makes a write past the wanted length visible.
        Bytes out(32, 0xEE);
        // The variable works both ways: room on entry, MAC length on return. With 32 bytes of room
        // and a wanted length of 10, it comes back as 10.
        CK_U32 length = c.room;
        EXPECT_EQ(HmacMechSignState(mac, c.macLength, c.nullOutput ? nullptr : out.data(), &length,
                                    data.data(), 3),
                  c.rv);
        EXPECT_EQ(length, c.reported);
        if (c.rv == CKR_OK && !c.nullOutput) {
            // A shortened MAC is the front part of the full one, not a different value.
            EXPECT_EQ(Bytes(out.begin(), out.begin() + c.macLength),
                      Bytes(full.begin(), full.begin() + c.macLength));
            // The first byte after the MAC must be untouched, so the full digest may not be
            // written out and then reported as shorter.
            EXPECT_EQ(out[c.macLength], 0xEE);
        }
        // A query or a short buffer leaves the MAC running for the next call.
        EXPECT_EQ(mac.Running(), c.nullOutput || c.rv == CKR_BUFFER_TOO_SMALL);
    }

    Bytes wrong = full;
    // The change is in the tenth byte. It is the last one compared for length 10 and lies just
    // outside for length 9, so the same wrong MAC fails one row and passes the other.
    wrong[9] ^= 1;
    struct VerifyCase {
        const char* name;
        CK_U32 macLength;
        Bytes signature;
        CK_RV32 rv;
    };
    // A signature has to have exactly the wanted length, and a mismatch gives
    // CKR_SIGNATURE_LEN_RANGE, not CKR_SIGNATURE_INVALID. With 21 both lengths agree, but the
    // digest cannot supply that many bytes, so the row ends in the same code.
    const VerifyCase verifies[] = {
        {"full", 20, full, CKR_OK},
        {"general 10", 10, Bytes(full.begin(), full.begin() + 10), CKR_OK},
        {"general 10 given 9", 10, Bytes(full.begin(), full.begin() + 9), CKR_SIGNATURE_LEN_RANGE},
        {"general 10 given 20", 10, full, CKR_SIGNATURE_LEN_RANGE},
        {"general 21", 21, Bytes(21, 0), CKR_SIGNATURE_LEN_RANGE},
        {"last byte of 10 wrong", 10, Bytes(wrong.begin(), wrong.begin() + 10),
         CKR_SIGNATURE_INVALID},
        {"byte beyond 10 ignored", 9, Bytes(wrong.begin(), wrong.begin() + 9), CKR_OK},
    };
    for (const VerifyCase& c : verifies) {
        SCOPED_TRACE(c.name);
        backend::Hmac mac = started();
        EXPECT_EQ(HmacMechVerifyState(mac, c.macLength, data.data(), 3, c.signature.data(),
                                      static_cast<CK_U32>(c.signature.size())),
                  c.rv);
    }

    // Updates then a final with no data give the single-part MAC.
    backend::Hmac mac = started();
    // The three bytes of "abc" go in as one and two.
    ASSERT_EQ(HmacMechUpdateState(mac, data.data(), 1), CKR_OK);
    ASSERT_EQ(HmacMechUpdateState(mac, data.data() + 1, 2), CKR_OK);
    // Verifying with null data and length 0 finishes the message that the updates have built.
    EXPECT_EQ(HmacMechVerifyState(mac, 20, nullptr, 0, full.data(), 20), CKR_OK);
    // A mechanism that is no HMAC is refused, and the state from before the call is gone as well.
    EXPECT_EQ(HmacMechInitState(mac, CKM_SHA_1, key.data(), 20), CKR_FUNCTION_FAILED);
    EXPECT_FALSE(mac.Started());
}

// ------------------------------------------------------------------ SSL 3.0

Bytes SslMacByHand(DigestAlg alg, const Bytes& key, const Bytes& data, size_t macLength) {
    // The pad length depends on the digest: 48 bytes for MD5, 40 for SHA-1. Unlike in HMAC, the
    // key is neither filled up to a block nor combined with the pad; key, pad and data simply
    // follow one another.
    const size_t n = alg == DigestAlg::Md5 ? 48 : 40;
    const Bytes inner = DigestOf(alg, Concat({key, Bytes(n, 0x36), data}));
    // The outer hash runs over the key again, the second pad and the whole inner digest. Cutting
    // to the wanted length comes last; a shortened inner digest would give another MAC.
    Bytes mac = DigestOf(alg, Concat({key, Bytes(n, 0x5C), inner}));
    mac.resize(macLength);
    return mac;
}

// This starts the bare digest, with neither key nor pad in it. The first SSL step has to hash
// those before the data, which is why the steps take the key and the flag.
backend::Digest StartedInner(DigestAlg alg) {
    backend::Digest inner;
    EXPECT_EQ(inner.Start(alg), CKR_OK);
    return inner;
}

TEST(SslMac, ParameterRules) {
    // The values lie on both sides of each limit: at least 4 bytes, and at most 16 for MD5 or 20
    // for SHA-1.
    CK_U32 values[] = {3, 4, 16, 17, 20, 21};
    struct Case {
        CK_U32 mechanism;
        CK_U32 value;
        CK_RV32 rv;
    };
    const Case cases[] = {
        {CKM_SSL3_MD5_MAC, 3, CKR_MECHANISM_PARAM_INVALID},
        {CKM_SSL3_MD5_MAC, 4, CKR_OK},
        {CKM_SSL3_MD5_MAC, 16, CKR_OK},
        {CKM_SSL3_MD5_MAC, 17, CKR_MECHANISM_PARAM_INVALID},
        {CKM_SSL3_SHA1_MAC, 3, CKR_MECHANISM_PARAM_INVALID},
        {CKM_SSL3_SHA1_MAC, 4, CKR_OK},
        {CKM_SSL3_SHA1_MAC, 20, CKR_OK},
        {CKM_SSL3_SHA1_MAC, 21, CKR_MECHANISM_PARAM_INVALID},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.mechanism) + "/" + std::to_string(c.value));
        // The parameter has to point at a variable that outlives the call, so the value is looked
        // up in the array. A value used in a row must therefore be listed there too.
        CK_U32* p = std::find(std::begin(values), std::end(values), c.value);
        const CK_MECHANISM32 m = Mech(c.mechanism, p, 4);
        CK_U32 length = 0;
        EXPECT_EQ(SslMacMech_MacLength(&m, &length), c.rv);
        if (c.rv == CKR_OK) {
            EXPECT_EQ(length, c.value);
        }
    }
    // Eight is an allowed MAC length for both digests, so these three mechanisms can fail only for
    // the missing parameter, its size or the wrong type.
    CK_U32 eight = 8;
    const CK_MECHANISM32 none = Mech(CKM_SSL3_MD5_MAC, nullptr, 0);
    const CK_MECHANISM32 wide = Mech(CKM_SSL3_MD5_MAC, &eight, 8);
    const CK_MECHANISM32 hmac = Mech(CKM_MD5_HMAC_GENERAL, &eight, 4);
    CK_U32 length = 0;
    EXPECT_EQ(SslMacMech_MacLength(&none, &length), CKR_MECHANISM_PARAM_INVALID);
    EXPECT_EQ(SslMacMech_MacLength(&wide, &length), CKR_MECHANISM_PARAM_INVALID);
    EXPECT_EQ(SslMacMech_MacLength(&hmac, &length), CKR_MECHANISM_INVALID);
}

// Single-part, updates then final, and a final without updates (the empty
// message), for both digests, against the hand-built construction.
TEST(SslMac, AgainstConstruction) {
    const Bytes key = Hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    // The text has 84 bytes. Behind the 32-byte key and the pad it starts in the second 64-byte
    // block and runs into the third.
    const Bytes data = Text("The SSL 3.0 record MAC input of some length, over two blocks of "
                            "the digest at least.");
    for (const SslMacMechRow& row : g_sslMacMechRows) {
        // The smallest length, one in between, and the largest the row allows: 16 or 20.
        for (CK_U32 macLength : {4u, 8u, row.maxMacLength}) {
            SCOPED_TRACE(std::to_string(row.mechanism) + "/" + std::to_string(macLength));
            const Bytes expected = SslMacByHand(row.alg, key, data, macLength);
            const auto keyLength = static_cast<CK_U32>(key.size());

            backend::Digest inner = StartedInner(row.alg);
            Bytes out(32, 0xEE);
            CK_U32 length = static_cast<CK_U32>(out.size());
            // The flag is false because no update has run, so this call itself has to hash the key
            // and the pad before the data.
            ASSERT_EQ(SslMacMechSignState(inner, false, key.data(), keyLength, macLength,
                                          out.data(), &length, data.data(),
                                          static_cast<CK_U32>(data.size())),
                      CKR_OK);
            EXPECT_EQ(length, macLength);
            EXPECT_EQ(Bytes(out.begin(), out.begin() + macLength), expected);
            EXPECT_FALSE(inner.Started());  // released after the outer hash

            inner = StartedInner(row.alg);
            bool updated = false;
            // These cuts give parts of 7, 63 and 14 bytes. The middle one crosses a block boundary
            // for both digests.
            const size_t cuts[] = {0, 7, 70, data.size()};
            for (size_t i = 0; i + 1 < std::size(cuts); ++i) {
                ASSERT_EQ(SslMacMechUpdateState(inner, updated, key.data(), keyLength,
                                                data.data() + cuts[i],
                                                static_cast<CK_U32>(cuts[i + 1] - cuts[i])),
                          CKR_OK);
                // From the second part on, the flag tells the step that key and pad are already
                // in; hashing them again would change the MAC.
                updated = true;
            }
            out.assign(32, 0xEE);
            // The room is exactly the wanted length here, which must be enough even though the
            // digest itself may be longer.
            length = macLength;
            ASSERT_EQ(SslMacMechSignState(inner, updated, key.data(), keyLength, macLength,
                                          out.data(), &length, nullptr, 0),
                      CKR_OK);
            EXPECT_EQ(Bytes(out.begin(), out.begin() + macLength), expected);

            // Signing released the digest, so a new one is started for the next message.
            inner = StartedInner(row.alg);
            length = macLength;
            // With no updates and no data the key and the pad must still be hashed. The result is
            // the MAC of the empty message, not a digest of nothing.
            ASSERT_EQ(SslMacMechSignState(inner, false, key.data(), keyLength, macLength,
                                          out.data(), &length, nullptr, 0),
                      CKR_OK);
            EXPECT_EQ(Bytes(out.begin(), out.begin() + macLength),
                      SslMacByHand(row.alg, key, {}, macLength));
        }
    }
}

TEST(SslMac, LengthRulesAndVerify) {
    const Bytes key = Bytes(16, 0x42), data = Text("abc");
    const auto alg = DigestAlg::Md5;
    const Bytes mac8 = SslMacByHand(alg, key, data, 8);

    backend::Digest inner = StartedInner(alg);
    CK_U32 length = 0;
    // The query passes the data as well, yet neither the key nor the data may enter the digest,
    // since two more calls follow on the same state.
    EXPECT_EQ(SslMacMechSignState(inner, false, key.data(), 16, 8, nullptr, &length, data.data(), 3),
              CKR_OK);
    EXPECT_EQ(length, 8u);
    Bytes out(8);
    // One byte less than needed is refused, and the needed 8 is written back to the variable,
    // which makes it right for the next call.
    length = 7;
    EXPECT_EQ(SslMacMechSignState(inner, false, key.data(), 16, 8, out.data(), &length, data.data(),
                                  3),
              CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 8u);
    EXPECT_TRUE(inner.Running());  // nothing consumed: the next call succeeds
    EXPECT_EQ(SslMacMechSignState(inner, false, key.data(), 16, 8, out.data(), &length, data.data(),
                                  3),
              CKR_OK);
    EXPECT_EQ(out, mac8);

    Bytes wrong = mac8;
    // The flip changes the top bit of the eighth byte, so a comparison that stops one byte early
    // would wrongly accept this MAC.
    wrong[7] ^= 0x80;
    struct Case {
        const char* name;
        Bytes signature;
        CK_RV32 rv;
    };
    const Case cases[] = {
        {"right", mac8, CKR_OK},
        {"one short", Bytes(mac8.begin(), mac8.end() - 1), CKR_SIGNATURE_LEN_RANGE},
        {"one long", Concat({mac8, Bytes(1, 0)}), CKR_SIGNATURE_LEN_RANGE},
        {"last bit wrong", wrong, CKR_SIGNATURE_INVALID},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Verifying releases the digest, so every case needs a fresh one.
        inner = StartedInner(alg);
        EXPECT_EQ(SslMacMechVerifyState(inner, false, key.data(), 16, 8, data.data(), 3,
                                        c.signature.data(),
                                        static_cast<CK_U32>(c.signature.size())),
                  c.rv);
        // The digest is released whatever the outcome, also when the signature's length is
        // refused.
        EXPECT_FALSE(inner.Started());
    }

    // Without a running inner digest every step fails and leaves nothing.
    backend::Digest none;
    // The room is set to a sufficient size so that the sign call below fails for the missing
    // digest and not for a short buffer.
    length = 8;
    EXPECT_EQ(SslMacMechUpdateState(none, false, key.data(), 16, data.data(), 3),
              CKR_FUNCTION_FAILED);
    // The flag set to true claims that updates have run, but it cannot replace a running digest.
    EXPECT_EQ(SslMacMechSignState(none, true, key.data(), 16, 8, out.data(), &length, nullptr, 0),
              CKR_FUNCTION_FAILED);
    // An SHA-1 MAC length on an MD5 digest is refused, not overread.
    inner = StartedInner(alg);
    // The room and the buffer match the 20 bytes asked for. The refusal therefore comes from the
    // MD5 digest, which has just 16 bytes to give.
    length = 20;
    Bytes big(20);
    EXPECT_EQ(SslMacMechSignState(inner, false, key.data(), 16, 20, big.data(), &length, nullptr, 0),
              CKR_FUNCTION_FAILED);
}

}  // namespace
