// Key wrapping and unwrapping over one single-part encryption or decryption
// on the session's own cipher context, borrowed for the call and always
// left cleared; key derivation is not offered.
//
// Mechanisms, and the classes they take:
//
//   mechanism                          wrap: key to wrap   unwrap: new key
//   RSA_PKCS, RSA_X_509                secret              secret
//   DES_ECB, DES_CBC, DES3_ECB,        secret              secret, private
//   DES3_CBC (CDMF_ECB, CDMF_CBC)
//   DES_CBC_PAD, DES3_CBC_PAD          any                 secret, private
//   (CDMF_CBC_PAD)
//   any other                          CKR_KEY_NOT_WRAPPABLE
//                                                          CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT
//
// A new key of another class than secret or private would be made from the
// template alone, the unwrapped bytes thrown away: such a class is refused
// with CKR_TEMPLATE_INCONSISTENT before anything is decrypted.
//
// The wrapped form is the mechanism's encryption of the key's wrap value
// (obj_keyvalue.h) and nothing else: the value of a secret key of the
// generic, DES, CDMF, DES3, SSF33 or SCB2 type, or the DER blob of an RSA
// private key. Unwrapping decrypts into 256 bytes at most; a longer
// plaintext (every RSA private-key blob of a usable size) is refused, and
// an empty one is CKR_WRAPPED_KEY_INVALID.
//
// Every buffer that holds a key value, a blob or decrypted bytes is wiped
// before it is freed.
#pragma once

#include "newpkcs11/source/p11_types.h"
#include "newpkcs11/source/talvo_pkcs11.h"

#include <cstdint>

struct ObjectRecord;
struct SessionRecord;

// Room for the decrypted form of an unwrapped key.
constexpr CK_U32 kUnwrapAreaSize = 256;

// Whether the key may be wrapped with the mechanism: CKA_EXTRACTABLE TRUE,
// a readable CKA_CLASS, and the mechanism's class rule.
bool Mech_IsKeyWrappable(const ObjectRecord* key, const CK_MECHANISM32* mechanism);
// The key's wrap value by its CKA_KEY_TYPE, in a buffer to be released with
// KeyValue_Free; a type without a wrapped form: CKR_KEY_NOT_WRAPPABLE.
[[nodiscard]] CK_RV32 Mech_GetWrapData(const ObjectRecord* key, uint8_t** data, CK_U32* length);
// The work of C_WrapKey after the session lookup. A NULL output asks for
// the length; a short one gets it with CKR_BUFFER_TOO_SMALL.
[[nodiscard]] CK_RV32 MechWrapKey(SessionRecord* session, CK_U32 slotId,
                                  const CK_MECHANISM32* mechanism, CK_U32 hWrappingKey,
                                  CK_U32 hKey, uint8_t* out, CK_U32* outLength);

// Class and key type of an unwrap template (last entries win; `keyType`
// untouched without one). An empty template, no class, or no key type for
// a class other than CKO_PRIVATE_KEY: CKR_TEMPLATE_INCOMPLETE; the value
// tests of KeyTmpl_ReadULong.
[[nodiscard]] CK_RV32 Unwrap_GetClassAndType(CK_U32* cls, CK_U32* keyType, bool* keyTypeGiven,
                                             const CK_ATTRIBUTE32* attrs, CK_U32 count);
bool Unwrap_CheckMechanism(const CK_MECHANISM32* mechanism, CK_U32 cls);
// CKK_RSA or CKK_DSA by the algorithm identifier at the head of a decrypted
// private-key blob; CKR_TEMPLATE_INCOMPLETE for another algorithm, the
// parser's code for a blob it cannot read.
[[nodiscard]] CK_RV32 Unwrap_GetPrivateKeyType(const uint8_t* data, CK_U32 length, CK_U32* keyType);
// For CKO_PRIVATE_KEY the type of the blob (any failure: CKR_FUNCTION_FAILED);
// other classes: CKR_OK, the type untouched.
[[nodiscard]] CK_RV32 Unwrap_CheckPrivateKeyType(CK_U32* keyType, const uint8_t* data,
                                                 CK_U32 length, CK_U32 cls);
// The work of C_UnwrapKey after its argument tests.
[[nodiscard]] CK_RV32 unwrapkey(SessionRecord* session, CK_U32 slotId,
                                const CK_MECHANISM32* mechanism, CK_U32 hUnwrappingKey,
                                const CK_ATTRIBUTE32* attrs, CK_U32 count,
                                const uint8_t* wrapped, CK_U32 wrappedLength, CK_U32* phKey);

// Always CKR_FUNCTION_NOT_SUPPORTED; nothing is read or written.
[[nodiscard]] CK_RV32 MechDeriveKey(SessionRecord* session, CK_U32 slotId,
                                    const CK_MECHANISM32* mechanism, CK_U32 hBaseKey,
                                    const CK_ATTRIBUTE32* attrs, CK_U32 count, CK_U32* phKey);
