// The encryption and decryption entry points: known answers against
// OpenSSL in one and in many parts, the output-length protocol and the
// rules that end or keep an operation, the argument tests, and RSA.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <functional>

#include "newpkcs11/source/interface/p11_entry.h"
#include "tests/keys/keys_support.h"

namespace {

// Each key is a prefix of the next: 8, 16 and 24 bytes. The 8-byte parts of kK3 all differ, so
// triple DES does not collapse into single DES, and a mix-up of the part order changes the result.
const Bytes kK1 = HexBytes("0123456789ABCDEF");
const Bytes kK2 = HexBytes("0123456789ABCDEFFEDCBA9876543210");
const Bytes kK3 = HexBytes("0123456789ABCDEFFEDCBA987654321089ABCDEF01234567");
const Bytes kIv = HexBytes("1234567890ABCDEF");

// Ties a module mechanism and key type to the OpenSSL cipher that must give the same bytes. cbc
// decides whether an IV is passed, and pad whether both sides use padding.
struct KatCase {
    const char* name;
    CK_U32 mechanism;
    CK_U32 keyType;
    const Bytes* key;
    const char* evp;
    bool cbc;
    bool pad;
};

// A CBC row and its CBC_PAD row name the same OpenSSL cipher; only the pad flag tells them apart.
const KatCase kKats[] = {
    {"DES ECB", CKM_DES_ECB, CKK_DES, &kK1, "DES-ECB", false, false},
    {"DES CBC", CKM_DES_CBC, CKK_DES, &kK1, "DES-CBC", true, false},
    {"DES CBC_PAD", CKM_DES_CBC_PAD, CKK_DES, &kK1, "DES-CBC", true, true},
    {"DES2 ECB", CKM_DES3_ECB, CKK_DES2, &kK2, "DES-EDE-ECB", false, false},
    {"DES2 CBC", CKM_DES3_CBC, CKK_DES2, &kK2, "DES-EDE-CBC", true, false},
    {"DES2 CBC_PAD", CKM_DES3_CBC_PAD, CKK_DES2, &kK2, "DES-EDE-CBC", true, true},
    {"DES3 ECB", CKM_DES3_ECB, CKK_DES3, &kK3, "DES-EDE3-ECB", false, false},
    {"DES3 CBC", CKM_DES3_CBC, CKK_DES3, &kK3, "DES-EDE3-CBC", true, false},
    {"DES3 CBC_PAD", CKM_DES3_CBC_PAD, CKK_DES3, &kK3, "DES-EDE3-CBC", true, true},
};

// OpenSSL's output is the reference for both directions. It is compared first with the single-part
// calls, then with the multi-part calls cut at each possible place.
TEST_F(KeysTest, KnownAnswersInOneAndInTwoPartsAtEveryOffset)
{
    for (const KatCase& c : kKats) {
        SCOPED_TRACE(c.name);
        const CK_U32 key = CipherKey(c.keyType, *c.key);
        // ECB must get an empty parameter, since the module refuses an IV there with
        // CKR_MECHANISM_PARAM_INVALID.
        const Bytes iv = c.cbc ? kIv : Bytes();
        // Padded modes take any length; the others whole blocks.
        const Bytes plain = Pattern(c.pad ? 21 : 24);
        // With padding, 21 bytes become 24, the last 3 being padding. Without it, 24 bytes stay
        // 24.
        const Bytes expected = EvpCipher(c.evp, true, *c.key, iv, plain, c.pad);
        // An empty reference would give the decryption below nothing to work on, so stop here.
        ASSERT_FALSE(expected.empty());
        Output enc = Crypt(true, c.mechanism, key, iv, plain);
        ASSERT_EQ(CKR_OK, enc.rv);
        EXPECT_EQ(expected, enc.bytes);
        // Decrypts the reference rather than enc.bytes, so the decryption is tested against
        // OpenSSL and not against the module's own encryption.
        Output dec = Crypt(false, c.mechanism, key, iv, expected);
        ASSERT_EQ(CKR_OK, dec.rv);
        EXPECT_EQ(plain, dec.bytes);
        // Both ends are included: a split at 0 or at the full size makes one of the two parts
        // empty, which must not disturb the result.
        for (size_t split = 0; split <= plain.size(); ++split) {
            SCOPED_TRACE("split at " + std::to_string(split));
            Output e = CryptParts(true, c.mechanism, key, iv, plain, {split});
            ASSERT_EQ(CKR_OK, e.rv);
            EXPECT_EQ(expected, e.bytes);
        }
        // For padded modes the cut on a block boundary matters most: the block just received may
        // be the last, so it has to be held back until more data or the final call settles it.
        for (size_t split = 0; split <= expected.size(); ++split) {
            SCOPED_TRACE("decrypt split at " + std::to_string(split));
            Output d = CryptParts(false, c.mechanism, key, iv, expected, {split});
            ASSERT_EQ(CKR_OK, d.rv);
            EXPECT_EQ(plain, d.bytes);
        }
        // Many small parts carry the chaining value and the pending bytes
        // from call to call.
        Output many = CryptParts(true, c.mechanism, key, iv, plain, {1, 3, 5, 2, 7});
        // The sizes add up to 18, which leaves 3 bytes of 21 or 6 of 24 for the rest. The running
        // totals 1, 4, 9, 11, 18 pass the block boundaries at 8 and 16 in the middle of a part.
        ASSERT_EQ(CKR_OK, many.rv);
        EXPECT_EQ(expected, many.bytes);
    }
}

// Each step's result and whether the operation is still there afterwards
// (a final asks: CKR_OPERATION_NOT_INITIALIZED means it was ended).
TEST_F(KeysTest, OutputLengthsAndWhatEndsAnOperation)
{
    // One key serves two mechanisms: ECB, where output lengths equal input lengths, and CBC_PAD,
    // where the length depends on padding and a block can be held back.
    const CK_U32 key = CipherKey(CKK_DES3, kK3);
    Mech ecb(CKM_DES3_ECB);
    Mech pad(CKM_DES3_CBC_PAD, kIv);
    Bytes data = Pattern(16);
    Bytes out(64);
    // In and out: the buffer's capacity before a call, the needed or written length after it. That
    // is why it is set anew before calls that depend on the capacity.
    CK_U32 length = 0;

    // A NULL input ends the operation.
    ASSERT_EQ(CKR_OK, p11::C_EncryptInit(m_session, ecb.Ptr(), key));
    length = 64;
    EXPECT_EQ(CKR_ARGUMENTS_BAD, p11::C_Encrypt(m_session, nullptr, 16, out.data(), &length));
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, p11::C_Encrypt(m_session, data.data(), 16, out.data(), &length));

