// Rules of secret keys (CKO_SECRET_KEY): the class level shared by every
// type, and one rule set per key type, the token's SSF33 (16-byte keys) and
// SCB2 (32-byte keys) among them.
#include "newpkcs11/source/object/obj_engine.h"
#include "newpkcs11/source/object/obj_rules.h"

namespace {

// The operations in which a secret key may take either value of CKA_SENSITIVE and CKA_EXTRACTABLE.
// In copy and set the flags can only tighten: CKA_SENSITIVE must be TRUE and CKA_EXTRACTABLE must
// be FALSE.
constexpr CK_U32 kCreateGenDerive = kOpCreate | kOpGenerate | kOpDerive;
constexpr CK_U32 kGenDerive = kOpGenerate | kOpDerive;
// Used for CKA_VALUE_LEN where the type already dictates the length, so the attribute can only
// confirm it. The generic secret takes this set without create.
constexpr CK_U32 kFixedLenOps = kOpCreate | kOpGenerate | kOpDerive | kOpUnwrap;

// Unlike a private key, a secret key also takes any sensitive or extractable
// value in derive.
constexpr AttrRule kSecretAttrRules[] = {
    Rule(CKA_SENSITIVE, kOpAll).OnlyTrueOutside(kCreateGenDerive),
    UsageFlag(CKA_ENCRYPT),
    UsageFlag(CKA_DECRYPT),
    UsageFlag(CKA_WRAP),
    UsageFlag(CKA_UNWRAP),
    UsageFlag(CKA_SIGN),
    UsageFlag(CKA_VERIFY),
    Rule(CKA_EXTRACTABLE, kOpAll).OnlyFalseOutside(kCreateGenDerive),
    Rule(CKA_NEVER_EXTRACTABLE, 0),
    Rule(CKA_ALWAYS_SENSITIVE, 0),
};

// The second default level. CKA_NEVER_EXTRACTABLE and CKA_ALWAYS_SENSITIVE have rule rows that
// allow no operation, so a caller cannot supply them and they start from here. CKA_SENSITIVE has
// to be present as well: Template_IsAttributeReadable withholds everything from a key without it.
constexpr DefaultRule kSecretDefaults[] = {
    {CKA_CLASS, DefaultKind::kULong, CKO_SECRET_KEY},
    {CKA_SENSITIVE, DefaultKind::kBool, 0},
    {CKA_ENCRYPT, DefaultKind::kBool, 1},
    {CKA_DECRYPT, DefaultKind::kBool, 1},
    {CKA_SIGN, DefaultKind::kBool, 1},
    {CKA_VERIFY, DefaultKind::kBool, 1},
    {CKA_WRAP, DefaultKind::kBool, 1},
    {CKA_UNWRAP, DefaultKind::kBool, 1},
    {CKA_EXTRACTABLE, DefaultKind::kBool, 1},
    {CKA_NEVER_EXTRACTABLE, DefaultKind::kBool, 0},
    {CKA_ALWAYS_SENSITIVE, DefaultKind::kBool, 0},
};

// Holds no CKA_VALUE_LEN, as the key type implies the length. The kSubtype row is filled from the
// rule set's own subtype, which lets many key types share this one table.
constexpr DefaultRule kFixedDefaults[] = {
    {CKA_KEY_TYPE, DefaultKind::kSubtype},
    {CKA_VALUE},
};
// For types whose length is not implied by the key type; CKA_VALUE_LEN starts at 0.
constexpr DefaultRule kVariableDefaults[] = {
    {CKA_KEY_TYPE, DefaultKind::kSubtype},
    {CKA_VALUE},
    {CKA_VALUE_LEN, DefaultKind::kULong, 0},
};

// Binds in create alone, so a key of a type using this table can be generated without naming a
// length.
constexpr RequiredRule kValueRequired[] = {
    {CKA_VALUE, kOpCreate},
};
// Creation needs the bytes and generation needs the length, since such a type has no single size
// to fall back on.
constexpr RequiredRule kValueOrLenRequired[] = {
    {CKA_VALUE, kOpCreate},
    {CKA_VALUE_LEN, kOpGenerate},
};

// CKA_VALUE: the key bytes, supplied at creation only.
constexpr AttrRule Value(CK_U32 lo, CK_U32 hi)
{
    // The bounds are byte counts and both are included: Value(8, 8) takes exactly 8 bytes and
    // refuses 7 or 9.
    return Rule(CKA_VALUE, kOpCreate).Length(lo, hi);
}

// CKA_VALUE_LEN of a fixed-length type, accepted in `ops` by the value-length
// switch; with the switch off the type does not know the attribute.
constexpr AttrRule FixedLen(CK_U32 ops, CK_U32 len)
{
    // Passing the length as both bounds leaves one acceptable number: with 24, a value of 24
    // passes and 16 is refused.
    return Rule(CKA_VALUE_LEN, ops).Switch(kSwitchValueLen, 0, CKR_TEMPLATE_INCONSISTENT).ULong(len, len);
}

// CKA_VALUE_LEN of a variable-length type.
constexpr AttrRule VariableLen(CK_U32 lo, CK_U32 hi)
{
    // Create is not among the operations, so a caller who supplies the key bytes cannot also state
    // their length.
    return Rule(CKA_VALUE_LEN, kGenDerive).ULong(lo, hi);
}

// Rule rows per type. Types without a CKA_VALUE_LEN row (IDEA, SKIPJACK,
// BATON, JUNIPER) pass it on, and it ends as inconsistent.
constexpr AttrRule kGenericRules[] = {
    Rule(CKA_VALUE, kOpCreate),
    Rule(CKA_VALUE_LEN, kFixedLenOps & ~kOpCreate)
        .Switch(kSwitchValueLen, kGenDerive, CKR_ATTRIBUTE_READ_ONLY)
        .ULong(0, 0xFFFFFFFFu),
};
constexpr AttrRule kRc2Rules[] = {Value(0, 128), VariableLen(0, 128)};
constexpr AttrRule kRc4Rules[] = {Value(0, 256), VariableLen(0, 255)};
constexpr AttrRule kRc5Rules[] = {Value(0, 255), VariableLen(0, 255)};
// Shared by CKK_CAST and CKK_CAST3, so a changed bound affects both types.
constexpr AttrRule kCastRules[] = {Value(1, 8), VariableLen(1, 8)};
constexpr AttrRule kCast128Rules[] = {Value(1, 16), VariableLen(1, 16)};
// DesParity only marks the row; the bytes are tested when the parity switch is 1. While it is 0, a
// key with even-parity bytes is accepted.
constexpr AttrRule kDesRules[] = {Value(8, 8).DesParity(), FixedLen(kFixedLenOps, 8)};
constexpr AttrRule kDes2Rules[] = {Value(16, 16).DesParity(), FixedLen(kFixedLenOps, 16)};
constexpr AttrRule kDes3Rules[] = {Value(24, 24).DesParity(), FixedLen(kFixedLenOps, 24)};
// Carries no parity mark, and takes CKA_VALUE_LEN in fewer operations than the DES rows: derive
// and unwrap are refused.
constexpr AttrRule kCdmfRules[] = {Value(8, 8), FixedLen(kOpCreate | kOpGenerate, 8)};
// AES names no switch, and refuses a wrong length as inconsistent.
constexpr AttrRule kAesRules[] = {
    Rule(CKA_VALUE, kOpCreate).Length(16, 32, 8),
    Rule(CKA_VALUE_LEN, kFixedLenOps, CKR_TEMPLATE_INCONSISTENT).ULong(16, 32, 8, CKR_TEMPLATE_INCONSISTENT),
};
constexpr AttrRule kSsf33Rules[] = {Value(16, 16), FixedLen(kFixedLenOps, 16)};
constexpr AttrRule kScb2Rules[] = {Value(32, 32), FixedLen(kFixedLenOps, 32)};
constexpr AttrRule kIdeaRules[] = {Value(16, 16)};
constexpr AttrRule kSkipjackRules[] = {Value(20, 20)};
// Also serves CKK_JUNIPER, which has the same value length.
constexpr AttrRule kBatonRules[] = {Value(40, 40)};

// Rules go from specific to general because the first matching row wins, while defaults go from
// general to specific because the last one stays. The spans own nothing, so the arrays passed in
// must have static storage, as the tables above do.
constexpr RuleSet Secret(const char* name, CK_U32 keyType, std::span<const AttrRule> rules,
                         std::span<const RequiredRule> required, std::span<const DefaultRule> defaults)
{
    return RuleSet{name,
                   keyType,
                   {rules, kSecretAttrRules, kKeyAttrRules},
                   {required, kKeyRequired, {}},
                   {kKeyDefaults, kSecretDefaults, defaults},
                   SecretKey_MayReveal};
}

// A new key type needs an entry here to be recognised, and each key type must appear once because
// the lookup stops at the first match. The required and default tables should fit together:
// entries that demand a length in generate also use the defaults holding CKA_VALUE_LEN.
constexpr RuleSet kSecretKeySets[] = {
    Secret("GenericSecret", CKK_GENERIC_SECRET, kGenericRules, kValueRequired, kVariableDefaults),
    Secret("Rc2", CKK_RC2, kRc2Rules, kValueOrLenRequired, kVariableDefaults),
    Secret("Rc4", CKK_RC4, kRc4Rules, kValueOrLenRequired, kVariableDefaults),
    Secret("Des", CKK_DES, kDesRules, kValueRequired, kFixedDefaults),
    Secret("Des2", CKK_DES2, kDes2Rules, kValueRequired, kFixedDefaults),
    Secret("Des3", CKK_DES3, kDes3Rules, kValueRequired, kFixedDefaults),
    Secret("Cast", CKK_CAST, kCastRules, kValueOrLenRequired, kVariableDefaults),
    Secret("Cast3", CKK_CAST3, kCastRules, kValueOrLenRequired, kVariableDefaults),
    Secret("Cast128", CKK_CAST128, kCast128Rules, kValueOrLenRequired, kVariableDefaults),
    Secret("Rc5", CKK_RC5, kRc5Rules, kValueOrLenRequired, kVariableDefaults),
    Secret("Idea", CKK_IDEA, kIdeaRules, kValueRequired, kFixedDefaults),
    Secret("Skipjack", CKK_SKIPJACK, kSkipjackRules, kValueRequired, kFixedDefaults),
    Secret("Baton", CKK_BATON, kBatonRules, kValueRequired, kFixedDefaults),
    Secret("Juniper", CKK_JUNIPER, kBatonRules, kValueRequired, kFixedDefaults),
    Secret("Cdmf", CKK_CDMF, kCdmfRules, kValueRequired, kFixedDefaults),
    Secret("Aes", CKK_AES, kAesRules, kValueRequired, kFixedDefaults),
    Secret("Ssf33", CKK_SSF33, kSsf33Rules, kValueRequired, kFixedDefaults),
    Secret("Scb2", CKK_SCB2, kScb2Rules, kValueRequired, kFixedDefaults),
};

}  // namespace

// Null for a key type not in the table, which the template checks turn into
// CKR_ATTRIBUTE_VALUE_INVALID. The pointer refers to a constant table and stays valid while the
// program runs.
const RuleSet* SecretKeyRules(CK_U32 keyType)
{
    for (const RuleSet& s : kSecretKeySets) {
        if (s.subtype == keyType) {
            return &s;
        }
    }
    return nullptr;
}

std::span<const RuleSet> SecretKeyRuleSets()
{
    return kSecretKeySets;
}

// Template_IsAttributeReadable asks this only once the flags have ruled out full access. The key
// bytes are the one secret part, so CKA_VALUE_LEN stays readable even for a sensitive key.
bool SecretKey_MayReveal(CK_U32 type)
{
    return type != CKA_VALUE;
}
