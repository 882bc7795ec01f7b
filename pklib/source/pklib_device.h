// The device library of the token family: its function table, the blocks its
// calls fill, the binder and one forwarding function per operation.
//
// Every other part of the token access library reaches a token only through
// the Dev_* forwarders below. Each forwarder checks that the table is bound
// and that its slot is filled before calling, so an unbound or half-filled
// table gives -1 (kDevNotBound) and never a jump through NULL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

// ---------------------------------------------------------------- codes

// Failure without a device code of its own (not bound, missing entry).
constexpr uint32_t kDevNotBound = 0xFFFFFFFFu;

// Device codes the callers look at.
constexpr uint32_t kDevErrNoDevice = 0xC0450009u;        // slot without a device
constexpr uint32_t kDevErrBufferTooSmall = 0xC0450012u;  // needed length reported
constexpr uint32_t kDevErrNoApplication = 0xC0450025u;   // nothing to delete
constexpr uint32_t kDevErrDeviceFull = 0xC0450033u;

// Card status words carried as 0x80C1xxxx.
constexpr uint32_t kDevSwPinWrongBase = 0x80C163C0u;  // | tries left (0..15)
constexpr uint32_t kDevSwPinBlocked = 0x80C16983u;
constexpr uint32_t kDevSwSecurityStatus = 0x80C16982u;  // PIN not verified

// ---------------------------------------------------------------- values

// Dev_PollEvent events.
constexpr uint32_t kDevEventNone = 0;
constexpr uint32_t kDevEventInserted = 1;
constexpr uint32_t kDevEventRemoved = 2;

// PIN types of Dev_VerifyPIN and Dev_ChangePIN.
constexpr uint32_t kDevPinUser = 0;
constexpr uint32_t kDevPinSo = 1;

// RSA algorithms of Dev_GenRsaKeyPair and of the key blobs.
constexpr uint32_t kDevAlgRsa1024 = 0x01000001u;
constexpr uint32_t kDevAlgRsa2048 = 0x01000002u;

// Device key codes (what the forwarders turn a key spec into).
constexpr uint32_t kDevKeyPrivate1 = 1;
constexpr uint32_t kDevKeyPrivate2 = 2;
constexpr uint32_t kDevKeyPublic1 = 4;
constexpr uint32_t kDevKeyPublic2 = 8;
constexpr uint32_t kDevImportPublic1 = 0x80000000u;
constexpr uint32_t kDevImportPublic2 = 0x80000004u;
constexpr uint32_t kDevImportPrivate1 = 0x80000001u;
constexpr uint32_t kDevImportPrivate2 = 0x80000005u;

// Session-key algorithms of Dev_ImportSessionKey, with their key lengths.
constexpr uint32_t kDevAlgSsf33 = 8;   // 16-byte key, 16-byte blocks
constexpr uint32_t kDevAlgScb2 = 16;   // 32-byte key, 16-byte blocks
constexpr uint32_t kDevSsf33KeyLen = 16;
constexpr uint32_t kDevScb2KeyLen = 32;
constexpr uint32_t kDevSessionBlockLen = 16;
constexpr uint32_t kDevImportSessionPlain = 1;  // fourth argument of the import

// Dev_SetKeyParam parameters and values.
constexpr uint32_t kDevParamIv = 1;
constexpr uint32_t kDevParamChaining = 2;  // u32: 1 CBC, 0 ECB
constexpr uint32_t kDevParamPadding = 3;   // u32: 1 on, 2 off
constexpr uint32_t kDevChainingEcb = 0;
constexpr uint32_t kDevChainingCbc = 1;
constexpr uint32_t kDevPaddingOn = 1;
constexpr uint32_t kDevPaddingOff = 2;

// Last argument of Dev_Encrypt / Dev_Decrypt.
constexpr uint32_t kDevCryptRawRsa = 0;     // Dev_Decrypt only: raw private-key operation
constexpr uint32_t kDevCryptSessionKey = 1;

// Dev_DeviceControl code sent after a good token initialisation.
constexpr uint32_t kDevControlInitDone = 0x80000005u;

// Room the callers give to name lists and exported public-key blobs.
constexpr uint32_t kDevNameListRoom = 16640;  // 256 names of 64 characters and NULs
constexpr uint32_t kDevPubBlobRoom = 1000;
constexpr uint32_t kDevMaxNameLen = 64;
constexpr uint32_t kDevMaxSlots = 32;

