/*
 * Builds new keys from a caller's mechanism and attribute templates. A request is checked first,
 * so that class, key type and mechanism agree before an object exists. A secret key is then filled
 * in memory by the mechanism's generator and stored, while a key pair is serialised as two
 * attribute lists that go down to the token library, which returns two handles. Attributes that
 * generation imposes are put on after the template is applied, so the forced ones win. A failure
 * after the handles are cleared goes through one cleanup that destroys the token objects already
 * made and zeroes the handles.
 */
#include "newpkcs11/source/crypto/crypto_keygen.h"

#include "newpkcs11/global_func.h"
#include "newpkcs11/source/crypto/backend/backend_digest.h"
#include "newpkcs11/source/crypto/crypto_cipher_row.h"
#include "newpkcs11/source/object/obj_object.h"
#include "newpkcs11/source/object/obj_token.h"
#include "newpkcs11/source/session/sess_session.h"
#include "pklib/source/pklib_object.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>

namespace {

// Also used by address, as the one-byte value of a boolean attribute, and as the overwrite
// argument of Template_PutValue.
constexpr uint8_t kTrue = 1;
constexpr uint8_t kFalse = 0;
constexpr CK_U32 kPreMasterLength = 48;
constexpr CK_U32 kUuidTextLength = 36;

// Serialised lists are released with free(), so a plain unique_ptr, which would use delete, does
// not fit them.
struct FreeList {
    void operator()(uint8_t* list) const { std::free(list); }
};
using ListPtr = std::unique_ptr<uint8_t, FreeList>;

// Handle 0 means that no object was made. Session objects are ruled out because the result decides
// whether a handle goes to PKLib_DestroyObject.
bool IsTokenHandle(CK_U32 handle) { return handle != 0 && !Handle_IsSessionObject(handle); }

// A record of the type with a value (a length other than 0), or NULL.
AttributeRecord* FilledRecord(ObjectRecord* object, CK_U32 type)
{
    // An attribute present with length 0 counts as missing here, unlike in Template_PutValue,
    // where the mere presence of a record is enough.
    AttributeRecord* record = nullptr;
    if (!Template_FindAttribute(object->tmpl, type, &record) || record->ulValueLen == 0 ||
        record->pValue == nullptr)
        return nullptr;
    return record;
}

// One attribute of a pair: a half without it takes the other's; neither
// has it: both take `fallback`.
CK_RV32 ShareAttribute(ObjectRecord* pub, ObjectRecord* pri, CK_U32 type, const uint8_t* fallback,
                       CK_U32 fallbackLength)
{
    AttributeRecord* onPub = FilledRecord(pub, type);
    AttributeRecord* onPri = FilledRecord(pri, type);
    // Two filled values are left as they are even when they differ; nothing here makes the halves
    // match in that case.
    if (onPub != nullptr && onPri != nullptr)
        return CKR_OK;
    // Overwrite is set because the other half may hold an empty record, which Template_PutValue
    // would otherwise leave in place. The source bytes belong to the other template, so the
    // replacement cannot pull them away.
    if (onPub != nullptr)
        return Template_PutValue(pri->tmpl, type, onPub->pValue, onPub->ulValueLen, kTrue);
    if (onPri != nullptr)
        return Template_PutValue(pub->tmpl, type, onPri->pValue, onPri->ulValueLen, kTrue);
    if (CK_RV32 rv = Template_PutValue(pub->tmpl, type, fallback, fallbackLength, kTrue))
        return rv;
    return Template_PutValue(pri->tmpl, type, fallback, fallbackLength, kTrue);
}

// One boolean attribute to set: `value` is the single byte stored, and `overwrite` tells a forced
// row (1) from one that only fills a gap (0).
struct PutRow {
    CK_U32 type;
    uint8_t value;
    uint8_t overwrite;
};

// What generation sets on each half, in this order (the table in the header).
constexpr PutRow kPublicPuts[] = {
    {CKA_LOCAL, kTrue, kTrue},        {CKA_TOKEN, kTrue, kTrue},  {CKA_SENSITIVE, kTrue, kFalse},
    {CKA_EXTRACTABLE, kFalse, kFalse}, {CKA_WRAP, kTrue, kFalse},
};
constexpr PutRow kPrivatePuts[] = {
    {CKA_LOCAL, kTrue, kTrue},         {CKA_TOKEN, kTrue, kTrue},
    {CKA_PRIVATE, kTrue, kTrue},       {CKA_SENSITIVE, kTrue, kTrue},
    {CKA_EXTRACTABLE, kFalse, kTrue},  {CKA_UNWRAP, kTrue, kFalse},
};

// Applies the rows in table order and stops at the first failure. Rows already applied stay, so
// after an error the object is fit only to be discarded.
template <size_t N>
CK_RV32 PutAll(ObjectRecord* object, const PutRow (&rows)[N])
{
    for (const PutRow& row : rows) {
        if (CK_RV32 rv = Template_PutValue(object->tmpl, row.type, &row.value, 1, row.overwrite))
            return rv;
    }
    return CKR_OK;
}

// The class and key type entries of one pair template.
CK_RV32 ScanPairTemplate(const CK_ATTRIBUTE32* attrs, CK_U32 count, CK_U32 cls, bool isPublic,
                         RequestedKeyType* remembered)
{
    // A NULL template is accepted only with a count of 0, which means an empty one.
    if (attrs == nullptr && count != 0)
        return CKR_ARGUMENTS_BAD;
    for (CK_U32 i = 0; i < count; ++i) {
        const CK_ATTRIBUTE32& a = attrs[i];
        if (a.type != CKA_CLASS && a.type != CKA_KEY_TYPE)
            continue;
        CK_U32 value = 0;
        if (CK_RV32 rv = KeyTmpl_ReadULong(a, &value))
            return rv;
        // In the public template a later key type simply replaces an earlier one. In the private
        // template the type must equal what is remembered, from either half. So RSA then DSA in
        // the public template remembers DSA, and a private template that names RSA is then
        // refused.
        if (a.type == CKA_CLASS) {
            if (value != cls)
                return CKR_TEMPLATE_INCONSISTENT;
        } else if (isPublic || !remembered->present) {
            *remembered = {true, value};
        } else if (remembered->type != value) {
            return CKR_TEMPLATE_INCONSISTENT;
        }
    }
    return CKR_OK;
}

// Takes back a failed generation: the token objects whose handles the call
// got are destroyed (their result does not change the failure).
void DropTokenObject(CK_U32 slotId, CK_U32* handle)
{
    // The handle is zeroed whether or not the destruction succeeds, and a handle of 0 or of a
    // session object is only zeroed. That lets callers use this without knowing how far the
    // generation got.
    if (IsTokenHandle(*handle))
        (void)PKLib_DestroyObject(slotId, *handle);
    *handle = 0;
}

// A generated pair's identifier when neither template names one: the
// SHA-1 of the modulus (without leading zeros), as other clients compute
// it, so that no other object of the token has it and a certificate such
// a client adds later joins the pair. The modulus is known only once the
// token generated the pair, so both stored keys are rewritten with it.
CK_RV32 SetIdFromModulus(CK_U32 slotId, CK_U32 hPublicKey, CK_U32 hPrivateKey)
{
    ObjectPtr pub(Object_New());
    if (!pub)
        return CKR_HOST_MEMORY;
    if (CK_RV32 rv = TokenObject_Read(slotId, pub.get(), hPublicKey))
        return rv;
    const AttributeRecord* modulus = FilledRecord(pub.get(), CKA_MODULUS);
    // Without a modulus there is nothing to hash, so the call fails and the caller removes the
    // pair.
    if (modulus == nullptr)
        return CKR_FUNCTION_FAILED;
    std::span<const uint8_t> n(static_cast<const uint8_t*>(modulus->pValue), modulus->ulValueLen);
    // The emptiness test must come first, since front() on an empty span is undefined. A modulus
    // stored as 00 followed by 256 bytes is hashed as those 256 bytes, so the padding does not
    // change the identifier.
    while (!n.empty() && n.front() == 0)
        n = n.subspan(1);
    uint8_t id[backend::DigestLength(backend::DigestAlg::Sha1)];
    if (CK_RV32 rv = backend::DigestOnce(backend::DigestAlg::Sha1, n, id, sizeof id))
        return rv;
    // Overwrite is needed: the stored key already carries the one-byte identifier that
    // SetLabelAndIdForCsp gave it.
    if (CK_RV32 rv = Template_PutValue(pub->tmpl, CKA_ID, id, sizeof id, kTrue))
        return rv;
    // The two keys are written one after the other. If a later step fails, the public key has the
    // new identifier and the private one still the old; MechGenerateKeyPair resolves that by
    // destroying both.
    if (CK_RV32 rv = TokenObject_Write(slotId, hPublicKey, pub.get()))
        return rv;
    ObjectPtr pri(Object_New());
    if (!pri)
        return CKR_HOST_MEMORY;
    if (CK_RV32 rv = TokenObject_Read(slotId, pri.get(), hPrivateKey))
        return rv;
    if (CK_RV32 rv = Template_PutValue(pri->tmpl, CKA_ID, id, sizeof id, kTrue))
        return rv;
    return TokenObject_Write(slotId, hPrivateKey, pri.get());
}

}  // namespace

