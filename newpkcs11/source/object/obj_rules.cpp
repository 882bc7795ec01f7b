/*
 * Judges, completes and filters the attributes of an object by walking rule tables picked by
 * object class and subtype. The Template_ entry points get a RuleSet from Rules_Find and hand it
 * to the Rules_ functions, which work on its rows and know no class themselves. Checking has two
 * phases: Rules_Judge decides on one record and notes follow-up work in a RuleActions, then
 * ApplyActions changes the template once nothing was refused. Defaults are likewise built aside
 * first and attached together, level by level. No state is kept between calls, as the switches are
 * constants.
 */
#include "newpkcs11/source/object/obj_rules.h"

#include "newpkcs11/source/object/obj_engine.h"

#include <cstdlib>

// Rules_Judge takes switch index 0 to mean that a row has no switch, so entry 0 can never gate a
// row.
const uint8_t g_objSwitches[4] = {1, 0, 1, 1};

namespace {

// Only the Template_ entry points use this; the Rules_ functions take the switches as a parameter,
// so they can be run with another setting.
const ObjSwitches& BuiltSwitches()
{
    return g_objSwitches;
}

// The first match wins and levels are searched in order, so a row of a specific type hides a row
// for the same attribute in a shared level behind it. The result points into the set and lives as
// long as the set does.
const AttrRule* FindRow(const RuleSet& set, CK_U32 type)
{
    for (const auto& level : set.check) {
        for (const AttrRule& row : level) {
            if (row.type == type) {
                return &row;
            }
        }
    }
    return nullptr;
}

CK_RV32 JudgeValue(const AttrRule& row, const AttributeRecord* rec, CK_U32 mask, const ObjSwitches& switches,
                   RuleActions* actions)
{
    // The caller has already established that the operation may supply this attribute; what is
    // left is the value.
    const CK_U32 len = rec->ulValueLen;
    switch (row.check) {
    case ValueCheck::kNone:
        break;
    case ValueCheck::kLength:
        // The multiple must never be 0, since it is used as a divisor. With 16, 32 and 8, as for
        // an AES value, lengths 16, 24 and 32 pass, while 20 fails because 20 % 8 is 4.
        if (len < row.min || len > row.max || len % row.multiple != 0) {
            return row.valueRefusal;
        }
        break;
    case ValueCheck::kULong: {
        CK_U32 v = 0;
        if (!Attr_ReadULong(rec, &v)) {
            return CKR_ATTRIBUTE_VALUE_INVALID;
        }
        const bool inRange = v >= row.min && v <= row.max && v % row.multiple == 0;
        // A value outside the range still passes when the row sets orFrom and the value is at or
        // above it; an orFrom of 0 means there is no such open upper range.
        if (!inRange && (row.orFrom == 0 || v < row.orFrom)) {
            return row.valueRefusal;
        }
        break;
    }
    case ValueCheck::kTrueOutsideFreeOps:
        // Inside the free operations the value is not looked at here, not even for being empty.
        // Outside them the first byte must be exactly 1.
        if ((mask & row.freeOps) == 0) {
            if (len == 0 || rec->pValue == nullptr) {
                return CKR_ATTRIBUTE_VALUE_INVALID;
            }
            if (rec->pValue[0] != 1) {
                return row.opRefusal;  // may be made sensitive, never made non-sensitive
            }
        }
        break;
    case ValueCheck::kFalseOutsideFreeOps: {
        bool value = false;
        // Unlike the case above, the value is read in every operation, because a FALSE has a
        // consequence even where both values are allowed.
        if (!Attr_ReadBool(rec, &value)) {
            return CKR_ATTRIBUTE_VALUE_INVALID;
        }
        if ((mask & row.freeOps) == 0 && value) {
            return row.opRefusal;  // may be made unextractable, never extractable again
        }
        if (!value && row.neverExtractableOnFalse) {
            // Only noted here. The template may still be refused because of a later record, so the
            // addition waits for ApplyActions.
            actions->addNeverExtractableFalse = true;
        }
        break;
    }
    }
    // This runs after the length check, so the loop covers a key whose size was already accepted.
    // A byte such as 0x01 has odd parity and passes, 0x03 has two one bits and is refused.
    if (row.desParity && switches[kSwitchDesParity] == 1) {
        for (CK_U32 i = 0; i < len; ++i) {
            if (!Des_ByteHasOddParity(rec->pValue[i])) {
                return CKR_ATTRIBUTE_VALUE_INVALID;
            }
        }
    }
    // Reached only by an accepted value, so a refused record never asks for stripping.
    actions->strip = row.strip;
    return CKR_OK;
}

// The storage rule of every object, for the types no rule set names:
//   attribute                              may be supplied in
//   CKA_CLASS                              create, generate, derive, unwrap
//   CKA_TOKEN, CKA_PRIVATE, CKA_MODIFIABLE copy as well
//   CKA_LABEL, CKA_VALUE, vendor types     every operation
//   anything else                          never: inconsistent with the object
CK_RV32 CommonRule(CK_U32 type, CK_U32 mask)
{
    // Copy and set are left out: an object's class is fixed once it exists.
    constexpr CK_U32 kClassOps = kOpCreate | kOpGenerate | kOpDerive | kOpUnwrap;
    switch (type) {
    case CKA_CLASS:
        return (mask & kClassOps) != 0 ? CKR_OK : CKR_ATTRIBUTE_READ_ONLY;
    case CKA_TOKEN:
    case CKA_PRIVATE:
    case CKA_MODIFIABLE:
        return (mask & (kClassOps | kOpCopy)) != 0 ? CKR_OK : CKR_ATTRIBUTE_READ_ONLY;
    case CKA_LABEL:
    case CKA_VALUE:
        return CKR_OK;
    default:
        // Vendor types fill the top of the unsigned range, so one comparison covers them. A
        // standard type ends here when neither its rule set nor the cases above name it.
        return type >= CKA_VENDOR_DEFINED ? CKR_OK : CKR_TEMPLATE_INCONSISTENT;
    }
}

// Applies what accepted records ask for. The one allocation comes first, so
// a failure leaves the template as it was.
CK_RV32 ApplyActions(AttributeTemplate* tmpl, AttributeRecord* const* records, const RuleActions* actions,
                     size_t count)
{
    // Several records may ask for the same addition, for example a duplicated CKA_EXTRACTABLE, yet
    // one new record serves them all.
    bool addNever = false;
    for (size_t i = 0; i < count; ++i) {
        addNever = addNever || actions[i].addNeverExtractableFalse;
    }
    if (addNever) {
        AttributeRecord* never = nullptr;
        CK_RV32 rv = Attr_NewBool(CKA_NEVER_EXTRACTABLE, false, &never);
        if (rv == CKR_OK) {
            rv = Template_SetAttribute(tmpl, never);
        }
        if (rv != CKR_OK) {
            return rv;
        }
    }
    // Stripping comes last because it reports no failure, so nothing after the first change can
    // force a way back.
    for (size_t i = 0; i < count; ++i) {
        if (actions[i].strip) {
            Attr_StripLeadingZeros(records[i]);
        }
    }
    return CKR_OK;
}

}  // namespace

