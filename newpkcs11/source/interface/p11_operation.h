// The termination rules of the operation entry points: after its call an
// operation either stays active for the next call or is ended (its context
// cleared).
//
//   row            entry points                    stays active after
//   single-part    C_Digest, C_DigestFinal,        CKR_BUFFER_TOO_SMALL; a
//                  C_Sign, C_SignFinal,            length query (NULL output,
//                  C_SignRecover, C_VerifyRecover  CKR_OK)
//   input-update   C_DigestUpdate, C_DigestKey,    CKR_OK
//                  C_SignUpdate, C_VerifyUpdate
//   verification   C_Verify, C_VerifyFinal         never
//   output-update  C_EncryptUpdate,                CKR_OK; CKR_BUFFER_TOO_SMALL
//                  C_DecryptUpdate
//   final with     C_EncryptFinal, C_DecryptFinal  CKR_BUFFER_TOO_SMALL; a
//   length                                         length query reporting a
//                                                  length other than 0
//
// Every other outcome ends the operation, also an error found before the
// lock (not initialised, a NULL argument, a zero handle) or a failed lock:
// then the session is looked up under the library mutex alone and its
// context cleared there. Contexts are never touched without the mutex; when
// even that cannot be had, nothing is.
//
// Use: declare the P11Operation right after the frame, so that it applies
// the rule (from the frame's result) while the frame still holds the locks:
//
//     P11_BEGIN(frame, ...);
//     P11Operation op(frame, hSession, P11Context::kSign, P11Row::kSinglePart,
//                     pSignature == nullptr);
//     ... checks returning frame.Return(...) ...
//     if (CK_RV32 rv = frame.LockSession(hSession)) return rv;
//     rv = MechSign(frame.SlotId(), frame.Session(), &frame.Session()->sign, ...);
#pragma once

#include "newpkcs11/p11_frame.h"
#include "newpkcs11/source/p11_types.h"

enum class P11Context : uint8_t {
    kEncrypt,
    kDecrypt,
    kDigest,
    kSign,
    kVerify,
    kSignRecover,
    kVerifyRecover,
};

enum class P11Row : uint8_t {
    kSinglePart,
    kInputUpdate,
    kVerification,
    kOutputUpdate,
    kFinalWithLength,
};

// The context of a session and its kind for MechCtx_Clear and MechInit.
void* P11_SessionContext(SessionRecord* session, P11Context which, CK_U32* kind);

// Whether the operation stays active after a call of the row; `reported`
// is the length a final call reported.
bool P11_OperationStays(P11Row row, CK_RV32 rv, bool lengthQuery, CK_U32 reported = 0);

// Ends an operation from outside an entry point's locks: the session is
// looked up under the library mutex alone and its context cleared there.
// Nothing happens when the mutex cannot be had (the library was never
// initialised) or the handle names no open session. For a call refused
// before its entry point runs at all, such as a length the exported
// boundary cannot narrow.
void P11_EndOperation(CK_U32 hSession, P11Context which);

class P11Operation {
public:
    // `reportedLength` (final with length only; may be NULL) is the caller's
    // length place, read when the call ends.
    P11Operation(P11Frame& frame, CK_U32 hSession, P11Context which, P11Row row,
                 bool lengthQuery = false, const CK_U32* reportedLength = nullptr)
        : m_frame(frame), m_hSession(hSession), m_which(which), m_row(row),
          m_lengthQuery(lengthQuery), m_reportedLength(reportedLength)
    {
    }
    ~P11Operation();
    P11Operation(const P11Operation&) = delete;
    P11Operation& operator=(const P11Operation&) = delete;

private:
    P11Frame& m_frame;
    CK_U32 m_hSession;
    P11Context m_which;
    P11Row m_row;
    bool m_lengthQuery;
    const CK_U32* m_reportedLength;
};