// ---------------------------------------------------------------- little-endian helpers

inline uint32_t DevLoadLe32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

inline void DevStoreLe32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

// A NUL-terminated text in a fixed field; at most maxChars characters are
// taken and the field is never read past its end.
inline std::string DevLoadText(const uint8_t* field, size_t fieldLen, size_t maxChars)
{
    size_t n = 0;
    while (n < fieldLen && n < maxChars && field[n] != 0)
        ++n;
    return std::string(reinterpret_cast<const char*>(field), n);
}

// ---------------------------------------------------------------- blocks

// The blocks are plain byte arrays; fields are read and written only through
// the offsets and helpers below.

// DeviceInfo: 304 bytes filled by Dev_GetDeviceInfo.
constexpr size_t kDeviceInfoSize = 304;
constexpr size_t kDeviceInfoSerialOffset = 184;
constexpr size_t kDeviceInfoSerialField = 44;  // up to the total-memory word
constexpr size_t kDeviceInfoSerialMax = 16;    // characters used
constexpr size_t kDeviceInfoTotalMemOffset = 228;
constexpr size_t kDeviceInfoFreeMemOffset = 232;
constexpr size_t kDeviceInfoFlagsOffset = 236;
constexpr uint32_t kDeviceInfoFlagPresent = 1;  // bit 0: token present

struct DeviceInfo {
    uint8_t bytes[kDeviceInfoSize];
};
static_assert(sizeof(DeviceInfo) == 304);
static_assert(kDeviceInfoSerialOffset + kDeviceInfoSerialField == kDeviceInfoTotalMemOffset);
static_assert(kDeviceInfoFlagsOffset + 4 <= kDeviceInfoSize);

inline std::string DeviceInfo_Serial(const DeviceInfo& d)
{
    return DevLoadText(d.bytes + kDeviceInfoSerialOffset, kDeviceInfoSerialField,
                       kDeviceInfoSerialMax);
}
inline uint32_t DeviceInfo_TotalMemory(const DeviceInfo& d)
{
    return DevLoadLe32(d.bytes + kDeviceInfoTotalMemOffset);
}
inline uint32_t DeviceInfo_FreeMemory(const DeviceInfo& d)
{
    return DevLoadLe32(d.bytes + kDeviceInfoFreeMemOffset);
}
inline uint32_t DeviceInfo_Flags(const DeviceInfo& d)
{
    return DevLoadLe32(d.bytes + kDeviceInfoFlagsOffset);
}
inline bool DeviceInfo_TokenPresent(const DeviceInfo& d)
{
    return (DeviceInfo_Flags(d) & kDeviceInfoFlagPresent) != 0;
}

// DeviceContainerInfo: callers give 136 bytes to Dev_GetContainerInfo.
constexpr size_t kDeviceContainerInfoSize = 136;
constexpr size_t kContainerInfoNameOffset = 0;
constexpr size_t kContainerInfoNameField = 68;  // up to the first length word
constexpr size_t kContainerInfoCertLen2Offset = 68;
constexpr size_t kContainerInfoPair2Offset = 72;
constexpr size_t kContainerInfoCertLen1Offset = 76;
constexpr size_t kContainerInfoPair1Offset = 80;
constexpr size_t kContainerInfoKeys2Offset = 84;  // u8: bit 0 public, bit 1 private
constexpr size_t kContainerInfoKeys1Offset = 85;
constexpr uint8_t kContainerKeyPublic = 1;
constexpr uint8_t kContainerKeyPrivate = 2;

struct DeviceContainerInfo {
    uint8_t bytes[kDeviceContainerInfoSize];
};
static_assert(sizeof(DeviceContainerInfo) == 136);
static_assert(kContainerInfoNameOffset + kContainerInfoNameField == kContainerInfoCertLen2Offset);
static_assert(kContainerInfoKeys1Offset < kDeviceContainerInfoSize);

