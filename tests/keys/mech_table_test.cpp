// The mechanisms the module offers, row by row in listing order, against
// what C_GetMechanismList and C_GetMechanismInfo report, and what each row
// promises: every flag a row reports is tied to the call it names, made
// with a suitable key on the simulated token, and that call must work. A
// flag that no call honours, or a call that stops honouring its flag,
// fails here.
#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <map>
#include <string>

#include "newpkcs11/source/interface/p11_entry.h"
#include "newpkcs11/source/talvo_pkcs11.h"
#include "tests/keys/keys_support.h"

namespace {

// What the operations of a row take.
enum class Use : uint8_t {
    kNothing,  // key generation and digests
    kRsa,      // the test RSA pair on the token
    kDes,
    kDes3,
    kSsf33,
    kScb2,
    kMac,  // a generic secret
};

struct Row {
    const char* name;
    CK_U32 type, min, max, flags;
    Use use;
    Bytes parameter;  // what every call of the row passes as the parameter
};

// Flag sets, each with CKF_HW.
constexpr CK_U32 kPairGen = CKF_HW | CKF_GENERATE_KEY_PAIR;
constexpr CK_U32 kGen = CKF_HW | CKF_GENERATE;
constexpr CK_U32 kRsa = CKF_HW | CKF_ENCRYPT | CKF_DECRYPT | CKF_SIGN | CKF_SIGN_RECOVER |
                        CKF_VERIFY | CKF_VERIFY_RECOVER | CKF_WRAP | CKF_UNWRAP;
constexpr CK_U32 kSignVerify = CKF_HW | CKF_SIGN | CKF_VERIFY;
constexpr CK_U32 kVerify = CKF_HW | CKF_VERIFY;
constexpr CK_U32 kCipher = CKF_HW | CKF_ENCRYPT | CKF_DECRYPT | CKF_WRAP | CKF_UNWRAP;
constexpr CK_U32 kTokenCipher = CKF_HW | CKF_ENCRYPT | CKF_DECRYPT;
constexpr CK_U32 kDigest = CKF_HW | CKF_DIGEST;
constexpr CK_U32 kNoCall = CKF_HW;

const Bytes kIv8 = HexBytes("1234567890ABCDEF");
const Bytes kIv16 = HexBytes("00112233445566778899AABBCCDDEEFF");

const Row kRows[] = {
    {"RSA_PKCS_KEY_PAIR_GEN", 0x0, 1024, 2048, kPairGen, Use::kNothing, {}},
    {"GENERIC_SECRET_KEY_GEN", 0x350, 0, 256, kGen, Use::kNothing, {}},
    {"DES_KEY_GEN", 0x120, 0, 0, kGen, Use::kNothing, {}},
    {"DES3_KEY_GEN", 0x131, 0, 0, kGen, Use::kNothing, {}},
    {"DES2_KEY_GEN", 0x130, 0, 0, kGen, Use::kNothing, {}},
    {"RSA_PKCS", 0x1, 1024, 2048, kRsa, Use::kRsa, {}},
    {"RSA_X_509", 0x3, 1024, 2048, kRsa, Use::kRsa, {}},
    // Verifies; signing is refused at the initialisation.
    {"MD2_RSA_PKCS", 0x4, 1024, 2048, kVerify, Use::kRsa, {}},
    {"MD5_RSA_PKCS", 0x5, 1024, 2048, kSignVerify, Use::kRsa, {}},
    {"SHA1_RSA_PKCS", 0x6, 1024, 2048, kSignVerify, Use::kRsa, {}},
    {"DES_ECB", 0x121, 0, 0, kCipher, Use::kDes, {}},
    {"DES_CBC", 0x122, 0, 0, kCipher, Use::kDes, kIv8},
    {"DES_CBC_PAD", 0x125, 0, 0, kCipher, Use::kDes, kIv8},
    {"DES3_ECB", 0x132, 0, 0, kCipher, Use::kDes3, {}},
    {"DES3_CBC", 0x133, 0, 0, kCipher, Use::kDes3, kIv8},
    {"DES3_CBC_PAD", 0x136, 0, 0, kCipher, Use::kDes3, kIv8},
    {"SSF33_KEY_GEN", 0x80000001, 0, 0, kGen, Use::kNothing, {}},
    // The token ciphers encrypt and decrypt; they wrap nothing.
    {"SSF33_ECB", 0x80000002, 16, 16, kTokenCipher, Use::kSsf33, {}},
    {"SSF33_CBC", 0x80000003, 16, 16, kTokenCipher, Use::kSsf33, kIv16},
    {"SSF33_CBC_PAD", 0x80000004, 16, 16, kTokenCipher, Use::kSsf33, kIv16},
    {"SCB2_KEY_GEN", 0x80000010, 32, 32, kGen, Use::kNothing, {}},
    {"SCB2_ECB", 0x80000011, 32, 32, kTokenCipher, Use::kScb2, {}},
    {"SCB2_CBC", 0x80000012, 32, 32, kTokenCipher, Use::kScb2, kIv16},
    {"SCB2_CBC_PAD", 0x80000013, 32, 32, kTokenCipher, Use::kScb2, kIv16},
    {"SHA_1", 0x220, 0, 0, kDigest, Use::kNothing, {}},
    {"SHA_1_HMAC", 0x221, 0, 0, kSignVerify, Use::kMac, {}},
    {"SHA_1_HMAC_GENERAL", 0x222, 0, 0, kSignVerify, Use::kMac, MacLength(10)},
    {"MD2", 0x200, 0, 0, kDigest, Use::kNothing, {}},
    {"MD2_HMAC", 0x201, 0, 0, kSignVerify, Use::kMac, {}},
    {"MD2_HMAC_GENERAL", 0x202, 0, 0, kSignVerify, Use::kMac, MacLength(10)},
    {"MD5", 0x210, 0, 0, kDigest, Use::kNothing, {}},
    {"MD5_HMAC", 0x211, 0, 0, kSignVerify, Use::kMac, {}},
    {"MD5_HMAC_GENERAL", 0x212, 0, 0, kSignVerify, Use::kMac, MacLength(10)},
    {"SSL3_PRE_MASTER_KEY_GEN", 0x370, 48, 48, kGen, Use::kNothing, {3, 0}},
    // Listed for callers that look them up; nothing derives.
    {"SSL3_MASTER_KEY_DERIVE", 0x371, 48, 48, kNoCall, Use::kNothing, {}},
    {"SSL3_KEY_AND_MAC_DERIVE", 0x372, 48, 48, kNoCall, Use::kNothing, {}},
    {"SSL3_MD5_MAC", 0x380, 384, 384, kSignVerify, Use::kMac, MacLength(8)},
    {"SSL3_SHA1_MAC", 0x381, 384, 384, kSignVerify, Use::kMac, MacLength(8)},
    // Takes a 16-byte parameter like the CBC modes.
    {"SSF33_ECB_PAD", 0x80000005, 16, 16, kTokenCipher, Use::kSsf33, kIv16},
};
constexpr CK_U32 kRowCount = static_cast<CK_U32>(std::size(kRows));
static_assert(kRowCount == 39);

// Every flag a row may report besides CKF_HW; each has its call below.
const std::pair<CK_U32, const char*> kFlagNames[] = {
    {CKF_ENCRYPT, "encrypt"},
    {CKF_DECRYPT, "decrypt"},
    {CKF_DIGEST, "digest"},
    {CKF_SIGN, "sign"},
    {CKF_SIGN_RECOVER, "sign-recover"},
    {CKF_VERIFY, "verify"},
    {CKF_VERIFY_RECOVER, "verify-recover"},
    {CKF_GENERATE, "generate"},
    {CKF_GENERATE_KEY_PAIR, "generate a pair"},
    {CKF_WRAP, "wrap"},
    {CKF_UNWRAP, "unwrap"},
};

const Bytes kDesValue = HexBytes("0123456789ABCDEF");

class MechanismTable : public KeysTest {
protected:
    // One secret key in every place, or the halves of the pair.
    struct Keys {
        CK_U32 encrypt = 0;  // and wraps
        CK_U32 decrypt = 0;  // and unwraps
        CK_U32 sign = 0;
        CK_U32 verify = 0;
    };

