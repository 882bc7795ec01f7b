// Conversion of the lower layers' failure codes into CK_RV values.
//
// Below the Cryptoki interface three kinds of codes arise: the token access
// library's own codes (0x80600Dxx), the device library's codes (0xC045xxxx)
// and smart-card status words carried as 0x80C1 followed by the two status
// bytes. PIN status words pass ConvertCryptLibErr unchanged, so that the PIN
// entry points can map them with P11_ConvertPinError.
#pragma once

#include "newpkcs11/source/p11_types.h"

struct SessionRecord;

// Status words as the device reports them.
constexpr CK_U32 kSwPinBlocked = 0x80C16983u;     // 6983: PIN blocked
constexpr CK_U32 kSwPinWrongFirst = 0x80C163C0u;  // 63C0..63CF: wrong, x tries left
constexpr CK_U32 kSwPinWrongLast = 0x80C163CFu;
constexpr CK_U32 kSwSecurityStatus = 0x80C16982u;  // 6982
constexpr CK_U32 kSwFileFull = 0x80C16A84u;        // 6A84
// A vendor-defined CK_RV handed to the application unchanged.
constexpr CK_RV32 kCkrVendorDevice10 = 0x80601C00u;

// Any code -> CK_RV: bit 31 clear passes, PIN status words pass, a few
// device codes are mapped, everything else becomes CKR_FUNCTION_FAILED.
CK_RV32 ConvertCryptLibErr(CK_U32 code);

// PIN status words -> CKR_PIN_LOCKED / CKR_PIN_INCORRECT. A wrong PIN with
// tries left is recorded in the session's device-error word (session may be
// NULL). Other codes come back unchanged.
CK_RV32 P11_ConvertPinError(SessionRecord* session, CK_U32 code);
