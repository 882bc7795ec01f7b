// Key generation: secret keys whose value the token's random generator
// draws, and RSA key pairs that the token generates and keeps.
//
// Secret keys by mechanism (the new key's CKA_KEY_TYPE and CKA_VALUE):
//
//   mechanism                     key type        value
//   CKM_DES_KEY_GEN               DES             8 random bytes (no parity fix)
//   CKM_DES2_KEY_GEN              DES2            16
//   CKM_DES3_KEY_GEN              DES3            24
//   CKM_GENERIC_SECRET_KEY_GEN    GENERIC_SECRET  CKA_VALUE_LEN bytes
//   CKM_SSL3_PRE_MASTER_KEY_GEN   GENERIC_SECRET  48: the CK_VERSION parameter,
//                                                 then 46 random bytes
//   CKM_SSF33_KEY_GEN             SSF33           16
//   CKM_SCB2_KEY_GEN              SCB2            32
//
// A template that names a key type must name the mechanism's (CKK_RSA, 0,
// too: a named type is told from none by its presence).
//
// Key pairs (CKM_RSA_PKCS_KEY_PAIR_GEN only, 1024 or 2048 bits): both halves
// are token objects, the private one private, in the container and key spec
// that the label names. What generation sets on the two objects after the
// templates and defaults (forced: replaces any value; if absent: only where
// the object has no record of the type):
//
//   attribute         public key      private key
//   CKA_LOCAL         TRUE, forced    TRUE, forced
//   CKA_TOKEN         TRUE, forced    TRUE, forced
//   CKA_PRIVATE       -               TRUE, forced
//   CKA_SENSITIVE     TRUE if absent  TRUE, forced
//   CKA_EXTRACTABLE   FALSE if absent FALSE, forced
//   CKA_WRAP          TRUE if absent  -
//   CKA_UNWRAP        -               TRUE if absent
//
// Everything runs inside the entry point's library mutex and device bracket.
#pragma once

#include "newpkcs11/source/attribute/attr_template.h"
#include "newpkcs11/source/p11_types.h"
#include "newpkcs11/source/talvo_pkcs11.h"

#include <cstdint>

struct ObjectRecord;
struct SessionRecord;

// A 32-bit value of a caller's attribute: CKR_ARGUMENTS_BAD for a NULL value
// with a length, CKR_ATTRIBUTE_VALUE_INVALID for one not of exactly 4 bytes.
[[nodiscard]] CK_RV32 KeyTmpl_ReadULong(const CK_ATTRIBUTE32& attr, CK_U32* value);

// A key type a template asked for, or none.
struct RequestedKeyType {
    bool present = false;
    CK_U32 type = 0;
};

// The class of a generated secret key, CKO_SECRET_KEY, and the key type the
// template asks for (its last CKA_KEY_TYPE). A CKA_CLASS of another value:
// CKR_TEMPLATE_INCONSISTENT; the value tests of KeyTmpl_ReadULong.
[[nodiscard]] CK_RV32 KeyGen_CheckSecretClass(const CK_ATTRIBUTE32* attrs, CK_U32 count,
                                              CK_U32* cls, RequestedKeyType* requested);
// The key type of the mechanism (table above). A requested type that
// differs: CKR_TEMPLATE_INCONSISTENT; the pre-master parameter not a
// 2-byte CK_VERSION: CKR_MECHANISM_PARAM_INVALID; any other mechanism:
// CKR_MECHANISM_INVALID.
[[nodiscard]] CK_RV32 KeyGen_GetKeyType(const CK_MECHANISM32* mechanism,
                                        const RequestedKeyType& requested, CK_U32* keyType);
// The value of a new secret key by the generator of the mechanism.
[[nodiscard]] CK_RV32 Mech_GenerateKeyValue(CK_U32 slotId, SessionRecord* session,
                                            ObjectRecord* key, const CK_MECHANISM32* mechanism);
[[nodiscard]] CK_RV32 Ssl3PreMasterKeyGen(CK_U32 slotId, SessionRecord* session, ObjectRecord* key,
                                          const CK_MECHANISM32* mechanism);

// A record of the type holding `value`: none yet, added; one there and
// `overwrite` set, replaced by one of the new length; else left alone.
// CKR_HOST_MEMORY when the record cannot be made.
[[nodiscard]] CK_RV32 Template_PutValue(AttributeTemplate* tmpl, CK_U32 type, const uint8_t* value,
                                        CK_U32 length, uint8_t overwrite);

// Labels and identifiers of a pair: a half without one (no record, or an
// empty one) takes the other's; neither has one: both get the same new
// UUID text as label, and the one byte 01 as identifier until the pair is
// generated (MechGenerateKeyPair then gives both the SHA-1 of the
// modulus).
[[nodiscard]] CK_RV32 SetLabelAndIdForCsp(ObjectRecord* publicKey, ObjectRecord* privateKey);

// A new UUID as 36 lower-case characters and a NUL (out: at least 37 bytes).
void Mech_MakeUuidString(char* out);

// The key type of a pair from its two templates: classes other than
// CKO_PUBLIC_KEY / CKO_PRIVATE_KEY, named types that differ or that do not
// fit the mechanism: CKR_TEMPLATE_INCONSISTENT; no pair mechanism:
// CKR_MECHANISM_INVALID.
[[nodiscard]] CK_RV32 innerGetPubKeyTypeFromTmpl(const CK_MECHANISM32* mechanism,
                                                 const CK_ATTRIBUTE32* pubAttrs, CK_U32 pubCount,
                                                 const CK_ATTRIBUTE32* priAttrs, CK_U32 priCount,
                                                 CK_U32* keyType);

// The work of C_GenerateKey after the session lookup: *phKey is the new
// handle, or 0 after any failure past the object's building.
[[nodiscard]] CK_RV32 MechGenerateKey(SessionRecord* session, CK_U32 slotId,
                                      const CK_MECHANISM32* mechanism, const CK_ATTRIBUTE32* attrs,
                                      CK_U32 count, CK_U32* phKey);
// The work of C_GenerateKeyPair after the session lookup: both handles, or
// both 0 with nothing of the pair left on the token. A pair neither of
// whose templates names a CKA_ID gets the SHA-1 of its modulus as the ID
// of both keys, set within the same call.
[[nodiscard]] CK_RV32 MechGenerateKeyPair(SessionRecord* session, CK_U32 slotId,
                                          const CK_MECHANISM32* mechanism,
                                          const CK_ATTRIBUTE32* pubAttrs, CK_U32 pubCount,
                                          const CK_ATTRIBUTE32* priAttrs, CK_U32 priCount,
                                          CK_U32* phPublicKey, CK_U32* phPrivateKey);
