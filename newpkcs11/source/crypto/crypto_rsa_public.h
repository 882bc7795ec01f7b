// RSA public-key operations of the RSA mechanisms (verify, verify-recover,
// encrypt) on a key object's modulus and public exponent, in software.
#pragma once

#include <cstdint>

#include "newpkcs11/source/crypto/backend/backend_buffer.h"
#include "newpkcs11/source/p11_types.h"

// Encryption with PKCS#1 v1.5 padding (`pkcs1`, the padding's random bytes
// from the library's generator) or raw. Output NULL: *outLength = k, CKR_OK;
// *outLength below k: k and CKR_BUFFER_TOO_SMALL; else the ciphertext and
// its length. Input refused (with PKCS#1 more than k - 11 bytes; raw, not k
// bytes or not below the modulus): CKR_DATA_INVALID. Component without
// value: CKR_GENERAL_ERROR; modulus above 256 bytes: CKR_KEY_SIZE_RANGE.
CK_RV32 Rsa_PublicEncrypt(const uint8_t* modulus, CK_U32 modulusLength, const uint8_t* exponent,
                          CK_U32 exponentLength, const uint8_t* in, CK_U32 inLength, uint8_t* out,
                          CK_U32* outLength, bool pkcs1);

// The public-key operation on a signature into `recovered`, sized by the
// library: with `pkcs1` the type 1 padding is checked and removed (the
// signed data remain); raw, the whole block of k bytes. Signature or
// padding refused: CKR_DATA_INVALID; key errors as above.
CK_RV32 Rsa_PublicDecrypt(const uint8_t* modulus, CK_U32 modulusLength, const uint8_t* exponent,
                          CK_U32 exponentLength, const uint8_t* signature,
                          CK_U32 signatureLength, backend::SecureBuffer& recovered, bool pkcs1);