CK_RV32 KeyTmpl_ReadULong(const CK_ATTRIBUTE32& attr, CK_U32* value)
{
    // NULL with length 4 ends here as a bad argument, while NULL with length 0 passes on to the
    // next test and is an invalid value.
    if (attr.pValue == nullptr && attr.ulValueLen != 0)
        return CKR_ARGUMENTS_BAD;
    if (attr.ulValueLen != 4 || attr.pValue == nullptr)
        return CKR_ATTRIBUTE_VALUE_INVALID;
    *value = LoadU32LE(static_cast<const uint8_t*>(attr.pValue));
    return CKR_OK;
}

CK_RV32 KeyGen_CheckSecretClass(const CK_ATTRIBUTE32* attrs, CK_U32 count, CK_U32* cls,
                                RequestedKeyType* requested)
{
    // Missing output pointers are reported as an internal failure, apart from the caller's own
    // template errors below.
    if (cls == nullptr || requested == nullptr)
        return CKR_FUNCTION_FAILED;
    if (attrs == nullptr && count != 0)
        return CKR_ARGUMENTS_BAD;
    *cls = CKO_SECRET_KEY;
    *requested = RequestedKeyType{};
    for (CK_U32 i = 0; i < count; ++i) {
        const CK_ATTRIBUTE32& a = attrs[i];
        if (a.type != CKA_CLASS && a.type != CKA_KEY_TYPE)
            continue;
        CK_U32 value = 0;
        if (CK_RV32 rv = KeyTmpl_ReadULong(a, &value))
            return rv;
        if (a.type == CKA_CLASS && value != CKO_SECRET_KEY)
            return CKR_TEMPLATE_INCONSISTENT;
        // Repeated key types are not compared with each other: the last one wins and is checked
        // against the mechanism in KeyGen_GetKeyType.
        if (a.type == CKA_KEY_TYPE)
            *requested = {true, value};
    }
    return CKR_OK;
}

