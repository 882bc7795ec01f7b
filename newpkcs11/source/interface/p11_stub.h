// The answer of an entry point that is not built yet: the initialisation
// test of the frame, then CKR_FUNCTION_NOT_SUPPORTED.
#pragma once

#include "newpkcs11/p11_frame.h"

inline CK_RV32 P11_StubResult(P11Frame& frame)
{
    if (CK_RV32 rv = frame.CheckInitialized())
        return rv;
    return frame.Return(CKR_FUNCTION_NOT_SUPPORTED);
}
