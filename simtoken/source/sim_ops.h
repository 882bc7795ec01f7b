// Operations of the simulated device library and their common frames.
#pragma once

#include "pklib/source/pklib_device.h"
#include "simtoken/source/sim_runtime.h"

#include <memory>
#include <optional>

namespace sim {

// Frame of an operation on a slot: checks the slot, takes its bracket,
// requires a device (and, with needToken, a present and readable token),
// then consumes an injected fault of op: a plain one becomes rc, one that
// lets the call act is answered at the end of the call (see EndCall).
class SlotOp {
public:
    SlotOp(Op op, uint32_t slot, bool needToken);
    uint32_t rc = kOk;
    std::optional<Bracket> br;
    DeviceState* st = nullptr;
};

// Frame of an operation on a handle of the given kind: the handle must be
// open, of that kind, and belong to the token now present (same insertion
// and, except for session keys, the same application); then the fault, as
// for SlotOp.
class HandleOp {
public:
    HandleOp(Op op, uint64_t handle, HandleKind kind);
    uint32_t rc = kOk;
    // A torn fault taken (WriteFile only): the bytes of the write that reach
    // the file.
    std::optional<uint32_t> torn;
    std::shared_ptr<HandleRec> rec;
    std::optional<Bracket> br;
    DeviceState* st = nullptr;
    SimApp* app = nullptr;
    // The application handle through which this one was opened (itself for
    // an application handle).
    const HandleRec& AppRec() const { return rec->app ? *rec->app : *rec; }
    bool UserVerified() const { return AppRec().open && AppRec().userVerified; }
};

SimFile* FindFileById(SimApp& app, uint64_t id);
SimContainer* FindContainerById(SimApp& app, uint64_t id);
bool Fits(const DeviceState& s, uint64_t addBytes, uint64_t freedBytes);
// The callers list names into kDevNameListRoom bytes: a new file or
// container whose name would make its list longer is refused as "device
// full", so every list always fits.
template <typename T>
bool NameListHasRoom(const std::vector<T>& objects, const std::string& newName)
{
    uint64_t bytes = 1 + newName.size() + 1;
    for (const T& o : objects)
        bytes += o.name.size() + 1;
    return bytes <= kDevNameListRoom;
}
// Name list "a\0b\0\0" with the length protocol of the device.
uint32_t WriteNameList(const std::vector<const std::string*>& names, char* buffer,
                       uint32_t* length);

// ---- the table's entries
// Starts a new event stream: every token present is reported as an
// insertion again (each binding of the table is a caller starting afresh).
void Sim_RestartEvents();
uint32_t Sim_PollEvent(uint32_t* slot, uint32_t* event, uint32_t reserved);
uint32_t Sim_EnumSlots(uint32_t* ids, uint32_t* count);
uint32_t Sim_LockDevice(uint32_t slot, uint8_t* locked);
uint32_t Sim_UnlockDevice(uint32_t slot, uint8_t locked);
uint32_t Sim_GetDeviceInfo(uint32_t slot, DeviceInfo* info);
uint32_t Sim_GenRandom(uint32_t slot, uint8_t* buffer, uint32_t length);
uint32_t Sim_DeviceControl(uint32_t slot, uint32_t code, void* data, uint32_t length);
uint32_t Sim_CloseHandle(DevHandle handle);

uint32_t Sim_CreateApplication(uint32_t slot, const char* name, const uint8_t* soPin,
                               uint32_t soPinLen, uint32_t soTries, const uint8_t* userPin,
                               uint32_t userPinLen, uint32_t userTries, uint32_t createRights);
uint32_t Sim_OpenApplication(uint32_t slot, const char* name, DevHandle* app);
uint32_t Sim_DeleteApplication(uint32_t slot, const char* name);
uint32_t Sim_VerifyPIN(DevHandle app, const uint8_t* pin, uint32_t length, uint32_t type);
uint32_t Sim_ChangePIN(DevHandle app, const uint8_t* oldPin, uint32_t oldLen,
                       const uint8_t* newPin, uint32_t newLen, uint32_t type);
uint32_t Sim_UnblockPIN(DevHandle app, const uint8_t* soPin, uint32_t soLen,
                        const uint8_t* newUserPin, uint32_t newLen);

uint32_t Sim_EnumFiles(DevHandle app, char* buffer, uint32_t* length);
uint32_t Sim_CreateFile(DevHandle app, const char* name, uint32_t size, uint32_t readAccess,
                        uint32_t writeAccess, uint32_t deleteAccess);
uint32_t Sim_OpenFile(DevHandle app, const char* name, DevHandle* file);
uint32_t Sim_GetFileInfo(DevHandle file, DeviceFileInfo* info);
uint32_t Sim_ReadFile(DevHandle file, uint8_t* buffer, uint32_t offset, uint32_t length);
uint32_t Sim_WriteFile(DevHandle file, const uint8_t* data, uint32_t offset, uint32_t length);
uint32_t Sim_DeleteFile(DevHandle app, const char* name);

uint32_t Sim_EnumContainers(DevHandle app, char* buffer, uint32_t* length);
uint32_t Sim_CreateContainer(DevHandle app, const char* name, DevHandle* container);
uint32_t Sim_OpenContainer(DevHandle app, const char* name, DevHandle* container);
uint32_t Sim_GetContainerInfo(DevHandle container, DeviceContainerInfo* info);
uint32_t Sim_DeleteContainer(DevHandle app, const char* name);

uint32_t Sim_GenRsaKeyPair(DevHandle container, DevHandle* out1, DevHandle* out2,
                           uint32_t algorithm, uint32_t keyCode);
uint32_t Sim_ImportKey(DevHandle container, const uint8_t* blob, uint32_t length,
                       uint32_t importCode);
uint32_t Sim_DeleteKey(DevHandle container, uint32_t keyCode);
uint32_t Sim_DeleteCertificate(DevHandle container, uint32_t keySpec);
uint32_t Sim_ExportPublicKey(DevHandle container, uint8_t* buffer, uint32_t* length,
                             uint32_t keyCode);
uint32_t Sim_ImportCertificate(DevHandle container, const uint8_t* der, uint32_t length,
                               uint32_t certCode);
uint32_t Sim_ExportCertificate(DevHandle container, uint8_t* buffer, uint32_t* length,
                               uint32_t certCode);
uint32_t Sim_GetKeyHandle(DevHandle container, uint32_t keyCode, DevHandle* key);

uint32_t Sim_SetKeyParam(DevHandle key, const uint8_t* value, uint32_t length,
                         uint32_t parameter);
uint32_t Sim_ImportSessionKey(uint32_t slot, const DeviceSessionKeyRecord* record,
                              uint32_t length, uint32_t flags, DevHandle* key);
uint32_t Sim_Encrypt(DevHandle key, const uint8_t* input, uint32_t length, uint8_t* output,
                     uint32_t* outputLen, uint32_t flag);
uint32_t Sim_Decrypt(DevHandle key, const uint8_t* input, uint32_t length, uint8_t* output,
                     uint32_t* outputLen, uint32_t flag);
uint32_t Sim_RsaSign(DevHandle key, const uint8_t* input, uint32_t length, uint8_t* output,
                     uint32_t* outputLen);

}  // namespace sim
