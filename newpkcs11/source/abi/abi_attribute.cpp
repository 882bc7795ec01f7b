#include "newpkcs11/source/abi/abi_attribute.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace {

// Every standard attribute whose value is a single CK_ULONG (or a type
// defined as one: CK_OBJECT_CLASS, CK_KEY_TYPE, CK_CERTIFICATE_TYPE,
// CK_MECHANISM_TYPE, CK_HW_FEATURE_TYPE, CK_FLAGS). Arrays of them
// (CKA_ALLOWED_MECHANISMS) are not single values and pass as bytes.
// Sorted: looked up by binary search.
constexpr CK_ATTRIBUTE_TYPE kULongTypes[] = {
    CKA_CLASS,                      // 0x000
    CKA_CERTIFICATE_TYPE,           // 0x080
    CKA_CERTIFICATE_CATEGORY,       // 0x087
    CKA_JAVA_MIDP_SECURITY_DOMAIN,  // 0x088
    CKA_NAME_HASH_ALGORITHM,        // 0x08C
    CKA_KEY_TYPE,                   // 0x100
    CKA_MODULUS_BITS,               // 0x121
    CKA_PRIME_BITS,                 // 0x133
    CKA_SUB_PRIME_BITS,             // 0x134
    CKA_VALUE_BITS,                 // 0x160
    CKA_VALUE_LEN,                  // 0x161
    CKA_KEY_GEN_MECHANISM,          // 0x166
    CKA_AUTH_PIN_FLAGS,             // 0x201
    CKA_OTP_FORMAT,                 // 0x220
    CKA_OTP_LENGTH,                 // 0x221
    CKA_OTP_TIME_INTERVAL,          // 0x222
    CKA_OTP_CHALLENGE_REQUIREMENT,  // 0x224
    CKA_OTP_TIME_REQUIREMENT,       // 0x225
    CKA_OTP_COUNTER_REQUIREMENT,    // 0x226
    CKA_OTP_PIN_REQUIREMENT,        // 0x227
    CKA_HW_FEATURE_TYPE,            // 0x300
    CKA_PIXEL_X,                    // 0x400
    CKA_PIXEL_Y,                    // 0x401
    CKA_RESOLUTION,                 // 0x402
    CKA_CHAR_ROWS,                  // 0x403
    CKA_CHAR_COLUMNS,               // 0x404
    CKA_BITS_PER_PIXEL,             // 0x406
    CKA_MECHANISM_TYPE,             // 0x500
};

constexpr CK_ULONG kU32Max = 0xFFFFFFFFul;
// Lengths handed to the store stay below the "unavailable" marker.
constexpr CK_ULONG kMaxGivenLength = 0xFFFFFFFEul;
// Room given to the store for a CK_ULONG whose native buffer is too small for
// the widened value: less than 4, so a 4-byte value does not fit.
constexpr CK_ULONG kULongTooSmallRoom = 3;

constexpr CK_ATTRIBUTE32 kNeverMatches = {CKA_CLASS, nullptr, kAbiNeverMatchesLength};

template <typename T>
std::unique_ptr<T[]> AllocArray(size_t n)
{
    return std::unique_ptr<T[]>(new (std::nothrow) T[n]());
}

