#include "pklib/source/pklib_token.h"

#include <p11-kit/pkcs11.h>

#include <cstring>
#include <string>

#include "logger/source/Log.h"
#include "newpkcs11/source/misc/misc_result.h"
#include "pklib/source/pklib_device.h"
#include "pklib/source/pklib_new.h"

// The build setting TALVO_DEFAULT_USER_PIN (a CMake cache variable) gives
// the value; builds that compile this file outside its target get the same
// default.
#ifndef TALVO_DEFAULT_USER_PIN
#define TALVO_DEFAULT_USER_PIN "30571946"
#endif

namespace {

// The user PIN that token initialisation sets when the request carries
// none. It is a build setting and never appears in a trace.
constexpr char kDefaultUserPin[] = TALVO_DEFAULT_USER_PIN;
constexpr uint32_t kDefaultUserPinLen = sizeof kDefaultUserPin - 1;
static_assert(kDefaultUserPinLen >= PKLIB_MIN_PIN && kDefaultUserPinLen <= PKLIB_MAX_PIN,
              "the default user PIN must be 1 to 32 bytes");

// Tries allowed for each PIN and the creation rights of the application.
constexpr uint32_t kSoPinTries = 6;
constexpr uint32_t kUserPinTries = 6;
constexpr uint32_t kAppCreateRights = 3;
// Access words of "CSPInfo.bin": anyone reads, a user writes, anyone deletes.
constexpr uint32_t kLabelReadAccess = 0;
constexpr uint32_t kLabelWriteAccess = 1;
constexpr uint32_t kLabelDeleteAccess = 0;

constexpr uint32_t kTokenFlagsWithApp =
    CKF_TOKEN_INITIALIZED | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_RNG;
constexpr uint32_t kTokenFlagsBlank = CKF_RNG;

// An application or file handle of one call, closed when the call leaves.
class ScopedDevHandle {
public:
    ScopedDevHandle() = default;
    ~ScopedDevHandle() { Close(); }
    ScopedDevHandle(const ScopedDevHandle&) = delete;
    ScopedDevHandle& operator=(const ScopedDevHandle&) = delete;
    DevHandle* Out() {
        Close();
        return &m_handle;
    }
    DevHandle Get() const { return m_handle; }
    void Close() {
        if (m_handle != 0) {
            Dev_CloseHandle(m_handle);
            m_handle = 0;
        }
    }

private:
    DevHandle m_handle = 0;
};

void FillBlank(char* field, size_t size, const std::string& text) {
    std::memset(field, ' ', size);
    std::memcpy(field, text.data(), text.size() < size ? text.size() : size);
}

// The label as stored: trailing blanks dropped, at most 32 characters.
std::string StoredLabel(const char (&label)[32]) {
    size_t n = sizeof label;
    while (n > 0 && (label[n - 1] == ' ' || label[n - 1] == '\0')) {
        --n;
    }
    return std::string(label, n);
}

// Whether the application's file list, read whole, lacks the label file.
// False when the list cannot be read or names it.
bool LabelFileMissing(DevHandle app) {
    constexpr uint32_t kNameListRoom = 16640;
    std::string names(kNameListRoom, '\0');
    uint32_t length = kNameListRoom;
    if (Dev_EnumFiles(app, names.data(), &length) != 0 || length > kNameListRoom) {
        return false;
    }
    // NUL-terminated names one after another, an empty one last; a list that
    // runs off its end is read only within it.
    size_t at = 0;
    while (at < length && names[at] != '\0') {
        const size_t end = names.find('\0', at);
        const size_t stop = end == std::string::npos || end > length ? length : end;
        if (names.compare(at, stop - at, PKLIB_LABEL_FILE) == 0 &&
            stop - at == sizeof PKLIB_LABEL_FILE - 1) {
            return false;
        }
        at = stop + 1;
    }
    return true;
}

// Reads the label from the first 32 bytes of "CSPInfo.bin" into a 33-byte
// buffer (zeroed first). An application whose label file is not there (an
// initialisation that stopped half-way) reads as an empty label rather than
// a failure, so that the token can be initialised again.
uint32_t ReadLabel(uint32_t slotId, char (&label)[33]) {
    std::memset(label, 0, sizeof label);
    ScopedDevHandle app;
    uint32_t rv = Dev_OpenApplication(slotId, GetAppName(), app.Out());
    if (rv != 0) {
        return rv;
    }
    ScopedDevHandle file;
    rv = Dev_OpenFile(app.Get(), PKLIB_LABEL_FILE, file.Out());
    if (rv != 0) {
        return LabelFileMissing(app.Get()) ? 0 : rv;
    }
    return Dev_ReadFile(file.Get(), reinterpret_cast<uint8_t*>(label), 0, 32);
}

// Writes the label and its NUL at offset 0 of the 64-byte label file,
// creating the file when it is missing. The rest of the file keeps what it
// held.
uint32_t WriteLabel(DevHandle app, const std::string& label) {
    ScopedDevHandle file;
    uint32_t rv = Dev_OpenFile(app, PKLIB_LABEL_FILE, file.Out());
    if (rv != 0) {
        rv = Dev_CreateFile(app, PKLIB_LABEL_FILE, PKLIB_LABEL_FILE_SIZE, kLabelReadAccess,
                            kLabelWriteAccess, kLabelDeleteAccess);
        if (rv == 0) {
            rv = Dev_OpenFile(app, PKLIB_LABEL_FILE, file.Out());
        }
        if (rv != 0) {
            return rv;
        }
    }
    uint8_t content[33] = {};
    std::memcpy(content, label.data(), label.size());
    return Dev_WriteFile(file.Get(), content, 0, static_cast<uint32_t>(label.size() + 1));
}

uint32_t DeviceInfoOf(uint32_t slotId, DeviceInfo* info) {
    std::memset(info, 0, sizeof *info);
    return Dev_GetDeviceInfo(slotId, info);
}

}  // namespace

