// Attribute records and attribute templates.
//
// An AttributeRecord is one heap block: the record header followed by the
// value bytes inline; the record owns its value. A template is a heap cell
// holding a ListNode list of records, newest first, with at most one record
// per attribute type; it owns its records. An object in memory is nothing but
// a template.
//
// CK_ULONG-valued attributes hold 4 bytes, little-endian; booleans 1 byte.
// A length of 0 means "no value": every reader goes by the length, never by
// the value pointer.
//
// Nothing here locks; callers hold the library mutex.
#pragma once

#include "newpkcs11/source/attribute/list.h"
#include "newpkcs11/source/host_flags.h"
#include "newpkcs11/source/p11_types.h"

#include <cstddef>
#include <cstdint>

// Operation mask: one bit for the operation in progress. Rules test it with a
// bitwise AND against the operations in which an attribute may be supplied.
constexpr CK_U32 kOpCopy = 1;
constexpr CK_U32 kOpCreate = 2;
constexpr CK_U32 kOpGenerate = 4;
constexpr CK_U32 kOpSet = 8;
constexpr CK_U32 kOpDerive = 16;
constexpr CK_U32 kOpUnwrap = 32;
constexpr CK_U32 kOpAll = 0x3F;

struct AttributeRecord {
    CK_U32 type;
    uint8_t* pValue;    // NULL, or the inline bytes right behind this header
    CK_U32 ulValueLen;  // number of value bytes
};

// Size a record is reported with in object sizes: the packed header of the
// stored form (type, pointer, length) without the value.
constexpr CK_U32 kAttributeRecordReportedSize = 16;

struct AttributeTemplate {
    ListNode* first;  // records, newest first
};

