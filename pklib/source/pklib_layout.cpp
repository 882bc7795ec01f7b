#include "pklib/source/pklib_layout.h"

#include "newpkcs11/source/attribute/attr_serial.h"
#include "pklib/source/pklib_listfile.h"
#include "pklib/source/pklib_namelist.h"
#include "pklib/source/pklib_new.h"
#include "pklib/source/pklib_objhandle.h"
#include "pklib/source/pklib_rsablob.h"
#include "pklib/source/pklib_settings.h"
#include "pklib/source/pklib_token.h"
#include "platform/platform.h"

#include <p11-kit/pkcs11.h>

#include <cstdio>
#include <cstring>
#include <unordered_set>

namespace {

// The largest certificate taken from a container; the device's whole
// memory is far below it.
constexpr uint32_t kMaxCertificate = 1024 * 1024;
// The largest name list taken when the device asks for more room than the
// usual 16640 bytes.
constexpr uint32_t kMaxNameListRoom = 1024 * 1024;

uint32_t AccessWord(FileAccess a) { return a == FileAccess::kPrivate ? 1 : 0; }

const char* DigitOf(uint32_t keySpec) { return keySpec == 1 ? "1" : "2"; }

uint32_t ListNames(DevHandle app, bool containers, std::vector<std::string>* names)
{
    std::vector<uint8_t> buffer(kDevNameListRoom);
    uint32_t length = kDevNameListRoom;
    auto call = [&] {
        char* p = reinterpret_cast<char*>(buffer.data());
        return containers ? Dev_EnumContainers(app, p, &length) : Dev_EnumFiles(app, p, &length);
    };
    uint32_t rv = call();
    // A device that has more names than the usual room says how much it
    // needs: the list is taken whole rather than cut.
    if (rv == kDevErrBufferTooSmall && length > buffer.size() && length <= kMaxNameListRoom) {
        buffer.assign(length, 0);
        rv = call();
    }
    if (rv != 0)
        return rv;
    names->clear();
    ParseDeviceNameList(ByteList(buffer.data(), std::min<size_t>(length, buffer.size())), names);
    return 0;
}

}  // namespace

// ---------------------------------------------------------------- names

const char* GetPublicDataPrefix() { return kPublicDataPrefix; }
const char* GetPrivateDataPrefix() { return kPrivateDataPrefix; }
const char* GetSecretKeyPrefix() { return kSecretKeyPrefix; }

std::string MakeCert0FileName(const std::string& container) { return container + "Cert0"; }

std::string MakeCertAttrFileName(const std::string& container, uint32_t keySpec)
{
    return container + "CertA" + (keySpec == 1 ? "1" : keySpec == 2 ? "2" : "0");
}
std::string MakePubKeyAttrFileName(const std::string& container, uint32_t keySpec)
{
    return container + "PubkA" + DigitOf(keySpec);
}
std::string MakePriKeyAttrFileName(const std::string& container, uint32_t keySpec)
{
    return container + "PrikA" + DigitOf(keySpec);
}

std::string MakeObjectFileName(const char* prefix, uint32_t number)
{
    char name[kPklibObjectNameMax + 1];
    std::snprintf(name, sizeof name, "%s-%08X", prefix, number);
    return name;
}
std::string MakePublicDataFileName(uint32_t number)
{
    return MakeObjectFileName(kPublicDataPrefix, number);
}
std::string MakePrivateDataFileName(uint32_t number)
{
    return MakeObjectFileName(kPrivateDataPrefix, number);
}
std::string MakeSecretKeyFileName(uint32_t number)
{
    return MakeObjectFileName(kSecretKeyPrefix, number);
}

const char* ObjectFilePrefixOf(const std::string& name)
{
    bool journal = false;
    switch (ObjectFileKindOf(name, &journal)) {
    case ObjectFileKind::kPublicData:
        return journal ? nullptr : kPublicDataPrefix;
    case ObjectFileKind::kPrivateData:
        return journal ? nullptr : kPrivateDataPrefix;
    case ObjectFileKind::kSecretKey:
        return journal ? nullptr : kSecretKeyPrefix;
    case ObjectFileKind::kNone:
        break;
    }
    return nullptr;
}

const char* ObjectFilePrefix(uint32_t objectType, bool isPrivate)
{
    if (objectType == kPklibTypeData)
        return isPrivate ? kPrivateDataPrefix : kPublicDataPrefix;
    if (objectType == kPklibTypeSecret && isPrivate)
        return kSecretKeyPrefix;
    return nullptr;
}

