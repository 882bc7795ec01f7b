// Key generation, wrapping, unwrapping and derivation: not built yet. Every entry point follows the
// call frame and answers CKR_FUNCTION_NOT_SUPPORTED; the family's own file replaces this one.

#include "newpkcs11/p11_frame.h"
#include "newpkcs11/source/interface/p11_entry.h"
#include "newpkcs11/source/interface/p11_stub.h"

namespace p11 {

CK_RV32 C_GenerateKey(CK_U32 hSession, CK_MECHANISM32* /*pMechanism*/,
                      CK_ATTRIBUTE32* /*pTemplate*/, CK_U32 /*ulCount*/, CK_U32* /*phKey*/)
{
    P11_BEGIN(frame, "C_GenerateKey", "C_GenerateKey()->begin, [in]hSession: 0x%08X",
              static_cast<unsigned>(hSession));
    return P11_StubResult(frame);
}

CK_RV32 C_GenerateKeyPair(CK_U32 hSession, CK_MECHANISM32* /*pMechanism*/,
                          CK_ATTRIBUTE32* /*pPublicKeyTemplate*/,
                          CK_U32 /*ulPublicKeyAttributeCount*/,
                          CK_ATTRIBUTE32* /*pPrivateKeyTemplate*/,
                          CK_U32 /*ulPrivateKeyAttributeCount*/, CK_U32* /*phPublicKey*/,
                          CK_U32* /*phPrivateKey*/)
{
    P11_BEGIN(frame, "C_GenerateKeyPair", "C_GenerateKeyPair()->begin, [in]hSession: 0x%08X",
              static_cast<unsigned>(hSession));
    return P11_StubResult(frame);
}

CK_RV32 C_WrapKey(CK_U32 hSession, CK_MECHANISM32* /*pMechanism*/, CK_U32 hWrappingKey, CK_U32 hKey,
                  CK_BYTE* /*pWrappedKey*/, CK_U32* /*pulWrappedKeyLen*/)
{
    P11_BEGIN(
        frame, "C_WrapKey",
        "C_WrapKey()->begin, [in]hSession: 0x%08X, [in]hWrappingKey: 0x%08X, [in]hKey: 0x%08X",
        static_cast<unsigned>(hSession), static_cast<unsigned>(hWrappingKey),
        static_cast<unsigned>(hKey));
    return P11_StubResult(frame);
}

CK_RV32 C_UnwrapKey(CK_U32 hSession, CK_MECHANISM32* /*pMechanism*/, CK_U32 hUnwrappingKey,
                    CK_BYTE* /*pWrappedKey*/, CK_U32 /*ulWrappedKeyLen*/,
                    CK_ATTRIBUTE32* /*pTemplate*/, CK_U32 /*ulAttributeCount*/, CK_U32* /*phKey*/)
{
    P11_BEGIN(frame, "C_UnwrapKey",
              "C_UnwrapKey()->begin, [in]hSession: 0x%08X, [in]hUnwrappingKey: 0x%08X",
              static_cast<unsigned>(hSession), static_cast<unsigned>(hUnwrappingKey));
    return P11_StubResult(frame);
}

CK_RV32 C_DeriveKey(CK_U32 hSession, CK_MECHANISM32* /*pMechanism*/, CK_U32 hBaseKey,
                    CK_ATTRIBUTE32* /*pTemplate*/, CK_U32 /*ulAttributeCount*/, CK_U32* /*phKey*/)
{
    P11_BEGIN(frame, "C_DeriveKey",
              "C_DeriveKey()->begin, [in]hSession: 0x%08X, [in]hBaseKey: 0x%08X",
              static_cast<unsigned>(hSession), static_cast<unsigned>(hBaseKey));
    return P11_StubResult(frame);
}

}  // namespace p11
