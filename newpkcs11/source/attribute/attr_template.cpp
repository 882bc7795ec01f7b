/*
 * Builds, searches, copies and merges lists of typed attribute values held in heap records. Caller
 * data enters through Template_AddAttributes, is copied by Attr_New and reaches the list through
 * Template_SetAttribute; that function, Template_SetAttributeList and Template_Merge all end in
 * SetWithNode, which keeps one record per type. Searches go through Template_FindAttribute, and
 * Template_Match then compares bytes with EntryMatches. The two host flags are the only global
 * state and change only how serial numbers compare. Functions that can run out of memory allocate
 * before they touch the list, so a failed step leaves it intact.
 */
#include "newpkcs11/source/attribute/attr_template.h"

#include "platform/platform.h"

#include <cstdlib>
#include <cstring>

// Set once at C_Initialize when the executable is one of the two browser
// hosts; read by serial-number matching and returning.
uint8_t g_hostIsNetscape = 0;
uint8_t g_hostIsNetscp = 0;

namespace {

// The result is NULL for a node without data, so callers test it, or node->data, before they
// dereference it. The node itself must not be NULL.
AttributeRecord* RecordOf(const ListNode* node)
{
    return static_cast<AttributeRecord*>(node->data);
}

// Gives Attr_Free the signature the list functions call, so records removed or destroyed through
// the list are wiped and not merely freed.
void FreeRecordElement(void* element)
{
    Attr_Free(static_cast<AttributeRecord*>(element));
}

// Compares length and bytes but not the type; the caller has already paired the two records by
// type. Empty values are equal whatever their pointers hold, because an empty record may have a
// NULL pointer or one to its inline area.
bool SameValue(const AttributeRecord* a, const AttributeRecord* b)
{
    if (a->ulValueLen != b->ulValueLen) {
        return false;
    }
    return a->ulValueLen == 0 || std::memcmp(a->pValue, b->pValue, a->ulValueLen) == 0;
}

// Removes the record of `type` from the list, if any; returns the new first.
ListNode* RemoveType(ListNode* first, CK_U32 type)
{
    // Stopping at the first hit is enough because a template holds at most one record per type. It
    // also means cur is not used again after its removal.
    for (ListNode* cur = first; cur != nullptr; cur = cur->next) {
        if (cur->data != nullptr && RecordOf(cur)->type == type) {
            return List_Remove(cur, FreeRecordElement);
        }
    }
    return first;
}

// Takes a record and a node allocated for it; cannot fail.
void SetWithNode(AttributeTemplate* tmpl, AttributeRecord* record, ListNode* node)
{
    // The old record must go before the new one is linked: afterwards the search would meet the
    // new record first and free it. For the same reason the record passed in must not already
    // belong to this template.
    tmpl->first = RemoveType(tmpl->first, record->type);
    node->data = record;
    tmpl->first = List_PushFrontNode(tmpl->first, node);
}

// Decides whether one search entry fits the record of the same type. Types other than the serial
// number need equal length and equal bytes.
bool EntryMatches(const CK_ATTRIBUTE32& entry, const AttributeRecord* rec)
{
    if (entry.ulValueLen != 0 && entry.pValue == nullptr) {
        return false;  // an entry without bytes to compare matches nothing
    }
    const auto* want = static_cast<const uint8_t*>(entry.pValue);
    if (entry.type != CKA_SERIAL_NUMBER) {
        return rec->ulValueLen == entry.ulValueLen &&
               (entry.ulValueLen == 0 || std::memcmp(rec->pValue, want, entry.ulValueLen) == 0);
    }
    // Browsers search with the contents of the DER INTEGER, which lie at the
    // end of the stored value; everyone else with a prefix of it.
    if (entry.ulValueLen > rec->ulValueLen) {
        // This test also keeps the subtraction of lengths below from wrapping.
        return false;
    }
    // An empty serial number entry matches whatever serial number is stored, while an empty entry
    // of another type matches only an empty value.
    if (entry.ulValueLen == 0) {
        return true;
    }
    const bool browser = g_hostIsNetscape != 0 || g_hostIsNetscp != 0;
    // With 02 03 01 02 03 stored and the entry 01 02 03, a browser host starts at offset 5 - 3 = 2
    // and matches. Other hosts start at 0, compare 02 03 01 and do not match; for them 02 03 01
    // would be a hit.
    const uint8_t* have = rec->pValue + (browser ? rec->ulValueLen - entry.ulValueLen : 0);
    return std::memcmp(have, want, entry.ulValueLen) == 0;
}

}  // namespace