CK_RV32 KeyGen_GetKeyType(const CK_MECHANISM32* mechanism, const RequestedKeyType& requested,
                          CK_U32* keyType)
{
    if (mechanism == nullptr || keyType == nullptr)
        return CKR_FUNCTION_FAILED;
    CK_U32 type = 0;
    switch (mechanism->mechanism) {
    case CKM_DES_KEY_GEN: type = CKK_DES; break;
    case CKM_DES2_KEY_GEN: type = CKK_DES2; break;
    case CKM_DES3_KEY_GEN: type = CKK_DES3; break;
    case CKM_GENERIC_SECRET_KEY_GEN: type = CKK_GENERIC_SECRET; break;
    case CKM_SSL3_PRE_MASTER_KEY_GEN: type = CKK_GENERIC_SECRET; break;
    case CKM_SSF33_KEY_GEN: type = CKK_SSF33; break;
    case CKM_SCB2_KEY_GEN: type = CKK_SCB2; break;
    default: return CKR_MECHANISM_INVALID;
    }
    // CKM_DES3_KEY_GEN with a template naming CKK_DES2 fails here. This test precedes the
    // parameter test, so a pre-master request wrong in both reports the template.
    if (requested.present && requested.type != type)
        return CKR_TEMPLATE_INCONSISTENT;
    if (mechanism->mechanism == CKM_SSL3_PRE_MASTER_KEY_GEN &&
        (mechanism->ulParameterLen != 2 || mechanism->pParameter == nullptr))
        return CKR_MECHANISM_PARAM_INVALID;
    *keyType = type;
    return CKR_OK;
}

