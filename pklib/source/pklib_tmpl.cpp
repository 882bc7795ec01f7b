/*
 * Reads, filters and builds serialised attribute lists, whose records are a type, a length and a
 * value, and derives container names and key specs from labels. Most lookups go through
 * Tmpl_FindValue, which returns a view that lives only as long as the caller's list; the copying
 * variants build on it. The functions that write into a caller's buffer work out the full size and
 * compare it with the room before the first byte is written. No state is kept between calls.
 */
#include "pklib/source/pklib_tmpl.h"

#include "newpkcs11/source/attribute/attr_serial.h"
#include "pklib/source/pklib_result.h"
#include "pklib/source/pklib_rsablob.h"

#include <p11-kit/pkcs11.h>

#include <cstring>

namespace {

struct Ending {
    std::string_view text;
    uint32_t keySpec;
};

// No ending is the tail of another, so at most one row can match a label.
constexpr Ending kLabelEndings[] = {
    {"RSAKey1", 1}, {"RSAKey2", 2}, {"SM2Key1", 1}, {"SM2Key2", 2},
    {"Cert1", 1},   {"Cert2", 2},   {"Cert0", 0},
};

constexpr uint32_t kLabelMax = 64;
constexpr size_t kLongestFileSuffix = 6;  // "PubkA1", "PrikA2", "CertA0"
static_assert(kPklibMaxContainerName + kLongestFileSuffix == 64);

bool IsPrivatePart(uint32_t type)
{
    // The six private parts have consecutive type numbers, so a range test is enough;
    // CKA_PUBLIC_EXPONENT lies just below the range and stays out of it.
    return type >= CKA_PRIVATE_EXPONENT && type <= CKA_COEFFICIENT;
}

// Writes the low byte first whatever the host's byte order: 0x120 becomes 20 01 00 00.
void PutLe32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

}  // namespace

uint32_t ParseContainerLabel(std::string_view label, std::string* container, uint32_t* keySpec)
{
    for (const Ending& e : kLabelEndings) {
        // The size test has to come first, because for a shorter label the subtraction would wrap
        // and substr would throw.
        if (label.size() < e.text.size() ||
            label.substr(label.size() - e.text.size()) != e.text)
            continue;
        std::string_view name = label.substr(0, label.size() - e.text.size());
        // "box&RSAKey1" gives "box" with key spec 1, "box&&RSAKey1" keeps "box&", and a bare
        // "Cert0" gives an empty name.
        if (!name.empty() && name.back() == '&')
            name.remove_suffix(1);
        container->assign(name);
        *keySpec = e.keySpec;
        return 0;
    }
    return kPklibNoLabelEnding;
}

uint32_t CheckContainerName(const std::string& container, uint32_t keySpec)
{
    // Key spec 0, the stand-alone certificate, may go without a container name.
    if (keySpec != 0 && container.empty())
        return CKR_TEMPLATE_INCOMPLETE;
    if (container.size() > kPklibMaxContainerName)
        return PKLIB_ERR_TEXT_TOO_LONG;
    return 0;
}

uint32_t Tmpl_Check(ByteList list)
{
    if (list.size() > kPklibMaxObjectList)
        return PKLIB_FAILURE;
    return SerializedTemplate_Validate(list, nullptr) == CKR_OK ? 0 : PKLIB_FAILURE;
}

uint32_t Tmpl_FindValue(ByteList list, uint32_t type, ByteList* value)
{
    ByteList found;
    if (list.empty() || SerializedTemplate_Find(list, type, &found) != SerialFind::kFound)
        return PKLIB_ERR_ATTR_MISSING;
    *value = found;
    return 0;
}

uint32_t Tmpl_FindAttr(ByteList list, uint32_t type, uint8_t* dest, uint32_t capacity,
                       uint32_t* valueLength)
{
    ByteList value;
    const uint32_t rv = Tmpl_FindValue(list, type, &value);
    if (rv != 0)
        return rv;
    if (value.size() > capacity)
        return PKLIB_ERR_TEXT_TOO_LONG;
    // An empty value may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!value.empty())
        std::memcpy(dest, value.data(), value.size());
    if (valueLength != nullptr)
        *valueLength = static_cast<uint32_t>(value.size());
    return 0;
}

uint32_t Tmpl_GetValue(ByteList list, uint8_t* dest, uint32_t capacity, uint32_t* valueLength)
{
    return Tmpl_FindAttr(list, CKA_VALUE, dest, capacity, valueLength);
}

bool Tmpl_FindLast(ByteList list, uint32_t type, ByteList* value)
{
    ByteReader reader(list);
    SerializedRecord rec{};
    bool found = false;
    // A malformed record ends the walk just as the end of the list does, so matches before it
    // still count; a caller that must rule this out runs Tmpl_Check first.
    while (SerializedTemplate_Next(&reader, &rec) == SerialStep::kRecord) {
        if (rec.type == type) {
            *value = rec.value;
            found = true;
        }
    }
    return found;
}

bool Tmpl_IsPrivate(ByteList list)
{
    ByteList v;
    return Tmpl_FindValue(list, CKA_PRIVATE, &v) == 0 && !v.empty() && v[0] != 0;
}

bool Tmpl_LabelIsStandaloneCert(ByteList list)
{
    ByteList v;
    // The size test keeps the pointer below from starting before the value.
    if (Tmpl_FindValue(list, CKA_LABEL, &v) != 0 || v.size() < 5)
        return false;
    return std::memcmp(v.data() + v.size() - 5, "Cert0", 5) == 0;
}

