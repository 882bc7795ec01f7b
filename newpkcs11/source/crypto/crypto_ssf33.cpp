// The SSF33 row: 16-byte blocks and 16-byte keys, computed on the token.
// CKM_SSF33_ECB_PAD takes a 16-byte parameter like the CBC mechanisms,
// which ECB leaves unused.
#include "newpkcs11/source/crypto/crypto_cipher_row.h"

#include "newpkcs11/source/talvo_pkcs11.h"
#include "pklib/source/pklib_symctx.h"

namespace {

constexpr CK_U32 kSsf33KeyLength = 16;

CK_RV32 Ssf33GetMode(const CK_MECHANISM32* mechanism, CK_U32* mode, uint8_t* padding)
{
    switch (mechanism->mechanism) {
    case CKM_SSF33_ECB:
        *mode = kCipherModeEcb;
        *padding = 0;
        return CKR_OK;
    case CKM_SSF33_ECB_PAD:
        *mode = kCipherModeEcb;
        *padding = 1;
        return CKR_OK;
    case CKM_SSF33_CBC:
        *mode = kCipherModeCbc;
        *padding = 0;
        return CKR_OK;
    case CKM_SSF33_CBC_PAD:
        *mode = kCipherModeCbc;
        *padding = 1;
        return CKR_OK;
    default:
        return CKR_MECHANISM_INVALID;
    }
}

CK_RV32 Ssf33GetKeyValue(const ObjectRecord* key, uint8_t keyOut[kCipherKeyMax], CK_U32* keyLength)
{
    return cipher_row::TokenKeyValue(key, CKK_SSF33, kSsf33KeyLength, keyOut, keyLength);
}

// Every SSF33 mechanism, the padded ECB one included, needs an SSF33 key:
// a key of another type would pass initialisation only to fail every call.
CK_RV32 Ssf33CheckKeyAndParam(const CK_MECHANISM32* mechanism, const ObjectRecord* key)
{
    CK_U32 parameterLength = 16;
    switch (mechanism->mechanism) {
    case CKM_SSF33_ECB:
        parameterLength = 0;
        break;
    case CKM_SSF33_CBC:
    case CKM_SSF33_CBC_PAD:
    case CKM_SSF33_ECB_PAD:
        break;
    default:
        return CKR_MECHANISM_INVALID;
    }
    return cipher_row::TokenCheckKeyAndParam(mechanism, key, CKK_SSF33, parameterLength,
                                             kSsf33KeyLength);
}

CK_RV32 Ssf33GetBlockSize(const CK_MECHANISM32* /*mechanism*/, CK_U32* blockSize)
{
    *blockSize = 16;
    return CKR_OK;
}

CK_RV32 Ssf33DoCipher(CK_U32 slotId, SessionRecord* /*session*/, uint8_t mode, const uint8_t* key,
                      CK_U32 keyLength, const uint8_t* iv, CK_U32 ivLength, uint8_t* out,
                      CK_U32* outLength, const uint8_t* in, CK_U32 inLength, CK_U32 direction)
{
    return cipher_row::SymCipher(SYM_CIPHER_SSF33, slotId, mode, key, keyLength, iv, ivLength,
                                 out, outLength, in, inLength, direction);
}

}  // namespace

const CipherAlgRow g_ssf33CipherRow = {Ssf33GetMode, Ssf33GetKeyValue, Ssf33CheckKeyAndParam,
                                       Ssf33GetBlockSize, Ssf33DoCipher};

CK_RV32 Ssf33KeyGen(CK_U32 slotId, SessionRecord* /*session*/, ObjectRecord* key)
{
    return cipher_row::PutRandomValue(slotId, key, kSsf33KeyLength);
}
