// Signatures and verification: not built yet. Every entry point follows the call frame and
// answers CKR_FUNCTION_NOT_SUPPORTED; the family's own file replaces this one.

#include "newpkcs11/p11_frame.h"
#include "newpkcs11/source/interface/p11_entry.h"
#include "newpkcs11/source/interface/p11_stub.h"

namespace p11 {

// This has the same signature as the definition in p11_sign.cpp, so only one of the two files can
// be linked; both together would define the function twice. The parameter left unnamed is not
// used.
CK_RV32 C_SignInit(CK_U32 hSession, CK_MECHANISM32* /*pMechanism*/, CK_U32 hKey)
{
    P11_BEGIN(frame, "C_SignInit", "C_SignInit()->begin, [in]hSession: 0x%08X, [in]hKey: 0x%08X",
              static_cast<unsigned>(hSession), static_cast<unsigned>(hKey));
    // The session is not looked up and no mutex is asked for here, so a zero or unknown handle
    // gets the same answer as a good one.
    return P11_StubResult(frame);
}

// ulDataLen keeps its name because the begin trace prints it; the pointers are neither read nor
// written.
CK_RV32 C_Sign(CK_U32 hSession, CK_BYTE* /*pData*/, CK_U32 ulDataLen, CK_BYTE* /*pSignature*/,
               CK_U32* /*pulSignatureLen*/)
{
    P11_BEGIN(frame, "C_Sign", "C_Sign()->begin, [in]hSession: 0x%08X, [in]ulDataLen: %ld",
              static_cast<unsigned>(hSession), static_cast<long>(ulDataLen));
    return P11_StubResult(frame);
}

// The trace labels the part length ulDataLen, the same text as the full C_SignUpdate prints.
CK_RV32 C_SignUpdate(CK_U32 hSession, CK_BYTE* /*pPart*/, CK_U32 ulPartLen)
{
    P11_BEGIN(frame, "C_SignUpdate",
              "C_SignUpdate()->begin, [in]hSession: 0x%08X, [in]ulDataLen: %ld",
              static_cast<unsigned>(hSession), static_cast<long>(ulPartLen));
    return P11_StubResult(frame);
}

// The length behind the last parameter is not written, so a caller asking for the signature size
// learns it from neither buffer nor length.
CK_RV32 C_SignFinal(CK_U32 hSession, CK_BYTE* /*pSignature*/, CK_U32* /*pulSignatureLen*/)
{
    P11_BEGIN(frame, "C_SignFinal", "C_SignFinal()->begin, [in]hSession: 0x%08X",
              static_cast<unsigned>(hSession));
    return P11_StubResult(frame);
}

// No context is set up, so nothing is left in the session for a later call to find.
CK_RV32 C_SignRecoverInit(CK_U32 hSession, CK_MECHANISM32* /*pMechanism*/, CK_U32 hKey)
{
    P11_BEGIN(frame, "C_SignRecoverInit",
              "C_SignRecoverInit()->begin, [in]hSession: 0x%08X, [in]hKey: 0x%08X",
              static_cast<unsigned>(hSession), static_cast<unsigned>(hKey));
    return P11_StubResult(frame);
}

// The answer doesn't depend on the arguments: NULL pointers are not told apart from good ones.
CK_RV32 C_SignRecover(CK_U32 hSession, CK_BYTE* /*pData*/, CK_U32 ulDataLen,
                      CK_BYTE* /*pSignature*/, CK_U32* /*pulSignatureLen*/)
{
    P11_BEGIN(frame, "C_SignRecover",
              "C_SignRecover()->begin, [in]hSession: 0x%08X, [in]ulDataLen: %ld",
              static_cast<unsigned>(hSession), static_cast<long>(ulDataLen));
    return P11_StubResult(frame);
}

// The mechanism is not examined, so even a NULL one gives the stub's answer and not
// CKR_MECHANISM_INVALID.
CK_RV32 C_VerifyInit(CK_U32 hSession, CK_MECHANISM32* /*pMechanism*/, CK_U32 hKey)
{
    P11_BEGIN(frame, "C_VerifyInit",
              "C_VerifyInit()->begin, [in]hSession: 0x%08X, [in]hKey: 0x%08X",
              static_cast<unsigned>(hSession), static_cast<unsigned>(hKey));
    return P11_StubResult(frame);
}

// The signature length is unnamed because this stub traces only the data length.
CK_RV32 C_Verify(CK_U32 hSession, CK_BYTE* /*pData*/, CK_U32 ulDataLen, CK_BYTE* /*pSignature*/,
                 CK_U32 /*ulSignatureLen*/)
{
    P11_BEGIN(frame, "C_Verify", "C_Verify()->begin, [in]hSession: 0x%08X, [in]ulDataLen: %ld",
              static_cast<unsigned>(hSession), static_cast<long>(ulDataLen));
    return P11_StubResult(frame);
}

// Parts are not gathered: each call gives the same answer, whatever came before it.
CK_RV32 C_VerifyUpdate(CK_U32 hSession, CK_BYTE* /*pPart*/, CK_U32 ulPartLen)
{
    P11_BEGIN(frame, "C_VerifyUpdate",
              "C_VerifyUpdate()->begin, [in]hSession: 0x%08X, [in]ulPartLen: %ld",
              static_cast<unsigned>(hSession), static_cast<long>(ulPartLen));
    return P11_StubResult(frame);
}

// The answer says nothing about the signature, neither that it matches nor that it differs.
CK_RV32 C_VerifyFinal(CK_U32 hSession, CK_BYTE* /*pSignature*/, CK_U32 ulSignatureLen)
{
    P11_BEGIN(frame, "C_VerifyFinal",
              "C_VerifyFinal()->begin, [in]hSession: 0x%08X, [in]ulSignatureLen: %ld",
              static_cast<unsigned>(hSession), static_cast<long>(ulSignatureLen));
    return P11_StubResult(frame);
}

// The key handle is only traced; a zero key is not refused here.
CK_RV32 C_VerifyRecoverInit(CK_U32 hSession, CK_MECHANISM32* /*pMechanism*/, CK_U32 hKey)
{
    P11_BEGIN(frame, "C_VerifyRecoverInit",
              "C_VerifyRecoverInit()->begin, [in]hSession: 0x%08X, [in]hKey: 0x%08X",
              static_cast<unsigned>(hSession), static_cast<unsigned>(hKey));
    return P11_StubResult(frame);
}

// No data is recovered, and the caller's data buffer and length stay as they were.
CK_RV32 C_VerifyRecover(CK_U32 hSession, CK_BYTE* /*pSignature*/, CK_U32 ulSignatureLen,
                        CK_BYTE* /*pData*/, CK_U32* /*pulDataLen*/)
{
    P11_BEGIN(frame, "C_VerifyRecover",
              "C_VerifyRecover()->begin, [in]hSession: 0x%08X, [in]ulSignatureLen: %ld",
              static_cast<unsigned>(hSession), static_cast<long>(ulSignatureLen));
    return P11_StubResult(frame);
}

}  // namespace p11