// ---------------------------------------------------------------- handles

void DevObject::Close()
{
    if (m_handle != 0) {
        Dev_CloseHandle(m_handle);
        m_handle = 0;
    }
}

// ---------------------------------------------------------------- files

uint32_t AppHandleOfIndex(uint32_t slotIndex, DevHandle* app)
{
    return GetAppHandle(slotIndex + 1, app);
}

uint32_t GetOpenFileSize(DevHandle file, uint32_t* size)
{
    DeviceFileInfo info{};
    const uint32_t rv = Dev_GetFileInfo(file, &info);
    if (rv == 0)
        *size = FileInfo_Size(info);
    return rv;
}

uint32_t ReadWholeFile(DevHandle file, uint8_t* buffer, uint32_t length)
{
    return Dev_ReadFile(file, buffer, 0, length);
}

uint32_t CreateAppFile(DevHandle app, const std::string& name, ByteList data, FileAccess access)
{
    if (data.size() > UINT32_MAX)
        return PKLIB_FAILURE;
    const uint32_t size = static_cast<uint32_t>(data.size());
    const uint32_t w = AccessWord(access);
    uint32_t rv = Dev_CreateFile(app, name.c_str(), size, w, w, w);
    DevObject f;
    if (rv == 0)
        rv = Dev_OpenFile(app, name.c_str(), f.Out());
    if (rv == 0) {
        DeviceFileInfo info{};
        rv = Dev_GetFileInfo(f.Get(), &info);
    }
    if (rv == 0 && size > 0)
        rv = Dev_WriteFile(f.Get(), data.data(), 0, size);
    if (rv != 0) {
        // What is under the name now is debris; it goes now if it can.
        f.Close();
        Dev_DeleteFile(app, name.c_str());
    }
    return rv;
}

uint32_t ListAppFiles(DevHandle app, std::vector<std::string>* names)
{
    const uint32_t rv = ListNames(app, false, names);
    if (rv == 0)
        std::erase(*names, std::string(PKLIB_LABEL_FILE));
    return rv;
}

uint32_t ListAppContainers(DevHandle app, std::vector<std::string>* names)
{
    return ListNames(app, true, names);
}

std::string ObjectFileOfListedName(const std::string& name)
{
    if (ObjectFilePrefixOf(name) != nullptr)
        return name;
    return DataFileOfJournal(name);
}

uint32_t FindFreeFileName(const std::vector<std::string>& listed, const char* prefix,
                          std::string* name)
{
    std::unordered_set<std::string> used;
    uint32_t objects = 0;
    for (const std::string& n : listed) {
        const std::string file = ObjectFileOfListedName(n);
        if (file.empty())
            continue;
        if (used.insert(file).second && file.compare(0, std::strlen(prefix), prefix) == 0)
            ++objects;
    }
    if (objects >= kObjectFileNumbers)
        return CKR_DEVICE_MEMORY;
    // Numbers are drawn, not counted up: the lowest free one would be the
    // name of the object destroyed last, which another process may still
    // hold a handle of.
    for (int attempt = 0; attempt < 64; ++attempt) {
        uint32_t number = 0;
        if (!plat::OsRandomBytes(&number, sizeof number))
            return PKLIB_FAILURE;
        std::string candidate = MakeObjectFileName(prefix, number);
        if (used.count(candidate) == 0) {
            *name = std::move(candidate);
            return 0;
        }
    }
    return PKLIB_FAILURE;
}

uint32_t FindFreeObjectFileName(uint32_t slotIndex, uint32_t objectType, bool isPrivate,
                                std::string* name)
{
    const char* prefix = ObjectFilePrefix(objectType, isPrivate);
    if (prefix == nullptr)
        return PKLIB_FAILURE;
    DevHandle app = 0;
    std::vector<std::string> listed;
    uint32_t rv = AppHandleOfIndex(slotIndex, &app);
    if (rv == 0)
        rv = ListAppFiles(app, &listed);
    return rv != 0 ? rv : FindFreeFileName(listed, prefix, name);
}

// ---------------------------------------------------------------- containers

uint32_t CheckObjectLabel(ByteList list, std::string* container, uint32_t* keySpec)
{
    ByteList label;
    if (Tmpl_FindValue(list, CKA_LABEL, &label) != 0)
        return PKLIB_ERR_ATTR_MISSING;
    if (label.empty())
        return CKR_TEMPLATE_INCOMPLETE;
    uint32_t rv = Tmpl_ParseLabel(list, container, keySpec);
    if (rv == 0)
        rv = CheckContainerName(*container, *keySpec);
    return rv;
}