uint32_t PKLib_DevicePinType(uint32_t userType) {
    switch (userType) {
        case CKU_SO:
            return kDevPinSo;
        case CKU_USER:
            return kDevPinUser;
        default:
            return userType;
    }
}

uint32_t PKLib_GetSlotInfo(uint32_t slotId, PklibSlotInfo* info) {
    PklibSlot* slot = PKLib_SlotRecord(slotId);
    if (slot == nullptr || info == nullptr) {
        return ConvertCryptLibErr(PKLIB_ERR_BAD_ARGUMENT);
    }
    DeviceBracket bracket(slotId);
    uint32_t rv = bracket.Result();
    if (rv != 0) {
        return bracket.Finish(rv);
    }
    rv = PKLib_RefreshDeviceInfo(slot, slotId);
    if (rv != 0) {
        return bracket.Finish(rv);
    }
    DeviceInfo device{};
    if (DeviceInfo_TokenPresent(slot->deviceInfo)) {
        rv = DeviceInfoOf(slotId, &device);
        if (rv == kDevErrNoDevice) {
            rv = 0;
        }
        if (rv != 0) {
            return bracket.Finish(rv);
        }
    }
    FillBlank(info->slotDescription, sizeof info->slotDescription, PKLIB_SLOT_DESCRIPTION);
    FillBlank(info->manufacturerID, sizeof info->manufacturerID, PKLIB_SLOT_MANUFACTURER);
    info->flags = DeviceInfo_TokenPresent(device)
                      ? (CKF_TOKEN_PRESENT | CKF_REMOVABLE_DEVICE | CKF_HW_SLOT)
                      : 0;
    info->hardwareVersion = 0;
    info->firmwareVersion = 0;
    return bracket.Finish(0);
}

