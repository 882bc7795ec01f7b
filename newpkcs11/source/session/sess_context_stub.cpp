/*
 * Ends a session operation by overwriting its context with a zeroed one, which reads as inactive;
 * kind alone decides which struct the untyped pointer is taken for.
 */
#include "newpkcs11/source/session/sess_context_stub.h"

CK_RV32 MechCtx_Clear(void* context, CK_U32 kind)
{
    if (context == nullptr)
        return CKR_FUNCTION_FAILED;
    switch (kind) {
    case kOpEncrypt:
    case kOpDecrypt:
        *static_cast<CipherContext*>(context) = CipherContext{};
        return CKR_OK;
    case kOpDigest:
        *static_cast<DigestContext*>(context) = DigestContext{};
        return CKR_OK;
    case kOpSign:
    case kOpVerify:
        *static_cast<SignContext*>(context) = SignContext{};
        return CKR_OK;
    default:
        return CKR_FUNCTION_FAILED;
    }
}
