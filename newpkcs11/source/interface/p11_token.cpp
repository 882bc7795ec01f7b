// Token information and initialisation: C_GetTokenInfo, C_InitToken and the
// non-standard C_SetTokenInfo. The facts come from the token access library;
// this layer adds the session counts, the memory split and the clock.
#include "newpkcs11/source/interface/p11_token.h"

#include <cstring>
#include <ctime>
#include <memory>
#include <new>

#include "newpkcs11/p11_frame.h"
#include "newpkcs11/source/interface/p11_entry.h"
#include "newpkcs11/source/misc/misc_result.h"
#include "newpkcs11/source/session/sess_pin.h"
#include "newpkcs11/source/session/sess_slot.h"
#include "pklib/source/pklib_token.h"

namespace {

constexpr CK_U32 kMaxPinLen = PIN_CACHE_MAX_PIN;
constexpr CK_U32 kMaxSessions = 0xFFFF;

CK_VERSION VersionOf(uint16_t word) {
    return CK_VERSION{static_cast<CK_BYTE>(word >> 8), static_cast<CK_BYTE>(word & 0xFF)};
}

// A heap copy of the SO PIN for the initialisation request, wiped when freed.
class PinCopy {
public:
    PinCopy(const CK_UTF8CHAR* pin, CK_U32 length)
        : m_data(new (std::nothrow) uint8_t[length == 0 ? 1 : length]), m_length(length) {
        if (m_data && length != 0) {
            std::memcpy(m_data.get(), pin, length);
        }
    }
    ~PinCopy() {
        if (m_data) {
            PinCache_Wipe(m_data.get(), m_length);
        }
    }
    PinCopy(const PinCopy&) = delete;
    PinCopy& operator=(const PinCopy&) = delete;
    bool Ok() const { return static_cast<bool>(m_data); }
    const uint8_t* Data() const { return m_data.get(); }

private:
    std::unique_ptr<uint8_t[]> m_data;
    CK_U32 m_length;
};

}  // namespace

void P11_FillTokenInfo(const PklibTokenInfo& record, CK_U32 sessionCount, CK_U32 rwSessionCount,
                       const std::tm& localTime, CK_TOKEN_INFO32* info) {
    std::memset(info, ' ', sizeof *info);
    std::memcpy(info->label, record.label, sizeof info->label);
    std::memcpy(info->manufacturerID, record.manufacturer, sizeof info->manufacturerID);
    std::memcpy(info->model, record.manufacturer, sizeof info->model);
    std::memcpy(info->serialNumber, record.serial, sizeof info->serialNumber);
    info->flags = record.flags;
    info->ulMaxSessionCount = kMaxSessions;
    info->ulSessionCount = sessionCount;
    info->ulMaxRwSessionCount = kMaxSessions;
    info->ulRwSessionCount = rwSessionCount;
    info->ulMaxPinLen = record.maxPinLen;
    info->ulMinPinLen = record.minPinLen;
    info->ulTotalPublicMemory = record.totalMemory / 2;
    info->ulFreePublicMemory = record.freeMemory / 2;
    info->ulTotalPrivateMemory = record.totalMemory - record.totalMemory / 2;
    info->ulFreePrivateMemory = record.freeMemory - record.freeMemory / 2;
    info->hardwareVersion = VersionOf(record.hardwareVersion);
    info->firmwareVersion = VersionOf(record.firmwareVersion);
    // Local time, not UTC: 14 digits and two NUL bytes.
    char text[32] = {};
    if (std::strftime(text, sizeof text, "%Y%m%d%H%M%S", &localTime) != 14) {
        std::memcpy(text, "00000000000000", 14);
    }
    std::memcpy(info->utcTime, text, 14);
    info->utcTime[14] = 0;
    info->utcTime[15] = 0;
}

namespace p11 {

CK_RV32 C_GetTokenInfo(CK_U32 slotID, CK_TOKEN_INFO32* pInfo) {
    P11_BEGIN(frame, "C_GetTokenInfo", "C_GetTokenInfo()->begin, [in]slotID: %ld",
              static_cast<long>(slotID));
    if (pInfo == nullptr) {
        return frame.Fail(CKR_ARGUMENTS_BAD, "pInfo being null");
    }
    if (CK_RV32 rv = frame.CheckInitialized()) {
        return rv;
    }
    if (CK_RV32 rv = frame.LockMutex()) {
        return rv;
    }
    SlotEntry* entry = nullptr;
    if (CK_RV32 rv = P11_GetSlotEntry(slotID, &entry, nullptr)) {
        return frame.Return(rv);
    }
    PklibTokenInfo record{};
    if (CK_RV32 rv = PKLib_GetTokenInfo(slotID, &record)) {
        return frame.Return(rv);
    }
    CK_U32 rw = 0;
    CK_U32 total = 0;
    Slot_CountSessions(entry, &rw, &total);
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    P11_FillTokenInfo(record, total, rw, local, pInfo);
    return frame.Return(CKR_OK);
}

CK_RV32 C_InitToken(CK_U32 slotID, CK_UTF8CHAR* pPin, CK_U32 ulPinLen, CK_UTF8CHAR* pLabel) {
    P11_BEGIN(frame, "C_InitToken", "C_InitToken()->begin, [in]slotID: %ld",
              static_cast<long>(slotID));
    if (pLabel == nullptr || ulPinLen > kMaxPinLen || (pPin == nullptr && ulPinLen != 0)) {
        frame.SkipEndTrace();
        return frame.Return(CKR_ARGUMENTS_BAD);
    }
    if (CK_RV32 rv = frame.CheckInitialized()) {
        return rv;
    }
    if (CK_RV32 rv = frame.LockMutex()) {
        return rv;
    }
    SlotEntry* entry = nullptr;
    if (CK_RV32 rv = P11_GetSlotEntry(slotID, &entry, nullptr)) {
        return frame.Return(rv);
    }
    // The application and everything in it are made anew: a session open on
    // the slot would be left on (and logged in to) one that is gone.
    if (!entry->sessions.empty()) {
        return frame.Fail(CKR_SESSION_EXISTS, "Session exists");
    }
    const PinCopy pin(pPin, ulPinLen);
    if (!pin.Ok()) {
        return frame.Return(CKR_HOST_MEMORY);
    }
    PklibInitTokenArgs args{};
    args.soPin = pin.Data();
    args.soPinLen = static_cast<uint8_t>(ulPinLen);
    args.userPin = nullptr;
    args.userPinLen = 0;
    std::memcpy(args.label, pLabel, sizeof args.label);
    const CK_RV32 rv = PKLib_InitToken(slotID, &args);
    // A wrong SO PIN comes back as its status word.
    return frame.Return(P11_ConvertPinError(nullptr, rv));
}

CK_RV32 C_SetTokenInfo(CK_U32 slotID, CK_U32 flag, char* pData, CK_U32 ulLen) {
    P11_BEGIN(frame, "C_SetTokenInfo", "C_SetTokenInfo()->begin, [in]slotID: %ld, [in]flag: %ld",
              static_cast<long>(slotID), static_cast<long>(flag));
    // No initialisation test: before the first C_Initialize there is no
    // mutex (CKR_CANT_LOCK), and after C_Finalize the device table is
    // unbound, so nothing reaches a device.
    if (CK_RV32 rv = frame.LockMutexOnly()) {
        return rv;
    }
    if (CK_RV32 rv = P11_GetSlotEntry(slotID, nullptr, nullptr)) {
        return frame.Return(rv);
    }
    return frame.Return(PKLib_SetTokenLabel(slotID, flag, pData, ulLen));
}

}  // namespace p11
