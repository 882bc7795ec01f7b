/*
 * Ends an operation by wiping and freeing what its context holds, so that the context can carry a
 * new one. The kind alone selects the cast, so it has to match the real type of the context; sign
 * and verify contexts also clear the digest context embedded in them.
 */
#include "newpkcs11/source/crypto/crypto_context.h"

#include "newpkcs11/source/crypto/backend/backend_buffer.h"

#include <cstdlib>

namespace {

// The parameter copy may hold an IV or MAC parameters: wiped, then freed.
void FreeParameter(CK_MECHANISM32& mechanism, CK_U32 copyLength)
{
    if (mechanism.pParameter != nullptr) {
        backend::Cleanse(mechanism.pParameter, copyLength);
        std::free(mechanism.pParameter);
    }
    // Resetting the pointer makes a second clear find nothing to free.
    mechanism = CK_MECHANISM32{};
}

void ClearDigest(DigestContext& context)
{
    FreeParameter(context.mechanism, context.mechanism.ulParameterLen);
    context.engine.digest.Release();
    context.engine.hmac.Release();
    context.updated = 0;
    context.active = 0;
}

}  // namespace

CK_RV32 MechCtx_Clear(void* context, CK_U32 kind)
{
    if (context == nullptr)
        return CKR_MECHANISM_INVALID;
    switch (kind) {
    case kOpEncrypt:
    case kOpDecrypt: {
        auto& c = *static_cast<CipherContext*>(context);
        // A cipher context's copy is at least the zeroed block it got when
        // the caller gave no parameter.
        const CK_U32 copyLength = c.mechanism.ulParameterLen > kCipherParameterBlock
                                      ? c.mechanism.ulParameterLen
                                      : kCipherParameterBlock;
        // When the caller gave no parameter, ulParameterLen stays 0 although the block may hold
        // the CBC chaining value: 0 gives 256 bytes to wipe, 300 gives 300.
        FreeParameter(c.mechanism, c.mechanism.pParameter != nullptr ? copyLength : 0);
        // All 16 bytes are wiped whatever pendingCount says, since input already used may remain.
        backend::Cleanse(c.pending, sizeof c.pending);
        c.pendingCount = 0;
        c.keyHandle = 0;
        c.updated = 0;
        c.active = 0;
        return CKR_OK;
    }
    case kOpDigest:
        ClearDigest(*static_cast<DigestContext*>(context));
        return CKR_OK;
    case kOpSign:
    case kOpVerify: {
        auto& c = *static_cast<SignContext*>(context);
        ClearDigest(c.digest);
        FreeParameter(c.mechanism, c.mechanism.ulParameterLen);
        c.keyHandle = 0;
        c.updated = 0;
        c.active = 0;
        return CKR_OK;
    }
    default:
        return CKR_MECHANISM_INVALID;
    }
}