// Header and value share one allocation, so a single free releases both. pValue points into the
// record's own block, so a record copied as a struct or moved by realloc would still point at the
// old block.
AttributeRecord* Attr_Alloc(CK_U32 type, CK_U32 length)
{
    auto* rec = static_cast<AttributeRecord*>(std::malloc(sizeof(AttributeRecord) + static_cast<size_t>(length)));
    if (rec == nullptr) {
        return nullptr;
    }
    rec->type = type;
    rec->pValue = reinterpret_cast<uint8_t*>(rec + 1);
    rec->ulValueLen = length;
    return rec;
}

CK_RV32 Attr_New(CK_U32 type, const void* value, CK_U32 length, AttributeRecord** out)
{
    if (out == nullptr || (value == nullptr && length != 0)) {
        return CKR_FUNCTION_FAILED;
    }
    AttributeRecord* rec = Attr_Alloc(type, length);
    if (rec == nullptr) {
        return CKR_HOST_MEMORY;
    }
    // Resetting the pointer marks the record as having no value, and memcpy is never called with a
    // NULL source.
    if (length == 0) {
        rec->pValue = nullptr;
    } else {
        std::memcpy(rec->pValue, value, length);
    }
    *out = rec;
    return CKR_OK;
}

// Goes through StoreU32LE so the stored order does not depend on the host: 0x00000102 becomes 02
// 01 00 00, which Attr_ReadULong turns back into the same number.
CK_RV32 Attr_NewULong(CK_U32 type, CK_U32 value, AttributeRecord** out)
{
    uint8_t bytes[4];
    StoreU32LE(bytes, value);
    return Attr_New(type, bytes, sizeof bytes, out);
}

CK_RV32 Attr_NewBool(CK_U32 type, bool value, AttributeRecord** out)
{
    const uint8_t byte = value ? 1 : 0;
    return Attr_New(type, &byte, 1, out);
}

// Records carry key values and decrypted key material: every path that
// gives one up wipes its value first (a template's records too, replaced or
// freed). Stripping wipes the bytes it moves out of the value, so the value
// length always covers every byte the record still holds.
void Attr_Free(AttributeRecord* record)
{
    // The wipe covers only ulValueLen bytes, so code that lowers the length must first wipe what
    // it cuts off.
    if (record != nullptr && record->pValue != nullptr && record->ulValueLen != 0) {
        plat::SecureZero(record->pValue, record->ulValueLen);
    }
    std::free(record);
}

void Attr_StripLeadingZeros(AttributeRecord* record)
{
    if (record == nullptr || record->ulValueLen == 0) {
        return;
    }
    CK_U32 zeros = 0;
    while (zeros < record->ulValueLen && record->pValue[zeros] == 0) {
        ++zeros;
    }
    if (zeros == 0) {
        return;
    }
    // For 00 00 12 34, zeros is 2 and kept is 2: the move gives 12 34 12 34, the wipe clears the
    // last two bytes and the length becomes 2. An all-zero value has kept 0, skips the move and is
    // wiped whole.
    const CK_U32 kept = record->ulValueLen - zeros;
    if (kept != 0) {
        // Source and destination overlap when fewer bytes are dropped than kept, hence memmove and
        // not memcpy.
        std::memmove(record->pValue, record->pValue + zeros, kept);
    }
    plat::SecureZero(record->pValue + kept, zeros);
    record->ulValueLen = kept;
}

bool Attr_ReadULong(const AttributeRecord* record, CK_U32* out)
{
    if (record == nullptr || record->ulValueLen != 4 || record->pValue == nullptr) {
        return false;
    }
    *out = LoadU32LE(record->pValue);
    return true;
}

// A first byte other than 0 counts as true, and bytes after it are ignored. On false the output is
// left untouched, so the caller must not use it.
bool Attr_ReadBool(const AttributeRecord* record, bool* out)
{
    if (record == nullptr || record->ulValueLen == 0 || record->pValue == nullptr) {
        return false;
    }
    *out = record->pValue[0] != 0;
    return true;
}

