// Attribute templates across the exported interface.
//
// Callers hand native CK_ATTRIBUTE arrays (<p11-kit/pkcs11.h>: CK_ULONG is
// 8 bytes, so are attribute types, lengths and every CK_ULONG-valued
// attribute). Inside, templates are CK_ATTRIBUTE32 arrays whose CK_ULONG
// values are 4 bytes little-endian, exactly as the rules and the stored lists
// hold them. These two classes convert one array for the length of one call;
// they keep pointers into the caller's array and buffers, so they must not
// outlive the call.
//
//   AbiTemplateIn   for templates that carry values in: C_CreateObject,
//                   C_CopyObject, C_SetAttributeValue, C_GenerateKey,
//                   C_GenerateKeyPair, C_UnwrapKey, C_DeriveKey (kValues) and
//                   C_FindObjectsInit (kSearch).
//   AbiTemplateOut  for C_GetAttributeValue: the store fills the internal
//                   array, Finish() hands lengths and widened values back.
//
// No exception leaves this module; allocation failures are CKR_HOST_MEMORY.
#pragma once

#include "newpkcs11/source/p11_types.h"

#include <cstdint>
#include <memory>
#include <span>

// The attribute types whose value is a CK_ULONG, sorted ascending.
std::span<const CK_ATTRIBUTE_TYPE> AbiAttr_ULongTypes();
bool AbiAttr_IsULongType(CK_ATTRIBUTE_TYPE type);

// The internal entry that matches no object: no value bytes with a length no
// record can have. A search entry that cannot be expressed in the internal
// form becomes this entry.
constexpr CK_U32 kAbiNeverMatchesLength = 0xFFFFFFFFu;

enum class AbiTemplateUse {
    // Values that the rules will store. A type or length beyond 32 bits, a
    // NULL value with a non-zero length, a CK_ULONG value that is not
    // sizeof(CK_ULONG) bytes or does not fit in 32 bits are refused:
    // CKR_ATTRIBUTE_TYPE_INVALID for the type, CKR_ATTRIBUTE_VALUE_INVALID
    // for the rest. An empty CK_ULONG value stays empty (the rules judge it).
    kValues,
    // A search template: an entry that cannot be converted stays in its
    // place as an entry that matches nothing (so the search finds nothing).
    kSearch,
};

class AbiTemplateIn {
public:
    AbiTemplateIn() = default;
    AbiTemplateIn(const AbiTemplateIn&) = delete;
    AbiTemplateIn& operator=(const AbiTemplateIn&) = delete;

    // A NULL array with a count of 0 gives an empty template; in a search a
    // NULL array gives Data() NULL and Count() 0 (no template: everything
    // matches); in kValues a NULL array with a count is CKR_ARGUMENTS_BAD, as
    // is a count beyond 32 bits.
    [[nodiscard]] CK_RV32 Import(const CK_ATTRIBUTE* attrs, CK_ULONG count, AbiTemplateUse use);

    // NULL when the template is empty.
    CK_ATTRIBUTE32* Data() { return m_attrs.get(); }
    const CK_ATTRIBUTE32* Data() const { return m_attrs.get(); }
    CK_U32 Count() const { return m_count; }

private:
    std::unique_ptr<CK_ATTRIBUTE32[]> m_attrs;
    std::unique_ptr<uint8_t[]> m_values;  // 4 bytes per entry for narrowed CK_ULONGs
    CK_U32 m_count = 0;
};

// For C_GetAttributeValue. Prepare() builds the internal array over the
// caller's buffers: a CK_ULONG entry gets room for its 4-byte value when the
// caller's buffer can take the widened 8 bytes (and less than 4 bytes of room
// otherwise, so the store reports CKR_BUFFER_TOO_SMALL). The store answers
// each entry through its length: the value's length (also for a length query
// with a NULL buffer), 0xFFFFFFFF for unavailable, or the length left as it
// was given for an entry it did not touch. Finish() then writes back:
//   0xFFFFFFFF          -> CK_UNAVAILABLE_INFORMATION
//   a 4-byte CK_ULONG   -> sizeof(CK_ULONG), and the value widened in place
//   untouched           -> the caller's entry exactly as it was
//   any other length    -> that length
// Result codes stay the store's; the boundary adds none of its own.
class AbiTemplateOut {
public:
    AbiTemplateOut() = default;
    AbiTemplateOut(const AbiTemplateOut&) = delete;
    AbiTemplateOut& operator=(const AbiTemplateOut&) = delete;

    // CKR_ARGUMENTS_BAD for a NULL array with a count or a count beyond
    // 32 bits; CKR_HOST_MEMORY.
    [[nodiscard]] CK_RV32 Prepare(CK_ATTRIBUTE* attrs, CK_ULONG count);

    CK_ATTRIBUTE32* Data() { return m_attrs.get(); }
    CK_U32 Count() const { return m_count; }

    // Writes lengths and values back into the caller's array. Call once,
    // whatever the store returned.
    void Finish();

private:
    CK_ATTRIBUTE* m_native = nullptr;
    std::unique_ptr<CK_ATTRIBUTE32[]> m_attrs;
    std::unique_ptr<CK_U32[]> m_given;  // the internal length handed to the store
    CK_U32 m_count = 0;
};

// The internal type that stands for a native type beyond 32 bits in
// C_GetAttributeValue: a type the rules never store (not a known type), so
// the store reports it absent.
constexpr CK_U32 kAbiAbsentType = 0x7FFFFFFFu;
