// Token objects: the store's one way to the token access library. Objects
// cross as serialised attribute lists; handles are the library's own (bit 31
// clear, slot index in bits 31..24). Every call runs inside the device
// bracket of the slot, under the library mutex.
#pragma once

#include "newpkcs11/source/object/obj_object.h"

#include <vector>

// Whether a token-object handle belongs to the slot: a handle of another
// slot names nothing here.
bool TokenObject_BelongsToSlot(CK_U32 handle, CK_U32 slotId);

// Writes a new token object; its handle comes from the token. A list longer
// than kTokenObjectListMax could never be read back and is refused with
// CKR_DEVICE_MEMORY before anything is written, as is a handle the store
// cannot use.
[[nodiscard]] CK_RV32 TokenObject_Create(CK_U32* handle, CK_U32 slotId, const ObjectRecord* object, CK_U32 cls);

// Reads a token object into an empty object. A list that does not fit
// kTokenObjectListMax bytes is CKR_FUNCTION_FAILED with *tooLarge (when
// given) set; a handle whose object is gone CKR_OBJECT_HANDLE_INVALID.
[[nodiscard]] CK_RV32 TokenObject_Read(CK_U32 slotId, ObjectRecord* object, CK_U32 handle,
                                       bool* tooLarge = nullptr);

// Replaces the stored object's attributes (the same limit as creation).
[[nodiscard]] CK_RV32 TokenObject_Write(CK_U32 slotId, CK_U32 handle, const ObjectRecord* object);

[[nodiscard]] CK_RV32 TokenObject_Destroy(CK_U32 slotId, CK_U32 handle);

// The handles of the token's objects under a filter (0 all, 1 public only),
// however many there are.
[[nodiscard]] CK_RV32 TokenObject_List(CK_U32 slotId, CK_U32 filter, std::vector<CK_U32>* handles);
