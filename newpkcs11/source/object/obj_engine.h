// The attribute rule engine: rule rows, rule sets and the one engine that
// applies them for create, copy, set, generate and derive. The per-class
// files (obj_data, obj_cert, obj_key, obj_secret) hold the tables; the
// framework (obj_rules) dispatches by class and type.
//
// A rule set is up to three levels, most specific first (type, class, key).
// An attribute supplied by a caller is judged by the first level that has a
// row for its type; a type no level names goes to the storage rule common to
// every object (Template_CheckCommonAttribute). Within a row the tests run in
// the order: build switch, operation, value.
#pragma once

#include "newpkcs11/source/attribute/attr_template.h"

#include <cstddef>
#include <cstdint>
#include <span>

// Indexes into g_objSwitches. A switch is on when its byte is 1.
constexpr size_t kSwitchDesParity = 1;
constexpr size_t kSwitchUsageFlags = 2;
constexpr size_t kSwitchValueLen = 3;

using ObjSwitches = uint8_t[4];

enum class ValueCheck : uint8_t {
    kNone,
    kLength,              // value length in [min, max] and a multiple of `multiple`
    kULong,               // exactly 4 bytes (else 0x13); value in [min, max] and a
                          // multiple of `multiple`, or at least `orFrom` when that is set
    kTrueOutsideFreeOps,  // outside freeOps only the byte 1 (else the operation refusal)
    kFalseOutsideFreeOps, // outside freeOps only the byte 0 (else the operation refusal)
};

struct AttrRule {
    CK_U32 type = 0;
    CK_U32 ops = 0;                             // operations in which it may be supplied
    CK_RV32 opRefusal = CKR_ATTRIBUTE_READ_ONLY;  // when supplied in another
    ValueCheck check = ValueCheck::kNone;
    CK_U32 min = 0;
    CK_U32 max = 0;
    CK_U32 multiple = 1;
    CK_U32 orFrom = 0;  // 0: none
    CK_RV32 valueRefusal = CKR_ATTRIBUTE_VALUE_INVALID;
    CK_U32 freeOps = 0;           // the boolean checks: operations that take any value
    uint8_t switchIndex = 0;      // 0: no switch
    CK_U32 opsSwitchOff = 0;      // `ops` and `opRefusal` while the switch is off
    CK_RV32 opRefusalSwitchOff = CKR_ATTRIBUTE_READ_ONLY;
    bool strip = false;           // leading zero bytes removed once accepted
    bool desParity = false;       // every byte odd parity while the parity switch is on
    bool neverExtractableOnFalse = false;  // a FALSE value also sets CKA_NEVER_EXTRACTABLE FALSE

    constexpr AttrRule Length(CK_U32 lo, CK_U32 hi, CK_U32 mult = 1) const
    {
        AttrRule r = *this;
        r.check = ValueCheck::kLength;
        r.min = lo;
        r.max = hi;
        r.multiple = mult;
        return r;
    }
    constexpr AttrRule ULong(CK_U32 lo, CK_U32 hi, CK_U32 mult = 1,
                             CK_RV32 refusal = CKR_ATTRIBUTE_VALUE_INVALID) const
    {
        AttrRule r = *this;
        r.check = ValueCheck::kULong;
        r.min = lo;
        r.max = hi;
        r.multiple = mult;
        r.valueRefusal = refusal;
        return r;
    }
    constexpr AttrRule OrFrom(CK_U32 from) const
    {
        AttrRule r = *this;
        r.orFrom = from;
        return r;
    }
    constexpr AttrRule OnlyTrueOutside(CK_U32 free) const
    {
        AttrRule r = *this;
        r.check = ValueCheck::kTrueOutsideFreeOps;
        r.freeOps = free;
        return r;
    }
    constexpr AttrRule OnlyFalseOutside(CK_U32 free) const
    {
        AttrRule r = *this;
        r.check = ValueCheck::kFalseOutsideFreeOps;
        r.freeOps = free;
        r.neverExtractableOnFalse = true;
        return r;
    }
    constexpr AttrRule Switch(uint8_t index, CK_U32 opsOff, CK_RV32 refusalOff) const
    {
        AttrRule r = *this;
        r.switchIndex = index;
        r.opsSwitchOff = opsOff;
        r.opRefusalSwitchOff = refusalOff;
        return r;
    }
    constexpr AttrRule Stripped() const
    {
        AttrRule r = *this;
        r.strip = true;
        return r;
    }
    constexpr AttrRule DesParity() const
    {
        AttrRule r = *this;
        r.desParity = true;
        return r;
    }
};

// An attribute that may be supplied in `ops`, refused elsewhere with `refusal`.
constexpr AttrRule Rule(CK_U32 type, CK_U32 ops, CK_RV32 refusal = CKR_ATTRIBUTE_READ_ONLY)
{
    AttrRule r;
    r.type = type;
    r.ops = ops;
    r.opRefusal = refusal;
    return r;
}