bool Attr_IsKnownType(CK_U32 type)
{
    struct Range {
        CK_U32 first, last;
    };
    // Both ends of a range are included: 0x10C is known, 0x10D falls in a gap and is refused. The
    // sizes 4 + 3 + 3 + 13 + 2 + 9 + 3 + 6 + 1 + 2 give the 46 types the header promises, so a new
    // type changes that number too.
    static constexpr Range kKnown[] = {
        {0x000, 0x003}, {0x010, 0x012}, {0x080, 0x082}, {0x100, 0x10C}, {0x110, 0x111},
        {0x120, 0x128}, {0x130, 0x132}, {0x160, 0x165}, {0x170, 0x170}, {0x180, 0x181},
    };
    if (type >= CKA_VENDOR_DEFINED) {
        return true;
    }
    for (const Range& r : kKnown) {
        if (type >= r.first && type <= r.last) {
            return true;
        }
    }
    return false;
}

int Attr_RequiredLength(CK_U32 type)
{
    switch (type) {
    case CKA_CLASS:
    case CKA_KEY_TYPE:
    case CKA_CERTIFICATE_TYPE:
        return 4;
    case CKA_TOKEN:
    case CKA_PRIVATE:
    case CKA_MODIFIABLE:
    case CKA_SENSITIVE:
    case CKA_ENCRYPT:
    case CKA_DECRYPT:
    case CKA_WRAP:
    case CKA_UNWRAP:
    case CKA_SIGN:
    case CKA_SIGN_RECOVER:
    case CKA_VERIFY:
    case CKA_VERIFY_RECOVER:
    case CKA_DERIVE:
    case CKA_EXTRACTABLE:
    case CKA_LOCAL:
    case CKA_NEVER_EXTRACTABLE:
    case CKA_ALWAYS_SENSITIVE:
        return 1;
    default:
        return -1;
    }
}

AttributeTemplate* Template_New()
{
    auto* tmpl = static_cast<AttributeTemplate*>(std::malloc(sizeof(AttributeTemplate)));
    if (tmpl != nullptr) {
        tmpl->first = nullptr;
    }
    return tmpl;
}

// The list goes first because its head is stored in the cell.
CK_RV32 Template_Free(AttributeTemplate* tmpl)
{
    if (tmpl != nullptr) {
        List_Destroy(tmpl->first, FreeRecordElement);
        std::free(tmpl);
    }
    return CKR_OK;
}

CK_RV32 Template_SetAttribute(AttributeTemplate* tmpl, AttributeRecord* record)
{
    if (tmpl == nullptr || record == nullptr) {
        // Attr_Free accepts NULL, so this one call serves both cases: a missing template with a
        // record to release, and a missing record.
        Attr_Free(record);
        return CKR_FUNCTION_FAILED;
    }
    // The node comes first, so a failed allocation leaves the old record.
    auto* node = static_cast<ListNode*>(std::malloc(sizeof(ListNode)));
    if (node == nullptr) {
        Attr_Free(record);
        return CKR_HOST_MEMORY;
    }
    SetWithNode(tmpl, record, node);
    return CKR_OK;
}

// Works in three passes: check the pointers, allocate all nodes, then link. Only the first two can
// fail, and they do not touch the template. The pointers must be distinct, since a record listed
// twice would be freed twice.
CK_RV32 Template_SetAttributeList(AttributeTemplate* tmpl, AttributeRecord* const* records, size_t count)
{
    auto freeAll = [&] {
        for (size_t i = 0; i < count; ++i) {
            Attr_Free(records[i]);
        }
    };
    if (tmpl == nullptr || (records == nullptr && count != 0)) {
        if (records != nullptr) {
            freeAll();
        }
        return CKR_FUNCTION_FAILED;
    }
    for (size_t i = 0; i < count; ++i) {
        if (records[i] == nullptr) {
            freeAll();
            return CKR_FUNCTION_FAILED;
        }
    }
    ListNode* spare = nullptr;  // nodes allocated up front, chained by next
    for (size_t i = 0; i < count; ++i) {
        auto* node = static_cast<ListNode*>(std::malloc(sizeof(ListNode)));
        if (node == nullptr) {
            // No element callback is passed, because the data pointers of these nodes have not
            // been set yet.
            List_Destroy(spare, nullptr);
            freeAll();
            return CKR_HOST_MEMORY;
        }
        node->next = spare;
        spare = node;
    }
    for (size_t i = 0; i < count; ++i) {
        ListNode* node = spare;
        // The spare chain must step on before SetWithNode, which relinks the node into the
        // template's list.
        spare = spare->next;
        SetWithNode(tmpl, records[i], node);
    }
    return CKR_OK;
}