    // A length query keeps it; the call with a buffer does it and ends it.
    ASSERT_EQ(CKR_OK, p11::C_EncryptInit(m_session, ecb.Ptr(), key));
    // The query must succeed with a capacity of 0, because with a NULL output the value passed in
    // is no limit.
    length = 0;
    EXPECT_EQ(CKR_OK, p11::C_Encrypt(m_session, data.data(), 16, nullptr, &length));
    EXPECT_EQ(16u, length);
    length = 64;
    EXPECT_EQ(CKR_OK, p11::C_Encrypt(m_session, data.data(), 16, out.data(), &length));
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, p11::C_Encrypt(m_session, data.data(), 16, out.data(), &length));

    // One byte short: the needed length, and the operation kept.
    const Bytes cipher = EvpCipher("DES-EDE3-CBC", true, kK3, kIv, data, true);
    ASSERT_EQ(CKR_OK, p11::C_DecryptInit(m_session, pad.Ptr(), key));
    Bytes c = cipher;
    // The plaintext is 16 bytes, so 15 is one short of what is really needed, not just of the
    // ciphertext's length.
    length = 15;
    EXPECT_EQ(CKR_BUFFER_TOO_SMALL, p11::C_Decrypt(m_session, c.data(), 24, out.data(), &length));
    EXPECT_EQ(24u, length);  // before the padding is known
    length = 64;
    // The kept operation still decrypts from the start: 24 bytes of ciphertext hold 16 of data and
    // a whole block of 8 padding bytes, hence 16 below.
    EXPECT_EQ(CKR_OK, p11::C_Decrypt(m_session, c.data(), 24, out.data(), &length));
    EXPECT_EQ(16u, length);

    // A final's query that reports 0 ends the operation; one that reports a
    // block keeps it.
    ASSERT_EQ(CKR_OK, p11::C_EncryptInit(m_session, ecb.Ptr(), key));
    length = 64;
    // ECB with no data pending has nothing to give out, so the query itself completes the
    // operation and no second call is expected.
    EXPECT_EQ(CKR_OK, p11::C_EncryptFinal(m_session, nullptr, &length));
    EXPECT_EQ(0u, length);
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, p11::C_EncryptFinal(m_session, nullptr, &length));
    ASSERT_EQ(CKR_OK, p11::C_EncryptInit(m_session, pad.Ptr(), key));
    // No data has been passed, yet padding still owes a full block, so 8 bytes remain to be
    // fetched and the operation must survive the query.
    EXPECT_EQ(CKR_OK, p11::C_EncryptFinal(m_session, nullptr, &length));
    EXPECT_EQ(8u, length);
    length = 7;
    EXPECT_EQ(CKR_BUFFER_TOO_SMALL, p11::C_EncryptFinal(m_session, out.data(), &length));
    EXPECT_EQ(8u, length);
    EXPECT_EQ(CKR_OK, p11::C_EncryptFinal(m_session, out.data(), &length));
    // The block must be what OpenSSL makes of empty input: padding alone, chained to the IV. It
    // also shows that the query and the short buffer before it changed nothing.
    EXPECT_EQ(EvpCipher("DES-EDE3-CBC", true, kK3, kIv, {}, true), Bytes(out.begin(), out.begin() + 8));
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, p11::C_EncryptFinal(m_session, out.data(), &length));

    // An update that is one byte short keeps the operation and changes
    // nothing: the next calls give OpenSSL's bytes.
    ASSERT_EQ(CKR_OK, p11::C_DecryptInit(m_session, pad.Ptr(), key));
    length = 7;
    EXPECT_EQ(CKR_BUFFER_TOO_SMALL, p11::C_DecryptUpdate(m_session, c.data(), 24, out.data(), &length));
    // 24 bytes in, 16 out: the last block may be padding and is kept for the final call.
    EXPECT_EQ(16u, length);
    length = 64;
    ASSERT_EQ(CKR_OK, p11::C_DecryptUpdate(m_session, c.data(), 24, out.data(), &length));
    // A separate variable, because length must keep the update's count: it places the final's
    // output and is part of the total. Here the held block is all padding, so 16 + 0 bytes make up
    // the data.
    CK_U32 last = 64;
    ASSERT_EQ(CKR_OK, p11::C_DecryptFinal(m_session, out.data() + length, &last));
    EXPECT_EQ(data, Bytes(out.begin(), out.begin() + length + last));

    // A single-part call after an update: refused, and the operation ended.
    ASSERT_EQ(CKR_OK, p11::C_EncryptInit(m_session, pad.Ptr(), key));
    length = 64;
    // Five bytes do not fill a block, but the call is enough to make the operation a multi-part
    // one.
    ASSERT_EQ(CKR_OK, p11::C_EncryptUpdate(m_session, data.data(), 5, out.data(), &length));
    EXPECT_EQ(CKR_OPERATION_ACTIVE, p11::C_Encrypt(m_session, data.data(), 16, out.data(), &length));
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, p11::C_EncryptFinal(m_session, out.data(), &length));

    // A second initialisation is refused and the first stays usable; the
    // encryption and a decryption run side by side on their own contexts.
    const CK_U32 other = CipherKey(CKK_DES, kK1);
    Mech des(CKM_DES_ECB);
    ASSERT_EQ(CKR_OK, p11::C_EncryptInit(m_session, ecb.Ptr(), key));
    // The refused call names another mechanism and key, so if it had replaced the first one, the
    // DES3 result compared below would come out as DES.
    EXPECT_EQ(CKR_OPERATION_ACTIVE, p11::C_EncryptInit(m_session, des.Ptr(), other));
    ASSERT_EQ(CKR_OK, p11::C_DecryptInit(m_session, des.Ptr(), other));
    length = 64;
    ASSERT_EQ(CKR_OK, p11::C_Encrypt(m_session, data.data(), 16, out.data(), &length));
    EXPECT_EQ(EvpCipher("DES-EDE3-ECB", true, kK3, {}, data, false), Bytes(out.begin(), out.begin() + 16));
    length = 64;
    // The plain data serves as ciphertext here: unpadded ECB decrypts whatever whole blocks it is
    // given, and OpenSSL does the same for the comparison.
    ASSERT_EQ(CKR_OK, p11::C_Decrypt(m_session, data.data(), 16, out.data(), &length));
    EXPECT_EQ(EvpCipher("DES-ECB", false, kK1, {}, data, false), Bytes(out.begin(), out.begin() + 16));

    // RSA has no multi-part encryption: the update fails and ends it.
    ASSERT_EQ(CKR_OK, p11::C_EncryptInit(m_session, Mech(CKM_RSA_PKCS).Ptr(), PublicKey()));
    length = 64;
    // The initialisation is accepted, since single-part RSA is allowed; the mechanism error
    // appears only at the first update.
    EXPECT_EQ(CKR_MECHANISM_INVALID, p11::C_EncryptUpdate(m_session, data.data(), 5, out.data(), &length));
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, p11::C_EncryptFinal(m_session, out.data(), &length));
}

