/*
 * Looks up attributes in a key object's template for the mechanism families, treating a null key
 * like a key without the record.
 */
#include "newpkcs11/source/crypto/crypto_key.h"

namespace {

const AttributeRecord* Find(const ObjectRecord* key, CK_U32 type)
{
    AttributeRecord* record = nullptr;
    if (key == nullptr || !Template_FindAttribute(key->tmpl, type, &record))
        return nullptr;
    return record;
}

}  // namespace

KeyValue Key_GetValue(const ObjectRecord* key, CK_U32 type)
{
    const AttributeRecord* record = Find(key, type);
    if (record == nullptr)
        return KeyValue{};
    // The pointer leads into the key's own record, so it must not be used once that record is
    // gone; a zero length yields a null pointer.
    return KeyValue{record->ulValueLen != 0 ? record->pValue : nullptr, record->ulValueLen, true};
}

bool Key_GetULong(const ObjectRecord* key, CK_U32 type, CK_U32* value)
{
    const AttributeRecord* record = Find(key, type);
    return record != nullptr && Attr_ReadULong(record, value);
}

bool Key_Has(const ObjectRecord* key, CK_U32 type) { return Find(key, type) != nullptr; }
