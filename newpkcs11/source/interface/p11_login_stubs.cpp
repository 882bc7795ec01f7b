// Login and PINs: not built yet. Every entry point follows the call frame and
// answers CKR_FUNCTION_NOT_SUPPORTED; the family's own file replaces this one.

#include "newpkcs11/p11_frame.h"
#include "newpkcs11/source/interface/p11_entry.h"
#include "newpkcs11/source/interface/p11_stub.h"

namespace p11 {

CK_RV32 C_InitPIN(CK_U32 hSession, CK_UTF8CHAR* /*pPin*/, CK_U32 /*ulPinLen*/)
{
    P11_BEGIN(frame, "C_InitPIN", "C_InitPIN()->begin, [in]hSession: 0x%08X",
              static_cast<unsigned>(hSession));
    return P11_StubResult(frame);
}

CK_RV32 C_SetPIN(CK_U32 hSession, CK_UTF8CHAR* /*pOldPin*/, CK_U32 /*ulOldLen*/,
                 CK_UTF8CHAR* /*pNewPin*/, CK_U32 /*ulNewLen*/)
{
    P11_BEGIN(frame, "C_SetPIN", "C_SetPIN()->begin, [in]hSession: 0x%08X",
              static_cast<unsigned>(hSession));
    return P11_StubResult(frame);
}

CK_RV32 C_Login(CK_U32 hSession, CK_U32 userType, CK_UTF8CHAR* /*pPin*/, CK_U32 ulPinLen)
{
    P11_BEGIN(frame, "C_Login",
              "C_Login()->begin, [in]hSession: 0x%08X, [in]userType: %ld, [in]ulPinLen: %ld",
              static_cast<unsigned>(hSession), static_cast<long>(userType),
              static_cast<long>(ulPinLen));
    return P11_StubResult(frame);
}

CK_RV32 C_Logout(CK_U32 hSession)
{
    P11_BEGIN(frame, "C_Logout", "C_Logout()->begin, [in]hSession: 0x%08X",
              static_cast<unsigned>(hSession));
    return P11_StubResult(frame);
}

}  // namespace p11