CK_RV32 Mech_GenerateKeyValue(CK_U32 slotId, SessionRecord* session, ObjectRecord* key,
                              const CK_MECHANISM32* mechanism)
{
    // Accepts the same mechanisms as KeyGen_GetKeyType, and the two lists must stay in step. One
    // added only there would get its object built and then fail here with CKR_MECHANISM_INVALID.
    switch (mechanism->mechanism) {
    case CKM_DES_KEY_GEN:
    case CKM_DES2_KEY_GEN:
    case CKM_DES3_KEY_GEN:
        return DesKeyGen(slotId, session, key, mechanism);
    case CKM_GENERIC_SECRET_KEY_GEN:
        return GenericSecretKeyGen(slotId, session, key);
    case CKM_SSL3_PRE_MASTER_KEY_GEN:
        return Ssl3PreMasterKeyGen(slotId, session, key, mechanism);
    case CKM_SSF33_KEY_GEN:
        return Ssf33KeyGen(slotId, session, key);
    case CKM_SCB2_KEY_GEN:
        return Scb2KeyGen(slotId, session, key);
    default:
        return CKR_MECHANISM_INVALID;
    }
}

CK_RV32 Ssl3PreMasterKeyGen(CK_U32 slotId, SessionRecord* session, ObjectRecord* key,
                            const CK_MECHANISM32* mechanism)
{
    if (mechanism->ulParameterLen != 2 || mechanism->pParameter == nullptr)
        return CKR_MECHANISM_PARAM_INVALID;
    // The pre-master secret is always 48 bytes, whatever the template asked.
    AttributeRecord* length = nullptr;
    // Must come before GenericSecretKeyGen, which sizes the value by this attribute. A template
    // asking for 32 still yields 48.
    if (CK_RV32 rv = Attr_NewULong(CKA_VALUE_LEN, kPreMasterLength, &length))
        return rv;
    if (CK_RV32 rv = Template_SetAttribute(key->tmpl, length))
        return rv;
    if (CK_RV32 rv = GenericSecretKeyGen(slotId, session, key))
        return rv;
    // The version is copied over the first two random bytes in place, so the length stays 48. The
    // size test keeps that copy inside the value.
    AttributeRecord* value = FilledRecord(key, CKA_VALUE);
    if (value == nullptr || value->ulValueLen < 2)
        return CKR_FUNCTION_FAILED;
    // The client's version leads the secret (major, minor).
    std::memcpy(value->pValue, mechanism->pParameter, 2);
    return CKR_OK;
}

CK_RV32 Template_PutValue(AttributeTemplate* tmpl, CK_U32 type, const uint8_t* value, CK_U32 length,
                          uint8_t overwrite)
{
    AttributeRecord* existing = nullptr;
    // With overwrite 0 any existing record is kept, even an empty one. A CKA_WRAP record holding
    // FALSE therefore survives its row in kPublicPuts, whereas a CKA_TOKEN of FALSE becomes TRUE.
    if (Template_FindAttribute(tmpl, type, &existing) && overwrite == 0)
        return CKR_OK;
    // A record of the new length replaces the old one: an old record of
    // another length (an empty one among them) is never written into.
    AttributeRecord* record = nullptr;
    if (CK_RV32 rv = Attr_New(type, value, length, &record))
        return rv;
    return Template_SetAttribute(tmpl, record);
}

