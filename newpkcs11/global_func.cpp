/*
 * Helpers for the Cryptoki entry points: they trace mechanisms and templates, create mutexes and
 * UUID text, and recognise two host programs by file name. The template trace asks a filter about
 * each attribute type before it dumps a value. The host check stores its answer in global flags
 * that are set but not reset here.
 */
#include "newpkcs11/global_func.h"

#include "logger/source/Log.h"
#include "newpkcs11/source/host_flags.h"

#include <strings.h>

#include <cstring>
#include <new>
#include <string>

namespace {

// Attributes whose values may be secret key material, and vendor-defined
// ones whose contents nobody here knows: the dump shows only their type and
// length.
bool MayHoldKeyMaterial(CK_U32 type)
{
    // The range runs from 0x123 to 0x128, so it takes in the private exponent, both primes, both
    // prime exponents and the coefficient. The modulus, 0x120, lies below it and is dumped.
    return type == CKA_VALUE || (type >= CKA_PRIVATE_EXPONENT && type <= CKA_COEFFICIENT) ||
           type >= CKA_VENDOR_DEFINED;
}

}  // namespace

void P11_TraceMechanism(const char* name, const CK_MECHANISM32* pMechanism)
{
    if (pMechanism == nullptr)
        return;
    TRACE(LOG_INFO, "%s, mechanism: %ld, pMechanism->ulParameterLen: %ld",
          name != nullptr ? name : "NULL", static_cast<long>(pMechanism->mechanism),
          static_cast<long>(pMechanism->ulParameterLen));
    if (pMechanism->pParameter != nullptr)
        TRACE_HEX(LOG_INFO, static_cast<const uint8_t*>(pMechanism->pParameter),
                  pMechanism->ulParameterLen);
}

void P11_TraceTemplate(const CK_ATTRIBUTE32* pTemplate, CK_U32 count)
{
    if (pTemplate == nullptr)
        return;
    TRACE(LOG_DUMP, "------pTemplate begin, Count: %ld-------", static_cast<long>(count));
    for (CK_U32 i = 0; i < count; ++i) {
        const CK_ATTRIBUTE32& a = pTemplate[i];
        // This length is a marker for an attribute that could not be returned, not a byte count;
        // dumping with it would read far past the value. The index still advances, so the traced
        // numbers can have gaps.
        if (a.ulValueLen == CK_UNAVAILABLE_INFORMATION32)
            continue;
        TRACE(LOG_DUMP, "Number: %ld, attr type: 0x%08X, attr Len: %ld", static_cast<long>(i),
              static_cast<unsigned>(a.type), static_cast<long>(a.ulValueLen));
        if (!MayHoldKeyMaterial(a.type))
            TRACE_HEX(LOG_DUMP, static_cast<const uint8_t*>(a.pValue), a.ulValueLen);
    }
    TRACE(LOG_DUMP, "----------pTemplate end----------");
}

// The non-throwing form turns a failed allocation into NULL, which callers test, instead of an
// exception.
plat::RecursiveMutex* P11_CreateMutex() { return new (std::nothrow) plat::RecursiveMutex(); }

void P11_CloseHandle(plat::RecursiveMutex* mutex) { delete mutex; }

void P11_MakeUuidString(char* out)
{
    if (out == nullptr)
        return;
    const std::string uuid = plat::MakeUuidV4();
    // The extra byte copies the terminating NUL: 36 characters make 37 bytes.
    std::memcpy(out, uuid.c_str(), uuid.size() + 1);
}

void P11_CheckHostName(const char* baseName)
{
    if (baseName == nullptr || baseName[0] == '\0')
        return;
    if (strcasecmp(baseName, "netscape.exe") == 0)
        g_hostIsNetscape = 1;
    else if (strcasecmp(baseName, "netscp.exe") == 0)
        g_hostIsNetscp = 1;
}

void P11_CheckHostProcess() { P11_CheckHostName(plat::ExecutableBaseName().c_str()); }

const char* P11_GetManufacturerId() { return "Talvo Technology"; }

const char* P11_GetLibraryDescription() { return "Talvo PKCS#11 Module"; }
