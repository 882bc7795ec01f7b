// Creating and rewriting token objects.
//
// Nothing is written before everything that can be checked without the
// device has been: the list (well formed, at most 32768 bytes), the class,
// the label and the names it gives, a private key's blob. A free row in the
// object table is made sure of before the first write, so that an object
// is never stored without a handle to name it. A failure part-way puts
// back what the call changed: files replaced are restored, new files and a
// container the call made are removed.
#include "logger/source/Log.h"
#include "newpkcs11/source/misc/misc_result.h"
#include "pklib/source/pklib_container.h"
#include "pklib/source/pklib_new.h"
#include "pklib/source/pklib_object.h"
#include "pklib/source/pklib_objhandle.h"
#include "pklib/source/pklib_objops.h"
#include "pklib/source/pklib_rsablob.h"
#include "pklib/source/pklib_settings.h"

#include <p11-kit/pkcs11.h>

namespace {

FileAccess AccessOf(bool isPrivate) { return isPrivate ? FileAccess::kPrivate : FileAccess::kPublic; }

// The checks of a new object that need no device.
uint32_t CheckNewObject(uint32_t objectClass, ByteList list)
{
    uint32_t rv = Tmpl_Check(list);
    if (rv != 0)
        return rv;
    if (objectClass > kPklibTypeSecret)
        return PKLIB_ERR_BAD_ARGUMENT;
    if (!PklibIsContainerType(objectClass))
        return 0;
    ByteList value;
    if (objectClass == kPklibTypeCert && Tmpl_FindValue(list, CKA_VALUE, &value) != 0)
        return PKLIB_ERR_ATTR_MISSING;
    std::string container;
    uint32_t keySpec = 0;
    if (objectClass == kPklibTypeCert && Tmpl_LabelIsStandaloneCert(list)) {
        rv = Tmpl_ParseLabel(list, &container, &keySpec);
        return rv != 0 ? rv : CheckContainerName(container, keySpec);
    }
    if (kPklibContainerMode == 0) {
        if ((rv = CheckObjectLabel(list, &container, &keySpec)) != 0)
            return rv;
        // Only a certificate can stand alone.
        if (keySpec == 0)
            return PKLIB_ERR_ATTR_MISSING;
    }
    if (objectClass == kPklibTypePriKey) {
        backend::SecureBuffer blob;
        if (!blob.Resize(kRsaPriBlobMax))
            return PKLIB_ERR_NO_MEMORY;
        uint32_t length = 0;
        // A private key is stored whole or not at all: without its blob the
        // private parts would be dropped from the attribute file and lost.
        if ((rv = Tmpl_ToRsaPriBlob(list, blob.Data(), &length)) != 0)
            return rv;
    }
    return 0;
}

uint32_t CreateFileObject(uint32_t slotIndex, DevHandle app, uint32_t type, ByteList list,
                          uint32_t* handle)
{
    const bool isPrivate = type == kPklibTypeSecret || Tmpl_IsPrivate(list);
    std::string name;
    uint32_t rv = FindFreeObjectFileName(slotIndex, type, isPrivate, &name);
    if (rv != 0)
        return rv;
    if (!CanRegisterFileObject(slotIndex, name.c_str(), type))
        return CKR_DEVICE_MEMORY;
    if ((rv = CreateAppFile(app, name, list, AccessOf(isPrivate))) != 0)
        return rv;
    *handle = GetFileObjectHandle(slotIndex, name.c_str(), isPrivate, type);
    return 0;
}

uint32_t CreateStandaloneCert(uint32_t slotIndex, DevHandle app, ByteList list, uint32_t* handle)
{
    std::string name;
    uint32_t keySpec = 0;
    uint32_t rv = Tmpl_ParseLabel(list, &name, &keySpec);
    if (rv != 0)
        return rv;
    if (keySpec != 0)
        return kPklibNoLabelEnding;
    if (!CanRegisterContainerObject(slotIndex, name.c_str(), 0, kPklibTypeCert))
        return CKR_DEVICE_MEMORY;
    if ((rv = WriteStandaloneCertNew(app, name, list)) != 0)
        return rv;
    *handle = GetContainerObjectHandle(slotIndex, name.c_str(), 0, kPklibTypeCert);
    return 0;
}

uint32_t StoreByClass(DevHandle app, DevHandle container, const std::string& name,
                      uint32_t keySpec, uint32_t objectClass, ByteList list, bool creating)
{
    switch (objectClass) {
    case kPklibTypeCert:
        return WriteCertFromTemplate(app, container, name, keySpec, list);
    case kPklibTypePubKey:
        return WritePubKeyFromTemplate(app, container, name, keySpec, list);
    default:
        return WritePriKeyFromTemplate(app, container, name, keySpec, list, creating);
    }
}

// A private key's import puts its public half into the container as well,
// so a public key created after its private key finds its key there
// already: what is missing is its attribute file. It is that half when the
// container's public key is the template's (same modulus and exponent).
bool IsPublicHalfOfStoredPair(DevHandle container, uint32_t keySpec, ByteList list)
{
    uint8_t given[kRsaPubBlobMax];
    uint32_t givenLength = 0;
    if (Tmpl_ToRsaPubBlob(list, given, &givenLength) != 0)
        return false;
    uint8_t stored[kRsaPubBlobExportRoom];
    uint32_t storedLength = 0;
    if (ExportContainerPubKey(container, keySpec, stored, &storedLength) != 0)
        return false;
    return PubBlob_Compare(ByteList(given, givenLength), ByteList(stored, storedLength)) == 0;
}

uint32_t WritePubKeyAttrsOnly(DevHandle app, DevHandle container, const std::string& name,
                              uint32_t keySpec, ByteList list)
{
    std::vector<uint8_t> stripped;
    const uint32_t rv = Tmpl_StripForFile(&stripped, list, kPklibTypePubKey);
    return rv != 0 ? rv
                   : StoreContainerPubKey(app, container, name, keySpec, ByteList(), stripped,
                                          nullptr);
}

uint32_t CreateContainerObject(uint32_t slotIndex, DevHandle app, uint32_t objectClass,
                               ByteList list, uint32_t* handle)
{
    std::string name;
    uint32_t keySpec = 0;
    bool created = false;
    uint32_t rv = SelectContainerForObject(slotIndex, objectClass, list, &name, &keySpec, &created);
    if (rv != 0)
        return rv;
    {
        DevObject container;
        rv = Dev_OpenContainer(app, name.c_str(), container.Out());
        bool present = false;
        bool filePresent = false;
        if (rv == 0)
            rv = ProbeContainerObject(app, container.Get(), name, keySpec, objectClass, &present,
                                      &filePresent);
        bool attributesOnly = false;
        if (rv == 0 && present) {
            attributesOnly = objectClass == kPklibTypePubKey && !filePresent &&
                             IsPublicHalfOfStoredPair(container.Get(), keySpec, list);
            if (!attributesOnly)
                rv = PKLIB_ERR_EXISTS;
        }
        if (rv == 0 && !CanRegisterContainerObject(slotIndex, name.c_str(), keySpec, objectClass))
            rv = CKR_DEVICE_MEMORY;
        if (rv == 0 && attributesOnly)
            rv = WritePubKeyAttrsOnly(app, container.Get(), name, keySpec, list);
        else if (rv == 0)
            rv = StoreByClass(app, container.Get(), name, keySpec, objectClass, list, true);
    }
    if (rv != 0) {
        // The container came with this object: it goes with it.
        if (created)
            Dev_DeleteContainer(app, name.c_str());
        return rv;
    }
    *handle = GetContainerObjectHandle(slotIndex, name.c_str(), keySpec, objectClass);
    return 0;
}

// A data object or secret key rewritten: the new list goes to a fresh name
// of the same prefix first; only then is the old file deleted.
uint32_t RewriteFileObject(uint32_t slotIndex, DevHandle app, uint32_t handle, uint32_t type,
                           ByteList list)
{
    char name[kPklibObjectNameMax + 1] = {};
    if (LookupFileObject(slotIndex, handle, name, nullptr) != 0)
        return PKLIB_FAILURE;
    const bool isPrivate = type == kPklibTypeSecret || Tmpl_IsPrivate(list);
    const FileAccess access = AccessOf(isPrivate);
    std::string fresh;
    uint32_t rv = PKLIB_FAILURE;
    if (const char* prefix = ObjectFilePrefixOf(name)) {
        std::vector<std::string> listed;
        rv = ListAppFiles(app, &listed);
        if (rv == 0)
            rv = FindFreeFileName(app, listed, prefix, &fresh);
        if (rv != 0 && rv != CKR_DEVICE_MEMORY)
            return rv;
    }
    if (rv == 0) {
        if ((rv = CreateAppFile(app, fresh, list, access)) != 0)
            return rv;
        if ((rv = Dev_DeleteFile(app, name)) != 0) {
            Dev_DeleteFile(app, fresh.c_str());
            return rv;
        }
        return RenameFileObject(slotIndex, handle, fresh.c_str());
    }
    // Every name of the prefix is taken: the file is replaced in place, the
    // old content put back should the new one not be written.
    backend::SecureBuffer old;
    if ((rv = ReadAppFileBytes(app, name, kPklibMaxObjectList * 2, &old)) != 0)
        return rv;
    const FileAccess oldAccess =
        AccessOf(type == kPklibTypeSecret || Tmpl_IsPrivate(old.Span()));
    return ReplaceAppFile(app, name, list, access, oldAccess, nullptr);
}

uint32_t WriteStandaloneCertReplace(uint32_t slotIndex, DevHandle app, uint32_t handle,
                               const std::string& oldName, ByteList list)
{
    std::string name;
    uint32_t keySpec = 0;
    uint32_t rv = Tmpl_ParseLabel(list, &name, &keySpec);
    if (rv != 0)
        return rv;
    if (keySpec != 0)
        return kPklibNoLabelEnding;
    if ((rv = CheckContainerName(name, 0)) != 0)
        return rv;
    ByteList der;
    if (Tmpl_FindValue(list, CKA_VALUE, &der) != 0)
        return PKLIB_ERR_ATTR_MISSING;
    std::vector<uint8_t> stripped;
    if ((rv = Tmpl_StripForFile(&stripped, list, kPklibTypeCert)) != 0)
        return rv;
    if (name == oldName) {
        FileUndo derUndo;
        rv = ReplaceAppFile(app, MakeCert0FileName(name), der, FileAccess::kPublic,
                            FileAccess::kPublic, &derUndo);
        if (rv == 0) {
            rv = ReplaceAppFile(app, MakeCertAttrFileName(name, 0), stripped, FileAccess::kPublic,
                                FileAccess::kPublic, nullptr);
            if (rv != 0)
                RestoreAppFile(app, &derUndo);
        }
        return rv;
    }
    // A new label: the new pair is written first, the old one deleted after,
    // and the row takes the new name, so no duplicate is left behind.
    if ((rv = WriteStandaloneCertNew(app, name, list)) != 0)
        return rv;
    if ((rv = DeleteStandaloneCertFiles(app, oldName)) != 0) {
        DeleteStandaloneCertFiles(app, name);
        return rv;
    }
    return RenameContainerObject(slotIndex, handle, name.c_str());
}

}  // namespace

