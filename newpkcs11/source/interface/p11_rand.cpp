// Random numbers: C_SeedRandom (accepted and ignored: the token's generator
// takes no seed) and C_GenerateRandom (from the token).
#include "newpkcs11/p11_frame.h"
#include "newpkcs11/source/interface/p11_entry.h"
#include "pklib/source/pklib_token.h"

namespace p11 {

CK_RV32 C_SeedRandom(CK_U32 hSession, CK_BYTE* pSeed, CK_U32 ulSeedLen) {
    P11_BEGIN(frame, "C_SeedRandom", "C_SeedRandom()->begin, [in]hSession: 0x%08X",
              static_cast<unsigned>(hSession));
    if (hSession == 0) {
        return frame.Return(CKR_SESSION_HANDLE_INVALID);
    }
    if (CK_RV32 rv = frame.CheckInitialized()) {
        return rv;
    }
    if (pSeed == nullptr && ulSeedLen != 0) {
        return frame.Return(CKR_ARGUMENTS_BAD);
    }
    // The seed itself is not used, but the session must exist.
    if (CK_RV32 rv = frame.LockMutex()) {
        return rv;
    }
    if (CK_RV32 rv = frame.FindSession(hSession)) {
        return rv;
    }
    return frame.Return(CKR_OK);
}

CK_RV32 C_GenerateRandom(CK_U32 hSession, CK_BYTE* pRandomData, CK_U32 ulRandomLen) {
    P11_BEGIN(frame, "C_GenerateRandom", "C_GenerateRandom()->begin, [in]hSession: 0x%08X",
              static_cast<unsigned>(hSession));
    if (hSession == 0) {
        return frame.Return(CKR_SESSION_HANDLE_INVALID);
    }
    if (pRandomData == nullptr) {
        return frame.Return(CKR_ARGUMENTS_BAD);
    }
    if (CK_RV32 rv = frame.CheckInitialized()) {
        return rv;
    }
    if (CK_RV32 rv = frame.LockSession(hSession)) {
        return rv;
    }
    return frame.Return(PKLib_GenerateRandom(frame.SlotId(), pRandomData, ulRandomLen));
}

}  // namespace p11
