/*
 * Converts attribute templates to and from a flat byte list, where a record is a little-endian
 * 32-bit type, a 32-bit length and that many value bytes. Validating, finding and reading all step
 * through the list with SerializedTemplate_Next until it reports the end or a bad record. Writing
 * to a new buffer sums the sizes first, then allocates and fills it. Reading checks the entire
 * list before it allocates records, then hands them to the template in one call.
 */
#include "newpkcs11/source/attribute/attr_serial.h"

#include <cstdlib>
#include <cstring>

// A 2-byte value makes a 10-byte record: 4 for the type, 4 for the length and 2 for the data. On
// kMalformed neither the reader nor out changes, so a repeated call gives the same answer.
SerialStep SerializedTemplate_Next(ByteReader* reader, SerializedRecord* out)
{
    // The list may end only on a record boundary; 1 to 7 leftover bytes fail the header reads
    // below and count as malformed.
    if (reader->Empty()) {
        return SerialStep::kEnd;
    }
    ByteReader probe = *reader;  // the caller's reader moves only on success
    uint32_t type = 0;
    uint32_t length = 0;
    std::span<const uint8_t> value;
    if (!probe.ReadU32LE(&type) || !probe.ReadU32LE(&length) || !probe.ReadBytes(length, &value)) {
        return SerialStep::kMalformed;
    }
    *reader = probe;
    out->type = type;
    out->value = value;
    return SerialStep::kRecord;
}

// An empty list is valid and gives 0. On a malformed list count is left unwritten.
CK_RV32 SerializedTemplate_Validate(std::span<const uint8_t> list, size_t* count)
{
    ByteReader reader(list);
    SerializedRecord rec{};
    size_t n = 0;
    for (;;) {
        switch (SerializedTemplate_Next(&reader, &rec)) {
        case SerialStep::kRecord:
            ++n;
            break;
        case SerialStep::kEnd:
            if (count != nullptr) {
                *count = n;
            }
            return CKR_OK;
        case SerialStep::kMalformed:
            return CKR_FUNCTION_FAILED;
        }
    }
}

SerialFind SerializedTemplate_Find(std::span<const uint8_t> list, CK_U32 type, std::span<const uint8_t>* value)
{
    ByteReader reader(list);
    SerializedRecord rec{};
    for (;;) {
        switch (SerializedTemplate_Next(&reader, &rec)) {
        case SerialStep::kRecord:
            // The first match wins, so later duplicates are ignored and damage after it goes
            // unreported. A span owns no bytes, so the memory behind list must outlive the result.
            if (rec.type == type) {
                *value = rec.value;
                return SerialFind::kFound;
            }
            break;
        case SerialStep::kEnd:
            return SerialFind::kAbsent;
        case SerialStep::kMalformed:
            return SerialFind::kMalformed;
        }
    }
}

bool SerializedTemplate_Size(const AttributeTemplate* tmpl, CK_U32* size)
{
    // Summed in 64 bits so that a total above UINT32_MAX is caught below instead of wrapping to a
    // small size.
    uint64_t total = 0;
    if (tmpl != nullptr) {
        for (const ListNode* cur = tmpl->first; cur != nullptr; cur = cur->next) {
            const auto* rec = static_cast<const AttributeRecord*>(cur->data);
            if (rec != nullptr) {
                total += kSerializedRecordHeader + rec->ulValueLen;
            }
        }
    }
    if (total > UINT32_MAX) {
        return false;
    }
    *size = static_cast<CK_U32>(total);
    return true;
}

bool SerializedTemplate_Append(ByteWriter* writer, CK_U32 type, std::span<const uint8_t> value)
{
    if (value.size() > UINT32_MAX) {
        writer->Fail();
        return false;
    }
    writer->WriteU32LE(type);
    writer->WriteU32LE(static_cast<uint32_t>(value.size()));
    return writer->WriteBytes(value.data(), value.size());
}