inline std::string ContainerInfo_Name(const DeviceContainerInfo& c)
{
    return DevLoadText(c.bytes + kContainerInfoNameOffset, kContainerInfoNameField,
                       kDevMaxNameLen);
}
// Key spec 1 reads the fields of key spec 1; any other key spec those of key spec 2.
inline uint32_t ContainerInfo_CertLength(const DeviceContainerInfo& c, uint32_t keySpec)
{
    return DevLoadLe32(c.bytes + (keySpec == 1 ? kContainerInfoCertLen1Offset
                                               : kContainerInfoCertLen2Offset));
}
inline bool ContainerInfo_PairPresent(const DeviceContainerInfo& c, uint32_t keySpec)
{
    return DevLoadLe32(c.bytes + (keySpec == 1 ? kContainerInfoPair1Offset
                                               : kContainerInfoPair2Offset)) != 0;
}
inline uint8_t ContainerInfo_KeyBits(const DeviceContainerInfo& c, uint32_t keySpec)
{
    return c.bytes[keySpec == 1 ? kContainerInfoKeys1Offset : kContainerInfoKeys2Offset];
}
// Nothing in it: both certificate lengths and both pair words are 0.
inline bool ContainerInfo_Empty(const DeviceContainerInfo& c)
{
    return ContainerInfo_CertLength(c, 1) == 0 && ContainerInfo_CertLength(c, 2) == 0 &&
           !ContainerInfo_PairPresent(c, 1) && !ContainerInfo_PairPresent(c, 2);
}

// DeviceFileInfo: filled by Dev_GetFileInfo; the name at 0, the size at 68.
constexpr size_t kDeviceFileInfoSize = 72;
constexpr size_t kFileInfoNameOffset = 0;
constexpr size_t kFileInfoNameField = 68;
constexpr size_t kFileInfoSizeOffset = 68;

struct DeviceFileInfo {
    uint8_t bytes[kDeviceFileInfoSize];
};
static_assert(sizeof(DeviceFileInfo) == 72);
static_assert(kFileInfoSizeOffset + 4 == kDeviceFileInfoSize);

inline uint32_t FileInfo_Size(const DeviceFileInfo& f)
{
    return DevLoadLe32(f.bytes + kFileInfoSizeOffset);
}

// The session-key record given to Dev_ImportSessionKey. It lives in this
// process and carries a pointer, so it is a real structure; its length
// argument is the key length + 8 (the two leading words).
struct DeviceSessionKeyRecord {
    uint32_t algorithm;  // kDevAlgSsf33 or kDevAlgScb2
    uint32_t reserved;   // 0
    const uint8_t* key;
};
static_assert(offsetof(DeviceSessionKeyRecord, algorithm) == 0);
static_assert(offsetof(DeviceSessionKeyRecord, reserved) == 4);
static_assert(offsetof(DeviceSessionKeyRecord, key) == 8);
static_assert(sizeof(DeviceSessionKeyRecord) == 16);
constexpr uint32_t kDevSessionKeyRecordHeader = 8;

// ---------------------------------------------------------------- function table

using DevHandle = uint64_t;

