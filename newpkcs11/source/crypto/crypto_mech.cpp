// Mechanism lookup, the state and usage tests, activation and the
// initialisation of an operation.
#include "newpkcs11/source/crypto/crypto_mech.h"

#include <cstdlib>
#include <cstring>

#include "newpkcs11/source/crypto/backend/backend_buffer.h"
#include "newpkcs11/source/crypto/crypto_digest.h"
#include "newpkcs11/source/crypto/crypto_families.h"
#include "newpkcs11/source/crypto/crypto_key.h"
#include "newpkcs11/source/crypto/crypto_mech_table.h"
#include "newpkcs11/source/misc/misc_result.h"
#include "newpkcs11/source/object/obj_object.h"
#include "newpkcs11/source/session/sess_session.h"

namespace {

enum class Family : uint8_t { kNone, kRsa, kCipher, kHmac, kSslMac };

struct FamilyRow {
    CK_U32 mechanism;
    Family family;
    CK_U32 digest;  // the underlying digest, 0 for none
};

constexpr FamilyRow kFamilies[] = {
    {CKM_RSA_PKCS, Family::kRsa, 0},
    {CKM_RSA_X_509, Family::kRsa, 0},
    {CKM_MD2_RSA_PKCS, Family::kRsa, CKM_MD2},
    {CKM_MD5_RSA_PKCS, Family::kRsa, CKM_MD5},
    {CKM_SHA1_RSA_PKCS, Family::kRsa, CKM_SHA_1},
    {CKM_DES_ECB, Family::kCipher, 0},
    {CKM_DES_CBC, Family::kCipher, 0},
    {CKM_DES_CBC_PAD, Family::kCipher, 0},
    {CKM_DES3_ECB, Family::kCipher, 0},
    {CKM_DES3_CBC, Family::kCipher, 0},
    {CKM_DES3_CBC_PAD, Family::kCipher, 0},
    {CKM_CDMF_ECB, Family::kCipher, 0},
    {CKM_CDMF_CBC, Family::kCipher, 0},
    {CKM_CDMF_CBC_PAD, Family::kCipher, 0},
    {CKM_SSF33_ECB, Family::kCipher, 0},
    {CKM_SSF33_CBC, Family::kCipher, 0},
    {CKM_SSF33_CBC_PAD, Family::kCipher, 0},
    {CKM_SSF33_ECB_PAD, Family::kCipher, 0},
    {CKM_SCB2_ECB, Family::kCipher, 0},
    {CKM_SCB2_CBC, Family::kCipher, 0},
    {CKM_SCB2_CBC_PAD, Family::kCipher, 0},
    {CKM_MD2_HMAC, Family::kHmac, CKM_MD2},
    {CKM_MD2_HMAC_GENERAL, Family::kHmac, CKM_MD2},
    {CKM_MD5_HMAC, Family::kHmac, CKM_MD5},
    {CKM_MD5_HMAC_GENERAL, Family::kHmac, CKM_MD5},
    {CKM_SHA_1_HMAC, Family::kHmac, CKM_SHA_1},
    {CKM_SHA_1_HMAC_GENERAL, Family::kHmac, CKM_SHA_1},
    {CKM_SSL3_MD5_MAC, Family::kSslMac, CKM_MD5},
    {CKM_SSL3_SHA1_MAC, Family::kSslMac, CKM_SHA_1},
};

const FamilyRow* FindFamily(CK_U32 mechanism)
{
    for (const FamilyRow& row : kFamilies) {
        if (row.mechanism == mechanism)
            return &row;
    }
    return nullptr;
}

const MechHandlers* BlockOf(Family family)
{
    switch (family) {
    case Family::kRsa: return &g_rsaHandlers;
    case Family::kCipher: return &g_cipherHandlers;
    case Family::kHmac: return &g_hmacHandlers;
    case Family::kSslMac: return &g_sslMacHandlers;
    case Family::kNone: break;
    }
    return nullptr;
}

struct ContextFlags {
    uint8_t* active = nullptr;
    uint8_t* updated = nullptr;
};

ContextFlags FlagsOf(void* context, CK_U32 kind)
{
    if (context == nullptr)
        return {};
    switch (kind) {
    case kOpEncrypt:
    case kOpDecrypt: {
        auto* c = static_cast<CipherContext*>(context);
        return {&c->active, &c->updated};
    }
    case kOpSign:
    case kOpVerify: {
        auto* c = static_cast<SignContext*>(context);
        return {&c->active, &c->updated};
    }
    case kOpDigest: {
        auto* c = static_cast<DigestContext*>(context);
        return {&c->active, &c->updated};
    }
    default:
        return {};
    }
}

// The caller's parameter as the context keeps it: a heap copy of `length`
// bytes (at least `minimum`, the rest zero); NULL when both are 0.
CK_RV32 CopyParameter(const CK_MECHANISM32& mechanism, CK_U32 minimum, void** copy)
{
    *copy = nullptr;
    const CK_U32 length = mechanism.ulParameterLen;
    const CK_U32 size = length > minimum ? length : minimum;
    if (size == 0)
        return CKR_OK;
    void* block = std::calloc(1, size);
    if (block == nullptr)
        return CKR_HOST_MEMORY;
    if (length != 0)
        std::memcpy(block, mechanism.pParameter, length);
    *copy = block;
    return CKR_OK;
}

CK_RV32 MechInitCipher(CK_U32 slotId, SessionRecord* session, void* context, CK_U32 hKey,
                       const CK_MECHANISM32* mechanism, CK_U32 kind)
{
    ObjectLookup key;
    if (CK_RV32 rv = Object_FromHandle(&key, slotId, session, hKey))
        return rv;
    if (CK_RV32 rv = Mech_CheckKeyUsage(key.object, kind))
        return rv;
    MechHandlers handlers;
    if (CK_RV32 rv = Mech_GetHandlers(mechanism, &handlers))
        return rv;
    // The HMAC state lives in the engine area of a digest context, which a
    // cipher context does not have.
    const FamilyRow* family = FindFamily(mechanism->mechanism);
    if (family == nullptr || family->family == Family::kHmac || handlers.init == nullptr)
        return CKR_MECHANISM_INVALID;
    if (CK_RV32 rv = handlers.init(slotId, session, context, key.object, mechanism, kind))
        return rv;
    return MechCtx_Activate(context, hKey, mechanism, kind);
}

// Checks that the hash-and-sign mechanisms and the SSL 3.0 MACs share
// before their digest starts on the embedded digest context.
CK_RV32 StartEmbeddedDigest(CK_U32 slotId, SessionRecord* session, SignContext* context,
                            const CK_MECHANISM32* mechanism)
{
    CK_MECHANISM32 digest{};
    if (CK_RV32 rv = Mech_GetDigestMechanism(mechanism, &digest))
        return rv;
    return MechInit(slotId, session, &context->digest, 0, &digest, kOpDigest);
}

CK_RV32 MechInitSignVerify(CK_U32 slotId, SessionRecord* session, void* context, CK_U32 hKey,
                           const CK_MECHANISM32* mechanism, CK_U32 kind)
{
    ObjectLookup key;
    if (CK_RV32 rv = Object_FromHandle(&key, slotId, session, hKey))
        return rv;
    const bool recover = context == &session->signRecover || context == &session->verifyRecover;
    if (CK_RV32 rv = Mech_CheckKeyUsage(key.object, kind, recover))
        return rv;
    auto* sign = static_cast<SignContext*>(context);
    const FamilyRow* family = FindFamily(mechanism->mechanism);
    CK_RV32 rv = CKR_MECHANISM_INVALID;
    if (family == nullptr) {
        return rv;
    } else if (family->family == Family::kRsa && family->digest == 0) {
        rv = RsaMechInit(slotId, session, context, key.object, mechanism, kind);
    } else if (family->family == Family::kRsa) {
        rv = RsaMechCheckHashAndSign(mechanism, key.object, kind);
        if (rv == CKR_OK)
            rv = StartEmbeddedDigest(slotId, session, sign, mechanism);
    } else if (family->family == Family::kHmac) {
        rv = HmacMechInit(slotId, session, context, key.object, mechanism, kind);
    } else if (family->family == Family::kSslMac) {
        rv = SslMacMechCheck(mechanism, key.object);
        if (rv == CKR_OK)
            rv = StartEmbeddedDigest(slotId, session, sign, mechanism);
    }
    if (rv != CKR_OK)
        return rv;
    return MechCtx_Activate(context, hKey, mechanism, kind);
}

CK_RV32 MechInitDigest(DigestContext* context, const CK_MECHANISM32* mechanism)
{
    const DigestRow* row = nullptr;
    if (CK_RV32 rv = Mech_GetDigestTable(mechanism->mechanism, &row))
        return rv;
    if (CK_RV32 rv = DigestMechSelect(context->engine.digest, mechanism->mechanism))
        return rv;
    return MechCtx_Activate(context, 0, mechanism, kOpDigest);
}

}  // namespace

