// Signatures and verification: the sign, verify, sign-recover and
// verify-recover operations on the session's four contexts of their own.
// Traces carry lengths, never the data or signatures.
#include "newpkcs11/global_func.h"
#include "newpkcs11/p11_frame.h"
#include "newpkcs11/source/crypto/crypto_mech.h"
#include "newpkcs11/source/interface/p11_entry.h"
#include "newpkcs11/source/interface/p11_operation.h"
#include "newpkcs11/source/session/sess_session.h"

namespace p11 {
namespace {

// The trace texts in which the four initialisations differ. C_SignInit passes NULL for both,
// C_SignRecoverInit sets both, and the two verify ones set only nullMechanism.
struct InitTexts {
    const char* nullMechanism;  // level-3 text for a NULL mechanism, or NULL
    const char* notInTable;     // level-3 text for a type not in the table, or NULL
};

// The initialisations after their begin trace: they end no operation.
CK_RV32 InitOperation(P11Frame& frame, const char* traceName, CK_U32 hSession,
                      CK_MECHANISM32* pMechanism, CK_U32 hKey, P11Context which,
                      const InitTexts& texts)
{
    // This runs ahead of the NULL test below, so pMechanism can still be NULL when it is passed
    // here.
    P11_TraceMechanism(traceName, pMechanism);
    if (CK_RV32 rv = frame.CheckInitialized())
        return rv;
    // The order of these tests decides the code when several arguments are bad: a zero session
    // with a NULL mechanism gives CKR_SESSION_HANDLE_INVALID, and a NULL mechanism with a zero key
    // gives CKR_MECHANISM_INVALID.
    if (hSession == 0)
        return frame.Return(CKR_SESSION_HANDLE_INVALID);
    if (pMechanism == nullptr)
        return frame.Fail(CKR_MECHANISM_INVALID, texts.nullMechanism);
    if (hKey == 0)
        return frame.Return(CKR_KEY_HANDLE_INVALID);
    if (CK_RV32 rv = frame.LockSession(hSession))
        return rv;
    // The mechanism is tested after the session is found, so an unknown session is reported ahead
    // of an unsupported mechanism.
    if (CK_RV32 rv = Mech_IsSupported(pMechanism))
        return frame.Fail(rv, texts.notInTable);
    CK_U32 kind = 0;
    // This call gives both the context selected by which and its kind. MechInit gets the two
    // together, which lets one function serve all four operations.
    void* context = P11_SessionContext(frame.Session(), which, &kind);
    return frame.Return(MechInit(frame.SlotId(), frame.Session(), context, hKey, pMechanism, kind));
}

// Fetches the context for the calls that follow an initialisation and drops the kind, which they
// don't need. Call it only after LockSession has succeeded, since it reads frame.Session(). The
// cast from void* is unchecked: which must name one of the sign or verify contexts.
SignContext* ContextOf(P11Frame& frame, P11Context which)
{
    CK_U32 kind = 0;
    return static_cast<SignContext*>(P11_SessionContext(frame.Session(), which, &kind));
}

}  // namespace

// Starts a signature in the kSign context, which C_Sign, C_SignUpdate and C_SignFinal then work
// on.
CK_RV32 C_SignInit(CK_U32 hSession, CK_MECHANISM32* pMechanism, CK_U32 hKey)
{
    P11_BEGIN(frame, "C_SignInit", "C_SignInit()->begin, [in]hSession: 0x%08X, [in]hKey: 0x%08X",
              static_cast<unsigned>(hSession), static_cast<unsigned>(hKey));
    return InitOperation(frame, "C_SignInit()", hSession, pMechanism, hKey, P11Context::kSign,
                         {nullptr, nullptr});
}

CK_RV32 C_Sign(CK_U32 hSession, CK_BYTE* pData, CK_U32 ulDataLen, CK_BYTE* pSignature,
               CK_U32* pulSignatureLen)
{
    P11_BEGIN(frame, "C_Sign", "C_Sign()->begin, [in]hSession: 0x%08X, [in]ulDataLen: %ld",
              static_cast<unsigned>(hSession), static_cast<long>(ulDataLen));
    // op is built before the first test, so the early returns below pass through its destructor
    // too. Being declared after frame, it is destroyed before it, once the return value has been
    // worked out. The last argument is true when the caller passes no signature buffer and asks
    // only for the length.
    P11Operation op(frame, hSession, P11Context::kSign, P11Row::kSinglePart, pSignature == nullptr);
    if (CK_RV32 rv = frame.CheckInitialized())
        return rv;
    // Unlike in C_SignUpdate, the pointers are tested before the handle: NULL data with a zero
    // session gives CKR_ARGUMENTS_BAD here. A NULL pSignature is let through, as it is the length
    // query.
    if (pData == nullptr || pulSignatureLen == nullptr)
        return frame.Return(CKR_ARGUMENTS_BAD);
    if (hSession == 0)
        return frame.Return(CKR_SESSION_HANDLE_INVALID);
    if (CK_RV32 rv = frame.LockSession(hSession))
        return rv;
    // MechSign takes the output pair first and the data pair last, the reverse of C_Sign's own
    // parameters. Both buffers are byte pointers, so the compiler would not notice a swap.
    const CK_RV32 rv = MechSign(frame.SlotId(), frame.Session(), ContextOf(frame, P11Context::kSign),
                                pSignature, pulSignatureLen, pData, ulDataLen);
    // The length is traced only on success, and also after a length query, where it is the size
    // the caller asked for.
    if (rv == CKR_OK)
        TRACE(LOG_INFO, "C_Sign()->[out]*pulSignatureLen: %ld", static_cast<long>(*pulSignatureLen));
    return frame.Return(rv);
}

// Feeds one part of the data into the kSign context; C_SignFinal produces the signature.
CK_RV32 C_SignUpdate(CK_U32 hSession, CK_BYTE* pPart, CK_U32 ulPartLen)
{
    P11_BEGIN(frame, "C_SignUpdate",
              "C_SignUpdate()->begin, [in]hSession: 0x%08X, [in]ulDataLen: %ld",
              static_cast<unsigned>(hSession), static_cast<long>(ulPartLen));
    // The row is kInputUpdate and no length-query argument is given, because an update returns no
    // output.
    P11Operation op(frame, hSession, P11Context::kSign, P11Row::kInputUpdate);
    if (CK_RV32 rv = frame.CheckInitialized())
        return rv;
    if (hSession == 0)
        return frame.Return(CKR_SESSION_HANDLE_INVALID);
    // A NULL part is refused even when its length is 0, while a non-NULL part of length 0 goes on
    // to MechSignUpdate.
    if (pPart == nullptr)
        return frame.Return(CKR_ARGUMENTS_BAD);
    if (CK_RV32 rv = frame.LockSession(hSession))
        return rv;
    SignContext* context = ContextOf(frame, P11Context::kSign);
    const CK_RV32 rv = MechSignUpdate(frame.SlotId(), frame.Session(), context, pPart, ulPartLen);
    // The context is marked only after a part has been accepted; on failure this function leaves
    // the mark as it was.
    if (rv == CKR_OK)
        context->updated = 1;
    return frame.Return(rv);
}

// Ends a multi-part signature. It takes no data: what is signed was gathered in the kSign context
// by C_SignUpdate.
CK_RV32 C_SignFinal(CK_U32 hSession, CK_BYTE* pSignature, CK_U32* pulSignatureLen)
{
    P11_BEGIN(frame, "C_SignFinal", "C_SignFinal()->begin, [in]hSession: 0x%08X",
              static_cast<unsigned>(hSession));
    // This uses the same row as C_Sign, since both return a signature and both can be asked for
    // its length alone with a NULL pSignature.
    P11Operation op(frame, hSession, P11Context::kSign, P11Row::kSinglePart, pSignature == nullptr);
    if (CK_RV32 rv = frame.CheckInitialized())
        return rv;
    if (hSession == 0)
        return frame.Return(CKR_SESSION_HANDLE_INVALID);
    if (pulSignatureLen == nullptr)
        return frame.Return(CKR_ARGUMENTS_BAD);
    if (CK_RV32 rv = frame.LockSession(hSession))
        return rv;
    // pSignature may be NULL here, but pulSignatureLen may not: it has been tested above and is
    // read again in the trace below.
    const CK_RV32 rv = MechSignFinal(frame.SlotId(), frame.Session(),
                                     ContextOf(frame, P11Context::kSign), pSignature,
                                     pulSignatureLen);
    if (rv == CKR_OK)
        TRACE(LOG_INFO, "C_SignFinal()->[out]*pulSignatureLen: %ld",
              static_cast<long>(*pulSignatureLen));
    return frame.Return(rv);
}

// Starts signing with recovery in the kSignRecover context, apart from kSign, so C_Sign does not
// see what is set up here.
CK_RV32 C_SignRecoverInit(CK_U32 hSession, CK_MECHANISM32* pMechanism, CK_U32 hKey)
{
    P11_BEGIN(frame, "C_SignRecoverInit",
              "C_SignRecoverInit()->begin, [in]hSession: 0x%08X, [in]hKey: 0x%08X",
              static_cast<unsigned>(hSession), static_cast<unsigned>(hKey));
    return InitOperation(frame, "C_SignRecoverInit()", hSession, pMechanism, hKey,
                         P11Context::kSignRecover, {"input Param error !", "Mechanism error  !"});
}

// Signs in a single call with data recovery; this file has no update or final step for the
// kSignRecover context.
CK_RV32 C_SignRecover(CK_U32 hSession, CK_BYTE* pData, CK_U32 ulDataLen, CK_BYTE* pSignature,
                      CK_U32* pulSignatureLen)
{
    P11_BEGIN(frame, "C_SignRecover",
              "C_SignRecover()->begin, [in]hSession: 0x%08X, [in]ulDataLen: %ld",
              static_cast<unsigned>(hSession), static_cast<long>(ulDataLen));
    // The context named here must be the one handed to MechSignRecover below, or op would track
    // another operation than the one that ran.
    P11Operation op(frame, hSession, P11Context::kSignRecover, P11Row::kSinglePart,
                    pSignature == nullptr);
    if (CK_RV32 rv = frame.CheckInitialized())
        return rv;
    if (hSession == 0)
        return frame.Return(CKR_SESSION_HANDLE_INVALID);
    if (pulSignatureLen == nullptr || pData == nullptr)
        return frame.Fail(CKR_ARGUMENTS_BAD, "input Param error !");
    if (CK_RV32 rv = frame.LockSession(hSession))
        return rv;
    // As in MechSign, the signature and its length come before the data.
    const CK_RV32 rv = MechSignRecover(frame.SlotId(), frame.Session(),
                                       ContextOf(frame, P11Context::kSignRecover), pSignature,
                                       pulSignatureLen, pData, ulDataLen);
    if (rv == CKR_OK)
        TRACE(LOG_INFO, "C_SignRecover()->[out]*pulSignatureLen: %ld",
              static_cast<long>(*pulSignatureLen));
    return frame.Return(rv);
}

// Starts a verification in the kVerify context, used by C_Verify, C_VerifyUpdate and
// C_VerifyFinal.
CK_RV32 C_VerifyInit(CK_U32 hSession, CK_MECHANISM32* pMechanism, CK_U32 hKey)
{
    P11_BEGIN(frame, "C_VerifyInit",
              "C_VerifyInit()->begin, [in]hSession: 0x%08X, [in]hKey: 0x%08X",
              static_cast<unsigned>(hSession), static_cast<unsigned>(hKey));
    return InitOperation(frame, "C_VerifyInit()", hSession, pMechanism, hKey, P11Context::kVerify,
                         {"input Param error !", nullptr});
}

// Checks a whole signature in one call. The signature is input here, so its length is passed by
// value and there is no length query.
CK_RV32 C_Verify(CK_U32 hSession, CK_BYTE* pData, CK_U32 ulDataLen, CK_BYTE* pSignature,
                 CK_U32 ulSignatureLen)
{
    P11_BEGIN(frame, "C_Verify", "C_Verify()->begin, [in]hSession: 0x%08X, [in]ulDataLen: %ld",
              static_cast<unsigned>(hSession), static_cast<long>(ulDataLen));
    TRACE(LOG_INFO, "C_Verify()->[in]ulSignatureLen: %ld", static_cast<long>(ulSignatureLen));
    // The kVerification row takes no length-query argument: each call is a real attempt at
    // verifying.
    P11Operation op(frame, hSession, P11Context::kVerify, P11Row::kVerification);
    if (CK_RV32 rv = frame.CheckInitialized())
        return rv;
    if (pData == nullptr || pSignature == nullptr)
        return frame.Return(CKR_ARGUMENTS_BAD);
    if (CK_RV32 rv = frame.LockSession(hSession))
        return rv;
    // Here the data pair comes first and the signature pair last, the opposite of MechSign.
    return frame.Return(MechVerify(frame.SlotId(), frame.Session(),
                                   ContextOf(frame, P11Context::kVerify), pData, ulDataLen,
                                   pSignature, ulSignatureLen));
}

// Feeds one part of the data into the kVerify context, for C_VerifyFinal to check against the
// signature.
CK_RV32 C_VerifyUpdate(CK_U32 hSession, CK_BYTE* pPart, CK_U32 ulPartLen)
{
    P11_BEGIN(frame, "C_VerifyUpdate",
              "C_VerifyUpdate()->begin, [in]hSession: 0x%08X, [in]ulPartLen: %ld",
              static_cast<unsigned>(hSession), static_cast<long>(ulPartLen));
    P11Operation op(frame, hSession, P11Context::kVerify, P11Row::kInputUpdate);
    if (CK_RV32 rv = frame.CheckInitialized())
        return rv;
    if (hSession == 0)
        return frame.Return(CKR_SESSION_HANDLE_INVALID);
    if (pPart == nullptr)
        return frame.Return(CKR_ARGUMENTS_BAD);
    if (CK_RV32 rv = frame.LockSession(hSession))
        return rv;
    SignContext* context = ContextOf(frame, P11Context::kVerify);
    const CK_RV32 rv = MechVerifyUpdate(frame.SlotId(), frame.Session(), context, pPart, ulPartLen);
    // As in C_SignUpdate, only an accepted part marks the context.
    if (rv == CKR_OK)
        context->updated = 1;
    return frame.Return(rv);
}

// Compares the signature with the data gathered by C_VerifyUpdate; the outcome is the return code
// alone.
CK_RV32 C_VerifyFinal(CK_U32 hSession, CK_BYTE* pSignature, CK_U32 ulSignatureLen)
{
    P11_BEGIN(frame, "C_VerifyFinal",
              "C_VerifyFinal()->begin, [in]hSession: 0x%08X, [in]ulSignatureLen: %ld",
              static_cast<unsigned>(hSession), static_cast<long>(ulSignatureLen));
    P11Operation op(frame, hSession, P11Context::kVerify, P11Row::kVerification);
    if (CK_RV32 rv = frame.CheckInitialized())
        return rv;
    if (hSession == 0)
        return frame.Return(CKR_SESSION_HANDLE_INVALID);
    if (pSignature == nullptr)
        return frame.Return(CKR_ARGUMENTS_BAD);
    if (CK_RV32 rv = frame.LockSession(hSession))
        return rv;
    return frame.Return(MechVerifyFinal(frame.SlotId(), frame.Session(),
                                        ContextOf(frame, P11Context::kVerify), pSignature,
                                        ulSignatureLen));
}

// Starts a verification that gives the signed data back, in the kVerifyRecover context that
// C_VerifyRecover uses.
CK_RV32 C_VerifyRecoverInit(CK_U32 hSession, CK_MECHANISM32* pMechanism, CK_U32 hKey)
{
    P11_BEGIN(frame, "C_VerifyRecoverInit",
              "C_VerifyRecoverInit()->begin, [in]hSession: 0x%08X, [in]hKey: 0x%08X",
              static_cast<unsigned>(hSession), static_cast<unsigned>(hKey));
    return InitOperation(frame, "C_VerifyRecoverInit()", hSession, pMechanism, hKey,
                         P11Context::kVerifyRecover, {"input Param error !", nullptr});
}

// The signature is the input and the data the output, so the roles of the two buffers are the
// reverse of those in C_SignRecover.
CK_RV32 C_VerifyRecover(CK_U32 hSession, CK_BYTE* pSignature, CK_U32 ulSignatureLen,
                        CK_BYTE* pData, CK_U32* pulDataLen)
{
    P11_BEGIN(frame, "C_VerifyRecover",
              "C_VerifyRecover()->begin, [in]hSession: 0x%08X, [in]ulSignatureLen: %ld",
              static_cast<unsigned>(hSession), static_cast<long>(ulSignatureLen));
    // The length query hangs on pData here, not on the signature: a NULL pData asks only how long
    // the recovered data is.
    P11Operation op(frame, hSession, P11Context::kVerifyRecover, P11Row::kSinglePart,
                    pData == nullptr);
    if (CK_RV32 rv = frame.CheckInitialized())
        return rv;
    if (hSession == 0)
        return frame.Return(CKR_SESSION_HANDLE_INVALID);
    if (pSignature == nullptr || pulDataLen == nullptr)
        return frame.Return(CKR_ARGUMENTS_BAD);
    if (CK_RV32 rv = frame.LockSession(hSession))
        return rv;
    // The output pair goes first again, which here means the data and its length.
    return frame.Return(MechVerifyRecover(frame.SlotId(), frame.Session(),
                                          ContextOf(frame, P11Context::kVerifyRecover), pData,
                                          pulDataLen, pSignature, ulSignatureLen));
}

}  // namespace p11
