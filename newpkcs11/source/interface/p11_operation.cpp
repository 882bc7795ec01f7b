#include "newpkcs11/source/interface/p11_operation.h"

#include "newpkcs11/p11_library.h"
#include "newpkcs11/source/crypto/crypto_context.h"
#include "newpkcs11/source/session/sess_session.h"

void* P11_SessionContext(SessionRecord* session, P11Context which, CK_U32* kind)
{
    if (session == nullptr)
        return nullptr;
    switch (which) {
    case P11Context::kEncrypt: *kind = kOpEncrypt; return &session->encrypt;
    case P11Context::kDecrypt: *kind = kOpDecrypt; return &session->decrypt;
    case P11Context::kDigest: *kind = kOpDigest; return &session->digest;
    case P11Context::kSign: *kind = kOpSign; return &session->sign;
    case P11Context::kVerify: *kind = kOpVerify; return &session->verify;
    case P11Context::kSignRecover: *kind = kOpSign; return &session->signRecover;
    case P11Context::kVerifyRecover: *kind = kOpVerify; return &session->verifyRecover;
    }
    return nullptr;
}

bool P11_OperationStays(P11Row row, CK_RV32 rv, bool lengthQuery, CK_U32 reported)
{
    switch (row) {
    case P11Row::kSinglePart:
        return rv == CKR_BUFFER_TOO_SMALL || (rv == CKR_OK && lengthQuery);
    case P11Row::kInputUpdate:
        return rv == CKR_OK;
    case P11Row::kVerification:
        return false;
    case P11Row::kOutputUpdate:
        return rv == CKR_OK || rv == CKR_BUFFER_TOO_SMALL;
    case P11Row::kFinalWithLength:
        // A query that reports nothing left to hand out has nothing to wait
        // for: it ends the operation.
        return rv == CKR_BUFFER_TOO_SMALL || (rv == CKR_OK && lengthQuery && reported != 0);
    }
    return false;
}

namespace {

void ClearContext(SessionRecord* session, P11Context which)
{
    CK_U32 kind = 0;
    if (void* context = P11_SessionContext(session, which, &kind))
        MechCtx_Clear(context, kind);
}

}  // namespace

void P11_EndOperation(CK_U32 hSession, P11Context which)
{
    uint8_t mutexTaken = 0;
    uint8_t slotTaken = 0;
    CK_U32 lockedSlot = 0;
    if (P11_LockMutexes(false, 0, &mutexTaken, &slotTaken, &lockedSlot) != CKR_OK)
        return;
    SessionRecord* session = nullptr;
    if (Session_FromHandle(hSession, nullptr, nullptr, &session) == CKR_OK)
        ClearContext(session, which);
    P11_UnlockMutexes(lockedSlot, mutexTaken, slotTaken);
}

P11Operation::~P11Operation()
{
    const CK_U32 reported = m_reportedLength != nullptr ? *m_reportedLength : 0;
    if (P11_OperationStays(m_row, m_frame.Result(), m_lengthQuery, reported))
        return;
    if (m_frame.Session() != nullptr) {
        ClearContext(m_frame.Session(), m_which);  // under the frame's locks
        return;
    }
    // The call ended before its lock, or the lock failed.
    P11_EndOperation(m_hSession, m_which);
}
