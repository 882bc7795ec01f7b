// Private-key operations on the token: the private keys never leave it.
//
// The caller formats the block (a PKCS#1 v1.5 block of type 1 or 0 for a
// signature, the ciphertext for a decryption) or hands a DER DigestInfo
// that the token pads itself. Both calls find the key's container by its
// handle, open the key, run one device call and close what they opened,
// inside the slot's device bracket. Results are CK_RVs after
// ConvertCryptLibErr.
//
//     uint8_t signature[256];
//     uint32_t length = sizeof signature;
//     rv = PKLib_PriKeySign(0, slotId, hPrivateKey, signature, &length, block, k);
#pragma once

#include <cstdint>

// Hash identifiers the callers pass; the token does not use them.
constexpr uint8_t kPklibHashNone = 0;
constexpr uint8_t kPklibHashMd5 = 0x10;
constexpr uint8_t kPklibHashSha1 = 0x20;

// The raw private-key operation on `input` (as long as the modulus and
// numerically below it). *outputLength: in the room, out the length
// written. The key handle must name a private key (PklibObjectHandle type
// 3) the slot's container table holds: another type, or one the table does
// not hold, is CKR_KEY_HANDLE_INVALID without a device call. (The object
// store reads the key under the same device bracket first, which tells a
// handle whose key another process replaced.)
uint32_t PKLib_PriKeySign(uint8_t hashId, uint32_t slotId, uint32_t keyHandle, uint8_t* output,
                          uint32_t* outputLength, const uint8_t* input, uint32_t inputLength);

// The token pads the DigestInfo `input` as a PKCS#1 v1.5 type 1 block of
// the modulus length and signs it. Handles as above.
uint32_t PKLib_PriKeySignDigestInfo(uint8_t hashId, uint32_t slotId, uint32_t keyHandle,
                                    uint8_t* output, uint32_t* outputLength,
                                    const uint8_t* input, uint32_t inputLength);
