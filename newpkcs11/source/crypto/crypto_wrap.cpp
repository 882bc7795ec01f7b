#include "newpkcs11/source/crypto/crypto_wrap.h"

#include "newpkcs11/source/crypto/backend/backend_buffer.h"
#include "newpkcs11/source/crypto/crypto_keygen.h"
#include "newpkcs11/source/crypto/crypto_mech.h"
#include "newpkcs11/source/misc/misc_asn1.h"
#include "newpkcs11/source/object/obj_keyvalue.h"
#include "newpkcs11/source/object/obj_object.h"
#include "newpkcs11/source/session/sess_session.h"

#include <cstring>

namespace {

// kNone also stands for a mechanism that cannot wrap at all, so one lookup answers both whether a
// mechanism is usable and for which classes.
enum class WrapClasses : uint8_t { kNone, kSecretOnly, kAny };

// Which classes a mechanism wraps (and, for unwrap, which it may make).
WrapClasses ClassesOf(CK_U32 mechanism)
{
    switch (mechanism) {
    // The unpadded DES modes take whole 8-byte blocks only and RSA input is bounded by the
    // modulus, while a private-key blob can have any length. That is why it needs one of the
    // padded modes below.
    case CKM_RSA_PKCS:
    case CKM_RSA_X_509:
    case CKM_DES_ECB:
    case CKM_DES_CBC:
    case CKM_DES3_ECB:
    case CKM_DES3_CBC:
    case CKM_CDMF_ECB:
    case CKM_CDMF_CBC:
        return WrapClasses::kSecretOnly;
    case CKM_DES_CBC_PAD:
    case CKM_DES3_CBC_PAD:
    case CKM_CDMF_CBC_PAD:
        return WrapClasses::kAny;
    default:
        return WrapClasses::kNone;
    }
}

bool IsRsaMechanism(CK_U32 mechanism)
{
    return mechanism == CKM_RSA_PKCS || mechanism == CKM_RSA_X_509;
}

// A stored CK_ULONG value, read only from exactly 4 bytes.
bool StoredULong(const ObjectRecord* object, CK_U32 type, CK_U32* value)
{
    // The tests run left to right: the object is dereferenced only when it is not null, and the
    // record is read only after the lookup has found it. A missing attribute and an unreadable one
    // both give false.
    AttributeRecord* record = nullptr;
    return object != nullptr && Template_FindAttribute(object->tmpl, type, &record) &&
           Attr_ReadULong(record, value);
}

// A wrap value handed out, wiped and freed when it goes.
class WrapData {
public:
    WrapData() = default;
    // Runs on every exit of the owning scope, also when nothing was handed out; the arguments are
    // then nullptr and 0. Copying is deleted because two owners would free the same buffer twice.
    ~WrapData() { KeyValue_Free(m_data, m_length); }
    WrapData(const WrapData&) = delete;
    WrapData& operator=(const WrapData&) = delete;
    // Out and Length expose the members for a callee to fill. Use them once per object: a second
    // fill would overwrite the pointer and lose the first buffer unwiped.
    uint8_t** Out() { return &m_data; }
    CK_U32* Length() { return &m_length; }
    const uint8_t* Data() const { return m_data; }
    CK_U32 Size() const { return m_length; }

private:
    uint8_t* m_data = nullptr;
    CK_U32 m_length = 0;
};

bool StartsWith(const uint8_t* data, CK_U32 length, const uint8_t* prefix, CK_U32 prefixLength)
{
    // The length test must come first, so that memcmp never reads past short data: 5 bytes against
    // an 11-byte prefix are refused without a comparison.
    return length >= prefixLength && std::memcmp(data, prefix, prefixLength) == 0;
}

// A failure that is the caller's template, not the key material, keeps its
// code; every other failure of building the new key is a general one.
CK_RV32 KeyMaterialResult(CK_RV32 rv)
{
    return rv == CKR_OK || rv == CKR_TEMPLATE_INCONSISTENT ? rv : CKR_FUNCTION_FAILED;
}

}  // namespace

