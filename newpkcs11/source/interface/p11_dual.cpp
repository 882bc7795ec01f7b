// The four dual-function calls, which this library does not offer: no
// initialisation test, no lock, CKR_FUNCTION_NOT_SUPPORTED.
#include "newpkcs11/p11_frame.h"
#include "newpkcs11/source/interface/p11_entry.h"

namespace p11 {

CK_RV32 C_DigestEncryptUpdate(CK_U32 hSession, CK_BYTE* /*pPart*/, CK_U32 /*ulPartLen*/,
                              CK_BYTE* /*pEncryptedPart*/, CK_U32* /*pulEncryptedPartLen*/)
{
    P11_BEGIN(frame, "C_DigestEncryptUpdate",
              "C_DigestEncryptUpdate()->begin, [in]hSession: 0x%08X",
              static_cast<unsigned>(hSession));
    return frame.Return(CKR_FUNCTION_NOT_SUPPORTED);
}

CK_RV32 C_DecryptDigestUpdate(CK_U32 hSession, CK_BYTE* /*pEncryptedPart*/,
                              CK_U32 /*ulEncryptedPartLen*/, CK_BYTE* /*pPart*/,
                              CK_U32* /*pulPartLen*/)
{
    P11_BEGIN(frame, "C_DecryptDigestUpdate",
              "C_DecryptDigestUpdate()->begin, [in]hSession: 0x%08X",
              static_cast<unsigned>(hSession));
    return frame.Return(CKR_FUNCTION_NOT_SUPPORTED);
}

CK_RV32 C_SignEncryptUpdate(CK_U32 hSession, CK_BYTE* /*pPart*/, CK_U32 /*ulPartLen*/,
                            CK_BYTE* /*pEncryptedPart*/, CK_U32* /*pulEncryptedPartLen*/)
{
    // This one writes its begin trace at the error level.
    TRACE(LOG_ERROR, "C_SignEncryptUpdate()->begin, [in]hSession: 0x%08X",
          static_cast<unsigned>(hSession));
    P11Frame frame("C_SignEncryptUpdate", __FILE__, __LINE__);
    return frame.Return(CKR_FUNCTION_NOT_SUPPORTED);
}

CK_RV32 C_DecryptVerifyUpdate(CK_U32 hSession, CK_BYTE* /*pEncryptedPart*/,
                              CK_U32 /*ulEncryptedPartLen*/, CK_BYTE* /*pPart*/,
                              CK_U32* /*pulPartLen*/)
{
    P11_BEGIN(frame, "C_DecryptVerifyUpdate",
              "C_DecryptVerifyUpdate()->begin, [in]hSession: 0x%08X",
              static_cast<unsigned>(hSession));
    return frame.Return(CKR_FUNCTION_NOT_SUPPORTED);
}

}  // namespace p11