// Signatures of the table's entries, arguments in the device's order.
extern "C" {
using PFN_DevPollEvent = uint32_t (*)(uint32_t* slot, uint32_t* event, uint32_t reserved);
using PFN_DevEnumSlots = uint32_t (*)(uint32_t* ids, uint32_t* count);
using PFN_DevLockDevice = uint32_t (*)(uint32_t slot, uint8_t* locked);
using PFN_DevUnlockDevice = uint32_t (*)(uint32_t slot, uint8_t locked);
using PFN_DevGetDeviceInfo = uint32_t (*)(uint32_t slot, DeviceInfo* info);
using PFN_DevGenRandom = uint32_t (*)(uint32_t slot, uint8_t* buffer, uint32_t length);
using PFN_DevCreateApplication = uint32_t (*)(uint32_t slot, const char* name,
                                              const uint8_t* soPin, uint32_t soPinLen,
                                              uint32_t soTries, const uint8_t* userPin,
                                              uint32_t userPinLen, uint32_t userTries,
                                              uint32_t createRights);
using PFN_DevOpenApplication = uint32_t (*)(uint32_t slot, const char* name, DevHandle* app);
using PFN_DevDeleteApplication = uint32_t (*)(uint32_t slot, const char* name);
using PFN_DevVerifyPIN = uint32_t (*)(DevHandle app, const uint8_t* pin, uint32_t length,
                                      uint32_t type);
using PFN_DevChangePIN = uint32_t (*)(DevHandle app, const uint8_t* oldPin, uint32_t oldLen,
                                      const uint8_t* newPin, uint32_t newLen, uint32_t type);
using PFN_DevUnblockPIN = uint32_t (*)(DevHandle app, const uint8_t* soPin, uint32_t soLen,
                                       const uint8_t* newUserPin, uint32_t newLen);
using PFN_DevEnumNames = uint32_t (*)(DevHandle app, char* buffer, uint32_t* length);
using PFN_DevCreateFile = uint32_t (*)(DevHandle app, const char* name, uint32_t size,
                                       uint32_t readAccess, uint32_t writeAccess,
                                       uint32_t deleteAccess);
using PFN_DevOpenByName = uint32_t (*)(DevHandle app, const char* name, DevHandle* out);
using PFN_DevGetFileInfo = uint32_t (*)(DevHandle file, DeviceFileInfo* info);
using PFN_DevReadFile = uint32_t (*)(DevHandle file, uint8_t* buffer, uint32_t offset,
                                     uint32_t length);
using PFN_DevWriteFile = uint32_t (*)(DevHandle file, const uint8_t* data, uint32_t offset,
                                      uint32_t length);
using PFN_DevDeleteByName = uint32_t (*)(DevHandle app, const char* name);
using PFN_DevCreateContainer = uint32_t (*)(DevHandle app, const char* name, DevHandle* out);
using PFN_DevGetContainerInfo = uint32_t (*)(DevHandle container, DeviceContainerInfo* info);
using PFN_DevGenRsaKeyPair = uint32_t (*)(DevHandle container, DevHandle* out1, DevHandle* out2,
                                          uint32_t algorithm, uint32_t keyCode);
using PFN_DevSetKeyParam = uint32_t (*)(DevHandle key, const uint8_t* value, uint32_t length,
                                        uint32_t parameter);
using PFN_DevImportSessionKey = uint32_t (*)(uint32_t slot, const DeviceSessionKeyRecord* record,
                                             uint32_t length, uint32_t flags, DevHandle* key);
using PFN_DevCrypt = uint32_t (*)(DevHandle key, const uint8_t* input, uint32_t length,
                                  uint8_t* output, uint32_t* outputLen, uint32_t flag);
using PFN_DevRsaSign = uint32_t (*)(DevHandle key, const uint8_t* input, uint32_t length,
                                    uint8_t* output, uint32_t* outputLen);
using PFN_DevCloseHandle = uint32_t (*)(DevHandle handle);
using PFN_DevImportKey = uint32_t (*)(DevHandle container, const uint8_t* blob, uint32_t length,
                                      uint32_t importCode);
using PFN_DevDeleteKey = uint32_t (*)(DevHandle container, uint32_t keyCode);
using PFN_DevDeleteCertificate = uint32_t (*)(DevHandle container, uint32_t keySpec);
using PFN_DevExportData = uint32_t (*)(DevHandle container, uint8_t* buffer, uint32_t* length,
                                       uint32_t code);
using PFN_DevImportCertificate = uint32_t (*)(DevHandle container, const uint8_t* der,
                                              uint32_t length, uint32_t certCode);
using PFN_DevGetKeyHandle = uint32_t (*)(DevHandle container, uint32_t keyCode, DevHandle* key);
using PFN_DevDeviceControl = uint32_t (*)(uint32_t slot, uint32_t code, void* data,
                                          uint32_t length);
}

