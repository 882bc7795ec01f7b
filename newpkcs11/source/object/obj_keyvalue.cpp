#include "newpkcs11/source/object/obj_keyvalue.h"

#include "newpkcs11/source/misc/misc_asn1.h"
#include "newpkcs11/source/object/obj_engine.h"
#include "newpkcs11/source/object/obj_rules.h"
#include "platform/platform.h"

#include <cstdlib>
#include <cstring>

namespace {

// Records built for one template, added all at once or not at all; those
// never handed over are wiped and freed.
class RecordSet {
public:
    RecordSet() = default;
    // Runs on every early return of the callers, which is why none of them frees records itself.
    // After MoveInto the count is 0 and nothing is left to free.
    ~RecordSet()
    {
        for (size_t i = 0; i < m_count; ++i)
            Attr_Free(m_records[i]);
    }
    // A copy would hold the same record pointers, and both destructors would free them.
    RecordSet(const RecordSet&) = delete;
    RecordSet& operator=(const RecordSet&) = delete;

    // Takes the record in every case (NULL is refused).
    CK_RV32 Adopt(AttributeRecord* record)
    {
        // The record is freed on refusal too, so a caller must not touch or free it after this
        // call, whatever comes back.
        if (record == nullptr || m_count == kMax) {
            Attr_Free(record);
            return CKR_FUNCTION_FAILED;
        }
        m_records[m_count++] = record;
        return CKR_OK;
    }
    CK_RV32 Add(CK_U32 type, const uint8_t* value, CK_U32 length)
    {
        AttributeRecord* rec = nullptr;
        const CK_RV32 rv = Attr_New(type, value, length, &rec);
        return rv != CKR_OK ? rv : Adopt(rec);
    }
    CK_RV32 AddULong(CK_U32 type, CK_U32 value)
    {
        AttributeRecord* rec = nullptr;
        const CK_RV32 rv = Attr_NewULong(type, value, &rec);
        return rv != CKR_OK ? rv : Adopt(rec);
    }
    CK_RV32 AddBool(CK_U32 type, bool value)
    {
        AttributeRecord* rec = nullptr;
        const CK_RV32 rv = Attr_NewBool(type, value, &rec);
        return rv != CKR_OK ? rv : Adopt(rec);
    }
    // Every record into the template, or none; the set is empty afterwards.
    CK_RV32 MoveInto(AttributeTemplate* tmpl)
    {
        // The count is cleared before the call so that the destructor can't free records already
        // handed over, even when the call returns an error.
        const size_t count = m_count;
        m_count = 0;
        return Template_SetAttributeList(tmpl, m_records, count);
    }

private:
    // The largest set built here is an RSA key: eight components, three fixed marks and up to two
    // defaulted ones, 13 in all. Raise this before adding more than three records to that path.
    static constexpr size_t kMax = 16;
    AttributeRecord* m_records[kMax] = {};
    size_t m_count = 0;
};

// What a template holds of a type: absent, unreadable (a CK_ULONG not of
// exactly 4 bytes, an empty boolean) or its value.
enum class Read { kAbsent, kBad, kOk };

// When the attribute is absent, *value keeps what the caller put there; BuildGeneric counts on
// that and starts from 0.
Read ReadULong(const AttributeTemplate* tmpl, CK_U32 type, CK_U32* value)
{
    AttributeRecord* rec = nullptr;
    if (!Template_FindAttribute(tmpl, type, &rec))
        return Read::kAbsent;
    return Attr_ReadULong(rec, value) ? Read::kOk : Read::kBad;
}

// Tells only whether a usable boolean is there; its value is dropped, because AddUnwrapMarks
// leaves the caller's choice alone either way.
Read ReadBool(const AttributeTemplate* tmpl, CK_U32 type)
{
    AttributeRecord* rec = nullptr;
    if (!Template_FindAttribute(tmpl, type, &rec))
        return Read::kAbsent;
    bool ignored = false;
    return Attr_ReadBool(rec, &ignored) ? Read::kOk : Read::kBad;
}

// A template that names a key type must name the one being unwrapped.
CK_RV32 CheckTemplateKeyType(const AttributeTemplate* tmpl, CK_U32 keyType)
{
    CK_U32 named = 0;
    switch (ReadULong(tmpl, CKA_KEY_TYPE, &named)) {
    case Read::kAbsent:
        return CKR_OK;
    case Read::kBad:
        return CKR_ATTRIBUTE_VALUE_INVALID;
    case Read::kOk:
        break;
    }
    // A well-formed but different type is an inconsistent template, while a malformed one was
    // already refused as an invalid value.
    return named == keyType ? CKR_OK : CKR_TEMPLATE_INCONSISTENT;
}

// The marks of a key that came from outside. CKA_SENSITIVE and
// CKA_EXTRACTABLE are the caller's (or the defaults'); only where neither
// gave one do the defaults FALSE and TRUE go in.
CK_RV32 AddUnwrapMarks(const AttributeTemplate* tmpl, RecordSet* set)
{
    // Added without looking at the template: a key that existed outside can't claim to have been
    // generated here, or to have been sensitive or unextractable all along.
    for (CK_U32 type : {CKA_LOCAL, CKA_ALWAYS_SENSITIVE, CKA_NEVER_EXTRACTABLE}) {
        if (CK_RV32 rv = set->AddBool(type, false))
            return rv;
    }
    // For example, a template with CKA_SENSITIVE TRUE and no CKA_EXTRACTABLE keeps the first and
    // gets only CKA_EXTRACTABLE TRUE added.
    const struct {
        CK_U32 type;
        bool whenAbsent;
    } kept[] = {{CKA_SENSITIVE, false}, {CKA_EXTRACTABLE, true}};
    for (const auto& k : kept) {
        switch (ReadBool(tmpl, k.type)) {
        case Read::kOk:
            break;
        case Read::kBad:
            return CKR_ATTRIBUTE_VALUE_INVALID;
        case Read::kAbsent:
            if (CK_RV32 rv = set->AddBool(k.type, k.whenAbsent))
                return rv;
            break;
        }
    }
    return CKR_OK;
}

// Picks which end of longer data holds the key: with 32 bytes and a 24-byte key, fromTail starts
// at offset 8, otherwise at 0. keyLength must not exceed length, or the unsigned subtraction
// wraps; callers check that first.
const uint8_t* KeyBytes(const uint8_t* data, CK_U32 length, CK_U32 keyLength, uint8_t fromTail)
{
    return fromTail != 0 ? data + (length - keyLength) : data;
}

// A CKA_VALUE_LEN in the template must say `keyLength`, if there is one.
CK_RV32 CheckFixedValueLen(const AttributeTemplate* tmpl, CK_U32 keyLength)
{
    CK_U32 valueLen = 0;
    switch (ReadULong(tmpl, CKA_VALUE_LEN, &valueLen)) {
    case Read::kAbsent:
        return CKR_OK;
    case Read::kBad:
        return CKR_ATTRIBUTE_VALUE_INVALID;
    case Read::kOk:
        break;
    }
    // A wrong length gets the same code as a malformed one, unlike the key type check, which tells
    // the two apart.
    return valueLen == keyLength ? CKR_OK : CKR_ATTRIBUTE_VALUE_INVALID;
}

// Conversions into a record set. `data` may be NULL only with length 0.
CK_RV32 BuildDes(RecordSet* set, CK_U32 keyLength, const uint8_t* data, CK_U32 length,
                 uint8_t fromTail)
{
    // Longer data is accepted and its surplus ignored; shorter data must stop here, before
    // KeyBytes subtracts the lengths.
    if (length < keyLength)
        return CKR_WRAPPED_KEY_INVALID;
    const uint8_t* key = KeyBytes(data, length, keyLength, fromTail);
    // With the switch on, parity is tested and never repaired: 0x01 has one bit set and passes,
    // 0x03 has two and refuses the whole key. Only the bytes chosen as the key are looked at.
    if (g_objSwitches[kSwitchDesParity] == 1) {
        for (CK_U32 i = 0; i < keyLength; ++i) {
            if (!Des_ByteHasOddParity(key[i]))
                return CKR_ATTRIBUTE_VALUE_INVALID;
        }
    }
    return set->Add(CKA_VALUE, key, keyLength);
}

// For ciphers with one fixed key size. Unlike BuildDes it holds a CKA_VALUE_LEN in the template to
// that size, and it has no parity test.
CK_RV32 BuildTokenKey(RecordSet* set, const AttributeTemplate* tmpl, CK_U32 keyLength,
                      const uint8_t* data, CK_U32 length, uint8_t fromTail)
{
    if (CK_RV32 rv = CheckFixedValueLen(tmpl, keyLength))
        return rv;
    if (length < keyLength)
        return CKR_WRAPPED_KEY_INVALID;
    return set->Add(CKA_VALUE, KeyBytes(data, length, keyLength, fromTail), keyLength);
}

CK_RV32 BuildGeneric(RecordSet* set, const AttributeTemplate* tmpl, const uint8_t* data,
                     CK_U32 length, uint8_t fromTail)
{
    CK_U32 valueLen = 0;
    if (ReadULong(tmpl, CKA_VALUE_LEN, &valueLen) == Read::kBad)
        return CKR_ATTRIBUTE_VALUE_INVALID;
    if (valueLen > length)
        return CKR_ATTRIBUTE_VALUE_INVALID;
    const CK_U32 keyLength = valueLen != 0 ? valueLen : length;
    // Only empty data gets here with no length: a key of no bytes is none.
    if (keyLength == 0)
        return CKR_WRAPPED_KEY_INVALID;
    if (CK_RV32 rv = set->Add(CKA_VALUE, KeyBytes(data, length, keyLength, fromTail), keyLength))
        return rv;
    if (keyLength != valueLen)
        return set->AddULong(CKA_VALUE_LEN, keyLength);
    return CKR_OK;
}

// Sorts key types by how their length is found: variable ones follow the template or the data, the
// others have a fixed size in bytes.
CK_RV32 BuildSecret(RecordSet* set, const AttributeTemplate* tmpl, CK_U32 keyType,
                    const uint8_t* data, CK_U32 length, uint8_t fromTail)
{
    switch (keyType) {
    case CKK_GENERIC_SECRET:
    case CKK_RC2:
    case CKK_RC4:
    case CKK_CAST:
    case CKK_CAST3:
    case CKK_CAST128:
    case CKK_RC5:
        return BuildGeneric(set, tmpl, data, length, fromTail);
    case CKK_DES:
    case CKK_CDMF:
        return BuildDes(set, 8, data, length, fromTail);
    case CKK_DES3:
        return BuildDes(set, 24, data, length, fromTail);
    case CKK_SSF33:
        return BuildTokenKey(set, tmpl, 16, data, length, fromTail);
    case CKK_SCB2:
        return BuildTokenKey(set, tmpl, 32, data, length, fromTail);
    default:
        return CKR_WRAPPED_KEY_INVALID;
    }
}

// Only converts: the template's CKA_KEY_TYPE is not compared and no marks are added, so a caller
// that needs those must use SecretKey_FromUnwrappedData.
CK_RV32 ConvertSecret(AttributeTemplate* tmpl, CK_U32 keyType, const uint8_t* data, CK_U32 length,
                      uint8_t fromTail)
{
    if (tmpl == nullptr || (data == nullptr && length != 0))
        return CKR_FUNCTION_FAILED;
    RecordSet set;
    if (CK_RV32 rv = BuildSecret(&set, tmpl, keyType, data, length, fromTail))
        return rv;
    return set.MoveInto(tmpl);
}

// The components of a private key, stripped of leading zero bytes.
CK_RV32 BuildPrivate(RecordSet* set, CK_U32 keyType, const uint8_t* blob, CK_U32 length)
{
    // Eight slots fit the larger case, RSA; a DSA key fills the first four and count keeps the
    // loop below off the rest.
    AttributeRecord* parts[8] = {};
    size_t count = 0;
    CK_RV32 rv = CKR_OK;
    if (keyType == CKK_RSA) {
        rv = Asn1_DecodeRsaPrivateKey(blob, length, &parts[0], &parts[1], &parts[2], &parts[3],
                                      &parts[4], &parts[5], &parts[6], &parts[7]);
        count = 8;
    } else if (keyType == CKK_DSA) {
        rv = Asn1_DecodeDsaPrivateKey(blob, length, &parts[0], &parts[1], &parts[2], &parts[3]);
        count = 4;
    } else {
        return CKR_WRAPPED_KEY_INVALID;
    }
    if (rv != CKR_OK)
        return rv;
    // The loop goes on after an error but reports the first one, which is the cause; later ones
    // may only follow from it.
    CK_RV32 first = CKR_OK;
    for (size_t i = 0; i < count; ++i) {
        // Gives imported components the same form as created ones, whose rules in obj_key.cpp
        // strip them as well.
        Attr_StripLeadingZeros(parts[i]);
        // Every part is taken over, also after a failure, so none is lost.
        const CK_RV32 r = set->Adopt(parts[i]);
        if (first == CKR_OK)
            first = r;
    }
    return first;
}

CK_RV32 ConvertPrivate(AttributeTemplate* tmpl, CK_U32 keyType, const uint8_t* blob, CK_U32 length)
{
    if (tmpl == nullptr)
        return CKR_FUNCTION_FAILED;
    RecordSet set;
    if (CK_RV32 rv = BuildPrivate(&set, keyType, blob, length))
        return rv;
    return set.MoveInto(tmpl);
}

// An absent or empty value means there is nothing to wrap. The outputs are written only on
// success, and buffer may be NULL when just the length is asked for.
CK_RV32 CopyValue(const AttributeTemplate* tmpl, uint8_t** buffer, CK_U32* length,
                  uint8_t lengthOnly)
{
    if (tmpl == nullptr || length == nullptr)
        return CKR_FUNCTION_FAILED;
    AttributeRecord* rec = nullptr;
    if (!Template_FindAttribute(tmpl, CKA_VALUE, &rec) || rec->ulValueLen == 0 ||
        rec->pValue == nullptr)
        return CKR_KEY_NOT_WRAPPABLE;
    if (lengthOnly == kKeyValueLengthOnly) {
        *length = rec->ulValueLen;
        return CKR_OK;
    }
    if (buffer == nullptr)
        return CKR_FUNCTION_FAILED;
    // The size can't be 0 here, so NULL really means out of memory. The buffer belongs to the
    // caller, who releases it with KeyValue_Free.
    auto* copy = static_cast<uint8_t*>(std::malloc(rec->ulValueLen));
    if (copy == nullptr)
        return CKR_HOST_MEMORY;
    std::memcpy(copy, rec->pValue, rec->ulValueLen);
    *buffer = copy;
    *length = rec->ulValueLen;
    return CKR_OK;
}

}  // namespace