// Little-endian helpers for 4-byte CK_ULONG values.
inline CK_U32 LoadU32LE(const uint8_t* p)
{
    return static_cast<CK_U32>(p[0]) | (static_cast<CK_U32>(p[1]) << 8) |
           (static_cast<CK_U32>(p[2]) << 16) | (static_cast<CK_U32>(p[3]) << 24);
}
inline void StoreU32LE(uint8_t* p, CK_U32 v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

// ---- records ----

// A record of `length` bytes whose value pointer points at its inline area
// (also for length 0); the bytes are uninitialised. NULL when out of memory.
AttributeRecord* Attr_Alloc(CK_U32 type, CK_U32 length);

// A record holding a copy of `value`; length 0 gives a record without value
// (NULL value pointer). CKR_HOST_MEMORY when out of memory,
// CKR_FUNCTION_FAILED for a NULL value with a non-zero length or a NULL out.
[[nodiscard]] CK_RV32 Attr_New(CK_U32 type, const void* value, CK_U32 length, AttributeRecord** out);

// A record holding the 4-byte little-endian form of `value`.
[[nodiscard]] CK_RV32 Attr_NewULong(CK_U32 type, CK_U32 value, AttributeRecord** out);

// A record holding one boolean byte (0 or 1).
[[nodiscard]] CK_RV32 Attr_NewBool(CK_U32 type, bool value, AttributeRecord** out);

// Wipes the value, then frees the record. NULL is accepted.
void Attr_Free(AttributeRecord* record);

// Removes the leading zero bytes of the value in place (the bytes moved
// out of the value are wiped); an all-zero value becomes empty. Cannot fail.
void Attr_StripLeadingZeros(AttributeRecord* record);

// Reads a CK_ULONG value: true only when the record holds exactly 4 bytes.
[[nodiscard]] bool Attr_ReadULong(const AttributeRecord* record, CK_U32* out);

// Reads a boolean by its first byte: false when the record is empty.
[[nodiscard]] bool Attr_ReadBool(const AttributeRecord* record, bool* out);

// The 46 standard types the library knows, and every vendor type.
bool Attr_IsKnownType(CK_U32 type);

// The exact length a value of this type must have, or -1 when any length
// goes: 1 for the booleans, 4 for CKA_CLASS, CKA_KEY_TYPE and
// CKA_CERTIFICATE_TYPE.
int Attr_RequiredLength(CK_U32 type);

// ---- templates ----

// An empty template; NULL when out of memory.
AttributeTemplate* Template_New();

// Frees every record (values wiped), every node and the cell. NULL is accepted.
CK_RV32 Template_Free(AttributeTemplate* tmpl);

// The template takes the record in every case: it goes first and replaces a
// record of the same type. On failure the record is freed and the template
// keeps what it had: CKR_FUNCTION_FAILED for a NULL argument, CKR_HOST_MEMORY.
[[nodiscard]] CK_RV32 Template_SetAttribute(AttributeTemplate* tmpl, AttributeRecord* record);

// Sets all `count` records in array order, or none: on failure every record is
// freed and the template is unchanged.
[[nodiscard]] CK_RV32 Template_SetAttributeList(AttributeTemplate* tmpl, AttributeRecord* const* records,
                                                size_t count);

// A record for each entry of a caller's array, in array order (so the
// template lists them in reverse; a later entry of a type replaces an earlier
// one). CKR_ATTRIBUTE_TYPE_INVALID for a type Attr_IsKnownType refuses;
// CKR_ATTRIBUTE_VALUE_INVALID for a NULL value with a non-zero length or a
// value whose length the type does not allow (Attr_RequiredLength);
// CKR_HOST_MEMORY. Records added before a failing entry stay in the template.
[[nodiscard]] CK_RV32 Template_AddAttributes(AttributeTemplate* tmpl, const CK_ATTRIBUTE32* attrs, CK_U32 count);

// True and the record when a record of that type exists; false and NULL
// otherwise, false when an argument is NULL.
bool Template_FindAttribute(const AttributeTemplate* tmpl, CK_U32 type, AttributeRecord** out);

// CKR_TEMPLATE_INCOMPLETE when the mask is create and there is no CKA_CLASS.
CK_RV32 Template_CheckClassPresent(const AttributeTemplate* tmpl, CK_U32 mask);

// True when every entry of the search array matches a record of the
// template; a count of 0 matches; a NULL array or template does not.
// CKA_SERIAL_NUMBER compares the entry with the start of the stored value, or
// with its end in a recognised browser host (g_hostIsNetscape, g_hostIsNetscp).
bool Template_Match(const CK_ATTRIBUTE32* search, CK_U32 count, const AttributeTemplate* tmpl);

// Copies every record of `source` first into `dest` (expected empty), so the
// copy lists them in reverse. CKR_FUNCTION_FAILED for NULL arguments,
// CKR_HOST_MEMORY (the records copied so far stay in `dest`).
[[nodiscard]] CK_RV32 Template_Clone(AttributeTemplate* dest, const AttributeTemplate* source);

// Class and certificate or key type of a template, each from a 4-byte record;
// a record of another length is not read. True when a CKA_CLASS value was
// read; outputs whose record is absent stay untouched.
bool Template_GetClassAndType(const AttributeTemplate* tmpl, CK_U32* cls, CK_U32* subtype);

// Sum over the records of (value length + 16); 0 for NULL or empty. Saturates.
CK_U32 Template_GetSize(const AttributeTemplate* tmpl);

// Moves every record of *source into dest (replacing records of the same
// type), frees the source cell and sets *source to NULL. Cannot fail
// otherwise; CKR_FUNCTION_FAILED for NULL arguments.
[[nodiscard]] CK_RV32 Template_Merge(AttributeTemplate* dest, AttributeTemplate** source);

// Removes from `fresh` every record that the reference holds unchanged: the
// same type, length and bytes.
CK_RV32 Template_DropUnchanged(const AttributeTemplate* reference, AttributeTemplate* fresh);

// Number of records.
size_t Template_Count(const AttributeTemplate* tmpl);