// The table filled by "QLKGetFunctionList": 776 bytes, all zero until bound.
// word1 and word2 are set to 1 and 2 before every getter call; the device
// fills the entries. Unused slots are kept as reserved pointers so that
// every entry sits at its fixed offset.
struct DeviceFunctionList {
    uint32_t word1;                                  // 0x000
    uint32_t word2;                                  // 0x004
    PFN_DevPollEvent PollEvent;                      // 0x008
    PFN_DevEnumSlots EnumSlots;                      // 0x010
    PFN_DevLockDevice LockDevice;                    // 0x018
    PFN_DevUnlockDevice UnlockDevice;                // 0x020
    PFN_DevGetDeviceInfo GetDeviceInfo;              // 0x028
    PFN_DevGenRandom GenRandom;                      // 0x030
    void* reserved038;                               // 0x038
    PFN_DevCreateApplication CreateApplication;      // 0x040
    PFN_DevOpenApplication OpenApplication;          // 0x048
    PFN_DevDeleteApplication DeleteApplication;      // 0x050
    PFN_DevVerifyPIN VerifyPIN;                      // 0x058
    PFN_DevChangePIN ChangePIN;                      // 0x060
    PFN_DevUnblockPIN UnblockPIN;                    // 0x068
    void* reserved070;                               // 0x070
    void* reserved078;                               // 0x078
    PFN_DevEnumNames EnumFiles;                      // 0x080
    PFN_DevCreateFile CreateFile;                    // 0x088
    PFN_DevOpenByName OpenFile;                      // 0x090
    PFN_DevGetFileInfo GetFileInfo;                  // 0x098
    PFN_DevReadFile ReadFile;                        // 0x0A0
    PFN_DevWriteFile WriteFile;                      // 0x0A8
    PFN_DevDeleteByName DeleteFile;                  // 0x0B0
    PFN_DevEnumNames EnumContainers;                 // 0x0B8
    PFN_DevCreateContainer CreateContainer;          // 0x0C0
    PFN_DevOpenByName OpenContainer;                 // 0x0C8
    PFN_DevGetContainerInfo GetContainerInfo;        // 0x0D0
    PFN_DevGenRsaKeyPair GenRsaKeyPair;              // 0x0D8
    PFN_DevDeleteByName DeleteContainer;             // 0x0E0
    void* reserved0E8;                               // 0x0E8
    PFN_DevSetKeyParam SetKeyParam;                  // 0x0F0
    void* reserved0F8;                               // 0x0F8
    PFN_DevImportSessionKey ImportSessionKey;        // 0x100
    void* reserved108;                               // 0x108
    PFN_DevCrypt Encrypt;                            // 0x110
    PFN_DevCrypt Decrypt;                            // 0x118
    PFN_DevRsaSign RsaSign;                          // 0x120
    void* reserved128[5];                            // 0x128 .. 0x148
    PFN_DevCloseHandle CloseHandle;                  // 0x150
    PFN_DevImportKey ImportKey;                      // 0x158: public and private blobs
    PFN_DevDeleteKey DeleteKey;                      // 0x160
    PFN_DevDeleteCertificate DeleteCertificate;      // 0x168
    PFN_DevExportData ExportPublicKey;               // 0x170
    PFN_DevImportCertificate ImportCertificate;      // 0x178
    PFN_DevExportData ExportCertificate;             // 0x180
    PFN_DevGetKeyHandle GetKeyHandle;                // 0x188
    PFN_DevDeviceControl DeviceControl;              // 0x190
    void* reserved198[46];                           // 0x198 .. 0x300
};

static_assert(sizeof(DeviceFunctionList) == 776);
static_assert(offsetof(DeviceFunctionList, word1) == 0x000);
static_assert(offsetof(DeviceFunctionList, word2) == 0x004);
static_assert(offsetof(DeviceFunctionList, PollEvent) == 0x008);
static_assert(offsetof(DeviceFunctionList, EnumSlots) == 0x010);
static_assert(offsetof(DeviceFunctionList, LockDevice) == 0x018);
static_assert(offsetof(DeviceFunctionList, UnlockDevice) == 0x020);
static_assert(offsetof(DeviceFunctionList, GetDeviceInfo) == 0x028);
static_assert(offsetof(DeviceFunctionList, GenRandom) == 0x030);
static_assert(offsetof(DeviceFunctionList, CreateApplication) == 0x040);
static_assert(offsetof(DeviceFunctionList, OpenApplication) == 0x048);
static_assert(offsetof(DeviceFunctionList, DeleteApplication) == 0x050);
static_assert(offsetof(DeviceFunctionList, VerifyPIN) == 0x058);
static_assert(offsetof(DeviceFunctionList, ChangePIN) == 0x060);
static_assert(offsetof(DeviceFunctionList, UnblockPIN) == 0x068);
static_assert(offsetof(DeviceFunctionList, EnumFiles) == 0x080);
static_assert(offsetof(DeviceFunctionList, CreateFile) == 0x088);
static_assert(offsetof(DeviceFunctionList, OpenFile) == 0x090);
static_assert(offsetof(DeviceFunctionList, GetFileInfo) == 0x098);
static_assert(offsetof(DeviceFunctionList, ReadFile) == 0x0A0);
static_assert(offsetof(DeviceFunctionList, WriteFile) == 0x0A8);
static_assert(offsetof(DeviceFunctionList, DeleteFile) == 0x0B0);
static_assert(offsetof(DeviceFunctionList, EnumContainers) == 0x0B8);
static_assert(offsetof(DeviceFunctionList, CreateContainer) == 0x0C0);
static_assert(offsetof(DeviceFunctionList, OpenContainer) == 0x0C8);
static_assert(offsetof(DeviceFunctionList, GetContainerInfo) == 0x0D0);
static_assert(offsetof(DeviceFunctionList, GenRsaKeyPair) == 0x0D8);
static_assert(offsetof(DeviceFunctionList, DeleteContainer) == 0x0E0);
static_assert(offsetof(DeviceFunctionList, SetKeyParam) == 0x0F0);
static_assert(offsetof(DeviceFunctionList, ImportSessionKey) == 0x100);
static_assert(offsetof(DeviceFunctionList, Encrypt) == 0x110);
static_assert(offsetof(DeviceFunctionList, Decrypt) == 0x118);
static_assert(offsetof(DeviceFunctionList, RsaSign) == 0x120);
static_assert(offsetof(DeviceFunctionList, CloseHandle) == 0x150);
static_assert(offsetof(DeviceFunctionList, ImportKey) == 0x158);
static_assert(offsetof(DeviceFunctionList, DeleteKey) == 0x160);
static_assert(offsetof(DeviceFunctionList, DeleteCertificate) == 0x168);
static_assert(offsetof(DeviceFunctionList, ExportPublicKey) == 0x170);
static_assert(offsetof(DeviceFunctionList, ImportCertificate) == 0x178);
static_assert(offsetof(DeviceFunctionList, ExportCertificate) == 0x180);
static_assert(offsetof(DeviceFunctionList, GetKeyHandle) == 0x188);
static_assert(offsetof(DeviceFunctionList, DeviceControl) == 0x190);