// Two tables: initialisations that must be refused, each followed by a good one, and operations
// that start well but fail on the length of their data.
TEST_F(KeysTest, BadInputLeavesNoOperationBehind)
{
    const CK_U32 des3 = CipherKey(CKK_DES3, kK3);
    const CK_U32 des = CipherKey(CKK_DES, kK1);
    // Same type and value as des3, with only the right to encrypt taken away, so the refusal can
    // have no other cause.
    const CK_U32 noEncrypt = CipherKey(CKK_DES3, kK3, Attrs().Bool(CKA_ENCRYPT, false));
    struct InitCase {
        const char* what;
        CK_U32 mechanism;
        Bytes parameter;
        CK_U32 key;
        CK_RV32 expected;
    };
    // A row spoils one thing and leaves the rest valid, so its code points to one test. The IV of
    // 7 bytes, for example, goes with the right key and a mechanism that wants an IV.
    const InitCase inits[] = {
        {"an RSA key under DES3", CKM_DES3_CBC, kIv, PublicKey(), CKR_KEY_TYPE_INCONSISTENT},
        {"a DES key under DES3", CKM_DES3_ECB, {}, des, CKR_KEY_TYPE_INCONSISTENT},
        {"a DES3 key under DES", CKM_DES_ECB, {}, des3, CKR_KEY_TYPE_INCONSISTENT},
        {"an IV of 7 bytes", CKM_DES3_CBC, HexBytes("01020304050607"), des3, CKR_MECHANISM_PARAM_INVALID},
        {"a parameter in ECB", CKM_DES3_ECB, kIv, des3, CKR_MECHANISM_PARAM_INVALID},
        {"a key that may not encrypt", CKM_DES3_ECB, {}, noEncrypt, CKR_KEY_FUNCTION_NOT_PERMITTED},
        {"a digest mechanism", CKM_SHA_1, {}, des3, CKR_MECHANISM_INVALID},
        {"a mechanism not in the table", CKM_AES_ECB, {}, des3, CKR_MECHANISM_INVALID},
        {"no such key", CKM_DES3_ECB, {}, 0x80001234u, CKR_OBJECT_HANDLE_INVALID},
    };
    for (const InitCase& c : inits) {
        SCOPED_TRACE(c.what);
        Mech m(c.mechanism, c.parameter);
        EXPECT_EQ(c.expected, p11::C_EncryptInit(m_session, m.Ptr(), c.key));
        // Nothing half-started is left: the next one starts.
        Mech good(CKM_DES3_ECB);
        ASSERT_EQ(CKR_OK, p11::C_EncryptInit(m_session, good.Ptr(), des3));
        Bytes out(8);
        CK_U32 length = 8;
        // Ends the good operation, with no output as ECB holds no data. Left open, it would make
        // the next row's initialisation answer CKR_OPERATION_ACTIVE.
        ASSERT_EQ(CKR_OK, p11::C_EncryptFinal(m_session, out.data(), &length));
    }
    struct DataCase {
        const char* what;
        bool encrypt;
        CK_U32 mechanism;
        size_t length;
        CK_RV32 expected;
    };
    // The blocks are 8 bytes, so 15 and 12 are not whole blocks. Padded ciphertext has at least
    // one block, so 0 is refused too. The code differs by direction: encryption reports the data,
    // decryption the encrypted data.
    const DataCase data[] = {
        {"ECB encrypt of 15 bytes", true, CKM_DES3_ECB, 15, CKR_DATA_LEN_RANGE},
        {"CBC decrypt of 12 bytes", false, CKM_DES3_CBC, 12, CKR_ENCRYPTED_DATA_LEN_RANGE},
        {"CBC_PAD decrypt of nothing", false, CKM_DES3_CBC_PAD, 0, CKR_ENCRYPTED_DATA_LEN_RANGE},
    };
    for (const DataCase& c : data) {
        SCOPED_TRACE(c.what);
        Output out = Crypt(c.encrypt, c.mechanism, des3, c.mechanism == CKM_DES3_ECB ? Bytes() : kIv,
                           Pattern(c.length));
        EXPECT_EQ(c.expected, out.rv);
        Bytes buffer(8);
        CK_U32 length = 8;
        // The final must match the direction, because encryption and decryption keep separate
        // contexts; the other one would report no operation whatever had happened.
        auto final = c.encrypt ? p11::C_EncryptFinal : p11::C_DecryptFinal;
        EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, final(m_session, buffer.data(), &length));
    }
    // A corrupt padding is refused and the operation is gone.
    Bytes bad = EvpCipher("DES-EDE3-CBC", true, kK3, kIv, Pattern(16), false);
    // Encrypted without padding, so the decryption finds the pattern's own last bytes where
    // padding should stand. The code is CKR_DATA_LEN_RANGE, not the encrypted-data code that a
    // wrong ciphertext length gives.
    EXPECT_EQ(CKR_DATA_LEN_RANGE, Crypt(false, CKM_DES3_CBC_PAD, des3, kIv, bad).rv);
    Bytes buffer(8);
    CK_U32 length = 8;
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, p11::C_DecryptFinal(m_session, buffer.data(), &length));
}