// The verdict depends on the record's type and the operation alone; the template is only tested
// for null.
CK_RV32 Template_CheckCommonAttribute(const AttributeTemplate* tmpl, const AttributeRecord* record, CK_U32 mask)
{
    if (tmpl == nullptr || record == nullptr) {
        return CKR_FUNCTION_FAILED;
    }
    return CommonRule(record->type, mask);
}

// Decides in three steps: find the row, test the operation, then test the value. The actions are
// reset first, so they are valid on each return, and they stay empty for a type that falls through
// to CommonRule.
CK_RV32 Rules_Judge(const RuleSet& set, const AttributeRecord* record, CK_U32 mask, const ObjSwitches& switches,
                    RuleActions* actions)
{
    *actions = RuleActions{};
    const AttrRule* row = FindRow(set, record->type);
    if (row == nullptr) {
        return CommonRule(record->type, mask);
    }
    CK_U32 ops = row->ops;
    CK_RV32 refusal = row->opRefusal;
    // A switch that is off replaces both the allowed operations and the refusal code. A fixed
    // CKA_VALUE_LEN row then allows no operation and answers CKR_TEMPLATE_INCONSISTENT, as if the
    // type had no such attribute.
    if (row->switchIndex != 0 && switches[row->switchIndex] != 1) {
        ops = row->opsSwitchOff;
        refusal = row->opRefusalSwitchOff;
    }
    // One shared bit is enough, so a mask naming several operations passes if the row allows any
    // of them.
    if ((mask & ops) == 0) {
        return refusal;
    }
    return JudgeValue(*row, record, mask, switches, actions);
}

