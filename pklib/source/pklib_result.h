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

// The handle names no object: none was given under it, or the object it
// was given for is gone (destroyed here or by another process, or replaced
// by another object in its place). It is CKR_OBJECT_HANDLE_INVALID, which
// ConvertCryptLibErr passes unchanged.
constexpr uint32_t PKLIB_NO_OBJECT = 0x82u;

// What the token holds for the object is not what this library writes (a
// list that is not well formed): the object cannot be read, and is left
// alone rather than taken for absent. It is CKR_DEVICE_ERROR, which
// ConvertCryptLibErr passes unchanged.
constexpr uint32_t PKLIB_DAMAGED = 0x30u;

// A failure without a code of its own (library not bound, no token, ...).
constexpr uint32_t PKLIB_FAILURE = 0xFFFFFFFFu;
// PollSlotEvent / PKLib_WaitForSlotEvent: nothing pending.
constexpr uint32_t PKLIB_NO_EVENT = 8;
