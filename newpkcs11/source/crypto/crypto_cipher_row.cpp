/*
 * Holds what the algorithm rows have in common: the lookup from mechanism to row, the reads and
 * checks of key attributes, the random key value and the one call into the token library. The
 * engine and the initialisation handler start from the lookup and then go through the row's
 * function pointers. The token rows' checks run at initialisation and demand an exact value
 * length, while the later key read only demands enough bytes. Key generation ends in
 * PutRandomValue, which replaces the object's CKA_VALUE.
 */
#include "newpkcs11/source/crypto/crypto_cipher_row.h"

#include "newpkcs11/source/attribute/attr_template.h"
#include "newpkcs11/source/crypto/backend/backend_buffer.h"
#include "newpkcs11/source/object/obj_object.h"
#include "newpkcs11/source/talvo_pkcs11.h"
#include "pklib/source/pklib_symctx.h"
#include "pklib/source/pklib_token.h"

#include <cstring>

CK_RV32 CipherMech_GetAlgTable(CK_U32 mechanismType, const CipherAlgRow** row)
{
    if (row == nullptr)
        return CKR_FUNCTION_FAILED;
    // Only the algorithm family is settled here; mode and padding come from the row's GetMode.
    // SSF33 alone has a padded ECB mechanism.
    switch (mechanismType) {
    case CKM_DES_ECB:
    case CKM_DES_CBC:
    case CKM_DES_CBC_PAD:
    case CKM_DES3_ECB:
    case CKM_DES3_CBC:
    case CKM_DES3_CBC_PAD:
    case CKM_CDMF_ECB:
    case CKM_CDMF_CBC:
    case CKM_CDMF_CBC_PAD:
        *row = &g_desCipherRow;
        return CKR_OK;
    case CKM_SSF33_ECB:
    case CKM_SSF33_CBC:
    case CKM_SSF33_CBC_PAD:
    case CKM_SSF33_ECB_PAD:
        *row = &g_ssf33CipherRow;
        return CKR_OK;
    case CKM_SCB2_ECB:
    case CKM_SCB2_CBC:
    case CKM_SCB2_CBC_PAD:
        *row = &g_scb2CipherRow;
        return CKR_OK;
    default:
        return CKR_MECHANISM_INVALID;
    }
}

CK_RV32 GenericSecretKeyGen(CK_U32 slotId, SessionRecord* /*session*/, ObjectRecord* key)
{
    if (key == nullptr || key->tmpl == nullptr)
        return CKR_FUNCTION_FAILED;
    AttributeRecord* rec = nullptr;
    if (!Template_FindAttribute(key->tmpl, CKA_VALUE_LEN, &rec))
        return CKR_TEMPLATE_INCOMPLETE;
    CK_U32 length = 0;
    if (!Attr_ReadULong(rec, &length))
        return CKR_ATTRIBUTE_VALUE_INVALID;
    // A zero length counts as a missing one, hence the same code as an absent CKA_VALUE_LEN.
    if (length == 0)
        return CKR_TEMPLATE_INCOMPLETE;
    // Checked before the token is asked: the value is drawn into a buffer of
    // at most this size, the mechanism table's maximum.
    if (length > kGenericSecretValueMax)
        return CKR_ATTRIBUTE_VALUE_INVALID;
    return cipher_row::PutRandomValue(slotId, key, length);
}

