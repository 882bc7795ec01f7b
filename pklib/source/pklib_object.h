// TEMPORARY STAND-IN, deleted when the token access library's own object
// operations land: it declares their entry points so that the Cryptoki
// layer's object store builds against them; pklib_object_standin.cpp
// implements them in memory.
//
// Token object operations. Objects cross as serialised attribute lists
// (attr_serial.h) and are named by the library's object handles: slot index
// in bits 31..24 (so bit 31 is clear), key spec in 23..22, object type in
// 21..16, table row + 1 in the low bits; never 0. Every entry point takes the
// device bracket and returns a CK_RV after ConvertCryptLibErr.
//
// A handle that names nothing gives CKR_FUNCTION_FAILED (a type field above
// 4: CKR_OBJECT_HANDLE_INVALID).
#pragma once

#include <cstdint>

#pragma pack(push, 1)
// The description of an object to create; the caller keeps the list.
struct PklibObjectDesc {
    uint32_t objectClass;  // CKO_DATA .. CKO_SECRET_KEY
    const uint8_t* list;   // the object's serialised attribute list
    uint32_t length;       // its length in bytes
};
#pragma pack(pop)

// The object's list into buffer (NULL: length only); *length in: room,
// out: bytes. A short buffer gives CKR_BUFFER_TOO_SMALL with the length.
uint32_t PKLib_ReadObject(uint32_t slotId, uint32_t handle, uint8_t* buffer, uint32_t* length);
// Stores a new object; *handle is set to 0 first, then to the new handle.
uint32_t PKLib_CreateObject(uint32_t slotId, uint32_t* handle, const PklibObjectDesc* desc);
// Replaces the stored object's attributes with the list.
uint32_t PKLib_SetObjectAttrs(uint32_t slotId, uint32_t handle, const uint8_t* list, uint32_t length);
// Removes the object from the token and frees its handle.
uint32_t PKLib_DestroyObject(uint32_t slotId, uint32_t handle);
// The handles of the token's objects: filter 0 all, 1 public only, 2 private
// only; the fourth argument is ignored. handles NULL or *count below the
// total: *count = the total, and 0 (NULL) or CKR_BUFFER_TOO_SMALL.
uint32_t PKLib_FindObjects(uint32_t slotId, uint32_t* handles, uint32_t* count, uint32_t ignored,
                           uint32_t filter);