// ---------------------------------------------------------------- into containers

uint32_t WriteCertFromTemplate(DevHandle app, DevHandle container, const std::string& name,
                               uint32_t keySpec, ByteList list)
{
    ByteList der;
    if (Tmpl_FindValue(list, CKA_VALUE, &der) != 0)
        return PKLIB_ERR_ATTR_MISSING;
    std::vector<uint8_t> stripped;
    const uint32_t rv = Tmpl_StripForFile(&stripped, list, kPklibTypeCert);
    return rv != 0 ? rv : StoreContainerCert(app, container, name, keySpec, der, stripped, nullptr);
}

uint32_t WritePubKeyFromTemplate(DevHandle app, DevHandle container, const std::string& name,
                                 uint32_t keySpec, ByteList list)
{
    uint8_t blob[kRsaPubBlobMax];
    uint32_t blobLength = 0;
    if (Tmpl_ToRsaPubBlob(list, blob, &blobLength) != 0)
        blobLength = 0;  // no key to import: the attribute file alone
    std::vector<uint8_t> stripped;
    const uint32_t rv = Tmpl_StripForFile(&stripped, list, kPklibTypePubKey);
    return rv != 0 ? rv
                   : StoreContainerPubKey(app, container, name, keySpec,
                                          ByteList(blob, blobLength), stripped, nullptr);
}

