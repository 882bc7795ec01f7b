// Settings of the token access library fixed when it is built.
#pragma once

#include <cstdint>

// Bytes mixed into the random generator at start-up. The generator is seeded
// by the operating system; these bytes only add input and carry no entropy
// credit, so their being public costs nothing.
inline constexpr uint8_t kPklibExtraSeed[] = {
    0x54, 0x61, 0x6C, 0x76, 0x6F, 0x2D, 0x50, 0x4B, 0x4C, 0x69, 0x62, 0x2D,
    0x73, 0x65, 0x65, 0x64, 0x2D, 0x35, 0x2E, 0x32, 0x2E, 0x38, 0x2E, 0x31,
    0x35, 0x00, 0xA5, 0x5A, 0xC3, 0x3C, 0x96, 0x69,
};

// File name of the device library, looked up in the directory of the module
// that holds this library (never through the search path).
#ifndef TALVO_DEVICE_LIBRARY_FILE
#define TALVO_DEVICE_LIBRARY_FILE "TalvoAPI_vurn.so"
#endif
inline constexpr const char kPklibDeviceLibraryFile[] = TALVO_DEVICE_LIBRARY_FILE;

// The device library's answer "no such file or container": the one answer
// the object store takes as absent. Any other failure of an open, read or
// delete says nothing about what is there, so a device library that says
// "not found" with another code needs this set to it.
#ifndef TALVO_DEVICE_NOT_FOUND_CODE
#define TALVO_DEVICE_NOT_FOUND_CODE 0xC0450020u
#endif
inline constexpr uint32_t kDevErrNotFound = TALVO_DEVICE_NOT_FOUND_CODE;

// Where new keys and certificates go. Container mode 0: the object's
// CKA_LABEL names the container and key spec; 1: the container whose key
// matches the new object's (a new one named by a fresh UUID when none
// does). Any other value makes every placement fail.
inline constexpr uint32_t kPklibContainerMode = 0;
// How container mode 1 picks a key spec: 0 always key spec 1; 1 by usage
// attributes, certificate key usage and key matching; 2 by the first byte
// of CKA_ID. Without effect in container mode 0.
inline constexpr uint32_t kPklibKeySpecMode = 1;
