// Result codes and operation names of the simulated token.
#pragma once

#include <cstdint>
#include <string_view>

namespace sim {

// The codes the callers look at, then the stand-in's own (all 0xC045xxxx
// codes that the callers do not map, so they reach applications as a plain
// function failure).
constexpr uint32_t kOk = 0;
constexpr uint32_t kErrNoDevice = 0xC0450009u;       // slot without a device
constexpr uint32_t kErrBufferTooSmall = 0xC0450012u; // the needed length is reported
constexpr uint32_t kErrNoApplication = 0xC0450025u;
constexpr uint32_t kErrDeviceFull = 0xC0450033u;     // memory or object count exhausted
constexpr uint32_t kErrFailed = 0xC0450005u;         // general failure, injected faults
constexpr uint32_t kErrInvalidHandle = 0xC0450006u;  // unknown, closed or stale handle
constexpr uint32_t kErrInvalidArg = 0xC0450007u;     // NULL pointer, bad length, bad value
constexpr uint32_t kErrNoToken = 0xC045000Au;        // token absent or its state unreadable
constexpr uint32_t kErrNotFound = 0xC0450020u;       // no such file or container
constexpr uint32_t kErrExists = 0xC0450021u;         // file, container or application exists
constexpr uint32_t kErrNoKey = 0xC0450022u;          // the key or certificate is absent
constexpr uint32_t kErrDataInvalid = 0xC0450023u;    // input the operation cannot take
constexpr uint32_t kErrStorage = 0xC0450024u;        // the state could not be stored
constexpr uint32_t kErrNotLocked = 0xC0450026u;      // unlock without a matching lock
constexpr uint32_t kSwSecurityStatus = 0x80C16982u;  // the needed PIN is not verified
constexpr uint32_t kSwPinWrongBase = 0x80C163C0u;    // | tries left
constexpr uint32_t kSwPinBlocked = 0x80C16983u;

// Operations that `talvo-sim fail` can make fail. The values are stored in
// the state file; append only.
enum class Op : uint32_t {
    LockDevice = 1,
    GetDeviceInfo,
    GenRandom,
    CreateApplication,
    OpenApplication,
    DeleteApplication,
    VerifyPIN,
    ChangePIN,
    UnblockPIN,
    EnumFiles,
    CreateFile,
    OpenFile,
    GetFileInfo,
    ReadFile,
    WriteFile,
    DeleteFile,
    EnumContainers,
    CreateContainer,
    OpenContainer,
    GetContainerInfo,
    GenRsaKeyPair,
    DeleteContainer,
    SetKeyParam,
    ImportSessionKey,
    Encrypt,
    Decrypt,
    RsaSign,
    ImportPublicKey,
    ImportPrivateKey,
    DeleteKey,
    DeleteCertificate,
    ExportPublicKey,
    ImportCertificate,
    ExportCertificate,
    GetKeyHandle,
    DeviceControl,
    Count_  // not an operation
};

// "ReadFile" or "Dev_ReadFile" to the operation; false for an unknown name.
bool OpFromName(std::string_view name, Op* op);
const char* OpName(Op op);
// Whether a call of op may store a change of the token's state (files,
// containers, keys, certificates, the application, PINs and their tries).
// Only such a call has work for a fault to let through before it answers;
// the others (opens, reads, lists, the bracket, computations with keys)
// take such a fault as a plain failure.
bool OpStoresChange(Op op);

}  // namespace sim
