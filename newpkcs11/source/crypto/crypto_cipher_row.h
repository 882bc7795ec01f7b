// What is particular to each symmetric algorithm: the three algorithm rows
// that the cipher engine (crypto_cipher.h) consults, and the generators of
// secret-key values that key generation calls.
//
//   row          mechanisms                        block  key types            key bytes  cipher id
//   DES family   DES, DES3, CDMF: ECB, CBC, CBC_PAD  8    DES, DES2, DES3, CDMF 8/16/24   0x10
//   SSF33        SSF33: ECB, CBC, CBC_PAD, ECB_PAD  16    SSF33                16         0x11
//   SCB2         SCB2: ECB, CBC, CBC_PAD            16    SCB2                 32         0x12
//
// DES and triple DES run in software inside the token access library, SSF33
// and SCB2 on the token; either way a row hands whole blocks to
// PKLib_SymEncrypt / PKLib_SymDecrypt under its cipher id. For the DES family
// the key length chooses the algorithm (8 single DES, 24 triple DES), so a
// two-key value is widened to K1 K2 K1 and the key type, never the
// mechanism, decides between single and triple DES: CheckKeyAndParam is
// what keeps a DES3 mechanism from running single DES.
#pragma once

#include "newpkcs11/source/p11_types.h"

#include <cstdint>

struct ObjectRecord;
struct SessionRecord;

// Mode coding of the engine, passed unchanged to the token access library.
constexpr uint8_t kCipherModeEcb = 0;
constexpr uint8_t kCipherModeCbc = 2;
// The room of a key value and of the working state's IV and pending bytes.
constexpr CK_U32 kCipherKeyMax = 64;
constexpr CK_U32 kCipherBlockMax = 64;

constexpr CK_U32 kCipherEncrypt = 1;
constexpr CK_U32 kCipherDecrypt = 0;

// One block operation over whole blocks, in one call: ECB, or CBC from `iv`
// (ivLength 0 or the block size). *outLength: in the room, out the length
// written (exactly inLength). Returns a CK_RV.
using CipherDoCipherFn = CK_RV32 (*)(CK_U32 slotId, SessionRecord* session, uint8_t mode,
                                     const uint8_t* key, CK_U32 keyLength, const uint8_t* iv,
                                     CK_U32 ivLength, uint8_t* out, CK_U32* outLength,
                                     const uint8_t* in, CK_U32 inLength, CK_U32 direction);

struct CipherAlgRow {
    // Mode (kCipherModeEcb / kCipherModeCbc) and padding (0 or 1) of a
    // mechanism of the row; CKR_MECHANISM_INVALID for any other.
    CK_RV32 (*GetMode)(const CK_MECHANISM32* mechanism, CK_U32* mode, uint8_t* padding);
    // The key bytes the cipher takes, from CKA_KEY_TYPE and CKA_VALUE. No
    // CKA_VALUE at all: length 0 and CKR_OK.
    CK_RV32 (*GetKeyValue)(const ObjectRecord* key, uint8_t keyOut[kCipherKeyMax],
                           CK_U32* keyLength);
    // The initialisation check: key type, parameter length, value length.
    CK_RV32 (*CheckKeyAndParam)(const CK_MECHANISM32* mechanism, const ObjectRecord* key);
    CK_RV32 (*GetBlockSize)(const CK_MECHANISM32* mechanism, CK_U32* blockSize);
    CipherDoCipherFn DoCipher;
};

extern const CipherAlgRow g_desCipherRow;
extern const CipherAlgRow g_ssf33CipherRow;
extern const CipherAlgRow g_scb2CipherRow;

// The row of a mechanism type; CKR_MECHANISM_INVALID when it has none.
[[nodiscard]] CK_RV32 CipherMech_GetAlgTable(CK_U32 mechanismType, const CipherAlgRow** row);

