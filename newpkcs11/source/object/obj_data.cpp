// Rules of data objects (CKO_DATA).
#include "newpkcs11/source/object/obj_engine.h"

namespace {

// Data objects take their own three attributes in every operation; the rest
// goes to the common rule.
constexpr AttrRule kDataAttrRules[] = {
    Rule(CKA_APPLICATION, kOpAll),
    Rule(CKA_VALUE, kOpAll),
    Rule(CKA_OBJECT_ID, kOpAll),
};

constexpr RequiredRule kDataRequired[] = {
    {CKA_CLASS, kOpCreate},
};

constexpr DefaultRule kDataDefaults[] = {
    {CKA_CLASS, DefaultKind::kULong, CKO_DATA},
    {CKA_APPLICATION},
    {CKA_VALUE},
};

constexpr RuleSet kData = {
    "Data", 0xFFFFFFFFu, {kDataAttrRules, {}, {}}, {kDataRequired, {}, {}}, {kDataDefaults, {}, {}}, nullptr,
};

}  // namespace

const RuleSet* DataRules()
{
    return &kData;
}