uint32_t Tmpl_ParseLabel(ByteList list, std::string* container, uint32_t* keySpec)
{
    char label[kLabelMax + 1] = {};
    uint32_t length = 0;
    const uint32_t rv =
        Tmpl_FindAttr(list, CKA_LABEL, reinterpret_cast<uint8_t*>(label), kLabelMax, &length);
    if (rv != 0)
        return rv;
    // Taken as a text: a NUL inside the value ends it.
    return ParseContainerLabel(std::string_view(label, strnlen(label, length)), container, keySpec);
}

uint32_t Tmpl_StripForFile(std::vector<uint8_t>* out, ByteList list, uint32_t objectType)
{
    out->clear();
    out->reserve(list.size());
    ByteReader reader(list);
    SerializedRecord rec{};
    for (;;) {
        // Taken before the reader moves on: with 100 bytes in the list and 60 remaining, the next
        // record starts at offset 40.
        const uint8_t* start = list.data() + (list.size() - reader.Remaining());
        switch (SerializedTemplate_Next(&reader, &rec)) {
        case SerialStep::kRecord: {
            const bool drop =
                IsPrivatePart(rec.type) ||
                (objectType == 2 && (rec.type == CKA_MODULUS || rec.type == CKA_PUBLIC_EXPONENT)) ||
                (objectType == 1 && rec.type == CKA_VALUE);
            // Header and value are copied as one piece, so kept records stay byte for byte the
            // same and in their order.
            if (!drop)
                out->insert(out->end(), start, start + kSerializedRecordHeader + rec.value.size());
            break;
        }
        case SerialStep::kEnd:
            return 0;
        case SerialStep::kMalformed:
            // Drops the records copied so far, so a failure never leaves a partial list behind.
            out->clear();
            return PKLIB_FAILURE;
        }
    }
}

uint32_t Tmpl_SetAttr(std::span<TmplRow> rows, uint32_t type, ByteList value)
{
    for (TmplRow& r : rows) {
        if (r.type == type) {
            // Only the view is stored; the bytes behind it must stay alive until Tmpl_Serialize
            // has run.
            r.value = value;
            return 0;
        }
    }
    return PKLIB_FAILURE;
}

uint32_t Tmpl_Serialize(std::span<const TmplRow> rows, uint8_t* buffer, uint32_t* length)
{
    // Summed in 64 bits so that large values cannot wrap the total before it is compared with the
    // 32-bit limit.
    uint64_t total = 0;
    for (const TmplRow& r : rows)
        total += kSerializedRecordHeader + r.value.size();
    if (total > UINT32_MAX)
        return PKLIB_FAILURE;
    if (buffer == nullptr) {
        *length = static_cast<uint32_t>(total);
        return 0;
    }
    if (*length < total)
        return PKLIB_ERR_TEMPLATE_SMALL;
    // The writer is given exactly the computed size, so spare room in the caller's buffer stays
    // untouched.
    ByteWriter w(std::span<uint8_t>(buffer, static_cast<size_t>(total)));
    for (const TmplRow& r : rows)
        SerializedTemplate_Append(&w, r.type, r.value);
    if (!w.Ok())
        return PKLIB_FAILURE;
    *length = static_cast<uint32_t>(total);
    return 0;
}

uint32_t CountSignificantBytes(const uint8_t* bytes, uint32_t length)
{
    // 00 01 00 01 gives 3; input that is all zero or empty gives 0.
    uint32_t skip = 0;
    while (skip < length && bytes[skip] == 0)
        ++skip;
    return length - skip;
}

uint32_t RsaPubAttrsMaxLength(ByteList pubBlob)
{
    // An upper bound, as it counts the exponent with its leading zeros: a 2048-bit key gives 16 +
    // 256 + 4 = 276, while exponent 65537 needs only 275.
    const uint32_t bits = PubBlob_Bits(pubBlob);
    return 2 * static_cast<uint32_t>(kSerializedRecordHeader) + bits / 8 +
           static_cast<uint32_t>(kRsaBlobExponentLen);
}

uint32_t AppendRsaPubAttrs(ByteList pubBlob, uint8_t* dest, uint32_t room, uint32_t* appended)
{
    ByteList exponent;
    ByteList modulus;
    if (!PubBlob_Split(pubBlob, &exponent, &modulus))
        return PKLIB_ERR_ATTR_MISSING;
    const uint32_t eLen = CountSignificantBytes(exponent.data(), static_cast<uint32_t>(exponent.size()));
    const uint32_t total = 2 * static_cast<uint32_t>(kSerializedRecordHeader) +
                           static_cast<uint32_t>(modulus.size()) + eLen;
    // Checked before the first write, so dest and *appended are unchanged when the room is short.
    if (room < total)
        return PKLIB_FAILURE;
    uint8_t* p = dest;
    PutLe32(p, CKA_MODULUS);
    PutLe32(p + 4, static_cast<uint32_t>(modulus.size()));
    std::memcpy(p + 8, modulus.data(), modulus.size());
    p += kSerializedRecordHeader + modulus.size();
    PutLe32(p, CKA_PUBLIC_EXPONENT);
    PutLe32(p + 4, eLen);
    // Copies the last eLen bytes, which skips the leading zeros that were not counted.
    std::memcpy(p + 8, exponent.data() + exponent.size() - eLen, eLen);
    *appended = total;
    return 0;
}
