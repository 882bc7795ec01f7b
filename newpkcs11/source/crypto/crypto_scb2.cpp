// The SCB2 row: 16-byte blocks and 32-byte keys, computed on the token.
#include "newpkcs11/source/crypto/crypto_cipher_row.h"

#include "newpkcs11/source/talvo_pkcs11.h"
#include "pklib/source/pklib_symctx.h"

namespace {

constexpr CK_U32 kScb2KeyLength = 32;

// Splits the mechanism into a chaining mode and a padding flag. Both outputs stay unwritten when
// the mechanism is refused, so they may be read only after CKR_OK.
CK_RV32 Scb2GetMode(const CK_MECHANISM32* mechanism, CK_U32* mode, uint8_t* padding)
{
    switch (mechanism->mechanism) {
    case CKM_SCB2_ECB:
        *mode = kCipherModeEcb;
        *padding = 0;
        return CKR_OK;
    case CKM_SCB2_CBC:
        *mode = kCipherModeCbc;
        *padding = 0;
        return CKR_OK;
    case CKM_SCB2_CBC_PAD:
        *mode = kCipherModeCbc;
        *padding = 1;
        return CKR_OK;
    default:
        return CKR_MECHANISM_INVALID;
    }
}

CK_RV32 Scb2GetKeyValue(const ObjectRecord* key, uint8_t keyOut[kCipherKeyMax], CK_U32* keyLength)
{
    return cipher_row::TokenKeyValue(key, CKK_SCB2, kScb2KeyLength, keyOut, keyLength);
}

CK_RV32 Scb2CheckKeyAndParam(const CK_MECHANISM32* mechanism, const ObjectRecord* key)
{
    // The CBC mechanisms keep this default, one 16-byte block for the IV; ECB has no IV and lowers
    // it to 0.
    CK_U32 parameterLength = 16;
    switch (mechanism->mechanism) {
    case CKM_SCB2_ECB:
        parameterLength = 0;
        break;
    case CKM_SCB2_CBC:
    case CKM_SCB2_CBC_PAD:
        break;
    default:
        return CKR_MECHANISM_INVALID;
    }
    return cipher_row::TokenCheckKeyAndParam(mechanism, key, CKK_SCB2, parameterLength,
                                             kScb2KeyLength);
}

// The block is 16 bytes in each mode, so the mechanism is ignored.
CK_RV32 Scb2GetBlockSize(const CK_MECHANISM32* /*mechanism*/, CK_U32* blockSize)
{
    *blockSize = 16;
    return CKR_OK;
}

// CKM_SCB2_CBC and CKM_SCB2_CBC_PAD look the same here, since both map to kCipherModeCbc and no
// padding flag is passed. Mode is one byte wide, although Scb2GetMode writes a CK_U32, so mode
// values must fit in 8 bits.
CK_RV32 Scb2DoCipher(CK_U32 slotId, SessionRecord* /*session*/, uint8_t mode, const uint8_t* key,
                     CK_U32 keyLength, const uint8_t* iv, CK_U32 ivLength, uint8_t* out,
                     CK_U32* outLength, const uint8_t* in, CK_U32 inLength, CK_U32 direction)
{
    return cipher_row::SymCipher(SYM_CIPHER_SCB2, slotId, mode, key, keyLength, iv, ivLength, out,
                                 outLength, in, inLength, direction);
}

}  // namespace

// Initialised by position: the order must follow the fields of CipherAlgRow.
const CipherAlgRow g_scb2CipherRow = {Scb2GetMode, Scb2GetKeyValue, Scb2CheckKeyAndParam,
                                      Scb2GetBlockSize, Scb2DoCipher};

// Shares kScb2KeyLength with the key checks above, so a change of length reaches generation and
// use together.
CK_RV32 Scb2KeyGen(CK_U32 slotId, SessionRecord* /*session*/, ObjectRecord* key)
{
    return cipher_row::PutRandomValue(slotId, key, kScb2KeyLength);
}
