#include "pklib/source/pklib_layout.h"

#include "newpkcs11/source/attribute/attr_serial.h"
#include "pklib/source/pklib_namelist.h"
#include "pklib/source/pklib_new.h"
#include "pklib/source/pklib_objhandle.h"
#include "pklib/source/pklib_rsablob.h"
#include "pklib/source/pklib_token.h"

#include <p11-kit/pkcs11.h>

#include <cstdio>
#include <cstring>
#include <unordered_set>

namespace {

// The largest file read back to be put in place again; the device's whole
// memory is far below it.
constexpr uint32_t kMaxFileKept = 1024 * 1024;
// The largest name list taken when the device asks for more room than the
// usual 16640 bytes.
constexpr uint32_t kMaxNameListRoom = 1024 * 1024;

uint32_t AccessWord(FileAccess a) { return a == FileAccess::kPrivate ? 1 : 0; }

const char* DigitOf(uint32_t keySpec) { return keySpec == 1 ? "1" : "2"; }

// Opens and reads a file when it exists: *existed false (and 0) when it
// does not open.
uint32_t ReadIfExists(DevHandle app, const std::string& name, bool* existed, backend::SecureBuffer* out)
{
    DevObject f;
    if (Dev_OpenFile(app, name.c_str(), f.Out()) != 0) {
        *existed = false;
        return 0;
    }
    *existed = true;
    uint32_t size = 0;
    uint32_t rv = GetOpenFileSize(f.Get(), &size);
    if (rv != 0)
        return rv;
    if (size > kMaxFileKept)
        return PKLIB_FAILURE;
    if (!out->Resize(size))
        return PKLIB_ERR_NO_MEMORY;
    return size == 0 ? 0 : ReadWholeFile(f.Get(), out->Data(), size);
}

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
    for (const char* prefix : {kPublicDataPrefix, kPrivateDataPrefix, kSecretKeyPrefix})
        if (name.compare(0, std::strlen(prefix), prefix) == 0)
            return prefix;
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

uint32_t AppFileExists(DevHandle app, const std::string& name)
{
    DevObject f;
    return Dev_OpenFile(app, name.c_str(), f.Out()) == 0 ? 0 : PKLIB_FAILURE;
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

uint32_t DeleteAppFile(uint32_t slotIndex, const std::string& name)
{
    DevHandle app = 0;
    const uint32_t rv = AppHandleOfIndex(slotIndex, &app);
    return rv != 0 ? rv : Dev_DeleteFile(app, name.c_str());
}

uint32_t ReadAppFile(DevHandle app, const std::string& name, uint8_t* buffer, uint32_t* length)
{
    DevObject f;
    uint32_t rv = Dev_OpenFile(app, name.c_str(), f.Out());
    uint32_t size = 0;
    if (rv == 0)
        rv = GetOpenFileSize(f.Get(), &size);
    if (rv != 0)
        return rv;
    if (buffer == nullptr) {
        *length = size;
        return 0;
    }
    if (*length < size) {
        *length = size;
        return CKR_BUFFER_TOO_SMALL;
    }
    if (size > 0 && (rv = ReadWholeFile(f.Get(), buffer, size)) != 0)
        return rv;
    *length = size;
    return 0;
}

uint32_t WritePublicFile(uint32_t slotIndex, const std::string& name, ByteList data)
{
    DevHandle app = 0;
    const uint32_t rv = AppHandleOfIndex(slotIndex, &app);
    return rv != 0 ? rv
                   : ReplaceAppFile(app, name, data, FileAccess::kPublic, FileAccess::kPublic, nullptr);
}

uint32_t WritePrivateFile(uint32_t slotIndex, const std::string& name, ByteList data)
{
    DevHandle app = 0;
    const uint32_t rv = AppHandleOfIndex(slotIndex, &app);
    return rv != 0 ? rv
                   : ReplaceAppFile(app, name, data, FileAccess::kPrivate, FileAccess::kPrivate,
                                    nullptr);
}

uint32_t ReadAppFileBytes(DevHandle app, const std::string& name, uint32_t maxSize,
                          backend::SecureBuffer* out)
{
    DevObject f;
    uint32_t rv = Dev_OpenFile(app, name.c_str(), f.Out());
    uint32_t size = 0;
    if (rv == 0)
        rv = GetOpenFileSize(f.Get(), &size);
    if (rv != 0)
        return rv;
    if (size > maxSize)
        return PKLIB_FAILURE;
    if (!out->Resize(size))
        return PKLIB_ERR_NO_MEMORY;
    return size == 0 ? 0 : ReadWholeFile(f.Get(), out->Data(), size);
}

uint32_t CreateAppFile(DevHandle app, const std::string& name, ByteList data, FileAccess access)
{
    if (data.size() > UINT32_MAX)
        return PKLIB_FAILURE;
    const uint32_t size = static_cast<uint32_t>(data.size());
    const uint32_t w = AccessWord(access);
    uint32_t rv = Dev_CreateFile(app, name.c_str(), size, w, w, w);
    if (rv != 0)
        return rv;
    DevObject f;
    rv = Dev_OpenFile(app, name.c_str(), f.Out());
    if (rv == 0) {
        DeviceFileInfo info{};
        rv = Dev_GetFileInfo(f.Get(), &info);
    }
    if (rv == 0 && size > 0)
        rv = Dev_WriteFile(f.Get(), data.data(), 0, size);
    if (rv != 0) {
        // A file left half written would read as a broken object.
        f.Close();
        Dev_DeleteFile(app, name.c_str());
    }
    return rv;
}

uint32_t ReplaceAppFile(DevHandle app, const std::string& name, ByteList data,
                        FileAccess access, FileAccess oldAccess, FileUndo* undo)
{
    FileUndo kept;
    kept.name = name;
    kept.access = oldAccess;
    uint32_t rv = ReadIfExists(app, name, &kept.existed, &kept.content);
    if (rv != 0)
        return rv;
    if (kept.existed && (rv = Dev_DeleteFile(app, name.c_str())) != 0)
        return rv;
    rv = CreateAppFile(app, name, data, access);
    if (rv != 0) {
        if (kept.existed)
            CreateAppFile(app, name, kept.content.Span(), oldAccess);
        return rv;
    }
    kept.armed = true;
    if (undo != nullptr)
        *undo = std::move(kept);
    return 0;
}

uint32_t RemoveAppFile(DevHandle app, const std::string& name, FileAccess access,
                       FileUndo* undo)
{
    FileUndo kept;
    kept.name = name;
    kept.access = access;
    uint32_t rv = ReadIfExists(app, name, &kept.existed, &kept.content);
    if (rv != 0 || !kept.existed)
        return rv;
    if ((rv = Dev_DeleteFile(app, name.c_str())) != 0)
        return rv;
    kept.armed = true;
    if (undo != nullptr)
        *undo = std::move(kept);
    return 0;
}

void RestoreAppFile(DevHandle app, FileUndo* undo)
{
    if (!undo->armed)
        return;
    undo->armed = false;
    Dev_DeleteFile(app, undo->name.c_str());
    if (undo->existed)
        CreateAppFile(app, undo->name, undo->content.Span(), undo->access);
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

uint32_t FindFreeFileName(DevHandle app, const std::vector<std::string>& listed,
                          const char* prefix, std::string* name)
{
    std::unordered_set<std::string> used(listed.begin(), listed.end());
    for (uint32_t n = 0; n < kObjectFileNumbers; ++n) {
        std::string candidate = MakeObjectFileName(prefix, n);
        // A listing is the device's word; a name that still opens is taken.
        if (used.count(candidate) == 0 && AppFileExists(app, candidate) != 0) {
            *name = std::move(candidate);
            return 0;
        }
    }
    return CKR_DEVICE_MEMORY;
}

uint32_t FindFreeObjectFileName(uint32_t slotIndex, uint32_t objectType, bool isPrivate,
                                std::string* name)
{
    const char* prefix = nullptr;
    if (objectType == kPklibTypeData)
        prefix = isPrivate ? kPrivateDataPrefix : kPublicDataPrefix;
    else if (objectType == kPklibTypeSecret && isPrivate)
        prefix = kSecretKeyPrefix;
    else
        return PKLIB_FAILURE;
    DevHandle app = 0;
    std::vector<std::string> listed;
    uint32_t rv = AppHandleOfIndex(slotIndex, &app);
    if (rv == 0)
        rv = ListAppFiles(app, &listed);
    return rv != 0 ? rv : FindFreeFileName(app, listed, prefix, name);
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
    if (Dev_OpenContainer(app, name.c_str(), c.Out()) != 0) {
        if ((rv = Dev_CreateContainer(app, name.c_str())) != 0)
            return rv;
        made = true;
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
    if (length == 0 || length > kMaxFileKept)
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

uint32_t ReadCertAttrFile(DevHandle app, const std::string& container, uint32_t keySpec,
                          uint8_t* buffer, uint32_t* length)
{
    return ReadAppFile(app, MakeCertAttrFileName(container, keySpec), buffer, length);
}

uint32_t ReadPubKeyAttrFile(DevHandle app, const std::string& container, uint32_t keySpec,
                            uint8_t* buffer, uint32_t* length)
{
    return ReadAppFile(app, MakePubKeyAttrFileName(container, keySpec), buffer, length);
}

uint32_t ReadPriKeyAttrFile(DevHandle app, const std::string& container, uint32_t keySpec,
                            uint8_t* buffer, uint32_t* length)
{
    return ReadAppFile(app, MakePriKeyAttrFileName(container, keySpec), buffer, length);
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

uint32_t ProbeContainerObject(DevHandle app, DevHandle container, const std::string& name,
                              uint32_t keySpec, uint32_t objectType, bool* present,
                              bool* filePresent, DeviceContainerInfo* infoOut)
{
    if (keySpec != 1 && keySpec != 2)
        return PKLIB_ERR_ATTR_MISSING;
    DeviceContainerInfo info{};
    if (Dev_GetContainerInfo(container, &info) != 0)
        return PKLIB_ERR_ATTR_MISSING;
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
        *filePresent = false;
        return 0;
    }
    *filePresent = AppFileExists(app, AttrFileName(name, keySpec, objectType)) == 0;
    return 0;
}

namespace {

template <typename Import>
uint32_t StoreWithImport(DevHandle app, const std::string& fileName, ByteList list,
                         FileAccess access, Import import, FileUndo* undo)
{
    FileUndo kept;
    uint32_t rv = ReplaceAppFile(app, fileName, list, access, access, &kept);
    if (rv != 0)
        return rv;
    if ((rv = import()) != 0) {
        RestoreAppFile(app, &kept);
        return rv;
    }
    if (undo != nullptr)
        *undo = std::move(kept);
    return 0;
}

}  // namespace

uint32_t StoreContainerCert(DevHandle app, DevHandle container, const std::string& name,
                            uint32_t keySpec, ByteList der, ByteList list, FileUndo* undo)
{
    return StoreWithImport(app, MakeCertAttrFileName(name, keySpec), list, FileAccess::kPublic,
                           [&] {
                               return Dev_ImportCertificate(container, keySpec, der.data(),
                                                            static_cast<uint32_t>(der.size()));
                           },
                           undo);
}

uint32_t StoreContainerPubKey(DevHandle app, DevHandle container, const std::string& name,
                              uint32_t keySpec, ByteList blob, ByteList list, FileUndo* undo)
{
    return StoreWithImport(app, MakePubKeyAttrFileName(name, keySpec), list, FileAccess::kPublic,
                           [&]() -> uint32_t {
                               if (keySpec != 1 || blob.empty())
                                   return 0;
                               return Dev_ImportPublicKey(container, keySpec, blob.data(),
                                                          static_cast<uint32_t>(blob.size()));
                           },
                           undo);
}

uint32_t StoreContainerPriKey(DevHandle app, DevHandle container, const std::string& name,
                              uint32_t keySpec, ByteList blob, ByteList list, FileUndo* undo)
{
    return StoreWithImport(app, MakePriKeyAttrFileName(name, keySpec), list,
                           FileAccess::kPrivate,
                           [&]() -> uint32_t {
                               if (blob.empty())
                                   return 0;
                               return Dev_ImportPrivateKey(container, keySpec, blob.data(),
                                                           static_cast<uint32_t>(blob.size()));
                           },
                           undo);
}

uint32_t WritePubKeyAttrFile(DevHandle app, const std::string& name, uint32_t keySpec,
                             ByteList list, FileUndo* undo)
{
    return ReplaceAppFile(app, MakePubKeyAttrFileName(name, keySpec), list, FileAccess::kPublic,
                          FileAccess::kPublic, undo);
}

uint32_t DeleteStandaloneCertFiles(DevHandle app, const std::string& container)
{
    FileUndo der;
    uint32_t rv = RemoveAppFile(app, MakeCert0FileName(container), FileAccess::kPublic, &der);
    if (rv != 0)
        return rv;
    rv = RemoveAppFile(app, MakeCertAttrFileName(container, 0), FileAccess::kPublic, nullptr);
    if (rv != 0)
        RestoreAppFile(app, &der);
    return rv;
}

uint32_t ReadStandaloneCert(DevHandle app, const std::string& container, uint8_t* buffer,
                            uint32_t* length)
{
    DevObject derFile;
    DevObject attrFile;
    uint32_t derSize = 0;
    uint32_t attrSize = 0;
    uint32_t rv = Dev_OpenFile(app, MakeCert0FileName(container).c_str(), derFile.Out());
    if (rv == 0)
        rv = Dev_OpenFile(app, MakeCertAttrFileName(container, 0).c_str(), attrFile.Out());
    if (rv == 0)
        rv = GetOpenFileSize(derFile.Get(), &derSize);
    if (rv == 0)
        rv = GetOpenFileSize(attrFile.Get(), &attrSize);
    if (rv != 0)
        return rv;
    const uint64_t total = uint64_t{attrSize} + kSerializedRecordHeader + derSize;
    if (total > UINT32_MAX)
        return PKLIB_FAILURE;
    if (buffer == nullptr || *length < total) {
        const bool query = buffer == nullptr;
        *length = static_cast<uint32_t>(total);
        return query ? 0 : CKR_BUFFER_TOO_SMALL;
    }
    if (attrSize > 0 && (rv = ReadWholeFile(attrFile.Get(), buffer, attrSize)) != 0)
        return rv;
    if (SerializedTemplate_Validate(ByteList(buffer, attrSize), nullptr) != CKR_OK)
        return PKLIB_FAILURE;
    uint8_t* header = buffer + attrSize;
    DevStoreLe32(header, CKA_VALUE);
    DevStoreLe32(header + 4, derSize);
    if (derSize > 0 &&
        (rv = ReadWholeFile(derFile.Get(), header + kSerializedRecordHeader, derSize)) != 0)
        return rv;
    *length = static_cast<uint32_t>(total);
    return 0;
}