// Converts one entry of a value-carrying template, or says why it can't.
CK_RV32 NarrowEntry(const CK_ATTRIBUTE& in, uint8_t* ulongSlot, CK_ATTRIBUTE32* out)
{
    if (in.type > kU32Max) {
        return CKR_ATTRIBUTE_TYPE_INVALID;
    }
    if (in.ulValueLen != 0 && in.pValue == nullptr) {
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    out->type = static_cast<CK_U32>(in.type);
    if (!AbiAttr_IsULongType(in.type) || in.ulValueLen == 0) {
        if (in.ulValueLen > kU32Max) {
            return CKR_ATTRIBUTE_VALUE_INVALID;
        }
        out->pValue = in.ulValueLen == 0 ? nullptr : in.pValue;
        out->ulValueLen = static_cast<CK_U32>(in.ulValueLen);
        return CKR_OK;
    }
    if (in.ulValueLen != sizeof(CK_ULONG)) {
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    CK_ULONG value = 0;
    std::memcpy(&value, in.pValue, sizeof value);  // the caller's buffer need not be aligned
    if (value > kU32Max) {
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    ulongSlot[0] = static_cast<uint8_t>(value);
    ulongSlot[1] = static_cast<uint8_t>(value >> 8);
    ulongSlot[2] = static_cast<uint8_t>(value >> 16);
    ulongSlot[3] = static_cast<uint8_t>(value >> 24);
    out->pValue = ulongSlot;
    out->ulValueLen = 4;
    return CKR_OK;
}

}  // namespace

std::span<const CK_ATTRIBUTE_TYPE> AbiAttr_ULongTypes()
{
    return kULongTypes;
}

bool AbiAttr_IsULongType(CK_ATTRIBUTE_TYPE type)
{
    return std::binary_search(std::begin(kULongTypes), std::end(kULongTypes), type);
}

CK_RV32 AbiTemplateIn::Import(const CK_ATTRIBUTE* attrs, CK_ULONG count, AbiTemplateUse use)
{
    m_attrs.reset();
    m_values.reset();
    m_count = 0;
    if (attrs == nullptr) {
        if (count != 0 && use == AbiTemplateUse::kValues) {
            return CKR_ARGUMENTS_BAD;
        }
        return CKR_OK;
    }
    if (count > kU32Max) {
        return CKR_ARGUMENTS_BAD;
    }
    if (count == 0) {
        return CKR_OK;
    }
    auto converted = AllocArray<CK_ATTRIBUTE32>(count);
    auto values = AllocArray<uint8_t>(count * 4);
    if (converted == nullptr || values == nullptr) {
        return CKR_HOST_MEMORY;
    }
    for (CK_ULONG i = 0; i < count; ++i) {
        const CK_RV32 rv = NarrowEntry(attrs[i], &values[i * 4], &converted[i]);
        if (rv == CKR_OK) {
            continue;
        }
        if (use == AbiTemplateUse::kValues) {
            return rv;
        }
        // Nothing stored can equal a value that has no 32-bit form.
        converted[i] = kNeverMatches;
    }
    m_attrs = std::move(converted);
    m_values = std::move(values);
    m_count = static_cast<CK_U32>(count);
    return CKR_OK;
}

CK_RV32 AbiTemplateOut::Prepare(CK_ATTRIBUTE* attrs, CK_ULONG count)
{
    m_native = nullptr;
    m_attrs.reset();
    m_given.reset();
    m_count = 0;
    if (attrs == nullptr) {
        return count == 0 ? CKR_OK : CKR_ARGUMENTS_BAD;
    }
    if (count > kU32Max) {
        return CKR_ARGUMENTS_BAD;
    }
    if (count == 0) {
        return CKR_OK;
    }
    auto converted = AllocArray<CK_ATTRIBUTE32>(count);
    auto given = AllocArray<CK_U32>(count);
    if (converted == nullptr || given == nullptr) {
        return CKR_HOST_MEMORY;
    }
    for (CK_ULONG i = 0; i < count; ++i) {
        const CK_ATTRIBUTE& in = attrs[i];
        CK_ULONG room = std::min(in.ulValueLen, kMaxGivenLength);
        if (AbiAttr_IsULongType(in.type) && in.pValue != nullptr && in.ulValueLen < sizeof(CK_ULONG)) {
            room = std::min(in.ulValueLen, kULongTooSmallRoom);
        }
        converted[i].type = in.type > kU32Max ? kAbiAbsentType : static_cast<CK_U32>(in.type);
        converted[i].pValue = in.pValue;
        converted[i].ulValueLen = static_cast<CK_U32>(room);
        given[i] = static_cast<CK_U32>(room);
    }
    m_native = attrs;
    m_attrs = std::move(converted);
    m_given = std::move(given);
    m_count = static_cast<CK_U32>(count);
    return CKR_OK;
}

void AbiTemplateOut::Finish()
{
    for (CK_U32 i = 0; i < m_count; ++i) {
        CK_ATTRIBUTE& out = m_native[i];
        const CK_U32 length = m_attrs[i].ulValueLen;
        if (length == CK_UNAVAILABLE_INFORMATION32) {
            out.ulValueLen = CK_UNAVAILABLE_INFORMATION;
        } else if (length == 4 && AbiAttr_IsULongType(out.type)) {
            // The store wrote 4 bytes only where the caller has room for 8.
            if (out.pValue != nullptr) {
                auto* bytes = static_cast<uint8_t*>(out.pValue);
                const CK_ULONG value = static_cast<CK_ULONG>(bytes[0]) | (static_cast<CK_ULONG>(bytes[1]) << 8) |
                                       (static_cast<CK_ULONG>(bytes[2]) << 16) |
                                       (static_cast<CK_ULONG>(bytes[3]) << 24);
                std::memcpy(out.pValue, &value, sizeof value);
            }
            out.ulValueLen = sizeof(CK_ULONG);
        } else if (length != m_given[i]) {
            out.ulValueLen = length;
        }
        // else: untouched (or a value that exactly filled the room): the
        // caller's entry stays as it was.
    }
    m_native = nullptr;
    m_count = 0;
}