bool Mech_IsKeyWrappable(const ObjectRecord* key, const CK_MECHANISM32* mechanism)
{
    // A key that is not extractable gets the same plain false as a class mismatch; MechWrapKey
    // turns each of them into CKR_KEY_NOT_WRAPPABLE.
    if (key == nullptr || mechanism == nullptr || !IsAttributeTrue(key, CKA_EXTRACTABLE))
        return false;
    CK_U32 cls = 0;
    if (!StoredULong(key, CKA_CLASS, &cls))
        return false;
    switch (ClassesOf(mechanism->mechanism)) {
    case WrapClasses::kSecretOnly:
        // A private key is refused here with CKM_DES3_CBC but passes below with CKM_DES3_CBC_PAD.
        return cls == CKO_SECRET_KEY;
    case WrapClasses::kAny:
        // The class no longer matters here, so the key type is the remaining filter: a CKK_DSA key
        // passes this test and is then refused by Mech_GetWrapData.
        return true;
    case WrapClasses::kNone:
        break;
    }
    return false;
}

CK_RV32 Mech_GetWrapData(const ObjectRecord* key, uint8_t** data, CK_U32* length)
{
    if (key == nullptr || data == nullptr || length == nullptr)
        return CKR_FUNCTION_FAILED;
    CK_U32 keyType = 0;
    if (!StoredULong(key, CKA_KEY_TYPE, &keyType))
        return CKR_KEY_NOT_WRAPPABLE;
    switch (keyType) {
    case CKK_RSA:
        return RsaPrivKey_ToPkcs8(key->tmpl, data, length, 0);
    case CKK_GENERIC_SECRET:
        return GenericSecret_GetWrapValue(key->tmpl, data, length, 0);
    case CKK_DES:
    case CKK_CDMF:
        return Des_GetWrapValue(key->tmpl, data, length, 0);
    case CKK_DES3:
        return Des3_GetWrapValue(key->tmpl, data, length, 0);
    case CKK_SSF33:
        return Ssf33_GetWrapValue(key->tmpl, data, length, 0);
    case CKK_SCB2:
        return Scb2_GetWrapValue(key->tmpl, data, length, 0);
    default:
        return CKR_KEY_NOT_WRAPPABLE;
    }
}

CK_RV32 MechWrapKey(SessionRecord* session, CK_U32 slotId, const CK_MECHANISM32* mechanism,
                    CK_U32 hWrappingKey, CK_U32 hKey, uint8_t* out, CK_U32* outLength)
{
    if (session == nullptr || mechanism == nullptr || outLength == nullptr)
        return CKR_FUNCTION_FAILED;
    // Zero handles are answered before any lookup, the wrapping key first: if both are 0, the
    // caller sees CKR_WRAPPING_KEY_HANDLE_INVALID.
    if (hWrappingKey == 0)
        return CKR_WRAPPING_KEY_HANDLE_INVALID;
    if (hKey == 0)
        return CKR_KEY_HANDLE_INVALID;
    ObjectLookup wrappingKey;
    if (CK_RV32 rv = Object_FromHandle(&wrappingKey, slotId, session, hWrappingKey))
        return rv;
    ObjectLookup key;
    if (CK_RV32 rv = Object_FromHandle(&key, slotId, session, hKey))
        return rv;
    if (!IsAttributeTrue(wrappingKey.object, CKA_WRAP))
        return CKR_KEY_FUNCTION_NOT_PERMITTED;
    if (!Mech_IsKeyWrappable(key.object, mechanism))
        return CKR_KEY_NOT_WRAPPABLE;
    // The value is fetched before the cipher is started, so a key without a wrapped form fails
    // with the encrypt context untouched. From here on each return wipes the plain value through
    // the destructor.
    WrapData data;
    if (CK_RV32 rv = Mech_GetWrapData(key.object, data.Out(), data.Length()))
        return rv;
    // An encryption already running keeps going: only a context this call
    // started is cleared.
    if (CK_RV32 rv = MechInit(slotId, session, &session->encrypt, hWrappingKey, mechanism, kOpEncrypt))
        return rv;
    // The result is kept so that the context can be cleared before returning, after a success, a
    // failure or a length query alike. The call that follows a length query therefore starts again
    // from MechInit.
    const CK_RV32 rv =
        MechEncrypt(slotId, session, &session->encrypt, out, outLength, data.Data(), data.Size());
    MechCtx_Clear(&session->encrypt, kOpEncrypt);
    return rv;
}

