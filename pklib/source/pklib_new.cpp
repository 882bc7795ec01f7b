#include "pklib/source/pklib_new.h"

#include "logger/source/Log.h"
#include "newpkcs11/global_func.h"
#include "newpkcs11/source/crypto/backend/backend_random.h"
#include "newpkcs11/source/misc/misc_result.h"
#include "pklib/source/pklib_settings.h"
#include "platform/platform.h"

#include <atomic>
#include <cstring>
#include <mutex>

// Slot ID n has its record at index n - 1. An m_hApp of 0 means that no application handle is
// cached.
PklibSlot g_pblkPklibSlot[kPklibSlotRecords];

namespace {

const void* g_moduleHandle = nullptr;
// When set, PKLib_Initialize binds through this getter and does not look for a library file.
PFN_DevGetFunctionList g_testGetter = nullptr;

// The library mutex: one object for the life of the process, so a second
// PKLib_Initialize never makes a second one; "closing" only forgets it.
plat::RecursiveMutex* g_hPklibMutex = nullptr;
std::once_flag g_pklibMutexOnce;
std::atomic<bool> g_pklibMutexOpen{false};

constexpr uint32_t kMaxListedSlots = kDevMaxSlots;

// How deep this process holds each slot's device bracket, and which hold it
// is (numbered each time it is taken afresh). Every taker runs under the
// Cryptoki library mutex, as the object tables' users do.
uint32_t g_bracketDepth[kPklibSlotRecords] = {};
uint64_t g_bracketHold[kPklibSlotRecords] = {};
uint64_t g_lastBracketHold = 0;

void ForgetBracketHolds()
{
    std::memset(g_bracketDepth, 0, sizeof g_bracketDepth);
    std::memset(g_bracketHold, 0, sizeof g_bracketHold);
}

}  // namespace

PklibSlot* PKLib_SlotRecord(uint32_t slotId)
{
    // ID 0 must be refused here: slotId - 1 would wrap round to 0xFFFFFFFF. ID 1 gives record 0.
    if (slotId == 0 || slotId > kPklibSlotRecords)
        return nullptr;
    return &g_pblkPklibSlot[slotId - 1];
}

// ---------------------------------------------------------------- life cycle

uint32_t PKLib_SetModuleHandle(const void* module)
{
    g_moduleHandle = module;
    return 0;
}

void PKLib_SetDeviceGetterForTests(PFN_DevGetFunctionList getter) { g_testGetter = getter; }

std::string PKLib_DeviceLibraryPath()
{
    // The address of a function in this module finds the module's own file, so the device library
    // is looked for beside it and not in the working directory.
    const std::string dir =
        plat::DirectoryOf(plat::ModulePathOf(reinterpret_cast<const void*>(&PKLib_Initialize)));
    if (dir.empty())
        return {};
    return dir + "/" + kPklibDeviceLibraryFile;
}

uint32_t PKLib_Initialize()
{
    // The records (some megabytes, with their object tables) are zero when
    // the process starts; writing them over again would only make every page
    // of them resident. After a start they may hold anything.
    static bool recordsUsed = false;
    if (recordsUsed)
        std::memset(g_pblkPklibSlot, 0, sizeof(g_pblkPklibSlot));
    recordsUsed = true;
    ForgetBracketHolds();
    Backend_AddSeed(kPklibExtraSeed, sizeof(kPklibExtraSeed));

    uint32_t rv = PKLib_CreateMutex();
    if (rv == 0) {
        if (g_testGetter != nullptr) {
            rv = Dev_BindGetter(g_testGetter);
        } else {
            const std::string path = PKLib_DeviceLibraryPath();
            rv = path.empty() ? PKLIB_FAILURE : Dev_BindLibrary(path);
            if (rv != 0)
                TRACE(LOG_ERROR, "PKLib_Initialize()->device library not bound: %s", path.c_str());
        }
    }
    return ConvertCryptLibErr(rv);
}

uint32_t PKLib_Finalize()
{
    // The device library stays loaded for the process, so a handle left
    // open here would stay open in it.
    for (PklibSlot& slot : g_pblkPklibSlot) {
        if (slot.m_hApp == 0)
            continue;
        // Closing goes through the bound library. With no binding the handle is just forgotten,
        // and Dev_Unbind has to wait until this loop is done.
        if (Dev_IsBound())
            Dev_CloseHandle(slot.m_hApp);
        slot.m_hApp = 0;
    }
    Dev_Unbind();
    PKLib_CloseMutex();
    return 0;
}

