// The one symbol the device library exports.
#include "simtoken/source/sim_ops.h"

using namespace sim;

namespace {

// No exception may leave the library: each entry is wrapped, and anything
// thrown (only allocation failures can be) becomes a device failure. The
// wrapper is also where a call ends: a fault that let the call act answers
// here (see EndCall).
template <auto Fn>
struct Guard;
template <typename... A, uint32_t (*Fn)(A...)>
struct Guard<Fn> {
    static uint32_t Call(A... a) noexcept
    {
        try {
            return EndCall(Fn(a...));
        } catch (...) {
            EndCall(kErrFailed);
            return kErrFailed;
        }
    }
};

}  // namespace

// Fills the whole table. The two leading words must be the 1 and 2 that the
// caller sets; a table of another layout is refused untouched.
extern "C" __attribute__((visibility("default"))) uint32_t QLKGetFunctionList(
    DeviceFunctionList* table)
{
    if (table == nullptr || table->word1 != 1 || table->word2 != 2)
        return kErrInvalidArg;
    // Each binding is a caller starting afresh (the library stays loaded
    // between them): the tokens present are reported as insertions again.
    Sim_RestartEvents();
    table->PollEvent = Guard<Sim_PollEvent>::Call;
    table->EnumSlots = Guard<Sim_EnumSlots>::Call;
    table->LockDevice = Guard<Sim_LockDevice>::Call;
    table->UnlockDevice = Guard<Sim_UnlockDevice>::Call;
    table->GetDeviceInfo = Guard<Sim_GetDeviceInfo>::Call;
    table->GenRandom = Guard<Sim_GenRandom>::Call;
    table->CreateApplication = Guard<Sim_CreateApplication>::Call;
    table->OpenApplication = Guard<Sim_OpenApplication>::Call;
    table->DeleteApplication = Guard<Sim_DeleteApplication>::Call;
    table->VerifyPIN = Guard<Sim_VerifyPIN>::Call;
    table->ChangePIN = Guard<Sim_ChangePIN>::Call;
    table->UnblockPIN = Guard<Sim_UnblockPIN>::Call;
    table->EnumFiles = Guard<Sim_EnumFiles>::Call;
    table->CreateFile = Guard<Sim_CreateFile>::Call;
    table->OpenFile = Guard<Sim_OpenFile>::Call;
    table->GetFileInfo = Guard<Sim_GetFileInfo>::Call;
    table->ReadFile = Guard<Sim_ReadFile>::Call;
    table->WriteFile = Guard<Sim_WriteFile>::Call;
    table->DeleteFile = Guard<Sim_DeleteFile>::Call;
    table->EnumContainers = Guard<Sim_EnumContainers>::Call;
    table->CreateContainer = Guard<Sim_CreateContainer>::Call;
    table->OpenContainer = Guard<Sim_OpenContainer>::Call;
    table->GetContainerInfo = Guard<Sim_GetContainerInfo>::Call;
    table->GenRsaKeyPair = Guard<Sim_GenRsaKeyPair>::Call;
    table->DeleteContainer = Guard<Sim_DeleteContainer>::Call;
    table->SetKeyParam = Guard<Sim_SetKeyParam>::Call;
    table->ImportSessionKey = Guard<Sim_ImportSessionKey>::Call;
    table->Encrypt = Guard<Sim_Encrypt>::Call;
    table->Decrypt = Guard<Sim_Decrypt>::Call;
    table->RsaSign = Guard<Sim_RsaSign>::Call;
    table->CloseHandle = Guard<Sim_CloseHandle>::Call;
    table->ImportKey = Guard<Sim_ImportKey>::Call;
    table->DeleteKey = Guard<Sim_DeleteKey>::Call;
    table->DeleteCertificate = Guard<Sim_DeleteCertificate>::Call;
    table->ExportPublicKey = Guard<Sim_ExportPublicKey>::Call;
    table->ImportCertificate = Guard<Sim_ImportCertificate>::Call;
    table->ExportCertificate = Guard<Sim_ExportCertificate>::Call;
    table->GetKeyHandle = Guard<Sim_GetKeyHandle>::Call;
    table->DeviceControl = Guard<Sim_DeviceControl>::Call;
    return kOk;
}
