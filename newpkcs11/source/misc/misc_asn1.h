// The library's own DER coder and the wrapped private-key blob.
//
// Three tags, INTEGER (02), OCTET STRING (04) and SEQUENCE (30), with
// definite lengths of at most three length bytes:
//
//   contents length L      length bytes          TLV size
//   0 .. 0x7F              L                     L + 2
//   0x80 .. 0xFF           81 L                  L + 3
//   0x100 .. 0xFFFF        82 L(2, big-endian)   L + 4
//   0x10000 .. 0xFFFFFF    83 L(3, big-endian)   L + 5
//   0x1000000 and more     refused (CKR_FUNCTION_FAILED)
//
// Encoders always write the shortest form. Decoders also read long forms
// that are not the shortest (81 05 is 5) and refuse any other first length
// byte (80, 84..FF). INTEGER contents are plain bytes both ways: no 00 sign
// byte is added before a first byte of 0x80 or more and no leading zero is
// removed; callers strip zeros themselves.
//
// Wrapped private-key blob, byte for byte (peers of the token family read
// it, so it stays as it is, trailer included):
//
//   30 len                                  outer SEQUENCE over all below
//     02 01 00                              version
//     30 0D 06 09 2A 86 48 86 F7 0D 01 01 01 05 00   rsaEncryption, NULL
//     04 len <RSAPrivateKey>                SEQUENCE of nine INTEGERs:
//                                           0, n, e, d, p, q, dp, dq, qinv
//     05 00                                 trailer, inside the outer SEQUENCE
//
// The parser stops after the OCTET STRING, so a plain PrivateKeyInfo without
// the trailer reads alike. A DSA key is only read: its algorithm identifier
// holds id-dsa followed by the SEQUENCE {p, q, g}, its OCTET STRING one
// INTEGER x.
//
// Every decoder is given the number of bytes it may read. Each element must
// lie wholly inside the element that holds it and inside those bytes; nothing
// is read past them, and no length arithmetic can wrap. Malformed input of
// any kind gives CKR_FUNCTION_FAILED; a failed allocation CKR_HOST_MEMORY.
// Outputs are written only on success. No state, no traces: safe from any
// thread on separate data.
#pragma once

#include "newpkcs11/source/attribute/attr_template.h"
#include "newpkcs11/source/attribute/byte_reader.h"
#include "newpkcs11/source/p11_types.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

constexpr uint8_t kAsn1TagInteger = 0x02;
constexpr uint8_t kAsn1TagOctetString = 0x04;
constexpr uint8_t kAsn1TagSequence = 0x30;

// The largest contents length the three length forms carry.
constexpr CK_U32 kAsn1MaxContentsLength = 0xFFFFFF;

// The length-only flag of the encoders and builders: with it they report the
// size they would produce and allocate nothing; any other value builds.
constexpr uint8_t kAsn1LengthOnly = 1;

// AlgorithmIdentifier of rsaEncryption with NULL parameters, as written.
inline constexpr std::array<uint8_t, 15> kAsn1RsaAlgorithmId = {
    0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01, 0x05, 0x00};
// The rsaEncryption object identifier, tag and length included.
inline constexpr std::array<uint8_t, 11> kAsn1RsaEncryptionOid = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86,
                                                                  0xF7, 0x0D, 0x01, 0x01, 0x01};
// The id-dsa object identifier, tag and length included.
inline constexpr std::array<uint8_t, 9> kAsn1DsaOid = {0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x38, 0x04, 0x01};

// True when `bytes` is at least as long as `prefix` and begins with it.
[[nodiscard]] bool Asn1_HasPrefix(std::span<const uint8_t> bytes, std::span<const uint8_t> prefix);

// ---- composing TLVs in a caller's buffer ----

// The TLV size for a contents length; false for 0x1000000 and more.
[[nodiscard]] bool Asn1_TlvSize(uint64_t contentsLength, CK_U32* tlvSize);

// Writes tag, shortest length form and contents. Fails (and the writer keeps
// its sticky error) when the contents are too long or do not fit.
bool Asn1_WriteTlv(ByteWriter* writer, uint8_t tag, std::span<const uint8_t> contents);

// Writes tag and length of a TLV whose contents the caller writes next.
bool Asn1_WriteHeader(ByteWriter* writer, uint8_t tag, uint64_t contentsLength);

// Reads one TLV of `tag` at the reader's position and hands out its
// contents; the reader moves past the TLV only on success.
[[nodiscard]] bool Asn1_ReadTlv(ByteReader* reader, uint8_t tag, std::span<const uint8_t>* contents);

// ---- single TLVs ----

