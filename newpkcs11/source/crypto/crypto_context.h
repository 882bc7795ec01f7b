// The seven operation contexts of a session, the operation kinds and phases,
// and the handler block of a mechanism family. A context never holds a key,
// only its handle: every call looks the key up again.
//
// Writing a family (the cipher engine, RSA, HMAC, the SSL 3.0 MACs): define
// its MechHandlers block with the slots it offers (an empty slot refuses the
// operation with CKR_MECHANISM_INVALID); the dispatch (crypto_mech.h) calls
// them with the session's context of the operation, the key object looked up
// for this call, and the worker's four operation arguments unchanged.
#pragma once

#include "newpkcs11/source/crypto/backend/backend_digest.h"
#include "newpkcs11/source/crypto/backend/backend_mac.h"
#include "newpkcs11/source/p11_types.h"

#include <cstdint>

struct SessionRecord;
struct ObjectRecord;

// Operation kinds. Sign-recover uses kind 5 and verify-recover kind 6, on
// contexts of their own.
constexpr CK_U32 kOpEncrypt = 1;
constexpr CK_U32 kOpDecrypt = 2;
constexpr CK_U32 kOpSign = 5;
constexpr CK_U32 kOpVerify = 6;
constexpr CK_U32 kOpDigest = 13;

// Phases of an operation call.
constexpr CK_U32 kPhaseInit = 1;
constexpr CK_U32 kPhaseSingle = 2;
constexpr CK_U32 kPhaseUpdate = 3;
constexpr CK_U32 kPhaseFinal = 4;
constexpr CK_U32 kPhaseRecover = 5;

// Input kept between multi-part cipher calls: at most one block of the
// largest cipher (16 bytes).
constexpr CK_U32 kCipherPendingMax = 16;
// A cipher mechanism without a parameter still gets a zeroed block of this
// size as its parameter copy; the engine keeps the running CBC chaining
// value in it.
constexpr CK_U32 kCipherParameterBlock = 256;

// Encrypt and decrypt. mechanism.pParameter is the context's own heap copy
// (a kCipherParameterBlock block when the caller gave none); ulParameterLen
// stays as the caller gave it.
struct CipherContext {
    CK_U32 keyHandle = 0;
    CK_MECHANISM32 mechanism{};
    uint8_t updated = 0;
    uint8_t active = 0;
    uint8_t pending[kCipherPendingMax] = {};
    CK_U32 pendingCount = 0;
};

// The running state of a digest or MAC: the digest of a plain digest, of a
// hash-and-sign mechanism or of an SSL 3.0 MAC, or the keyed HMAC state.
// Both free and wipe what they hold when released or destroyed.
struct DigestEngine {
    backend::Digest digest;
    backend::Hmac hmac;
};

// Digest, and the digest embedded in a SignContext. mechanism.pParameter is
// a heap copy, NULL when the caller gave none.
struct DigestContext {
    CK_MECHANISM32 mechanism{};
    uint8_t updated = 0;
    uint8_t active = 0;
    DigestEngine engine;
};

// Sign, verify, sign-recover and verify-recover.
struct SignContext {
    DigestContext digest;
    CK_U32 keyHandle = 0;
    CK_MECHANISM32 mechanism{};
    uint8_t updated = 0;
    uint8_t active = 0;
};

// The handlers of a family. `context` is the CipherContext (kinds 1, 2) or
// the SignContext (kinds 5, 6) of the operation; `key` is the key object of
// this call (never NULL). Output operations take (output or NULL, in/out
// output length, input, input length); the verify operations take (data,
// data length, signature, signature length). All return a CK_RV.
using MechInitHandler = CK_RV32 (*)(CK_U32 slotId, SessionRecord* session, void* context,
                                    ObjectRecord* key, const CK_MECHANISM32* mechanism,
                                    CK_U32 kind);
using MechOutputHandler = CK_RV32 (*)(CK_U32 slotId, SessionRecord* session, void* context,
                                      ObjectRecord* key, uint8_t* out, CK_U32* outLength,
                                      const uint8_t* in, CK_U32 inLength);
using MechVerifyHandler = CK_RV32 (*)(CK_U32 slotId, SessionRecord* session, void* context,
                                      ObjectRecord* key, const uint8_t* data, CK_U32 dataLength,
                                      const uint8_t* signature, CK_U32 signatureLength);

struct MechHandlers {
    MechInitHandler init = nullptr;                // 1
    MechOutputHandler encrypt = nullptr;           // 2
    MechOutputHandler encryptUpdate = nullptr;     // 3
    MechOutputHandler encryptFinal = nullptr;      // 4
    MechOutputHandler decrypt = nullptr;           // 5
    MechOutputHandler decryptUpdate = nullptr;     // 6
    MechOutputHandler decryptFinal = nullptr;      // 7
    MechOutputHandler sign = nullptr;              // 8
    MechOutputHandler signUpdate = nullptr;        // 9
    MechOutputHandler signFinal = nullptr;         // 10
    MechVerifyHandler verify = nullptr;            // 11
    MechVerifyHandler verifyUpdate = nullptr;      // 12
    MechVerifyHandler verifyFinal = nullptr;       // 13
    MechOutputHandler signRecover = nullptr;       // 14
    MechOutputHandler verifyRecover = nullptr;     // 15
};

// The blocks of the four families. The cipher block is the symmetric cipher
// engine's (crypto_cipher_*).
extern const MechHandlers g_rsaHandlers;
extern const MechHandlers g_cipherHandlers;
extern const MechHandlers g_hmacHandlers;
extern const MechHandlers g_sslMacHandlers;

// Ends the operation held in context (a CipherContext for kinds 1 and 2, a
// DigestContext for 13, a SignContext for 5 and 6): frees the parameter
// copy, frees and wipes the engine area and the pending bytes, zeroes the
// rest. Callers ignore the result.
CK_RV32 MechCtx_Clear(void* context, CK_U32 kind);
