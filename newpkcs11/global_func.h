// Small shared helpers of the Cryptoki layer: the mechanism and template
// traces, mutex creation, UUID text, the host-process check and the two
// constant texts of CK_INFO.
#pragma once

#include "newpkcs11/source/p11_types.h"
#include "platform/platform.h"

#include <cstdint>

// Level 1 "%s, mechanism: %ld, pMechanism->ulParameterLen: %ld" and a hex
// dump of the parameter; nothing for a NULL mechanism.
void P11_TraceMechanism(const char* name, const CK_MECHANISM32* pMechanism);
// Level 2 dump of a template. Values that can carry key material (CKA_VALUE
// and the RSA private components) and vendor-defined values (types from
// CKA_VENDOR_DEFINED) are never dumped, only their type and length.
void P11_TraceTemplate(const CK_ATTRIBUTE32* pTemplate, CK_U32 count);

// A process-private recursive mutex, never shared with another process and
// never inherited; NULL when none could be made. Close with P11_CloseHandle.
plat::RecursiveMutex* P11_CreateMutex();
void P11_CloseHandle(plat::RecursiveMutex* mutex);

// A fresh random UUID as 36 lower-case characters and a NUL (out: >= 37 bytes).
void P11_MakeUuidString(char* out);

// Sets g_hostIsNetscape / g_hostIsNetscp from the executable's file name
// (compared ignoring case); never clears them.
void P11_CheckHostProcess();
// The same for a given file name (without directory).
void P11_CheckHostName(const char* baseName);

const char* P11_GetManufacturerId();      // "Talvo Technology"
const char* P11_GetLibraryDescription();  // "Talvo PKCS#11 Module"
