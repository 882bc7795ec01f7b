// Objects in memory: records, flags, create, copy, set, get, and the stored
// form.
#include "newpkcs11/source/misc/misc_asn1.h"
#include "newpkcs11/source/object/obj_object.h"

#include "newpkcs11/source/attribute/attr_serial.h"
#include "newpkcs11/source/attribute/byte_reader.h"
#include "newpkcs11/source/object/obj_rules.h"
#include "platform/platform.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Objects and the caller's templates copied into them hold key values and
// private data: every value is wiped before its record is freed.
void WipeValues(AttributeTemplate* tmpl)
{
    if (tmpl == nullptr)
        return;
    for (ListNode* node = tmpl->first; node != nullptr; node = node->next) {
        auto* record = static_cast<AttributeRecord*>(node->data);
        if (record != nullptr && record->pValue != nullptr && record->ulValueLen != 0)
            plat::SecureZero(record->pValue, record->ulValueLen);
    }
}

void FreeTemplate(AttributeTemplate* tmpl)
{
    WipeValues(tmpl);
    (void)Template_Free(tmpl);
}

struct TemplateDeleter {
    void operator()(AttributeTemplate* tmpl) const { FreeTemplate(tmpl); }
};
using TemplatePtr = std::unique_ptr<AttributeTemplate, TemplateDeleter>;

// Moves every record of `source` into `dest`; the source is gone afterwards.
CK_RV32 MergeInto(AttributeTemplate* dest, TemplatePtr source)
{
    AttributeTemplate* raw = source.release();
    const CK_RV32 rv = Template_Merge(dest, &raw);
    FreeTemplate(raw);  // NULL after a merge
    return rv;
}

// A cell around a template it takes over; NULL (template freed) when out of
// memory.
ObjectRecord* AdoptTemplate(TemplatePtr tmpl)
{
    if (!tmpl)
        return nullptr;
    auto* object = new (std::nothrow) ObjectRecord{tmpl.get()};
    if (object != nullptr)
        (void)tmpl.release();
    return object;
}

bool FlagOf(const ObjectRecord* object, CK_U32 type, bool whenAbsent)
{
    if (object == nullptr)
        return whenAbsent;
    AttributeRecord* record = nullptr;
    if (!Template_FindAttribute(object->tmpl, type, &record))
        return whenAbsent;
    bool value = false;
    // An empty record reads as FALSE.
    return Attr_ReadBool(record, &value) && value;
}

bool IsBrowserHost() { return g_hostIsNetscape != 0 || g_hostIsNetscp != 0; }

// One entry of C_GetAttributeValue; CKR_OK or the entry's error.
CK_RV32 GetOne(const AttributeTemplate* tmpl, CK_ATTRIBUTE32* entry)
{
    if (!Template_IsAttributeReadable(tmpl, entry->type)) {
        entry->ulValueLen = CK_UNAVAILABLE_INFORMATION32;
        return CKR_ATTRIBUTE_SENSITIVE;
    }
    AttributeRecord* record = nullptr;
    if (!Template_FindAttribute(tmpl, entry->type, &record)) {
        entry->ulValueLen = CK_UNAVAILABLE_INFORMATION32;
        return CKR_ATTRIBUTE_TYPE_INVALID;
    }
    const CK_U32 stored = record->ulValueLen;
    if (entry->pValue == nullptr) {
        entry->ulValueLen = stored;
        return CKR_OK;
    }
    if (entry->ulValueLen < stored) {
        entry->ulValueLen = CK_UNAVAILABLE_INFORMATION32;
        return CKR_BUFFER_TOO_SMALL;
    }
    const uint8_t* value = record->pValue;
    CK_U32 length = stored;
    if (entry->type == CKA_SERIAL_NUMBER && IsBrowserHost()) {
        // The browsers want the INTEGER's contents; a value that is not a
        // whole INTEGER gives nothing. The contents lie inside the stored
        // value, so they fit the room tested above.
        CK_U32 tlvSize = 0;
        if (stored == 0 || Asn1_DecodeInteger(value, stored, &value, &length, &tlvSize) != CKR_OK)
            length = 0;
    }
    if (length != 0)
        std::memcpy(entry->pValue, value, length);
    entry->ulValueLen = length;
    return CKR_OK;
}

}  // namespace

ObjectRecord* Object_New()
{
    return AdoptTemplate(TemplatePtr(Template_New()));
}

void Object_Free(ObjectRecord* object)
{
    if (object == nullptr)
        return;
    FreeTemplate(object->tmpl);
    delete object;
}

bool Object_IsToken(const ObjectRecord* object) { return FlagOf(object, CKA_TOKEN, false); }

bool Object_IsSessionObject(const ObjectRecord* object) { return !Object_IsToken(object); }

bool Object_IsPrivate(const ObjectRecord* object) { return FlagOf(object, CKA_PRIVATE, false); }

bool Object_IsModifiable(const ObjectRecord* object) { return FlagOf(object, CKA_MODIFIABLE, true); }

bool IsAttributeTrue(const ObjectRecord* object, CK_U32 type) { return FlagOf(object, type, false); }

bool Object_GetClassAndKeyType(const ObjectRecord* object, CK_U32* cls, CK_U32* subtype)
{
    return object != nullptr && Template_GetClassAndType(object->tmpl, cls, subtype);
}

