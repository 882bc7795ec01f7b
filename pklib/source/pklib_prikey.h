// Private-key operations on the token: the private keys never leave it.
//
// The caller formats the block (a PKCS#1 v1.5 block of type 1 or 0 for a
// signature, the ciphertext for a decryption) or hands a DER DigestInfo
// that the token pads itself. Both calls find the key's container by its
// handle, open the key, run one device call and close what they opened,
// inside the slot's device bracket. Results are CK_RVs after
// ConvertCryptLibErr.
//
// The device keeps a key's numbers right-aligned in fields of 128 or 256
// bytes and runs its own private-key operations on blocks of the field's
// length. A modulus of k bytes that leaves room in its field (a 1000-bit
// key: k = 125, field 128) still takes blocks and gives results of k
// bytes here: the block goes to the device with zeros before it, and the
// result, which is below the modulus, comes back without them.
//
//     uint8_t signature[256];
//     uint32_t length = sizeof signature;
//     rv = PKLib_PriKeySign(0, slotId, hPrivateKey, signature, &length, block, k);
#pragma once

#include "pklib/source/pklib_device.h"

#include <cstdint>

// Hash identifiers the callers pass; the token does not use them.
constexpr uint8_t kPklibHashNone = 0;
constexpr uint8_t kPklibHashMd5 = 0x10;
constexpr uint8_t kPklibHashSha1 = 0x20;

// The device's field for a modulus of k bytes, 0 for one it has no field
// for.
constexpr uint32_t PKLib_RsaFieldLength(uint32_t k)
{
    return k == 0 ? 0 : k <= 128 ? 128 : k <= 256 ? 256 : 0;
}

// The raw private-key operation on `input` (as long as the modulus and
// numerically below it). *outputLength: in the room (at least the input's
// length), out the length written, always the input's length. The key
// handle must name a private key (PklibObjectHandle type 3) the slot's
// container table holds: another type, or one the table does not hold, is
// CKR_KEY_HANDLE_INVALID without a device call. (The object store reads
// the key under the same device bracket first, which tells a handle whose
// key another process replaced.)
uint32_t PKLib_PriKeySign(uint8_t hashId, uint32_t slotId, uint32_t keyHandle, uint8_t* output,
                          uint32_t* outputLength, const uint8_t* input, uint32_t inputLength);

// The DigestInfo `input` padded as a PKCS#1 v1.5 type 1 block of the
// modulus length (k bytes) and signed; k bytes out. The device pads and
// signs it itself when the modulus fills its field; for a smaller one it
// would pad to the field, past the modulus, so the block is formatted
// here and signed raw. Handles as above.
uint32_t PKLib_PriKeySignDigestInfo(uint8_t hashId, uint32_t slotId, uint32_t keyHandle,
                                    uint32_t modulusLength, uint8_t* output,
                                    uint32_t* outputLength, const uint8_t* input,
                                    uint32_t inputLength);

// The same two operations on a device key handle, for the library's own
// checks (no bracket of their own: the caller holds it). Raw codes.
uint32_t PriKey_RawOperation(DevHandle key, const uint8_t* block, uint32_t k, uint8_t* output,
                             uint32_t* outputLength);
uint32_t PriKey_SignType1(DevHandle key, uint32_t k, const uint8_t* input, uint32_t inputLength,
                          uint8_t* output, uint32_t* outputLength);