    // One set of keys per kind, made on first use.
    Keys KeysFor(Use use)
    {
        auto it = m_keys.find(use);
        if (it != m_keys.end())
            return it->second;
        CK_U32 secret = 0;
        switch (use) {
        case Use::kRsa: return m_keys[use] = {PublicKey(), PrivateKey(), PrivateKey(), PublicKey()};
        case Use::kDes: secret = CipherKey(CKK_DES, kDesValue); break;
        case Use::kDes3: secret = CipherKey(CKK_DES3, Pattern(24, 9, 4)); break;
        case Use::kSsf33: secret = CipherKey(CKK_SSF33, Pattern(16, 3, 7)); break;
        case Use::kScb2: secret = CipherKey(CKK_SCB2, Pattern(32, 5, 1)); break;
        case Use::kMac: secret = SecretKey(Pattern(48, 11, 2)); break;
        case Use::kNothing: break;
        }
        return m_keys[use] = {secret, secret, secret, secret};
    }

    // The data of a row's operations: whole blocks of every cipher, short
    // enough for PKCS#1; for raw RSA a block as long as the modulus and
    // below it, so that it also encrypts and recovers unchanged.
    static Bytes DataFor(const Row& row)
    {
        if (row.type == CKM_RSA_X_509) {
            Bytes block = Pattern(128, 13, 5);
            block[0] = 0x00;
            return block;
        }
        return Pattern(32);
    }

