// Rules of public and private keys (CKO_PUBLIC_KEY, CKO_PRIVATE_KEY) of the
// types RSA, DSA, DH, EC and KEA, and their reveal tests.
//
// "Stripped" rows hold big-endian integers: once accepted, the value loses
// its leading zero bytes; length rules look at the value as supplied.
#include "newpkcs11/source/object/obj_engine.h"
#include "newpkcs11/source/object/obj_rules.h"

namespace {

// For values the caller brings both when creating a key and when generating one. Copy, set, derive
// and unwrap are outside it, so a row limited to it refuses the attribute there with
// CKR_ATTRIBUTE_READ_ONLY.
constexpr CK_U32 kCreateGen = kOpCreate | kOpGenerate;

// ---- class level ----

constexpr AttrRule kPubAttrRules[] = {
    Rule(CKA_SUBJECT, kOpAll),
    UsageFlag(CKA_ENCRYPT),
    UsageFlag(CKA_WRAP),
    UsageFlag(CKA_VERIFY),
    UsageFlag(CKA_VERIFY_RECOVER),
};

// A key can be made sensitive later but never non-sensitive, and made
// unextractable but never extractable again.
constexpr AttrRule kPrivAttrRules[] = {
    Rule(CKA_SUBJECT, kOpAll),
    UsageFlag(CKA_DECRYPT),
    UsageFlag(CKA_UNWRAP),
    UsageFlag(CKA_SIGN),
    UsageFlag(CKA_SIGN_RECOVER),
    Rule(CKA_SENSITIVE, kOpAll).OnlyTrueOutside(kCreateGen),
    Rule(CKA_EXTRACTABLE, kOpAll).OnlyFalseOutside(kCreateGen),
    Rule(CKA_NEVER_EXTRACTABLE, 0),
    Rule(CKA_ALWAYS_SENSITIVE, 0),
};

// Encryption is the one usage that stays off unless asked for; verify, verify-recover and wrap are
// on by default.
constexpr DefaultRule kPubDefaults[] = {
    {CKA_CLASS, DefaultKind::kULong, CKO_PUBLIC_KEY},
    {CKA_SUBJECT},
    {CKA_ENCRYPT, DefaultKind::kBool, 0},
    {CKA_VERIFY, DefaultKind::kBool, 1},
    {CKA_VERIFY_RECOVER, DefaultKind::kBool, 1},
    {CKA_WRAP, DefaultKind::kBool, 1},
};

// Without flags from the caller a private key is readable and extractable, and may sign and unwrap
// but not decrypt. The last two rows are the source of marks that kPrivAttrRules accepts from a
// caller in no operation.
constexpr DefaultRule kPrivDefaults[] = {
    {CKA_CLASS, DefaultKind::kULong, CKO_PRIVATE_KEY},
    {CKA_SUBJECT},
    {CKA_SENSITIVE, DefaultKind::kBool, 0},
    {CKA_DECRYPT, DefaultKind::kBool, 0},
    {CKA_SIGN, DefaultKind::kBool, 1},
    {CKA_SIGN_RECOVER, DefaultKind::kBool, 1},
    {CKA_UNWRAP, DefaultKind::kBool, 1},
    {CKA_EXTRACTABLE, DefaultKind::kBool, 1},
    {CKA_NEVER_EXTRACTABLE, DefaultKind::kBool, 0},
    {CKA_ALWAYS_SENSITIVE, DefaultKind::kBool, 0},
};

// ---- RSA ----

constexpr AttrRule kRsaPubAttrRules[] = {
    Rule(CKA_MODULUS, kOpCreate).Stripped(),
    Rule(CKA_MODULUS_BITS, kOpGenerate).ULong(512, 2048, 8),
    Rule(CKA_PUBLIC_EXPONENT, kCreateGen).Stripped(),
};
// Creation brings the modulus itself, generation only its size. The size rule takes 512 to 2048 in
// steps of 8, so 1024 passes and 1020 is refused. The public exponent is needed both times.
constexpr RequiredRule kRsaPubRequired[] = {
    {CKA_MODULUS, kOpCreate},
    {CKA_MODULUS_BITS, kOpGenerate},
    {CKA_PUBLIC_EXPONENT, kCreateGen},
};
// The zero bit count is limited to generation, so a created key gets no CKA_MODULUS_BITS from
// here, just as its attribute rule refuses one in that operation.
constexpr DefaultRule kRsaPubDefaults[] = {
    {CKA_KEY_TYPE, DefaultKind::kULong, CKK_RSA},
    {CKA_MODULUS},
    {CKA_MODULUS_BITS, DefaultKind::kULong, 0, kOpGenerate},
    {CKA_PUBLIC_EXPONENT},
};

// Key components are accepted at creation only; a caller who supplies one while generating,
// copying or setting gets CKR_ATTRIBUTE_READ_ONLY.
constexpr AttrRule kRsaPrivAttrRules[] = {
    Rule(CKA_MODULUS, kOpCreate).Stripped(),
    Rule(CKA_PUBLIC_EXPONENT, kOpCreate).Stripped(),
    Rule(CKA_PRIVATE_EXPONENT, kOpCreate).Stripped(),
    Rule(CKA_PRIME_1, kOpCreate).Stripped(),
    Rule(CKA_PRIME_2, kOpCreate).Stripped(),
    Rule(CKA_EXPONENT_1, kOpCreate).Stripped(),
    Rule(CKA_EXPONENT_2, kOpCreate).Stripped(),
    Rule(CKA_COEFFICIENT, kOpCreate).Stripped(),
};
// A created key must bring all eight components, the primes and CRT values included.
// kRsaPrivDefaults has empty rows for the first three only, so nothing there stands in for the
// other five.
constexpr RequiredRule kRsaPrivRequired[] = {
    {CKA_MODULUS, kOpCreate},          {CKA_PUBLIC_EXPONENT, kOpCreate}, {CKA_PRIVATE_EXPONENT, kOpCreate},
    {CKA_PRIME_1, kOpCreate},          {CKA_PRIME_2, kOpCreate},         {CKA_EXPONENT_1, kOpCreate},
    {CKA_EXPONENT_2, kOpCreate},       {CKA_COEFFICIENT, kOpCreate},
};
// The only private key that is private without the caller saying so.
constexpr DefaultRule kRsaPrivDefaults[] = {
    {CKA_KEY_TYPE, DefaultKind::kULong, CKK_RSA},
    {CKA_MODULUS},
    {CKA_PUBLIC_EXPONENT},
    {CKA_PRIVATE_EXPONENT},
    {CKA_PRIVATE, DefaultKind::kBool, 1},
};

// ---- DSA and KEA share their domain parameters ----

constexpr AttrRule kDsaPubAttrRules[] = {
    Rule(CKA_PRIME, kCreateGen).Length(64, 128, 8).Stripped(),
    Rule(CKA_SUBPRIME, kCreateGen).Length(20, 20).Stripped(),
    Rule(CKA_BASE, kCreateGen).Stripped(),
    Rule(CKA_VALUE, kOpCreate).Stripped(),
};
// Unlike the public rows, the domain parameters are refused in generation here. Lengths are in
// bytes and judged before stripping: a 128-byte prime passes, but the same prime with one extra
// leading zero byte is 129 long and is refused.
constexpr AttrRule kDsaPrivAttrRules[] = {
    Rule(CKA_PRIME, kOpCreate).Length(64, 128, 8).Stripped(),
    Rule(CKA_SUBPRIME, kOpCreate).Length(20, 20).Stripped(),
    Rule(CKA_BASE, kOpCreate).Stripped(),
    Rule(CKA_VALUE, kOpCreate).Stripped(),
};
// Serves both DSA and KEA. Generation needs the domain parameters but not CKA_VALUE, which the
// attribute rules would refuse from the caller in that operation.
constexpr RequiredRule kPqgPubRequired[] = {
    {CKA_PRIME, kCreateGen},
    {CKA_SUBPRIME, kCreateGen},
    {CKA_BASE, kCreateGen},
    {CKA_VALUE, kOpCreate},
};
// Also shared by DSA and KEA. It asks for nothing in generation, where the private rows accept
// none of these four attributes.
constexpr RequiredRule kPqgPrivRequired[] = {
    {CKA_PRIME, kOpCreate},
    {CKA_SUBPRIME, kOpCreate},
    {CKA_BASE, kOpCreate},
    {CKA_VALUE, kOpCreate},
};
// Used for the public and the private DSA set alike, since both halves hold the same attribute
// types; only the meaning of CKA_VALUE differs.
constexpr DefaultRule kDsaDefaults[] = {
    {CKA_KEY_TYPE, DefaultKind::kULong, CKK_DSA}, {CKA_PRIME}, {CKA_SUBPRIME}, {CKA_BASE}, {CKA_VALUE},
};
// Differs from kDsaDefaults in the key type alone; keep the two lists in step.
constexpr DefaultRule kKeaDefaults[] = {
    {CKA_KEY_TYPE, DefaultKind::kULong, CKK_KEA}, {CKA_PRIME}, {CKA_SUBPRIME}, {CKA_BASE}, {CKA_VALUE},
};

// The operations match the DSA rows, but there is no length rule, so a prime or subprime of any
// size gets past this level.
constexpr AttrRule kKeaPubAttrRules[] = {
    Rule(CKA_PRIME, kCreateGen).Stripped(),
    Rule(CKA_SUBPRIME, kCreateGen).Stripped(),
    Rule(CKA_BASE, kCreateGen).Stripped(),
    Rule(CKA_VALUE, kOpCreate).Stripped(),
};
// As with DSA, the private half takes its domain parameters at creation only.
constexpr AttrRule kKeaPrivAttrRules[] = {
    Rule(CKA_PRIME, kOpCreate).Stripped(),
    Rule(CKA_SUBPRIME, kOpCreate).Stripped(),
    Rule(CKA_BASE, kOpCreate).Stripped(),
    Rule(CKA_VALUE, kOpCreate).Stripped(),
};

// ---- Diffie-Hellman ----

constexpr AttrRule kDhPubAttrRules[] = {
    Rule(CKA_PRIME, kCreateGen).Stripped(),
    Rule(CKA_BASE, kCreateGen).Stripped(),
    Rule(CKA_VALUE, kOpCreate).Stripped(),
};
// The value bits of a private DH key are the library's to fill.
constexpr AttrRule kDhPrivAttrRules[] = {
    Rule(CKA_PRIME, kCreateGen).Stripped(),
    Rule(CKA_BASE, kCreateGen).Stripped(),
    Rule(CKA_VALUE, kCreateGen).Stripped(),
    Rule(CKA_VALUE_BITS, 0),
};
// There is no subprime in the Diffie-Hellman sets, so the DSA and KEA lists can't be reused here.
constexpr RequiredRule kDhPubRequired[] = {
    {CKA_PRIME, kCreateGen},
    {CKA_BASE, kCreateGen},
    {CKA_VALUE, kOpCreate},
};
// The last row works in reverse: a template that carries CKA_VALUE_BITS in create or unwrap is
// refused with CKR_ATTRIBUTE_READ_ONLY. Generation requires nothing here, although the attribute
// rules do accept a prime, base and value then.
constexpr RequiredRule kDhPrivRequired[] = {
    {CKA_PRIME, kOpCreate},
    {CKA_BASE, kOpCreate},
    {CKA_VALUE, kOpCreate},
    {CKA_VALUE_BITS, kOpCreate | kOpUnwrap, Presence::kAbsent},
};
constexpr DefaultRule kDhPubDefaults[] = {
    {CKA_KEY_TYPE, DefaultKind::kULong, CKK_DH}, {CKA_PRIME}, {CKA_BASE}, {CKA_VALUE},
};
// CKA_VALUE_BITS is added in every operation, create included, so the completeness check must run
// before the defaults go in; otherwise the kAbsent row of kDhPrivRequired would refuse each
// created key.
constexpr DefaultRule kDhPrivDefaults[] = {
    {CKA_KEY_TYPE, DefaultKind::kULong, CKK_DH}, {CKA_PRIME}, {CKA_BASE}, {CKA_VALUE},
    {CKA_VALUE_BITS, DefaultKind::kULong, 0},
};

// ---- EC ----

constexpr AttrRule kEcPubAttrRules[] = {
    Rule(CKA_EC_PARAMS, kCreateGen),
    Rule(CKA_EC_POINT, kOpCreate),
};
// The private value is an integer and loses leading zeros. The curve parameters are a DER
// encoding, where every byte counts, so they are kept as supplied.
constexpr AttrRule kEcPrivAttrRules[] = {
    Rule(CKA_EC_PARAMS, kOpCreate),
    Rule(CKA_VALUE, kOpCreate).Stripped(),
};
// The curve has to be named for generation too, while the point is asked for only when an existing
// key is created.
constexpr RequiredRule kEcPubRequired[] = {
    {CKA_EC_PARAMS, kCreateGen},
    {CKA_EC_POINT, kOpCreate},
};
constexpr RequiredRule kEcPrivRequired[] = {
    {CKA_EC_PARAMS, kOpCreate},
    {CKA_VALUE, kOpCreate},
};
constexpr DefaultRule kEcPubDefaults[] = {
    {CKA_KEY_TYPE, DefaultKind::kULong, CKK_EC}, {CKA_EC_PARAMS}, {CKA_EC_POINT},
};
constexpr DefaultRule kEcPrivDefaults[] = {
    {CKA_KEY_TYPE, DefaultKind::kULong, CKK_EC}, {CKA_EC_PARAMS}, {CKA_VALUE},
};

// ---- rule sets ----

constexpr RuleSet Pub(const char* name, CK_U32 keyType, std::span<const AttrRule> rules,
                      std::span<const RequiredRule> required, std::span<const DefaultRule> defaults)
{
    // Checks go from type to class to key, because the first level with a row for an attribute
    // decides. Defaults go the other way, key rows first and the type's last. The NULL reveal test
    // leaves every attribute readable.
    return RuleSet{name,
                   keyType,
                   {rules, kPubAttrRules, kKeyAttrRules},
                   {required, kKeyRequired, {}},
                   {kKeyDefaults, kPubDefaults, defaults},
                   nullptr};
}

// Same level order as Pub, with a reveal test added. For a DH key CKA_VALUE is judged by the type
// rows, CKA_SENSITIVE by the class rows and CKA_ID by the key rows.
constexpr RuleSet Priv(const char* name, CK_U32 keyType, std::span<const AttrRule> rules,
                       std::span<const RequiredRule> required, std::span<const DefaultRule> defaults,
                       RevealFn reveal)
{
    return RuleSet{name,
                   keyType,
                   {rules, kPrivAttrRules, kKeyAttrRules},
                   {required, kKeyRequired, {}},
                   {kKeyDefaults, kPrivDefaults, defaults},
                   reveal};
}

// One row per key type: the lookup stops at the first match, so a second row for the same type
// would never be reached.
constexpr RuleSet kPubKeySets[] = {
    Pub("RsaPubKey", CKK_RSA, kRsaPubAttrRules, kRsaPubRequired, kRsaPubDefaults),
    Pub("DsaPubKey", CKK_DSA, kDsaPubAttrRules, kPqgPubRequired, kDsaDefaults),
    Pub("DhPubKey", CKK_DH, kDhPubAttrRules, kDhPubRequired, kDhPubDefaults),
    Pub("EcPubKey", CKK_EC, kEcPubAttrRules, kEcPubRequired, kEcPubDefaults),
    Pub("KeaPubKey", CKK_KEA, kKeaPubAttrRules, kPqgPubRequired, kKeaDefaults),
};

// RSA needs its own reveal test because its secret is spread over several attributes; the other
// types keep theirs in CKA_VALUE.
constexpr RuleSet kPrivKeySets[] = {
    Priv("RsaPrivKey", CKK_RSA, kRsaPrivAttrRules, kRsaPrivRequired, kRsaPrivDefaults, RsaPrivKey_MayReveal),
    Priv("DsaPrivKey", CKK_DSA, kDsaPrivAttrRules, kPqgPrivRequired, kDsaDefaults, PrivKey_MayReveal),
    Priv("DhPrivKey", CKK_DH, kDhPrivAttrRules, kDhPrivRequired, kDhPrivDefaults, PrivKey_MayReveal),
    Priv("EcPrivKey", CKK_EC, kEcPrivAttrRules, kEcPrivRequired, kEcPrivDefaults, PrivKey_MayReveal),
    Priv("KeaPrivKey", CKK_KEA, kKeaPrivAttrRules, kPqgPrivRequired, kKeaDefaults, PrivKey_MayReveal),
};

// The result points into a constant table, so it stays valid for the whole run and must not be
// freed. NULL means the key type has no rules.
const RuleSet* FindByType(std::span<const RuleSet> sets, CK_U32 keyType)
{
    for (const RuleSet& s : sets) {
        if (s.subtype == keyType) {
            return &s;
        }
    }
    return nullptr;
}

}  // namespace

const RuleSet* PubKeyRules(CK_U32 keyType)
{
    return FindByType(kPubKeySets, keyType);
}

const RuleSet* PrivKeyRules(CK_U32 keyType)
{
    return FindByType(kPrivKeySets, keyType);
}

std::span<const RuleSet> PubKeyRuleSets()
{
    return kPubKeySets;
}

std::span<const RuleSet> PrivKeyRuleSets()
{
    return kPrivKeySets;
}

// Relies on the standard numbering, where the private exponent, primes, CRT exponents and
// coefficient run without a gap from 0x123 to 0x128. The public exponent, 0x122, is just below and
// stays readable.
bool RsaPrivKey_MayReveal(CK_U32 type)
{
    return type < CKA_PRIVATE_EXPONENT || type > CKA_COEFFICIENT;
}

// The domain parameters and curve of these keys are public, so hiding the single private number is
// enough.
bool PrivKey_MayReveal(CK_U32 type)
{
    return type != CKA_VALUE;
}