namespace cipher_row {

bool KeyType(const ObjectRecord* key, CK_U32* type)
{
    AttributeRecord* rec = nullptr;
    return key != nullptr && Template_FindAttribute(key->tmpl, CKA_KEY_TYPE, &rec) &&
           Attr_ReadULong(rec, type);
}

// Keeps an absent record apart from an empty one: a record with a null pointer gives true and
// length 0. The pointer handed out is the record's own buffer, so it must not be used after that
// value is replaced.
bool KeyValue(const ObjectRecord* key, const uint8_t** value, CK_U32* length)
{
    AttributeRecord* rec = nullptr;
    if (key == nullptr || !Template_FindAttribute(key->tmpl, CKA_VALUE, &rec))
        return false;
    *value = rec->pValue;
    *length = rec->pValue != nullptr ? rec->ulValueLen : 0;
    return true;
}

// With 0 expected, a non-null pointer is accepted as long as the stated length is 0.
CK_RV32 CheckParameter(const CK_MECHANISM32* mechanism, CK_U32 expected)
{
    if (mechanism->ulParameterLen != expected ||
        (expected != 0 && mechanism->pParameter == nullptr))
        return CKR_MECHANISM_PARAM_INVALID;
    return CKR_OK;
}

CK_RV32 CheckValueLength(const ObjectRecord* key, CK_U32 expected)
{
    const uint8_t* value = nullptr;
    CK_U32 length = 0;
    if (!KeyValue(key, &value, &length) || length != expected)
        return CKR_FUNCTION_FAILED;
    return CKR_OK;
}

CK_RV32 TokenKeyValue(const ObjectRecord* key, CK_U32 type, CK_U32 length,
                      uint8_t keyOut[kCipherKeyMax], CK_U32* keyLength)
{
    CK_U32 keyType = 0;
    if (!KeyType(key, &keyType))
        return CKR_KEY_TYPE_INCONSISTENT;
    const uint8_t* value = nullptr;
    CK_U32 valueLength = 0;
    // Decided before the type comparison, so a key of another type that has no value also gets
    // CKR_OK and length 0. An empty record does not take this path; it fails the length test
    // below.
    if (!KeyValue(key, &value, &valueLength)) {
        *keyLength = 0;
        return CKR_OK;
    }
    if (keyType != type)
        return CKR_KEY_TYPE_INCONSISTENT;
    if (valueLength < length)
        return CKR_KEY_SIZE_RANGE;
    // For a length of 16, a 24-byte value yields its first 16 bytes and a 15-byte one was refused
    // above. `length` must not exceed kCipherKeyMax, which is not checked here.
    std::memcpy(keyOut, value, length);
    *keyLength = length;
    return CKR_OK;
}

// The first failure decides the code: key type, then parameter, then value. A value longer than
// `length` is refused here, although TokenKeyValue would cut it.
CK_RV32 TokenCheckKeyAndParam(const CK_MECHANISM32* mechanism, const ObjectRecord* key,
                              CK_U32 type, CK_U32 parameterLength, CK_U32 length)
{
    CK_U32 keyType = 0;
    if (!KeyType(key, &keyType) || keyType != type)
        return CKR_KEY_TYPE_INCONSISTENT;
    if (CK_RV32 rv = CheckParameter(mechanism, parameterLength))
        return rv;
    return CheckValueLength(key, length);
}

CK_RV32 PutRandomValue(CK_U32 slotId, ObjectRecord* key, CK_U32 length)
{
    // Repeats the bound for callers other than GenericSecretKeyGen, since `length` bytes go into a
    // fixed stack buffer.
    if (key == nullptr || key->tmpl == nullptr || length > kGenericSecretValueMax)
        return CKR_FUNCTION_FAILED;
    uint8_t value[kGenericSecretValueMax];
    CK_RV32 rv = PKLib_GenerateRandom(slotId, value, length);
    AttributeRecord* rec = nullptr;
    if (rv == CKR_OK)
        rv = Attr_New(CKA_VALUE, value, length, &rec);
    // Runs before rv is looked at, so the key bytes are wiped from the stack on failure as well;
    // the whole buffer is cleared, whatever the length.
    backend::Cleanse(value, sizeof value);
    if (rv != CKR_OK)
        return rv;
    return Template_SetAttribute(key->tmpl, rec);
}

CK_RV32 SymCipher(uint8_t cipherId, CK_U32 slotId, uint8_t mode, const uint8_t* key,
                  CK_U32 keyLength, const uint8_t* iv, CK_U32 ivLength, uint8_t* out,
                  CK_U32* outLength, const uint8_t* in, CK_U32 inLength, CK_U32 direction)
{
    // Any direction other than kCipherEncrypt decrypts; no value is refused.
    return direction == kCipherEncrypt
               ? PKLib_SymEncrypt(slotId, cipherId, mode, key, keyLength, iv, ivLength, out,
                                  outLength, in, inLength)
               : PKLib_SymDecrypt(slotId, cipherId, mode, key, keyLength, iv, ivLength, out,
                                  outLength, in, inLength);
}

}  // namespace cipher_row