// One TLV of tag 02, 04 or 30 around `contents` (NULL only with length 0),
// in a new buffer the caller frees with std::free. Length-only: only the
// size is reported; `tlv` and `contents` are not used.
[[nodiscard]] CK_RV32 Asn1_EncodeInteger(uint8_t lengthOnly, uint8_t** tlv, CK_U32* tlvSize,
                                         const uint8_t* contents, CK_U32 contentsLength);
[[nodiscard]] CK_RV32 Asn1_EncodeOctetString(uint8_t lengthOnly, uint8_t** tlv, CK_U32* tlvSize,
                                             const uint8_t* contents, CK_U32 contentsLength);
[[nodiscard]] CK_RV32 Asn1_EncodeSequence(uint8_t lengthOnly, uint8_t** tlv, CK_U32* tlvSize,
                                          const uint8_t* contents, CK_U32 contentsLength);

// The parts of one TLV of tag 02, 04 or 30 that starts at `tlv`, which has
// `available` readable bytes: a pointer to its contents (into `tlv`), their
// length and the TLV's whole size (header plus contents, at most available).
[[nodiscard]] CK_RV32 Asn1_DecodeInteger(const uint8_t* tlv, CK_U32 available, const uint8_t** contents,
                                         CK_U32* contentsLength, CK_U32* tlvSize);
[[nodiscard]] CK_RV32 Asn1_DecodeOctetString(const uint8_t* tlv, CK_U32 available, const uint8_t** contents,
                                             CK_U32* contentsLength, CK_U32* tlvSize);
[[nodiscard]] CK_RV32 Asn1_DecodeSequence(const uint8_t* tlv, CK_U32 available, const uint8_t** contents,
                                          CK_U32* contentsLength, CK_U32* tlvSize);

// ---- the wrapped private-key blob ----

// A blob around an algorithm identifier (copied unchanged) and a key
// encoding, in a new buffer the caller frees with std::free. The blob holds
// the key: the caller wipes it before freeing. Length-only: only the size;
// `blob` and the two byte pointers are not used.
[[nodiscard]] CK_RV32 Asn1_BuildPrivateKeyInfo(uint8_t lengthOnly, uint8_t** blob, CK_U32* blobSize,
                                               const uint8_t* algorithmId, CK_U32 algorithmIdSize,
                                               const uint8_t* keyEncoding, CK_U32 keyEncodingSize);

// The contents of a blob's algorithm identifier and of its OCTET STRING,
// as pointers into the blob with their lengths. Whatever follows the OCTET
// STRING is not read.
[[nodiscard]] CK_RV32 Asn1_ParsePrivateKeyInfo(const uint8_t* blob, CK_U32 blobSize,
                                               const uint8_t** algorithmContents, CK_U32* algorithmContentsLength,
                                               const uint8_t** keyContents, CK_U32* keyContentsLength);

// The blob of an RSA private key from eight records: modulus, public
// exponent, private exponent, prime 1, prime 2, exponent 1, exponent 2,
// coefficient. The values are written as INTEGER contents unchanged.
[[nodiscard]] CK_RV32 Asn1_EncodeRsaPrivateKey(uint8_t lengthOnly, uint8_t** blob, CK_U32* blobSize,
                                               const AttributeRecord* modulus, const AttributeRecord* publicExponent,
                                               const AttributeRecord* privateExponent, const AttributeRecord* prime1,
                                               const AttributeRecord* prime2, const AttributeRecord* exponent1,
                                               const AttributeRecord* exponent2,
                                               const AttributeRecord* coefficient);

// Eight new records of types CKA_MODULUS and CKA_PUBLIC_EXPONENT ..
// CKA_COEFFICIENT in that order, holding the INTEGER contents as they stand;
// they belong to the caller. On failure none is handed out.
[[nodiscard]] CK_RV32 Asn1_DecodeRsaPrivateKey(const uint8_t* blob, CK_U32 blobSize, AttributeRecord** modulus,
                                               AttributeRecord** publicExponent, AttributeRecord** privateExponent,
                                               AttributeRecord** prime1, AttributeRecord** prime2,
                                               AttributeRecord** exponent1, AttributeRecord** exponent2,
                                               AttributeRecord** coefficient);

// Four new records CKA_PRIME, CKA_SUBPRIME, CKA_BASE and CKA_VALUE (p, q, g,
// x); they belong to the caller. On failure none is handed out.
[[nodiscard]] CK_RV32 Asn1_DecodeDsaPrivateKey(const uint8_t* blob, CK_U32 blobSize, AttributeRecord** prime,
                                               AttributeRecord** subprime, AttributeRecord** base,
                                               AttributeRecord** value);