void KeyValue_Free(uint8_t* buffer, CK_U32 length)
{
    if (buffer == nullptr)
        return;
    // Freed heap memory keeps its contents, so the key is wiped first. The length must be the one
    // returned with the buffer, since it decides how many bytes are cleared.
    plat::SecureZero(buffer, length);
    std::free(buffer);
}

// This and the five functions after it share one body. None compares CKA_KEY_TYPE with its name,
// so choosing the right one is up to the caller.
CK_RV32 SecretKey_GetWrapValue(const AttributeTemplate* tmpl, uint8_t** buffer, CK_U32* length,
                               uint8_t lengthOnly)
{
    return CopyValue(tmpl, buffer, length, lengthOnly);
}

CK_RV32 GenericSecret_GetWrapValue(const AttributeTemplate* tmpl, uint8_t** buffer, CK_U32* length,
                                   uint8_t lengthOnly)
{
    return CopyValue(tmpl, buffer, length, lengthOnly);
}

// The value leaves as stored; the length and parity tests of BuildDes apply only on the way in.
CK_RV32 Des_GetWrapValue(const AttributeTemplate* tmpl, uint8_t** buffer, CK_U32* length,
                         uint8_t lengthOnly)
{
    return CopyValue(tmpl, buffer, length, lengthOnly);
}

