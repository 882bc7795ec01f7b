// Symmetric cipher context of the token access library. The Cryptoki cipher
// engine pads, buffers and carries the CBC chaining value itself and hands
// whole blocks to PKLib_SymEncrypt / PKLib_SymDecrypt. Behind them a SymCtx
// runs the DES family in software and the token ciphers SSF33 and SCB2 on the
// device with a session key imported for the one call.
#pragma once

#include <cstdint>

// Cipher identifiers passed by the Cryptoki layer.
constexpr uint8_t SYM_CIPHER_DES = 0x10;    // single DES, two- and three-key triple DES
constexpr uint8_t SYM_CIPHER_SSF33 = 0x11;  // on the token
constexpr uint8_t SYM_CIPHER_SCB2 = 0x12;   // on the token

// The caller's mode byte.
constexpr uint8_t SYM_CALLER_ECB = 0;
constexpr uint8_t SYM_CALLER_CBC = 2;

// The context's mode word.
constexpr uint32_t SYM_MODE_CBC = 1;
constexpr uint32_t SYM_MODE_ECB = 2;

// Device algorithms.
constexpr uint32_t SYM_ALG_DES3_2KEY = 1;
constexpr uint32_t SYM_ALG_DES = 2;
constexpr uint32_t SYM_ALG_DES3_3KEY = 4;
constexpr uint32_t SYM_ALG_SSF33 = 8;
constexpr uint32_t SYM_ALG_SCB2 = 16;

// Windows-style cipher codes; ConvertCryptLibErr turns the 0x8009xxxx ones
// into CKR_FUNCTION_FAILED and passes SYM_MORE_DATA on unchanged.
constexpr uint32_t SYM_BAD_LENGTH = 0x80090004u;  // bad key, IV or data length
constexpr uint32_t SYM_BAD_DATA = 0x80090005u;    // bad padding
constexpr uint32_t SYM_NO_MEMORY = 0x8009000Eu;
constexpr uint32_t SYM_MORE_DATA = 234;           // output room too small

constexpr uint32_t SYM_MAX_KEY = 64;
constexpr uint32_t SYM_MAX_BLOCK = 64;

struct SymCtx;
using SymBlockRoutine = uint32_t (*)(SymCtx* ctx, const uint8_t* in, uint32_t length, uint8_t* out,
                                     uint32_t* outLength, uint32_t encrypt);

// One cipher operation. Lives for one call; SymCtx_Release must end it, which
// closes the imported session key and wipes the key material.
struct SymCtx {
    uint32_t m_deviceAlg;
    uint32_t m_mode;
    uint8_t m_key[SYM_MAX_KEY];
    uint32_t m_keyLength;
    uint32_t m_blockSize;
    uint8_t m_iv[SYM_MAX_BLOCK];
    uint32_t m_ivLength;
    uint8_t m_pending[SYM_MAX_BLOCK];
    uint32_t m_pendingLength;
    SymBlockRoutine m_blockRoutine;
    uint32_t m_slotId;
    uint32_t m_forceDevice;
    uint32_t m_padding;
    uint64_t m_deviceKey;
};

// Block size of a cipher id; 0 for an unknown id.
uint32_t GetCipherBlockSize(uint8_t cipherId);
// Device algorithm of a cipher id and key length; 0 when the pair is not a
// known cipher (a DES-family key not of 8, 16 or 24 bytes included).
uint32_t GetDeviceCipherAlg(uint8_t cipherId, uint32_t keyLength);

// Refuses (SYM_BAD_LENGTH) a key over 64 bytes, a block size that is not
// 8 or 16, and a mode word that is neither ECB nor CBC.
uint32_t SymCtx_Init(uint32_t slotId, uint32_t forceDevice, SymCtx* ctx, uint32_t deviceAlg,
                     uint32_t mode, uint32_t blockSize, const uint8_t* key, uint32_t keyLength,
                     uint32_t ivLength, uint32_t padding);
uint32_t SymCtx_ImportKey(SymCtx* ctx);
uint32_t SymCtx_SetIV(SymCtx* ctx, const uint8_t* iv, uint32_t length);
uint32_t SymCtx_EncryptUpdate(SymCtx* ctx, const uint8_t* in, uint32_t length, uint8_t* out,
                              uint32_t* outLength);
uint32_t SymCtx_DecryptUpdate(SymCtx* ctx, const uint8_t* in, uint32_t length, uint8_t* out,
                              uint32_t* outLength);
uint32_t SymCtx_EncryptFinal(SymCtx* ctx, uint8_t* out, uint32_t* outLength);
uint32_t SymCtx_DecryptFinal(SymCtx* ctx, uint8_t* out, uint32_t* outLength);
uint32_t SymCtx_CryptBlocks(SymCtx* ctx, const uint8_t* in, uint32_t length, uint8_t* out,
                            uint32_t* outLength, uint32_t encrypt);
uint32_t SymCtx_Pad(SymCtx* ctx);
// Closes the session key (when there is one) and wipes the context.
void SymCtx_Release(SymCtx* ctx);

// Strips PKCS#5 padding: the last byte n must lie in 1..blockSize and no
// beyond length, and each of the last n bytes must equal n; else SYM_BAD_DATA.
uint32_t CipherUnpad(const uint8_t* data, uint32_t length, uint32_t blockSize,
                     uint32_t* newLength);

// DES family in software. deviceAlg: 2 single DES (K1), 1 two-key triple
// DES (K1 K2 K1), 4 three-key triple DES (K1 K2 K3). mode 2 is ECB, any other
// value CBC from a copy of the 8-byte IV (the caller's IV is not changed).
// The length must be a multiple of 8 (else SYM_BAD_LENGTH).
uint32_t SoftDesCipher(const uint8_t* k1, const uint8_t* k2, const uint8_t* k3, uint32_t deviceAlg,
                       const uint8_t* iv, const uint8_t* in, uint32_t length, uint8_t* out,
                       uint32_t* outLength, uint8_t mode, uint32_t encrypt);

// One-shot entry points (CK_RV after ConvertCryptLibErr). mode: 0 ECB, 2 CBC.
// The input must be a whole number of blocks. A NULL output asks for the
// output length.
uint32_t PKLib_SymEncrypt(uint32_t slotId, uint8_t cipherId, uint8_t mode, const uint8_t* key,
                          uint32_t keyLength, const uint8_t* iv, uint32_t ivLength, uint8_t* out,
                          uint32_t* outLength, const uint8_t* in, uint32_t inLength);
uint32_t PKLib_SymDecrypt(uint32_t slotId, uint8_t cipherId, uint8_t mode, const uint8_t* key,
                          uint32_t keyLength, const uint8_t* iv, uint32_t ivLength, uint8_t* out,
                          uint32_t* outLength, const uint8_t* in, uint32_t inLength);