    // A signature for the verifying calls: the row's own, or for a row that
    // only verifies (MD2 with RSA) the PKCS#1 signature of its DigestInfo.
    Output SignatureFor(const Row& row, const Keys& keys, const Bytes& data)
    {
        if ((row.flags & CKF_SIGN) != 0)
            return Sign(row.type, keys.sign, data, row.parameter);
        if (row.type != CKM_MD2_RSA_PKCS)
            return {CKR_GENERAL_ERROR, {}};
        const Output digest = Digest(CKM_MD2, data);
        if (digest.rv != CKR_OK)
            return digest;
        Bytes info = HexBytes("3020300C06082A864886F70D020205000410");
        info.insert(info.end(), digest.bytes.begin(), digest.bytes.end());
        return Sign(CKM_RSA_PKCS, keys.sign, info);
    }

    // The key a row's wrap takes: a DES key, whose 8 bytes fill a block of
    // every DES mode and suit PKCS#1; for raw RSA a generic secret as long
    // as the modulus and below it.
    CK_U32 KeyToWrap(const Row& row, Bytes* value, CK_U32* keyType)
    {
        *value = row.type == CKM_RSA_X_509 ? DataFor(row) : kDesValue;
        *keyType = row.type == CKM_RSA_X_509 ? CKK_GENERIC_SECRET : CKK_DES;
        return CipherKey(*keyType, *value);
    }

    Output Wrap(const Row& row, CK_U32 wrapping, CK_U32 key)
    {
        return KeysTest::Wrap(row.type, row.parameter, wrapping, key);
    }

    Output Recover(bool sign, const Row& row, CK_U32 key, const Bytes& input)
    {
        return sign ? InitAndCall(p11::C_SignRecoverInit, p11::C_SignRecover, row.type, key,
                                  row.parameter, input)
                    : InitAndCall(p11::C_VerifyRecoverInit, p11::C_VerifyRecover, row.type, key,
                                  row.parameter, input);
    }