CK_RV32 SerializedTemplate_WriteTo(const AttributeTemplate* tmpl, std::span<uint8_t> out, CK_U32* written)
{
    if (tmpl == nullptr || written == nullptr) {
        return CKR_FUNCTION_FAILED;
    }
    ByteWriter writer(out);
    for (const ListNode* cur = tmpl->first; cur != nullptr; cur = cur->next) {
        const auto* rec = static_cast<const AttributeRecord*>(cur->data);
        if (rec == nullptr) {
            continue;
        }
        // A null pValue is written with length 0 even if ulValueLen is larger, so the output can
        // be shorter than SerializedTemplate_Size reports.
        const std::span<const uint8_t> value(rec->pValue, rec->pValue == nullptr ? 0 : rec->ulValueLen);
        if (!SerializedTemplate_Append(&writer, rec->type, value)) {
            return CKR_BUFFER_TOO_SMALL;
        }
    }
    *written = static_cast<CK_U32>(writer.Written());
    return CKR_OK;
}

// On success the caller owns *list and releases it with free. Once the null checks pass, a failure
// leaves *list null and *length 0.
CK_RV32 SerializedTemplate_Write(const AttributeTemplate* tmpl, uint8_t** list, CK_U32* length)
{
    if (tmpl == nullptr || list == nullptr || length == nullptr) {
        return CKR_FUNCTION_FAILED;
    }
    *list = nullptr;
    *length = 0;
    CK_U32 size = 0;
    if (!SerializedTemplate_Size(tmpl, &size)) {
        return CKR_HOST_MEMORY;
    }
    // malloc(0) may return null, which would look like a lack of memory, so an empty template gets
    // one byte.
    auto* buf = static_cast<uint8_t*>(std::malloc(size == 0 ? 1 : size));
    if (buf == nullptr) {
        return CKR_HOST_MEMORY;
    }
    CK_U32 written = 0;
    const CK_RV32 rv = SerializedTemplate_WriteTo(tmpl, std::span<uint8_t>(buf, size), &written);
    if (rv != CKR_OK) {
        std::free(buf);
        return CKR_FUNCTION_FAILED;
    }
    *list = buf;
    *length = written;
    return CKR_OK;
}

CK_RV32 SerializedTemplate_Read(const uint8_t* list, size_t length, AttributeTemplate* tmpl)
{
    if (tmpl == nullptr || (list == nullptr && length != 0)) {
        return CKR_FUNCTION_FAILED;
    }
    const std::span<const uint8_t> bytes(list, list == nullptr ? 0 : length);
    size_t count = 0;
    if (SerializedTemplate_Validate(bytes, &count) != CKR_OK) {
        return CKR_FUNCTION_FAILED;
    }
    // An empty list succeeds without touching the template, so attributes already in it stay.
    if (count == 0) {
        return CKR_OK;
    }
    // Every record is allocated before any is set, so a failure changes
    // nothing; the count is bounded by the list length / 8.
    auto** records = static_cast<AttributeRecord**>(std::calloc(count, sizeof(AttributeRecord*)));
    if (records == nullptr) {
        return CKR_HOST_MEMORY;
    }
    ByteReader reader(bytes);
    SerializedRecord rec{};
    for (size_t i = 0; i < count; ++i) {
        // Validated above, so every step yields a record.
        if (SerializedTemplate_Next(&reader, &rec) != SerialStep::kRecord) {
            for (size_t j = 0; j < i; ++j) {
                Attr_Free(records[j]);
            }
            std::free(records);
            return CKR_FUNCTION_FAILED;
        }
        records[i] = Attr_Alloc(rec.type, static_cast<CK_U32>(rec.value.size()));
        if (records[i] == nullptr) {
            for (size_t j = 0; j < i; ++j) {
                Attr_Free(records[j]);
            }
            std::free(records);
            return CKR_HOST_MEMORY;
        }
        if (!rec.value.empty()) {
            std::memcpy(records[i]->pValue, rec.value.data(), rec.value.size());
        }
    }
    const CK_RV32 rv = Template_SetAttributeList(tmpl, records, count);
    std::free(records);
    return rv;
}