CK_RV32 Des3_GetWrapValue(const AttributeTemplate* tmpl, uint8_t** buffer, CK_U32* length,
                          uint8_t lengthOnly)
{
    return CopyValue(tmpl, buffer, length, lengthOnly);
}

CK_RV32 Ssf33_GetWrapValue(const AttributeTemplate* tmpl, uint8_t** buffer, CK_U32* length,
                           uint8_t lengthOnly)
{
    return CopyValue(tmpl, buffer, length, lengthOnly);
}

CK_RV32 Scb2_GetWrapValue(const AttributeTemplate* tmpl, uint8_t** buffer, CK_U32* length,
                          uint8_t lengthOnly)
{
    return CopyValue(tmpl, buffer, length, lengthOnly);
}

CK_RV32 RsaPrivKey_ToPkcs8(const AttributeTemplate* tmpl, uint8_t** blob, CK_U32* length,
                           uint8_t lengthOnly)
{
    if (tmpl == nullptr || length == nullptr)
        return CKR_FUNCTION_FAILED;
    // The order follows the fields of a PKCS#1 RSAPrivateKey, and the encoder receives the parts
    // by position, so the rows must not be rearranged.
    constexpr CK_U32 kParts[] = {CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT,
                                 CKA_PRIME_1, CKA_PRIME_2,         CKA_EXPONENT_1,
                                 CKA_EXPONENT_2, CKA_COEFFICIENT};
    AttributeRecord* parts[8] = {};
    for (size_t i = 0; i < 8; ++i) {
        // All eight components must be present and non-empty, even for a length query. A gap gives
        // CKR_FUNCTION_FAILED, not the CKR_KEY_NOT_WRAPPABLE that CopyValue returns.
        if (!Template_FindAttribute(tmpl, kParts[i], &parts[i]) || parts[i]->ulValueLen == 0)
            return CKR_FUNCTION_FAILED;
    }
    return Asn1_EncodeRsaPrivateKey(lengthOnly, blob, length, parts[0], parts[1], parts[2], parts[3],
                                    parts[4], parts[5], parts[6], parts[7]);
}