uint32_t PKLib_GetTokenInfo(uint32_t slotId, PklibTokenInfo* info) {
    if (PKLib_SlotRecord(slotId) == nullptr || info == nullptr) {
        return ConvertCryptLibErr(PKLIB_ERR_BAD_ARGUMENT);
    }
    DeviceBracket bracket(slotId);
    uint32_t rv = bracket.Result();
    if (rv != 0) {
        return bracket.Finish(rv);
    }
    DeviceInfo device;
    rv = DeviceInfoOf(slotId, &device);
    if (rv != 0) {
        return bracket.Finish(rv);
    }
    if (!DeviceInfo_TokenPresent(device)) {
        return bracket.Finish(CKR_TOKEN_NOT_PRESENT);
    }
    char label[33];
    rv = ReadLabel(slotId, label);
    uint32_t flags = kTokenFlagsWithApp;
    if (rv == kDevErrNoApplication) {
        // A blank token: reported so that it can be initialised.
        flags = kTokenFlagsBlank;
        std::memset(label, 0, sizeof label);
        rv = 0;
    }
    info->flags = flags;
    FillBlank(info->label, sizeof info->label, std::string(label, strnlen(label, 32)));
    FillBlank(info->manufacturer, sizeof info->manufacturer, PKLIB_TOKEN_MANUFACTURER);
    FillBlank(info->serial, sizeof info->serial, DeviceInfo_Serial(device));
    info->maxPinLen = PKLIB_MAX_PIN;
    info->minPinLen = PKLIB_MIN_PIN;
    info->totalMemory = DeviceInfo_TotalMemory(device);
    info->freeMemory = DeviceInfo_FreeMemory(device);
    info->hardwareVersion = 1;
    info->firmwareVersion = 1;
    return bracket.Finish(rv);
}

uint32_t PKLib_InitToken(uint32_t slotId, const PklibInitTokenArgs* args) {
    TRACE(LOG_INFO, "PKLib_InitToken()->begin, [in]lSlotID: %ld", static_cast<long>(slotId));
    uint32_t rv = 0;
    if (PKLib_SlotRecord(slotId) == nullptr || args == nullptr ||
        (args->soPin == nullptr && args->soPinLen != 0) ||
        (args->userPin != nullptr && args->userPinLen > PKLIB_MAX_PIN)) {
        rv = PKLIB_ERR_BAD_ARGUMENT;
        TRACE(LOG_INFO, "PKLib_InitToken()->end, ConvertCryptLibErr(lResult):0x%08X", rv);
        return ConvertCryptLibErr(rv);
    }
    const std::string label = StoredLabel(args->label);
    const uint8_t* userPin = reinterpret_cast<const uint8_t*>(kDefaultUserPin);
    uint32_t userPinLen = kDefaultUserPinLen;
    if (args->userPin != nullptr && args->userPinLen != 0) {
        userPin = args->userPin;
        userPinLen = args->userPinLen;
    }

    DeviceBracket bracket(slotId);
    rv = bracket.Result();
    {
        ScopedDevHandle app;
        DeviceInfo device;
        if (rv == 0) {
            rv = DeviceInfoOf(slotId, &device);
        }
        if (rv == 0 && !DeviceInfo_TokenPresent(device)) {
            rv = CKR_TOKEN_NOT_PRESENT;
        }
        // The existing application goes only after its SO PIN was verified
        // on it; only a blank token has nothing to check.
        if (rv == 0) {
            rv = Dev_OpenApplication(slotId, GetAppName(), app.Out());
            if (rv == 0) {
                rv = Dev_VerifyPIN(app.Get(), args->soPin, args->soPinLen, kDevPinSo);
                if (rv == 0) {
                    rv = Dev_DeleteApplication(slotId, GetAppName());
                }
                app.Close();
            } else if (rv == kDevErrNoApplication) {
                rv = 0;
            }
        }
        if (rv == 0) {
            ClearAppHandle(slotId);
            rv = Dev_CreateApplication(slotId, GetAppName(), args->soPin, args->soPinLen,
                                       kSoPinTries, userPin, userPinLen, kUserPinTries,
                                       kAppCreateRights);
        }
        if (rv == 0) {
            rv = Dev_OpenApplication(slotId, GetAppName(), app.Out());
        }
        if (rv == 0) {
            rv = Dev_VerifyPIN(app.Get(), userPin, userPinLen, kDevPinUser);
        }
        if (rv == 0) {
            rv = WriteLabel(app.Get(), label);
        }
        if (rv == 0) {
            Dev_DeviceControl(slotId, kDevControlInitDone, nullptr, 0);
        }
    }
    TRACE(LOG_INFO, "PKLib_InitToken()->end, ConvertCryptLibErr(lResult):0x%08X", rv);
    return bracket.Finish(rv);
}

