// Keys made by the token or from wrapped bytes: C_GenerateKey,
// C_GenerateKeyPair, C_WrapKey, C_UnwrapKey and C_DeriveKey. Templates are
// traced by the template trace, which never shows key values.
#include "newpkcs11/global_func.h"
#include "newpkcs11/p11_frame.h"
#include "newpkcs11/source/crypto/crypto_keygen.h"
#include "newpkcs11/source/crypto/crypto_mech.h"
#include "newpkcs11/source/crypto/crypto_wrap.h"
#include "newpkcs11/source/interface/p11_entry.h"

namespace p11 {

CK_RV32 C_GenerateKey(CK_U32 hSession, CK_MECHANISM32* pMechanism, CK_ATTRIBUTE32* pTemplate,
                      CK_U32 ulCount, CK_U32* phKey)
{
    P11_BEGIN(frame, "C_GenerateKey", "C_GenerateKey()->begin, [in]hSession: 0x%08X",
              static_cast<unsigned>(hSession));
    // Both traces run before the argument tests, so they receive the caller's pointers as given,
    // null included. The trace helpers have to cope with that.
    P11_TraceMechanism("C_GenerateKey()", pMechanism);
    P11_TraceTemplate(pTemplate, ulCount);
    if (CK_RV32 rv = frame.CheckInitialized())
        return rv;
    // A null template is accepted when ulCount is 0, meaning no attributes; with ulCount 2 it is
    // refused, as there would be nothing to read the two entries from.
    if (pMechanism == nullptr || phKey == nullptr || (pTemplate == nullptr && ulCount != 0))
        return frame.Return(CKR_ARGUMENTS_BAD);
    // The lock comes before the key work because frame.Session() and frame.SlotId() are used from
    // here on.
    if (CK_RV32 rv = frame.LockSession(hSession))
        return rv;
    if (CK_RV32 rv = Mech_IsSupported(pMechanism))
        return frame.Return(rv);
    const CK_RV32 rv =
        MechGenerateKey(frame.Session(), frame.SlotId(), pMechanism, pTemplate, ulCount, phKey);
    // *phKey is read only on success, since a failed call need not have set it.
    if (rv == CKR_OK)
        TRACE(LOG_INFO, "C_GenerateKey()->[out]*phKey: 0x%08X", static_cast<unsigned>(*phKey));
    return frame.Return(rv);
}

CK_RV32 C_GenerateKeyPair(CK_U32 hSession, CK_MECHANISM32* pMechanism,
                          CK_ATTRIBUTE32* pPublicKeyTemplate, CK_U32 ulPublicKeyAttributeCount,
                          CK_ATTRIBUTE32* pPrivateKeyTemplate, CK_U32 ulPrivateKeyAttributeCount,
                          CK_U32* phPublicKey, CK_U32* phPrivateKey)
{
    P11_BEGIN(frame, "C_GenerateKeyPair", "C_GenerateKeyPair()->begin, [in]hSession: 0x%08X",
              static_cast<unsigned>(hSession));
    P11_TraceMechanism("C_GenerateKeyPair()", pMechanism);
    // The two headings tell the templates apart in the log, as both go through the same trace
    // helper.
    TRACE(LOG_INFO, "pPublicKeyTemplate:");
    P11_TraceTemplate(pPublicKeyTemplate, ulPublicKeyAttributeCount);
    TRACE(LOG_INFO, "pPrivateKeyTemplate:");
    P11_TraceTemplate(pPrivateKeyTemplate, ulPrivateKeyAttributeCount);
    if (CK_RV32 rv = frame.CheckInitialized())
        return rv;
    // Each template is paired with its own count, so one may be absent while the other is given.
    // Both handle pointers are needed because success yields two objects.
    if (pMechanism == nullptr || phPublicKey == nullptr || phPrivateKey == nullptr ||
        (pPublicKeyTemplate == nullptr && ulPublicKeyAttributeCount != 0) ||
        (pPrivateKeyTemplate == nullptr && ulPrivateKeyAttributeCount != 0))
        return frame.Return(CKR_ARGUMENTS_BAD);
    if (CK_RV32 rv = frame.LockSession(hSession))
        return rv;
    if (CK_RV32 rv = Mech_IsSupported(pMechanism))
        return frame.Return(rv);
    const CK_RV32 rv = MechGenerateKeyPair(frame.Session(), frame.SlotId(), pMechanism,
                                           pPublicKeyTemplate, ulPublicKeyAttributeCount,
                                           pPrivateKeyTemplate, ulPrivateKeyAttributeCount,
                                           phPublicKey, phPrivateKey);
    if (rv == CKR_OK)
        TRACE(LOG_INFO,
              "C_GenerateKeyPair()->[out]*phPublicKey: 0x%08X, [out]*phPrivateKey: 0x%08X",
              static_cast<unsigned>(*phPublicKey), static_cast<unsigned>(*phPrivateKey));
    return frame.Return(rv);
}

CK_RV32 C_WrapKey(CK_U32 hSession, CK_MECHANISM32* pMechanism, CK_U32 hWrappingKey, CK_U32 hKey,
                  CK_BYTE* pWrappedKey, CK_U32* pulWrappedKeyLen)
{
    P11_BEGIN(
        frame, "C_WrapKey",
        "C_WrapKey()->begin, [in]hSession: 0x%08X, [in]hWrappingKey: 0x%08X, [in]hKey: 0x%08X",
        static_cast<unsigned>(hSession), static_cast<unsigned>(hWrappingKey),
        static_cast<unsigned>(hKey));
    P11_TraceMechanism("C_WrapKey()", pMechanism);
    // These two tests precede the initialized check, so a null mechanism answers
    // CKR_MECHANISM_INVALID even before C_Initialize. C_GenerateKey checks in the other order and
    // answers CKR_ARGUMENTS_BAD for the same mistake; keep the codes apart when sharing code.
    if (pMechanism == nullptr)
        return frame.Fail(CKR_MECHANISM_INVALID, "Mechnism is NULL Error !In C_WrapKey()");
    if (pulWrappedKeyLen == nullptr)
        return frame.Fail(CKR_ARGUMENTS_BAD, "Param is not invalid error ! IN C_WarpKey()");
    if (CK_RV32 rv = frame.CheckInitialized())
        return rv;
    if (CK_RV32 rv = frame.LockSession(hSession))
        return rv;
    if (CK_RV32 rv = Mech_IsSupported(pMechanism))
        return frame.Fail(rv, "Mechanism is not invalid error !IN C_WrapKey()");
    // pWrappedKey and the two key handles have not been tested here; they go on as given, and a
    // null buffer is how Cryptoki callers ask for the wrapped length. The result code of
    // MechWrapKey is what the caller sees.
    const CK_RV32 rv = MechWrapKey(frame.Session(), frame.SlotId(), pMechanism, hWrappingKey, hKey,
                                   pWrappedKey, pulWrappedKeyLen);
    if (rv != CKR_OK)
        return frame.Fail(rv, "WarpKey fail error !  IN C_WarpKey()");
    TRACE(LOG_INFO, "C_WrapKey()->[out]*pulWrappedKeyLen: %ld",
          static_cast<long>(*pulWrappedKeyLen));
    return frame.Return(rv);
}

CK_RV32 C_UnwrapKey(CK_U32 hSession, CK_MECHANISM32* pMechanism, CK_U32 hUnwrappingKey,
                    CK_BYTE* pWrappedKey, CK_U32 ulWrappedKeyLen, CK_ATTRIBUTE32* pTemplate,
                    CK_U32 ulAttributeCount, CK_U32* phKey)
{
    P11_BEGIN(frame, "C_UnwrapKey",
              "C_UnwrapKey()->begin, [in]hSession: 0x%08X, [in]hUnwrappingKey: 0x%08X",
              static_cast<unsigned>(hSession), static_cast<unsigned>(hUnwrappingKey));
    P11_TraceMechanism("C_UnwrapKey()", pMechanism);
    P11_TraceTemplate(pTemplate, ulAttributeCount);
    // The failure texts of this entry point are information, not errors.
    if (pMechanism == nullptr) {
        TRACE(LOG_INFO, "Mechnism is NULL Error !In C_UnwrapKey()");
        return frame.Return(CKR_MECHANISM_INVALID);
    }
    // From here the order decides which error wins: an unusable session is reported before an
    // unsupported mechanism, and both before a null phKey or a zero key handle.
    if (CK_RV32 rv = frame.CheckInitialized())
        return rv;
    if (CK_RV32 rv = frame.LockSession(hSession))
        return rv;
    if (CK_RV32 rv = Mech_IsSupported(pMechanism)) {
        TRACE(LOG_INFO, "Mechanism is not invalid error !IN C_UnwrapKey()");
        return frame.Return(rv);
    }
    // One code covers four mistakes: attributes counted but not given, no place for the new
    // handle, no wrapped bytes, or a zero unwrapping key. ulWrappedKeyLen is not tested here, so a
    // length of 0 reaches unwrapkey.
    if ((pTemplate == nullptr && ulAttributeCount != 0) || phKey == nullptr ||
        pWrappedKey == nullptr || hUnwrappingKey == 0) {
        TRACE(LOG_INFO, "Param invalid error !IN C_UnwrapKey()");
        return frame.Return(CKR_ARGUMENTS_BAD);
    }
    // The template and its count come before the wrapped bytes here, the reverse of this
    // function's own parameter order.
    const CK_RV32 rv = unwrapkey(frame.Session(), frame.SlotId(), pMechanism, hUnwrappingKey,
                                 pTemplate, ulAttributeCount, pWrappedKey, ulWrappedKeyLen, phKey);
    if (rv != CKR_OK) {
        TRACE(LOG_INFO, "Unwrap Key  error !");
        return frame.Return(rv);
    }
    TRACE(LOG_INFO, "C_UnwrapKey()->[out]*phKey: 0x%08X", static_cast<unsigned>(*phKey));
    return frame.Return(rv);
}

CK_RV32 C_DeriveKey(CK_U32 hSession, CK_MECHANISM32* pMechanism, CK_U32 hBaseKey,
                    CK_ATTRIBUTE32* pTemplate, CK_U32 ulAttributeCount, CK_U32* phKey)
{
    P11_BEGIN(frame, "C_DeriveKey",
              "C_DeriveKey()->begin, [in]hSession: 0x%08X, [in]hBaseKey: 0x%08X",
              static_cast<unsigned>(hSession), static_cast<unsigned>(hBaseKey));
    P11_TraceMechanism("C_DeriveKey()", pMechanism);
    P11_TraceTemplate(pTemplate, ulAttributeCount);
    if (CK_RV32 rv = frame.CheckInitialized())
        return rv;
    // The session is locked before the mechanism pointer is looked at, so a bad session handle
    // hides a null mechanism. C_WrapKey and C_UnwrapKey report the null mechanism first.
    if (CK_RV32 rv = frame.LockSession(hSession))
        return rv;
    if (pMechanism == nullptr)
        return frame.Fail(CKR_MECHANISM_INVALID, "Mechanism is NULL error ! IN C_DeriveKey()");
    // Must follow the null test above, which gives a missing mechanism its own message.
    if (CK_RV32 rv = Mech_IsSupported(pMechanism))
        return frame.Fail(rv, "Mechanism is not supported error ! IN C_DeriveKey()");
    // As in C_GenerateKey, a null template with a count of 0 passes and stands for no attributes.
    if (pTemplate == nullptr && ulAttributeCount != 0)
        return frame.Return(CKR_ARGUMENTS_BAD);
    // hBaseKey and phKey go on untested. Some Cryptoki derivations, such as
    // CKM_TLS_KEY_AND_MAC_DERIVE, return their handles through the mechanism parameter, so a null
    // phKey is not wrong for every mechanism.
    const CK_RV32 rv = MechDeriveKey(frame.Session(), frame.SlotId(), pMechanism, hBaseKey,
                                     pTemplate, ulAttributeCount, phKey);
    return frame.Fail(rv, "C_DeriveKey fail error !  IN C_DeriveKey()");
}

}  // namespace p11
