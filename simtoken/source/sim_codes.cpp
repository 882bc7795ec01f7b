// Names of the operations that faults can be injected into, and whether
// each may store a change of the token.
#include "simtoken/source/sim_codes.h"

namespace sim {

namespace {

struct OpRow {
    Op op;
    const char* name;
    bool storesChange;
};

constexpr OpRow kOps[] = {
    {Op::LockDevice, "LockDevice", false},
    {Op::GetDeviceInfo, "GetDeviceInfo", false},
    {Op::GenRandom, "GenRandom", false},
    {Op::CreateApplication, "CreateApplication", true},
    {Op::OpenApplication, "OpenApplication", false},
    {Op::DeleteApplication, "DeleteApplication", true},
    {Op::VerifyPIN, "VerifyPIN", true},
    {Op::ChangePIN, "ChangePIN", true},
    {Op::UnblockPIN, "UnblockPIN", true},
    {Op::EnumFiles, "EnumFiles", false},
    {Op::CreateFile, "CreateFile", true},
    {Op::OpenFile, "OpenFile", false},
    {Op::GetFileInfo, "GetFileInfo", false},
    {Op::ReadFile, "ReadFile", false},
    {Op::WriteFile, "WriteFile", true},
    {Op::DeleteFile, "DeleteFile", true},
    {Op::EnumContainers, "EnumContainers", false},
    {Op::CreateContainer, "CreateContainer", true},
    {Op::OpenContainer, "OpenContainer", false},
    {Op::GetContainerInfo, "GetContainerInfo", false},
    {Op::GenRsaKeyPair, "GenRsaKeyPair", true},
    {Op::DeleteContainer, "DeleteContainer", true},
    {Op::SetKeyParam, "SetKeyParam", false},
    {Op::ImportSessionKey, "ImportSessionKey", false},
    {Op::Encrypt, "Encrypt", false},
    {Op::Decrypt, "Decrypt", false},
    {Op::RsaSign, "RsaSign", false},
    {Op::ImportPublicKey, "ImportPublicKey", true},
    {Op::ImportPrivateKey, "ImportPrivateKey", true},
    {Op::DeleteKey, "DeleteKey", true},
    {Op::DeleteCertificate, "DeleteCertificate", true},
    {Op::ExportPublicKey, "ExportPublicKey", false},
    {Op::ImportCertificate, "ImportCertificate", true},
    {Op::ExportCertificate, "ExportCertificate", false},
    {Op::GetKeyHandle, "GetKeyHandle", false},
    {Op::DeviceControl, "DeviceControl", false},
};
static_assert(sizeof(kOps) / sizeof(kOps[0]) == static_cast<size_t>(Op::Count_) - 1);

}  // namespace

bool OpFromName(std::string_view name, Op* op)
{
    if (name.substr(0, 4) == "Dev_")
        name.remove_prefix(4);
    for (const OpRow& r : kOps) {
        if (name == r.name) {
            *op = r.op;
            return true;
        }
    }
    return false;
}

const char* OpName(Op op)
{
    for (const OpRow& r : kOps)
        if (r.op == op)
            return r.name;
    return "?";
}

bool OpStoresChange(Op op)
{
    for (const OpRow& r : kOps)
        if (r.op == op)
            return r.storesChange;
    return false;
}

}  // namespace sim