CK_RV32 Mech_IsSupported(const CK_MECHANISM32* mechanism)
{
    if (mechanism == nullptr || Mech_FindRow(mechanism->mechanism) == nullptr)
        return CKR_MECHANISM_INVALID;
    return CKR_OK;
}

// A block without an initialisation slot could start no operation: its
// family answers as none.
CK_RV32 Mech_GetHandlers(const CK_MECHANISM32* mechanism, MechHandlers* handlers)
{
    if (mechanism == nullptr || handlers == nullptr)
        return CKR_MECHANISM_INVALID;
    const FamilyRow* family = FindFamily(mechanism->mechanism);
    const MechHandlers* block = family != nullptr ? BlockOf(family->family) : nullptr;
    if (block == nullptr || block->init == nullptr)
        return CKR_MECHANISM_INVALID;
    *handlers = *block;
    return CKR_OK;
}

CK_RV32 Mech_GetDigestMechanism(const CK_MECHANISM32* mechanism, CK_MECHANISM32* digest)
{
    if (mechanism == nullptr || digest == nullptr)
        return CKR_MECHANISM_INVALID;
    const FamilyRow* family = FindFamily(mechanism->mechanism);
    if (family == nullptr || family->digest == 0)
        return CKR_MECHANISM_INVALID;
    *digest = CK_MECHANISM32{family->digest, nullptr, 0};
    return CKR_OK;
}