CK_RV32 Unwrap_GetClassAndType(CK_U32* cls, CK_U32* keyType, bool* keyTypeGiven,
                               const CK_ATTRIBUTE32* attrs, CK_U32 count)
{
    if (cls == nullptr || keyType == nullptr || keyTypeGiven == nullptr)
        return CKR_FUNCTION_FAILED;
    if (attrs == nullptr || count == 0)
        return CKR_TEMPLATE_INCOMPLETE;
    bool haveClass = false;
    *keyTypeGiven = false;
    for (CK_U32 i = 0; i < count; ++i) {
        const CK_ATTRIBUTE32& a = attrs[i];
        if (a.type != CKA_CLASS && a.type != CKA_KEY_TYPE)
            continue;
        CK_U32 value = 0;
        // A bad entry ends the scan at once, when an earlier entry may already have been stored.
        // The outputs mean something only after CKR_OK.
        if (CK_RV32 rv = KeyTmpl_ReadULong(a, &value))
            return rv;
        if (a.type == CKA_CLASS) {
            *cls = value;
            haveClass = true;
        } else {
            *keyType = value;
            *keyTypeGiven = true;
        }
    }
    // The key type may be left out for a private key, because the blob names it later. A template
    // holding only CKA_CLASS = CKO_PRIVATE_KEY passes; the same with CKO_SECRET_KEY is incomplete.
    if (!haveClass || (!*keyTypeGiven && *cls != CKO_PRIVATE_KEY))
        return CKR_TEMPLATE_INCOMPLETE;
    return CKR_OK;
}

bool Unwrap_CheckMechanism(const CK_MECHANISM32* mechanism, CK_U32 cls)
{
    if (mechanism == nullptr)
        return false;
    if (IsRsaMechanism(mechanism->mechanism))
        return cls == CKO_SECRET_KEY;
    // Looser than the wrap rule: CKM_DES3_CBC may unwrap a private key though it may not wrap one.
    // Classes other than secret and private also pass here and are stopped by unwrapkey's next
    // test.
    return ClassesOf(mechanism->mechanism) != WrapClasses::kNone;
}

CK_RV32 Unwrap_GetPrivateKeyType(const uint8_t* data, CK_U32 length, CK_U32* keyType)
{
    static constexpr uint8_t kRsaEncryption[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86,
                                                 0xF7, 0x0D, 0x01, 0x01, 0x01};
    static constexpr uint8_t kIdDsa[] = {0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x38, 0x04, 0x01};
    const uint8_t* algorithm = nullptr;
    CK_U32 algorithmLength = 0;
    const uint8_t* keyContents = nullptr;
    CK_U32 keyContentsLength = 0;
    if (CK_RV32 rv = Asn1_ParsePrivateKeyInfo(data, length, &algorithm, &algorithmLength,
                                              &keyContents, &keyContentsLength))
        return rv;
    // A prefix match is enough because parameters may follow the identifier inside the algorithm
    // field.
    if (StartsWith(algorithm, algorithmLength, kRsaEncryption, sizeof kRsaEncryption)) {
        *keyType = CKK_RSA;
        return CKR_OK;
    }
    if (StartsWith(algorithm, algorithmLength, kIdDsa, sizeof kIdDsa)) {
        *keyType = CKK_DSA;
        return CKR_OK;
    }
    return CKR_TEMPLATE_INCOMPLETE;
}

CK_RV32 Unwrap_CheckPrivateKeyType(CK_U32* keyType, const uint8_t* data, CK_U32 length, CK_U32 cls)
{
    if (cls != CKO_PRIVATE_KEY)
        return CKR_OK;
    return Unwrap_GetPrivateKeyType(data, length, keyType) == CKR_OK ? CKR_OK : CKR_FUNCTION_FAILED;
}

