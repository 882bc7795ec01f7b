// Encryption and decryption on the session's two cipher contexts: the
// symmetric ciphers of the cipher engine and the raw RSA mechanisms. Traces
// carry lengths, never the data.
//
// The argument tests differ per function in their codes and in whether they
// come before or after the initialisation test; each function below lists
// its own in order.
#include "newpkcs11/global_func.h"
#include "newpkcs11/p11_frame.h"
#include "newpkcs11/source/crypto/crypto_mech.h"
#include "newpkcs11/source/interface/p11_entry.h"
#include "newpkcs11/source/interface/p11_operation.h"
#include "newpkcs11/source/session/sess_session.h"

namespace p11 {
namespace {

// Call it only after LockSession has succeeded, since it works on the frame's session. The cast
// holds for kEncrypt and kDecrypt, the two contexts this file asks for; the kind is not needed
// here and is dropped.
CipherContext* ContextOf(P11Frame& frame, P11Context which)
{
    CK_U32 kind = 0;
    return static_cast<CipherContext*>(P11_SessionContext(frame.Session(), which, &kind));
}

// After the lock: the mechanism table, then the initialisation proper. An
// initialisation ends no operation.
CK_RV32 StartOperation(P11Frame& frame, CK_U32 hSession, CK_MECHANISM32* pMechanism, CK_U32 hKey,
                       P11Context which)
{
    // Codes from LockSession and CheckInitialized are returned as they are, here and in the
    // functions below, while other results leave through the frame.
    if (CK_RV32 rv = frame.LockSession(hSession))
        return rv;
    if (CK_RV32 rv = Mech_IsSupported(pMechanism))
        return frame.Return(rv);
    // Context and kind come from the same call and go to MechInit together, so an encrypt context
    // cannot be started as a decryption by a mismatch here.
    CK_U32 kind = 0;
    void* context = P11_SessionContext(frame.Session(), which, &kind);
    return frame.Return(MechInit(frame.SlotId(), frame.Session(), context, hKey, pMechanism, kind));
}

}  // namespace

// The initialisation test comes first, then session, mechanism and key, each with its own code. A
// zero session together with a null mechanism gives CKR_SESSION_HANDLE_INVALID.
CK_RV32 C_EncryptInit(CK_U32 hSession, CK_MECHANISM32* pMechanism, CK_U32 hKey)
{
    P11_BEGIN(frame, "C_EncryptInit",
              "C_EncryptInit()->begin, [in]hSession: 0x%08X, [in]hKey: 0x%08X",
              static_cast<unsigned>(hSession), static_cast<unsigned>(hKey));
    // Runs before the null test below, so it is handed the pointer unchecked.
    P11_TraceMechanism("C_EncryptInit()", pMechanism);
    if (CK_RV32 rv = frame.CheckInitialized())
        return rv;
    if (hSession == 0)
        return frame.Return(CKR_SESSION_HANDLE_INVALID);
    if (pMechanism == nullptr)
        return frame.Return(CKR_MECHANISM_INVALID);
    if (hKey == 0)
        return frame.Return(CKR_KEY_HANDLE_INVALID);
    return StartOperation(frame, hSession, pMechanism, hKey, P11Context::kEncrypt);
}

CK_RV32 C_Encrypt(CK_U32 hSession, CK_BYTE* pData, CK_U32 ulDataLen, CK_BYTE* pEncryptedData,
                  CK_U32* pulEncryptedDataLen)
{
    P11_BEGIN(frame, "C_Encrypt", "C_Encrypt()->begin, [in]hSession: 0x%08X, [in]ulDataLen: %ld",
              static_cast<unsigned>(hSession), static_cast<long>(ulDataLen));
    // Built before the first test, so it is in scope on every return below, failed argument tests
    // included. Being declared after the frame, it is destroyed before it. The last argument tells
    // it that the caller passed no output buffer.
    P11Operation op(frame, hSession, P11Context::kEncrypt, P11Row::kSinglePart,
                    pEncryptedData == nullptr);
    if (CK_RV32 rv = frame.CheckInitialized())
        return rv;
    if (hSession == 0)
        return frame.Return(CKR_SESSION_HANDLE_INVALID);
    // A null output buffer is let through, and so is a length of 0 with a non-null data pointer;
    // both are left to MechEncrypt.
    if (pData == nullptr || pulEncryptedDataLen == nullptr)
        return frame.Return(CKR_ARGUMENTS_BAD);
    if (CK_RV32 rv = frame.LockSession(hSession))
        return rv;
    // The Mech functions take the output and its length before the input, the reverse of the C_
    // signatures. Swapping the two pairs could still compile, as the pointers have similar types.
    const CK_RV32 rv = MechEncrypt(frame.SlotId(), frame.Session(),
                                   ContextOf(frame, P11Context::kEncrypt), pEncryptedData,
                                   pulEncryptedDataLen, pData, ulDataLen);
    // The length is read back only after CKR_OK; the pointer was proved non-null by the test
    // above.
    if (rv == CKR_OK)
        TRACE(LOG_INFO, "C_Encrypt()->[out]*pulEncryptedDataLen: %ld",
              static_cast<long>(*pulEncryptedDataLen));
    return frame.Return(rv);
}

CK_RV32 C_EncryptUpdate(CK_U32 hSession, CK_BYTE* pPart, CK_U32 ulPartLen, CK_BYTE* pEncryptedPart,
                        CK_U32* pulEncryptedPartLen)
{
    P11_BEGIN(frame, "C_EncryptUpdate",
              "C_EncryptUpdate()->begin, [in]hSession: 0x%08X, [in]ulPartLen: %ld",
              static_cast<unsigned>(hSession), static_cast<long>(ulPartLen));
    // Unlike the single-part and final calls, an update does not tell the operation object whether
    // the output buffer is null.
    P11Operation op(frame, hSession, P11Context::kEncrypt, P11Row::kOutputUpdate);
    // Handle and pointers are tested before the library state, so a null pPart gives
    // CKR_ARGUMENTS_BAD even when the library is not initialised. C_Encrypt answers in the
    // opposite order.
    if (hSession == 0)
        return frame.Return(CKR_SESSION_HANDLE_INVALID);
    if (pPart == nullptr || pulEncryptedPartLen == nullptr)
        return frame.Return(CKR_ARGUMENTS_BAD);
    if (CK_RV32 rv = frame.CheckInitialized())
        return rv;
    if (CK_RV32 rv = frame.LockSession(hSession))
        return rv;
    const CK_RV32 rv = MechEncryptUpdate(frame.SlotId(), frame.Session(),
                                         ContextOf(frame, P11Context::kEncrypt), pEncryptedPart,
                                         pulEncryptedPartLen, pPart, ulPartLen);
    if (rv == CKR_OK)
        TRACE(LOG_INFO, "C_EncryptUpdate()->[out]*pulEncryptedPartLen: %ld",
              static_cast<long>(*pulEncryptedPartLen));
    return frame.Return(rv);
}

CK_RV32 C_EncryptFinal(CK_U32 hSession, CK_BYTE* pLastEncryptedPart,
                       CK_U32* pulLastEncryptedPartLen)
{
    P11_BEGIN(frame, "C_EncryptFinal", "C_EncryptFinal()->begin, [in]hSession: 0x%08X",
              static_cast<unsigned>(hSession));
    // The length pointer is handed over before it is tested, so it may still be null at this
    // point. The tests cannot simply move above this line, because their returns would then bypass
    // the operation object.
    P11Operation op(frame, hSession, P11Context::kEncrypt, P11Row::kFinalWithLength,
                    pLastEncryptedPart == nullptr, pulLastEncryptedPartLen);
    if (hSession == 0)
        return frame.Return(CKR_SESSION_HANDLE_INVALID);
    if (pulLastEncryptedPartLen == nullptr)
        return frame.Return(CKR_ARGUMENTS_BAD);
    if (CK_RV32 rv = frame.CheckInitialized())
        return rv;
    if (CK_RV32 rv = frame.LockSession(hSession))
        return rv;
    // There is no input left to pass: the call works on what the context holds from the earlier
    // updates.
    const CK_RV32 rv = MechEncryptFinal(frame.SlotId(), frame.Session(),
                                        ContextOf(frame, P11Context::kEncrypt), pLastEncryptedPart,
                                        pulLastEncryptedPartLen);
    if (rv == CKR_OK)
        TRACE(LOG_INFO, "C_EncryptFinal()->[out]*pulLastEncryptedPartLen: %ld",
              static_cast<long>(*pulLastEncryptedPartLen));
    return frame.Return(rv);
}

CK_RV32 C_DecryptInit(CK_U32 hSession, CK_MECHANISM32* pMechanism, CK_U32 hKey)
{
    P11_BEGIN(frame, "C_DecryptInit",
              "C_DecryptInit()->begin, [in]hSession: 0x%08X, [in]hKey: 0x%08X",
              static_cast<unsigned>(hSession), static_cast<unsigned>(hKey));
    P11_TraceMechanism("C_DecryptInit()", pMechanism);
    if (CK_RV32 rv = frame.CheckInitialized())
        return rv;
    // One code covers all three arguments, where C_EncryptInit has a separate code for each: hKey
    // 0 gives CKR_ARGUMENTS_BAD here and CKR_KEY_HANDLE_INVALID there.
    if (pMechanism == nullptr || hSession == 0 || hKey == 0)
        return frame.Return(CKR_ARGUMENTS_BAD);
    return StartOperation(frame, hSession, pMechanism, hKey, P11Context::kDecrypt);
}

CK_RV32 C_Decrypt(CK_U32 hSession, CK_BYTE* pEncryptedData, CK_U32 ulEncryptedDataLen,
                  CK_BYTE* pData, CK_U32* pulDataLen)
{
    P11_BEGIN(frame, "C_Decrypt",
              "C_Decrypt()->begin, [in]hSession: 0x%08X, [in]ulEncryptedDataLen: %ld",
              static_cast<unsigned>(hSession), static_cast<long>(ulEncryptedDataLen));
    P11Operation op(frame, hSession, P11Context::kDecrypt, P11Row::kSinglePart, pData == nullptr);
    // Comes before the initialisation test, the reverse of C_Encrypt, and a zero session counts as
    // a bad argument rather than an invalid handle. A null pData is not refused, since it marks a
    // length query.
    if (pEncryptedData == nullptr || hSession == 0 || pulDataLen == nullptr)
        return frame.Return(CKR_ARGUMENTS_BAD);
    if (CK_RV32 rv = frame.CheckInitialized())
        return rv;
    if (CK_RV32 rv = frame.LockSession(hSession))
        return rv;
    const CK_RV32 rv = MechDecrypt(frame.SlotId(), frame.Session(),
                                   ContextOf(frame, P11Context::kDecrypt), pData, pulDataLen,
                                   pEncryptedData, ulEncryptedDataLen);
    if (rv == CKR_OK)
        TRACE(LOG_INFO, "C_Decrypt()->[out]*pulDataLen: %ld", static_cast<long>(*pulDataLen));
    return frame.Return(rv);
}

CK_RV32 C_DecryptUpdate(CK_U32 hSession, CK_BYTE* pEncryptedPart, CK_U32 ulEncryptedPartLen,
                        CK_BYTE* pPart, CK_U32* pulPartLen)
{
    P11_BEGIN(frame, "C_DecryptUpdate",
              "C_DecryptUpdate()->begin, [in]hSession: 0x%08X, [in]ulEncryptedPartLen: %ld",
              static_cast<unsigned>(hSession), static_cast<long>(ulEncryptedPartLen));
    P11Operation op(frame, hSession, P11Context::kDecrypt, P11Row::kOutputUpdate);
    // As in C_Decrypt, a zero session gives CKR_ARGUMENTS_BAD; C_EncryptUpdate answers
    // CKR_SESSION_HANDLE_INVALID for it.
    if (pEncryptedPart == nullptr || hSession == 0 || pulPartLen == nullptr)
        return frame.Return(CKR_ARGUMENTS_BAD);
    if (CK_RV32 rv = frame.CheckInitialized())
        return rv;
    if (CK_RV32 rv = frame.LockSession(hSession))
        return rv;
    const CK_RV32 rv = MechDecryptUpdate(frame.SlotId(), frame.Session(),
                                         ContextOf(frame, P11Context::kDecrypt), pPart, pulPartLen,
                                         pEncryptedPart, ulEncryptedPartLen);
    // Failures leave through frame.Fail with a text of their own; the other functions here hand
    // the Mech result to frame.Return. The trace below is thus reached on success only.
    if (rv != CKR_OK)
        return frame.Fail(rv, "MechDecryptUpdate error!");
    TRACE(LOG_INFO, "C_DecryptUpdate()->[out]*pulPartLen: %ld", static_cast<long>(*pulPartLen));
    return frame.Return(rv);
}

CK_RV32 C_DecryptFinal(CK_U32 hSession, CK_BYTE* pLastPart, CK_U32* pulLastPartLen)
{
    P11_BEGIN(frame, "C_DecryptFinal", "C_DecryptFinal()->begin, [in]hSession: 0x%08X",
              static_cast<unsigned>(hSession));
    P11Operation op(frame, hSession, P11Context::kDecrypt, P11Row::kFinalWithLength,
                    pLastPart == nullptr, pulLastPartLen);
    // The length pointer is tested before the session, so with both missing the answer is
    // CKR_ARGUMENTS_BAD, while C_EncryptFinal reports the session first. A null pLastPart passes.
    if (pulLastPartLen == nullptr)
        return frame.Return(CKR_ARGUMENTS_BAD);
    if (hSession == 0)
        return frame.Return(CKR_SESSION_HANDLE_INVALID);
    if (CK_RV32 rv = frame.CheckInitialized())
        return rv;
    if (CK_RV32 rv = frame.LockSession(hSession))
        return rv;
    const CK_RV32 rv = MechDecryptFinal(frame.SlotId(), frame.Session(),
                                        ContextOf(frame, P11Context::kDecrypt), pLastPart,
                                        pulLastPartLen);
    if (rv == CKR_OK)
        TRACE(LOG_INFO, "C_DecryptFinal()->[out]*pulLastPartLen: %ld",
              static_cast<long>(*pulLastPartLen));
    return frame.Return(rv);
}

}  // namespace p11