CK_RV32 Rules_CheckTemplate(const RuleSet& set, AttributeTemplate* tmpl, CK_U32 mask, const ObjSwitches& switches)
{
    const size_t count = Template_Count(tmpl);
    if (count == 0) {
        return CKR_OK;
    }
    // Judged first and changed afterwards: a refusal leaves the caller's
    // template untouched, and no record is added while the list is walked.
    auto* records = static_cast<AttributeRecord**>(std::calloc(count, sizeof(AttributeRecord*)));
    // Zeroed memory stands for no action, which is what a list node without a record keeps, since
    // Rules_Judge is not called for it.
    auto* actions = static_cast<RuleActions*>(std::calloc(count, sizeof(RuleActions)));
    if (records == nullptr || actions == nullptr) {
        std::free(records);
        std::free(actions);
        return CKR_HOST_MEMORY;
    }
    CK_RV32 rv = CKR_OK;
    size_t i = 0;
    // The index advances with the list, so records[i] and actions[i] describe the same node. The
    // arrays hold count entries, so Template_Count has to agree with this walk.
    for (ListNode* cur = tmpl->first; cur != nullptr && rv == CKR_OK; cur = cur->next, ++i) {
        records[i] = static_cast<AttributeRecord*>(cur->data);
        if (records[i] != nullptr) {
            rv = Rules_Judge(set, records[i], mask, switches, &actions[i]);
        }
    }
    if (rv == CKR_OK) {
        rv = ApplyActions(tmpl, records, actions, count);
    }
    std::free(records);
    std::free(actions);
    return rv;
}

// Needs no heap arrays: the addresses of the two locals serve as arrays of length one for
// ApplyActions.
CK_RV32 Rules_CheckRecord(const RuleSet& set, AttributeTemplate* tmpl, AttributeRecord* record, CK_U32 mask,
                          const ObjSwitches& switches)
{
    RuleActions actions;
    const CK_RV32 rv = Rules_Judge(set, record, mask, switches, &actions);
    if (rv != CKR_OK) {
        return rv;
    }
    return ApplyActions(tmpl, &record, &actions, 1);
}

CK_RV32 Rules_CheckRequired(const RuleSet& set, const AttributeTemplate* tmpl, CK_U32 mask)
{
    for (const auto& level : set.required) {
        for (const RequiredRule& row : level) {
            // A row binds only in its own operations. A row asking for CKA_VALUE_LEN in generate,
            // for instance, is passed over in create.
            if ((mask & row.ops) == 0) {
                continue;
            }
            AttributeRecord* rec = nullptr;
            const bool present = Template_FindAttribute(tmpl, row.type, &rec);
            if (row.presence == Presence::kRequired && !present) {
                return CKR_TEMPLATE_INCOMPLETE;
            }
            if (row.presence == Presence::kAbsent && present) {
                return CKR_ATTRIBUTE_READ_ONLY;
            }
        }
    }
    return CKR_OK;
}

// Creates the records in a local array and attaches them in one call at the end, so a failed
// allocation leaves the template unchanged.
CK_RV32 Rules_AddDefaultRows(AttributeTemplate* tmpl, std::span<const DefaultRule> rows, CK_U32 subtype, CK_U32 mask)
{
    constexpr size_t kMaxRows = 16;
    AttributeRecord* records[kMaxRows] = {};
    size_t n = 0;
    CK_RV32 rv = CKR_OK;
    for (const DefaultRule& row : rows) {
        if ((mask & row.ops) == 0) {
            continue;
        }
        // Counted after the operation filter, so only rows that apply use up room: sixteen fit and
        // a seventeenth fails the call. A longer default table needs a larger kMaxRows.
        if (n == kMaxRows) {
            rv = CKR_FUNCTION_FAILED;
            break;
        }
        switch (row.kind) {
        case DefaultKind::kEmpty:
            rv = Attr_New(row.type, nullptr, 0, &records[n]);
            break;
        case DefaultKind::kBool:
            rv = Attr_NewBool(row.type, row.value != 0, &records[n]);
            break;
        case DefaultKind::kULong:
            rv = Attr_NewULong(row.type, row.value, &records[n]);
            break;
        case DefaultKind::kSubtype:
            rv = Attr_NewULong(row.type, subtype, &records[n]);
            break;
        }
        // Leaving before the increment keeps the failed slot out of n, so the cleanup frees
        // exactly the records that were created.
        if (rv != CKR_OK) {
            break;
        }
        ++n;
    }
    if (rv != CKR_OK) {
        for (size_t i = 0; i < n; ++i) {
            Attr_Free(records[i]);
        }
        return rv;
    }
    return Template_SetAttributeList(tmpl, records, n);
}