CK_RV32 Object_CheckPrivateKeyIsPrivate(const ObjectRecord* object)
{
    CK_U32 cls = 0xFFFFFFFFu;
    CK_U32 subtype = 0xFFFFFFFFu;
    if (Object_GetClassAndKeyType(object, &cls, &subtype) && cls == CKO_PRIVATE_KEY &&
        !Object_IsPrivate(object))
        return CKR_TEMPLATE_INCONSISTENT;
    return CKR_OK;
}

CK_RV32 Object_Create(const CK_ATTRIBUTE32* attrs, CK_U32 count, CK_U32 mask, CK_U32 cls, CK_U32 subtype,
                      ObjectPtr* out)
{
    if (out == nullptr)
        return CKR_FUNCTION_FAILED;
    TemplatePtr defaults(Template_New());
    TemplatePtr given(Template_New());
    if (!defaults || !given)
        return CKR_HOST_MEMORY;
    if (CK_RV32 rv = Template_AddDefaults(defaults.get(), cls, subtype, mask))
        return rv;
    if (CK_RV32 rv = Template_AddAttributes(given.get(), attrs, count))
        return rv;
    if (mask != kOpUnwrap) {
        if (CK_RV32 rv = Template_CheckAttributes(given.get(), cls, subtype, mask))
            return rv;
    }
    // Completeness is the caller's: the defaults do not count.
    if (CK_RV32 rv = Template_CheckComplete(given.get(), cls, subtype, mask))
        return rv;
    if (CK_RV32 rv = MergeInto(defaults.get(), std::move(given)))
        return rv;
    ObjectPtr object(AdoptTemplate(std::move(defaults)));
    if (!object)
        return CKR_HOST_MEMORY;
    *out = std::move(object);
    return CKR_OK;
}

CK_RV32 Object_Copy(const CK_ATTRIBUTE32* attrs, CK_U32 count, const ObjectRecord* source, ObjectPtr* out)
{
    if (attrs == nullptr || source == nullptr || out == nullptr)
        return CKR_FUNCTION_FAILED;
    TemplatePtr clone(Template_New());
    TemplatePtr given(Template_New());
    if (!clone || !given)
        return CKR_HOST_MEMORY;
    if (CK_RV32 rv = Template_Clone(clone.get(), source->tmpl))
        return rv;
    if (CK_RV32 rv = Template_AddAttributes(given.get(), attrs, count))
        return rv;
    // Restating what the source holds is no change, and the copy rules must
    // not refuse it (the class, for one, may never be given in a copy).
    if (CK_RV32 rv = Template_DropUnchanged(clone.get(), given.get()))
        return rv;
    CK_U32 cls = 0xFFFFFFFFu;
    CK_U32 subtype = 0xFFFFFFFFu;
    if (!Template_GetClassAndType(clone.get(), &cls, &subtype))
        return CKR_TEMPLATE_INCONSISTENT;
    if (CK_RV32 rv = Template_CheckAttributes(given.get(), cls, subtype, kOpCopy))
        return rv;
    if (CK_RV32 rv = MergeInto(clone.get(), std::move(given)))
        return rv;
    // Here the merged object is judged.
    if (CK_RV32 rv = Template_CheckComplete(clone.get(), cls, subtype, kOpCopy))
        return rv;
    ObjectPtr object(AdoptTemplate(std::move(clone)));
    if (!object)
        return CKR_HOST_MEMORY;
    *out = std::move(object);
    return CKR_OK;
}

CK_RV32 Object_SetAttributes(ObjectRecord* object, const CK_ATTRIBUTE32* attrs, CK_U32 count)
{
    if (object == nullptr || attrs == nullptr)
        return CKR_FUNCTION_FAILED;
    CK_U32 cls = 0xFFFFFFFFu;
    CK_U32 subtype = 0xFFFFFFFFu;
    if (!Object_GetClassAndKeyType(object, &cls, &subtype))
        return CKR_FUNCTION_FAILED;
    TemplatePtr fresh(Template_New());
    if (!fresh)
        return CKR_HOST_MEMORY;
    if (CK_RV32 rv = Template_AddAttributes(fresh.get(), attrs, count))
        return rv;
    if (CK_RV32 rv = Template_CheckAttributes(fresh.get(), cls, subtype, kOpSet))
        return rv;
    return MergeInto(object->tmpl, std::move(fresh));
}

CK_RV32 Object_GetAttributeValue(const ObjectRecord* object, CK_ATTRIBUTE32* attrs, CK_U32 count)
{
    if (object == nullptr || (attrs == nullptr && count != 0))
        return CKR_FUNCTION_FAILED;
    // Every entry is answered; the last failing one names the result.
    CK_RV32 result = CKR_OK;
    for (CK_U32 i = 0; i < count; ++i) {
        if (CK_RV32 rv = GetOne(object->tmpl, &attrs[i]))
            result = rv;
    }
    return result;
}

CK_RV32 Object_Serialize(uint8_t** list, CK_U32* length, const ObjectRecord* object)
{
    if (list == nullptr || length == nullptr || object == nullptr)
        return CKR_FUNCTION_FAILED;
    *list = nullptr;
    return SerializedTemplate_Write(object->tmpl, list, length);
}

CK_RV32 Object_Deserialize(ObjectRecord* object, const uint8_t* list, CK_U32 length)
{
    if (object == nullptr || object->tmpl == nullptr || (list == nullptr && length != 0))
        return CKR_FUNCTION_FAILED;
    if (length == 0)
        return CKR_OK;
    return SerializedTemplate_Read(list, length, object->tmpl);
}