void PKLib_AfterForkInChild()
{
    // The parent's thread may have held the mutex at the fork; it does not
    // exist here, so the child takes a mutex of its own.
    if (g_hPklibMutex != nullptr)
        g_hPklibMutex = P11_CreateMutex();
    // The parent's application handles are the parent's: forgotten, never
    // closed from here. Nothing reaches the device until the next binding.
    for (PklibSlot& slot : g_pblkPklibSlot)
        if (slot.m_hApp != 0)
            slot.m_hApp = 0;
    ForgetBracketHolds();
    Dev_Unbind();
}

// ---------------------------------------------------------------- slots

uint32_t PKLib_GetSlotList(uint8_t tokenPresent, uint32_t* ids, uint32_t* count)
{
    uint32_t listed[kMaxListedSlots] = {};
    uint32_t room = kMaxListedSlots;
    uint32_t rv = Dev_EnumSlots(listed, &room);
    if (rv != 0)
        return ConvertCryptLibErr(rv);
    // The device is told the room; a larger answer is not trusted.
    if (room > kMaxListedSlots)
        room = kMaxListedSlots;

    uint32_t kept[kMaxListedSlots] = {};
    uint32_t keptCount = 0;
    for (uint32_t i = 0; i < room; ++i) {
        const uint32_t id = listed[i];
        // An ID outside the record range is still listed; it only has no record to note it in.
        if (PklibSlot* slot = PKLib_SlotRecord(id))
            slot->slotId = id;
        if (tokenPresent) {
            // Zeroed anew for each slot, so a failed read cannot pass on the answer of the slot
            // before.
            DeviceInfo info{};
            Dev_GetDeviceInfo(id, &info);
            if (!DeviceInfo_TokenPresent(info))
                continue;
        }
        kept[keptCount++] = id;
    }
    // Both outputs are optional; with ids NULL the call only counts.
    if (count != nullptr)
        *count = keptCount;
    if (ids != nullptr)
        std::memcpy(ids, kept, keptCount * sizeof(uint32_t));
    return 0;
}

uint32_t PKLib_RefreshDeviceInfo(PklibSlot* slot, uint32_t slotId)
{
    // PollSlotEvent sets the flag when its read at insertion failed. While it is clear, the cached
    // copy stands and the device is not asked.
    if (!slot->deviceInfoPending)
        return 0;
    DeviceInfo fresh{};
    const uint32_t rv = Dev_GetDeviceInfo(slotId, &fresh);
    // "No device" is a valid answer and empties the cached copy below. Any other failure returns
    // with the flag still set, so the next use reads again.
    if (rv != 0 && rv != kDevErrNoDevice)
        return rv;
    slot->deviceInfo = rv == 0 ? fresh : DeviceInfo{};
    slot->deviceInfoPending = false;
    return 0;
}

uint32_t PKLib_OpenSlot(uint32_t slotId)
{
    PklibSlot* slot = PKLib_SlotRecord(slotId);
    if (slot == nullptr)
        return ConvertCryptLibErr(PKLIB_ERR_BAD_ARGUMENT);
    // When the lock fails, its code skips the steps below but still passes through Finish to be
    // converted.
    DeviceBracket bracket(slotId);
    uint32_t rv = bracket.Result();
    if (rv == 0)
        rv = PKLib_RefreshDeviceInfo(slot, slotId);
    // With no token in the cached information the call ends with 0 and opens no application.
    if (rv == 0 && DeviceInfo_TokenPresent(slot->deviceInfo)) {
        DeviceInfo fresh{};
        const uint32_t infoRv = Dev_GetDeviceInfo(slotId, &fresh);
        uint64_t app = 0;
        // Called for its side effect: the handle stays cached in the record, and app itself is not
        // used further.
        rv = GetAppHandle(slotId, &app);
        if (rv == 0) {
            slot->slotId = slotId;
            // A failed read is not the token's state: the cached copy stays.
            if (infoRv == 0)
                slot->deviceInfo = fresh;
        }
    }
    return bracket.Finish(rv);
}