CK_RV32 SecretKey_FromUnwrappedData(AttributeTemplate* tmpl, CK_U32 keyType, const uint8_t* data,
                                    CK_U32 length, uint8_t fromTail)
{
    if (tmpl == nullptr || (data == nullptr && length != 0))
        return CKR_FUNCTION_FAILED;
    // A template that names no key type passes, and none is added for it here.
    if (CK_RV32 rv = CheckTemplateKeyType(tmpl, keyType))
        return rv;
    RecordSet set;
    if (CK_RV32 rv = BuildSecret(&set, tmpl, keyType, data, length, fromTail))
        return rv;
    // The marks join the same set as the key value, so the template gets both or neither.
    if (CK_RV32 rv = AddUnwrapMarks(tmpl, &set))
        return rv;
    return set.MoveInto(tmpl);
}

// A CKA_VALUE_LEN in the template still decides how much of the data becomes the key.
CK_RV32 GenericSecret_FromUnwrappedData(AttributeTemplate* tmpl, const uint8_t* data, CK_U32 length,
                                        uint8_t fromTail)
{
    return ConvertSecret(tmpl, CKK_GENERIC_SECRET, data, length, fromTail);
}

CK_RV32 Des_FromUnwrappedData(AttributeTemplate* tmpl, const uint8_t* data, CK_U32 length,
                              uint8_t fromTail)
{
    return ConvertSecret(tmpl, CKK_DES, data, length, fromTail);
}

