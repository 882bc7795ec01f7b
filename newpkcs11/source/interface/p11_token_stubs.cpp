// Token information, initialisation and mechanism information: not built yet. Every entry point
// follows the call frame and answers CKR_FUNCTION_NOT_SUPPORTED; the family's own file replaces
// this one.

#include "newpkcs11/p11_frame.h"
#include "newpkcs11/source/interface/p11_entry.h"
#include "newpkcs11/source/interface/p11_stub.h"

namespace p11 {

CK_RV32 C_GetTokenInfo(CK_U32 slotID, CK_TOKEN_INFO32* /*pInfo*/)
{
    P11_BEGIN(frame, "C_GetTokenInfo", "C_GetTokenInfo()->begin, [in]slotID: %ld",
              static_cast<long>(slotID));
    return P11_StubResult(frame);
}

CK_RV32 C_GetMechanismList(CK_U32 slotID, CK_U32* /*pMechanismList*/, CK_U32* /*pulCount*/)
{
    P11_BEGIN(frame, "C_GetMechanismList", "C_GetMechanismList()->begin, [in]slotID: %ld",
              static_cast<long>(slotID));
    return P11_StubResult(frame);
}

CK_RV32 C_GetMechanismInfo(CK_U32 slotID, CK_U32 type, CK_MECHANISM_INFO32* /*pInfo*/)
{
    P11_BEGIN(frame, "C_GetMechanismInfo",
              "C_GetMechanismInfo()->begin, [in]slotID: %ld, [in]type: %ld",
              static_cast<long>(slotID), static_cast<long>(type));
    return P11_StubResult(frame);
}

CK_RV32 C_InitToken(CK_U32 slotID, CK_UTF8CHAR* /*pPin*/, CK_U32 /*ulPinLen*/,
                    CK_UTF8CHAR* /*pLabel*/)
{
    P11_BEGIN(frame, "C_InitToken", "C_InitToken()->begin, [in]slotID: %ld",
              static_cast<long>(slotID));
    return P11_StubResult(frame);
}

CK_RV32 C_SetTokenInfo(CK_U32 slotID, CK_U32 flag, char* /*pData*/, CK_U32 /*ulLen*/)
{
    P11_BEGIN(frame, "C_SetTokenInfo", "C_SetTokenInfo()->begin, [in]slotID: %ld, [in]flag: %ld",
              static_cast<long>(slotID), static_cast<long>(flag));
    // Unlike the other calls it names no initialisation test; it gets one, so
    // it can never reach the token access library before C_Initialize.
    return P11_StubResult(frame);
}

}  // namespace p11