CK_RV32 unwrapkey(SessionRecord* session, CK_U32 slotId, const CK_MECHANISM32* mechanism,
                  CK_U32 hUnwrappingKey, const CK_ATTRIBUTE32* attrs, CK_U32 count,
                  const uint8_t* wrapped, CK_U32 wrappedLength, CK_U32* phKey)
{
    if (session == nullptr || mechanism == nullptr || phKey == nullptr || wrapped == nullptr)
        return CKR_FUNCTION_FAILED;
    ObjectLookup unwrappingKey;
    if (CK_RV32 rv = Object_FromHandle(&unwrappingKey, slotId, session, hUnwrappingKey))
        return rv;
    if (!IsAttributeTrue(unwrappingKey.object, CKA_UNWRAP))
        return CKR_KEY_FUNCTION_NOT_PERMITTED;
    CK_U32 cls = 0;
    CK_U32 keyType = 0;
    bool keyTypeGiven = false;
    if (CK_RV32 rv = Unwrap_GetClassAndType(&cls, &keyType, &keyTypeGiven, attrs, count))
        return rv;
    if (!Unwrap_CheckMechanism(mechanism, cls))
        return CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT;
    if (cls != CKO_SECRET_KEY && cls != CKO_PRIVATE_KEY)
        return CKR_TEMPLATE_INCONSISTENT;
    // A decryption already running keeps going; it makes this call fail.
    if (MechInit(slotId, session, &session->decrypt, hUnwrappingKey, mechanism, kOpDecrypt) !=
        CKR_OK)
        return CKR_WRAPPED_KEY_INVALID;
    backend::SecureBuffer area;
    CK_RV32 rv = area.Resize(kUnwrapAreaSize) ? CKR_OK : CKR_HOST_MEMORY;
    CK_U32 plainLength = kUnwrapAreaSize;
    if (rv == CKR_OK)
        rv = MechDecrypt(slotId, session, &session->decrypt, area.Data(), &plainLength, wrapped,
                         wrappedLength);
    MechCtx_Clear(&session->decrypt, kOpDecrypt);
    if (rv != CKR_OK)
        return CKR_FUNCTION_FAILED;
    // Nothing came out (a padded mode's lone padding block): no key of any
    // type has an empty value, and none is made.
    if (plainLength == 0)
        return CKR_WRAPPED_KEY_INVALID;
    if (cls == CKO_PRIVATE_KEY) {
        CK_U32 blobType = 0;
        if (Unwrap_CheckPrivateKeyType(&blobType, area.Data(), plainLength, cls) != CKR_OK)
            return CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT;
        // An RSA blob never becomes a key of the type the template named
        // otherwise.
        if (keyTypeGiven && keyType != blobType)
            return CKR_TEMPLATE_INCONSISTENT;
        keyType = blobType;
    }
    ObjectPtr key;
    if (Object_Create(attrs, count, kOpUnwrap, cls, keyType, &key) != CKR_OK)
        return CKR_FUNCTION_FAILED;
    // Unwrapping may not store a private key visible without a login.
    if (CK_RV32 check = Object_CheckPrivateKeyIsPrivate(key.get()))
        return check;
    if (cls == CKO_PRIVATE_KEY)
        rv = PrivKey_FromUnwrappedBlob(key->tmpl, keyType, area.Data(), plainLength);
    else
        rv = SecretKey_FromUnwrappedData(key->tmpl, keyType, area.Data(), plainLength,
                                         mechanism->mechanism == CKM_RSA_X_509 ? 1 : 0);
    if (CK_RV32 material = KeyMaterialResult(rv))
        return material;
    CK_U32 handle = 0;
    if (Object_Store(&handle, session, slotId, &key, cls, keyType) != CKR_OK)
        return CKR_FUNCTION_FAILED;
    *phKey = handle;
    return CKR_OK;
}

CK_RV32 MechDeriveKey(SessionRecord*, CK_U32, const CK_MECHANISM32*, CK_U32, const CK_ATTRIBUTE32*,
                      CK_U32, CK_U32*)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}
