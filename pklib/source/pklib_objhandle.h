// Token object handles and the two object tables of a slot record.
//
// A PklibObjectHandle names a token object between calls:
//
//   bits 31..24  slot index (below 100, so bit 31 is always clear)
//   bits 23..22  key spec: 1 key exchange, 2 signature, 0 stand-alone
//                certificate (always 0 in the file table)
//   bits 21..16  object type: 0 data, 1 certificate, 2 public key,
//                3 private key, 4 secret key
//   bits 15..9   generation of the row
//   bits  8..0   row number + 1 (1..256), so no handle is 0
//
// Certificates and keys in containers (and stand-alone certificates) have
// rows in ContainerObjectTable, data objects and secret keys in
// FileObjectTable. A row's first handle has generation 0; each time a freed
// row is taken again its generation goes up by one (modulo 128), and free
// rows are taken in turn, so a handle kept after its object went does not
// name the object that takes the row later. Lookups compare the whole
// handle.
//
// Rows name objects that other processes may destroy at any time: a row is
// freed when its object is found gone (a listing that does not show it, a
// read that finds nothing, a different object in its container place), and
// a table with no free row left is swept for such rows before it refuses.
//
// The tables have no lock of their own: every use is inside an entry point
// of the token access library, under the Cryptoki library mutex.
#pragma once

#include "pklib/source/pklib_objtable.h"

#include <cstdint>

constexpr uint32_t kPklibTypeData = 0;
constexpr uint32_t kPklibTypeCert = 1;
constexpr uint32_t kPklibTypePubKey = 2;
constexpr uint32_t kPklibTypePriKey = 3;
constexpr uint32_t kPklibTypeSecret = 4;

// What the registering functions give when the table has no free row.
constexpr uint32_t kPklibNoHandle = 0xFFFFFFFFu;

constexpr uint32_t kPklibHandleGenerationShift = 9;
constexpr uint32_t kPklibHandleGenerationMask = 0x7F;

constexpr uint32_t PklibMakeHandle(uint32_t slotIndex, uint32_t keySpec, uint32_t type,
                                   uint32_t generation, uint32_t row)
{
    return (slotIndex << 24) | ((keySpec & 3) << 22) | ((type & 0x3F) << 16) |
           ((generation & kPklibHandleGenerationMask) << kPklibHandleGenerationShift) |
           (row + 1);
}
constexpr uint32_t PklibHandleSlotIndex(uint32_t handle) { return handle >> 24; }
constexpr uint32_t PklibHandleKeySpec(uint32_t handle) { return (handle >> 22) & 3; }
constexpr uint32_t PklibHandleType(uint32_t handle) { return (handle >> 16) & 0x3F; }

static_assert(PklibMakeHandle(0, 1, 1, 0, 0) == ((1u << 22) | (1u << 16) | 1u));
static_assert(PklibMakeHandle(3, 2, 2, 0, 1) == ((3u << 24) | (2u << 22) | (2u << 16) | 2u));
static_assert(PklibMakeHandle(0, 0, 0, 0, kPklibObjectTableRows - 1) == 0x100);

// The handle of the row for (name, key spec, type), registering a new row
// when there is none; kPklibNoHandle (and nothing changed) when the table is
// full or the name does not fit a row. slotIndex must be below 100.
uint32_t GetContainerObjectHandle(uint32_t slotIndex, const char* name, uint32_t keySpec,
                                  uint32_t type);
// The same over the file table (key spec 0). The private flag is not used.
uint32_t GetFileObjectHandle(uint32_t slotIndex, const char* name, bool isPrivate,
                             uint32_t type);

// Whether registering (name, key spec, type) would give a handle: a row for
// it exists, or a free row does (no sweep is made).
bool CanRegisterContainerObject(uint32_t slotIndex, const char* name, uint32_t keySpec,
                                uint32_t type);
bool CanRegisterFileObject(uint32_t slotIndex, const char* name, uint32_t type);
// Whether a row for (name, key spec, type) exists; and the number of free rows.
bool HasContainerObjectRow(uint32_t slotIndex, const char* name, uint32_t keySpec, uint32_t type);
uint32_t FreeContainerObjectRows(uint32_t slotIndex);

// 0 and the row's name (and key spec, type) for a handle that a row holds;
// PKLIB_NO_OBJECT otherwise, handle 0 included. Out pointers may be NULL.
uint32_t LookupContainerObject(uint32_t slotIndex, uint32_t handle,
                               char name[kPklibObjectNameMax + 1], uint32_t* keySpec);
uint32_t LookupFileObject(uint32_t slotIndex, uint32_t handle,
                          char name[kPklibObjectNameMax + 1], uint32_t* type);

// Frees the row that holds the handle. 0.
uint32_t FreeContainerObjectHandle(uint32_t slotIndex, uint32_t handle);
uint32_t FreeFileObjectHandle(uint32_t slotIndex, uint32_t handle);

// The fingerprint of a container-table row: 0 and *fingerprint (0 while not
// known), or PKLIB_NO_OBJECT when no row holds the handle.
uint32_t ContainerObjectFingerprint(uint32_t slotIndex, uint32_t handle, uint64_t* fingerprint);
// Ties the row to the object now in its place: a row that knows no
// fingerprint takes this one; one that knows another is freed and
// PKLIB_NO_OBJECT returned. fingerprint 0 (not known) always matches.
uint32_t MatchContainerObject(uint32_t slotIndex, uint32_t handle, uint64_t fingerprint);

// Frees every used row of a table for which keep(row, row number) is false.
template <typename Keep>
void FreeRowsUnless(PklibObjectTable* table, Keep keep)
{
    if (table == nullptr)
        return;
    for (uint32_t i = 0; i < kPklibObjectTableRows; ++i) {
        PklibObjectRow& r = table->rows[i];
        if (r.handle != 0 && !keep(static_cast<const PklibObjectRow&>(r), i))
            r.handle = 0;
    }
}
PklibObjectTable* ContainerObjectTableOf(uint32_t slotIndex);
PklibObjectTable* FileObjectTableOf(uint32_t slotIndex);

// 0 and the type (bits 21..16) when it is 0..4; else CKR_OBJECT_HANDLE_INVALID
// (130). type may be NULL.
uint32_t GetObjectTypeFromHandle(uint32_t handle, uint32_t* type);

// Whether the type lives in the container table (1, 2, 3).
constexpr bool PklibIsContainerType(uint32_t type)
{
    return type == kPklibTypeCert || type == kPklibTypePubKey || type == kPklibTypePriKey;
}
