// Destroying token objects.
//
// Each class has one device step that ends the object, taken first; what
// is deleted after it is tidying, whose failure leaves invisible pieces for
// the next operation that meets them and does not change the answer:
//
//   class                    the step that ends it             then
//   data object, secret key  deleting the one of file and      -
//                            journal that holds the list,
//                            the other first
//   key, certificate         the key or certificate deleted    its attribute file; the
//                            in its container                  container when it is empty
//   stand-alone certificate  its attribute file deleted        its certificate file
//
// So a destroy that fails leaves the object whole, and one that reports
// CKR_OK has ended it. An ending step that answers a failure is looked at
// on the token: the device may have acted and lost its answer. Destroying
// one key of a pair leaves the other, its attribute file and the
// certificate. A handle whose object is gone gives PKLIB_NO_OBJECT.
#include "logger/source/Log.h"
#include "newpkcs11/source/misc/misc_result.h"
#include "pklib/source/pklib_listfile.h"
#include "pklib/source/pklib_new.h"
#include "pklib/source/pklib_object.h"
#include "pklib/source/pklib_objhandle.h"
#include "pklib/source/pklib_objops.h"

#include <algorithm>

namespace {

uint32_t DestroyFileObject(uint32_t slotIndex, DevHandle app, uint32_t handle)
{
    char name[kPklibObjectNameMax + 1] = {};
    uint32_t rv = LookupFileObject(slotIndex, handle, name, nullptr);
    if (rv != 0)
        return rv;
    bool removed = false;
    if ((rv = DeleteStoredList(app, name, &removed)) != 0)
        return rv;
    FreeFileObjectHandle(slotIndex, handle);
    return removed ? 0 : PKLIB_NO_OBJECT;
}

uint32_t DestroyContainerObject(uint32_t slotIndex, DevHandle app, uint32_t handle, uint32_t type)
{
    char name[kPklibObjectNameMax + 1] = {};
    uint32_t keySpec = 0;
    uint32_t rv = LookupContainerObject(slotIndex, handle, name, &keySpec);
    if (rv != 0)
        return rv;
    // The object must be there, and be the handle's; one whose stored list
    // is damaged can only be taken as it is.
    backend::SecureBuffer stored;
    if ((rv = ReadObjectList(slotIndex, handle, type, &stored)) != 0 && rv != PKLIB_DAMAGED)
        return rv;
    stored.Clear();
    if (keySpec == 0) {
        if ((rv = DeleteStoredList(app, MakeCertAttrFileName(name, 0))) != 0)
            return rv;
        DeleteAppFileIfAny(app, MakeCert0FileName(name));
        FreeContainerObjectHandle(slotIndex, handle);
        return 0;
    }
    DevObject container;
    if ((rv = Dev_OpenContainer(app, name, container.Out())) != 0)
        return rv;
    switch (type) {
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
    if (rv != 0) {
        // The device may have deleted it and lost the answer: the
        // container tells.
        bool present = true;
        if (ProbeContainerObject(container.Get(), keySpec, type, &present) != 0 || present)
            return rv;
    }
    FreeContainerObjectHandle(slotIndex, handle);
    DeleteStoredList(app, AttrFileName(name, keySpec, type));
    DeviceContainerInfo info{};
    if (Dev_GetContainerInfo(container.Get(), &info) == 0 && ContainerInfo_Empty(info)) {
        container.Close();
        TidyEmptyContainer(app, name);
    }
    return 0;
}

}  // namespace

void TidyEmptyContainer(DevHandle app, const std::string& name)
{
    for (uint32_t keySpec = 1; keySpec <= 2; ++keySpec) {
        for (uint32_t type : {kPklibTypeCert, kPklibTypePubKey, kPklibTypePriKey}) {
            const std::string file = AttrFileName(name, keySpec, type);
            DeleteAppFileIfAny(app, file);
            DeleteAppFileIfAny(app, JournalName(file));
        }
    }
    Dev_DeleteContainer(app, name.c_str());
}

void DeleteCreatedContainer(DevHandle app, DevObject* container, const std::string& name, bool used)
{
    DeviceContainerInfo info{};
    const bool empty = !used || (container->Open() && Dev_GetContainerInfo(container->Get(), &info) == 0 &&
                                 ContainerInfo_Empty(info));
    container->Close();
    if (empty)
        Dev_DeleteContainer(app, name.c_str());
}

uint32_t DestroyObjectByHandle(uint32_t slotIndex, uint32_t handle, uint32_t objectType)
{
    DevHandle app = 0;
    const uint32_t rv = AppHandleOfIndex(slotIndex, &app);
    if (rv != 0)
        return rv;
    return PklibIsContainerType(objectType) ? DestroyContainerObject(slotIndex, app, handle, objectType)
                                            : DestroyFileObject(slotIndex, app, handle);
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
