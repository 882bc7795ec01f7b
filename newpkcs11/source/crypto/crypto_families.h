// The initialisation checks of the families that the sign and verify
// initialisation calls by mechanism type. The handler blocks themselves are
// in crypto_context.h.
#pragma once

#include "newpkcs11/source/crypto/crypto_context.h"

// RSA (CKM_RSA_PKCS, CKM_RSA_X_509 for every kind; the hash-and-sign
// mechanisms are started by the dispatch): no parameter
// (CKR_MECHANISM_PARAM_INVALID), a CKK_RSA key (CKR_KEY_TYPE_INCONSISTENT)
// of at most 2048 bits (CKR_KEY_SIZE_RANGE). Encryption and decryption take
// only the two mechanisms without a digest (CKR_MECHANISM_INVALID).
CK_RV32 RsaMechInit(CK_U32 slotId, SessionRecord* session, void* context, ObjectRecord* key,
                    const CK_MECHANISM32* mechanism, CK_U32 kind);

// The hash-and-sign checks: no parameter, a public or private RSA key of
// at most 2048 bits. MD2 only verifies: signing with it (kind 5, recovery
// too) is CKR_MECHANISM_INVALID before anything else is looked at.
CK_RV32 RsaMechCheckHashAndSign(const CK_MECHANISM32* mechanism, const ObjectRecord* key,
                                CK_U32 kind);

// HMAC: the parameter rules of the mechanism, a generic secret key with a
// value (CKR_KEY_TYPE_INCONSISTENT), and a fresh keyed state in the engine
// area of the SignContext's embedded digest context.
CK_RV32 HmacMechInit(CK_U32 slotId, SessionRecord* session, void* context, ObjectRecord* key,
                     const CK_MECHANISM32* mechanism, CK_U32 kind);

// SSL 3.0 MAC: the MAC length parameter, and a secret key of the generic
// secret type with a value (CKR_KEY_TYPE_INCONSISTENT).
CK_RV32 SslMacMechCheck(const CK_MECHANISM32* mechanism, const ObjectRecord* key);

// The initialisation slot of a family that has nothing to check.
CK_RV32 Mech_ReturnOk(CK_U32 slotId, SessionRecord* session, void* context, ObjectRecord* key,
                      const CK_MECHANISM32* mechanism, CK_U32 kind);