// Takes 24 bytes as the key and ignores any CKA_VALUE_LEN in the template, as single DES does with
// its 8.
CK_RV32 Des3_FromUnwrappedData(AttributeTemplate* tmpl, const uint8_t* data, CK_U32 length,
                               uint8_t fromTail)
{
    return ConvertSecret(tmpl, CKK_DES3, data, length, fromTail);
}

// Takes 16 bytes, and a CKA_VALUE_LEN other than 16 is refused.
CK_RV32 Ssf33_FromUnwrappedData(AttributeTemplate* tmpl, const uint8_t* data, CK_U32 length,
                                uint8_t fromTail)
{
    return ConvertSecret(tmpl, CKK_SSF33, data, length, fromTail);
}

// Takes 32 bytes under the same length rule as SSF33, so 24 bytes of data give
// CKR_WRAPPED_KEY_INVALID.
CK_RV32 Scb2_FromUnwrappedData(AttributeTemplate* tmpl, const uint8_t* data, CK_U32 length,
                               uint8_t fromTail)
{
    return ConvertSecret(tmpl, CKK_SCB2, data, length, fromTail);
}

CK_RV32 PrivKey_FromUnwrappedBlob(AttributeTemplate* tmpl, CK_U32 keyType, const uint8_t* blob,
                                  CK_U32 length)
{
    if (tmpl == nullptr)
        return CKR_FUNCTION_FAILED;
    // Tested before the template, so an EC key gets CKR_WRAPPED_KEY_INVALID whatever key type the
    // template names.
    if (keyType != CKK_RSA && keyType != CKK_DSA)
        return CKR_WRAPPED_KEY_INVALID;
    if (CK_RV32 rv = CheckTemplateKeyType(tmpl, keyType))
        return rv;
    RecordSet set;
    if (CK_RV32 rv = BuildPrivate(&set, keyType, blob, length))
        return rv;
    if (CK_RV32 rv = AddUnwrapMarks(tmpl, &set))
        return rv;
    return set.MoveInto(tmpl);
}

// Adds the eight components alone; the type comparison and the import marks belong to
// PrivKey_FromUnwrappedBlob.
CK_RV32 RsaPrivKey_FromPkcs8(AttributeTemplate* tmpl, const uint8_t* blob, CK_U32 length)
{
    return ConvertPrivate(tmpl, CKK_RSA, blob, length);
}

CK_RV32 DsaPrivKey_FromPkcs8(AttributeTemplate* tmpl, const uint8_t* blob, CK_U32 length)
{
    return ConvertPrivate(tmpl, CKK_DSA, blob, length);
}