//   operation        the key must have
//   encrypt          CKA_ENCRYPT
//   decrypt          CKA_DECRYPT
//   sign             CKA_SIGN
//   sign-recover     CKA_SIGN_RECOVER; CKA_SIGN when it has no such record
//   verify           CKA_VERIFY
//   verify-recover   CKA_VERIFY_RECOVER; CKA_VERIFY when it has no such record
//
// A flag is set when its first value byte is non-zero. The fallback keeps
// the keys of a token's default lists, which carry no recover flags, usable
// for recovery by their sign and verify flags; a key that says FALSE to
// recovery is refused whatever else it allows.
CK_RV32 Mech_CheckKeyUsage(const ObjectRecord* key, CK_U32 kind, bool recover)
{
    CK_U32 flag = 0;
    CK_U32 fallback = 0;
    switch (kind) {
    case kOpEncrypt: flag = CKA_ENCRYPT; break;
    case kOpDecrypt: flag = CKA_DECRYPT; break;
    case kOpSign:
        flag = recover ? CKA_SIGN_RECOVER : CKA_SIGN;
        fallback = recover ? CKA_SIGN : 0;
        break;
    case kOpVerify:
        flag = recover ? CKA_VERIFY_RECOVER : CKA_VERIFY;
        fallback = recover ? CKA_VERIFY : 0;
        break;
    default:
        return CKR_ARGUMENTS_BAD;
    }
    if (key == nullptr)
        return CKR_KEY_FUNCTION_NOT_PERMITTED;
    if (fallback != 0 && !Key_Has(key, flag))
        flag = fallback;
    return IsAttributeTrue(key, flag) ? CKR_OK : CKR_KEY_FUNCTION_NOT_PERMITTED;
}