uint32_t PollSlotEvent(uint32_t* slotId, uint32_t* event)
{
    uint32_t polledSlot = 0;
    uint32_t polledEvent = kDevEventNone;
    // Polled before the mutex is taken, so a round without an event never waits for it.
    Dev_PollEvent(&polledSlot, &polledEvent);
    if (polledEvent == kDevEventNone)
        return PKLIB_NO_EVENT;

    // Remembered so that the mutex is released at the end only if this call really took it.
    const bool locked = PKLib_WaitMutex() == 0;
    if (PklibSlot* slot = PKLib_SlotRecord(polledSlot)) {
        if (polledEvent == kDevEventInserted) {
            DeviceInfo info{};
            const uint32_t infoRv = Dev_GetDeviceInfo(polledSlot, &info);
            slot->deviceInfo = info;
            // A failed read must not stand for "no token" until the next
            // insertion: the next use of the record reads again.
            slot->deviceInfoPending = infoRv != 0 && infoRv != kDevErrNoDevice;
            // A handle cached before the insertion names the previous token's
            // application: close it rather than leak it in the device library.
            if (slot->m_hApp != 0)
                Dev_CloseHandle(slot->m_hApp);
            slot->m_hApp = 0;
        } else if (polledEvent == kDevEventRemoved) {
            std::memset(slot, 0, sizeof(*slot));
        }
    }
    if (slotId != nullptr)
        *slotId = polledSlot;
    if (event != nullptr)
        *event = polledEvent;
    if (locked)
        PKLib_ReleaseMutex();
    return 0;
}

uint32_t PKLib_WaitForSlotEvent(uint32_t mode, uint32_t* slotId, uint32_t* event)
{
    // Mode 1 looks once and returns PKLIB_NO_EVENT when nothing is waiting; mode 0 blocks in the
    // loop below.
    if (mode == 1)
        return PollSlotEvent(slotId, event);
    if (mode != 0)
        return PKLIB_ERR_BAD_ARGUMENT;
    for (;;) {
        plat::SleepMs(30);
        // Checked in every round so that a blocked wait ends after PKLib_Finalize has dropped the
        // binding.
        if (!Dev_IsBound())
            return PKLIB_FAILURE;
        if (PollSlotEvent(slotId, event) == 0)
            return 0;
    }
}

// ---------------------------------------------------------------- device bracket

uint32_t GetSlotIndex(uint32_t slotId, uint32_t* index)
{
    if (PKLib_SlotRecord(slotId) == nullptr)
        return PKLIB_ERR_BAD_ARGUMENT;
    // ID 3 gives index 2. A NULL index makes the call a plain check of the ID.
    if (index != nullptr)
        *index = slotId - 1;
    return 0;
}

uint32_t LockDevice(uint32_t slotId, uint8_t* locked)
{
    uint8_t flag = 0;
    const uint32_t rv = Dev_LockDevice(slotId, &flag);
    if (locked != nullptr)
        *locked = rv == 0 ? 1 : 0;
    if (rv == 0 && slotId >= 1 && slotId <= kPklibSlotRecords && g_bracketDepth[slotId - 1]++ == 0)
        g_bracketHold[slotId - 1] = ++g_lastBracketHold;
    return rv;
}

uint32_t UnlockDevice(uint32_t slotId, uint8_t locked)
{
    if (locked == 0)
        return 0;
    if (slotId >= 1 && slotId <= kPklibSlotRecords && g_bracketDepth[slotId - 1] > 0 &&
        --g_bracketDepth[slotId - 1] == 0)
        g_bracketHold[slotId - 1] = 0;
    return Dev_UnlockDevice(slotId, 1);
}

uint64_t PKLib_BracketHold(uint32_t slotId)
{
    return slotId >= 1 && slotId <= kPklibSlotRecords ? g_bracketHold[slotId - 1] : 0;
}

uint32_t PKLib_LockSlot(uint16_t slotId, uint32_t /*timeout*/)
{
    if (slotId == 0)
        return PKLIB_ERR_BAD_ARGUMENT;
    uint8_t locked = 0;
    // The flag is dropped here, so the caller must go by the return code and call PKLib_UnlockSlot
    // only after a 0.
    return LockDevice(slotId, &locked);
}

uint32_t PKLib_UnlockSlot(uint16_t slotId)
{
    if (slotId == 0)
        return PKLIB_ERR_BAD_ARGUMENT;
    return UnlockDevice(slotId, 1);
}

DeviceBracket::DeviceBracket(uint32_t slotId)
    : m_slotId(slotId), m_lockResult(LockDevice(slotId, &m_locked))
{
}

DeviceBracket::~DeviceBracket() { Release(); }

void DeviceBracket::Release()
{
    // Finish and the destructor both come here; the flag makes sure that the device is unlocked
    // once.
    if (m_released)
        return;
    m_released = true;
    UnlockDevice(m_slotId, m_locked);
}

uint32_t DeviceBracket::Finish(uint32_t rv)
{
    // Unlocking comes first and its result is dropped: the caller gets the code of the work done
    // under the lock.
    Release();
    return ConvertCryptLibErr(rv);
}