namespace {

// The PIN operations: inside the slot's device bracket, on the slot's cached
// application handle.
template <typename PinOp>
uint32_t WithApplication(uint32_t slotId, PinOp op) {
    if (PKLib_SlotRecord(slotId) == nullptr) {
        return ConvertCryptLibErr(PKLIB_ERR_BAD_ARGUMENT);
    }
    DeviceBracket bracket(slotId);
    uint32_t rv = bracket.Result();
    uint64_t app = 0;
    if (rv == 0) {
        rv = GetAppHandle(slotId, &app);
    }
    if (rv == 0) {
        rv = op(app);
    }
    return bracket.Finish(rv);
}

}  // namespace

uint32_t PKLib_Login(uint32_t slotId, const uint8_t* pin, uint8_t pinLen, uint32_t userType) {
    return WithApplication(slotId, [&](uint64_t app) {
        return Dev_VerifyPIN(app, pin, pinLen, PKLib_DevicePinType(userType));
    });
}

uint32_t PKLib_InitPIN(uint32_t slotId, const uint8_t* soPin, uint8_t soPinLen,
                       const uint8_t* newPin, uint8_t newPinLen) {
    return WithApplication(slotId, [&](uint64_t app) {
        return Dev_UnblockPIN(app, soPin, soPinLen, newPin, newPinLen);
    });
}

uint32_t PKLib_SetPIN(uint32_t slotId, uint32_t userType, const uint8_t* oldPin,
                      uint8_t oldPinLen, const uint8_t* newPin, uint8_t newPinLen) {
    return WithApplication(slotId, [&](uint64_t app) {
        return Dev_ChangePIN(app, oldPin, oldPinLen, newPin, newPinLen,
                             PKLib_DevicePinType(userType));
    });
}

uint32_t PKLib_GenerateRandom(uint32_t slotId, uint8_t* buffer, uint32_t length) {
    if (PKLib_SlotRecord(slotId) == nullptr || (buffer == nullptr && length != 0)) {
        return ConvertCryptLibErr(PKLIB_ERR_BAD_ARGUMENT);
    }
    DeviceBracket bracket(slotId);
    uint32_t rv = bracket.Result();
    if (rv == 0) {
        // The caller's slot ID: the record's copy is zeroed by a remove event.
        rv = Dev_GenRandom(slotId, buffer, length);
    }
    return bracket.Finish(rv);
}

uint32_t PKLib_SetTokenLabel(uint32_t slotId, uint32_t mode, const char* label,
                             uint32_t maxLength) {
    if (mode != 1 || label == nullptr || PKLib_SlotRecord(slotId) == nullptr) {
        return ConvertCryptLibErr(PKLIB_ERR_BAD_ARGUMENT);
    }
    if (strnlen(label, static_cast<size_t>(maxLength) + 1) > maxLength) {
        return ConvertCryptLibErr(PKLIB_ERR_TEXT_TOO_LONG);
    }
    DeviceBracket bracket(slotId);
    uint32_t rv = bracket.Result();
    if (rv == 0) {
        // The device library has no operation that writes the label alone.
        rv = PKLIB_FAILURE;
    }
    return bracket.Finish(rv);
}
