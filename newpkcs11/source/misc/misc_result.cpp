/*
 * Turns failure codes from the lower layers into Cryptoki results, keeping no state of its own.
 * ConvertCryptLibErr looks a code up in a sorted table but lets PIN status words through.
 * P11_ConvertPinError then maps those and notes a wrong PIN in the session.
 */
#include "newpkcs11/source/misc/misc_result.h"

#include "newpkcs11/source/session/sess_session.h"

#include <algorithm>
#include <iterator>

namespace {

struct CodeMapping {
    CK_U32 code;
    CK_RV32 rv;
};

// Sorted by code: searched with lower_bound.
constexpr CodeMapping kMappedCodes[] = {
    {0x80C16982u, CKR_KEY_NEEDED},
    {0x80C16A84u, CKR_DEVICE_MEMORY},
    {0xC0450001u, CKR_CRYPTOKI_NOT_INITIALIZED},
    {0xC0450003u, CKR_TOKEN_NOT_RECOGNIZED},
    {0xC0450004u, CKR_SESSION_HANDLE_INVALID},
    {0xC0450008u, CKR_MECHANISM_PARAM_INVALID},
    {0xC0450009u, CKR_SLOT_ID_INVALID},
    {0xC0450010u, kCkrVendorDevice10},
    {0xC0450012u, CKR_BUFFER_TOO_SMALL},
    {0xC0450033u, CKR_DEVICE_MEMORY},
};

constexpr bool SortedByCode()
{
    for (size_t i = 1; i < std::size(kMappedCodes); ++i)
        if (kMappedCodes[i - 1].code >= kMappedCodes[i].code)
            return false;
    return true;
}
// A new row must keep the codes strictly rising; one out of order or doubled stops the build
// instead of making the binary search miss rows.
static_assert(SortedByCode());

bool IsPinStatusWord(CK_U32 code)
{
    return code == kSwPinBlocked || (code >= kSwPinWrongFirst && code <= kSwPinWrongLast);
}

}  // namespace

CK_RV32 ConvertCryptLibErr(CK_U32 code)
{
    if ((code & 0x80000000u) == 0)
        return code;
    if (IsPinStatusWord(code))
        return code;
    const auto* it = std::lower_bound(
        std::begin(kMappedCodes), std::end(kMappedCodes), code,
        [](const CodeMapping& m, CK_U32 c) { return m.code < c; });
    // The search yields the first row not below the code, so equality still has to be tested:
    // 0xC0450002 lands on the 0xC0450003 row and ends as CKR_FUNCTION_FAILED.
    if (it != std::end(kMappedCodes) && it->code == code)
        return it->rv;
    return CKR_FUNCTION_FAILED;
}

CK_RV32 P11_ConvertPinError(SessionRecord* session, CK_U32 code)
{
    // The first wrong-PIN word means zero tries left, so it counts as locked and leaves
    // deviceError alone; 0x80C163C3 goes on to the next test.
    if (code == kSwPinBlocked || code == kSwPinWrongFirst)
        return CKR_PIN_LOCKED;
    if (code > kSwPinWrongFirst && code <= kSwPinWrongLast) {
        if (session != nullptr)
            session->deviceError = code;
        return CKR_PIN_INCORRECT;
    }
    return code;
}