// Runs one table of bad calls twice, before and after C_Finalize. The two expected codes of a row
// show whether the function looks at its arguments or at the library's state first.
TEST_F(KeysTest, ArgumentTestsBeforeAndAfterTheInitialisationTest)
{
    Bytes out(8);
    CK_U32 length = 8;
    uint8_t byte = 0;
    Mech m(CKM_DES3_ECB);
    struct Case {
        const char* what;
        CK_RV32 initialised;    // with the library initialised
        CK_RV32 uninitialised;  // after C_Finalize
        // The lambdas capture by reference and run only when called, so the same row can be used
        // in both passes.
        std::function<CK_RV32()> call;
    };
    // Where the codes differ, the state is tested first: C_EncryptInit with session 0 changes to
    // CKR_CRYPTOKI_NOT_INITIALIZED. Where they are equal, the argument is: C_EncryptUpdate with
    // session 0 gives the same code in both passes. DecryptFinal with session 0 and a NULL length
    // shows that the length is tested before the session.
    const Case cases[] = {
        {"EncryptInit session 0", CKR_SESSION_HANDLE_INVALID, CKR_CRYPTOKI_NOT_INITIALIZED,
         [&] { return p11::C_EncryptInit(0, m.Ptr(), 1); }},
        {"EncryptInit NULL mechanism", CKR_MECHANISM_INVALID, CKR_CRYPTOKI_NOT_INITIALIZED,
         [&] { return p11::C_EncryptInit(m_session, nullptr, 1); }},
        {"EncryptInit key 0", CKR_KEY_HANDLE_INVALID, CKR_CRYPTOKI_NOT_INITIALIZED,
         [&] { return p11::C_EncryptInit(m_session, m.Ptr(), 0); }},
        {"Encrypt session 0", CKR_SESSION_HANDLE_INVALID, CKR_CRYPTOKI_NOT_INITIALIZED,
         [&] { return p11::C_Encrypt(0, &byte, 1, out.data(), &length); }},
        {"Encrypt NULL length", CKR_ARGUMENTS_BAD, CKR_CRYPTOKI_NOT_INITIALIZED,
         [&] { return p11::C_Encrypt(m_session, &byte, 1, out.data(), nullptr); }},
        {"EncryptUpdate session 0", CKR_SESSION_HANDLE_INVALID, CKR_SESSION_HANDLE_INVALID,
         [&] { return p11::C_EncryptUpdate(0, &byte, 1, out.data(), &length); }},
        {"EncryptUpdate NULL part", CKR_ARGUMENTS_BAD, CKR_ARGUMENTS_BAD,
         [&] { return p11::C_EncryptUpdate(m_session, nullptr, 1, out.data(), &length); }},
        {"EncryptFinal session 0", CKR_SESSION_HANDLE_INVALID, CKR_SESSION_HANDLE_INVALID,
         [&] { return p11::C_EncryptFinal(0, out.data(), &length); }},
        {"DecryptInit session 0", CKR_ARGUMENTS_BAD, CKR_CRYPTOKI_NOT_INITIALIZED,
         [&] { return p11::C_DecryptInit(0, m.Ptr(), 1); }},
        {"DecryptInit NULL mechanism", CKR_ARGUMENTS_BAD, CKR_CRYPTOKI_NOT_INITIALIZED,
         [&] { return p11::C_DecryptInit(m_session, nullptr, 1); }},
        {"Decrypt session 0", CKR_ARGUMENTS_BAD, CKR_ARGUMENTS_BAD,
         [&] { return p11::C_Decrypt(0, &byte, 1, out.data(), &length); }},
        {"DecryptUpdate NULL length", CKR_ARGUMENTS_BAD, CKR_ARGUMENTS_BAD,
         [&] { return p11::C_DecryptUpdate(m_session, &byte, 1, out.data(), nullptr); }},
        {"DecryptFinal NULL length", CKR_ARGUMENTS_BAD, CKR_ARGUMENTS_BAD,
         [&] { return p11::C_DecryptFinal(0, out.data(), nullptr); }},
        {"DecryptFinal session 0", CKR_SESSION_HANDLE_INVALID, CKR_SESSION_HANDLE_INVALID,
         [&] { return p11::C_DecryptFinal(0, out.data(), &length); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.initialised, c.call());
    }
    // An error before the lock ends a running operation of the session.
    const CK_U32 key = CipherKey(CKK_DES3, kK3);
    ASSERT_EQ(CKR_OK, p11::C_EncryptInit(m_session, m.Ptr(), key));
    // The call is refused for its NULL part, yet the operation started above must be gone, as the
    // final shows.
    EXPECT_EQ(CKR_ARGUMENTS_BAD, p11::C_EncryptUpdate(m_session, nullptr, 1, out.data(), &length));
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, p11::C_EncryptFinal(m_session, out.data(), &length));

    // Has to come after everything that needs a live session; from here on only the refusals of
    // the second pass can be tested.
    ASSERT_EQ(CKR_OK, p11::C_Finalize(nullptr));
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.what) + ", not initialised");
        EXPECT_EQ(c.uninitialised, c.call());
    }
}

