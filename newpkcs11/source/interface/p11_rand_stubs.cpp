// Random numbers: not built yet. Every entry point follows the call frame and
// answers CKR_FUNCTION_NOT_SUPPORTED; the family's own file replaces this one.

#include "newpkcs11/p11_frame.h"
#include "newpkcs11/source/interface/p11_entry.h"
#include "newpkcs11/source/interface/p11_stub.h"

namespace p11 {

CK_RV32 C_SeedRandom(CK_U32 hSession, CK_BYTE* /*pSeed*/, CK_U32 /*ulSeedLen*/)
{
    P11_BEGIN(frame, "C_SeedRandom", "C_SeedRandom()->begin, [in]hSession: 0x%08X",
              static_cast<unsigned>(hSession));
    return P11_StubResult(frame);
}

CK_RV32 C_GenerateRandom(CK_U32 hSession, CK_BYTE* /*pRandomData*/, CK_U32 /*ulRandomLen*/)
{
    P11_BEGIN(frame, "C_GenerateRandom", "C_GenerateRandom()->begin, [in]hSession: 0x%08X",
              static_cast<unsigned>(hSession));
    return P11_StubResult(frame);
}

}  // namespace p11
