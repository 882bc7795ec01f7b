// Small operations on stored attribute lists (SerializedTemplate), and the
// label rule that places keys and certificates in containers.
//
// Every list here is outside input (a token file, or a list the Cryptoki
// layer built): it is read only through the bounded reader of attr_serial,
// and a record that runs past the end makes the list malformed, never read.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

using ByteList = std::span<const uint8_t>;

// The longest list of one token object the Cryptoki layer reads, and so the
// longest one this library stores.
constexpr uint32_t kPklibMaxObjectList = 32768;

// A label without a known ending (CKR_FUNCTION_FAILED).
constexpr uint32_t kPklibNoLabelEnding = 6;

// Label endings, tested in this order; the key spec each gives.
//   "RSAKey1" 1, "RSAKey2" 2, "SM2Key1" 1, "SM2Key2" 2, "Cert1" 1, "Cert2" 2,
//   "Cert0" 0 (stand-alone certificate)
// The container name is the label without its ending, and without one "&"
// that would end it. 0, or 6 (outputs untouched) when no ending matches.
uint32_t ParseContainerLabel(std::string_view label, std::string* container, uint32_t* keySpec);

// The longest container name whose attribute-file names ("...PubkA1",
// "...CertA0") still fit the device's 64 characters.
constexpr size_t kPklibMaxContainerName = 58;

// The checks a new object's container name must pass before anything is
// written: for key spec 1 or 2 it names a container and may not be empty
// (CKR_TEMPLATE_INCOMPLETE); its file names must fit (0x80600D1B).
uint32_t CheckContainerName(const std::string& container, uint32_t keySpec);

// 0 when the list is well formed and at most kPklibMaxObjectList bytes;
// PKLIB_FAILURE otherwise.
uint32_t Tmpl_Check(ByteList list);

// The value of the first attribute of that type, as a view into the list.
// 0x80600D13 when absent (or the list is empty or malformed).
uint32_t Tmpl_FindValue(ByteList list, uint32_t type, ByteList* value);
// The same, copied into dest of `capacity` bytes; a longer value is refused
// with 0x80600D1B and nothing is copied. *valueLength gets the length.
uint32_t Tmpl_FindAttr(ByteList list, uint32_t type, uint8_t* dest, uint32_t capacity,
                       uint32_t* valueLength);
// Tmpl_FindAttr of CKA_VALUE.
uint32_t Tmpl_GetValue(ByteList list, uint8_t* dest, uint32_t capacity, uint32_t* valueLength);
// The value of the last attribute of that type; false when absent.
bool Tmpl_FindLast(ByteList list, uint32_t type, ByteList* value);

// First byte of CKA_PRIVATE; false when absent or empty.
bool Tmpl_IsPrivate(ByteList list);
// CKA_LABEL present and its last five bytes "Cert0".
bool Tmpl_LabelIsStandaloneCert(ByteList list);
// CKA_LABEL (absent: 0x80600D13; over 64 bytes: 0x80600D1B) through
// ParseContainerLabel (6 without an ending).
uint32_t Tmpl_ParseLabel(ByteList list, std::string* container, uint32_t* keySpec);

// A copy of the list without the attributes that stay out of attribute
// files: the six RSA private parts always, CKA_MODULUS and
// CKA_PUBLIC_EXPONENT for a public key (type 2), CKA_VALUE for a
// certificate (type 1). PKLIB_FAILURE for a malformed list.
uint32_t Tmpl_StripForFile(std::vector<uint8_t>* out, ByteList list, uint32_t objectType);

// One row of a fixed list being filled and serialised.
struct TmplRow {
    uint32_t type;
    ByteList value;
};
// Sets the value of the first row of that type; PKLIB_FAILURE when none.
uint32_t Tmpl_SetAttr(std::span<TmplRow> rows, uint32_t type, ByteList value);
// Serialises the rows. NULL buffer: the length only; a buffer shorter than
// the list: 0x80600D12 and *length unchanged.
uint32_t Tmpl_Serialize(std::span<const TmplRow> rows, uint8_t* buffer, uint32_t* length);

// Length without leading zero bytes.
uint32_t CountSignificantBytes(const uint8_t* bytes, uint32_t length);

// Appends {CKA_MODULUS, the modulus field of the public-key blob} and
// {CKA_PUBLIC_EXPONENT, its exponent without leading zero bytes} at dest,
// which has `room` bytes; *appended gets what was written (at most
// 16 + bits/8 + 4). 0x80600D13 for a blob that fails PubBlob_Split,
// PKLIB_FAILURE when the room is short.
uint32_t AppendRsaPubAttrs(ByteList pubBlob, uint8_t* dest, uint32_t room, uint32_t* appended);
// Its largest output for a blob.
uint32_t RsaPubAttrsMaxLength(ByteList pubBlob);
