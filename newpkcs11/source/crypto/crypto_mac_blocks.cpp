// The handler blocks of the HMAC and SSL 3.0 MAC families. Their running
// state lives in the engine area of the SignContext's embedded digest
// context: the keyed HMAC, or the digest of the SSL 3.0 construction. The
// MAC length is taken again from the context's copy of the parameter on
// every call.
#include "newpkcs11/source/crypto/crypto_families.h"
#include "newpkcs11/source/crypto/crypto_hmac.h"
#include "newpkcs11/source/crypto/crypto_key.h"
#include "newpkcs11/source/crypto/crypto_sslmac.h"

namespace {

// The cast is unchecked, so the caller must pass the SignContext of a sign or verify operation. A
// cipher context has no digest engine area to hold this state, which is why MechInitCipher refuses
// the HMAC family.
SignContext& Sign(void* context) { return *static_cast<SignContext*>(context); }

// A MAC key is a generic secret with a value. A key without CKA_VALUE has
// nothing to key the MAC with.
CK_RV32 CheckGenericSecret(const ObjectRecord* key, bool classToo)
{
    CK_U32 type = 0;
    // A key with no CKA_KEY_TYPE record gets the same refusal as one of another type.
    if (!Key_GetULong(key, CKA_KEY_TYPE, &type) || type != CKK_GENERIC_SECRET)
        return CKR_KEY_TYPE_INCONSISTENT;
    CK_U32 cls = 0;
    // Only the SSL 3.0 check asks for the class; HmacMechInit passes false, so an HMAC key's
    // CKA_CLASS is not looked at.
    if (classToo && (!Key_GetULong(key, CKA_CLASS, &cls) || cls != CKO_SECRET_KEY))
        return CKR_KEY_TYPE_INCONSISTENT;
    if (!Key_GetValue(key, CKA_VALUE).present)
        return CKR_KEY_TYPE_INCONSISTENT;
    return CKR_OK;
}

// ---- HMAC ----

CK_RV32 HmacMechSign(CK_U32, SessionRecord*, void* context, ObjectRecord*, uint8_t* out,
                     CK_U32* outLength, const uint8_t* data, CK_U32 dataLength)
{
    SignContext& c = Sign(context);
    CK_U32 macLength = 0;
    // The length comes first, so a refused parameter returns before the running HMAC is touched.
    if (CK_RV32 rv = HmacMech_MacLength(&c.mechanism, &macLength))
        return rv;
    return HmacMechSignState(c.digest.engine.hmac, macLength, out, outLength, data, dataLength);
}

// The output arguments are unnamed because an update only feeds data into the keyed state; neither
// the MAC length nor the key is needed here.
CK_RV32 HmacMechSignUpdate(CK_U32, SessionRecord*, void* context, ObjectRecord*, uint8_t*,
                           CK_U32*, const uint8_t* data, CK_U32 dataLength)
{
    return HmacMechUpdateState(Sign(context).digest.engine.hmac, data, dataLength);
}

CK_RV32 HmacMechVerify(CK_U32, SessionRecord*, void* context, ObjectRecord*, const uint8_t* data,
                       CK_U32 dataLength, const uint8_t* signature, CK_U32 signatureLength)
{
    SignContext& c = Sign(context);
    CK_U32 macLength = 0;
    if (CK_RV32 rv = HmacMech_MacLength(&c.mechanism, &macLength))
        return rv;
    return HmacMechVerifyState(c.digest.engine.hmac, macLength, data, dataLength, signature,
                               signatureLength);
}

// Same step as the signing update: the signature is ignored until HmacMechVerify runs as the final
// call.
CK_RV32 HmacMechVerifyUpdate(CK_U32, SessionRecord*, void* context, ObjectRecord*,
                             const uint8_t* data, CK_U32 dataLength, const uint8_t*, CK_U32)
{
    return HmacMechUpdateState(Sign(context).digest.engine.hmac, data, dataLength);
}

// ---- SSL 3.0 MAC ----

CK_RV32 SslMacLength(const SignContext& c, CK_U32* macLength)
{
    return SslMacMech_MacLength(&c.mechanism, macLength);
}

CK_RV32 SslMacMechSign(CK_U32, SessionRecord*, void* context, ObjectRecord* key, uint8_t* out,
                       CK_U32* outLength, const uint8_t* data, CK_U32 dataLength)
{
    SignContext& c = Sign(context);
    CK_U32 macLength = 0;
    if (CK_RV32 rv = SslMacLength(c, &macLength))
        return rv;
    // The key is read again on each call, since initialisation starts only the embedded digest and
    // puts no key bytes into it.
    const KeyValue k = Key_GetValue(key, CKA_VALUE);
    if (!k.present)
        return CKR_KEY_TYPE_INCONSISTENT;
    // The updated flag tells the state function whether K and pad1 are already in the digest. A
    // single-part call passes false; after two updates the final call passes true, as the second
    // update did.
    return SslMacMechSignState(c.digest.engine.digest, c.updated != 0, k.data, k.length,
                               macLength, out, outLength, data, dataLength);
}

CK_RV32 SslMacMechSignUpdate(CK_U32, SessionRecord*, void* context, ObjectRecord* key, uint8_t*,
                             CK_U32*, const uint8_t* data, CK_U32 dataLength)
{
    SignContext& c = Sign(context);
    const KeyValue k = Key_GetValue(key, CKA_VALUE);
    if (!k.present)
        return CKR_KEY_TYPE_INCONSISTENT;
    const CK_RV32 rv =
        SslMacMechUpdateState(c.digest.engine.digest, c.updated != 0, k.data, k.length, data,
                              dataLength);
    // Set only on success, so a failed first update does not claim that the key went in.
    // MechCtx_Activate resets it to 0 for the next operation.
    if (rv == CKR_OK)
        c.updated = 1;  // K and pad1 are in
    return rv;
}

CK_RV32 SslMacMechVerify(CK_U32, SessionRecord*, void* context, ObjectRecord* key,
                         const uint8_t* data, CK_U32 dataLength, const uint8_t* signature,
                         CK_U32 signatureLength)
{
    SignContext& c = Sign(context);
    CK_U32 macLength = 0;
    if (CK_RV32 rv = SslMacLength(c, &macLength))
        return rv;
    const KeyValue k = Key_GetValue(key, CKA_VALUE);
    if (!k.present)
        return CKR_KEY_TYPE_INCONSISTENT;
    return SslMacMechVerifyState(c.digest.engine.digest, c.updated != 0, k.data, k.length,
                                 macLength, data, dataLength, signature, signatureLength);
}

CK_RV32 SslMacMechVerifyUpdate(CK_U32 slotId, SessionRecord* session, void* context,
                               ObjectRecord* key, const uint8_t* data, CK_U32 dataLength,
                               const uint8_t*, CK_U32)
{
    // Shares the signing update, so the updated flag is kept the same way for verification.
    return SslMacMechSignUpdate(slotId, session, context, key, nullptr, nullptr, data,
                                dataLength);
}

}  // namespace

