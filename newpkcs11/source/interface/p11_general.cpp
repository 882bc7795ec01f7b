// Library life cycle: C_Initialize, C_Finalize, C_GetInfo, C_GetFunctionList
// and the parallel-function stub.
#include "newpkcs11/global_func.h"
#include "newpkcs11/p11_frame.h"
#include "newpkcs11/source/interface/p11_entry.h"
#include "newpkcs11/source/session/sess_slot.h"
#include "pklib/source/pklib_new.h"

#include <cstring>

namespace p11 {

namespace {

// Copies text without its NUL into a field first filled with blanks.
void CopyBlankPadded(CK_UTF8CHAR* field, size_t fieldLen, const char* text)
{
    // Blanks go in first so that whatever the text does not reach stays padded: a 3-byte text in a
    // 32-byte field leaves 29 blanks.
    std::memset(field, ' ', fieldLen);
    const size_t n = std::strlen(text);
    // Text longer than the field is cut at fieldLen, and no NUL is written in either case, so
    // readers must go by the field's size.
    std::memcpy(field, text, n < fieldLen ? n : fieldLen);
}

}  // namespace

CK_RV32 C_Initialize(const CK_C_INITIALIZE_ARGS32* pInitArgs)
{
    P11_BEGIN(frame, "C_Initialize", "C_Initialize()->begin");
    // The mutex has to exist before the frame can lock it, so this step precedes all the others.
    if (!P11_CreateLibraryMutex()) {
        frame.SkipEndTrace();
        return frame.Return(CKR_MUTEX_BAD);
    }
    // The initialized check is left out here, since a library not yet initialized is the normal
    // case. The lock comes before the tests below so that two concurrent calls cannot both find
    // the library uninitialized.
    if (CK_RV32 rv = frame.LockMutexOnly())
        return rv;
    // The exit handler has shut the library down for good.
    if (P11_ProcessExiting())
        return frame.Fail(CKR_FUNCTION_FAILED, "Process is exiting");
    if (P11_IsInitialized())
        return frame.Fail(CKR_CRYPTOKI_ALREADY_INITIALIZED, "Library already initialized");
    if (pInitArgs != nullptr) {
        if (pInitArgs->pReserved != nullptr)
            return frame.Fail(CKR_ARGUMENTS_BAD, "Reserved param must be 0");
        // Each comparison adds 0 or 1, so given runs from 0 to 4. Create and destroy without lock
        // and unlock give 2 and are refused; only none or all four pass.
        const int given = (pInitArgs->CreateMutex != nullptr) +
                          (pInitArgs->DestroyMutex != nullptr) +
                          (pInitArgs->LockMutex != nullptr) + (pInitArgs->UnlockMutex != nullptr);
        if (given != 0 && given != 4)
            return frame.Fail(CKR_ARGUMENTS_BAD, "Mutex functions not complete");
        // Initialization starts an event thread further down, so a caller that forbids library
        // threads is turned away before anything is started.
        if (pInitArgs->flags & CKF_LIBRARY_CANT_CREATE_OS_THREADS)
            return frame.Fail(CKR_NEED_TO_CREATE_THREADS, "Can't create OS threads.... This is OK");
    }
    if (P11LibInit() != CKR_OK)
        return frame.Return(CKR_FUNCTION_FAILED);
    P11_RegisterExitHandler();
    // Set before the thread starts, so that it cannot meet a stop value left from an earlier run.
    g_endThread.store(kThreadRun);
    if (!P11_StartEventThread()) {
        // Leave nothing started behind: the next C_Initialize begins afresh.
        PKLib_Finalize();
        for (SlotEntry& entry : g_slotTable)
            P11_ClearSlotEntry(&entry);
        return frame.Return(CKR_FUNCTION_FAILED);
    }
    // Set last, once everything has started, so that a failed call leaves the library
    // uninitialized and can be repeated. fetch_or keeps the other flag bits.
    g_p11Flags.fetch_or(kP11Initialized);
    return frame.Return(CKR_OK);
}

CK_RV32 C_Finalize(void* pReserved)
{
    P11_BEGIN(frame, "C_Finalize", "C_Finalize()->begin");
    if (CK_RV32 rv = frame.CheckInitialized())
        return rv;
    if (pReserved != nullptr)
        return frame.Fail(CKR_ARGUMENTS_BAD, "Reserved param must be 0");
    return frame.Return(P11LibRelease());
}

CK_RV32 C_GetInfo(CK_INFO32* pInfo)
{
    P11_BEGIN(frame, "C_GetInfo", "C_GetInfo()->begin");
    if (pInfo == nullptr)
        return frame.Fail(CKR_ARGUMENTS_BAD, "Argument error");
    if (CK_RV32 rv = frame.CheckInitialized())
        return rv;
    if (CK_RV32 rv = frame.LockMutex())
        return rv;
    *pInfo = CK_INFO32{};
    pInfo->cryptokiVersion = CK_VERSION{2, 1};
    CopyBlankPadded(pInfo->manufacturerID, sizeof(pInfo->manufacturerID), P11_GetManufacturerId());
    pInfo->flags = 0;
    CopyBlankPadded(pInfo->libraryDescription, sizeof(pInfo->libraryDescription),
                    P11_GetLibraryDescription());
    pInfo->libraryVersion = CK_VERSION{1, 0};
    return frame.Return(CKR_OK);
}

CK_RV32 C_GetFunctionList(bool listGiven)
{
    P11_BEGIN(frame, "C_GetFunctionList", "C_GetFunctionList()->begin");
    return frame.Return(listGiven ? CKR_OK : CKR_ARGUMENTS_BAD);
}

// Uses no frame, so it neither traces nor locks and gives the same answer before C_Initialize.
CK_RV32 C_ParallelStub() { return CKR_FUNCTION_NOT_PARALLEL; }

}  // namespace p11
