// Encryption and decryption: not built yet. Every entry point follows the call frame and
// answers CKR_FUNCTION_NOT_SUPPORTED; the family's own file replaces this one.

#include "newpkcs11/p11_frame.h"
#include "newpkcs11/source/interface/p11_entry.h"
#include "newpkcs11/source/interface/p11_stub.h"

namespace p11 {

// These functions have the same names, namespace and parameter types as those in p11_encdec.cpp,
// so a program can link only one of the two files.
CK_RV32 C_EncryptInit(CK_U32 hSession, CK_MECHANISM32* /*pMechanism*/, CK_U32 hKey)
{
    P11_BEGIN(frame, "C_EncryptInit",
              "C_EncryptInit()->begin, [in]hSession: 0x%08X, [in]hKey: 0x%08X",
              static_cast<unsigned>(hSession), static_cast<unsigned>(hKey));
    // The stub result is given the frame alone, so no argument can influence the answer: a zero
    // session or key handle is not reported as such.
    return P11_StubResult(frame);
}

// The pointers are left unnamed because nothing reads or writes through them; the session and the
// length are named for the trace only.
CK_RV32 C_Encrypt(CK_U32 hSession, CK_BYTE* /*pData*/, CK_U32 ulDataLen,
                  CK_BYTE* /*pEncryptedData*/, CK_U32* /*pulEncryptedDataLen*/)
{
    P11_BEGIN(frame, "C_Encrypt", "C_Encrypt()->begin, [in]hSession: 0x%08X, [in]ulDataLen: %ld",
              static_cast<unsigned>(hSession), static_cast<long>(ulDataLen));
    return P11_StubResult(frame);
}

CK_RV32 C_EncryptUpdate(CK_U32 hSession, CK_BYTE* /*pPart*/, CK_U32 ulPartLen,
                        CK_BYTE* /*pEncryptedPart*/, CK_U32* /*pulEncryptedPartLen*/)
{
    P11_BEGIN(frame, "C_EncryptUpdate",
              "C_EncryptUpdate()->begin, [in]hSession: 0x%08X, [in]ulPartLen: %ld",
              static_cast<unsigned>(hSession), static_cast<long>(ulPartLen));
    return P11_StubResult(frame);
}

// The caller's length is never written, so a length query gets no size from this function.
CK_RV32 C_EncryptFinal(CK_U32 hSession, CK_BYTE* /*pLastEncryptedPart*/,
                       CK_U32* /*pulLastEncryptedPartLen*/)
{
    P11_BEGIN(frame, "C_EncryptFinal", "C_EncryptFinal()->begin, [in]hSession: 0x%08X",
              static_cast<unsigned>(hSession));
    return P11_StubResult(frame);
}

// No operation is started on the session, and the mechanism is not even traced.
CK_RV32 C_DecryptInit(CK_U32 hSession, CK_MECHANISM32* /*pMechanism*/, CK_U32 hKey)
{
    P11_BEGIN(frame, "C_DecryptInit",
              "C_DecryptInit()->begin, [in]hSession: 0x%08X, [in]hKey: 0x%08X",
              static_cast<unsigned>(hSession), static_cast<unsigned>(hKey));
    return P11_StubResult(frame);
}

// Null pointers are accepted without a CKR_ARGUMENTS_BAD, unlike in the working C_Decrypt.
CK_RV32 C_Decrypt(CK_U32 hSession, CK_BYTE* /*pEncryptedData*/, CK_U32 ulEncryptedDataLen,
                  CK_BYTE* /*pData*/, CK_U32* /*pulDataLen*/)
{
    P11_BEGIN(frame, "C_Decrypt",
              "C_Decrypt()->begin, [in]hSession: 0x%08X, [in]ulEncryptedDataLen: %ld",
              static_cast<unsigned>(hSession), static_cast<long>(ulEncryptedDataLen));
    return P11_StubResult(frame);
}

CK_RV32 C_DecryptUpdate(CK_U32 hSession, CK_BYTE* /*pEncryptedPart*/, CK_U32 ulEncryptedPartLen,
                        CK_BYTE* /*pPart*/, CK_U32* /*pulPartLen*/)
{
    P11_BEGIN(frame, "C_DecryptUpdate",
              "C_DecryptUpdate()->begin, [in]hSession: 0x%08X, [in]ulEncryptedPartLen: %ld",
              static_cast<unsigned>(hSession), static_cast<long>(ulEncryptedPartLen));
    return P11_StubResult(frame);
}

// No session is locked here and no operation object is built, so this function itself ends nothing
// on the session.
CK_RV32 C_DecryptFinal(CK_U32 hSession, CK_BYTE* /*pLastPart*/, CK_U32* /*pulLastPartLen*/)
{
    P11_BEGIN(frame, "C_DecryptFinal", "C_DecryptFinal()->begin, [in]hSession: 0x%08X",
              static_cast<unsigned>(hSession));
    return P11_StubResult(frame);
}

}  // namespace p11
