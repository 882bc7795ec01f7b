// The call frame of every Cryptoki entry point.
//
// How to write an entry point (internal form, 32-bit values; the exported
// extern "C" wrapper in source/abi/ converts the native CK_ULONGs and calls it):
//
//     CK_RV32 C_Something(CK_U32 hSession, CK_BYTE* pData, CK_U32 ulDataLen)
//     {
//         P11_BEGIN(frame, "C_Something",
//                   "C_Something()->begin, [in]hSession: 0x%08X, [in]ulDataLen: %ld",
//                   static_cast<unsigned>(hSession), static_cast<long>(ulDataLen));
//         if (pData == nullptr)                          // early checks, if any
//             return frame.Fail(CKR_ARGUMENTS_BAD, "Argument error");
//         if (CK_RV32 rv = frame.CheckInitialized())     // 0x190, no message
//             return rv;
//         if (CK_RV32 rv = frame.LockSession(hSession))  // or frame.LockMutex()
//             return rv;
//         ... work with frame.Entry(), frame.SlotId(), frame.Session() ...
//         TRACE(LOG_INFO, "C_Something()->[out]*pulLen: %ld", ...);   // outputs
//         return frame.Return(rv);
//     }
//
// P11_BEGIN writes the level-1 begin trace and declares the frame. The frame's
// destructor releases what was taken in reverse order (device bracket, then
// the library mutex) and writes "<name>()->end, [ret]rv: 0x%08X" at level 1
// for CKR_OK, else level 3. Every check method records its failure as the
// result, so `return rv;` after one is right; everything else returns through
// Return() or Fail() (a return that skips them traces CKR_GENERAL_ERROR).
// SkipEndTrace() is for the few checks that return at once without it.
//
// Trace formats stay as given ("0x%08X" for handles and pointers, "%ld" for
// numbers); pass (unsigned) for %X and (long) for %ld.
#pragma once

#include "logger/source/Log.h"
#include "newpkcs11/p11_library.h"
#include "newpkcs11/source/p11_types.h"

#include <cstdint>

struct SlotEntry;
struct SessionRecord;

class P11Frame {
public:
    P11Frame(const char* name, const char* file, uint32_t line);
    ~P11Frame();
    P11Frame(const P11Frame&) = delete;
    P11Frame& operator=(const P11Frame&) = delete;

    // 0 or CKR_CRYPTOKI_NOT_INITIALIZED.
    CK_RV32 CheckInitialized();
    // Library mutex only. The library may have been finalised while the
    // call waited for the mutex: then nothing is held and the result is
    // CKR_CRYPTOKI_NOT_INITIALIZED.
    CK_RV32 LockMutex();
    // The same without that test, for C_Initialize and C_SetTokenInfo.
    CK_RV32 LockMutexOnly();
    // Library mutex and the device bracket of the session's slot, then the
    // session lookup: Entry(), SlotId() and Session() are set on success.
    CK_RV32 LockSession(CK_U32 hSession);
    // Session lookup under a mutex taken with LockMutex (calls that hold no
    // device bracket). errorText (may be NULL) is traced at level 3 on failure.
    CK_RV32 FindSession(CK_U32 hSession, const char* errorText = nullptr);

    // Records the result; Fail also traces errorText at level 3 (NULL: none).
    CK_RV32 Return(CK_RV32 rv);
    CK_RV32 Fail(CK_RV32 rv, const char* errorText = nullptr);
    void SkipEndTrace() { m_endTrace = false; }
    // Releases the locks now (reverse order); the destructor then has nothing
    // left to release.
    void Unlock();

    SlotEntry* Entry() const { return m_entry; }
    CK_U32 SlotId() const { return m_slotId; }
    SessionRecord* Session() const { return m_session; }
    CK_RV32 Result() const { return m_rv; }

private:
    const char* m_name;
    const char* m_file;
    uint32_t m_line;
    CK_RV32 m_rv = CKR_GENERAL_ERROR;
    bool m_endTrace = true;
    uint8_t m_mutexTaken = 0;
    uint8_t m_slotTaken = 0;
    CK_U32 m_lockedSlot = 0;
    SlotEntry* m_entry = nullptr;
    CK_U32 m_slotId = 0;
    SessionRecord* m_session = nullptr;
};

#define P11_BEGIN(frame, name, ...)    \
    TRACE(LOG_INFO, __VA_ARGS__);      \
    P11Frame frame((name), __FILE__, __LINE__)