CK_RV32 Template_AddAttributes(AttributeTemplate* tmpl, const CK_ATTRIBUTE32* attrs, CK_U32 count)
{
    // Tested before the pointers, so a count of 0 succeeds even with NULL arguments.
    if (count == 0) {
        return CKR_OK;
    }
    if (tmpl == nullptr || attrs == nullptr) {
        return CKR_FUNCTION_FAILED;
    }
    for (CK_U32 i = 0; i < count; ++i) {
        const CK_ATTRIBUTE32& a = attrs[i];
        if (!Attr_IsKnownType(a.type)) {
            return CKR_ATTRIBUTE_TYPE_INVALID;
        }
        if (a.ulValueLen != 0 && a.pValue == nullptr) {
            return CKR_ATTRIBUTE_VALUE_INVALID;
        }
        // A boolean or class of another size would pass the rules and later
        // be read as a value it does not hold.
        const int required = Attr_RequiredLength(a.type);
        // The sign is tested before the cast, since -1 would turn into 0xFFFFFFFF and refuse
        // nearly every length.
        if (required >= 0 && a.ulValueLen != static_cast<CK_U32>(required)) {
            return CKR_ATTRIBUTE_VALUE_INVALID;
        }
        AttributeRecord* rec = nullptr;
        CK_RV32 rv = Attr_New(a.type, a.pValue, a.ulValueLen, &rec);
        if (rv != CKR_OK) {
            return rv;
        }
        // The template takes the record even when this fails, so freeing rec here would free it
        // twice.
        rv = Template_SetAttribute(tmpl, rec);
        if (rv != CKR_OK) {
            return rv;
        }
    }
    return CKR_OK;
}

// The record handed out still belongs to the template. The pointer is good only until that record
// is replaced, stripped out of the list or freed with its template.
bool Template_FindAttribute(const AttributeTemplate* tmpl, CK_U32 type, AttributeRecord** out)
{
    if (out == nullptr) {
        return false;
    }
    *out = nullptr;
    if (tmpl == nullptr) {
        return false;
    }
    for (ListNode* cur = tmpl->first; cur != nullptr; cur = cur->next) {
        if (cur->data != nullptr && RecordOf(cur)->type == type) {
            *out = RecordOf(cur);
            return true;
        }
    }
    return false;
}

CK_RV32 Template_CheckClassPresent(const AttributeTemplate* tmpl, CK_U32 mask)
{
    AttributeRecord* rec = nullptr;
    // Only presence is tested; a CKA_CLASS record of the wrong length passes here, and other
    // operations are not checked.
    if ((mask & kOpCreate) != 0 && !Template_FindAttribute(tmpl, CKA_CLASS, &rec)) {
        return CKR_TEMPLATE_INCOMPLETE;
    }
    return CKR_OK;
}

bool Template_Match(const CK_ATTRIBUTE32* search, CK_U32 count, const AttributeTemplate* tmpl)
{
    if (search == nullptr || tmpl == nullptr) {
        return false;
    }
    for (CK_U32 i = 0; i < count; ++i) {
        AttributeRecord* rec = nullptr;
        if (!Template_FindAttribute(tmpl, search[i].type, &rec) || !EntryMatches(search[i], rec)) {
            return false;
        }
    }
    return true;
}

CK_RV32 Template_Clone(AttributeTemplate* dest, const AttributeTemplate* source)
{
    if (dest == nullptr || source == nullptr) {
        return CKR_FUNCTION_FAILED;
    }
    for (ListNode* cur = source->first; cur != nullptr; cur = cur->next) {
        const AttributeRecord* src = RecordOf(cur);
        if (src == nullptr) {
            continue;
        }
        AttributeRecord* copy = Attr_Alloc(src->type, src->ulValueLen);
        if (copy == nullptr) {
            return CKR_HOST_MEMORY;
        }
        if (src->ulValueLen != 0) {
            std::memcpy(copy->pValue, src->pValue, src->ulValueLen);
        }
        // Inserts without looking for a record of the same type, so uniqueness in the copy rests
        // on dest being empty and the source holding each type once. The result goes into a local
        // first: assigning a NULL to dest->first would lose the records already copied.
        ListNode* first = List_Insert(dest->first, copy, nullptr);
        if (first == nullptr) {
            Attr_Free(copy);
            return CKR_HOST_MEMORY;
        }
        dest->first = first;
    }
    return CKR_OK;
}

