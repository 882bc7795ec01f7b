// Places of the seven operation contexts of a session. The mechanism engine
// gives them their full fields and replaces MechCtx_Clear (this header and
// sess_context_stub.cpp go when it lands); the session code needs only that
// a zeroed context is inactive and that MechCtx_Clear ends an operation.
#pragma once

#include "newpkcs11/source/p11_types.h"

#include <cstdint>

// Operation kinds.
constexpr CK_U32 kOpEncrypt = 1;
constexpr CK_U32 kOpDecrypt = 2;
constexpr CK_U32 kOpSign = 5;
constexpr CK_U32 kOpVerify = 6;
constexpr CK_U32 kOpDigest = 13;

struct CipherContext {
    CK_U32 keyHandle;
    CK_MECHANISM32 mechanism;
    uint8_t updated;
    uint8_t active;
};

struct DigestContext {
    CK_MECHANISM32 mechanism;
    uint8_t updated;
    uint8_t active;
};

struct SignContext {
    DigestContext digest;
    CK_U32 keyHandle;
    CK_MECHANISM32 mechanism;
    uint8_t updated;
    uint8_t active;
};

// Ends the operation held in context (a CipherContext for kinds 1 and 2, a
// DigestContext for 13, a SignContext for 5 and 6). Callers ignore the result.
CK_RV32 MechCtx_Clear(void* context, CK_U32 kind);