//   phase                   inactive   active   active and updated
//   1 initialisation        pass       0x90     0x90
//   2 single-part           0x91       pass     0x90
//   3 update, 4 final,
//   5 recover               0x91       pass     pass
CK_RV32 MechCtx_CheckState(const void* context, CK_U32 phase, CK_U32 kind)
{
    const ContextFlags flags = FlagsOf(const_cast<void*>(context), kind);
    if (flags.active == nullptr)
        return CKR_ARGUMENTS_BAD;
    const bool active = *flags.active != 0;
    const bool updated = *flags.updated != 0;
    switch (phase) {
    case kPhaseInit:
        return active ? CKR_OPERATION_ACTIVE : CKR_OK;
    case kPhaseSingle:
        if (!active)
            return CKR_OPERATION_NOT_INITIALIZED;
        return updated ? CKR_OPERATION_ACTIVE : CKR_OK;
    case kPhaseUpdate:
    case kPhaseFinal:
    case kPhaseRecover:
        return active ? CKR_OK : CKR_OPERATION_NOT_INITIALIZED;
    default:
        return CKR_ARGUMENTS_BAD;
    }
}

CK_RV32 MechCtx_Activate(void* context, CK_U32 keyHandle, const CK_MECHANISM32* mechanism,
                         CK_U32 kind)
{
    if (context == nullptr || mechanism == nullptr)
        return CKR_ARGUMENTS_BAD;
    if (mechanism->pParameter == nullptr && mechanism->ulParameterLen != 0)
        return CKR_MECHANISM_PARAM_INVALID;
    // A cipher context's copy is never smaller than the block the engine
    // keeps its chaining value in; the clearing wipes that much.
    const CK_U32 minimum = kind == kOpEncrypt || kind == kOpDecrypt ? kCipherParameterBlock : 0;
    void* copy = nullptr;
    if (CK_RV32 rv = CopyParameter(*mechanism, minimum, &copy))
        return rv;
    const CK_MECHANISM32 recorded{mechanism->mechanism, copy, mechanism->ulParameterLen};
    switch (kind) {
    case kOpEncrypt:
    case kOpDecrypt: {
        auto& c = *static_cast<CipherContext*>(context);
        c.keyHandle = keyHandle;
        c.mechanism = recorded;
        c.updated = 0;
        c.pendingCount = 0;
        c.active = 1;
        return CKR_OK;
    }
    case kOpSign:
    case kOpVerify: {
        auto& c = *static_cast<SignContext*>(context);
        c.keyHandle = keyHandle;
        c.mechanism = recorded;
        c.updated = 0;
        c.active = 1;
        return CKR_OK;
    }
    case kOpDigest: {
        auto& c = *static_cast<DigestContext*>(context);
        c.mechanism = recorded;
        c.updated = 0;
        c.active = 1;
        return CKR_OK;
    }
    default:
        if (copy != nullptr) {
            backend::Cleanse(copy, mechanism->ulParameterLen);
            std::free(copy);
        }
        return CKR_ARGUMENTS_BAD;
    }
}

CK_RV32 MechInit(CK_U32 slotId, SessionRecord* session, void* context, CK_U32 keyHandle,
                 const CK_MECHANISM32* mechanism, CK_U32 kind)
{
    if (slotId == 0 || session == nullptr || context == nullptr || mechanism == nullptr)
        return CKR_ARGUMENTS_BAD;
    if (CK_RV32 rv = MechCtx_CheckState(context, kPhaseInit, kind))
        return rv;
    // A parameter that claims bytes it has not got is never read.
    if (mechanism->pParameter == nullptr && mechanism->ulParameterLen != 0)
        return CKR_MECHANISM_PARAM_INVALID;
    CK_RV32 rv = CKR_ARGUMENTS_BAD;
    switch (kind) {
    case kOpEncrypt:
    case kOpDecrypt:
        rv = MechInitCipher(slotId, session, context, keyHandle, mechanism, kind);
        break;
    case kOpSign:
    case kOpVerify:
        rv = MechInitSignVerify(slotId, session, context, keyHandle, mechanism, kind);
        break;
    case kOpDigest:
        rv = MechInitDigest(static_cast<DigestContext*>(context), mechanism);
        break;
    default:
        return rv;
    }
    rv = ConvertCryptLibErr(rv);
    // The context was inactive before: whatever a family started in it (a
    // keyed state, an embedded digest) goes with the failure.
    if (rv != CKR_OK)
        MechCtx_Clear(context, kind);
    return rv;
}
