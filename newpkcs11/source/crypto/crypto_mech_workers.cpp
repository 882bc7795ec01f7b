// One worker per operation call: the state test, the key looked up again,
// and the family's handler for the operation.
#include "newpkcs11/source/crypto/crypto_mech.h"

#include "newpkcs11/source/crypto/crypto_digest.h"
#include "newpkcs11/source/misc/misc_result.h"
#include "newpkcs11/source/object/obj_object.h"

namespace {

// What every keyed operation needs of its context.
struct KeyedContext {
    // Untyped, so that cipher and sign contexts share one path; MechCtx_CheckState and the
    // handlers take it in this form.
    void* context;
    CK_U32 keyHandle;
    // Points into the context itself and is no copy, so it holds only as long as the context does.
    const CK_MECHANISM32* mechanism;
};

// Copies the handle and takes the mechanism's address, so the context is read here, before Prepare
// runs.
KeyedContext Keyed(CipherContext* c) { return {c, c->keyHandle, &c->mechanism}; }
KeyedContext Keyed(SignContext* c) { return {c, c->keyHandle, &c->mechanism}; }

// The key of this call (a token key read afresh, freed when `key` goes) and
// the family's handler block.
CK_RV32 Prepare(CK_U32 slotId, SessionRecord* session, const KeyedContext& c, CK_U32 phase,
                CK_U32 kind, ObjectLookup* key, MechHandlers* handlers)
{
    // The checks run from cheap to costly, and the first failure decides the code returned. Slot 0
    // is refused like a missing session.
    if (slotId == 0 || session == nullptr || c.context == nullptr)
        return CKR_ARGUMENTS_BAD;
    // The state comes before the key: a call in the wrong phase or of the wrong kind ends here
    // without a key lookup. CKR_OK is 0, so a non-zero rv is a failure.
    if (CK_RV32 rv = MechCtx_CheckState(c.context, phase, kind))
        return rv;
    if (CK_RV32 rv = Object_FromHandle(key, slotId, session, c.keyHandle))
        return rv;
    // The handler block is filled last, so callers may read it only after CKR_OK.
    return Mech_GetHandlers(c.mechanism, handlers);
}

// Shared path of the operations whose handler has the output shape. The pointer to member picks
// one entry of the family's block, for example &MechHandlers::encrypt for MechEncrypt, while phase
// and kind must name the same operation for the state test. The handler's code goes back
// unconverted; a worker that wants it mapped does so itself.
CK_RV32 RunOutput(CK_U32 slotId, SessionRecord* session, const KeyedContext& c, CK_U32 phase,
                  CK_U32 kind, MechOutputHandler MechHandlers::*slot, uint8_t* out,
                  CK_U32* outLength, const uint8_t* in, CK_U32 inLength)
{
    // Lives until the handler has returned. A token key is freed with it, so a handler must not
    // keep key.object in the context for a later call.
    ObjectLookup key;
    MechHandlers handlers;
    if (CK_RV32 rv = Prepare(slotId, session, c, phase, kind, &key, &handlers))
        return rv;
    // A null entry means that the family lacks this operation. State and key were tested before,
    // so their errors take precedence over CKR_MECHANISM_INVALID.
    MechOutputHandler handler = handlers.*slot;
    if (handler == nullptr)
        return CKR_MECHANISM_INVALID;
    return handler(slotId, session, c.context, key.object, out, outLength, in, inLength);
}

// Counterpart of RunOutput for handlers that take two read-only inputs and report their verdict
// through the return code alone. The kind is fixed to kOpVerify; verify-recover yields data and
// therefore goes through RunOutput.
CK_RV32 RunVerify(CK_U32 slotId, SessionRecord* session, const KeyedContext& c, CK_U32 phase,
                  MechVerifyHandler MechHandlers::*slot, const uint8_t* data, CK_U32 dataLength,
                  const uint8_t* signature, CK_U32 signatureLength)
{
    // As in RunOutput, the key must outlive the handler call and no longer.
    ObjectLookup key;
    MechHandlers handlers;
    if (CK_RV32 rv = Prepare(slotId, session, c, phase, kOpVerify, &key, &handlers))
        return rv;
    MechVerifyHandler handler = handlers.*slot;
    if (handler == nullptr)
        return CKR_MECHANISM_INVALID;
    return handler(slotId, session, c.context, key.object, data, dataLength, signature,
                   signatureLength);
}

}  // namespace

// The conversion wraps the whole run, so codes from Prepare pass through ConvertCryptLibErr as
// well as those of the handler.
CK_RV32 MechEncrypt(CK_U32 slotId, SessionRecord* session, CipherContext* context, uint8_t* out,
                    CK_U32* outLength, const uint8_t* in, CK_U32 inLength)
{
    return ConvertCryptLibErr(RunOutput(slotId, session, Keyed(context), kPhaseSingle, kOpEncrypt,
                                        &MechHandlers::encrypt, out, outLength, in, inLength));
}

