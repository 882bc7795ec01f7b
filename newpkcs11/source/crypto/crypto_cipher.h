// The symmetric cipher engine: padding and unpadding, partial blocks held
// between multi-part calls, the CBC chaining value carried from call to
// call, and the PKCS#11 output-length rules, for every mechanism with a row
// (crypto_cipher_row.h). The row supplies mode, padding, key bytes, block
// size and the one-shot block operation; only whole blocks reach it, in one
// call per Cryptoki call.
//
// Between calls the operation lives in the session's CipherContext only:
// the parameter copy (the IV of a CBC mechanism, replaced by the running
// chaining value after each update) and the pending bytes (a partial block,
// or in padded decryption the whole block held back because it may carry
// the padding; never more than one block). Each call builds a CipherState
// from the context, the key and the row, and wipes it when it returns; only
// a successful update writes back (CipherMechWriteBack). On any failure the
// context is as it was before the call.
//
// Output lengths, with L the input length, P the pending count, B the block
// size, T = P + L (all computed in 64 bits; a length that does not fit the
// 32-bit output length is CKR_DATA_LEN_RANGE):
//
//   call                 padding  output length            refused
//   encrypt              off      L                        L % B: DATA_LEN_RANGE (also a query)
//                        on       (L / B + 1) * B
//   encrypt update       -        T - T % B                -
//   encrypt final        off      0                        P != 0: DATA_LEN_RANGE
//                        on       B
//   decrypt              off      L                        L % B: ENCRYPTED_DATA_LEN_RANGE
//                        on       L (query), L - n (done)  also L == 0
//   decrypt update       off      T - T % B                -
//                        on       T <= B: 0; else T - B when T % B == 0, T - T % B otherwise
//   decrypt final        off      0                        P != 0: DATA_LEN_RANGE
//                        on       B (query), B - n (done)  P != B: ENCRYPTED_DATA_LEN_RANGE
//
// A NULL output reports the length and changes nothing; an output length
// below it reports it with CKR_BUFFER_TOO_SMALL and changes nothing. Padding
// is PKCS#5: n bytes of value n, 1 <= n <= B. A padding that is not exactly
// that (n of 0 or above B, any pad byte other than n) is refused with
// CKR_DATA_LEN_RANGE, judged in time that does not depend on the bytes.
#pragma once

#include "newpkcs11/source/crypto/crypto_cipher_row.h"
#include "newpkcs11/source/crypto/crypto_context.h"

#include <cstdint>

// The working state of one call. The destructor wipes the key, the IV and
// the pending bytes.
struct CipherState {
    CipherDoCipherFn DoCipher = nullptr;
    CK_U32 blockSize = 0;
    uint8_t mode = 0;
    uint8_t padding = 0;
    uint8_t key[kCipherKeyMax] = {};
    CK_U32 keyLength = 0;
    uint8_t iv[kCipherBlockMax] = {};
    CK_U32 ivLength = 0;
    uint8_t pending[kCipherBlockMax] = {};
    CK_U32 pendingCount = 0;

    CipherState() = default;
    ~CipherState();
    CipherState(const CipherState&) = delete;
    CipherState& operator=(const CipherState&) = delete;
};

// Builds the state from the context's mechanism, IV and pending bytes and
// the key object (the row's GetKeyValue code on failure).
[[nodiscard]] CK_RV32 CipherMechInitState(CipherState* state, const ObjectRecord* key,
                                          const CipherContext* context);

// After a successful update: in CBC the chaining value goes into the
// context's parameter copy; the pending bytes and their count go into the
// context.
void CipherMechWriteBack(CipherContext* context, const CipherState& state);

// PKCS#5 padding (flag 1 only): the data followed by n = B - L % B bytes of
// value n. NULL output: the length L + n; output length below it: the
// length and CKR_BUFFER_TOO_SMALL.
[[nodiscard]] CK_RV32 CipherMechPad(uint8_t flag, CK_U32 blockSize, const uint8_t* data,
                                    CK_U32 length, uint8_t* out, CK_U32* outLength);
// Its removal: the first L - n bytes are copied out (the output length must
// hold them). A bad padding: CKR_DATA_LEN_RANGE, nothing written.
[[nodiscard]] CK_RV32 CipherMechUnpad(uint8_t flag, CK_U32 blockSize, const uint8_t* data,
                                      CK_U32 length, uint8_t* out, CK_U32* outLength);