CK_RV32 HmacMechInit(CK_U32, SessionRecord*, void* context, ObjectRecord* key,
                     const CK_MECHANISM32* mechanism, CK_U32)
{
    if (context == nullptr || mechanism == nullptr)
        return CKR_ARGUMENTS_BAD;
    CK_U32 macLength = 0;
    // The caller's mechanism is read here because the context has no copy yet; MechCtx_Activate
    // records it after this function succeeds.
    if (CK_RV32 rv = HmacMech_MacLength(mechanism, &macLength))
        return rv;
    if (CK_RV32 rv = CheckGenericSecret(key, false))
        return rv;
    const KeyValue k = Key_GetValue(key, CKA_VALUE);
    // The value needs no second presence test, as CheckGenericSecret has refused a key without
    // one. Keying comes last, after the checks of parameter and key have passed.
    return HmacMechInitState(Sign(context).digest.engine.hmac, mechanism->mechanism, k.data,
                             k.length);
}

// Tests only, with no context to change: MechInitSignVerify calls this first and starts the
// embedded digest only if it returns CKR_OK.
CK_RV32 SslMacMechCheck(const CK_MECHANISM32* mechanism, const ObjectRecord* key)
{
    CK_U32 macLength = 0;
    // The length itself is dropped; the call is made for its refusal of a bad parameter.
    if (CK_RV32 rv = SslMacMech_MacLength(mechanism, &macLength))
        return rv;
    return CheckGenericSecret(key, true);
}

// Fills the init slot of the SSL 3.0 block, because Mech_GetHandlers rejects a block whose init is
// null. The real start is made by MechInitSignVerify.
CK_RV32 Mech_ReturnOk(CK_U32, SessionRecord*, void*, ObjectRecord*, const CK_MECHANISM32*, CK_U32)
{
    return CKR_OK;
}

// The entries are positional, so their order must follow the fields of MechHandlers.
const MechHandlers g_hmacHandlers{
    HmacMechInit,
    nullptr, nullptr, nullptr,  // encrypt
    nullptr, nullptr, nullptr,  // decrypt
    HmacMechSign,
    HmacMechSignUpdate,
    HmacMechSign,  // final: no new data
    HmacMechVerify,
    HmacMechVerifyUpdate,
    HmacMechVerify,  // final: no new data
    nullptr,
    nullptr,
};

const MechHandlers g_sslMacHandlers{
    Mech_ReturnOk,
    nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr,
    SslMacMechSign,
    SslMacMechSignUpdate,
    SslMacMechSign,
    SslMacMechVerify,
    SslMacMechVerifyUpdate,
    SslMacMechVerify,
    nullptr,
    nullptr,
};