uint32_t PrepareContainerFromLabel(uint32_t slotIndex, ByteList list, std::string* container,
                                   uint32_t* keySpec, bool* created)
{
    std::string name;
    uint32_t spec = 0;
    uint32_t rv = CheckObjectLabel(list, &name, &spec);
    if (rv != 0)
        return rv;
    DevHandle app = 0;
    if ((rv = AppHandleOfIndex(slotIndex, &app)) != 0)
        return rv;
    bool made = false;
    DevObject c;
    rv = Dev_OpenContainer(app, name.c_str(), c.Out());
    if (rv == kDevErrNotFound) {
        if ((rv = Dev_CreateContainer(app, name.c_str())) != 0)
            return rv;
        made = true;
    } else if (rv != 0) {
        return rv;
    }
    *container = std::move(name);
    *keySpec = spec;
    if (created != nullptr)
        *created = made;
    return 0;
}

uint32_t GetContainerInfoByName(DevHandle app, const std::string& container,
                                DeviceContainerInfo* info)
{
    DevObject c;
    uint32_t rv = Dev_OpenContainer(app, container.c_str(), c.Out());
    if (rv == 0)
        rv = Dev_GetContainerInfo(c.Get(), info);
    return rv;
}

uint32_t GetContainerCertLen(DevHandle container, uint32_t keySpec, uint32_t* length)
{
    if (keySpec != 1 && keySpec != 2)
        return PKLIB_FAILURE;
    DeviceContainerInfo info{};
    const uint32_t rv = Dev_GetContainerInfo(container, &info);
    if (rv != 0)
        return rv;
    *length = ContainerInfo_CertLength(info, keySpec);
    return *length == 0 ? PKLIB_FAILURE : 0;
}

uint32_t ExportContainerCert(DevHandle container, uint32_t keySpec, uint32_t length,
                             std::vector<uint8_t>* der)
{
    if (length == 0 || length > kMaxCertificate)
        return PKLIB_FAILURE;
    der->assign(length, 0);
    uint32_t got = length;
    const uint32_t rv = Dev_ExportCertificate(container, keySpec, der->data(), &got);
    if (rv != 0)
        return rv;
    return got == length ? 0 : PKLIB_FAILURE;
}

uint32_t ExportContainerPubKey(DevHandle container, uint32_t keySpec, uint8_t* buffer,
                               uint32_t* length)
{
    uint32_t got = kRsaPubBlobExportRoom;
    const uint32_t rv = Dev_ExportPublicKey(container, keySpec, buffer, &got);
    if (rv != 0)
        return rv;
    if (got > kRsaPubBlobExportRoom || PubBlob_Bits(ByteList(buffer, got)) == 0)
        return PKLIB_ERR_ATTR_MISSING;
    *length = got;
    return 0;
}

std::string AttrFileName(const std::string& container, uint32_t keySpec, uint32_t objectType)
{
    switch (objectType) {
    case kPklibTypePubKey:
        return MakePubKeyAttrFileName(container, keySpec);
    case kPklibTypePriKey:
        return MakePriKeyAttrFileName(container, keySpec);
    default:
        return MakeCertAttrFileName(container, keySpec);
    }
}

FileAccess AttrFileAccess(uint32_t objectType)
{
    return objectType == kPklibTypePriKey ? FileAccess::kPrivate : FileAccess::kPublic;
}

uint32_t ProbeContainerObject(DevHandle container, uint32_t keySpec, uint32_t objectType,
                              bool* present, DeviceContainerInfo* infoOut)
{
    if (keySpec != 1 && keySpec != 2)
        return PKLIB_ERR_ATTR_MISSING;
    DeviceContainerInfo info{};
    const uint32_t rv = Dev_GetContainerInfo(container, &info);
    if (rv != 0)
        return rv;
    if (infoOut != nullptr)
        *infoOut = info;
    const uint8_t keys = ContainerInfo_KeyBits(info, keySpec);
    switch (objectType) {
    case kPklibTypePubKey:
        *present = (keys & kContainerKeyPublic) != 0;
        break;
    case kPklibTypePriKey:
        *present = (keys & kContainerKeyPrivate) != 0;
        break;
    case kPklibTypeCert:
        *present = ContainerInfo_CertLength(info, keySpec) != 0;
        break;
    default:
        *present = false;
        break;
    }
    return 0;
}