// The getter the device library exports as "QLKGetFunctionList".
extern "C" {
using PFN_DevGetFunctionList = uint32_t (*)(DeviceFunctionList* table);
}
constexpr const char kDevGetterName[] = "QLKGetFunctionList";
// The device library's file, next to the module that loads it.
constexpr const char kDevLibraryFileName[] = "TalvoAPI_vurn.so";

// ---------------------------------------------------------------- binding

// Loads the device library at libraryPath (an absolute path; the caller
// builds it from its own module's directory) unless one is loaded already,
// looks up "QLKGetFunctionList", sets the two leading words to 1 and 2 and
// lets the getter fill the table. 0 on success; -1 for a load failure, a
// missing getter or a getter result other than 0 (the table is then left
// unbound and zeroed).
uint32_t Dev_BindLibrary(const std::string& libraryPath);

// The same from a getter at hand (the last step of Dev_BindLibrary); tests
// use it with a fake table.
uint32_t Dev_BindGetter(PFN_DevGetFunctionList getter);

// Zeroes the table, so every forwarder returns -1 from then on. A library
// once bound stays mapped for the rest of the process (the next binding
// uses it again). A second call does nothing.
void Dev_Unbind();

bool Dev_IsBound();
bool Dev_LibraryLoaded();

// ---------------------------------------------------------------- forwarders

// One per operation, in the device's argument order except where a key spec
// is translated (see below). Each returns the device's result, or -1 when
// the table is unbound or the entry is NULL.

uint32_t Dev_PollEvent(uint32_t* slot, uint32_t* event);  // passes the third argument 0
uint32_t Dev_EnumSlots(uint32_t* ids, uint32_t* count);
uint32_t Dev_LockDevice(uint32_t slot, uint8_t* locked);
uint32_t Dev_UnlockDevice(uint32_t slot, uint8_t locked);
uint32_t Dev_GetDeviceInfo(uint32_t slot, DeviceInfo* info);
uint32_t Dev_GenRandom(uint32_t slot, uint8_t* buffer, uint32_t length);

uint32_t Dev_CreateApplication(uint32_t slot, const char* name, const uint8_t* soPin,
                               uint32_t soPinLen, uint32_t soTries, const uint8_t* userPin,
                               uint32_t userPinLen, uint32_t userTries, uint32_t createRights);
uint32_t Dev_OpenApplication(uint32_t slot, const char* name, DevHandle* app);
uint32_t Dev_DeleteApplication(uint32_t slot, const char* name);
uint32_t Dev_VerifyPIN(DevHandle app, const uint8_t* pin, uint32_t length, uint32_t type);
uint32_t Dev_ChangePIN(DevHandle app, const uint8_t* oldPin, uint32_t oldLen,
                       const uint8_t* newPin, uint32_t newLen, uint32_t type);
