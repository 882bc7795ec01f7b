// Destroying token objects.
//
// A key or certificate goes in two steps, its attribute file and then the
// key or certificate in the container; when the second fails the file is
// put back, so a failed destroy leaves the object as it was. A half the
// container does not hold (a public key of key spec 2 that was never
// imported, say) has nothing to delete on the device and counts as gone.
// Destroying one key of a pair leaves the other, its attribute file and the
// certificate; the last object of a container takes the container with it.
#include "logger/source/Log.h"
#include "newpkcs11/source/misc/misc_result.h"
#include "pklib/source/pklib_new.h"
#include "pklib/source/pklib_object.h"
#include "pklib/source/pklib_objhandle.h"
#include "pklib/source/pklib_objops.h"

uint32_t DeleteContainerObject(uint32_t slotIndex, const std::string& name, uint32_t objectType,
                               uint32_t keySpec)
{
    DevHandle app = 0;
    uint32_t rv = AppHandleOfIndex(slotIndex, &app);
    if (rv != 0)
        return rv;
    if (objectType == kPklibTypeCert && keySpec == 0)
        return DeleteStandaloneCertFiles(app, name);
    if (!PklibIsContainerType(objectType))
        return PKLIB_FAILURE;
    DevObject container;
    if ((rv = Dev_OpenContainer(app, name.c_str(), container.Out())) != 0)
        return rv;
    bool present = false;
    bool filePresent = false;
    rv = ProbeContainerObject(app, container.Get(), name, keySpec, objectType, &present,
                              &filePresent);
    if (rv != 0)
        return rv;
    FileUndo undo;
    if (filePresent &&
        (rv = RemoveAppFile(app, AttrFileName(name, keySpec, objectType),
                            AttrFileAccess(objectType), &undo)) != 0)
        return rv;
    if (!present)
        return 0;
    switch (objectType) {
    case kPklibTypePubKey:
        rv = Dev_DeleteKey(container.Get(), keySpec, true);
        break;
    case kPklibTypePriKey:
        rv = Dev_DeleteKey(container.Get(), keySpec, false);
        break;
    default:
        rv = Dev_DeleteCertificate(container.Get(), keySpec);
        break;
    }
    if (rv != 0)
        RestoreAppFile(app, &undo);
    return rv;
}

uint32_t DeleteContainerIfEmpty(uint32_t slotIndex, const std::string& name)
{
    DevHandle app = 0;
    uint32_t rv = AppHandleOfIndex(slotIndex, &app);
    DevObject container;
    if (rv == 0)
        rv = Dev_OpenContainer(app, name.c_str(), container.Out());
    DeviceContainerInfo info{};
    if (rv == 0)
        rv = Dev_GetContainerInfo(container.Get(), &info);
    if (rv == 0 && ContainerInfo_Empty(info))
        rv = Dev_DeleteContainer(app, name.c_str());
    return rv;
}

uint32_t DestroyObjectByHandle(uint32_t slotIndex, uint32_t handle, uint32_t objectType)
{
    char name[kPklibObjectNameMax + 1] = {};
    if (PklibIsContainerType(objectType)) {
        uint32_t keySpec = 0;
        if (LookupContainerObject(slotIndex, handle, name, &keySpec) != 0)
            return PKLIB_FAILURE;
        uint32_t rv = DeleteContainerObject(slotIndex, name, objectType, keySpec);
        if (rv != 0)
            return rv;
        if (keySpec != 0)
            rv = DeleteContainerIfEmpty(slotIndex, name);
        FreeContainerObjectHandle(slotIndex, handle);
        return rv;
    }
    if (LookupFileObject(slotIndex, handle, name, nullptr) != 0)
        return PKLIB_FAILURE;
    DevHandle app = 0;
    uint32_t rv = AppHandleOfIndex(slotIndex, &app);
    if (rv != 0)
        return rv;
    rv = Dev_DeleteFile(app, name);
    // A file that is no longer there (another process deleted it) is gone
    // as far as this handle is concerned.
    if (rv != 0 && AppFileExists(app, name) != 0)
        rv = 0;
    if (rv == 0)
        FreeFileObjectHandle(slotIndex, handle);
    return rv;
}

uint32_t PKLib_DestroyObject(uint32_t slotId, uint32_t handle)
{
    uint32_t slotIndex = 0;
    if (GetSlotIndex(slotId, &slotIndex) != 0)
        return ConvertCryptLibErr(PKLIB_ERR_BAD_ARGUMENT);
    uint32_t type = 0;
    uint32_t rv = GetObjectTypeFromHandle(handle, &type);
    if (rv == 0)
        rv = PklibIsContainerType(type) ? LookupContainerObject(slotIndex, handle, nullptr, nullptr)
                                        : LookupFileObject(slotIndex, handle, nullptr, nullptr);
    if (rv != 0)
        return ConvertCryptLibErr(rv);
    DeviceBracket bracket(slotId);
    rv = bracket.Result();
    if (rv == 0)
        rv = DestroyObjectByHandle(slotIndex, handle, type);
    TRACE(rv == 0 ? LOG_INFO : LOG_ERROR,
          "PKLib_DestroyObject()->end, [in]hObject: 0x%08X, lResult: 0x%08X", handle, rv);
    return bracket.Finish(rv);
}