// Certificate type and key type share one output; if a template held both, the one further back in
// the list would win. A true result says nothing about subtype, so callers set a default before
// the call.
bool Template_GetClassAndType(const AttributeTemplate* tmpl, CK_U32* cls, CK_U32* subtype)
{
    if (tmpl == nullptr || cls == nullptr || subtype == nullptr) {
        return false;
    }
    bool found = false;
    for (ListNode* cur = tmpl->first; cur != nullptr; cur = cur->next) {
        const AttributeRecord* rec = RecordOf(cur);
        if (rec == nullptr) {
            continue;
        }
        CK_U32 value = 0;
        if (rec->type == CKA_CLASS && Attr_ReadULong(rec, &value)) {
            *cls = value;
            found = true;
        } else if ((rec->type == CKA_CERTIFICATE_TYPE || rec->type == CKA_KEY_TYPE) && Attr_ReadULong(rec, &value)) {
            *subtype = value;
        }
    }
    return found;
}

CK_U32 Template_GetSize(const AttributeTemplate* tmpl)
{
    if (tmpl == nullptr) {
        return 0;
    }
    // Summed in 64 bits so the total cannot wrap before it is clamped. Records of 4 and 20 bytes
    // give (4 + 16) + (20 + 16) = 56.
    uint64_t size = 0;
    for (ListNode* cur = tmpl->first; cur != nullptr; cur = cur->next) {
        if (cur->data != nullptr) {
            size += static_cast<uint64_t>(RecordOf(cur)->ulValueLen) + kAttributeRecordReportedSize;
        }
    }
    return size > UINT32_MAX ? UINT32_MAX : static_cast<CK_U32>(size);
}

// The two templates must be different: with one template as both, each node taken off would be
// pushed back and the loop would not end. Moving from the front reverses the order, so C, B, A
// arrives in an empty dest as A, B, C.
CK_RV32 Template_Merge(AttributeTemplate* dest, AttributeTemplate** source)
{
    if (dest == nullptr || source == nullptr || *source == nullptr) {
        return CKR_FUNCTION_FAILED;
    }
    AttributeTemplate* src = *source;
    // The source's own nodes move over, so nothing is allocated and the merge
    // cannot fail half-way.
    while (src->first != nullptr) {
        ListNode* node = src->first;
        src->first = List_Unlink(node);
        auto* rec = RecordOf(node);
        if (rec == nullptr) {
            // SetWithNode reads the record's type, so a node without a record is dropped here and
            // not moved.
            std::free(node);
            continue;
        }
        SetWithNode(dest, rec, node);
    }
    std::free(src);
    *source = nullptr;
    return CKR_OK;
}

CK_RV32 Template_DropUnchanged(const AttributeTemplate* reference, AttributeTemplate* fresh)
{
    if (reference == nullptr || fresh == nullptr) {
        return CKR_OK;
    }
    ListNode* cur = fresh->first;
    while (cur != nullptr) {
        // Saved first because the removal below frees cur.
        ListNode* next = cur->next;
        const AttributeRecord* rec = RecordOf(cur);
        AttributeRecord* ref = nullptr;
        // A record stays in fresh when the reference lacks its type or holds another length or
        // other bytes, so what remains is the set of real changes.
        if (rec != nullptr && Template_FindAttribute(reference, rec->type, &ref) && SameValue(rec, ref)) {
            fresh->first = List_Remove(cur, FreeRecordElement);
        }
        cur = next;
    }
    return CKR_OK;
}

size_t Template_Count(const AttributeTemplate* tmpl)
{
    size_t n = 0;
    if (tmpl != nullptr) {
        for (ListNode* cur = tmpl->first; cur != nullptr; cur = cur->next) {
            ++n;
        }
    }
    return n;
}
