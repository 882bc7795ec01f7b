// Token-wide operations of the token access library: slot and token
// descriptions, token initialisation, PIN verification, set-up and change,
// random numbers and the (unsupported) label change. Every entry point takes
// the slot's device bracket and returns a CK_RV after ConvertCryptLibErr; PIN
// status words (0x80C163Cx, 0x80C16983) pass that conversion unchanged for
// the Cryptoki layer's P11_ConvertPinError.
#pragma once

#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)

// Laid out as CK_SLOT_INFO, with the two versions as 16-bit words
// (major in the high byte).
struct PklibSlotInfo {
    char slotDescription[64];
    char manufacturerID[32];
    uint32_t flags;
    uint16_t hardwareVersion;
    uint16_t firmwareVersion;
};

struct PklibTokenInfo {
    uint32_t flags;
    char label[32];         // blank-padded
    char manufacturer[32];  // blank-padded
    char serial[16];        // blank-padded
    uint8_t maxPinLen;
    uint8_t minPinLen;
    uint32_t totalMemory;
    uint32_t freeMemory;
    uint16_t hardwareVersion;
    uint16_t firmwareVersion;
};

// The request of C_InitToken. Without a user PIN the application gets
// the build's default user PIN.
struct PklibInitTokenArgs {
    const uint8_t* soPin;
    uint8_t soPinLen;
    const uint8_t* userPin;  // NULL: the default user PIN
    uint8_t userPinLen;
    char label[32];          // blank-padded as in CK_TOKEN_INFO
};

#pragma pack(pop)

static_assert(sizeof(PklibSlotInfo) == 104);
static_assert(offsetof(PklibSlotInfo, flags) == 96);
static_assert(sizeof(PklibTokenInfo) == 98);
static_assert(offsetof(PklibTokenInfo, maxPinLen) == 84);
static_assert(offsetof(PklibTokenInfo, totalMemory) == 86);
static_assert(offsetof(PklibTokenInfo, hardwareVersion) == 94);

constexpr uint32_t PKLIB_MAX_PIN = 32;
constexpr uint32_t PKLIB_MIN_PIN = 1;
constexpr char PKLIB_LABEL_FILE[] = "CSPInfo.bin";
constexpr uint32_t PKLIB_LABEL_FILE_SIZE = 64;
constexpr char PKLIB_TOKEN_MANUFACTURER[] = "Talvo Tech";
constexpr char PKLIB_SLOT_DESCRIPTION[] = "Talvo slot";
constexpr char PKLIB_SLOT_MANUFACTURER[] = "Talvo";

// Device PIN types follow from the Cryptoki user type: CKU_SO (0) -> 1,
// CKU_USER (1) -> 0, any other value unchanged.
uint32_t PKLib_DevicePinType(uint32_t userType);

uint32_t PKLib_GetSlotInfo(uint32_t slotId, PklibSlotInfo* info);

// A present token with its application: initialised, login required, user
// PIN set, random generator; label from "CSPInfo.bin". A present token
// without the application (blank) gives CKR_OK with an empty label and
// CKF_RNG only, so that it can be initialised. No token: CKR_TOKEN_NOT_PRESENT.
uint32_t PKLib_GetTokenInfo(uint32_t slotId, PklibTokenInfo* info);

// Deletes the token's application (after verifying the given SO PIN on it;
// only a blank token skips that) and creates it anew with the SO PIN, the
// user PIN (or the default) and "CSPInfo.bin" holding the label. A wrong SO
// PIN comes back as its status word and leaves the token untouched.
uint32_t PKLib_InitToken(uint32_t slotId, const PklibInitTokenArgs* args);

uint32_t PKLib_Login(uint32_t slotId, const uint8_t* pin, uint8_t pinLen, uint32_t userType);
uint32_t PKLib_InitPIN(uint32_t slotId, const uint8_t* soPin, uint8_t soPinLen,
                       const uint8_t* newPin, uint8_t newPinLen);
uint32_t PKLib_SetPIN(uint32_t slotId, uint32_t userType, const uint8_t* oldPin,
                      uint8_t oldPinLen, const uint8_t* newPin, uint8_t newPinLen);
uint32_t PKLib_GenerateRandom(uint32_t slotId, uint8_t* buffer, uint32_t length);
// The device offers no label write: every outcome is a failure.
uint32_t PKLib_SetTokenLabel(uint32_t slotId, uint32_t mode, const char* label,
                             uint32_t maxLength);