    // The call that the flag names, with what it must give back.
    void Exercise(const Row& row, CK_U32 flag)
    {
        const Keys keys = KeysFor(row.use);
        const Bytes data = DataFor(row);
        switch (flag) {
        case CKF_ENCRYPT:
            EXPECT_EQ(CKR_OK, Crypt(true, row.type, keys.encrypt, row.parameter, data).rv);
            return;
        case CKF_DECRYPT: {
            const Output sealed = Crypt(true, row.type, keys.encrypt, row.parameter, data);
            ASSERT_EQ(CKR_OK, sealed.rv);
            const Output opened = Crypt(false, row.type, keys.decrypt, row.parameter, sealed.bytes);
            ASSERT_EQ(CKR_OK, opened.rv);
            EXPECT_EQ(data, opened.bytes);
            return;
        }
        case CKF_DIGEST: {
            const Output digest = Digest(row.type, data);
            ASSERT_EQ(CKR_OK, digest.rv);
            EXPECT_FALSE(digest.bytes.empty());
            return;
        }
        case CKF_SIGN: {
            const Output signature = Sign(row.type, keys.sign, data, row.parameter);
            ASSERT_EQ(CKR_OK, signature.rv);
            EXPECT_FALSE(signature.bytes.empty());
            return;
        }
        case CKF_VERIFY: {
            const Output signature = SignatureFor(row, keys, data);
            ASSERT_EQ(CKR_OK, signature.rv) << "no signature to verify";
            EXPECT_EQ(CKR_OK, Verify(row.type, keys.verify, data, signature.bytes, row.parameter));
            return;
        }
        case CKF_SIGN_RECOVER: {
            const Output signature = Recover(true, row, keys.sign, data);
            ASSERT_EQ(CKR_OK, signature.rv);
            EXPECT_EQ(128u, signature.bytes.size());
            return;
        }
        case CKF_VERIFY_RECOVER: {
            const Output signature = SignatureFor(row, keys, data);
            ASSERT_EQ(CKR_OK, signature.rv) << "no signature to recover";
            const Output recovered = Recover(false, row, keys.verify, signature.bytes);
            ASSERT_EQ(CKR_OK, recovered.rv);
            EXPECT_EQ(data, recovered.bytes);
            return;
        }
        case CKF_WRAP:
        case CKF_UNWRAP: {
            Bytes value;
            CK_U32 keyType = 0;
            const Output wrapped = Wrap(row, keys.encrypt, KeyToWrap(row, &value, &keyType));
            ASSERT_EQ(CKR_OK, wrapped.rv);
            if (flag == CKF_WRAP)
                return;
            Mech m(row.type, row.parameter);
            Attrs t = Attrs().ULong(CKA_CLASS, CKO_SECRET_KEY).ULong(CKA_KEY_TYPE, keyType);
            Bytes w = wrapped.bytes;
            CK_U32 copy = 0;
            ASSERT_EQ(CKR_OK, p11::C_UnwrapKey(m_session, m.Ptr(), keys.decrypt, w.data(),
                                               static_cast<CK_U32>(w.size()), t.Data(), t.Count(),
                                               &copy));
            EXPECT_EQ(value, Attribute(copy, CKA_VALUE));
            return;
        }
        case CKF_GENERATE: {
            Mech m(row.type, row.parameter);
            // The generic generator needs the length it is to make.
            Attrs t = row.type == CKM_GENERIC_SECRET_KEY_GEN ? Attrs().ULong(CKA_VALUE_LEN, 16)
                                                             : Attrs();
            CK_U32 key = 0;
            ASSERT_EQ(CKR_OK, p11::C_GenerateKey(m_session, m.Ptr(), t.Data(), t.Count(), &key));
            EXPECT_EQ(CKO_SECRET_KEY, ULongAttribute(key, CKA_CLASS));
            return;
        }
        case CKF_GENERATE_KEY_PAIR: {
            Mech m(row.type, row.parameter);
            Attrs pub = Attrs().Bytes(CKA_PUBLIC_EXPONENT, {1, 0, 1}).ULong(CKA_MODULUS_BITS, 1024)
                            .Str(CKA_LABEL, "flagsRSAKey1");
            Attrs pri = Attrs().Str(CKA_LABEL, "flagsRSAKey1");
            CK_U32 hPub = 0;
            CK_U32 hPri = 0;
            ASSERT_EQ(CKR_OK, p11::C_GenerateKeyPair(m_session, m.Ptr(), pub.Data(), pub.Count(),
                                                     pri.Data(), pri.Count(), &hPub, &hPri));
            EXPECT_EQ(128u, Attribute(hPub, CKA_MODULUS).size());
            return;
        }
        default:
            ADD_FAILURE() << "flag 0x" << std::hex << flag << " has no call here";
        }
    }

