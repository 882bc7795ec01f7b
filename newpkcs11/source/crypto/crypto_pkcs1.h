// PKCS#1 v1.5 blocks and DigestInfo values of the RSA mechanisms, and the
// key-size rule every RSA initialisation applies. For data D and a modulus
// of k bytes:
//   type 0: k - |D| bytes 00 || D                          (|D| <= k)
//   type 1: 00 01 || k - |D| - 3 bytes FF || 00 || D        (|D| <= k - 11)
//   type 2: 00 02 || k - |D| - 3 random non-zero bytes || 00 || D
//                                                           (|D| <= k - 11)
// Type 0 is the raw mechanism's block: the data left-padded with zeros.
#pragma once

#include <cstdint>

#include "newpkcs11/source/crypto/backend/backend_buffer.h"
#include "newpkcs11/source/p11_types.h"

// The largest modulus, in bytes, of a key the RSA mechanisms take.
constexpr CK_U32 kRsaMaxModulusBytes = 256;
// Least number of padding bytes in blocks of types 1 and 2.
constexpr CK_U32 kPkcs1MinPadding = 8;
// Bytes of a block of type 1 or 2 that are not data: 00, type, 8 padding, 00.
constexpr CK_U32 kPkcs1Overhead = 3 + kPkcs1MinPadding;

// Byte length k of a big-endian modulus (leading zero bytes do not count).
CK_U32 Rsa_ModulusLength(const uint8_t* modulus, CK_U32 length);

// For every RSA initialisation: a modulus of more than 256 bytes (2048 bits)
// gives CKR_KEY_SIZE_RANGE; every other (an absent one too) passes.
CK_RV32 Rsa_CheckModulusSize(const uint8_t* modulus, CK_U32 length);

// Builds the block of `blockType` (0, 1 or 2) and length k around the data
// into `block`. Data too long for the type: CKR_DATA_LEN_RANGE. Another type:
// CKR_FUNCTION_FAILED; no random bytes for type 2: CKR_FUNCTION_FAILED;
// CKR_HOST_MEMORY.
CK_RV32 Pkcs1_Pad(CK_U32 blockType, CK_U32 k, const uint8_t* data, CK_U32 dataLength,
                  backend::SecureBuffer& block);

// The data of a block of type 1 (at least 8 padding bytes 0xFF) as offset
// and length within `block`; any other form: CKR_DATA_INVALID.
CK_RV32 Pkcs1_RemoveType1Padding(const uint8_t* block, CK_U32 length, CK_U32* dataOffset,
                                 CK_U32* dataLength);

// The data of a block of type 2 as offset and length within `block`: 00 02,
// at least 8 non-zero padding bytes, the separator 00, then the data (which
// may be empty). The block is checked in time that depends only on its
// length, and every violation gives the same CKR_DATA_INVALID, so the answer
// tells nothing of where the block went wrong.
CK_RV32 Pkcs1_RemoveType2Padding(const uint8_t* block, CK_U32 length, CK_U32* dataOffset,
                                 CK_U32* dataLength);

// The DER DigestInfo of a digest: SEQUENCE { AlgorithmIdentifier, OCTET
// STRING digest } for CKM_MD2, CKM_MD5 (34 bytes) or CKM_SHA_1 (35 bytes).
// Another mechanism or a digest of the wrong length: CKR_FUNCTION_FAILED.
CK_RV32 Rsa_EncodeDigestInfo(CK_U32 digestMechanism, const uint8_t* digest, CK_U32 digestLength,
                             backend::SecureBuffer& digestInfo);

// Whether `data` begins with the DigestInfo prefix of MD5 (18 bytes, tried
// first) or SHA-1 (15 bytes), and which: *digestMechanism CKM_MD5 or
// CKM_SHA_1.
bool Rsa_MatchDigestInfoPrefix(const uint8_t* data, CK_U32 length, CK_U32* digestMechanism);
