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
// row is taken again its generation goes up by one (modulo 128), so a handle
// kept after its object was destroyed never names the object that took the
// row later. Lookups compare the whole handle.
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
// it exists, or a free row does.
bool CanRegisterContainerObject(uint32_t slotIndex, const char* name, uint32_t keySpec,
                                uint32_t type);
bool CanRegisterFileObject(uint32_t slotIndex, const char* name, uint32_t type);
// Whether a row for (name, key spec, type) exists; and the number of free rows.
bool HasContainerObjectRow(uint32_t slotIndex, const char* name, uint32_t keySpec, uint32_t type);
uint32_t FreeContainerObjectRows(uint32_t slotIndex);

// 0 and the row's name (and key spec, type) for a handle that a row holds;
// PKLIB_FAILURE (-1) otherwise, handle 0 included. Out pointers may be NULL.
uint32_t LookupContainerObject(uint32_t slotIndex, uint32_t handle,
                               char name[kPklibObjectNameMax + 1], uint32_t* keySpec);
uint32_t LookupFileObject(uint32_t slotIndex, uint32_t handle,
                          char name[kPklibObjectNameMax + 1], uint32_t* type);

// Frees the row that holds the handle. 0.
uint32_t FreeContainerObjectHandle(uint32_t slotIndex, uint32_t handle);
uint32_t FreeFileObjectHandle(uint32_t slotIndex, uint32_t handle);

// Gives the row that holds the handle a new name (the object was rewritten
// under another name); its handle stays. Another row holding the new name
// for the same type and key spec named an object that no longer exists and
// is freed. 0, or PKLIB_FAILURE when no row holds the handle or the name is
// too long.
uint32_t RenameContainerObject(uint32_t slotIndex, uint32_t handle, const char* newName);
uint32_t RenameFileObject(uint32_t slotIndex, uint32_t handle, const char* newName);

// 0 and the type (bits 21..16) when it is 0..4; else CKR_OBJECT_HANDLE_INVALID
// (130). type may be NULL.
uint32_t GetObjectTypeFromHandle(uint32_t handle, uint32_t* type);

// Whether the type lives in the container table (1, 2, 3).
constexpr bool PklibIsContainerType(uint32_t type)
{
    return type == kPklibTypeCert || type == kPklibTypePubKey || type == kPklibTypePriKey;
}