CK_RV32 Rules_AddDefaults(const RuleSet& set, AttributeTemplate* tmpl, CK_U32 mask)
{
    // Levels are added from general to specific, and a later default replaces an earlier one of
    // the same type. This is the reverse of FindRow, where the earlier level wins.
    for (const auto& level : set.defaults) {
        const CK_RV32 rv = Rules_AddDefaultRows(tmpl, level, set.subtype, mask);
        if (rv != CKR_OK) {
            return rv;
        }
    }
    return CKR_OK;
}

// A null result has two meanings, told apart by commonOnly: true for a known class that has just
// the common attributes, false for an unknown class or a subtype without rules.
const RuleSet* Rules_Find(CK_U32 cls, CK_U32 subtype, bool* commonOnly)
{
    *commonOnly = false;
    switch (cls) {
    case CKO_DATA:
        return DataRules();
    case CKO_CERTIFICATE:
        return CertRules(subtype);
    case CKO_PUBLIC_KEY:
        return PubKeyRules(subtype);
    case CKO_PRIVATE_KEY:
        return PrivKeyRules(subtype);
    case CKO_SECRET_KEY:
        return SecretKeyRules(subtype);
    case CKO_HW_FEATURE:
    case CKO_DOMAIN_PARAMETERS:
    case CKO_VENDOR_DEFINED:
        *commonOnly = true;
        return nullptr;
    default:
        return nullptr;
    }
}

CK_RV32 Template_GetClassAndTypeFromArray(const CK_ATTRIBUTE32* attrs, CK_U32 count, CK_U32* cls, CK_U32* subtype)
{
    if (cls == nullptr || subtype == nullptr) {
        return CKR_FUNCTION_FAILED;
    }
    *cls = 0xFFFFFFFFu;
    *subtype = 0xFFFFFFFFu;
    bool haveClass = false;
    bool haveType = false;
    // A null array is treated as empty and ends as CKR_TEMPLATE_INCOMPLETE, whatever the count
    // says.
    for (CK_U32 i = 0; attrs != nullptr && i < count; ++i) {
        const CK_ATTRIBUTE32& a = attrs[i];
        if (a.type != CKA_CLASS && a.type != CKA_CERTIFICATE_TYPE && a.type != CKA_KEY_TYPE) {
            continue;
        }
        // Tested before the load, which reads four bytes.
        if (a.ulValueLen != 4 || a.pValue == nullptr) {
            return CKR_ATTRIBUTE_VALUE_INVALID;
        }
        const CK_U32 v = LoadU32LE(static_cast<const uint8_t*>(a.pValue));
        if (a.type == CKA_CLASS) {
            *cls = v;
            haveClass = true;
        } else {
            *subtype = v;
            haveType = true;
        }
    }
    // For CKO_DATA without a type entry the subtype stays 0xFFFFFFFF, which does no harm because
    // Rules_Find ignores it for that class.
    if (!haveClass || (*cls != CKO_DATA && !haveType)) {
        return CKR_TEMPLATE_INCOMPLETE;
    }
    return CKR_OK;
}

CK_RV32 Template_AddCommonDefaults(AttributeTemplate* tmpl)
{
    static constexpr DefaultRule kCommon[] = {
        {CKA_TOKEN, DefaultKind::kBool, 0},
        {CKA_PRIVATE, DefaultKind::kBool, 0},
        {CKA_MODIFIABLE, DefaultKind::kBool, 1},
        {CKA_LABEL},
    };
    if (tmpl == nullptr) {
        return CKR_FUNCTION_FAILED;
    }
    // The subtype of 0 is a filler, as no row here is of kind kSubtype.
    return Rules_AddDefaultRows(tmpl, kCommon, 0, kOpAll);
}

CK_RV32 Template_AddDefaults(AttributeTemplate* tmpl, CK_U32 cls, CK_U32 subtype, CK_U32 mask)
{
    CK_RV32 rv = Template_AddCommonDefaults(tmpl);
    if (rv != CKR_OK) {
        return rv;
    }
    bool commonOnly = false;
    const RuleSet* set = Rules_Find(cls, subtype, &commonOnly);
    if (set == nullptr) {
        // Classes with only common attributes are complete at this point. The checking functions
        // below differ: they refuse such a class.
        return commonOnly ? CKR_OK : CKR_ATTRIBUTE_VALUE_INVALID;
    }
    return Rules_AddDefaults(*set, tmpl, mask);
}