CK_RV32 MechEncryptUpdate(CK_U32 slotId, SessionRecord* session, CipherContext* context,
                          uint8_t* out, CK_U32* outLength, const uint8_t* in, CK_U32 inLength)
{
    const CK_RV32 rv = RunOutput(slotId, session, Keyed(context), kPhaseUpdate, kOpEncrypt,
                                 &MechHandlers::encryptUpdate, out, outLength, in, inLength);
    // Set only after success: a failed update leaves the flag as it was. The context is known to
    // be usable here, since Prepare has accepted it.
    if (rv == CKR_OK)
        context->updated = 1;
    return rv;
}

CK_RV32 MechEncryptFinal(CK_U32 slotId, SessionRecord* session, CipherContext* context,
                         uint8_t* out, CK_U32* outLength)
{
    // A final call brings no input, so the handler gets null and 0 and has to work from what the
    // context holds.
    return RunOutput(slotId, session, Keyed(context), kPhaseFinal, kOpEncrypt,
                     &MechHandlers::encryptFinal, out, outLength, nullptr, 0);
}

CK_RV32 MechDecrypt(CK_U32 slotId, SessionRecord* session, CipherContext* context, uint8_t* out,
                    CK_U32* outLength, const uint8_t* in, CK_U32 inLength)
{
    // Same path as MechEncrypt; kOpDecrypt makes the state test refuse a context that was started
    // for another kind.
    return ConvertCryptLibErr(RunOutput(slotId, session, Keyed(context), kPhaseSingle, kOpDecrypt,
                                        &MechHandlers::decrypt, out, outLength, in, inLength));
}

CK_RV32 MechDecryptUpdate(CK_U32 slotId, SessionRecord* session, CipherContext* context,
                          uint8_t* out, CK_U32* outLength, const uint8_t* in, CK_U32 inLength)
{
    const CK_RV32 rv = RunOutput(slotId, session, Keyed(context), kPhaseUpdate, kOpDecrypt,
                                 &MechHandlers::decryptUpdate, out, outLength, in, inLength);
    // Same rule as in MechEncryptUpdate: only a successful part marks the context.
    if (rv == CKR_OK)
        context->updated = 1;
    return rv;
}

CK_RV32 MechDecryptFinal(CK_U32 slotId, SessionRecord* session, CipherContext* context,
                         uint8_t* out, CK_U32* outLength)
{
    // No input here either; a handler must accept null with length 0.
    return RunOutput(slotId, session, Keyed(context), kPhaseFinal, kOpDecrypt,
                     &MechHandlers::decryptFinal, out, outLength, nullptr, 0);
}

CK_RV32 MechSign(CK_U32 slotId, SessionRecord* session, SignContext* context, uint8_t* signature,
                 CK_U32* signatureLength, const uint8_t* data, CK_U32 dataLength)
{
    // The data to sign is the input and the signature the output. The handler's code is returned
    // as it is.
    return RunOutput(slotId, session, Keyed(context), kPhaseSingle, kOpSign, &MechHandlers::sign,
                     signature, signatureLength, data, dataLength);
}

CK_RV32 MechSignUpdate(CK_U32 slotId, SessionRecord* session, SignContext* context,
                       const uint8_t* part, CK_U32 partLength)
{
    // An update produces nothing, yet it uses the output shape, so both the output and its length
    // pointer are null. A signUpdate handler must not write through either of them. This worker
    // itself changes no flag in the context.
    return RunOutput(slotId, session, Keyed(context), kPhaseUpdate, kOpSign,
                     &MechHandlers::signUpdate, nullptr, nullptr, part, partLength);
}

CK_RV32 MechSignFinal(CK_U32 slotId, SessionRecord* session, SignContext* context,
                      uint8_t* signature, CK_U32* signatureLength)
{
    // The input is null and 0, as the data came through the updates; signatureLength is handed on
    // for the handler to read and set.
    return RunOutput(slotId, session, Keyed(context), kPhaseFinal, kOpSign,
                     &MechHandlers::signFinal, signature, signatureLength, nullptr, 0);
}

CK_RV32 MechVerify(CK_U32 slotId, SessionRecord* session, SignContext* context,
                   const uint8_t* data, CK_U32 dataLength, const uint8_t* signature,
                   CK_U32 signatureLength)
{
    // Both buffers are inputs here, and the signature's length is passed by value, not as an
    // in/out pointer.
    return RunVerify(slotId, session, Keyed(context), kPhaseSingle, &MechHandlers::verify, data,
                     dataLength, signature, signatureLength);
}

