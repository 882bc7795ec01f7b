// Reading token objects: every read goes to the token and builds the
// object's list afresh.
//
//   class                      read back as
//   data object, secret key    the file (the whole list)
//   certificate, key spec 1/2  "CertA" file + {CKA_VALUE, DER from the container};
//                              no file: the default certificate list
//   public key                 "PubkA" file + {CKA_MODULUS, CKA_PUBLIC_EXPONENT} of
//                              the exported key; no file: the default list
//   private key                "PrikA" file (with the exported key's modulus and
//                              exponent when it lacks them); no file: the default list
//   stand-alone certificate    C "CertA" 0 + {CKA_VALUE, the DER of C "Cert0"}
//
// A handle whose object is gone gives PKLIB_NO_OBJECT and its row is freed:
// the container or file is not there ("no such file or container" from the
// device), the container no longer holds the key or certificate, or holds
// another one than the row was made for, or only debris of an interrupted
// write is left. Content that is not a list this library writes gives
// PKLIB_DAMAGED. Any other device failure is the result, and says nothing
// about the object. A read never writes or deletes anything on the token.
#include "logger/source/Log.h"
#include "newpkcs11/source/attribute/attr_serial.h"
#include "newpkcs11/source/misc/misc_result.h"
#include "pklib/source/pklib_deflist.h"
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

// The largest stand-alone certificate file read.
constexpr uint32_t kMaxDerFile = 1024 * 1024;

bool Append(backend::SecureBuffer* out, ByteList bytes)
{
    return bytes.empty() || out->Append(bytes.data(), bytes.size());
}

bool AppendRecord(backend::SecureBuffer* out, uint32_t type, ByteList value)
{
    uint8_t header[kSerializedRecordHeader];
    DevStoreLe32(header, type);
    DevStoreLe32(header + 4, static_cast<uint32_t>(value.size()));
    return Append(out, ByteList(header, sizeof header)) && Append(out, value);
}

template <typename Build>
uint32_t BuildInto(backend::SecureBuffer* out, Build build)
{
    uint32_t needed = 0;
    uint32_t rv = build(nullptr, &needed);
    if (rv != 0)
        return rv;
    if (!out->Resize(needed))
        return PKLIB_ERR_NO_MEMORY;
    return build(out->Data(), &needed);
}

// The stored list followed by the modulus and exponent of the blob.
uint32_t WithPubAttrs(ByteList stored, ByteList pubBlob, backend::SecureBuffer* out)
{
    const uint32_t room = RsaPubAttrsMaxLength(pubBlob);
    if (!out->Resize(stored.size() + room))
        return PKLIB_ERR_NO_MEMORY;
    if (!stored.empty())
        std::memcpy(out->Data(), stored.data(), stored.size());
    uint32_t appended = 0;
    const uint32_t rv = AppendRsaPubAttrs(pubBlob, out->Data() + stored.size(), room, &appended);
    if (rv == 0 && !out->Resize(stored.size() + appended))
        return PKLIB_ERR_NO_MEMORY;
    return rv;
}

// Whether the container holds the object, and its attribute file.
// PKLIB_NO_OBJECT when the container does not hold it, PKLIB_DAMAGED when
// the file holds something that is no list.
uint32_t ProbeWithAttrs(DevHandle app, DevHandle container, const std::string& name, uint32_t keySpec,
                        uint32_t type, StoredList* file, DeviceContainerInfo* info = nullptr)
{
    bool present = false;
    uint32_t rv = ProbeContainerObject(container, keySpec, type, &present, info);
    if (rv != 0)
        return rv;
    if (!present)
        return PKLIB_NO_OBJECT;
    if ((rv = ReadStoredList(app, AttrFileName(name, keySpec, type), file)) != 0)
        return rv;
    return file->damaged ? PKLIB_DAMAGED : 0;
}

}  // namespace

uint64_t ObjectFingerprint(ByteList bytes)
{
    size_t skip = 0;
    while (skip < bytes.size() && bytes[skip] == 0)
        ++skip;
    uint64_t h = 14695981039346656037ull;  // FNV-1a
    for (size_t i = skip; i < bytes.size(); ++i) {
        h ^= bytes[i];
        h *= 1099511628211ull;
    }
    return h == 0 ? 1 : h;
}

uint64_t ListFingerprint(ByteList list, uint32_t objectType)
{
    ByteList value;
    if (objectType == kPklibTypeCert)
        return Tmpl_FindValue(list, CKA_VALUE, &value) == 0 ? ObjectFingerprint(value) : 0;
    if (objectType == kPklibTypePubKey || objectType == kPklibTypePriKey)
        return Tmpl_FindLast(list, CKA_MODULUS, &value) ? ObjectFingerprint(value) : 0;
    return 0;
}

