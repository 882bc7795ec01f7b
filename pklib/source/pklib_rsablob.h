// RSA keys as the device takes and gives them: RsaPubKeyBlob and
// RsaPriKeyBlob, byte layouts read and written through the offsets below.
//
// Header (both blobs): u32 LE algorithm (0x01000001 RSA-1024, 0x01000002
// RSA-2048), u32 LE modulus bits (1024 or 2048), 4-byte big-endian public
// exponent. Then big-endian numbers, each right-aligned in its field and
// zero-filled on the left (L = bits / 8):
//
//   RsaPubKeyBlob  12 modulus (L)                        total 12 + L: 140 / 268
//   RsaPriKeyBlob  12 modulus n (L), 12+L d (L), 12+2L p (L/2), 12+5L/2 q,
//                  12+3L d mod (p-1), 12+7L/2 d mod (q-1), 12+4L q^-1 mod p
//                                                        total 12 + 9L/2: 588 / 1164
#pragma once

#include "pklib/source/pklib_tmpl.h"

#include <cstddef>
#include <cstdint>

constexpr size_t kRsaBlobAlgOffset = 0;
constexpr size_t kRsaBlobBitsOffset = 4;
constexpr size_t kRsaBlobExponentOffset = 8;
constexpr size_t kRsaBlobExponentLen = 4;
constexpr size_t kRsaBlobHeaderLen = 12;
constexpr size_t kRsaBlobModulusOffset = 12;

constexpr size_t RsaPubBlobLength(size_t L) { return kRsaBlobHeaderLen + L; }
constexpr size_t RsaPriBlobLength(size_t L) { return kRsaBlobHeaderLen + 9 * L / 2; }
constexpr size_t RsaPriDOffset(size_t L) { return 12 + L; }
constexpr size_t RsaPriPOffset(size_t L) { return 12 + 2 * L; }
constexpr size_t RsaPriQOffset(size_t L) { return 12 + 5 * L / 2; }
constexpr size_t RsaPriDpOffset(size_t L) { return 12 + 3 * L; }
constexpr size_t RsaPriDqOffset(size_t L) { return 12 + 7 * L / 2; }
constexpr size_t RsaPriQinvOffset(size_t L) { return 12 + 4 * L; }

constexpr size_t kRsaPubBlobMax = RsaPubBlobLength(256);
constexpr size_t kRsaPriBlobMax = RsaPriBlobLength(256);
static_assert(RsaPubBlobLength(128) == 140 && kRsaPubBlobMax == 268);
static_assert(RsaPriBlobLength(128) == 588 && kRsaPriBlobMax == 1164);
static_assert(RsaPriPOffset(128) == 268 && RsaPriQinvOffset(128) == 524);
static_assert(RsaPriPOffset(256) == 524 && RsaPriQOffset(256) == 652);
static_assert(RsaPriDpOffset(256) == 780 && RsaPriDqOffset(256) == 908);
static_assert(RsaPriQinvOffset(256) == 1036);

// Room the callers give the device for an exported public-key blob.
constexpr uint32_t kRsaPubBlobExportRoom = 1000;

// Public blob from a list: CKA_MODULUS, CKA_PUBLIC_EXPONENT and
// CKA_MODULUS_BITS (the last of each counts). Bits = CKA_MODULUS_BITS when
// present and not 0, else 8 x the modulus length, rounded up to a multiple
// of 256; anything but 1024 or 2048, a missing value, an exponent over 4
// bytes or a modulus over bits/8 bytes: 0x80600D13.
uint32_t Tmpl_ToRsaPubBlob(ByteList list, uint8_t out[kRsaPubBlobMax], uint32_t* length);
// Private blob from a list: the three above and the five private parts
// (0x123..0x128); each CRT value at most L/2 bytes, d at most L. The
// modulus must fill its field, L bytes with a first byte that is not zero
// (1017 to 1024 or 2041 to 2048 bits): the device's private-key operations
// cannot use a shorter one. The caller wipes `out` after use.
uint32_t Tmpl_ToRsaPriBlob(ByteList list, uint8_t out[kRsaPriBlobMax], uint32_t* length);

// The exponent (4 bytes) and modulus (bits/8 bytes) of a public-key blob,
// as views into it. A blob comes from the device: false unless its bits are
// 1024 or 2048 and its length covers the modulus.
[[nodiscard]] bool PubBlob_Split(ByteList blob, ByteList* exponent, ByteList* modulus);
// The blob's modulus bits, 0 when PubBlob_Split would fail.
uint32_t PubBlob_Bits(ByteList blob);
// 0 when both blobs have the same bits and are equal over 12 + bits/8
// bytes; 0x80600D13 otherwise.
uint32_t PubBlob_Compare(ByteList a, ByteList b);
// Builds a public blob from a modulus (leading zeros allowed) and exponent:
// a modulus over 128 bytes gives a 2048-bit blob, else a 1024-bit one.
// False when a number does not fit its field.
bool PubBlob_FromNumbers(ByteList modulus, ByteList exponent, uint8_t out[kRsaPubBlobMax],
                         uint32_t* length);

// CKA_MODULUS_BITS of a list (a 4-byte value); 208 when absent,
// 0x80600D13 when it is not 4 bytes.
uint32_t Tmpl_GetModulusBits(ByteList list, uint32_t* bits);
