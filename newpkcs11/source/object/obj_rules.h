// Object class rules: how a caller's attributes are judged, completed and
// revealed, by object class and certificate or key type. The object store
// calls these for create (kOpCreate), copy (kOpCopy), set (kOpSet), key
// generation (kOpGenerate) and unwrap (kOpUnwrap; the per-attribute checks are
// not run there). The operation mask constants live in attr_template.h.
//
// Every function answers a malformed template with a result code and leaves
// the template as it was: CKR_ATTRIBUTE_READ_ONLY (0x10) for an attribute the
// operation may not supply, CKR_ATTRIBUTE_TYPE_INVALID (0x12),
// CKR_ATTRIBUTE_VALUE_INVALID (0x13) for a refused value or a class or type
// without rules, CKR_TEMPLATE_INCOMPLETE (0xD0), CKR_TEMPLATE_INCONSISTENT
// (0xD1) for an attribute the class does not know.
#pragma once

#include "newpkcs11/source/attribute/attr_template.h"
#include "newpkcs11/source/talvo_pkcs11.h"

#include <cstdint>

// Build switches, fixed when the library is built and never written:
//   [0] 1  unused
//   [1] 0  odd-parity test of DES key bytes (off)
//   [2] 1  C_SetAttributeValue may change key usage flags
//   [3] 1  CKA_VALUE_LEN accepted for fixed-length secret keys and in unwrap
extern const uint8_t g_objSwitches[4];

// Class and certificate or key type of a caller's array (last entry wins);
// both start as 0xFFFFFFFF. CKR_TEMPLATE_INCOMPLETE without CKA_CLASS, or
// without a type for any class but CKO_DATA; CKR_ATTRIBUTE_VALUE_INVALID for
// a class or type entry that is not exactly 4 bytes.
[[nodiscard]] CK_RV32 Template_GetClassAndTypeFromArray(const CK_ATTRIBUTE32* attrs, CK_U32 count, CK_U32* cls,
                                                        CK_U32* subtype);

// CKA_TOKEN FALSE, CKA_PRIVATE FALSE, CKA_MODIFIABLE TRUE, empty CKA_LABEL,
// each replacing a record of its type; all or none (CKR_HOST_MEMORY).
[[nodiscard]] CK_RV32 Template_AddCommonDefaults(AttributeTemplate* tmpl);

// The common defaults, then the defaults of the class and type.
[[nodiscard]] CK_RV32 Template_AddDefaults(AttributeTemplate* tmpl, CK_U32 cls, CK_U32 subtype, CK_U32 mask);

// Judges every record of a caller's template (list order: the first refusal
// is that of the entry latest in the caller's array). Once all pass, values
// are normalised (key integers lose leading zero bytes) and records the rules
// imply are added (CKA_NEVER_EXTRACTABLE FALSE with CKA_EXTRACTABLE FALSE).
[[nodiscard]] CK_RV32 Template_CheckAttributes(AttributeTemplate* tmpl, CK_U32 cls, CK_U32 subtype, CK_U32 mask);

// The same for one record of `tmpl`.
[[nodiscard]] CK_RV32 Template_CheckAttributeByClass(AttributeTemplate* tmpl, AttributeRecord* record, CK_U32 cls,
                                                     CK_U32 subtype, CK_U32 mask);

// Completeness of a template: over the caller's attributes alone in create,
// generate and unwrap, over the merged object in copy.
[[nodiscard]] CK_RV32 Template_CheckComplete(const AttributeTemplate* tmpl, CK_U32 cls, CK_U32 subtype, CK_U32 mask);

// The storage rule common to every object: CKA_CLASS in create, generate,
// derive and unwrap; CKA_TOKEN, CKA_PRIVATE, CKA_MODIFIABLE also in copy;
// CKA_LABEL, CKA_VALUE and vendor types always; any other type 0xD1.
[[nodiscard]] CK_RV32 Template_CheckCommonAttribute(const AttributeTemplate* tmpl, const AttributeRecord* record,
                                                    CK_U32 mask);

// Non-zero when C_GetAttributeValue may return the attribute. A private or
// secret key that is sensitive or not extractable withholds its secret parts;
// one without CKA_SENSITIVE withholds everything.
uint8_t Template_IsAttributeReadable(const AttributeTemplate* tmpl, CK_U32 type);

// Reveal tests of keys that are sensitive or not extractable.
bool RsaPrivKey_MayReveal(CK_U32 type);
bool PrivKey_MayReveal(CK_U32 type);
bool SecretKey_MayReveal(CK_U32 type);

// True when the byte has an odd number of one bits.
constexpr bool Des_ByteHasOddParity(uint8_t b)
{
    b ^= static_cast<uint8_t>(b >> 4);
    b ^= static_cast<uint8_t>(b >> 2);
    b ^= static_cast<uint8_t>(b >> 1);
    return (b & 1) != 0;
}

