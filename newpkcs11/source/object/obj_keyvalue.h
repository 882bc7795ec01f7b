// Key values for wrapping and unwrapping: the bytes a key object gives to be
// wrapped, and the attributes a new key object takes from unwrapped bytes.
// The cipher work and the entry points are the wrapping code's; the DER
// form of private keys is misc_asn1's.
//
// Wrap values, by CKA_KEY_TYPE (the wrapping code chooses; every other key
// type, two-key DES among them, has no wrapped form):
//
//   GENERIC_SECRET, DES, CDMF, DES3, SSF33, SCB2   a copy of CKA_VALUE
//   RSA private key                                the wrapped private-key blob
//
// Unwrapped values go into the template of a new object that the object
// store has already built in unwrap mode (defaults merged with the caller's
// template):
//
//   key types                                   conversion   key bytes
//   GENERIC_SECRET, RC2, RC4, CAST, CAST3,      generic      CKA_VALUE_LEN when non-zero,
//   CAST128, RC5                                             else the whole data
//   DES, CDMF                                   DES          8
//   DES3                                        DES3         24
//   SSF33                                       SSF33        16
//   SCB2                                        SCB2         32
//   RSA, DSA private keys                       the blob's components
//
// The key bytes are the data's first ones, or its last ones with the
// from-tail flag (a block decrypted raw with the RSA key). After the key
// material, the new key is marked as one that came from outside:
// CKA_LOCAL, CKA_ALWAYS_SENSITIVE and CKA_NEVER_EXTRACTABLE FALSE. Its
// CKA_SENSITIVE and CKA_EXTRACTABLE stay as the caller's template (or the
// defaults: FALSE and TRUE) made them: an unwrapped key is as protected as
// its owner asked.
//
// Buffers handed out hold key material: release them with KeyValue_Free,
// which wipes them first. A failing call adds nothing to the template and
// hands nothing out.
#pragma once

#include "newpkcs11/source/attribute/attr_template.h"
#include "newpkcs11/source/p11_types.h"

#include <cstdint>

// The length-only flag: only the length is reported, nothing is allocated.
constexpr uint8_t kKeyValueLengthOnly = 1;

// Wipes `length` bytes of a handed-out buffer and frees it; NULL accepted.
void KeyValue_Free(uint8_t* buffer, CK_U32 length);

// A copy of CKA_VALUE. No template or length place: CKR_FUNCTION_FAILED; no
// CKA_VALUE: CKR_KEY_NOT_WRAPPABLE; CKR_HOST_MEMORY.
[[nodiscard]] CK_RV32 SecretKey_GetWrapValue(const AttributeTemplate* tmpl, uint8_t** buffer,
                                             CK_U32* length, uint8_t lengthOnly);
// The per-type names of the wrapping code's table; all alike.
[[nodiscard]] CK_RV32 GenericSecret_GetWrapValue(const AttributeTemplate* tmpl, uint8_t** buffer,
                                                 CK_U32* length, uint8_t lengthOnly);
[[nodiscard]] CK_RV32 Des_GetWrapValue(const AttributeTemplate* tmpl, uint8_t** buffer,
                                       CK_U32* length, uint8_t lengthOnly);
[[nodiscard]] CK_RV32 Des3_GetWrapValue(const AttributeTemplate* tmpl, uint8_t** buffer,
                                        CK_U32* length, uint8_t lengthOnly);
[[nodiscard]] CK_RV32 Ssf33_GetWrapValue(const AttributeTemplate* tmpl, uint8_t** buffer,
                                         CK_U32* length, uint8_t lengthOnly);
[[nodiscard]] CK_RV32 Scb2_GetWrapValue(const AttributeTemplate* tmpl, uint8_t** buffer,
                                        CK_U32* length, uint8_t lengthOnly);

// The wrapped private-key blob of an RSA private key from CKA_MODULUS,
// CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT, CKA_PRIME_1, CKA_PRIME_2,
// CKA_EXPONENT_1, CKA_EXPONENT_2 and CKA_COEFFICIENT; the first one missing
// gives CKR_FUNCTION_FAILED. The encoder's codes otherwise.
[[nodiscard]] CK_RV32 RsaPrivKey_ToPkcs8(const AttributeTemplate* tmpl, uint8_t** blob,
                                         CK_U32* length, uint8_t lengthOnly);

// Secret keys. CKR_WRAPPED_KEY_INVALID for a key type without conversion
// (DES2, IDEA, SKIPJACK, BATON, JUNIPER, AES among them), for data
// shorter than the key and for empty data (no key has an empty value);
// CKR_ATTRIBUTE_VALUE_INVALID for a CKA_VALUE_LEN that contradicts the key
// or the data, or that is not a 4-byte value, and for a DES key byte of
// even parity while the parity switch is on;
// CKR_TEMPLATE_INCONSISTENT when the template names another key type;
// CKR_HOST_MEMORY.
[[nodiscard]] CK_RV32 SecretKey_FromUnwrappedData(AttributeTemplate* tmpl, CK_U32 keyType,
                                                  const uint8_t* data, CK_U32 length,
                                                  uint8_t fromTail);
// The per-type conversions it chooses from: they add the key material only
// (CKA_VALUE; the generic one also CKA_VALUE_LEN when the template's was 0).
[[nodiscard]] CK_RV32 GenericSecret_FromUnwrappedData(AttributeTemplate* tmpl, const uint8_t* data,
                                                      CK_U32 length, uint8_t fromTail);
[[nodiscard]] CK_RV32 Des_FromUnwrappedData(AttributeTemplate* tmpl, const uint8_t* data,
                                            CK_U32 length, uint8_t fromTail);
[[nodiscard]] CK_RV32 Des3_FromUnwrappedData(AttributeTemplate* tmpl, const uint8_t* data,
                                             CK_U32 length, uint8_t fromTail);
[[nodiscard]] CK_RV32 Ssf33_FromUnwrappedData(AttributeTemplate* tmpl, const uint8_t* data,
                                              CK_U32 length, uint8_t fromTail);
[[nodiscard]] CK_RV32 Scb2_FromUnwrappedData(AttributeTemplate* tmpl, const uint8_t* data,
                                             CK_U32 length, uint8_t fromTail);

// Private keys from a wrapped private-key blob of `length` bytes (only those
// are read): CKK_RSA gives the eight RSA components, CKK_DSA prime,
// subprime, base and value, each without leading zero bytes. Any other key
// type: CKR_WRAPPED_KEY_INVALID; a template naming another key type than
// the blob's: CKR_TEMPLATE_INCONSISTENT; a blob that is malformed or of
// another algorithm: CKR_FUNCTION_FAILED.
[[nodiscard]] CK_RV32 PrivKey_FromUnwrappedBlob(AttributeTemplate* tmpl, CK_U32 keyType,
                                                const uint8_t* blob, CK_U32 length);
// The two it chooses from: the components only.
[[nodiscard]] CK_RV32 RsaPrivKey_FromPkcs8(AttributeTemplate* tmpl, const uint8_t* blob, CK_U32 length);
[[nodiscard]] CK_RV32 DsaPrivKey_FromPkcs8(AttributeTemplate* tmpl, const uint8_t* blob, CK_U32 length);