uint32_t WritePriKeyFromTemplate(DevHandle app, DevHandle container, const std::string& name,
                                 uint32_t keySpec, ByteList list, bool blobRequired)
{
    backend::SecureBuffer blob;
    if (!blob.Resize(kRsaPriBlobMax))
        return PKLIB_ERR_NO_MEMORY;
    uint32_t blobLength = 0;
    uint32_t rv = Tmpl_ToRsaPriBlob(list, blob.Data(), &blobLength);
    if (rv != 0) {
        if (blobRequired)
            return rv;
        blobLength = 0;
    }
    std::vector<uint8_t> stripped;
    if ((rv = Tmpl_StripForFile(&stripped, list, kPklibTypePriKey)) != 0)
        return rv;
    return StoreContainerPriKey(app, container, name, keySpec, ByteList(blob.Data(), blobLength),
                                stripped, nullptr);
}

uint32_t WriteStandaloneCertNew(DevHandle app, const std::string& name, ByteList list)
{
    ByteList der;
    if (Tmpl_FindValue(list, CKA_VALUE, &der) != 0)
        return PKLIB_ERR_ATTR_MISSING;
    std::vector<uint8_t> stripped;
    uint32_t rv = Tmpl_StripForFile(&stripped, list, kPklibTypeCert);
    if (rv != 0)
        return rv;
    const std::string derName = MakeCert0FileName(name);
    if ((rv = CreateAppFile(app, derName, der, FileAccess::kPublic)) != 0)
        return rv;
    if ((rv = CreateAppFile(app, MakeCertAttrFileName(name, 0), stripped, FileAccess::kPublic)) != 0)
        Dev_DeleteFile(app, derName.c_str());
    return rv;
}

