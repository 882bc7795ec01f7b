/*
 * Holds the locks, session lookup and result of one call, so that its exits release and trace
 * alike. The locking methods note what they took in two flags, which Unlock passes back to the
 * library. Failing checks go through Return, which stores the code that the destructor traces.
 */
#include "newpkcs11/p11_frame.h"

#include "newpkcs11/source/session/sess_slot.h"

P11Frame::P11Frame(const char* name, const char* file, uint32_t line)
    : m_name(name), m_file(file), m_line(line)
{
}

P11Frame::~P11Frame()
{
    // Released before the end trace, so other calls need not wait while it is written.
    Unlock();
    if (m_endTrace)
        Log_Trace(m_rv == CKR_OK ? LOG_INFO : LOG_ERROR, m_file, m_line,
                  "%s()->end, [ret]rv: 0x%08X", m_name, static_cast<unsigned>(m_rv));
}

CK_RV32 P11Frame::CheckInitialized()
{
    if (P11_IsInitialized())
        return CKR_OK;
    return Return(CKR_CRYPTOKI_NOT_INITIALIZED);
}

CK_RV32 P11Frame::LockMutexOnly()
{
    const CK_RV32 rv = P11_LockMutexes(false, 0, &m_mutexTaken, &m_slotTaken, &m_lockedSlot);
    return rv == CKR_OK ? CKR_OK : Return(rv);
}

CK_RV32 P11Frame::LockMutex()
{
    if (CK_RV32 rv = LockMutexOnly())
        return rv;
    // P11LibRelease clears the flag while holding this mutex, so a test made before the wait could
    // be out of date.
    if (P11_IsInitialized())
        return CKR_OK;
    Unlock();
    return Return(CKR_CRYPTOKI_NOT_INITIALIZED);
}

CK_RV32 P11Frame::LockSession(CK_U32 hSession)
{
    // Nothing changes the sessions while the mutex is held: the lookup the
    // lock made for the bracket is the call's.
    const CK_RV32 rv = P11_LockMutexes(true, hSession, &m_mutexTaken, &m_slotTaken, &m_lockedSlot,
                                       &m_entry, &m_session);
    if (rv != CKR_OK) {
        // The lookup may have succeeded before the device bracket failed; its pointers must not
        // outlive the mutex that guarded them.
        m_entry = nullptr;
        m_session = nullptr;
        return Return(rv);
    }
    m_slotId = m_lockedSlot;
    return CKR_OK;
}

CK_RV32 P11Frame::FindSession(CK_U32 hSession, const char* errorText)
{
    const CK_RV32 rv = Session_FromHandle(hSession, &m_entry, &m_slotId, &m_session);
    return rv == CKR_OK ? CKR_OK : Fail(rv, errorText);
}

CK_RV32 P11Frame::Return(CK_RV32 rv)
{
    m_rv = rv;
    return rv;
}

CK_RV32 P11Frame::Fail(CK_RV32 rv, const char* errorText)
{
    if (errorText != nullptr)
        Log_Trace(LOG_ERROR, m_file, m_line, "%s", errorText);
    return Return(rv);
}

void P11Frame::Unlock()
{
    P11_UnlockMutexes(m_lockedSlot, m_mutexTaken, m_slotTaken);
    // With both flags cleared, a second call, such as the destructor's, releases nothing twice.
    m_mutexTaken = 0;
    m_slotTaken = 0;
}