// A key usage flag: any operation; set only while the usage-flag switch is on.
constexpr AttrRule UsageFlag(CK_U32 type)
{
    return Rule(type, kOpAll).Switch(kSwitchUsageFlags, kOpAll & ~kOpSet, CKR_ATTRIBUTE_READ_ONLY);
}

// Completeness: in the operations `ops`, the type must be present
// (CKR_TEMPLATE_INCOMPLETE) or, for kAbsent rows, must not be
// (CKR_ATTRIBUTE_READ_ONLY).
enum class Presence : uint8_t { kRequired, kAbsent };
struct RequiredRule {
    CK_U32 type;
    CK_U32 ops;
    Presence presence = Presence::kRequired;
};

enum class DefaultKind : uint8_t {
    kEmpty,    // length 0, no value
    kBool,     // one byte, `value`
    kULong,    // four bytes, `value`
    kSubtype,  // four bytes, the rule set's subtype
};
struct DefaultRule {
    CK_U32 type;
    DefaultKind kind = DefaultKind::kEmpty;
    CK_U32 value = 0;
    CK_U32 ops = kOpAll;  // operations in which the default is added
};

using RevealFn = bool (*)(CK_U32 type);

struct RuleSet {
    const char* name;
    CK_U32 subtype;
    std::span<const AttrRule> check[3];          // most specific level first
    std::span<const RequiredRule> required[3];   // evaluated in order
    std::span<const DefaultRule> defaults[3];    // added in order, level by level
    RevealFn mayReveal;                          // NULL: everything readable
};

// What accepting a record asks for once the whole template passed.
struct RuleActions {
    bool strip = false;
    bool addNeverExtractableFalse = false;
};

// Judges one record against a rule set without changing anything.
[[nodiscard]] CK_RV32 Rules_Judge(const RuleSet& set, const AttributeRecord* record, CK_U32 mask,
                                  const ObjSwitches& switches, RuleActions* actions);

// Judges every record of the template, then applies what they ask for; the
// first refusal (in list order) is returned with the template unchanged.
[[nodiscard]] CK_RV32 Rules_CheckTemplate(const RuleSet& set, AttributeTemplate* tmpl, CK_U32 mask,
                                          const ObjSwitches& switches);

// One record: judge, then apply.
[[nodiscard]] CK_RV32 Rules_CheckRecord(const RuleSet& set, AttributeTemplate* tmpl, AttributeRecord* record,
                                        CK_U32 mask, const ObjSwitches& switches);

[[nodiscard]] CK_RV32 Rules_CheckRequired(const RuleSet& set, const AttributeTemplate* tmpl, CK_U32 mask);

// Adds the rule set's defaults level by level; each level all or nothing.
[[nodiscard]] CK_RV32 Rules_AddDefaults(const RuleSet& set, AttributeTemplate* tmpl, CK_U32 mask);

// Adds one level of default rows, all or nothing.
[[nodiscard]] CK_RV32 Rules_AddDefaultRows(AttributeTemplate* tmpl, std::span<const DefaultRule> rows,
                                           CK_U32 subtype, CK_U32 mask);

// Rule sets by class and type; NULL when the type has none.
const RuleSet* DataRules();
const RuleSet* CertRules(CK_U32 certificateType);
const RuleSet* PubKeyRules(CK_U32 keyType);
const RuleSet* PrivKeyRules(CK_U32 keyType);
const RuleSet* SecretKeyRules(CK_U32 keyType);

// The rule set of a class and subtype. `commonOnly` is set for the classes
// that get only the common defaults and no checks (hardware features, domain
// parameters, vendor objects).
const RuleSet* Rules_Find(CK_U32 cls, CK_U32 subtype, bool* commonOnly);

// The key rule sets, one per key type (tests walk them).
std::span<const RuleSet> PubKeyRuleSets();
std::span<const RuleSet> PrivKeyRuleSets();
std::span<const RuleSet> SecretKeyRuleSets();

// ---- rows shared by every key class ----

inline constexpr AttrRule kKeyAttrRules[] = {
    Rule(CKA_KEY_TYPE, kOpCreate | kOpGenerate | kOpDerive | kOpUnwrap),
    Rule(CKA_ID, kOpAll),
    Rule(CKA_DERIVE, kOpAll),
    Rule(CKA_START_DATE, kOpAll),
    Rule(CKA_END_DATE, kOpAll),
    Rule(CKA_LOCAL, 0),  // set by the library itself
};

inline constexpr RequiredRule kKeyRequired[] = {
    {CKA_KEY_TYPE, kOpCreate},
    {CKA_CLASS, kOpCreate},
};

inline constexpr DefaultRule kKeyDefaults[] = {
    {CKA_ID},
    {CKA_START_DATE},
    {CKA_END_DATE},
    {CKA_DERIVE, DefaultKind::kBool, 0},
    {CKA_LOCAL, DefaultKind::kBool, 0},
};