uint32_t ReadPubKeyObject(DevHandle app, DevHandle container, const std::string& name,
                          uint32_t keySpec, backend::SecureBuffer* out)
{
    StoredList file;
    uint32_t rv = ProbeWithAttrs(app, container, name, keySpec, kPklibTypePubKey, &file);
    if (rv != 0)
        return rv;
    uint8_t blob[kRsaPubBlobExportRoom];
    uint32_t blobLength = 0;
    if ((rv = ExportContainerPubKey(container, keySpec, blob, &blobLength)) != 0)
        return rv;
    const ByteList pubBlob(blob, blobLength);
    if (!file.present) {
        return BuildInto(out, [&](uint8_t* b, uint32_t* l) {
            return BuildDefaultPubKeyTemplate(keySpec, name, pubBlob, b, l);
        });
    }
    return WithPubAttrs(file.content.Span(), pubBlob, out);
}

uint32_t ReadPriKeyObject(DevHandle app, DevHandle container, const std::string& name,
                          uint32_t keySpec, backend::SecureBuffer* out)
{
    StoredList file;
    uint32_t rv = ProbeWithAttrs(app, container, name, keySpec, kPklibTypePriKey, &file);
    if (rv != 0)
        return rv;
    ByteList modulus;
    if (file.present && Tmpl_FindLast(file.content.Span(), CKA_MODULUS, &modulus) && !modulus.empty()) {
        *out = std::move(file.content);
        return 0;
    }
    uint8_t blob[kRsaPubBlobExportRoom];
    uint32_t blobLength = 0;
    if ((rv = ExportContainerPubKey(container, keySpec, blob, &blobLength)) != 0)
        return rv;
    const ByteList pubBlob(blob, blobLength);
    // A generated pair's file is written before the pair exists, without
    // the key's numbers, which it gets from the key.
    if (file.present)
        return WithPubAttrs(file.content.Span(), pubBlob, out);
    return BuildInto(out, [&](uint8_t* b, uint32_t* l) {
        return BuildDefaultPriKeyTemplate(keySpec, name, pubBlob, b, l);
    });
}

uint32_t ReadCertObject(DevHandle app, DevHandle container, const std::string& name,
                        uint32_t keySpec, backend::SecureBuffer* out)
{
    StoredList file;
    DeviceContainerInfo info{};
    uint32_t rv = ProbeWithAttrs(app, container, name, keySpec, kPklibTypeCert, &file, &info);
    if (rv != 0)
        return rv;
    std::vector<uint8_t> der;
    if ((rv = ExportContainerCert(container, keySpec, ContainerInfo_CertLength(info, keySpec),
                                  &der)) != 0)
        return rv;
    if (!file.present) {
        return BuildInto(out, [&](uint8_t* b, uint32_t* l) {
            return BuildDefaultCertTemplate(keySpec, name, der, b, l);
        });
    }
    *out = std::move(file.content);
    return AppendRecord(out, CKA_VALUE, der) ? 0 : PKLIB_ERR_NO_MEMORY;
}

uint32_t ReadStandaloneCertObject(DevHandle app, const std::string& name, backend::SecureBuffer* out)
{
    const std::string derName = MakeCert0FileName(name);
    std::vector<uint8_t> der;
    {
        DevObject f;
        bool found = false;
        uint32_t rv = OpenAppFile(app, derName, &f, &found);
        if (rv != 0)
            return rv;
        if (!found)
            return PKLIB_NO_OBJECT;
        uint32_t size = 0;
        if ((rv = GetOpenFileSize(f.Get(), &size)) != 0)
            return rv;
        if (size > kMaxDerFile)
            return PKLIB_FAILURE;
        der.resize(size);
        if (size > 0 && (rv = ReadWholeFile(f.Get(), der.data(), size)) != 0)
            return rv;
    }
    StoredList file;
    uint32_t rv = ReadStandaloneCertAttrs(app, name, &file);
    if (rv != 0)
        return rv;
    if (file.damaged)
        return PKLIB_DAMAGED;
    // Without its attribute list the certificate file is no object: a
    // creation that did not get that far, a destroy that ended it, or a
    // file of another program's, left as it is.
    if (!file.present)
        return PKLIB_NO_OBJECT;
    *out = std::move(file.content);
    return AppendRecord(out, CKA_VALUE, der) ? 0 : PKLIB_ERR_NO_MEMORY;
}