// ---------------------------------------------------------------- by class

uint32_t CreateObjectOnToken(uint32_t slotIndex, uint32_t objectClass, ByteList list,
                             uint32_t* handle)
{
    uint32_t rv = CheckNewObject(objectClass, list);
    DevHandle app = 0;
    if (rv == 0)
        rv = AppHandleOfIndex(slotIndex, &app);
    if (rv != 0)
        return rv;
    switch (objectClass) {
    case kPklibTypeData:
    case kPklibTypeSecret:
        return CreateFileObject(slotIndex, app, objectClass, list, handle);
    case kPklibTypeCert:
        if (Tmpl_LabelIsStandaloneCert(list))
            return CreateStandaloneCert(slotIndex, app, list, handle);
        [[fallthrough]];
    default:
        return CreateContainerObject(slotIndex, app, objectClass, list, handle);
    }
}

uint32_t WriteObjectAttrs(uint32_t slotIndex, uint32_t handle, uint32_t objectType,
                          ByteList list)
{
    uint32_t rv = Tmpl_Check(list);
    DevHandle app = 0;
    if (rv == 0)
        rv = AppHandleOfIndex(slotIndex, &app);
    if (rv != 0)
        return rv;
    if (!PklibIsContainerType(objectType))
        return RewriteFileObject(slotIndex, app, handle, objectType, list);
    char name[kPklibObjectNameMax + 1] = {};
    uint32_t keySpec = 0;
    if (LookupContainerObject(slotIndex, handle, name, &keySpec) != 0)
        return PKLIB_FAILURE;
    if (keySpec == 0)
        return WriteStandaloneCertReplace(slotIndex, app, handle, name, list);
    // The handle names the place; the new list's label plays no part.
    DevObject container;
    if ((rv = Dev_OpenContainer(app, name, container.Out())) != 0)
        return rv;
    return StoreByClass(app, container.Get(), name, keySpec, objectType, list, false);
}