CK_RV32 Template_CheckAttributes(AttributeTemplate* tmpl, CK_U32 cls, CK_U32 subtype, CK_U32 mask)
{
    if (tmpl == nullptr) {
        return CKR_FUNCTION_FAILED;
    }
    // An empty template passes before the class is looked up, so an unknown class is not reported
    // here.
    if (tmpl->first == nullptr) {
        return CKR_OK;
    }
    bool commonOnly = false;
    const RuleSet* set = Rules_Find(cls, subtype, &commonOnly);
    if (set == nullptr) {
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    return Rules_CheckTemplate(*set, tmpl, mask, BuiltSwitches());
}

CK_RV32 Template_CheckAttributeByClass(AttributeTemplate* tmpl, AttributeRecord* record, CK_U32 cls, CK_U32 subtype,
                                       CK_U32 mask)
{
    if (tmpl == nullptr || record == nullptr) {
        return CKR_FUNCTION_FAILED;
    }
    bool commonOnly = false;
    const RuleSet* set = Rules_Find(cls, subtype, &commonOnly);
    if (set == nullptr) {
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    return Rules_CheckRecord(*set, tmpl, record, mask, BuiltSwitches());
}

// Has no shortcut for an empty template, because missing attributes are exactly what it must
// report.
CK_RV32 Template_CheckComplete(const AttributeTemplate* tmpl, CK_U32 cls, CK_U32 subtype, CK_U32 mask)
{
    if (tmpl == nullptr) {
        return CKR_FUNCTION_FAILED;
    }
    bool commonOnly = false;
    const RuleSet* set = Rules_Find(cls, subtype, &commonOnly);
    if (set == nullptr) {
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    return Rules_CheckRequired(*set, tmpl, mask);
}

uint8_t Template_IsAttributeReadable(const AttributeTemplate* tmpl, CK_U32 type)
{
    if (tmpl == nullptr) {
        return 0;
    }
    AttributeRecord* classRec = nullptr;
    CK_U32 cls = 0xFFFFFFFFu;
    CK_U32 subtype = 0xFFFFFFFFu;
    // A missing class record is not a failure here: cls keeps 0xFFFFFFFF, which matches neither
    // key class below.
    if (Template_FindAttribute(tmpl, CKA_CLASS, &classRec) && !Attr_ReadULong(classRec, &cls)) {
        return 0;  // a class that cannot be read might be a key's
    }
    (void)Template_GetClassAndType(tmpl, &cls, &subtype);
    if (cls != CKO_PRIVATE_KEY && cls != CKO_SECRET_KEY) {
        return 1;
    }
    // Reveal matrix of private and secret keys:
    //   CKA_SENSITIVE   CKA_EXTRACTABLE   readable
    //   absent          any               nothing
    //   FALSE           TRUE or absent    everything
    //   TRUE            any               all but the secret parts
    //   FALSE           FALSE             all but the secret parts
    // An empty flag counts as the restrictive value.
    AttributeRecord* sensitiveRec = nullptr;
    if (!Template_FindAttribute(tmpl, CKA_SENSITIVE, &sensitiveRec)) {
        return 0;
    }
    bool sensitive = true;
    if (!Attr_ReadBool(sensitiveRec, &sensitive)) {
        sensitive = true;
    }
    // Absence and an unreadable value differ for this flag: absent leaves it true, while a record
    // that cannot be read turns it false.
    bool extractable = true;
    AttributeRecord* extractableRec = nullptr;
    if (Template_FindAttribute(tmpl, CKA_EXTRACTABLE, &extractableRec) && !Attr_ReadBool(extractableRec, &extractable)) {
        extractable = false;
    }
    if (!sensitive && extractable) {
        return 1;
    }
    // From here the key is sensitive or not extractable, so the answer depends on the attribute
    // asked for. A secret key with both flags FALSE gives 0 for CKA_VALUE and 1 for CKA_ENCRYPT.
    if (cls == CKO_SECRET_KEY) {
        return SecretKey_MayReveal(type) ? 1 : 0;
    }
    // Private keys of a type without rules withhold their value as the
    // DSA, DH, EC and KEA keys do.
    return (subtype == CKK_RSA ? RsaPrivKey_MayReveal(type) : PrivKey_MayReveal(type)) ? 1 : 0;
}
