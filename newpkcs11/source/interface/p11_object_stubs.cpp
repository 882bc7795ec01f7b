// Objects: not built yet. Every entry point follows the call frame and
// answers CKR_FUNCTION_NOT_SUPPORTED; the family's own file replaces this one.

#include "newpkcs11/p11_frame.h"
#include "newpkcs11/source/interface/p11_entry.h"
#include "newpkcs11/source/interface/p11_stub.h"

namespace p11 {

// Has the same name and signature as the function in p11_object.cpp, as do the others below, so a
// program can link only one of the two files. Parameters that are not traced are left unnamed,
// which avoids unused parameter warnings and means that no template or output pointer is touched
// here.
CK_RV32 C_CreateObject(CK_U32 hSession, CK_ATTRIBUTE32* /*pTemplate*/, CK_U32 /*ulCount*/,
                       CK_U32* /*phObject*/)
{
    // Must come first, as it declares the frame that P11_StubResult takes.
    P11_BEGIN(frame, "C_CreateObject", "C_CreateObject()->begin, [in]hSession: 0x%08X",
              static_cast<unsigned>(hSession));
    return P11_StubResult(frame);
}

// Both handles keep their names because the begin trace prints them.
CK_RV32 C_CopyObject(CK_U32 hSession, CK_U32 hObject, CK_ATTRIBUTE32* /*pTemplate*/,
                     CK_U32 /*ulCount*/, CK_U32* /*phNewObject*/)
{
    P11_BEGIN(frame, "C_CopyObject",
              "C_CopyObject()->begin, [in]hSession: 0x%08X, [in]hObject: 0x%08X",
              static_cast<unsigned>(hSession), static_cast<unsigned>(hObject));
    return P11_StubResult(frame);
}

CK_RV32 C_DestroyObject(CK_U32 hSession, CK_U32 hObject)
{
    P11_BEGIN(frame, "C_DestroyObject",
              "C_DestroyObject()->begin, [in]hSession: 0x%08X, [in]hObject: 0x%08X",
              static_cast<unsigned>(hSession), static_cast<unsigned>(hObject));
    return P11_StubResult(frame);
}

// The size place is not written, so a caller must look at the return value before reading it.
CK_RV32 C_GetObjectSize(CK_U32 hSession, CK_U32 hObject, CK_U32* /*pulSize*/)
{
    P11_BEGIN(frame, "C_GetObjectSize",
              "C_GetObjectSize()->begin, [in]hSession: 0x%08X, [in]hObject: 0x%08X",
              static_cast<unsigned>(hSession), static_cast<unsigned>(hObject));
    return P11_StubResult(frame);
}

// The template comes back as the caller passed it, with no lengths or values filled in.
CK_RV32 C_GetAttributeValue(CK_U32 hSession, CK_U32 hObject, CK_ATTRIBUTE32* /*pTemplate*/,
                            CK_U32 /*ulCount*/)
{
    P11_BEGIN(frame, "C_GetAttributeValue",
              "C_GetAttributeValue()->begin, [in]hSession: 0x%08X, [in]hObject: 0x%08X",
              static_cast<unsigned>(hSession), static_cast<unsigned>(hObject));
    return P11_StubResult(frame);
}

CK_RV32 C_SetAttributeValue(CK_U32 hSession, CK_U32 hObject, CK_ATTRIBUTE32* /*pTemplate*/,
                            CK_U32 /*ulCount*/)
{
    P11_BEGIN(frame, "C_SetAttributeValue",
              "C_SetAttributeValue()->begin, [in]hSession: 0x%08X, [in]hObject: 0x%08X",
              static_cast<unsigned>(hSession), static_cast<unsigned>(hObject));
    return P11_StubResult(frame);
}

// No find state is set up, so there is no search to continue or to end.
CK_RV32 C_FindObjectsInit(CK_U32 hSession, CK_ATTRIBUTE32* /*pTemplate*/, CK_U32 /*ulCount*/)
{
    P11_BEGIN(frame, "C_FindObjectsInit", "C_FindObjectsInit()->begin, [in]hSession: 0x%08X",
              static_cast<unsigned>(hSession));
    return P11_StubResult(frame);
}

// The count place stays unwritten, so it must not be read as zero results.
CK_RV32 C_FindObjects(CK_U32 hSession, CK_U32* /*phObject*/, CK_U32 ulMaxObjectCount,
                      CK_U32* /*pulObjectCount*/)
{
    // The casts make the variadic arguments match %08X and %ld, whatever type CK_U32 stands for.
    P11_BEGIN(frame, "C_FindObjects",
              "C_FindObjects()->begin, [in]hSession: 0x%08X, [in]ulMaxObjectCount: %ld",
              static_cast<unsigned>(hSession), static_cast<long>(ulMaxObjectCount));
    return P11_StubResult(frame);
}

// Needs no earlier C_FindObjectsInit: the answer does not depend on a search being active.
CK_RV32 C_FindObjectsFinal(CK_U32 hSession)
{
    P11_BEGIN(frame, "C_FindObjectsFinal", "C_FindObjectsFinal()->begin, [in]hSession: 0x%08X",
              static_cast<unsigned>(hSession));
    return P11_StubResult(frame);
}

}  // namespace p11
