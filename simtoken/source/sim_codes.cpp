// Names of the operations that faults can be injected into.
#include "simtoken/source/sim_codes.h"

namespace sim {

namespace {

// Maps operations to their text names and back through one constant table, which both lookups scan
// from the top, so a row added there serves both directions.
struct OpNameRow {
    Op op;
    const char* name;
};

constexpr OpNameRow kOpNames[] = {
    {Op::LockDevice, "LockDevice"},
    {Op::GetDeviceInfo, "GetDeviceInfo"},
    {Op::GenRandom, "GenRandom"},
    {Op::CreateApplication, "CreateApplication"},
    {Op::OpenApplication, "OpenApplication"},
    {Op::DeleteApplication, "DeleteApplication"},
    {Op::VerifyPIN, "VerifyPIN"},
    {Op::ChangePIN, "ChangePIN"},
    {Op::UnblockPIN, "UnblockPIN"},
    {Op::EnumFiles, "EnumFiles"},
    {Op::CreateFile, "CreateFile"},
    {Op::OpenFile, "OpenFile"},
    {Op::GetFileInfo, "GetFileInfo"},
    {Op::ReadFile, "ReadFile"},
    {Op::WriteFile, "WriteFile"},
    {Op::DeleteFile, "DeleteFile"},
    {Op::EnumContainers, "EnumContainers"},
    {Op::CreateContainer, "CreateContainer"},
    {Op::OpenContainer, "OpenContainer"},
    {Op::GetContainerInfo, "GetContainerInfo"},
    {Op::GenRsaKeyPair, "GenRsaKeyPair"},
    {Op::DeleteContainer, "DeleteContainer"},
    {Op::SetKeyParam, "SetKeyParam"},
    {Op::ImportSessionKey, "ImportSessionKey"},
    {Op::Encrypt, "Encrypt"},
    {Op::Decrypt, "Decrypt"},
    {Op::RsaSign, "RsaSign"},
    {Op::ImportPublicKey, "ImportPublicKey"},
    {Op::ImportPrivateKey, "ImportPrivateKey"},
    {Op::DeleteKey, "DeleteKey"},
    {Op::DeleteCertificate, "DeleteCertificate"},
    {Op::ExportPublicKey, "ExportPublicKey"},
    {Op::ImportCertificate, "ImportCertificate"},
    {Op::ExportCertificate, "ExportCertificate"},
    {Op::GetKeyHandle, "GetKeyHandle"},
    {Op::DeviceControl, "DeviceControl"},
};
// Op values start at 1, so Count_ (37) is one more than the 36 operations. An operation added
// without a row stops the build, but only the number of rows is checked: a duplicate row could
// hide a missing one.
static_assert(sizeof(kOpNames) / sizeof(kOpNames[0]) == static_cast<size_t>(Op::Count_) - 1);

}  // namespace

bool OpFromName(std::string_view name, Op* op)
{
    // substr clamps to the length, so a name shorter than four characters is simply unequal here.
    // One prefix is dropped at most: "Dev_ReadFile" becomes "ReadFile", while "Dev_Dev_ReadFile"
    // ends up unknown.
    if (name.substr(0, 4) == "Dev_")
        name.remove_prefix(4);
    for (const OpNameRow& r : kOpNames) {
        // The match is exact and case-sensitive.
        if (name == r.name) {
            *op = r.op;
            return true;
        }
    }
    // *op keeps its old value here, so callers must test the result first.
    return false;
}

const char* OpName(Op op)
{
    for (const OpNameRow& r : kOpNames)
        if (r.op == op)
            return r.name;
    // Reached for Count_, 0 or another value without a row; the result is never null.
    return "?";
}

}  // namespace sim