// Takes each RSA mechanism through a round trip, then feeds in ciphertext made by OpenSSL, so that
// the decryption does not rest on the module's encryption alone.
TEST_F(KeysTest, RsaEncryptsInTheModuleAndDecryptsOnTheToken)
{
    const Bytes message = TextBytes("a secret of thirty-two bytes....");
    for (CK_U32 mechanism : {CKM_RSA_PKCS, CKM_RSA_X_509}) {
        SCOPED_TRACE(mechanism);
        Bytes plain = message;
        // Raw RSA adds no padding, so the input must fill the 128-byte modulus. The message has 32
        // bytes, which makes 96 zeros in front; leading zeros also keep the number below the
        // modulus.
        if (mechanism == CKM_RSA_X_509)
            plain.insert(plain.begin(), 128 - plain.size(), 0x00);
        Output enc = Crypt(true, mechanism, PublicKey(), {}, plain);
        ASSERT_EQ(CKR_OK, enc.rv);
        ASSERT_EQ(128u, enc.bytes.size());
        // Only raw RSA gives the same ciphertext each time. PKCS#1 encryption padding is random,
        // so that mechanism can be checked by decrypting only.
        if (mechanism == CKM_RSA_X_509) {
            EXPECT_EQ(ReferencePublicRaw(plain), enc.bytes);
        }
        Output dec = Crypt(false, mechanism, PrivateKey(), {}, enc.bytes);
        ASSERT_EQ(CKR_OK, dec.rv);
        // For the raw mechanism the 96 leading zeros must come back too; for PKCS#1 the padding is
        // stripped and the 32 bytes remain.
        EXPECT_EQ(plain, dec.bytes);
    }
    // OpenSSL's own PKCS#1 encryption decrypts through the module.
    PkeyPtr key = ReferenceKey();
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key.get(), nullptr),
                                                                    EVP_PKEY_CTX_free);
    ASSERT_EQ(1, EVP_PKEY_encrypt_init(ctx.get()));
    ASSERT_EQ(1, EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING));
    Bytes cipher(128);
    // Capacity on the way in, written length on the way out.
    size_t length = cipher.size();
    ASSERT_EQ(1, EVP_PKEY_encrypt(ctx.get(), cipher.data(), &length, message.data(), message.size()));
    Output dec = Crypt(false, CKM_RSA_PKCS, PrivateKey(), {}, cipher);
    ASSERT_EQ(CKR_OK, dec.rv);
    EXPECT_EQ(message, dec.bytes);
    // A ciphertext of the wrong length, and a private key as a session
    // object (its operations are the token's): refused.
    Bytes shorter(cipher.begin(), cipher.end() - 1);
    // 127 bytes against a modulus of 128.
    EXPECT_EQ(CKR_ENCRYPTED_DATA_LEN_RANGE, Crypt(false, CKM_RSA_PKCS, PrivateKey(), {}, shorter).rv);
    // Given the right to decrypt, so the refusal below is not a matter of permission. The object
    // can be created; only its use fails, and no particular code is promised.
    Attrs sessionKey = RsaPrivateAttrs().Bool(CKA_DECRYPT, true);
    CK_U32 handle = 0;
    ASSERT_EQ(CKR_OK, p11::C_CreateObject(m_session, sessionKey.Data(), sessionKey.Count(), &handle));
    EXPECT_NE(CKR_OK, Crypt(false, CKM_RSA_PKCS, handle, {}, cipher).rv);
}

}  // namespace
