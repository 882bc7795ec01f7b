// Digests: not built yet. Every entry point follows the call frame and
// answers CKR_FUNCTION_NOT_SUPPORTED; the family's own file replaces this one.

#include "newpkcs11/p11_frame.h"
#include "newpkcs11/source/interface/p11_entry.h"
#include "newpkcs11/source/interface/p11_stub.h"

namespace p11 {

// Defines the same function as p11_hash.cpp, so a build may link only one of the two files. The
// mechanism is unnamed because nothing reads it: a null pointer gets the same answer as a valid
// one.
CK_RV32 C_DigestInit(CK_U32 hSession, CK_MECHANISM32* /*pMechanism*/)
{
    P11_BEGIN(frame, "C_DigestInit", "C_DigestInit()->begin, [in]hSession: 0x%08X",
              static_cast<unsigned>(hSession));
    return P11_StubResult(frame);
}

// Only the values that are traced keep their names. The output length is not written, so a caller
// must not read it after this call.
CK_RV32 C_Digest(CK_U32 hSession, CK_BYTE* /*pData*/, CK_U32 ulDataLen, CK_BYTE* /*pDigest*/,
                 CK_U32* /*pulDigestLen*/)
{
    P11_BEGIN(frame, "C_Digest", "C_Digest()->begin, [in]hSession: 0x%08X, [in]ulDataLen: %ld",
              static_cast<unsigned>(hSession), static_cast<long>(ulDataLen));
    return P11_StubResult(frame);
}

CK_RV32 C_DigestUpdate(CK_U32 hSession, CK_BYTE* /*pPart*/, CK_U32 ulPartLen)
{
    P11_BEGIN(frame, "C_DigestUpdate",
              "C_DigestUpdate()->begin, [in]hSession: 0x%08X, [in]ulPartLen: %ld",
              static_cast<unsigned>(hSession), static_cast<long>(ulPartLen));
    return P11_StubResult(frame);
}

// Both handles are traced but not looked up here, so a zero hKey is not singled out as it is in
// p11_hash.cpp.
CK_RV32 C_DigestKey(CK_U32 hSession, CK_U32 hKey)
{
    P11_BEGIN(frame, "C_DigestKey", "C_DigestKey()->begin, [in]hSession: 0x%08X, [in]hKey: 0x%08X",
              static_cast<unsigned>(hSession), static_cast<unsigned>(hKey));
    return P11_StubResult(frame);
}

// No digest state is touched, so there is nothing to finish or release.
CK_RV32 C_DigestFinal(CK_U32 hSession, CK_BYTE* /*pDigest*/, CK_U32* /*pulDigestLen*/)
{
    P11_BEGIN(frame, "C_DigestFinal", "C_DigestFinal()->begin, [in]hSession: 0x%08X",
              static_cast<unsigned>(hSession));
    return P11_StubResult(frame);
}

}  // namespace p11
