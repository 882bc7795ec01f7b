// Sessions: C_OpenSession, C_CloseSession, C_CloseAllSessions,
// C_GetSessionInfo, C_GetOperationState and C_SetOperationState.
#include "newpkcs11/p11_frame.h"
#include "newpkcs11/source/interface/p11_entry.h"
#include "newpkcs11/source/session/sess_slot.h"

#include <new>

namespace p11 {

//   open      nobody logged in   user   security officer
//   R/W       2                  3      4
//   R/O       0                  1      refused (CKR_SESSION_READ_WRITE_SO_EXISTS)
CK_RV32 C_OpenSession(CK_U32 slotID, CK_U32 flags, void* pApplication, CK_NOTIFY Notify,
                      CK_U32* phSession)
{
    P11_BEGIN(frame, "C_OpenSession",
              "C_OpenSession()->begin, [in]slotID: %ld, [in]flags: %ld, [in]pApplication: 0x%08X",
              static_cast<long>(slotID), static_cast<long>(flags),
              static_cast<unsigned>(reinterpret_cast<uintptr_t>(pApplication)));
    // This test comes before the initialisation test, so a call without CKF_SERIAL_SESSION gets
    // CKR_SESSION_PARALLEL_NOT_SUPPORTED even when the library is not initialised.
    if ((flags & CKF_SERIAL_SESSION) == 0)
        return frame.Fail(CKR_SESSION_PARALLEL_NOT_SUPPORTED, "Session parallel not supported");
    if (CK_RV32 rv = frame.CheckInitialized())
        return rv;
    if (phSession == nullptr)
        return frame.Fail(CKR_ARGUMENTS_BAD, "Argument error");
    // The mutex is taken before the slot entry is looked up, so the login state read below still
    // holds when the new record joins the slot.
    if (CK_RV32 rv = frame.LockMutex())
        return rv;
    SlotEntry* entry = nullptr;
    CK_U32 index = 0;
    if (CK_RV32 rv = P11_GetSlotEntry(slotID, &entry, &index))
        return frame.Return(rv);
    const bool readWrite = (flags & CKF_RW_SESSION) != 0;
    if (!readWrite && Slot_HasSessionInState(entry, 1))
        return frame.Fail(CKR_SESSION_READ_WRITE_SO_EXISTS, "Session R/W SO exist");

    bool so = false;
    bool user = false;
    // Login belongs to the slot, not to one session: a session opened after a login starts in the
    // logged-in state at once, without a C_Login of its own.
    Slot_GetLoginState(entry, &so, &user);
    SessionPtr session(new (std::nothrow) SessionRecord());
    if (!session)
        return frame.Fail(CKR_HOST_MEMORY, "Host memory");
    // By the table above, with a user logged in an R/W session starts in state 3 and an R/O one in
    // state 1; with nobody logged in they start in 2 and 0.
    if (readWrite)
        session->state = so ? kStateRwSo : user ? kStateRwUser : kStateRwPublic;
    else
        session->state = user ? kStateRoUser : kStateRoPublic;
    session->application = pApplication;
    session->notify = Notify;

    CK_U32 number = 0;
    if (CK_RV32 rv = Slot_AllocateSessionHandle(entry, &number))
        return frame.Fail(rv, "Get new session handle error");
    // The handle joins the slot's table index with a number allocated within that slot, so the
    // slot can be told from the handle alone.
    const CK_U32 handle = Session_MakeHandle(index, number);
    session->handle = handle;
    session->flags = flags;
    session->slot = entry;
    // Every field has to be set before this line, because std::move gives the record up to the
    // slot. The local handle is kept for use afterwards, and *phSession is written only once the
    // add has succeeded.
    if (CK_RV32 rv = Slot_AddSession(entry, std::move(session)))
        return frame.Fail(rv, "Add session to list error");
    *phSession = handle;
    TRACE(LOG_INFO, "C_OpenSession()->[out]*phSession: 0x%08X", static_cast<unsigned>(handle));
    return frame.Return(CKR_OK);
}

CK_RV32 C_CloseSession(CK_U32 hSession)
{
    P11_BEGIN(frame, "C_CloseSession", "C_CloseSession()->begin, [in]hSession: 0x%08X",
              static_cast<unsigned>(hSession));
    if (CK_RV32 rv = frame.CheckInitialized())
        return rv;
    if (CK_RV32 rv = frame.LockMutex())
        return rv;
    if (CK_RV32 rv = frame.FindSession(hSession, "Get info from Session handle error"))
        return rv;
    SlotEntry* entry = frame.Entry();
    // The emptiness test below must follow the close. The cached PIN survives while another
    // session is open: with two sessions the first close keeps it and the second clears it.
    Slot_CloseSession(entry, hSession);
    if (entry->sessions.empty())
        P11_ClearCachedPin(entry);
    return frame.Return(CKR_OK);
}

CK_RV32 C_CloseAllSessions(CK_U32 slotID)
{
    P11_BEGIN(frame, "C_CloseAllSessions", "C_CloseAllSessions()->begin, [in]slotID: %ld",
              static_cast<long>(slotID));
    if (CK_RV32 rv = frame.CheckInitialized())
        return rv;
    // Slot IDs start at 1, so 0 is refused before the mutex is taken.
    if (slotID == 0)
        return frame.Return(CKR_SLOT_ID_INVALID);
    if (CK_RV32 rv = frame.LockMutex())
        return rv;
    SlotEntry* entry = nullptr;
    if (CK_RV32 rv = P11_GetSlotEntry(slotID, &entry, nullptr))
        return frame.Fail(rv, "Get info from slotid error");
    Slot_CloseAllSessions(entry);
    // No emptiness test is needed here, unlike in C_CloseSession, since the whole slot is being
    // closed.
    P11_ClearCachedPin(entry);
    return frame.Return(CKR_OK);
}

CK_RV32 C_GetSessionInfo(CK_U32 hSession, CK_SESSION_INFO32* pInfo)
{
    P11_BEGIN(frame, "C_GetSessionInfo", "C_GetSessionInfo()->begin, [in]hSession: 0x%08X",
              static_cast<unsigned>(hSession));
    if (CK_RV32 rv = frame.CheckInitialized())
        return rv;
    // LockSession's error is returned as it is; only an invalid handle gets the extra trace line.
    if (CK_RV32 rv = frame.LockSession(hSession)) {
        if (rv == CKR_SESSION_HANDLE_INVALID)
            TRACE(LOG_ERROR, "Get info from Session handle error");
        return rv;
    }
    if (pInfo == nullptr)
        return frame.Fail(CKR_ARGUMENTS_BAD, "Argument error");
    SessionSnapshot snapshot{};
    // The record is copied to a local first, so a failed copy leaves *pInfo untouched.
    if (CK_RV32 rv = Slot_CopySessionRecord(frame.Entry(), hSession, &snapshot))
        return frame.Fail(rv, "Get session info error");
    pInfo->slotID = frame.Entry()->slotId;
    pInfo->state = snapshot.state;
    pInfo->flags = snapshot.flags;
    pInfo->ulDeviceError = snapshot.deviceError;
    return frame.Return(CKR_OK);
}

CK_RV32 C_GetOperationState(CK_U32 /*hSession*/, CK_BYTE* /*pOperationState*/,
                            CK_U32* /*pulOperationStateLen*/)
{
    // There is no call frame here: neither the initialisation state nor the handle is looked at,
    // so the answer is the same before C_Initialize.
    TRACE(LOG_ERROR, "C_GetOperationState(), [ret]rv: 0x%08X",
          static_cast<unsigned>(CKR_FUNCTION_NOT_SUPPORTED));
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV32 C_SetOperationState(CK_U32 /*hSession*/, CK_BYTE* /*pOperationState*/,
                            CK_U32 /*ulOperationStateLen*/, CK_U32 /*hEncryptionKey*/,
                            CK_U32 /*hAuthenticationKey*/)
{
    TRACE(LOG_ERROR, "C_SetOperationState(), [ret]rv: 0x%08X",
          static_cast<unsigned>(CKR_FUNCTION_NOT_SUPPORTED));
    return CKR_FUNCTION_NOT_SUPPORTED;
}

}  // namespace p11
