// The algorithm rows: the initialisation check per mechanism, key type,
// value and parameter; the key bytes each row hands the cipher; and the
// secret-key value generators drawing from the token.
#include <gtest/gtest.h>

#include "newpkcs11/source/talvo_pkcs11.h"
#include "tests/cipher/cipher_support.h"

namespace {

// A key object from records put in as they stand, for keys that no
// caller's template could make.
ObjectPtr RawKey(const std::vector<CK_ATTRIBUTE32>& attrs)
{
    // The shared handle owns the new object, and RawKey works on its template directly instead of
    // going through Object_Create as SecretKey does. That is how a key without CKA_KEY_TYPE, or
    // with a three-byte one, can exist here.
    ObjectPtr key(Object_New());
    for (const CK_ATTRIBUTE32& a : attrs) {
        AttributeRecord* rec = nullptr;
        // EXPECT and not ASSERT: the ASSERT macros return without a value, which a function
        // returning ObjectPtr cannot do.
        EXPECT_EQ(CKR_OK, Attr_New(a.type, a.pValue, a.ulValueLen, &rec));
        EXPECT_EQ(CKR_OK, Template_SetAttribute(key->tmpl, rec));
    }
    return key;
}

// A key without CKA_VALUE and a key whose CKA_VALUE has length zero both give an empty result, so
// a caller cannot tell the two apart.
Bytes ValueOf(const ObjectRecord* key)
{
    AttributeRecord* rec = nullptr;
    if (!Template_FindAttribute(key->tmpl, CKA_VALUE, &rec) || rec->ulValueLen == 0)
        return {};
    return Bytes(rec->pValue, rec->pValue + rec->ulValueLen);
}

TEST(CipherRows, InitialisationChecks)
{
    // One call of the initialisation check, with its key and parameter given by length only;
    // Pattern supplies the bytes, since the verdicts below turn on lengths and types.
    struct Case {
        const char* what;
        CK_U32 mechanism;
        CK_U32 keyType;
        // Zero makes a CKA_VALUE that is present but empty, because SecretKey is handed a vector
        // and not NULL.
        size_t valueLength;
        size_t parameterLength;
        CK_RV32 rv;
    };
    // A wrong key type and a wrong value length have different verdicts. For CKM_DES3_CBC_PAD, a
    // DES2 key of 24 bytes has an accepted type but not the 16 bytes that belong to it, so
    // CKR_FUNCTION_FAILED is expected. For CKM_DES_CBC, a DES3 key of the proper 24 bytes is
    // CKR_KEY_TYPE_INCONSISTENT.
    const Case cases[] = {
        {"DES CBC, DES key", CKM_DES_CBC, CKK_DES, 8, 8, CKR_OK},
        {"DES CBC, DES3 key", CKM_DES_CBC, CKK_DES3, 24, 8, CKR_KEY_TYPE_INCONSISTENT},
        {"DES CBC, 16-byte parameter", CKM_DES_CBC, CKK_DES, 8, 16, CKR_MECHANISM_PARAM_INVALID},
        {"DES ECB with a parameter", CKM_DES_ECB, CKK_DES, 8, 8, CKR_MECHANISM_PARAM_INVALID},
        {"DES ECB, empty value", CKM_DES_ECB, CKK_DES, 0, 0, CKR_FUNCTION_FAILED},
        {"DES3 ECB, DES2 key", CKM_DES3_ECB, CKK_DES2, 16, 0, CKR_OK},
        {"DES3 ECB, DES2 key, parameter", CKM_DES3_ECB, CKK_DES2, 16, 8, CKR_MECHANISM_PARAM_INVALID},
        {"DES3 CBC, DES key", CKM_DES3_CBC, CKK_DES, 8, 8, CKR_KEY_TYPE_INCONSISTENT},
        {"DES3 CBC_PAD, DES3 key of 16 bytes", CKM_DES3_CBC_PAD, CKK_DES3, 16, 8, CKR_FUNCTION_FAILED},
        {"DES3 CBC_PAD, DES2 key of 24 bytes", CKM_DES3_CBC_PAD, CKK_DES2, 24, 8, CKR_FUNCTION_FAILED},
        {"CDMF ECB, CDMF key", CKM_CDMF_ECB, CKK_CDMF, 8, 0, CKR_OK},
        {"SSF33 ECB", CKM_SSF33_ECB, CKK_SSF33, 16, 0, CKR_OK},
        {"SSF33 CBC", CKM_SSF33_CBC, CKK_SSF33, 16, 16, CKR_OK},
        {"SSF33 CBC, 8-byte parameter", CKM_SSF33_CBC, CKK_SSF33, 16, 8, CKR_MECHANISM_PARAM_INVALID},
        {"SSF33 CBC_PAD, 32-byte value", CKM_SSF33_CBC_PAD, CKK_SSF33, 32, 16, CKR_FUNCTION_FAILED},
        {"SSF33 ECB_PAD with its parameter", CKM_SSF33_ECB_PAD, CKK_SSF33, 16, 16, CKR_OK},
        {"SSF33 ECB_PAD without parameter", CKM_SSF33_ECB_PAD, CKK_SSF33, 16, 0,
         CKR_MECHANISM_PARAM_INVALID},
        // The key type is tested as for the other SSF33 mechanisms.
        {"SSF33 ECB_PAD, DES key", CKM_SSF33_ECB_PAD, CKK_DES, 8, 16, CKR_KEY_TYPE_INCONSISTENT},
        {"SSF33 ECB_PAD, SCB2 key", CKM_SSF33_ECB_PAD, CKK_SCB2, 32, 16, CKR_KEY_TYPE_INCONSISTENT},
        {"SCB2 ECB", CKM_SCB2_ECB, CKK_SCB2, 32, 0, CKR_OK},
        {"SCB2 CBC, SSF33 key", CKM_SCB2_CBC, CKK_SSF33, 16, 16, CKR_KEY_TYPE_INCONSISTENT},
        {"SCB2 CBC, 8-byte parameter", CKM_SCB2_CBC, CKK_SCB2, 32, 8, CKR_MECHANISM_PARAM_INVALID},
        {"SCB2 CBC_PAD, 16-byte value", CKM_SCB2_CBC_PAD, CKK_SCB2, 16, 16, CKR_FUNCTION_FAILED},
        {"no row: AES ECB", CKM_AES_ECB, CKK_AES, 16, 0, CKR_MECHANISM_INVALID},
        {"no row: RSA PKCS", CKM_RSA_PKCS, CKK_DES, 8, 0, CKR_MECHANISM_INVALID},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes value = Pattern(c.valueLength);
        ObjectPtr key = SecretKey(c.keyType, &value);
        Bytes param = Pattern(c.parameterLength);
        // The mechanism points into `param`, which therefore has to outlive both init calls. A
        // zero length goes with a null pointer, the way a caller passes no parameter.
        CK_MECHANISM32 mech{c.mechanism, param.empty() ? nullptr : param.data(),
                            static_cast<CK_U32>(param.size())};
        CipherContext context{};
        // Encryption and decryption must give the same verdict, and one context can serve both
        // because init leaves it inactive.
        for (CK_U32 kind : {kOpEncrypt, kOpDecrypt})
            EXPECT_EQ(c.rv, g_cipherHandlers.init(1, nullptr, &context, key.get(), &mech, kind));
        EXPECT_EQ(0, context.active) << "the dispatch activates, not the check";
    }

    // Keys whose type cannot be read, and a parameter that is not there.
    uint8_t cls[4];
    // The value of CKK_DES, 0x13, in little-endian order but one byte short. A check that read the
    // type without looking at its length could take this for a DES key, so the refusal has to come
    // from the length.
    uint8_t shortType[3] = {0x13, 0, 0};
    StoreU32LE(cls, CKO_SECRET_KEY);
    uint8_t value[8] = {};
    ObjectPtr noType = RawKey({{CKA_CLASS, cls, 4}, {CKA_VALUE, value, 8}});
    ObjectPtr threeByteType = RawKey({{CKA_CLASS, cls, 4}, {CKA_KEY_TYPE, shortType, 3}, {CKA_VALUE, value, 8}});
    // A mechanism that would pass with a proper DES key, so the two refusals that follow can only
    // be due to the key type.
    CK_MECHANISM32 ecb{CKM_DES_ECB, nullptr, 0};
    CipherContext context{};
    EXPECT_EQ(CKR_KEY_TYPE_INCONSISTENT, g_cipherHandlers.init(1, nullptr, &context, noType.get(), &ecb, kOpEncrypt));
    EXPECT_EQ(CKR_KEY_TYPE_INCONSISTENT,
              g_cipherHandlers.init(1, nullptr, &context, threeByteType.get(), &ecb, kOpEncrypt));
    const Bytes desValue = Pattern(8);
    ObjectPtr des = SecretKey(CKK_DES, &desValue);
    // The length is the 8 bytes DES CBC wants but the pointer is null: a matching length alone
    // must not pass.
    CK_MECHANISM32 cbcNoPointer{CKM_DES_CBC, nullptr, 8};
    EXPECT_EQ(CKR_MECHANISM_PARAM_INVALID,
              g_cipherHandlers.init(1, nullptr, &context, des.get(), &cbcNoPointer, kOpEncrypt));
    EXPECT_EQ(CKR_ARGUMENTS_BAD, g_cipherHandlers.init(1, nullptr, &context, des.get(), nullptr, kOpEncrypt));
    // Key and mechanism are good here, which leaves the operation kind as the one reason for the
    // refusal.
    EXPECT_EQ(CKR_ARGUMENTS_BAD, g_cipherHandlers.init(1, nullptr, &context, des.get(), &ecb, kOpSign));
}

// Calls GetKeyValue on the rows directly, without init. The verdict for a bad length can differ
// between the two: an SSF33 value of the wrong length is CKR_KEY_SIZE_RANGE here but
// CKR_FUNCTION_FAILED from init, while a DES3 key of 16 bytes is CKR_FUNCTION_FAILED in both.
TEST(CipherRows, KeyBytesForTheCipher)
{
    const Bytes v8 = Pattern(8);
    const Bytes v16 = Pattern(16);
    const Bytes v24 = Pattern(24);
    const Bytes v32 = Pattern(32);
    Bytes k1k2k1 = v16;
    // The eight bytes come from `v16` and not from `k1k2k1` itself, whose iterators the growing
    // insert could invalidate. The result is 24 bytes: 1..50 as K1, 57..106 as K2, then 1..50
    // again.
    k1k2k1.insert(k1k2k1.end(), v16.begin(), v16.begin() + 8);
    struct Case {
        const char* what;
        const CipherAlgRow* row;
        CK_U32 keyType;
        const Bytes* value;
        CK_RV32 rv;
        // Compared only when the expected verdict is CKR_OK; the failing rows leave it empty.
        Bytes key;
    };
    const Case cases[] = {
        {"DES", &g_desCipherRow, CKK_DES, &v8, CKR_OK, v8},
        {"DES2 widened to K1 K2 K1", &g_desCipherRow, CKK_DES2, &v16, CKR_OK, k1k2k1},
        {"DES3", &g_desCipherRow, CKK_DES3, &v24, CKR_OK, v24},
        {"DES3 of 16 bytes", &g_desCipherRow, CKK_DES3, &v16, CKR_FUNCTION_FAILED, {}},
        {"SSF33", &g_ssf33CipherRow, CKK_SSF33, &v16, CKR_OK, v16},
        {"SSF33 of 8 bytes", &g_ssf33CipherRow, CKK_SSF33, &v8, CKR_KEY_SIZE_RANGE, {}},
        {"SSF33 row, SCB2 key", &g_ssf33CipherRow, CKK_SCB2, &v32, CKR_KEY_TYPE_INCONSISTENT, {}},
        {"SCB2", &g_scb2CipherRow, CKK_SCB2, &v32, CKR_OK, v32},
        {"SCB2 of 16 bytes", &g_scb2CipherRow, CKK_SCB2, &v16, CKR_KEY_SIZE_RANGE, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ObjectPtr key = SecretKey(c.keyType, c.value);
        uint8_t bytes[kCipherKeyMax] = {};
        // No row expects 99, so a success that did not set the length would be noticed.
        CK_U32 length = 99;
        // ASSERT, because after an unexpected verdict the buffer and length say nothing worth
        // comparing.
        ASSERT_EQ(c.rv, c.row->GetKeyValue(key.get(), bytes, &length));
        if (c.rv == CKR_OK) {
            EXPECT_EQ(c.key, Bytes(bytes, bytes + length));
        }
    }
    // Without CKA_VALUE the key is empty.
    uint8_t cls[4];
    uint8_t type[4];
    StoreU32LE(cls, CKO_SECRET_KEY);
    StoreU32LE(type, CKK_DES);
    ObjectPtr noValue = RawKey({{CKA_CLASS, cls, 4}, {CKA_KEY_TYPE, type, 4}});
    uint8_t bytes[kCipherKeyMax];
    // Starting from 99 makes the zero below prove that the call wrote the length. A missing value
    // is a success here; refusing an empty DES key is left to init, as the "empty value" row of
    // the first test shows.
    CK_U32 length = 99;
    EXPECT_EQ(CKR_OK, g_desCipherRow.GetKeyValue(noValue.get(), bytes, &length));
    EXPECT_EQ(0u, length);
}

using KeyGenTest = CipherTest;

// Makes two keys of each type and checks the length of both values, then that they differ, so a
// generator returning fixed bytes would fail.
TEST_F(KeyGenTest, ValueLengthsFromTheToken)
{
    struct Case {
        const char* what;
        CK_U32 keyType;
        CK_U32 mechanism;  // 0: the token ciphers' own generators
        size_t length;
    };
    const Case cases[] = {
        {"DES", CKK_DES, CKM_DES_KEY_GEN, 8},
        {"DES2", CKK_DES2, CKM_DES2_KEY_GEN, 16},
        {"DES3", CKK_DES3, CKM_DES3_KEY_GEN, 24},
        {"SSF33", CKK_SSF33, 0, 16},
        {"SCB2", CKK_SCB2, 0, 32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes values[2];
        for (Bytes& value : values) {
            // An earlier value record is replaced.
            const Bytes old = Pattern(5);
            // Five bytes match none of the expected lengths, so an old value left in place shows
            // up in the length check.
            ObjectPtr key = SecretKey(c.keyType, &old);
            CK_MECHANISM32 mech{c.mechanism, nullptr, 0};
            // Only DesKeyGen takes the mechanism; the other two generators are picked by key type,
            // and their rows carry 0.
            const CK_RV32 rv = c.keyType == CKK_SSF33 ? Ssf33KeyGen(1, nullptr, key.get())
                               : c.keyType == CKK_SCB2 ? Scb2KeyGen(1, nullptr, key.get())
                                                       : DesKeyGen(1, nullptr, key.get(), &mech);
            ASSERT_EQ(CKR_OK, rv);
            value = ValueOf(key.get());
            EXPECT_EQ(c.length, value.size());
        }
        // Even for DES, the shortest value with 8 random bytes, two draws agree by chance only
        // once in 2^64.
        EXPECT_NE(values[0], values[1]);
    }
    const Bytes none;
    ObjectPtr key = SecretKey(CKK_DES, &none);
    // The key object is a proper DES key, so the refusal comes from the mechanism alone.
    CK_MECHANISM32 aes{CKM_AES_KEY_GEN, nullptr, 0};
    EXPECT_EQ(CKR_MECHANISM_INVALID, DesKeyGen(1, nullptr, key.get(), &aes));
}

// DES values are the token's bytes as they come: no parity adjustment.
TEST_F(KeyGenTest, DesValuesKeepTheirParity)
{
    // Eight DES3 keys of 24 bytes give the 192 samples. Had the generator set odd parity as DES
    // keys conventionally carry it, the count would stay at zero; with random bytes that happens
    // once in 2^192.
    size_t evenParityBytes = 0;
    for (int i = 0; i < 8; ++i) {
        const Bytes none;
        ObjectPtr key = SecretKey(CKK_DES3, &none);
        CK_MECHANISM32 mech{CKM_DES3_KEY_GEN, nullptr, 0};
        ASSERT_EQ(CKR_OK, DesKeyGen(1, nullptr, key.get(), &mech));
        // __builtin_parity gives 1 for an odd number of set bits, so the sum counts even bytes:
        // 0x03 is counted, 0x01 is not.
        for (uint8_t b : ValueOf(key.get()))
            evenParityBytes += __builtin_parity(b) == 0;
    }
    // 192 random bytes, each even with probability one half.
    EXPECT_GT(evenParityBytes, 0u);
}

TEST_F(KeyGenTest, GenericSecretLengths)
{
    uint8_t cls[4];
    uint8_t type[4];
    StoreU32LE(cls, CKO_SECRET_KEY);
    StoreU32LE(type, CKK_GENERIC_SECRET);
    struct Case {
        const char* what;
        // Kept as raw bytes and not as a number, so that a length attribute of the wrong size can
        // be a row too.
        std::vector<uint8_t> valueLen;  // empty: no CKA_VALUE_LEN
        CK_RV32 rv;
        size_t length;
    };
    auto u32 = [](CK_U32 v) {
        std::vector<uint8_t> b(4);
        StoreU32LE(b.data(), v);
        return b;
    };
    // A zero length is treated like a missing one, as an incomplete template. The upper bound is
    // inclusive: 256 is accepted and 257 refused.
    const Case cases[] = {
        {"no CKA_VALUE_LEN", {}, CKR_TEMPLATE_INCOMPLETE, 0},
        {"CKA_VALUE_LEN 0", u32(0), CKR_TEMPLATE_INCOMPLETE, 0},
        {"CKA_VALUE_LEN 32", u32(32), CKR_OK, 32},
        {"CKA_VALUE_LEN 48 (a pre-master secret)", u32(48), CKR_OK, 48},
        {"CKA_VALUE_LEN 256", u32(256), CKR_OK, 256},
        {"CKA_VALUE_LEN 257", u32(257), CKR_ATTRIBUTE_VALUE_INVALID, 0},
        {"CKA_VALUE_LEN of 3 bytes", {32, 0, 0}, CKR_ATTRIBUTE_VALUE_INVALID, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The attribute takes a non-const pointer and the case is const, so it points into this
        // copy, which has to live until RawKey has run.
        std::vector<uint8_t> valueLen = c.valueLen;
        std::vector<CK_ATTRIBUTE32> attrs = {{CKA_CLASS, cls, 4}, {CKA_KEY_TYPE, type, 4}};
        if (!valueLen.empty())
            attrs.push_back({CKA_VALUE_LEN, valueLen.data(), static_cast<CK_U32>(valueLen.size())});
        // A 3-byte CKA_VALUE_LEN cannot come through a caller's template.
        ObjectPtr key = RawKey(attrs);
        // The length is looked at after a refusal as well: the expected 0 shows that no value was
        // stored.
        EXPECT_EQ(c.rv, GenericSecretKeyGen(1, nullptr, key.get()));
        EXPECT_EQ(c.length, ValueOf(key.get()).size());
    }
}

// A failure of the token's random generator comes back and leaves the
// object without a value.
TEST_F(KeyGenTest, TokenFailureLeavesNoValue)
{
    // The failure hits a single draw: the first Ssf33KeyGen fails, and the second on the same key
    // object succeeds without anything being reset in between.
    ASSERT_EQ(0, Sim("fail 1 GenRandom 1"));
    const Bytes none;
    ObjectPtr key = SecretKey(CKK_SSF33, &none);
    // Only the fact of a failure is required; the exact code is left open.
    EXPECT_NE(CKR_OK, Ssf33KeyGen(1, nullptr, key.get()));
    EXPECT_TRUE(ValueOf(key.get()).empty());
    // The next draw works again.
    EXPECT_EQ(CKR_OK, Ssf33KeyGen(1, nullptr, key.get()));
    EXPECT_EQ(16u, ValueOf(key.get()).size());
}

}  // namespace
