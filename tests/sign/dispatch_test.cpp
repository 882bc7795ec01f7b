// The dispatch's tables and rules without a token: the family of each
// mechanism, the underlying digests, the state test, the key-usage test,
// activation, and the MAC initialisation checks on keys the object rules
// would never build.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "newpkcs11/source/crypto/crypto_families.h"
#include "newpkcs11/source/crypto/crypto_mech.h"
#include "newpkcs11/source/crypto/crypto_mech_table.h"
#include "newpkcs11/source/interface/p11_operation.h"
#include "newpkcs11/source/object/obj_object.h"
#include "newpkcs11/source/session/sess_session.h"
#include "tests/attribute/test_attrs.h"

namespace {

// An object whose template is exactly `attrs`.
ObjectPtr ObjectOf(Attrs attrs)
{
    // The object gets only the listed attributes, so the tests can build keys with a missing type
    // or value. The returned pointer owns it.
    ObjectPtr object(Object_New());
    EXPECT_EQ(CKR_OK, Template_AddAttributes(object->tmpl, attrs.Data(), attrs.Count()));
    return object;
}

TEST(Dispatch, FamiliesAndDigests)
{
    // A mechanism can have a family and still no digest: CKM_RSA_PKCS finds its handlers but is
    // refused by Mech_GetDigestMechanism.
    struct Case {
        CK_U32 mechanism;
        const MechHandlers* block;  // NULL: no family
        CK_U32 digest;              // 0: none
    };
    const Case cases[] = {
        {CKM_RSA_PKCS, &g_rsaHandlers, 0},
        {CKM_RSA_X_509, &g_rsaHandlers, 0},
        {CKM_MD2_RSA_PKCS, &g_rsaHandlers, CKM_MD2},
        {CKM_MD5_RSA_PKCS, &g_rsaHandlers, CKM_MD5},
        {CKM_SHA1_RSA_PKCS, &g_rsaHandlers, CKM_SHA_1},
        {CKM_MD2_HMAC, &g_hmacHandlers, CKM_MD2},
        {CKM_MD2_HMAC_GENERAL, &g_hmacHandlers, CKM_MD2},
        {CKM_MD5_HMAC, &g_hmacHandlers, CKM_MD5},
        {CKM_MD5_HMAC_GENERAL, &g_hmacHandlers, CKM_MD5},
        {CKM_SHA_1_HMAC, &g_hmacHandlers, CKM_SHA_1},
        {CKM_SHA_1_HMAC_GENERAL, &g_hmacHandlers, CKM_SHA_1},
        {CKM_SSL3_MD5_MAC, &g_sslMacHandlers, CKM_MD5},
        {CKM_SSL3_SHA1_MAC, &g_sslMacHandlers, CKM_SHA_1},
        // Every cipher mechanism, the three CDMF ones without a row in the
        // mechanism table included, has the cipher engine's block.
        {CKM_DES_ECB, &g_cipherHandlers, 0},
        {CKM_DES_CBC, &g_cipherHandlers, 0},
        {CKM_DES_CBC_PAD, &g_cipherHandlers, 0},
        {CKM_DES3_ECB, &g_cipherHandlers, 0},
        {CKM_DES3_CBC, &g_cipherHandlers, 0},
        {CKM_DES3_CBC_PAD, &g_cipherHandlers, 0},
        {CKM_CDMF_ECB, &g_cipherHandlers, 0},
        {CKM_CDMF_CBC, &g_cipherHandlers, 0},
        {CKM_CDMF_CBC_PAD, &g_cipherHandlers, 0},
        {CKM_SSF33_ECB, &g_cipherHandlers, 0},
        {CKM_SSF33_CBC, &g_cipherHandlers, 0},
        {CKM_SSF33_CBC_PAD, &g_cipherHandlers, 0},
        {CKM_SSF33_ECB_PAD, &g_cipherHandlers, 0},
        {CKM_SCB2_ECB, &g_cipherHandlers, 0},
        {CKM_SCB2_CBC, &g_cipherHandlers, 0},
        {CKM_SCB2_CBC_PAD, &g_cipherHandlers, 0},
        // Plain digests have rows, not blocks; key generation and
        // derivation have neither.
        {CKM_SHA_1, nullptr, 0},
        {CKM_MD5, nullptr, 0},
        {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0},
        {CKM_SSL3_MASTER_KEY_DERIVE, nullptr, 0},
        {CKM_SHA256, nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mechanism);
        const CK_MECHANISM32 m{c.mechanism, nullptr, 0};
        // Left uninitialised on purpose of the lookup: it is read only when the lookup is expected
        // to succeed.
        MechHandlers h;
        EXPECT_EQ(c.block != nullptr ? CKR_OK : CKR_MECHANISM_INVALID, Mech_GetHandlers(&m, &h));
        if (c.block != nullptr) {
            // The lookup fills in a copy of the family's block, so the two are compared by
            // content, not by address.
            EXPECT_EQ(0, std::memcmp(&h, c.block, sizeof h));
            EXPECT_NE(nullptr, h.init);  // every family can start an operation
        }
        // All three fields start with values that cannot be right. The checks below pass only if
        // the call replaces the mechanism and also clears the parameter and its length.
        CK_MECHANISM32 d{0xFFFF, &h, 9};
        EXPECT_EQ(c.digest != 0 ? CKR_OK : CKR_MECHANISM_INVALID, Mech_GetDigestMechanism(&m, &d));
        if (c.digest != 0) {
            EXPECT_EQ(c.digest, d.mechanism);
            EXPECT_EQ(nullptr, d.pParameter);
            EXPECT_EQ(0u, d.ulParameterLen);
        }
    }
    // Every row of the mechanism table is supported, nothing else.
    for (const MechanismTableRow& row : g_mechanismTable) {
        const CK_MECHANISM32 m{row.type, nullptr, 0};
        EXPECT_EQ(CKR_OK, Mech_IsSupported(&m));
    }
    const CK_MECHANISM32 sha256{CKM_SHA256, nullptr, 0};
    EXPECT_EQ(CKR_MECHANISM_INVALID, Mech_IsSupported(&sha256));
    // A null mechanism gives the same error as an unknown one, not CKR_ARGUMENTS_BAD.
    EXPECT_EQ(CKR_MECHANISM_INVALID, Mech_IsSupported(nullptr));
}

TEST(Dispatch, StateMatrix)
{
    // An updated operation is also an active one; the combination of updated without active is not
    // tested.
    enum State { kInactive, kActive, kUpdated };
    struct Case {
        CK_U32 phase;
        State state;
        CK_RV32 expected;
    };
    // All three states are listed for all five phases. Only the init phase wants an inactive
    // context, and only the single-part phase turns down an updated one; recover accepts it.
    const Case cases[] = {
        {kPhaseInit, kInactive, CKR_OK},
        {kPhaseInit, kActive, CKR_OPERATION_ACTIVE},
        {kPhaseInit, kUpdated, CKR_OPERATION_ACTIVE},
        {kPhaseSingle, kInactive, CKR_OPERATION_NOT_INITIALIZED},
        {kPhaseSingle, kActive, CKR_OK},
        // a single-part call after an update
        {kPhaseSingle, kUpdated, CKR_OPERATION_ACTIVE},
        {kPhaseUpdate, kInactive, CKR_OPERATION_NOT_INITIALIZED},
        {kPhaseUpdate, kActive, CKR_OK},
        {kPhaseUpdate, kUpdated, CKR_OK},
        // a final needs no update before it
        {kPhaseFinal, kInactive, CKR_OPERATION_NOT_INITIALIZED},
        {kPhaseFinal, kActive, CKR_OK},
        {kPhaseFinal, kUpdated, CKR_OK},
        {kPhaseRecover, kInactive, CKR_OPERATION_NOT_INITIALIZED},
        {kPhaseRecover, kActive, CKR_OK},
        {kPhaseRecover, kUpdated, CKR_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("phase " + std::to_string(c.phase) + " state " + std::to_string(c.state));
        CipherContext cipher;
        DigestContext digest;
        SignContext sign;
        // The three contexts are put into the same state so that one expected code serves all five
        // checks below. For kUpdated both flags are set, for kActive only this one.
        cipher.active = digest.active = sign.active = c.state != kInactive;
        cipher.updated = digest.updated = sign.updated = c.state == kUpdated;
        // Each context type is checked with the operation kinds that belong to it: cipher with
        // encrypt and decrypt, digest with digest, sign with sign and verify.
        EXPECT_EQ(c.expected, MechCtx_CheckState(&cipher, c.phase, kOpEncrypt));
        EXPECT_EQ(c.expected, MechCtx_CheckState(&cipher, c.phase, kOpDecrypt));
        EXPECT_EQ(c.expected, MechCtx_CheckState(&digest, c.phase, kOpDigest));
        EXPECT_EQ(c.expected, MechCtx_CheckState(&sign, c.phase, kOpSign));
        EXPECT_EQ(c.expected, MechCtx_CheckState(&sign, c.phase, kOpVerify));
    }
}

TEST(Dispatch, TerminationRows)
{
    // stays tells whether the operation is still active after a call that returned rv.
    struct Case {
        P11Row row;
        CK_RV32 rv;
        bool lengthQuery;
        bool stays;
    };
    // A single-part call keeps its operation in two cases: a successful length query, and a buffer
    // that was too small. Both let the caller come back with enough room. An update keeps it only
    // on success, and a verification ends it whatever the result.
    const Case cases[] = {
        {P11Row::kSinglePart, CKR_OK, false, false},  // done with an output buffer
        {P11Row::kSinglePart, CKR_OK, true, true},    // a length query
        {P11Row::kSinglePart, CKR_BUFFER_TOO_SMALL, false, true},
        {P11Row::kSinglePart, CKR_ARGUMENTS_BAD, true, false},
        {P11Row::kSinglePart, CKR_OPERATION_ACTIVE, false, false},  // after an update
        {P11Row::kSinglePart, CKR_SIGNATURE_LEN_RANGE, false, false},
        {P11Row::kInputUpdate, CKR_OK, false, true},
        {P11Row::kInputUpdate, CKR_BUFFER_TOO_SMALL, false, false},
        {P11Row::kInputUpdate, CKR_MECHANISM_INVALID, false, false},
        {P11Row::kVerification, CKR_OK, false, false},
        {P11Row::kVerification, CKR_SIGNATURE_INVALID, false, false},
        {P11Row::kVerification, CKR_BUFFER_TOO_SMALL, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(static_cast<int>(c.row)) + " rv " + std::to_string(c.rv));
        // The length-query flag alone does not keep an operation: with CKR_ARGUMENTS_BAD a
        // single-part query ends it, and a verification ends even with the flag set.
        EXPECT_EQ(c.stays, P11_OperationStays(c.row, c.rv, c.lengthQuery));
    }
}

TEST(Dispatch, KeyUsage)
{
    // Absent and false are kept apart because they lead to different results for the recover
    // operations: only an absent flag lets the other one decide.
    enum Flag : uint8_t { kAbsent, kFalse, kTrue };
    struct Case {
        const char* name;
        Flag flag;      // the operation's own flag
        Flag fallback;  // CKA_SIGN / CKA_VERIFY for the recover operations
        CK_RV32 expected;
    };
    struct Operation {
        const char* name;
        CK_U32 kind;
        bool recover;
        CK_U32 flag;
        // Set only for the two recover operations; it also decides the expected result of the case
        // "no flag, other set".
        CK_U32 fallback;  // 0: none
    };
    const Operation operations[] = {
        {"encrypt", kOpEncrypt, false, CKA_ENCRYPT, 0},
        {"decrypt", kOpDecrypt, false, CKA_DECRYPT, 0},
        {"sign", kOpSign, false, CKA_SIGN, 0},
        {"verify", kOpVerify, false, CKA_VERIFY, 0},
        {"sign-recover", kOpSign, true, CKA_SIGN_RECOVER, CKA_SIGN},
        {"verify-recover", kOpVerify, true, CKA_VERIFY_RECOVER, CKA_VERIFY},
    };
    constexpr CK_RV32 kNo = CKR_KEY_FUNCTION_NOT_PERMITTED;
    for (const Operation& op : operations) {
        // Built anew for each operation because one expectation depends on it. With only the other
        // flag set, sign-recover is allowed through CKA_SIGN, but plain sign is not allowed
        // through CKA_SIGN_RECOVER.
        const std::vector<Case> cases = {
            {"flag set", kTrue, kAbsent, CKR_OK},
            {"flag false", kFalse, kAbsent, kNo},
            {"no flag", kAbsent, kAbsent, kNo},
            // a recover flag that says no is not overruled
            {"flag false, other set", kFalse, kTrue, kNo},
            // keys without recover flags recover by their sign and verify flags
            {"no flag, other set", kAbsent, kTrue, op.fallback != 0 ? CK_RV32{CKR_OK} : kNo},
            {"no flag, other false", kAbsent, kFalse, kNo},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(op.name) + ": " + c.name);
            Attrs attrs;
            // Every key has the same class, also for signing and decrypting, so the results can
            // differ only through the usage flags.
            attrs.ULong(CKA_CLASS, CKO_PUBLIC_KEY);
            if (c.flag != kAbsent)
                attrs.Bool(op.flag, c.flag == kTrue);
            // The other flag of a plain operation is its recover twin.
            const CK_U32 other = op.fallback != 0 ? op.fallback
                                 : op.flag == CKA_SIGN ? CKA_SIGN_RECOVER
                                 : op.flag == CKA_VERIFY ? CKA_VERIFY_RECOVER
                                                         : CKA_WRAP;
            // For encrypt and decrypt the other flag is CKA_WRAP, which must not permit either of
            // them.
            if (c.fallback != kAbsent)
                attrs.Bool(other, c.fallback == kTrue);
            ObjectPtr key = ObjectOf(std::move(attrs));
            EXPECT_EQ(c.expected, Mech_CheckKeyUsage(key.get(), op.kind, op.recover));
        }
    }
    ObjectPtr key = ObjectOf(Attrs().Bool(CKA_SIGN, true));
    // The key does have a usage flag, but digesting is no key operation, so the kind itself is
    // refused with a different code from a missing permission.
    EXPECT_EQ(CKR_ARGUMENTS_BAD, Mech_CheckKeyUsage(key.get(), kOpDigest));
}

TEST(Dispatch, ActivationCopiesTheParameter)
{
    // A cipher context without a parameter still gets a zeroed block for its
    // chaining value; the recorded length stays the caller's.
    CipherContext cipher;
    const CK_MECHANISM32 none{CKM_DES_CBC, nullptr, 0};
    // The handle 7 is just a number to find again below; no object stands behind it in this test.
    ASSERT_EQ(CKR_OK, MechCtx_Activate(&cipher, 7, &none, kOpEncrypt));
    ASSERT_NE(nullptr, cipher.mechanism.pParameter);
    EXPECT_EQ(0u, cipher.mechanism.ulParameterLen);
    // The whole block is compared, so a block that was allocated but not zeroed would fail here.
    EXPECT_EQ(std::vector<uint8_t>(kCipherParameterBlock, 0),
              std::vector<uint8_t>(static_cast<uint8_t*>(cipher.mechanism.pParameter),
                                   static_cast<uint8_t*>(cipher.mechanism.pParameter) +
                                       kCipherParameterBlock));
    EXPECT_EQ(7u, cipher.keyHandle);
    EXPECT_EQ(1, cipher.active);
    // Clearing drops the parameter block and the active flag, after which the same context is
    // activated again for decryption.
    EXPECT_EQ(CKR_OK, MechCtx_Clear(&cipher, kOpEncrypt));
    EXPECT_EQ(nullptr, cipher.mechanism.pParameter);
    EXPECT_EQ(0, cipher.active);

    // An 8-byte IV: its own bytes first, still a block of the full size.
    uint8_t iv[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const CK_MECHANISM32 withIv{CKM_DES_CBC, iv, sizeof iv};
    ASSERT_EQ(CKR_OK, MechCtx_Activate(&cipher, 7, &withIv, kOpDecrypt));
    // The context has to hold its own copy: the caller may change or free its parameter once the
    // call returns, and the chaining value must not be written into the caller's IV.
    EXPECT_NE(static_cast<void*>(iv), cipher.mechanism.pParameter);
    // Only the first 8 bytes are compared; nothing is claimed here about the rest of the block.
    EXPECT_EQ(0, std::memcmp(iv, cipher.mechanism.pParameter, sizeof iv));
    EXPECT_EQ(8u, cipher.mechanism.ulParameterLen);
    MechCtx_Clear(&cipher, kOpDecrypt);

    // Sign and digest contexts copy exactly what was given, NULL for none.
    SignContext sign;
    CK_U32 length = 10;
    // The parameter of a general HMAC mechanism is the wanted MAC length, here 10 bytes, passed as
    // a CK_U32.
    const CK_MECHANISM32 general{CKM_SHA_1_HMAC_GENERAL, &length, sizeof length};
    ASSERT_EQ(CKR_OK, MechCtx_Activate(&sign, 9, &general, kOpSign));
    ASSERT_NE(static_cast<void*>(&length), sign.mechanism.pParameter);
    EXPECT_EQ(0, std::memcmp(&length, sign.mechanism.pParameter, sizeof length));
    MechCtx_Clear(&sign, kOpSign);
    DigestContext digest;
    const CK_MECHANISM32 sha1{CKM_SHA_1, nullptr, 0};
    // A digest uses no key, so the handle is 0. With no parameter the pointer stays null, unlike
    // the cipher context above, which gets a block regardless.
    ASSERT_EQ(CKR_OK, MechCtx_Activate(&digest, 0, &sha1, kOpDigest));
    EXPECT_EQ(nullptr, digest.mechanism.pParameter);
    MechCtx_Clear(&digest, kOpDigest);

    // A parameter that claims bytes it has not got is never copied.
    const CK_MECHANISM32 bad{CKM_DES_CBC, nullptr, 8};
    // Length 8 with a null pointer: the mismatch has to be caught before any copying, and the
    // context, cleared above, stays inactive.
    EXPECT_EQ(CKR_MECHANISM_PARAM_INVALID, MechCtx_Activate(&cipher, 7, &bad, kOpEncrypt));
    EXPECT_EQ(0, cipher.active);
    // The same mechanism and handle were accepted at the start of the test, so it is the last
    // argument that is refused.
    EXPECT_EQ(CKR_ARGUMENTS_BAD, MechCtx_Activate(&cipher, 7, &none, 3));
}

TEST(Dispatch, MacKeysNeedAGenericSecretValue)
{
    // Each case has one expected code for each MAC family, as the two do not test the same
    // attributes of the key.
    struct Case {
        const char* name;
        Attrs key;
        CK_RV32 hmac;
        CK_RV32 sslMac;
    };
    // One value of 16 bytes serves all cases that have a value, so its length cannot explain a
    // difference between them.
    const std::vector<uint8_t> value(16, 0x0B);
    std::vector<Case> cases;
    cases.push_back({"generic secret with value",
                     Attrs().ULong(CKA_CLASS, CKO_SECRET_KEY).ULong(CKA_KEY_TYPE, CKK_GENERIC_SECRET).Bytes(CKA_VALUE, value),
                     CKR_OK, CKR_OK});
    cases.push_back({"no value",
                     Attrs().ULong(CKA_CLASS, CKO_SECRET_KEY).ULong(CKA_KEY_TYPE, CKK_GENERIC_SECRET),
                     CKR_KEY_TYPE_INCONSISTENT, CKR_KEY_TYPE_INCONSISTENT});
    cases.push_back({"another key type",
                     Attrs().ULong(CKA_CLASS, CKO_SECRET_KEY).ULong(CKA_KEY_TYPE, CKK_DES3).Bytes(CKA_VALUE, value),
                     CKR_KEY_TYPE_INCONSISTENT, CKR_KEY_TYPE_INCONSISTENT});
    cases.push_back({"no key type",
                     Attrs().ULong(CKA_CLASS, CKO_SECRET_KEY).Bytes(CKA_VALUE, value),
                     CKR_KEY_TYPE_INCONSISTENT, CKR_KEY_TYPE_INCONSISTENT});
    // the SSL 3.0 MAC tests the class too
    cases.push_back({"generic secret type on a data object",
                     Attrs().ULong(CKA_CLASS, CKO_DATA).ULong(CKA_KEY_TYPE, CKK_GENERIC_SECRET).Bytes(CKA_VALUE, value),
                     CKR_OK, CKR_KEY_TYPE_INCONSISTENT});
    // Not a const reference, because the attributes are moved out of the case into the object;
    // each case can therefore be used only once.
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        ObjectPtr key = ObjectOf(std::move(c.key));
        // A new context for each case, so a digest started for one key cannot make the next look
        // as if it were running.
        SignContext context;
        const CK_MECHANISM32 hmac{CKM_SHA_1_HMAC, nullptr, 0};
        // Called directly, without MechCtx_Activate, so the result depends on the key alone. The
        // key's class plays no part: the data object with a generic secret type is accepted here.
        EXPECT_EQ(c.hmac, HmacMechInit(1, nullptr, &context, key.get(), &hmac, kOpSign));
        // The inner HMAC must be running exactly when the init succeeded; a refused key must not
        // leave it started.
        EXPECT_EQ(c.hmac == CKR_OK, context.digest.engine.hmac.Running());
        // The SSL 3.0 MAC mechanisms take the MAC length as their parameter. It is the same valid
        // one in every case, which leaves the key as the only reason for a refusal.
        CK_U32 length = 8;
        const CK_MECHANISM32 ssl{CKM_SSL3_MD5_MAC, &length, sizeof length};
        // This check gets just the mechanism and the key, no context, so nothing has to be cleaned
        // up after it.
        EXPECT_EQ(c.sslMac, SslMacMechCheck(&ssl, key.get()));
    }
}

}  // namespace
