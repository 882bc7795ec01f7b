// The symmetric cipher family's handler block: the initialisation check and
// the six encrypt and decrypt operations of the engine (crypto_cipher.h).
// The sign, verify and recover slots stay empty.
#include "newpkcs11/source/crypto/crypto_cipher.h"

// Connects the generic mechanism slots to the cipher engine. The initialisation check looks up the
// algorithm row of the mechanism and lets that row judge key and parameter; it stores nothing, and
// the context it is given stays untouched. The six operation handlers hold no logic of their own:
// each casts the untyped context to CipherContext and passes its arguments to CipherMechEncryptOp
// or CipherMechDecryptOp with the phase that its slot stands for. The table at the end publishes
// them in slot order.
CK_RV32 CipherMechInit(CK_U32 /*slotId*/, SessionRecord* /*session*/, void* /*context*/,
                       ObjectRecord* key, const CK_MECHANISM32* mechanism, CK_U32 kind)
{
    if (key == nullptr || mechanism == nullptr || (kind != kOpEncrypt && kind != kOpDecrypt))
        return CKR_ARGUMENTS_BAD;
    const CipherAlgRow* row = nullptr;
    if (CK_RV32 rv = CipherMech_GetAlgTable(mechanism->mechanism, &row))
        return rv;
    return row->CheckKeyAndParam(mechanism, key);
}

CK_RV32 CipherHandlerEncrypt(CK_U32 slotId, SessionRecord* session, void* context,
                             ObjectRecord* key, uint8_t* out, CK_U32* outLength,
                             const uint8_t* in, CK_U32 inLength)
{
    return CipherMechEncryptOp(slotId, session, static_cast<CipherContext*>(context), key, out,
                               outLength, in, inLength, kPhaseSingle);
}

// With 8-byte blocks, 5 bytes pending and 6 new ones, T = 11: 8 bytes come out and 3 stay pending.
CK_RV32 CipherHandlerEncryptUpdate(CK_U32 slotId, SessionRecord* session, void* context,
                                   ObjectRecord* key, uint8_t* out, CK_U32* outLength,
                                   const uint8_t* in, CK_U32 inLength)
{
    return CipherMechEncryptOp(slotId, session, static_cast<CipherContext*>(context), key, out,
                               outLength, in, inLength, kPhaseUpdate);
}

// The input parameters are there because the six slots share one signature; CipherMechEncryptFinal
// takes none and works from the pending bytes.
CK_RV32 CipherHandlerEncryptFinal(CK_U32 slotId, SessionRecord* session, void* context,
                                  ObjectRecord* key, uint8_t* out, CK_U32* outLength,
                                  const uint8_t* in, CK_U32 inLength)
{
    return CipherMechEncryptOp(slotId, session, static_cast<CipherContext*>(context), key, out,
                               outLength, in, inLength, kPhaseFinal);
}

CK_RV32 CipherHandlerDecrypt(CK_U32 slotId, SessionRecord* session, void* context,
                             ObjectRecord* key, uint8_t* out, CK_U32* outLength,
                             const uint8_t* in, CK_U32 inLength)
{
    return CipherMechDecryptOp(slotId, session, static_cast<CipherContext*>(context), key, out,
                               outLength, in, inLength, kPhaseSingle);
}

// Padded, 8-byte blocks, nothing pending: 16 bytes in give 8 out with a whole block held back,
// while 20 in give 16 out and hold 4.
CK_RV32 CipherHandlerDecryptUpdate(CK_U32 slotId, SessionRecord* session, void* context,
                                   ObjectRecord* key, uint8_t* out, CK_U32* outLength,
                                   const uint8_t* in, CK_U32 inLength)
{
    return CipherMechDecryptOp(slotId, session, static_cast<CipherContext*>(context), key, out,
                               outLength, in, inLength, kPhaseUpdate);
}

CK_RV32 CipherHandlerDecryptFinal(CK_U32 slotId, SessionRecord* session, void* context,
                                  ObjectRecord* key, uint8_t* out, CK_U32* outLength,
                                  const uint8_t* in, CK_U32 inLength)
{
    return CipherMechDecryptOp(slotId, session, static_cast<CipherContext*>(context), key, out,
                               outLength, in, inLength, kPhaseFinal);
}

// The initialiser is positional and the six operations have the same signature, so two swapped
// entries would still compile and run the wrong direction or phase.
const MechHandlers g_cipherHandlers{
    CipherMechInit,
    CipherHandlerEncrypt,
    CipherHandlerEncryptUpdate,
    CipherHandlerEncryptFinal,
    CipherHandlerDecrypt,
    CipherHandlerDecryptUpdate,
    CipherHandlerDecryptFinal,
};