// ---------------------------------------------------------------- application

const char* GetAppName() { return "TalvoTaxApp"; }

// Opens the application on first use and answers from the record afterwards. It takes no lock
// itself; PKLib_OpenSlot calls it inside its bracket. A NULL application only makes sure that a
// handle is cached.
uint32_t GetAppHandle(uint32_t slotId, uint64_t* application)
{
    PklibSlot* slot = PKLib_SlotRecord(slotId);
    if (slot == nullptr)
        return PKLIB_ERR_BAD_ARGUMENT;
    const uint32_t index = slotId - 1;
    if (slot->m_hApp != 0) {
        TRACE(LOG_DUMP, "GetAppHandle m_hApp!=0 g_pblkPklibSlot[%02X].m_hApp = 0x%08X", index,
              static_cast<unsigned>(slot->m_hApp));
        if (application != nullptr)
            *application = slot->m_hApp;
        return 0;
    }
    uint64_t app = 0;
    const uint32_t rv = Dev_OpenApplication(slotId, GetAppName(), &app);
    // m_hApp is still 0 after a failure, so the next call tries to open again.
    if (rv != 0)
        return rv;
    slot->m_hApp = app;
    // The trace shows only the low 32 bits of the 64-bit handle.
    TRACE(LOG_DUMP, "GetAppHandle m_hApp==0 g_pblkPklibSlot[%02X].m_hApp = 0x%08X", index,
          static_cast<unsigned>(app));
    if (application != nullptr)
        *application = app;
    return 0;
}

uint32_t ClearAppHandle(uint32_t slotId)
{
    TRACE(LOG_INFO, "ClearAppHandle()->GetSlotIndex(),[in]lSlotID: %d", static_cast<int>(slotId));
    uint32_t index = 0;
    // An ID without a record has no handle to clear, which counts as success.
    if (GetSlotIndex(slotId, &index) != 0)
        return 0;
    TRACE(LOG_INFO, "ClearAppHandle()->GetSlotIndex(),[out]slotIndex: %d", static_cast<int>(index));
    PklibSlot& slot = g_pblkPklibSlot[index];
    Dev_CloseHandle(slot.m_hApp);
    // With 0 in the record the next GetAppHandle opens the application again instead of returning
    // the closed handle.
    slot.m_hApp = 0;
    return 0;
}

// ---------------------------------------------------------------- helpers

uint32_t CopyToCallerBuffer(uint8_t* destination, uint32_t* destinationLength,
                            const uint8_t* source, uint32_t length)
{
    // The length is required in every case, because it carries the needed size back. With 10 bytes
    // to give, a NULL buffer yields 10 and 0; a buffer of 4 yields 10 and CKR_BUFFER_TOO_SMALL
    // with nothing copied; a buffer of 16 gets the data and the length 10.
    if (destinationLength == nullptr)
        return PKLIB_ERR_BAD_ARGUMENT;
    if (destination == nullptr) {
        *destinationLength = length;
        return 0;
    }
    if (*destinationLength >= length) {
        // memcpy must not be given a NULL source, even for zero bytes, so empty data skips it.
        if (length > 0)
            std::memcpy(destination, source, length);
        *destinationLength = length;
        return 0;
    }
    *destinationLength = length;
    return CKR_BUFFER_TOO_SMALL;
}

uint32_t PKLib_CreateMutex()
{
    // Runs once per process. If P11_CreateMutex gives NULL, it is not tried again and later calls
    // keep returning PKLIB_ERR_MUTEX.
    std::call_once(g_pklibMutexOnce, [] { g_hPklibMutex = P11_CreateMutex(); });
    if (g_hPklibMutex == nullptr)
        return PKLIB_ERR_MUTEX;
    g_pklibMutexOpen.store(true);
    return 0;
}

uint32_t PKLib_CloseMutex()
{
    g_pklibMutexOpen.store(false);
    return 0;
}

uint32_t PKLib_WaitMutex()
{
    // Fails before the first PKLib_CreateMutex, but still works after PKLib_CloseMutex, since the
    // object stays. The mutex is recursive: a thread may take it again and must release it as
    // often as it took it.
    if (g_hPklibMutex == nullptr || !g_hPklibMutex->Lock())
        return PKLIB_ERR_MUTEX;
    return 0;
}

uint32_t PKLib_ReleaseMutex()
{
    if (g_hPklibMutex == nullptr)
        return PKLIB_ERR_MUTEX;
    g_hPklibMutex->Unlock();
    return 0;
}
