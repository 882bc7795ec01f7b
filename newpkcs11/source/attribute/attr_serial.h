// SerializedTemplate: the storage form of a token object's attributes, shared
// byte for byte by the Cryptoki layer and the token access library.
//
// A plain run of records, without header, count, padding or terminator:
//
//   offset 0   u32 little-endian  attribute type
//   offset 4   u32 little-endian  value length L
//   offset 8   L bytes            value (CK_ULONG as 4 bytes LE, CK_BBOOL as 1)
//
// The next record starts at 8 + L; every record lies wholly inside the list.
// Writers follow a template's list order (newest first); readers set records
// in stored order, so the rebuilt template lists them in reverse and of a type
// stored twice the later record wins. A list comes from the token: readers
// trust nothing in it.
#pragma once

#include "newpkcs11/source/attribute/attr_template.h"
#include "newpkcs11/source/attribute/byte_reader.h"

#include <cstddef>
#include <cstdint>
#include <span>

constexpr size_t kSerializedRecordHeader = 8;

struct SerializedRecord {
    CK_U32 type;
    std::span<const uint8_t> value;
};

enum class SerialStep {
    kRecord,     // a whole record was read
    kEnd,        // the reader is at the end of the list
    kMalformed,  // a header or value runs past the end; the reader did not move
};

// Reads the next record of a list.
[[nodiscard]] SerialStep SerializedTemplate_Next(ByteReader* reader, SerializedRecord* out);

// CKR_OK and the number of records when the whole list is well formed;
// CKR_FUNCTION_FAILED otherwise.
[[nodiscard]] CK_RV32 SerializedTemplate_Validate(std::span<const uint8_t> list, size_t* count);

enum class SerialFind { kFound, kAbsent, kMalformed };

// The value of the first record of `type`. The list is walked only as far as
// that record; kMalformed when it cannot be reached.
[[nodiscard]] SerialFind SerializedTemplate_Find(std::span<const uint8_t> list, CK_U32 type,
                                                 std::span<const uint8_t>* value);

// Bytes the list of a template takes; false when it would exceed 4 GiB - 1.
[[nodiscard]] bool SerializedTemplate_Size(const AttributeTemplate* tmpl, CK_U32* size);

// Writes the list of a template into `out` in list order. CKR_BUFFER_TOO_SMALL
// (nothing usable written) when it does not fit; CKR_FUNCTION_FAILED for NULL.
[[nodiscard]] CK_RV32 SerializedTemplate_WriteTo(const AttributeTemplate* tmpl, std::span<uint8_t> out,
                                                 CK_U32* written);

// A new heap list of a template (free it with std::free; never NULL on
// success, also for an empty template). CKR_HOST_MEMORY, CKR_FUNCTION_FAILED.
[[nodiscard]] CK_RV32 SerializedTemplate_Write(const AttributeTemplate* tmpl, uint8_t** list, CK_U32* length);

// Sets every record of the list into `tmpl` with Template_SetAttribute, in
// stored order; records of length 0 point at their empty inline area. The
// whole list is checked before anything is set: a malformed list gives
// CKR_FUNCTION_FAILED, out of memory CKR_HOST_MEMORY, and in both cases the
// template is left as it was.
[[nodiscard]] CK_RV32 SerializedTemplate_Read(const uint8_t* list, size_t length, AttributeTemplate* tmpl);

// Appends one record to a list being built in a caller's buffer (the token
// access library builds default lists this way). Sticky: see ByteWriter.
bool SerializedTemplate_Append(ByteWriter* writer, CK_U32 type, std::span<const uint8_t> value);
