// Internal forms of the Cryptoki types. Behind the exported interface every
// CK_ULONG-valued quantity (results, handles, slot IDs, flags, lengths,
// attribute types and CK_ULONG attribute values) is 32 bits wide, exactly as
// stored on the token and in trace records. Only the boundary module
// (source/abi/) sees the native CK_ULONG of <p11-kit/pkcs11.h> and converts.
// The CKR_*, CKA_*, CKM_*, CKO_*, CKK_*, CKF_* constants of the standard header
// are used as they are: every one of them fits in 32 bits.
#pragma once

#include <p11-kit/pkcs11.h>

#include <cstdint>

using CK_U32 = uint32_t;   // internal CK_ULONG
using CK_RV32 = uint32_t;  // internal CK_RV

// Internal CK_ATTRIBUTE: type and length 32 bits; CK_ULONG values inside
// pValue are 4 bytes, little-endian.
struct CK_ATTRIBUTE32 {
    CK_U32 type;
    void* pValue;
    CK_U32 ulValueLen;
};

// Internal CK_MECHANISM.
struct CK_MECHANISM32 {
    CK_U32 mechanism;
    void* pParameter;
    CK_U32 ulParameterLen;
};

// The internal stand-in for CK_UNAVAILABLE_INFORMATION; the boundary hands it
// out as the native CK_UNAVAILABLE_INFORMATION.
constexpr CK_U32 CK_UNAVAILABLE_INFORMATION32 = 0xFFFFFFFFu;