CK_RV32 SetLabelAndIdForCsp(ObjectRecord* publicKey, ObjectRecord* privateKey)
{
    // The extra byte is for the terminating NUL, which is not part of the label: only the 36
    // characters are stored.
    char uuid[kUuidTextLength + 1] = {};
    Mech_MakeUuidString(uuid);
    if (CK_RV32 rv = ShareAttribute(publicKey, privateKey, CKA_LABEL,
                                    reinterpret_cast<const uint8_t*>(uuid), kUuidTextLength))
        return rv;
    // A placeholder when neither half has an identifier, because the modulus does not exist yet.
    const uint8_t id = 0x01;
    return ShareAttribute(publicKey, privateKey, CKA_ID, &id, 1);
}

void Mech_MakeUuidString(char* out) { P11_MakeUuidString(out); }

CK_RV32 innerGetPubKeyTypeFromTmpl(const CK_MECHANISM32* mechanism, const CK_ATTRIBUTE32* pubAttrs,
                                   CK_U32 pubCount, const CK_ATTRIBUTE32* priAttrs,
                                   CK_U32 priCount, CK_U32* keyType)
{
    RequestedKeyType remembered;
    if (CK_RV32 rv = ScanPairTemplate(pubAttrs, pubCount, CKO_PUBLIC_KEY, true, &remembered))
        return rv;
    // The public template has to be scanned first, as this scan compares against the type it left
    // in `remembered`.
    if (CK_RV32 rv = ScanPairTemplate(priAttrs, priCount, CKO_PRIVATE_KEY, false, &remembered))
        return rv;
    CK_U32 type = 0;
    switch (mechanism->mechanism) {
    case CKM_RSA_PKCS_KEY_PAIR_GEN: type = CKK_RSA; break;
    case CKM_DSA_KEY_PAIR_GEN: type = CKK_DSA; break;
    default: return CKR_MECHANISM_INVALID;
    }
    // Catches templates that agree with each other but not with the mechanism, such as both naming
    // CKK_DSA for an RSA pair.
    if (remembered.present && remembered.type != type)
        return CKR_TEMPLATE_INCONSISTENT;
    *keyType = type;
    return CKR_OK;
}

CK_RV32 MechGenerateKey(SessionRecord* session, CK_U32 slotId, const CK_MECHANISM32* mechanism,
                        const CK_ATTRIBUTE32* attrs, CK_U32 count, CK_U32* phKey)
{
    if (session == nullptr || mechanism == nullptr || phKey == nullptr)
        return CKR_FUNCTION_FAILED;
    CK_U32 cls = 0;
    RequestedKeyType requested;
    if (CK_RV32 rv = KeyGen_CheckSecretClass(attrs, count, &cls, &requested))
        return rv;
    CK_U32 keyType = 0;
    if (CK_RV32 rv = KeyGen_GetKeyType(mechanism, requested, &keyType))
        return rv;
    ObjectPtr key;
    if (CK_RV32 rv = Object_Create(attrs, count, kOpGenerate, cls, keyType, &key))
        return rv;
    // Forced, so a template cannot decide whether the key counts as generated locally.
    if (CK_RV32 rv = Template_PutValue(key->tmpl, CKA_LOCAL, &kTrue, 1, kTrue))
        return rv;
    *phKey = 0;
    // The handle was cleared just before, so the cleanup below sees either 0 or what Object_Store
    // wrote. The earlier returns leave *phKey untouched.
    CK_RV32 rv = Mech_GenerateKeyValue(slotId, session, key.get(), mechanism);
    if (rv == CKR_OK)
        rv = Object_Store(phKey, session, slotId, &key, cls, keyType);
    if (rv != CKR_OK)
        DropTokenObject(slotId, phKey);
    return rv;
}