uint32_t ReadFileObjectList(uint32_t slotIndex, uint32_t handle, StoredList* file, uint8_t* buffer,
                            uint32_t* length, bool* inBuffer)
{
    char name[kPklibObjectNameMax + 1] = {};
    DevHandle app = 0;
    uint32_t rv = LookupFileObject(slotIndex, handle, name, nullptr);
    if (rv == 0)
        rv = AppHandleOfIndex(slotIndex, &app);
    bool direct = false;
    if (rv == 0)
        rv = ReadStoredListInto(app, name, buffer, length, &direct, file);
    if (inBuffer != nullptr)
        *inBuffer = direct;
    if (rv != 0 || file->present)
        return rv;
    if (file->damaged)
        return PKLIB_DAMAGED;
    // No list (what is there is what an interrupted write left, for the
    // next write or destroy to take over): the object is gone.
    FreeFileObjectHandle(slotIndex, handle);
    return PKLIB_NO_OBJECT;
}

uint32_t ReadObjectList(uint32_t slotIndex, uint32_t handle, uint32_t objectType,
                        backend::SecureBuffer* out)
{
    DevHandle app = 0;
    char name[kPklibObjectNameMax + 1] = {};
    uint32_t rv = 0;
    if (!PklibIsContainerType(objectType)) {
        StoredList file;
        if ((rv = ReadFileObjectList(slotIndex, handle, &file)) != 0)
            return rv;
        *out = std::move(file.content);
        return 0;
    }
    uint32_t keySpec = 0;
    if ((rv = LookupContainerObject(slotIndex, handle, name, &keySpec)) != 0)
        return rv;
    if ((rv = AppHandleOfIndex(slotIndex, &app)) != 0)
        return rv;
    if (keySpec == 0) {
        rv = ReadStandaloneCertObject(app, name, out);
    } else {
        DevObject container;
        rv = Dev_OpenContainer(app, name, container.Out());
        if (rv == kDevErrNotFound)
            rv = PKLIB_NO_OBJECT;
        else if (rv == 0 && objectType == kPklibTypeCert)
            rv = ReadCertObject(app, container.Get(), name, keySpec, out);
        else if (rv == 0 && objectType == kPklibTypePubKey)
            rv = ReadPubKeyObject(app, container.Get(), name, keySpec, out);
        else if (rv == 0)
            rv = ReadPriKeyObject(app, container.Get(), name, keySpec, out);
    }
    if (rv == 0)
        rv = MatchContainerObject(slotIndex, handle, ListFingerprint(out->Span(), objectType));
    else if (rv == PKLIB_NO_OBJECT)
        FreeContainerObjectHandle(slotIndex, handle);
    return rv;
}

uint32_t ReadObjectAttrs(uint32_t slotIndex, uint32_t handle, uint32_t objectType,
                         uint8_t* buffer, uint32_t* length)
{
    if (!PklibIsContainerType(objectType)) {
        // A data object or secret key is read straight into the caller's
        // buffer when it fits, as a search reads every one of them.
        StoredList file;
        bool inBuffer = false;
        uint32_t rv = ReadFileObjectList(slotIndex, handle, &file, buffer, length, &inBuffer);
        if (rv != 0 || inBuffer)
            return rv;
        return CopyToCallerBuffer(buffer, length, file.content.Data(),
                                  static_cast<uint32_t>(file.content.Size()));
    }
    backend::SecureBuffer list;
    uint32_t rv = ReadObjectList(slotIndex, handle, objectType, &list);
    if (rv != 0)
        return rv;
    if (list.Size() > UINT32_MAX)
        return PKLIB_FAILURE;
    return CopyToCallerBuffer(buffer, length, list.Data(), static_cast<uint32_t>(list.Size()));
}

uint32_t PKLib_ReadObject(uint32_t slotId, uint32_t handle, uint8_t* buffer, uint32_t* length)
{
    uint32_t slotIndex = 0;
    if (length == nullptr || GetSlotIndex(slotId, &slotIndex) != 0)
        return ConvertCryptLibErr(PKLIB_ERR_BAD_ARGUMENT);
    uint32_t type = 0;
    uint32_t rv = GetObjectTypeFromHandle(handle, &type);
    if (rv != 0)
        return ConvertCryptLibErr(rv);
    // A handle that names nothing costs no device call.
    const uint32_t known = PklibIsContainerType(type)
                               ? LookupContainerObject(slotIndex, handle, nullptr, nullptr)
                               : LookupFileObject(slotIndex, handle, nullptr, nullptr);
    if (known != 0)
        return ConvertCryptLibErr(known);
    DeviceBracket bracket(slotId);
    rv = bracket.Result();
    if (rv == 0)
        rv = ReadObjectAttrs(slotIndex, handle, type, buffer, length);
    if (rv != 0 && rv != CKR_BUFFER_TOO_SMALL)
        TRACE(LOG_ERROR, "PKLib_ReadObject()->[in]hObject: 0x%08X, lResult: 0x%08X", handle, rv);
    return bracket.Finish(rv);
}
