// Digests: C_DigestInit, C_Digest, C_DigestUpdate, C_DigestKey and
// C_DigestFinal on the session's digest context. No digest function tests
// the session handle itself: a zero or unknown one fails in the lock.
// Traces carry lengths, never the data.
#include "newpkcs11/global_func.h"
#include "newpkcs11/p11_frame.h"
#include "newpkcs11/source/crypto/crypto_key.h"
#include "newpkcs11/source/crypto/crypto_mech.h"
#include "newpkcs11/source/interface/p11_entry.h"
#include "newpkcs11/source/interface/p11_operation.h"
#include "newpkcs11/source/object/obj_object.h"
#include "newpkcs11/source/session/sess_session.h"

namespace p11 {

CK_RV32 C_DigestInit(CK_U32 hSession, CK_MECHANISM32* pMechanism)
{
    P11_BEGIN(frame, "C_DigestInit", "C_DigestInit()->begin, [in]hSession: 0x%08X",
              static_cast<unsigned>(hSession));
    P11_TraceMechanism("C_DigestInit()", pMechanism);
    if (CK_RV32 rv = frame.CheckInitialized())
        return rv;
    if (pMechanism == nullptr)
        return frame.Return(CKR_MECHANISM_INVALID);
    if (CK_RV32 rv = frame.LockSession(hSession))
        return rv;
    if (CK_RV32 rv = Mech_IsSupported(pMechanism))
        return frame.Return(rv);
    SessionRecord* session = frame.Session();
    if (CK_RV32 rv = MechInit(frame.SlotId(), session, &session->digest, 0, pMechanism, kOpDigest))
        return frame.Fail(rv, "Digeset Init fail error");
    return frame.Return(CKR_OK);
}

CK_RV32 C_Digest(CK_U32 hSession, CK_BYTE* pData, CK_U32 ulDataLen, CK_BYTE* pDigest,
                 CK_U32* pulDigestLen)
{
    P11_BEGIN(frame, "C_Digest", "C_Digest()->begin, [in]hSession: 0x%08X, [in]ulDataLen: %ld",
              static_cast<unsigned>(hSession), static_cast<long>(ulDataLen));
    P11Operation op(frame, hSession, P11Context::kDigest, P11Row::kSinglePart, pDigest == nullptr);
    if (CK_RV32 rv = frame.CheckInitialized())
        return rv;
    if (pData == nullptr || pulDigestLen == nullptr)
        return frame.Return(CKR_ARGUMENTS_BAD);
    if (CK_RV32 rv = frame.LockSession(hSession))
        return rv;
    SessionRecord* session = frame.Session();
    const CK_RV32 rv =
        MechDigest(frame.SlotId(), session, &session->digest, pDigest, pulDigestLen, pData, ulDataLen);
    if (rv == CKR_OK)
        TRACE(LOG_INFO, "C_Digest()->[out]*pulDigestLen: %ld", static_cast<long>(*pulDigestLen));
    return frame.Return(rv);
}

CK_RV32 C_DigestUpdate(CK_U32 hSession, CK_BYTE* pPart, CK_U32 ulPartLen)
{
    P11_BEGIN(frame, "C_DigestUpdate",
              "C_DigestUpdate()->begin, [in]hSession: 0x%08X, [in]ulPartLen: %ld",
              static_cast<unsigned>(hSession), static_cast<long>(ulPartLen));
    P11Operation op(frame, hSession, P11Context::kDigest, P11Row::kInputUpdate);
    if (CK_RV32 rv = frame.CheckInitialized())
        return rv;
    // An empty part may come without a buffer.
    if (pPart == nullptr && ulPartLen != 0)
        return frame.Return(CKR_ARGUMENTS_BAD);
    if (CK_RV32 rv = frame.LockSession(hSession))
        return rv;
    SessionRecord* session = frame.Session();
    return frame.Return(
        MechDigestUpdate(frame.SlotId(), session, &session->digest, pPart, ulPartLen));
}

//   the object                                   result
//   not found, or not the session's to use      the lookup's code
//   not a secret key, or without CKA_VALUE      CKR_KEY_INDIGESTIBLE
//   a secret key with a value                   its value digested
// The key is tested before the digest's state, so without an active digest
// a bad key answers CKR_KEY_INDIGESTIBLE and a good one
// CKR_OPERATION_NOT_INITIALIZED.
CK_RV32 C_DigestKey(CK_U32 hSession, CK_U32 hKey)
{
    P11_BEGIN(frame, "C_DigestKey", "C_DigestKey()->begin, [in]hSession: 0x%08X, [in]hKey: 0x%08X",
              static_cast<unsigned>(hSession), static_cast<unsigned>(hKey));
    P11Operation op(frame, hSession, P11Context::kDigest, P11Row::kInputUpdate);
    if (hKey == 0)
        return frame.Return(CKR_KEY_HANDLE_INVALID);
    if (CK_RV32 rv = frame.CheckInitialized())
        return rv;
    if (CK_RV32 rv = frame.LockSession(hSession))
        return rv;
    SessionRecord* session = frame.Session();
    ObjectLookup key;
    if (CK_RV32 rv = Object_FromHandle(&key, frame.SlotId(), session, hKey))
        return frame.Return(rv);
    CK_U32 cls = 0;
    const KeyValue value = Key_GetValue(key.object, CKA_VALUE);
    if (!Key_GetULong(key.object, CKA_CLASS, &cls) || cls != CKO_SECRET_KEY || !value.present)
        return frame.Return(CKR_KEY_INDIGESTIBLE);
    return frame.Return(
        MechDigestUpdate(frame.SlotId(), session, &session->digest, value.data, value.length));
}

CK_RV32 C_DigestFinal(CK_U32 hSession, CK_BYTE* pDigest, CK_U32* pulDigestLen)
{
    P11_BEGIN(frame, "C_DigestFinal", "C_DigestFinal()->begin, [in]hSession: 0x%08X",
              static_cast<unsigned>(hSession));
    P11Operation op(frame, hSession, P11Context::kDigest, P11Row::kSinglePart, pDigest == nullptr);
    if (pulDigestLen == nullptr)
        return frame.Return(CKR_ARGUMENTS_BAD);
    if (CK_RV32 rv = frame.CheckInitialized())
        return rv;
    if (CK_RV32 rv = frame.LockSession(hSession))
        return rv;
    SessionRecord* session = frame.Session();
    const CK_RV32 rv =
        MechDigestFinal(frame.SlotId(), session, &session->digest, pDigest, pulDigestLen);
    if (rv == CKR_OK)
        TRACE(LOG_INFO, "C_DigestFinal()->[out]*pulDigestLen: %ld", static_cast<long>(*pulDigestLen));
    return frame.Return(rv);
}

}  // namespace p11