CK_RV32 MechGenerateKeyPair(SessionRecord* session, CK_U32 slotId, const CK_MECHANISM32* mechanism,
                            const CK_ATTRIBUTE32* pubAttrs, CK_U32 pubCount,
                            const CK_ATTRIBUTE32* priAttrs, CK_U32 priCount, CK_U32* phPublicKey,
                            CK_U32* phPrivateKey)
{
    if (session == nullptr || mechanism == nullptr || phPublicKey == nullptr ||
        phPrivateKey == nullptr)
        return CKR_FUNCTION_FAILED;
    *phPrivateKey = 0;
    *phPublicKey = 0;
    CK_U32 keyType = 0;
    // From here each step runs only while rv is CKR_OK, instead of returning early, so that every
    // failure reaches the cleanup at the end.
    CK_RV32 rv = innerGetPubKeyTypeFromTmpl(mechanism, pubAttrs, pubCount, priAttrs, priCount,
                                            &keyType);
    ObjectPtr pub;
    ObjectPtr pri;
    if (rv == CKR_OK)
        rv = Object_Create(pubAttrs, pubCount, kOpGenerate, CKO_PUBLIC_KEY, keyType, &pub);
    if (rv == CKR_OK)
        rv = PutAll(pub.get(), kPublicPuts);
    if (rv == CKR_OK)
        rv = Object_Create(priAttrs, priCount, kOpGenerate, CKO_PRIVATE_KEY, keyType, &pri);
    if (rv == CKR_OK)
        rv = PutAll(pri.get(), kPrivatePuts);
    // Must be worked out before SetLabelAndIdForCsp, which gives both halves an identifier;
    // afterwards this would be true for every pair. An identifier in one half is enough, as it is
    // then shared with the other.
    const bool idGiven = rv == CKR_OK && (FilledRecord(pub.get(), CKA_ID) != nullptr ||
                                          FilledRecord(pri.get(), CKA_ID) != nullptr);
    if (rv == CKR_OK)
        rv = SetLabelAndIdForCsp(pub.get(), pri.get());
    // The private half is always a private token object.
    if (rv == CKR_OK && session->state != kStateRwUser)
        rv = CKR_USER_NOT_LOGGED_IN;
    uint8_t* pubList = nullptr;
    uint8_t* priList = nullptr;
    CK_U32 pubLength = 0;
    CK_U32 priLength = 0;
    if (rv == CKR_OK)
        rv = Object_Serialize(&pubList, &pubLength, pub.get());
    // Takes ownership at once, so the list is freed on each path. The raw pointer stays usable for
    // the descriptor below because the owner lives until the function returns.
    ListPtr pubOwned(pubList);
    if (rv == CKR_OK)
        rv = Object_Serialize(&priList, &priLength, pri.get());
    ListPtr priOwned(priList);
    if (rv == CKR_OK) {
        const PklibObjectDesc pubDesc{CKO_PUBLIC_KEY, pubList, pubLength};
        const PklibObjectDesc priDesc{CKO_PRIVATE_KEY, priList, priLength};
        rv = PKLib_GenerateKeyPair(0, slotId, &pubDesc, &priDesc, phPublicKey, phPrivateKey);
    }
    // The token library received serialised lists, so changing `pub` or `pri` now would not reach
    // the stored keys. They are read back by handle and rewritten instead.
    if (rv == CKR_OK && !idGiven)
        rv = SetIdFromModulus(slotId, *phPublicKey, *phPrivateKey);
    // A failed identifier update also lands here and removes a pair that was generated
    // successfully. Before generation both handles are 0 and nothing is destroyed.
    if (rv != CKR_OK) {
        DropTokenObject(slotId, phPublicKey);
        DropTokenObject(slotId, phPrivateKey);
    }
    return rv;
}