// ---------------------------------------------------------------- entry points

uint32_t PKLib_CreateObject(uint32_t slotId, uint32_t* handle, const PklibObjectDesc* desc)
{
    if (handle != nullptr)
        *handle = 0;
    uint32_t slotIndex = 0;
    if (handle == nullptr || desc == nullptr || (desc->list == nullptr && desc->length != 0) ||
        GetSlotIndex(slotId, &slotIndex) != 0)
        return ConvertCryptLibErr(PKLIB_ERR_BAD_ARGUMENT);
    const ByteList list(desc->list, desc->length);
    TRACE(LOG_INFO, "PKLib_CreateObject()->begin, [in]lSlotID: %ld, [in]class: %ld",
          static_cast<long>(slotId), static_cast<long>(desc->objectClass));
    // Refused before the device is touched: nothing to undo.
    uint32_t rv = CheckNewObject(desc->objectClass, list);
    if (rv != 0) {
        TRACE(LOG_ERROR, "PKLib_CreateObject()->refused, lResult: 0x%08X", rv);
        return ConvertCryptLibErr(rv);
    }
    DeviceBracket bracket(slotId);
    rv = bracket.Result();
    uint32_t created = 0;
    if (rv == 0)
        rv = CreateObjectOnToken(slotIndex, desc->objectClass, list, &created);
    if (rv == 0)
        *handle = created;
    TRACE(rv == 0 ? LOG_INFO : LOG_ERROR, "PKLib_CreateObject()->end, [out]hObject: 0x%08X, lResult: 0x%08X",
          created, rv);
    return bracket.Finish(rv);
}

uint32_t PKLib_SetObjectAttrs(uint32_t slotId, uint32_t handle, const uint8_t* list,
                              uint32_t length)
{
    if (handle == 0)
        return ConvertCryptLibErr(PKLIB_ERR_HANDLE_ZERO);
    uint32_t slotIndex = 0;
    if ((list == nullptr && length != 0) || GetSlotIndex(slotId, &slotIndex) != 0)
        return ConvertCryptLibErr(PKLIB_ERR_BAD_ARGUMENT);
    uint32_t type = 0;
    uint32_t rv = GetObjectTypeFromHandle(handle, &type);
    if (rv == 0)
        rv = Tmpl_Check(ByteList(list, length));
    if (rv == 0)
        rv = PklibIsContainerType(type) ? LookupContainerObject(slotIndex, handle, nullptr, nullptr)
                                        : LookupFileObject(slotIndex, handle, nullptr, nullptr);
    if (rv != 0)
        return ConvertCryptLibErr(rv);
    DeviceBracket bracket(slotId);
    rv = bracket.Result();
    if (rv == 0)
        rv = WriteObjectAttrs(slotIndex, handle, type, ByteList(list, length));
    TRACE(rv == 0 ? LOG_INFO : LOG_ERROR,
          "PKLib_SetObjectAttrs()->end, [in]hObject: 0x%08X, lResult: 0x%08X", handle, rv);
    return bracket.Finish(rv);
}
