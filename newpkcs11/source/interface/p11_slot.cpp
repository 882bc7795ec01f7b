// Slots: C_GetSlotList, C_GetSlotInfo and C_WaitForSlotEvent.
#include "newpkcs11/p11_frame.h"
#include "newpkcs11/source/interface/p11_entry.h"
#include "newpkcs11/source/session/sess_slot.h"
#include "pklib/source/pklib_new.h"
#include "pklib/source/pklib_token.h"

#include <cstring>

namespace p11 {

namespace {

// Each pass of the blocking wait sleeps this long once, then kBlockEntrySleepMs for each entry
// without an event. Four idle entries, for example, would make a pass of about 50 + 4 * 10 = 90
// ms.
constexpr uint32_t kBlockFirstSleepMs = 50;
constexpr uint32_t kBlockEntrySleepMs = 10;

// The high byte is the major version and the low byte the minor: 0x0203 becomes 2.3.
CK_VERSION VersionFromWord(uint16_t word)
{
    return CK_VERSION{static_cast<CK_BYTE>(word >> 8), static_cast<CK_BYTE>(word & 0xFF)};
}

// Takes the first pending event (slot 1 first) and clears it in one atomic
// step, so an event that arrives meanwhile is never lost.
bool TakeSlotEvent(CK_U32* pSlot)
{
    for (CK_U32 i = 0; i < kSlotCount; ++i) {
        if (g_slotTable[i].slotEvent.exchange(kSlotEventNone) != kSlotEventNone) {
            *pSlot = i + 1;
            return true;
        }
    }
    // *pSlot is left untouched when nothing is pending.
    return false;
}

// A single look that doesn't sleep or take the mutex; the atomic exchange in TakeSlotEvent keeps
// two callers from getting the same event.
CK_RV32 P11_PollSlotEvent(CK_U32* pSlot)
{
    if (!P11_IsInitialized())
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    return TakeSlotEvent(pSlot) ? CKR_OK : CKR_NO_EVENT;
}

// Reports only while holding the library mutex, and only while initialised:
// C_Finalize clears the entries under the same mutex.
CK_RV32 P11_BlockForSlotEvent(P11Frame& frame, CK_U32* pSlot)
{
    for (;;) {
        // Tested again on each pass, so a waiting caller gets out after C_Finalize.
        if (!P11_IsInitialized())
            return CKR_CRYPTOKI_NOT_INITIALIZED;
        plat::SleepMs(kBlockFirstSleepMs);
        for (CK_U32 i = 0; i < kSlotCount; ++i) {
            // This load only peeks, without the mutex. The event is taken further down, under the
            // mutex, where another caller may already have got it.
            if (g_slotTable[i].slotEvent.load() == kSlotEventNone) {
                plat::SleepMs(kBlockEntrySleepMs);
                continue;
            }
            if (CK_RV32 rv = frame.LockMutex())
                return rv;
            CK_RV32 rv = CKR_CRYPTOKI_NOT_INITIALIZED;
            // TakeSlotEvent scans from slot 1 again, so the slot reported may be a lower one than
            // the entry that woke this loop.
            if (P11_IsInitialized())
                rv = TakeSlotEvent(pSlot) ? CKR_OK : CKR_NO_EVENT;
            // The mutex must be released before the loop goes on, or the sleeps would be spent
            // holding it and block other calls.
            frame.Unlock();
            // CKR_NO_EVENT means that another caller was faster; the wait simply continues with
            // the next entry.
            if (rv != CKR_NO_EVENT)
                return rv;
        }
    }
}

}  // namespace

CK_RV32 C_GetSlotList(CK_BBOOL tokenPresent, CK_U32* pSlotList, CK_U32* pulCount)
{
    P11_BEGIN(frame, "C_GetSlotList", "C_GetSlotList()->begin, [in]tokenPresent: %s, [in]*pulCount: %ld",
              tokenPresent ? "TRUE" : "FALSE",
              static_cast<long>(pulCount != nullptr ? *pulCount : 0));
    if (CK_RV32 rv = frame.CheckInitialized())
        return rv;
    if (pulCount == nullptr)
        return frame.Fail(CKR_ARGUMENTS_BAD, "Argument error");
    if (CK_RV32 rv = frame.LockMutex())
        return rv;
    uint32_t ids[kSlotCount] = {};
    // count goes in as the room in ids and comes back as the number of slots found.
    uint32_t count = kSlotCount;
    if (CK_RV32 rv = PKLib_GetSlotList(tokenPresent ? 1 : 0, ids, &count))
        return frame.Return(rv);
    // A NULL list is the size query: only the count is returned.
    if (pSlotList == nullptr) {
        *pulCount = count;
        return frame.Return(CKR_OK);
    }
    // The caller's room is saved before *pulCount is overwritten. With room for 1 and 2 slots
    // found, *pulCount becomes 2, the answer is CKR_BUFFER_TOO_SMALL and pSlotList is not written.
    const CK_U32 room = *pulCount;
    *pulCount = count;
    if (room < count)
        return frame.Return(CKR_BUFFER_TOO_SMALL);
    for (uint32_t i = 0; i < count; ++i) {
        pSlotList[i] = ids[i];
        TRACE(LOG_INFO, "pSlotList[%02X] = 0x%08X", i, static_cast<unsigned>(ids[i]));
    }
    return frame.Return(CKR_OK);
}

CK_RV32 C_GetSlotInfo(CK_U32 slotID, CK_SLOT_INFO32* pInfo)
{
    P11_BEGIN(frame, "C_GetSlotInfo", "C_GetSlotInfo()->begin, [in]slotID: %ld",
              static_cast<long>(slotID));
    if (CK_RV32 rv = frame.CheckInitialized())
        return rv;
    if (CK_RV32 rv = frame.LockMutex())
        return rv;
    if (pInfo == nullptr)
        return frame.Return(CKR_ARGUMENTS_BAD);
    SlotEntry* entry = nullptr;
    if (CK_RV32 rv = P11_GetSlotEntry(slotID, &entry, nullptr))
        return frame.Return(rv);
    PklibSlotInfo record{};
    // The record is read into a local, so a failure leaves *pInfo as it was.
    if (CK_RV32 rv = PKLib_GetSlotInfo(entry->slotId, &record))
        return frame.Return(rv);
    *pInfo = CK_SLOT_INFO32{};
    // The sizes are those of the destination fields, so the record's fields must be at least as
    // long.
    std::memcpy(pInfo->slotDescription, record.slotDescription, sizeof(pInfo->slotDescription));
    std::memcpy(pInfo->manufacturerID, record.manufacturerID, sizeof(pInfo->manufacturerID));
    pInfo->flags = record.flags;
    pInfo->hardwareVersion = VersionFromWord(record.hardwareVersion);
    pInfo->firmwareVersion = VersionFromWord(record.firmwareVersion);
    return frame.Return(CKR_OK);
}

CK_RV32 C_WaitForSlotEvent(CK_U32 flags, CK_U32* pSlot, void* /*pReserved*/)
{
    P11_BEGIN(frame, "C_WaitForSlotEvent", "C_WaitForSlotEvent()->begin, [in]flags: %ld",
              static_cast<long>(flags));
    if (CK_RV32 rv = frame.CheckInitialized())
        return rv;
    if (pSlot == nullptr)
        return frame.Fail(CKR_ARGUMENTS_BAD, "Argument error");
    // Whatever else is set, a caller that asked not to block never blocks.
    if ((flags & CKF_DONT_BLOCK) != 0)
        return frame.Return(P11_PollSlotEvent(pSlot));
    // The frame is handed on because the wait takes and releases the mutex itself; it is not held
    // at this point.
    return frame.Return(P11_BlockForSlotEvent(frame, pSlot));
}

}  // namespace p11
