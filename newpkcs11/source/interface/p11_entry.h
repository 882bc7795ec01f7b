// The Cryptoki entry points in their internal form: every CK_ULONG-valued
// argument is 32 bits (CK_U32), structures are the *32 forms. The exported
// extern "C" functions of source/abi/ convert and call these.
//
// Each is defined in the file of its family: p11_general, p11_slot,
// p11_session, and (until their code lands) p11_*_stubs.cpp. See
// newpkcs11/p11_frame.h for how an entry point is written.
#pragma once

#include "newpkcs11/source/interface/p11_info_types.h"
#include "newpkcs11/source/p11_types.h"

namespace p11 {

// General (p11_general.cpp).
CK_RV32 C_Initialize(const CK_C_INITIALIZE_ARGS32* pInitArgs);
// The initialized check comes before the test of pReserved, so a library that is not initialized
// reports that first, even when pReserved is non-null.
CK_RV32 C_Finalize(void* pReserved);
// A null pInfo answers CKR_ARGUMENTS_BAD whether or not the library is initialized, because the
// pointer is tested first.
CK_RV32 C_GetInfo(CK_INFO32* pInfo);
// The checks and traces of C_GetFunctionList; the list itself is the boundary's.
CK_RV32 C_GetFunctionList(bool listGiven);
// Takes no session: the answer is CKR_FUNCTION_NOT_PARALLEL whatever the caller passed, so one
// function can stand behind both exported names.
CK_RV32 C_ParallelStub();  // C_GetFunctionStatus and C_CancelFunction

// Slots (p11_slot.cpp).
CK_RV32 C_GetSlotList(CK_BBOOL tokenPresent, CK_U32* pSlotList, CK_U32* pulCount);
CK_RV32 C_GetSlotInfo(CK_U32 slotID, CK_SLOT_INFO32* pInfo);
// By the Cryptoki convention the call waits for an event unless flags holds CKF_DONT_BLOCK, so a
// caller must be ready for it not to return at once.
CK_RV32 C_WaitForSlotEvent(CK_U32 flags, CK_U32* pSlot, void* pReserved);

// Token and mechanisms.
CK_RV32 C_GetTokenInfo(CK_U32 slotID, CK_TOKEN_INFO32* pInfo);
// Follows the Cryptoki two-call convention, as C_GetSlotList does: a null list asks for the count
// alone, and the second call passes an array with its capacity in *pulCount.
CK_RV32 C_GetMechanismList(CK_U32 slotID, CK_U32* pMechanismList, CK_U32* pulCount);
CK_RV32 C_GetMechanismInfo(CK_U32 slotID, CK_U32 type, CK_MECHANISM_INFO32* pInfo);
// pLabel has no length argument because Cryptoki fixes it at 32 bytes, blank padded and without a
// NUL, the same form as the label field of CK_TOKEN_INFO32.
CK_RV32 C_InitToken(CK_U32 slotID, CK_UTF8CHAR* pPin, CK_U32 ulPinLen, CK_UTF8CHAR* pLabel);
// Not one of the standard Cryptoki functions, so its contract has to be taken from its definition
// and not from the standard.
CK_RV32 C_SetTokenInfo(CK_U32 slotID, CK_U32 flag, char* pData, CK_U32 ulLen);

// Login and PINs.
CK_RV32 C_InitPIN(CK_U32 hSession, CK_UTF8CHAR* pPin, CK_U32 ulPinLen);
CK_RV32 C_SetPIN(CK_U32 hSession, CK_UTF8CHAR* pOldPin, CK_U32 ulOldLen, CK_UTF8CHAR* pNewPin,
                 CK_U32 ulNewLen);
// In Cryptoki the login state belongs to the application's use of the token and not to one
// session: the handle only picks the token, and C_Logout likewise ends the login for the other
// sessions.
CK_RV32 C_Login(CK_U32 hSession, CK_U32 userType, CK_UTF8CHAR* pPin, CK_U32 ulPinLen);
CK_RV32 C_Logout(CK_U32 hSession);

// Sessions (p11_session.cpp).
CK_RV32 C_OpenSession(CK_U32 slotID, CK_U32 flags, void* pApplication, CK_NOTIFY Notify,
                      CK_U32* phSession);
CK_RV32 C_CloseSession(CK_U32 hSession);
// Takes a slot, not a session handle, unlike C_CloseSession.
CK_RV32 C_CloseAllSessions(CK_U32 slotID);
CK_RV32 C_GetSessionInfo(CK_U32 hSession, CK_SESSION_INFO32* pInfo);
CK_RV32 C_GetOperationState(CK_U32 hSession, CK_BYTE* pOperationState,
                            CK_U32* pulOperationStateLen);
// The two key handles exist because a saved state does not carry the keys; by the Cryptoki
// convention a handle is 0 when the saved operation needs no such key.
CK_RV32 C_SetOperationState(CK_U32 hSession, CK_BYTE* pOperationState,
                            CK_U32 ulOperationStateLen, CK_U32 hEncryptionKey,
                            CK_U32 hAuthenticationKey);

// Objects.
CK_RV32 C_CreateObject(CK_U32 hSession, CK_ATTRIBUTE32* pTemplate, CK_U32 ulCount,
                       CK_U32* phObject);
CK_RV32 C_CopyObject(CK_U32 hSession, CK_U32 hObject, CK_ATTRIBUTE32* pTemplate,
                     CK_U32 ulCount, CK_U32* phNewObject);
CK_RV32 C_DestroyObject(CK_U32 hSession, CK_U32 hObject);
CK_RV32 C_GetObjectSize(CK_U32 hSession, CK_U32 hObject, CK_U32* pulSize);
// The template is input and output at once: the caller gives types and buffers, and the value
// lengths come back in the same entries. A null value pointer in an entry asks for its length.
CK_RV32 C_GetAttributeValue(CK_U32 hSession, CK_U32 hObject, CK_ATTRIBUTE32* pTemplate,
                            CK_U32 ulCount);
CK_RV32 C_SetAttributeValue(CK_U32 hSession, CK_U32 hObject, CK_ATTRIBUTE32* pTemplate,
                            CK_U32 ulCount);
// Opens a search that C_FindObjects reads in portions and C_FindObjectsFinal closes. By the
// Cryptoki rules a session holds one search at a time, so a search left open blocks the next one.
CK_RV32 C_FindObjectsInit(CK_U32 hSession, CK_ATTRIBUTE32* pTemplate, CK_U32 ulCount);
// *pulObjectCount may be less than ulMaxObjectCount; a count of 0 is the sign that the search is
// exhausted.
CK_RV32 C_FindObjects(CK_U32 hSession, CK_U32* phObject, CK_U32 ulMaxObjectCount,
                      CK_U32* pulObjectCount);
CK_RV32 C_FindObjectsFinal(CK_U32 hSession);

// Encryption and decryption.
CK_RV32 C_EncryptInit(CK_U32 hSession, CK_MECHANISM32* pMechanism, CK_U32 hKey);
// Output lengths in this family are in and out: capacity on entry, bytes produced on return. By
// the Cryptoki convention a null output buffer only asks for the length and leaves the operation
// active, so the same call can be repeated with a buffer.
CK_RV32 C_Encrypt(CK_U32 hSession, CK_BYTE* pData, CK_U32 ulDataLen, CK_BYTE* pEncryptedData,
                  CK_U32* pulEncryptedDataLen);
CK_RV32 C_EncryptUpdate(CK_U32 hSession, CK_BYTE* pPart, CK_U32 ulPartLen,
                        CK_BYTE* pEncryptedPart, CK_U32* pulEncryptedPartLen);
CK_RV32 C_EncryptFinal(CK_U32 hSession, CK_BYTE* pLastEncryptedPart,
                       CK_U32* pulLastEncryptedPartLen);
CK_RV32 C_DecryptInit(CK_U32 hSession, CK_MECHANISM32* pMechanism, CK_U32 hKey);
CK_RV32 C_Decrypt(CK_U32 hSession, CK_BYTE* pEncryptedData, CK_U32 ulEncryptedDataLen,
                  CK_BYTE* pData, CK_U32* pulDataLen);
CK_RV32 C_DecryptUpdate(CK_U32 hSession, CK_BYTE* pEncryptedPart, CK_U32 ulEncryptedPartLen,
                        CK_BYTE* pPart, CK_U32* pulPartLen);
CK_RV32 C_DecryptFinal(CK_U32 hSession, CK_BYTE* pLastPart, CK_U32* pulLastPartLen);

// Digests.
CK_RV32 C_DigestInit(CK_U32 hSession, CK_MECHANISM32* pMechanism);
// In p11_hash.cpp pDigest may be null but pData may not, even when ulDataLen is 0. C_DigestUpdate
// is laxer and takes a null part of length 0.
CK_RV32 C_Digest(CK_U32 hSession, CK_BYTE* pData, CK_U32 ulDataLen, CK_BYTE* pDigest,
                 CK_U32* pulDigestLen);
CK_RV32 C_DigestUpdate(CK_U32 hSession, CK_BYTE* pPart, CK_U32 ulPartLen);
// Feeds the key's CKA_VALUE to the running digest as C_DigestUpdate would feed a part. In
// p11_hash.cpp a zero hKey is refused before the initialized check.
CK_RV32 C_DigestKey(CK_U32 hSession, CK_U32 hKey);
CK_RV32 C_DigestFinal(CK_U32 hSession, CK_BYTE* pDigest, CK_U32* pulDigestLen);

// Signatures and verification.
CK_RV32 C_SignInit(CK_U32 hSession, CK_MECHANISM32* pMechanism, CK_U32 hKey);
CK_RV32 C_Sign(CK_U32 hSession, CK_BYTE* pData, CK_U32 ulDataLen, CK_BYTE* pSignature,
               CK_U32* pulSignatureLen);
CK_RV32 C_SignUpdate(CK_U32 hSession, CK_BYTE* pPart, CK_U32 ulPartLen);
CK_RV32 C_SignFinal(CK_U32 hSession, CK_BYTE* pSignature, CK_U32* pulSignatureLen);
CK_RV32 C_SignRecoverInit(CK_U32 hSession, CK_MECHANISM32* pMechanism, CK_U32 hKey);
CK_RV32 C_SignRecover(CK_U32 hSession, CK_BYTE* pData, CK_U32 ulDataLen, CK_BYTE* pSignature,
                      CK_U32* pulSignatureLen);
CK_RV32 C_VerifyInit(CK_U32 hSession, CK_MECHANISM32* pMechanism, CK_U32 hKey);
// The signature is input here, so its length is passed by value, while C_Sign takes a pointer in
// the same place.
CK_RV32 C_Verify(CK_U32 hSession, CK_BYTE* pData, CK_U32 ulDataLen, CK_BYTE* pSignature,
                 CK_U32 ulSignatureLen);
CK_RV32 C_VerifyUpdate(CK_U32 hSession, CK_BYTE* pPart, CK_U32 ulPartLen);
CK_RV32 C_VerifyFinal(CK_U32 hSession, CK_BYTE* pSignature, CK_U32 ulSignatureLen);
CK_RV32 C_VerifyRecoverInit(CK_U32 hSession, CK_MECHANISM32* pMechanism, CK_U32 hKey);
// The signature is the input and the recovered data the output, the reverse of C_SignRecover, so
// only the data length is a pointer.
CK_RV32 C_VerifyRecover(CK_U32 hSession, CK_BYTE* pSignature, CK_U32 ulSignatureLen,
                        CK_BYTE* pData, CK_U32* pulDataLen);

// Dual-function calls.
CK_RV32 C_DigestEncryptUpdate(CK_U32 hSession, CK_BYTE* pPart, CK_U32 ulPartLen,
                              CK_BYTE* pEncryptedPart, CK_U32* pulEncryptedPartLen);
// Needs both a decryption and a digest active in the session, since each part is decrypted and its
// plaintext then digested.
CK_RV32 C_DecryptDigestUpdate(CK_U32 hSession, CK_BYTE* pEncryptedPart,
                              CK_U32 ulEncryptedPartLen, CK_BYTE* pPart, CK_U32* pulPartLen);
CK_RV32 C_SignEncryptUpdate(CK_U32 hSession, CK_BYTE* pPart, CK_U32 ulPartLen,
                            CK_BYTE* pEncryptedPart, CK_U32* pulEncryptedPartLen);
CK_RV32 C_DecryptVerifyUpdate(CK_U32 hSession, CK_BYTE* pEncryptedPart,
                              CK_U32 ulEncryptedPartLen, CK_BYTE* pPart, CK_U32* pulPartLen);

// Keys.
CK_RV32 C_GenerateKey(CK_U32 hSession, CK_MECHANISM32* pMechanism, CK_ATTRIBUTE32* pTemplate,
                      CK_U32 ulCount, CK_U32* phKey);
// Either template may be null if its count is 0, but both handle pointers are required.
CK_RV32 C_GenerateKeyPair(CK_U32 hSession, CK_MECHANISM32* pMechanism,
                          CK_ATTRIBUTE32* pPublicKeyTemplate, CK_U32 ulPublicKeyAttributeCount,
                          CK_ATTRIBUTE32* pPrivateKeyTemplate,
                          CK_U32 ulPrivateKeyAttributeCount, CK_U32* phPublicKey,
                          CK_U32* phPrivateKey);
// pWrappedKey may be null, but pulWrappedKeyLen may not.
CK_RV32 C_WrapKey(CK_U32 hSession, CK_MECHANISM32* pMechanism, CK_U32 hWrappingKey,
                  CK_U32 hKey, CK_BYTE* pWrappedKey, CK_U32* pulWrappedKeyLen);
// Unlike C_WrapKey, the byte buffer is required and its length is passed by value, since the
// wrapped key is input here.
CK_RV32 C_UnwrapKey(CK_U32 hSession, CK_MECHANISM32* pMechanism, CK_U32 hUnwrappingKey,
                    CK_BYTE* pWrappedKey, CK_U32 ulWrappedKeyLen, CK_ATTRIBUTE32* pTemplate,
                    CK_U32 ulAttributeCount, CK_U32* phKey);
CK_RV32 C_DeriveKey(CK_U32 hSession, CK_MECHANISM32* pMechanism, CK_U32 hBaseKey,
                    CK_ATTRIBUTE32* pTemplate, CK_U32 ulAttributeCount, CK_U32* phKey);

// Random numbers.
CK_RV32 C_SeedRandom(CK_U32 hSession, CK_BYTE* pSeed, CK_U32 ulSeedLen);
// The length is passed by value: the caller states how many bytes it wants, and there is no length
// query.
CK_RV32 C_GenerateRandom(CK_U32 hSession, CK_BYTE* pRandomData, CK_U32 ulRandomLen);

}  // namespace p11
