// Token access library core: start and stop, the per-slot device records,
// slot list, slot events, the device bracket, the cached application handle
// and the length protocol of output buffers.
//
// Writing a PKLib_ entry point that touches a token:
//
//     uint32_t PKLib_Something(uint32_t slotId, ...)
//     {
//         PklibSlot* slot = PKLib_SlotRecord(slotId);   // NULL for IDs 0 and > 100
//         if (slot == nullptr)
//             return ConvertCryptLibErr(PKLIB_ERR_BAD_ARGUMENT);
//         DeviceBracket bracket(slotId);                 // LockDevice / UnlockDevice
//         uint32_t rv = bracket.Result();
//         if (rv == 0)
//             rv = ...work, ended by its first failure...;
//         return bracket.Finish(rv);                     // unlock, then ConvertCryptLibErr
//     }
//
// The Cryptoki layer calls every entry point under its library mutex; the
// library's own mutex (PKLib_WaitMutex) guards only slot-event updates of a
// record and is never held around a device call other than Dev_GetDeviceInfo.
#pragma once

#include "pklib/source/pklib_device.h"
#include "pklib/source/pklib_objtable.h"
#include "pklib/source/pklib_result.h"

#include <cstdint>

constexpr uint32_t kPklibSlotRecords = 100;  // device slot IDs 1..100

struct PklibSlot {
    uint32_t slotId;          // device slot ID; 0 until listed or opened
    uint64_t m_hApp;          // cached application handle; 0 = not open
    DeviceInfo deviceInfo;    // copy from the last insert event or slot open
    // The read at the last insert event failed: deviceInfo is not the
    // token's, and the next use asks the device again.
    bool deviceInfoPending;
    PklibObjectTable ContainerObjectTable;
    PklibObjectTable FileObjectTable;
};

extern PklibSlot g_pblkPklibSlot[kPklibSlotRecords];

// The record of a device slot ID, or NULL for 0 and IDs above 100: every
// function of the library ignores such IDs instead of indexing past the array.
PklibSlot* PKLib_SlotRecord(uint32_t slotId);

// ---------------------------------------------------------------- life cycle

uint32_t PKLib_SetModuleHandle(const void* module);
// Zeroes the records, mixes the built-in seed into the random generator,
// creates the library mutex (once per process) and binds the device library
// found next to this module. CK_RV: 0 or CKR_FUNCTION_FAILED.
uint32_t PKLib_Initialize();
// Closes the cached application handles and unbinds the device library
// (the function table is zeroed; the library itself stays mapped). Always
// 0; a second call does nothing.
uint32_t PKLib_Finalize();
// In a forked child: a fresh mutex, the parent's handles forgotten, the
// table unbound until PKLib_Initialize binds it again.
void PKLib_AfterForkInChild();

// Test seam: binds through this getter instead of loading the device library.
// NULL restores the normal load.
void PKLib_SetDeviceGetterForTests(PFN_DevGetFunctionList getter);
// The absolute path PKLib_Initialize loads the device library from.
std::string PKLib_DeviceLibraryPath();

// ---------------------------------------------------------------- slots

// Up to 32 device slot IDs (with tokenPresent only those whose device
// reports a token); ids may be NULL. CK_RV.
uint32_t PKLib_GetSlotList(uint8_t tokenPresent, uint32_t* ids, uint32_t* count);
// Opens the token's application when a token is known to be present. CK_RV.
uint32_t PKLib_OpenSlot(uint32_t slotId);
// Inside the slot's bracket: when the insert event's read failed, reads the
// device information again and keeps it once the read works. Raw code.
uint32_t PKLib_RefreshDeviceInfo(PklibSlot* slot, uint32_t slotId);

// One device poll: 0 with the slot and event written, PKLIB_NO_EVENT (8)
// without an event (outputs untouched). Updates the slot's record.
uint32_t PollSlotEvent(uint32_t* slotId, uint32_t* event);
// Mode 1: one poll; mode 0: poll every 30 ms until an event (gives up with
// PKLIB_FAILURE when the device library is unbound); other modes 0x80600D02.
// Raw codes.
uint32_t PKLib_WaitForSlotEvent(uint32_t mode, uint32_t* slotId, uint32_t* event);

// ---------------------------------------------------------------- device bracket

uint32_t GetSlotIndex(uint32_t slotId, uint32_t* index);  // 0x80600D02 out of range
// Raw device codes. locked is set to 1 only when the device took the bracket.
uint32_t LockDevice(uint32_t slotId, uint8_t* locked);
uint32_t UnlockDevice(uint32_t slotId, uint8_t locked);
// Which unbroken hold of the slot's bracket this process has now: a number
// that no earlier hold had, or 0 when the bracket is not held. While one
// hold lasts no other process reaches the token, so what was read from it
// stays true but for this process's own writes.
uint64_t PKLib_BracketHold(uint32_t slotId);
// The Cryptoki layer's per-call bracket. Raw; 0x80600D02 for slot 0.
uint32_t PKLib_LockSlot(uint16_t slotId, uint32_t timeout);
uint32_t PKLib_UnlockSlot(uint16_t slotId);

// The bracket of one entry point: taken at construction, released by
// Finish (or the destructor when Finish was not reached).
class DeviceBracket {
public:
    explicit DeviceBracket(uint32_t slotId);
    ~DeviceBracket();
    DeviceBracket(const DeviceBracket&) = delete;
    DeviceBracket& operator=(const DeviceBracket&) = delete;

    // The raw code of the lock; non-zero means the work must be skipped.
    uint32_t Result() const { return m_lockResult; }
    // Releases the bracket and converts the entry point's raw result.
    uint32_t Finish(uint32_t rv);

private:
    void Release();
    uint32_t m_slotId;
    uint8_t m_locked = 0;
    bool m_released = false;
    uint32_t m_lockResult;
};

// ---------------------------------------------------------------- application

const char* GetAppName();  // "TalvoTaxApp"
// Cached application handle, opened on first use. Raw device code.
uint32_t GetAppHandle(uint32_t slotId, uint64_t* application);
// Closes and forgets the cached handle. 0.
uint32_t ClearAppHandle(uint32_t slotId);

// ---------------------------------------------------------------- helpers

// Length protocol: NULL destination -> length, 0; room >= length -> copy,
// 0; else length and CKR_BUFFER_TOO_SMALL (0x150), nothing copied.
uint32_t CopyToCallerBuffer(uint8_t* destination, uint32_t* destinationLength,
                            const uint8_t* source, uint32_t length);

// The library's own mutex (created once per process, never closed while the
// process runs; closing only forgets it).
uint32_t PKLib_CreateMutex();
uint32_t PKLib_CloseMutex();
uint32_t PKLib_WaitMutex();
uint32_t PKLib_ReleaseMutex();