CK_RV32 MechVerifyUpdate(CK_U32 slotId, SessionRecord* session, SignContext* context,
                         const uint8_t* part, CK_U32 partLength)
{
    // The signature is not known until the final call, so the handler gets null and 0 in its
    // place.
    return RunVerify(slotId, session, Keyed(context), kPhaseUpdate, &MechHandlers::verifyUpdate,
                     part, partLength, nullptr, 0);
}

CK_RV32 MechVerifyFinal(CK_U32 slotId, SessionRecord* session, SignContext* context,
                        const uint8_t* signature, CK_U32 signatureLength)
{
    // The reverse of the update: the data slots are empty and only the signature is passed.
    return RunVerify(slotId, session, Keyed(context), kPhaseFinal, &MechHandlers::verifyFinal,
                     nullptr, 0, signature, signatureLength);
}

CK_RV32 MechSignRecover(CK_U32 slotId, SessionRecord* session, SignContext* context,
                        uint8_t* signature, CK_U32* signatureLength, const uint8_t* data,
                        CK_U32 dataLength)
{
    // The kind is the same kOpSign as for a plain signature; kPhaseRecover and the signRecover
    // entry are what set this call apart.
    return RunOutput(slotId, session, Keyed(context), kPhaseRecover, kOpSign,
                     &MechHandlers::signRecover, signature, signatureLength, data, dataLength);
}

CK_RV32 MechVerifyRecover(CK_U32 slotId, SessionRecord* session, SignContext* context,
                          uint8_t* data, CK_U32* dataLength, const uint8_t* signature,
                          CK_U32 signatureLength)
{
    // The roles are swapped against MechVerify: the signature is the input and the recovered data
    // the output, which is why an in/out dataLength is needed.
    return RunOutput(slotId, session, Keyed(context), kPhaseRecover, kOpVerify,
                     &MechHandlers::verifyRecover, data, dataLength, signature, signatureLength);
}

// The digest workers take no key: the running hash is the context's own.
CK_RV32 MechDigest(CK_U32 slotId, SessionRecord* session, DigestContext* context, uint8_t* digest,
                   CK_U32* digestLength, const uint8_t* data, CK_U32 dataLength)
{
    // Tested before the context is first read, since the mechanism below is taken from it.
    if (slotId == 0 || session == nullptr || context == nullptr)
        return CKR_ARGUMENTS_BAD;
    if (CK_RV32 rv = MechCtx_CheckState(context, kPhaseSingle, kOpDigest))
        return rv;
    // Only the return code counts: the lookup stops a context whose mechanism has no row in the
    // digest table. The row itself is not read.
    const DigestRow* row = nullptr;
    if (CK_RV32 rv = Mech_GetDigestTable(context->mechanism.mechanism, &row))
        return rv;
    // Hashes the data and delivers the digest in one step. MechDigestFinal calls the same function
    // with no data, so both end the running hash in the same way.
    return ConvertCryptLibErr(
        DigestMechDigestState(context->engine.digest, digest, digestLength, data, dataLength));
}

CK_RV32 MechDigestUpdate(CK_U32 slotId, SessionRecord* session, DigestContext* context,
                         const uint8_t* part, CK_U32 partLength)
{
    if (slotId == 0 || session == nullptr || context == nullptr)
        return CKR_ARGUMENTS_BAD;
    // kPhaseUpdate is what separates this test from those of the single and final calls on the
    // same context.
    if (CK_RV32 rv = MechCtx_CheckState(context, kPhaseUpdate, kOpDigest))
        return rv;
    const DigestRow* row = nullptr;
    if (CK_RV32 rv = Mech_GetDigestTable(context->mechanism.mechanism, &row))
        return rv;
    // Converted before the test below, so the flag follows the code that the caller sees.
    const CK_RV32 rv =
        ConvertCryptLibErr(DigestMechUpdateState(context->engine.digest, part, partLength));
    // A failed part does not count as an update.
    if (rv == CKR_OK)
        context->updated = 1;
    return rv;
}

CK_RV32 MechDigestFinal(CK_U32 slotId, SessionRecord* session, DigestContext* context,
                        uint8_t* digest, CK_U32* digestLength)
{
    if (slotId == 0 || session == nullptr || context == nullptr)
        return CKR_ARGUMENTS_BAD;
    if (CK_RV32 rv = MechCtx_CheckState(context, kPhaseFinal, kOpDigest))
        return rv;
    const DigestRow* row = nullptr;
    if (CK_RV32 rv = Mech_GetDigestTable(context->mechanism.mechanism, &row))
        return rv;
    // Null and 0 add nothing to the hash; the digest covers what the updates fed into this engine
    // state.
    return ConvertCryptLibErr(
        DigestMechDigestState(context->engine.digest, digest, digestLength, nullptr, 0));
}
