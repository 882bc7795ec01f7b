// Mechanism dispatch: the family of a mechanism, the initialisation of an
// operation on a session's context and one worker per operation call. The
// workers look the key up again on every call (a token key is read afresh
// and freed when the call ends), check the context's state and hand the four
// operation arguments to the family's handler unchanged.
//
// Every function runs inside an entry point that holds the library mutex
// and the device bracket of the session's slot.
#pragma once

#include "newpkcs11/source/crypto/crypto_context.h"
#include "newpkcs11/source/p11_types.h"

#include <cstdint>

struct ObjectRecord;
struct SessionRecord;

// CKR_OK when the type is a row of the mechanism table, else
// CKR_MECHANISM_INVALID.
CK_RV32 Mech_IsSupported(const CK_MECHANISM32* mechanism);
// The block of the mechanism's family; none: CKR_MECHANISM_INVALID.
CK_RV32 Mech_GetHandlers(const CK_MECHANISM32* mechanism, MechHandlers* handlers);
// The underlying digest of a hash-and-sign, HMAC or SSL 3.0 MAC mechanism,
// without parameter; any other: CKR_MECHANISM_INVALID.
CK_RV32 Mech_GetDigestMechanism(const CK_MECHANISM32* mechanism, CK_MECHANISM32* digest);
// The key's usage flag for the kind (the rules above the definition);
// CKR_KEY_FUNCTION_NOT_PERMITTED. `recover` names the sign-recover and
// verify-recover operations, which have flags of their own.
CK_RV32 Mech_CheckKeyUsage(const ObjectRecord* key, CK_U32 kind, bool recover = false);

CK_RV32 MechCtx_CheckState(const void* context, CK_U32 phase, CK_U32 kind);
CK_RV32 MechCtx_Activate(void* context, CK_U32 keyHandle, const CK_MECHANISM32* mechanism,
                         CK_U32 kind);

// Starts an operation on `context`, one of the session's seven contexts or
// the digest embedded in a SignContext (kind 13). The session's
// sign-recover and verify-recover contexts are told apart from sign and
// verify by their address, for the usage flags. A failure leaves the
// context inactive with nothing held; an active context gives
// CKR_OPERATION_ACTIVE and stays as it was.
CK_RV32 MechInit(CK_U32 slotId, SessionRecord* session, void* context, CK_U32 keyHandle,
                 const CK_MECHANISM32* mechanism, CK_U32 kind);

// Workers. Output operations: (output or NULL, in/out output length, input,
// input length); verify operations: (data, length, signature, length).
CK_RV32 MechEncrypt(CK_U32 slotId, SessionRecord* session, CipherContext* context, uint8_t* out,
                    CK_U32* outLength, const uint8_t* in, CK_U32 inLength);
CK_RV32 MechEncryptUpdate(CK_U32 slotId, SessionRecord* session, CipherContext* context,
                          uint8_t* out, CK_U32* outLength, const uint8_t* in, CK_U32 inLength);
CK_RV32 MechEncryptFinal(CK_U32 slotId, SessionRecord* session, CipherContext* context,
                         uint8_t* out, CK_U32* outLength);
CK_RV32 MechDecrypt(CK_U32 slotId, SessionRecord* session, CipherContext* context, uint8_t* out,
                    CK_U32* outLength, const uint8_t* in, CK_U32 inLength);
CK_RV32 MechDecryptUpdate(CK_U32 slotId, SessionRecord* session, CipherContext* context,
                          uint8_t* out, CK_U32* outLength, const uint8_t* in, CK_U32 inLength);
CK_RV32 MechDecryptFinal(CK_U32 slotId, SessionRecord* session, CipherContext* context,
                         uint8_t* out, CK_U32* outLength);
CK_RV32 MechSign(CK_U32 slotId, SessionRecord* session, SignContext* context, uint8_t* signature,
                 CK_U32* signatureLength, const uint8_t* data, CK_U32 dataLength);
CK_RV32 MechSignUpdate(CK_U32 slotId, SessionRecord* session, SignContext* context,
                       const uint8_t* part, CK_U32 partLength);
CK_RV32 MechSignFinal(CK_U32 slotId, SessionRecord* session, SignContext* context,
                      uint8_t* signature, CK_U32* signatureLength);
CK_RV32 MechVerify(CK_U32 slotId, SessionRecord* session, SignContext* context,
                   const uint8_t* data, CK_U32 dataLength, const uint8_t* signature,
                   CK_U32 signatureLength);
CK_RV32 MechVerifyUpdate(CK_U32 slotId, SessionRecord* session, SignContext* context,
                         const uint8_t* part, CK_U32 partLength);
CK_RV32 MechVerifyFinal(CK_U32 slotId, SessionRecord* session, SignContext* context,
                        const uint8_t* signature, CK_U32 signatureLength);
CK_RV32 MechSignRecover(CK_U32 slotId, SessionRecord* session, SignContext* context,
                        uint8_t* signature, CK_U32* signatureLength, const uint8_t* data,
                        CK_U32 dataLength);
CK_RV32 MechVerifyRecover(CK_U32 slotId, SessionRecord* session, SignContext* context,
                          uint8_t* data, CK_U32* dataLength, const uint8_t* signature,
                          CK_U32 signatureLength);
CK_RV32 MechDigest(CK_U32 slotId, SessionRecord* session, DigestContext* context, uint8_t* digest,
                   CK_U32* digestLength, const uint8_t* data, CK_U32 dataLength);
CK_RV32 MechDigestUpdate(CK_U32 slotId, SessionRecord* session, DigestContext* context,
                         const uint8_t* part, CK_U32 partLength);
CK_RV32 MechDigestFinal(CK_U32 slotId, SessionRecord* session, DigestContext* context,
                        uint8_t* digest, CK_U32* digestLength);