// The six operations over a state built for this call. The updates leave
// the new IV and pending bytes in the state; the caller writes them back.
[[nodiscard]] CK_RV32 CipherMechEncrypt(CipherState* state, CK_U32 slotId, SessionRecord* session,
                                        uint8_t* out, CK_U32* outLength, const uint8_t* in,
                                        CK_U32 inLength);
[[nodiscard]] CK_RV32 CipherMechEncryptUpdate(CipherState* state, CK_U32 slotId,
                                              SessionRecord* session, uint8_t* out,
                                              CK_U32* outLength, const uint8_t* in,
                                              CK_U32 inLength);
[[nodiscard]] CK_RV32 CipherMechEncryptFinal(CipherState* state, CK_U32 slotId,
                                             SessionRecord* session, uint8_t* out,
                                             CK_U32* outLength);
[[nodiscard]] CK_RV32 CipherMechDecrypt(CipherState* state, CK_U32 slotId, SessionRecord* session,
                                        uint8_t* out, CK_U32* outLength, const uint8_t* in,
                                        CK_U32 inLength);
[[nodiscard]] CK_RV32 CipherMechDecryptUpdate(CipherState* state, CK_U32 slotId,
                                              SessionRecord* session, uint8_t* out,
                                              CK_U32* outLength, const uint8_t* in,
                                              CK_U32 inLength);
[[nodiscard]] CK_RV32 CipherMechDecryptFinal(CipherState* state, CK_U32 slotId,
                                             SessionRecord* session, uint8_t* out,
                                             CK_U32* outLength);

// What the handlers run: builds the state, calls the operation of the phase
// (kPhaseSingle, kPhaseUpdate, kPhaseFinal) and, after a successful update
// with an output buffer, writes back.
[[nodiscard]] CK_RV32 CipherMechEncryptOp(CK_U32 slotId, SessionRecord* session,
                                          CipherContext* context, const ObjectRecord* key,
                                          uint8_t* out, CK_U32* outLength, const uint8_t* in,
                                          CK_U32 inLength, CK_U32 phase);
[[nodiscard]] CK_RV32 CipherMechDecryptOp(CK_U32 slotId, SessionRecord* session,
                                          CipherContext* context, const ObjectRecord* key,
                                          uint8_t* out, CK_U32* outLength, const uint8_t* in,
                                          CK_U32 inLength, CK_U32 phase);

// The handler block's slots (g_cipherHandlers).
CK_RV32 CipherMechInit(CK_U32 slotId, SessionRecord* session, void* context, ObjectRecord* key,
                       const CK_MECHANISM32* mechanism, CK_U32 kind);
CK_RV32 CipherHandlerEncrypt(CK_U32 slotId, SessionRecord* session, void* context,
                             ObjectRecord* key, uint8_t* out, CK_U32* outLength,
                             const uint8_t* in, CK_U32 inLength);
CK_RV32 CipherHandlerEncryptUpdate(CK_U32 slotId, SessionRecord* session, void* context,
                                   ObjectRecord* key, uint8_t* out, CK_U32* outLength,
                                   const uint8_t* in, CK_U32 inLength);
CK_RV32 CipherHandlerEncryptFinal(CK_U32 slotId, SessionRecord* session, void* context,
                                  ObjectRecord* key, uint8_t* out, CK_U32* outLength,
                                  const uint8_t* in, CK_U32 inLength);
CK_RV32 CipherHandlerDecrypt(CK_U32 slotId, SessionRecord* session, void* context,
                             ObjectRecord* key, uint8_t* out, CK_U32* outLength,
                             const uint8_t* in, CK_U32 inLength);
CK_RV32 CipherHandlerDecryptUpdate(CK_U32 slotId, SessionRecord* session, void* context,
                                   ObjectRecord* key, uint8_t* out, CK_U32* outLength,
                                   const uint8_t* in, CK_U32 inLength);
CK_RV32 CipherHandlerDecryptFinal(CK_U32 slotId, SessionRecord* session, void* context,
                                  ObjectRecord* key, uint8_t* out, CK_U32* outLength,
                                  const uint8_t* in, CK_U32 inLength);