    std::map<Use, Keys> m_keys;
};

// Slot 1 holds a token, slot 5 none: the same list and rows for both.
TEST_F(MechanismTable, ListAndInfoOfEveryRowInListingOrder)
{
    for (const CK_U32 slot : {1u, 5u}) {
        SCOPED_TRACE(slot);
        CK_U32 list[kRowCount + 1] = {};
        CK_U32 count = kRowCount + 1;
        ASSERT_EQ(CKR_OK, p11::C_GetMechanismList(slot, list, &count));
        ASSERT_EQ(kRowCount, count);
        for (CK_U32 i = 0; i < kRowCount; ++i) {
            const Row& row = kRows[i];
            SCOPED_TRACE(row.name);
            EXPECT_EQ(row.type, list[i]) << "row " << i;
            CK_MECHANISM_INFO32 info{};
            ASSERT_EQ(CKR_OK, p11::C_GetMechanismInfo(slot, row.type, &info));
            EXPECT_EQ(row.min, info.ulMinKeySize);
            EXPECT_EQ(row.max, info.ulMaxKeySize);
            EXPECT_EQ(row.flags, info.flags);
        }
    }
}

// Rows × flags: each flag C_GetMechanismInfo reports (CKF_HW aside, which
// every row carries) and the call it names.
TEST_F(MechanismTable, EveryReportedFlagHasACallThatWorks)
{
    for (const Row& row : kRows) {
        CK_MECHANISM_INFO32 info{};
        ASSERT_EQ(CKR_OK, p11::C_GetMechanismInfo(1, row.type, &info));
        EXPECT_NE(0u, info.flags & CKF_HW) << row.name;
        CK_U32 rest = info.flags & ~CKF_HW;
        for (const auto& [flag, name] : kFlagNames) {
            if ((rest & flag) == 0)
                continue;
            rest &= ~flag;
            SCOPED_TRACE(std::string(row.name) + ": " + name);
            Exercise(row, flag);
        }
        EXPECT_EQ(0u, rest) << row.name << ": flags that no call of the module honours";
    }
}

// The calls that the flags these rows do not report would name: refused,
// the MD2 signature at its initialisation, before any data is given.
TEST_F(MechanismTable, CallsOfUnreportedFlagsAreRefused)
{
    const Keys rsa = KeysFor(Use::kRsa);
    Mech md2(CKM_MD2_RSA_PKCS);
    EXPECT_EQ(CKR_MECHANISM_INVALID, p11::C_SignInit(m_session, md2.Ptr(), rsa.sign));
    EXPECT_EQ(CKR_MECHANISM_INVALID, p11::C_SignRecoverInit(m_session, md2.Ptr(), rsa.sign));
    // Nothing was started: the sign context takes another mechanism.
    Mech md5(CKM_MD5_RSA_PKCS);
    EXPECT_EQ(CKR_OK, p11::C_SignInit(m_session, md5.Ptr(), rsa.sign));

    const Keys ssf33 = KeysFor(Use::kSsf33);
    const Keys scb2 = KeysFor(Use::kScb2);
    Bytes value;
    CK_U32 keyType = 0;
    for (const Row& row : kRows) {
        if (row.use != Use::kSsf33 && row.use != Use::kScb2)
            continue;
        SCOPED_TRACE(row.name);
        const CK_U32 wrapping = row.use == Use::kSsf33 ? ssf33.encrypt : scb2.encrypt;
        EXPECT_EQ(CKR_KEY_NOT_WRAPPABLE, Wrap(row, wrapping, KeyToWrap(row, &value, &keyType)).rv);
    }

    Mech derive(CKM_SSL3_MASTER_KEY_DERIVE, Bytes(32));
    Attrs t = Attrs().ULong(CKA_CLASS, CKO_SECRET_KEY).ULong(CKA_KEY_TYPE, CKK_GENERIC_SECRET);
    CK_U32 key = 0;
    EXPECT_EQ(CKR_FUNCTION_NOT_SUPPORTED, p11::C_DeriveKey(m_session, derive.Ptr(),
                                                           KeysFor(Use::kMac).encrypt, t.Data(),
                                                           t.Count(), &key));
}

TEST_F(MechanismTable, TypesOutsideTheTableAreInvalid)
{
    for (const CK_U32 type : {static_cast<CK_U32>(CKM_SHA256), static_cast<CK_U32>(CKM_AES_ECB),
                              0x80000006u, 0x80000014u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(type);
        CK_MECHANISM_INFO32 info{};
        EXPECT_EQ(CKR_MECHANISM_INVALID, p11::C_GetMechanismInfo(1, type, &info));
    }
}

}  // namespace
