// Result codes of the token access library. Its entry points hand them out
// only after ConvertCryptLibErr, which makes every one CKR_FUNCTION_FAILED;
// raw they are seen inside the library, in its traces and from the few
// functions documented as returning raw codes.
#pragma once

#include <cstdint>

constexpr uint32_t PKLIB_ERR_NO_MEMORY = 0x80600D01u;        // heap buffer not had
constexpr uint32_t PKLIB_ERR_BAD_ARGUMENT = 0x80600D02u;     // bad mode, slot ID, object
constexpr uint32_t PKLIB_ERR_TEMPLATE_SMALL = 0x80600D12u;   // caller's template buffer
constexpr uint32_t PKLIB_ERR_ATTR_MISSING = 0x80600D13u;     // attribute or key material
constexpr uint32_t PKLIB_ERR_NOT_RSA = 0x80600D18u;          // certificate key not RSA
constexpr uint32_t PKLIB_ERR_NOT_IN_CONTAINER = 0x80600D19u; // key or certificate absent
constexpr uint32_t PKLIB_ERR_HANDLE_ZERO = 0x80600D1Au;      // object handle 0
constexpr uint32_t PKLIB_ERR_TEXT_TOO_LONG = 0x80600D1Bu;    // a label too long
constexpr uint32_t PKLIB_ERR_MUTEX = 0x80600D21u;            // own mutex not created
constexpr uint32_t PKLIB_ERR_EXISTS = 0x80600D41u;           // object exists already

// A failure without a code of its own (library not bound, no token, ...).
constexpr uint32_t PKLIB_FAILURE = 0xFFFFFFFFu;
// PollSlotEvent / PKLib_WaitForSlotEvent: nothing pending.
constexpr uint32_t PKLIB_NO_EVENT = 8;
