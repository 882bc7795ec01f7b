// RSA key-pair generation on the token.
//
// Everything that can be refused without the device is refused first
// (flag, lists, labels, the container name, the modulus bits). On the
// token: the container is prepared, the key spec must be free (no key half
// and no certificate: generating over them would orphan the certificate),
// the pair is generated, and the caller's lists are written beside it as
// the "PrikA" file (with the new key's modulus and exponent) and the
// "PubkA" file. A failure after the generation deletes both new keys, puts
// back the attribute files and removes a container the call created.
#include "logger/source/Log.h"
#include "newpkcs11/source/misc/misc_result.h"
#include "pklib/source/pklib_container.h"
#include "pklib/source/pklib_keypair.h"
#include "pklib/source/pklib_layout.h"
#include "pklib/source/pklib_new.h"
#include "pklib/source/pklib_object.h"
#include "pklib/source/pklib_objhandle.h"
#include "pklib/source/pklib_rsablob.h"
#include "pklib/source/pklib_settings.h"

#include <p11-kit/pkcs11.h>

#include <cstring>

namespace {

// Room for the appended modulus and exponent records.
constexpr uint32_t kPubAttrsRoom = 600;

uint32_t AlgorithmOfBits(uint32_t bits)
{
    return bits == 1024 ? kDevAlgRsa1024 : bits == 2048 ? kDevAlgRsa2048 : 0;
}

bool SpecInUse(const DeviceContainerInfo& info, uint32_t keySpec)
{
    return ContainerInfo_KeyBits(info, keySpec) != 0 || ContainerInfo_PairPresent(info, keySpec) ||
           ContainerInfo_CertLength(info, keySpec) != 0;
}

// The checks that need no device.
uint32_t CheckRequest(uint8_t flag, const PklibObjectDesc* pub, const PklibObjectDesc* pri,
                      uint32_t* bits)
{
    if (flag != 0 || pub == nullptr || pri == nullptr || (pub->list == nullptr && pub->length != 0) ||
        (pri->list == nullptr && pri->length != 0))
        return CKR_ARGUMENTS_BAD;
    const ByteList pubList(pub->list, pub->length);
    const ByteList priList(pri->list, pri->length);
    uint32_t rv = Tmpl_Check(pubList);
    if (rv == 0)
        rv = Tmpl_Check(priList);
    if (rv == 0)
        rv = CheckKeyPairTemplates(pubList, priList);
    if (rv != 0)
        return rv;
    if (kPklibContainerMode != 0)
        return PKLIB_FAILURE;
    std::string container;
    uint32_t keySpec = 0;
    if ((rv = CheckObjectLabel(pubList, &container, &keySpec)) != 0)
        return rv;
    if (keySpec == 0)
        return PKLIB_ERR_ATTR_MISSING;
    // The private list gets the modulus and exponent appended: the whole
    // must still be a list the object store can read.
    if (priList.size() + kPubAttrsRoom > kPklibMaxObjectList)
        return PKLIB_FAILURE;
    if ((rv = Tmpl_GetModulusBits(pubList, bits)) != 0)
        return rv;
    return AlgorithmOfBits(*bits) != 0 ? 0 : PKLIB_FAILURE;
}

// What a generation did so far, taken back on failure in reverse order.
struct GenerationUndo {
    DevHandle app = 0;
    DevHandle container = 0;
    std::string name;
    uint32_t keySpec = 0;
    bool createdContainer = false;
    bool generated = false;
    FileUndo priFile;
    FileUndo pubFile;

    void Run(DevObject* containerHandle)
    {
        RestoreAppFile(app, &pubFile);
        RestoreAppFile(app, &priFile);
        if (generated) {
            Dev_DeleteKey(container, keySpec, true);
            Dev_DeleteKey(container, keySpec, false);
        }
        containerHandle->Close();
        if (createdContainer)
            Dev_DeleteContainer(app, name.c_str());
    }
};

}  // namespace

uint32_t WritePriKeyAttrFileWithPub(DevHandle app, const std::string& name, uint32_t keySpec,
                                    ByteList pubBlob, ByteList privateList, FileUndo* undo)
{
    std::vector<uint8_t> content(privateList.size() + kPubAttrsRoom);
    if (!privateList.empty())
        std::memcpy(content.data(), privateList.data(), privateList.size());
    uint32_t appended = 0;
    const uint32_t rv = AppendRsaPubAttrs(pubBlob, content.data() + privateList.size(),
                                          kPubAttrsRoom, &appended);
    if (rv != 0)
        return rv;
    content.resize(privateList.size() + appended);
    return ReplaceAppFile(app, MakePriKeyAttrFileName(name, keySpec), content,
                          FileAccess::kPrivate, FileAccess::kPrivate, undo);
}