// ---- secret-key values ----
//
// Called by key generation on the new key object: the value's bytes come
// from the token's random generator (as they come: DES values get no parity
// adjustment) and become the object's CKA_VALUE, replacing any earlier
// record. A generator failure is returned unchanged and leaves the object
// without a new value.
//
//   GenericSecretKeyGen   CKA_VALUE_LEN bytes of the object; absent or 0:
//                         CKR_TEMPLATE_INCOMPLETE; not a 4-byte value or
//                         above 256: CKR_ATTRIBUTE_VALUE_INVALID
//   DesKeyGen             CKM_DES_KEY_GEN 8, CKM_DES2_KEY_GEN 16,
//                         CKM_DES3_KEY_GEN 24; any other: CKR_MECHANISM_INVALID
//   Ssf33KeyGen           16
//   Scb2KeyGen            32
constexpr CK_U32 kGenericSecretValueMax = 256;

[[nodiscard]] CK_RV32 GenericSecretKeyGen(CK_U32 slotId, SessionRecord* session, ObjectRecord* key);
[[nodiscard]] CK_RV32 DesKeyGen(CK_U32 slotId, SessionRecord* session, ObjectRecord* key,
                                const CK_MECHANISM32* mechanism);
[[nodiscard]] CK_RV32 Ssf33KeyGen(CK_U32 slotId, SessionRecord* session, ObjectRecord* key);
[[nodiscard]] CK_RV32 Scb2KeyGen(CK_U32 slotId, SessionRecord* session, ObjectRecord* key);

// ---- shared by the rows (crypto_cipher_row.cpp) ----
namespace cipher_row {

// CKA_KEY_TYPE of the key, read only from an exactly 4-byte value.
[[nodiscard]] bool KeyType(const ObjectRecord* key, CK_U32* type);
// CKA_VALUE of the key: false when there is no such record.
[[nodiscard]] bool KeyValue(const ObjectRecord* key, const uint8_t** value, CK_U32* length);
// The parameter length check: `expected` bytes (0: none), and a non-empty
// length never with a NULL pointer. CKR_MECHANISM_PARAM_INVALID otherwise.
[[nodiscard]] CK_RV32 CheckParameter(const CK_MECHANISM32* mechanism, CK_U32 expected);
// The shared tail of every CheckKeyAndParam: the value is there and has the
// given length, else CKR_FUNCTION_FAILED.
[[nodiscard]] CK_RV32 CheckValueLength(const ObjectRecord* key, CK_U32 expected);
// The token ciphers (one key type, one key length each):
//   GetKeyValue       key type not `type`: CKR_KEY_TYPE_INCONSISTENT; a value
//                     shorter than `length`: CKR_KEY_SIZE_RANGE; else its
//                     first `length` bytes
//   CheckKeyAndParam  key type `type` (CKR_KEY_TYPE_INCONSISTENT), a
//                     parameter of `parameterLength` bytes, a value of
//                     exactly `length` bytes
[[nodiscard]] CK_RV32 TokenKeyValue(const ObjectRecord* key, CK_U32 type, CK_U32 length,
                                    uint8_t keyOut[kCipherKeyMax], CK_U32* keyLength);
[[nodiscard]] CK_RV32 TokenCheckKeyAndParam(const CK_MECHANISM32* mechanism, const ObjectRecord* key,
                                            CK_U32 type, CK_U32 parameterLength, CK_U32 length);
// `length` random bytes from the token as the object's CKA_VALUE.
[[nodiscard]] CK_RV32 PutRandomValue(CK_U32 slotId, ObjectRecord* key, CK_U32 length);
// DoCipher of a row: one PKLib_SymEncrypt / PKLib_SymDecrypt under the id.
CK_RV32 SymCipher(uint8_t cipherId, CK_U32 slotId, uint8_t mode, const uint8_t* key,
                  CK_U32 keyLength, const uint8_t* iv, CK_U32 ivLength, uint8_t* out,
                  CK_U32* outLength, const uint8_t* in, CK_U32 inLength, CK_U32 direction);

}  // namespace cipher_row
