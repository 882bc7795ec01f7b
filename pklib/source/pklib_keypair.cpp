// RSA key-pair generation on the token.
//
// Everything that can be refused without the device is refused first
// (flag, lists, labels, the container name, the modulus bits). On the
// token: the container is prepared, the key spec must be free (no key half
// and no certificate: generating over them would orphan the certificate),
// the caller's lists are written as the "PubkA" and "PrikA" files, and the
// pair is generated: the generation makes the pair visible, whole. A
// generation that answers a failure is looked at in the container, since
// it may have made the pair all the same. A failure before it takes the
// files (and a container the call created) back; after it the call has
// succeeded, and the "PrikA" file gets the new key's modulus and exponent
// appended when the token allows. The token never gets more keys and
// certificates than a process's table lists.
#include "logger/source/Log.h"
#include "newpkcs11/source/misc/misc_result.h"
#include "pklib/source/pklib_container.h"
#include "pklib/source/pklib_enum.h"
#include "pklib/source/pklib_keypair.h"
#include "pklib/source/pklib_layout.h"
#include "pklib/source/pklib_listfile.h"
#include "pklib/source/pklib_new.h"
#include "pklib/source/pklib_object.h"
#include "pklib/source/pklib_objhandle.h"
#include "pklib/source/pklib_objops.h"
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

}  // namespace

uint32_t WritePriKeyAttrFileWithPub(DevHandle app, const std::string& name, uint32_t keySpec,
                                    ByteList pubBlob, ByteList privateList)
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
    return WriteStoredList(app, MakePriKeyAttrFileName(name, keySpec), content, FileAccess::kPrivate);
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
    std::string name;
    uint32_t keySpec = 0;
    bool createdContainer = false;
    DevHandle app = 0;
    DevObject container;
    rv = AppHandleOfIndex(slotIndex, &app);
    if (rv == 0)
        rv = CheckContainerObjectRoom(app, 2);
    if (rv == 0)
        rv = SelectContainerForKeyPair(slotIndex, kPklibTypePubKey, pubList, &name, &keySpec,
                                       &createdContainer);
    if (rv == 0)
        rv = Dev_OpenContainer(app, name.c_str(), container.Out());
    DeviceContainerInfo info{};
    if (rv == 0)
        rv = Dev_GetContainerInfo(container.Get(), &info);
    if (rv == 0 && SpecInUse(info, keySpec))
        rv = PKLIB_ERR_EXISTS;
    if (rv == 0) {
        // Both handles must be had before anything is written.
        const uint32_t rowsNeeded =
            (HasContainerObjectRow(slotIndex, name.c_str(), keySpec, kPklibTypePubKey) ? 0 : 1) +
            (HasContainerObjectRow(slotIndex, name.c_str(), keySpec, kPklibTypePriKey) ? 0 : 1);
        rv = EnsureFreeContainerRows(slotIndex, app, rowsNeeded);
    }
    // Both attribute files go first: the pair becomes visible with its
    // generation, and is then whole at once. The private key's file gets the
    // new key's numbers afterwards; until then they are read from the key.
    const std::string pubFile = MakePubKeyAttrFileName(name, keySpec);
    const std::string priFile = MakePriKeyAttrFileName(name, keySpec);
    // What is under these names now is no object's (the key spec is free):
    // it is debris, and the call's own files replace it.
    bool wroteFiles = false;
    if (rv == 0) {
        wroteFiles = true;
        rv = WriteStoredList(app, pubFile, pubList, FileAccess::kPublic);
    }
    if (rv == 0)
        rv = WriteStoredList(app, priFile, priList, FileAccess::kPrivate);
    DevHandle unused1 = 0;
    DevHandle unused2 = 0;
    bool generating = false;
    if (rv == 0) {
        generating = true;
        rv = Dev_GenRsaKeyPair(container.Get(), &unused1, &unused2, AlgorithmOfBits(bits), keySpec);
    }
    if (rv != 0 && generating) {
        // A generation that answered a failure may have made the pair all
        // the same (the key spec was free): the container tells. Where it
        // cannot be read, everything stays as it is.
        if (Dev_GetContainerInfo(container.Get(), &info) != 0) {
            TRACE(LOG_ERROR, "PKLib_GenerateKeyPair()->end, lResult: 0x%08X", rv);
            return bracket.Finish(rv);
        }
        if (SpecInUse(info, keySpec))
            rv = 0;
    }
    if (rv != 0) {
        if (wroteFiles) {
            DeleteStoredList(app, priFile);
            DeleteStoredList(app, pubFile);
        }
        if (createdContainer)
            DeleteCreatedContainer(app, &container, name, generating);
        TRACE(LOG_ERROR, "PKLib_GenerateKeyPair()->end, lResult: 0x%08X", rv);
        return bracket.Finish(rv);
    }
    uint8_t blob[kRsaPubBlobExportRoom];
    uint32_t blobLength = 0;
    uint64_t fingerprint = 0;
    if (ExportContainerPubKey(container.Get(), keySpec, blob, &blobLength) == 0) {
        ByteList exponent;
        ByteList modulus;
        if (PubBlob_Split(ByteList(blob, blobLength), &exponent, &modulus))
            fingerprint = ObjectFingerprint(modulus);
        WritePriKeyAttrFileWithPub(app, name, keySpec, ByteList(blob, blobLength), priList);
    }
    *publicHandle = GetContainerObjectHandle(slotIndex, name.c_str(), keySpec, kPklibTypePubKey);
    *privateHandle = GetContainerObjectHandle(slotIndex, name.c_str(), keySpec, kPklibTypePriKey);
    MatchContainerObject(slotIndex, *publicHandle, fingerprint);
    MatchContainerObject(slotIndex, *privateHandle, fingerprint);
    TRACE(LOG_INFO, "PKLib_GenerateKeyPair()->end, [out]hPublic: 0x%08X, [out]hPrivate: 0x%08X",
          *publicHandle, *privateHandle);
    return bracket.Finish(0);
}
