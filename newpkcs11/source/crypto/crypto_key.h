// Reading the attributes of a key object that the mechanism families use.
#pragma once

#include <cstdint>

#include "newpkcs11/source/object/obj_object.h"
#include "newpkcs11/source/p11_types.h"

// A value of a key's attribute: bytes and length; `present` is false when
// the key has no record of the type (a record without value is present with
// length 0).
struct KeyValue {
    const uint8_t* data = nullptr;
    CK_U32 length = 0;
    bool present = false;
};

KeyValue Key_GetValue(const ObjectRecord* key, CK_U32 type);

// True and the value when the key has a 4-byte CK_ULONG record of the type.
bool Key_GetULong(const ObjectRecord* key, CK_U32 type, CK_U32* value);

// Whether the key has any record of the type.
bool Key_Has(const ObjectRecord* key, CK_U32 type);