uint32_t PKLib_GenerateKeyPair(uint8_t flag, uint32_t slotId, const PklibObjectDesc* publicKey,
                               const PklibObjectDesc* privateKey, uint32_t* publicHandle,
                               uint32_t* privateHandle)
{
    TRACE(LOG_INFO, "PKLib_GenerateKeyPair()->begin, [in]lSlotID: %ld", static_cast<long>(slotId));
    if (flag != 0)
        return CKR_ARGUMENTS_BAD;
    uint32_t slotIndex = 0;
    if (publicHandle == nullptr || privateHandle == nullptr || GetSlotIndex(slotId, &slotIndex) != 0)
        return ConvertCryptLibErr(PKLIB_ERR_BAD_ARGUMENT);
    uint32_t bits = 0;
    uint32_t rv = CheckRequest(flag, publicKey, privateKey, &bits);
    if (rv != 0) {
        TRACE(LOG_ERROR, "PKLib_GenerateKeyPair()->refused, lResult: 0x%08X", rv);
        return ConvertCryptLibErr(rv);
    }
    const ByteList pubList(publicKey->list, publicKey->length);
    const ByteList priList(privateKey->list, privateKey->length);

    DeviceBracket bracket(slotId);
    if ((rv = bracket.Result()) != 0)
        return bracket.Finish(rv);
    GenerationUndo undo;
    DevObject container;
    rv = SelectContainerForKeyPair(slotIndex, kPklibTypePubKey, pubList, &undo.name, &undo.keySpec,
                                   &undo.createdContainer);
    if (rv == 0)
        rv = AppHandleOfIndex(slotIndex, &undo.app);
    if (rv == 0)
        rv = Dev_OpenContainer(undo.app, undo.name.c_str(), container.Out());
    undo.container = container.Get();
    DeviceContainerInfo info{};
    if (rv == 0)
        rv = Dev_GetContainerInfo(container.Get(), &info);
    if (rv == 0 && SpecInUse(info, undo.keySpec))
        rv = PKLIB_ERR_EXISTS;
    if (rv == 0) {
        // Both handles must be had before anything is generated.
        const uint32_t rowsNeeded =
            (HasContainerObjectRow(slotIndex, undo.name.c_str(), undo.keySpec, kPklibTypePubKey) ? 0 : 1) +
            (HasContainerObjectRow(slotIndex, undo.name.c_str(), undo.keySpec, kPklibTypePriKey) ? 0 : 1);
        if (FreeContainerObjectRows(slotIndex) < rowsNeeded)
            rv = CKR_DEVICE_MEMORY;
    }
    DevHandle unused1 = 0;
    DevHandle unused2 = 0;
    if (rv == 0) {
        rv = Dev_GenRsaKeyPair(container.Get(), &unused1, &unused2, AlgorithmOfBits(bits),
                               undo.keySpec);
        undo.generated = rv == 0;
    }
    uint8_t blob[kRsaPubBlobExportRoom];
    uint32_t blobLength = 0;
    if (rv == 0)
        rv = ExportContainerPubKey(container.Get(), undo.keySpec, blob, &blobLength);
    if (rv == 0)
        rv = WritePriKeyAttrFileWithPub(undo.app, undo.name, undo.keySpec,
                                        ByteList(blob, blobLength), priList, &undo.priFile);
    if (rv == 0)
        rv = WritePubKeyAttrFile(undo.app, undo.name, undo.keySpec, pubList, &undo.pubFile);
    if (rv != 0) {
        if (undo.app != 0)
            undo.Run(&container);
        TRACE(LOG_ERROR, "PKLib_GenerateKeyPair()->end, lResult: 0x%08X", rv);
        return bracket.Finish(rv);
    }
    *publicHandle =
        GetContainerObjectHandle(slotIndex, undo.name.c_str(), undo.keySpec, kPklibTypePubKey);
    *privateHandle =
        GetContainerObjectHandle(slotIndex, undo.name.c_str(), undo.keySpec, kPklibTypePriKey);
    TRACE(LOG_INFO, "PKLib_GenerateKeyPair()->end, [out]hPublic: 0x%08X, [out]hPrivate: 0x%08X",
          *publicHandle, *privateHandle);
    return bracket.Finish(0);
}