uint32_t Dev_UnblockPIN(DevHandle app, const uint8_t* soPin, uint32_t soLen,
                        const uint8_t* newUserPin, uint32_t newLen);

uint32_t Dev_EnumFiles(DevHandle app, char* buffer, uint32_t* length);
uint32_t Dev_CreateFile(DevHandle app, const char* name, uint32_t size, uint32_t readAccess,
                        uint32_t writeAccess, uint32_t deleteAccess);
uint32_t Dev_OpenFile(DevHandle app, const char* name, DevHandle* file);
uint32_t Dev_GetFileInfo(DevHandle file, DeviceFileInfo* info);
uint32_t Dev_ReadFile(DevHandle file, uint8_t* buffer, uint32_t offset, uint32_t length);
uint32_t Dev_WriteFile(DevHandle file, const uint8_t* data, uint32_t offset, uint32_t length);
uint32_t Dev_DeleteFile(DevHandle app, const char* name);

uint32_t Dev_EnumContainers(DevHandle app, char* buffer, uint32_t* length);
uint32_t Dev_CreateContainer(DevHandle app, const char* name);  // passes NULL as the third
uint32_t Dev_OpenContainer(DevHandle app, const char* name, DevHandle* container);
uint32_t Dev_GetContainerInfo(DevHandle container, DeviceContainerInfo* info);
uint32_t Dev_DeleteContainer(DevHandle app, const char* name);

// Key-spec forwarders: keySpec 1 is the key-exchange pair; every other value
// is taken as the signature pair.
//   Dev_GenRsaKeyPair      code 1 / 2; algorithm kDevAlgRsa1024 or kDevAlgRsa2048
//   Dev_GetKeyHandle       private 1 / 2, public 4 / 8
//   Dev_DeleteKey          private 1 / 2, public 4 / 8
//   Dev_ExportPublicKey    4 / 8
//   Dev_ImportCertificate  1 / 2
//   Dev_ExportCertificate  1 / 2
//   Dev_ImportPublicKey    0x80000000 / 0x80000004
//   Dev_ImportPrivateKey   0x80000001 / 0x80000005
uint32_t Dev_GenRsaKeyPair(DevHandle container, DevHandle* out1, DevHandle* out2,
                           uint32_t algorithm, uint32_t keySpec);
uint32_t Dev_GetKeyHandle(DevHandle container, uint32_t keySpec, bool publicKey, DevHandle* key);
uint32_t Dev_DeleteKey(DevHandle container, uint32_t keySpec, bool publicKey);
uint32_t Dev_ExportPublicKey(DevHandle container, uint32_t keySpec, uint8_t* buffer,
                             uint32_t* length);
uint32_t Dev_ImportCertificate(DevHandle container, uint32_t keySpec, const uint8_t* der,
                               uint32_t length);
uint32_t Dev_ExportCertificate(DevHandle container, uint32_t keySpec, uint8_t* buffer,
                               uint32_t* length);
uint32_t Dev_ImportPublicKey(DevHandle container, uint32_t keySpec, const uint8_t* blob,
                             uint32_t length);
uint32_t Dev_ImportPrivateKey(DevHandle container, uint32_t keySpec, const uint8_t* blob,
                              uint32_t length);
// The key spec is passed unchanged.
uint32_t Dev_DeleteCertificate(DevHandle container, uint32_t keySpec);

uint32_t Dev_SetKeyParam(DevHandle key, const uint8_t* value, uint32_t length,
                         uint32_t parameter);
uint32_t Dev_ImportSessionKey(uint32_t slot, const DeviceSessionKeyRecord* record,
                              uint32_t length, uint32_t flags, DevHandle* key);
uint32_t Dev_Encrypt(DevHandle key, const uint8_t* input, uint32_t length, uint8_t* output,
                     uint32_t* outputLen, uint32_t flag);
uint32_t Dev_Decrypt(DevHandle key, const uint8_t* input, uint32_t length, uint8_t* output,
                     uint32_t* outputLen, uint32_t flag);
uint32_t Dev_RsaSign(DevHandle key, const uint8_t* input, uint32_t length, uint8_t* output,
                     uint32_t* outputLen);
uint32_t Dev_CloseHandle(DevHandle handle);
uint32_t Dev_DeviceControl(uint32_t slot, uint32_t code, void* data, uint32_t length);
