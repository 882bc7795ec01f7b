// The DES-family row: single DES, two- and three-key triple DES (and CDMF,
// which has a row but is not offered by the mechanism table), 8-byte blocks,
// run in software by the token access library.
#include "newpkcs11/source/crypto/crypto_cipher_row.h"

#include "newpkcs11/source/object/obj_object.h"
#include "pklib/source/pklib_symctx.h"

#include <cstring>

namespace {

CK_RV32 DesGetMode(const CK_MECHANISM32* mechanism, CK_U32* mode, uint8_t* padding)
{
    switch (mechanism->mechanism) {
    case CKM_DES_ECB:
    case CKM_DES3_ECB:
    case CKM_CDMF_ECB:
        *mode = kCipherModeEcb;
        *padding = 0;
        return CKR_OK;
    case CKM_DES_CBC:
    case CKM_DES3_CBC:
    case CKM_CDMF_CBC:
        *mode = kCipherModeCbc;
        *padding = 0;
        return CKR_OK;
    case CKM_DES_CBC_PAD:
    case CKM_DES3_CBC_PAD:
    case CKM_CDMF_CBC_PAD:
        *mode = kCipherModeCbc;
        *padding = 1;
        return CKR_OK;
    default:
        return CKR_MECHANISM_INVALID;
    }
}

// Two-key values become K1 K2 K1: the token access library runs three-key
// triple DES on 24 bytes and single DES on 8.
CK_RV32 DesGetKeyValue(const ObjectRecord* key, uint8_t keyOut[kCipherKeyMax], CK_U32* keyLength)
{
    CK_U32 type = 0;
    if (!cipher_row::KeyType(key, &type))
        return CKR_KEY_TYPE_INCONSISTENT;
    const uint8_t* value = nullptr;
    CK_U32 length = 0;
    if (!cipher_row::KeyValue(key, &value, &length)) {
        *keyLength = 0;
        return CKR_OK;
    }
    switch (type) {
    case CKK_DES2:
        if (length < 16)
            return CKR_FUNCTION_FAILED;
        std::memcpy(keyOut, value, 16);
        std::memcpy(keyOut + 16, value, 8);
        *keyLength = 24;
        return CKR_OK;
    case CKK_DES3:
        if (length < 24)
            return CKR_FUNCTION_FAILED;
        std::memcpy(keyOut, value, 24);
        *keyLength = 24;
        return CKR_OK;
    default:
        if (length < 8)
            return CKR_FUNCTION_FAILED;
        std::memcpy(keyOut, value, 8);
        *keyLength = 8;
        return CKR_OK;
    }
}

//   mechanisms        key types      parameter
//   DES_*             CKK_DES        ECB none, CBC and CBC_PAD 8 bytes
//   DES3_*            CKK_DES2/DES3
//   CDMF_*            CKK_CDMF
// then the value: 16 bytes for DES2, 24 for DES3, 8 for the others.
CK_RV32 DesCheckKeyAndParam(const CK_MECHANISM32* mechanism, const ObjectRecord* key)
{
    CK_U32 type = 0;
    if (!cipher_row::KeyType(key, &type))
        return CKR_KEY_TYPE_INCONSISTENT;
    bool fits = false;
    bool ecb = false;
    switch (mechanism->mechanism) {
    case CKM_DES_ECB:
        ecb = true;
        [[fallthrough]];
    case CKM_DES_CBC:
    case CKM_DES_CBC_PAD:
        fits = type == CKK_DES;
        break;
    case CKM_DES3_ECB:
        ecb = true;
        [[fallthrough]];
    case CKM_DES3_CBC:
    case CKM_DES3_CBC_PAD:
        fits = type == CKK_DES2 || type == CKK_DES3;
        break;
    case CKM_CDMF_ECB:
        ecb = true;
        [[fallthrough]];
    case CKM_CDMF_CBC:
    case CKM_CDMF_CBC_PAD:
        fits = type == CKK_CDMF;
        break;
    default:
        return CKR_MECHANISM_INVALID;
    }
    if (!fits)
        return CKR_KEY_TYPE_INCONSISTENT;
    if (CK_RV32 rv = cipher_row::CheckParameter(mechanism, ecb ? 0 : 8))
        return rv;
    const CK_U32 valueLength = type == CKK_DES2 ? 16 : type == CKK_DES3 ? 24 : 8;
    return cipher_row::CheckValueLength(key, valueLength);
}

CK_RV32 DesGetBlockSize(const CK_MECHANISM32* /*mechanism*/, CK_U32* blockSize)
{
    *blockSize = 8;
    return CKR_OK;
}

CK_RV32 DesDoCipher(CK_U32 slotId, SessionRecord* /*session*/, uint8_t mode, const uint8_t* key,
                    CK_U32 keyLength, const uint8_t* iv, CK_U32 ivLength, uint8_t* out,
                    CK_U32* outLength, const uint8_t* in, CK_U32 inLength, CK_U32 direction)
{
    return cipher_row::SymCipher(SYM_CIPHER_DES, slotId, mode, key, keyLength, iv, ivLength, out,
                                 outLength, in, inLength, direction);
}

}  // namespace

const CipherAlgRow g_desCipherRow = {DesGetMode, DesGetKeyValue, DesCheckKeyAndParam,
                                     DesGetBlockSize, DesDoCipher};

CK_RV32 DesKeyGen(CK_U32 slotId, SessionRecord* /*session*/, ObjectRecord* key,
                  const CK_MECHANISM32* mechanism)
{
    if (mechanism == nullptr)
        return CKR_FUNCTION_FAILED;
    switch (mechanism->mechanism) {
    case CKM_DES_KEY_GEN:
        return cipher_row::PutRandomValue(slotId, key, 8);
    case CKM_DES2_KEY_GEN:
        return cipher_row::PutRandomValue(slotId, key, 16);
    case CKM_DES3_KEY_GEN:
        return cipher_row::PutRandomValue(slotId, key, 24);
    default:
        return CKR_MECHANISM_INVALID;
    }
}
