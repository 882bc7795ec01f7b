// Creating and rewriting token objects.
//
// Nothing is written before everything that can be checked without the
// device has been: the list (well formed, at most 32768 bytes, and as it
// will read back), the class, the label and the names it gives, a key's
// blob (the token holds RSA keys of 1024 and 2048 bits only). A free row in
// the object table is made sure of before the first write, so that an
// object is never stored without a handle to name it.
//
// A creation writes last the piece that makes the object visible: the
// attribute file before the key or certificate is imported into its
// container, a stand-alone certificate's attribute file after its
// certificate file, a data object's or secret key's list through its
// journal. What a failed or killed creation leaves is invisible, and the
// next creation in that place takes it over. A rewrite replaces one
// attribute list through its journal (pklib_listfile), so it is whole
// before and after; the key material and certificate of an object are not
// rewritten. No creation makes the token hold more objects than a process's
// table can list.
#include "logger/source/Log.h"
#include "newpkcs11/source/attribute/attr_serial.h"
#include "newpkcs11/source/misc/misc_result.h"
#include "pklib/source/pklib_container.h"
#include "pklib/source/pklib_enum.h"
#include "pklib/source/pklib_listfile.h"
#include "pklib/source/pklib_new.h"
#include "pklib/source/pklib_object.h"
#include "pklib/source/pklib_objhandle.h"
#include "pklib/source/pklib_objops.h"
#include "pklib/source/pklib_rsablob.h"
#include "pklib/source/pklib_settings.h"

#include <p11-kit/pkcs11.h>

#include <algorithm>

namespace {

FileAccess AccessOf(bool isPrivate) { return isPrivate ? FileAccess::kPrivate : FileAccess::kPublic; }

// What a public key reads back as: its attribute file (the list without
// modulus and exponent) with the token's modulus field and the exponent
// without leading zeros appended.
uint32_t PubKeyReadLength(ByteList list, ByteList blob, uint64_t* length)
{
    std::vector<uint8_t> stripped;
    const uint32_t rv = Tmpl_StripForFile(&stripped, list, kPklibTypePubKey);
    if (rv != 0)
        return rv;
    ByteList exponent;
    ByteList modulus;
    if (!PubBlob_Split(blob, &exponent, &modulus))
        return PKLIB_ERR_ATTR_MISSING;
    *length = stripped.size() + 2 * kSerializedRecordHeader + modulus.size() +
              CountSignificantBytes(exponent.data(), static_cast<uint32_t>(exponent.size()));
    return 0;
}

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
        return Tmpl_ToRsaPriBlob(list, blob.Data(), &length);
    }
    if (objectClass == kPklibTypePubKey) {
        // A public key without a key the token can hold would be an
        // attribute file that never reads as an object.
        uint8_t blob[kRsaPubBlobMax];
        uint32_t length = 0;
        if ((rv = Tmpl_ToRsaPubBlob(list, blob, &length)) != 0)
            return rv;
        uint64_t readLength = 0;
        if ((rv = PubKeyReadLength(list, ByteList(blob, length), &readLength)) != 0)
            return rv;
        if (readLength > kPklibMaxObjectList)
            return CKR_DEVICE_MEMORY;
    }
    return 0;
}

uint32_t CreateFileObject(uint32_t slotIndex, DevHandle app, uint32_t type, ByteList list,
                          uint32_t* handle)
{
    const bool isPrivate = type == kPklibTypeSecret || Tmpl_IsPrivate(list);
    const char* prefix = ObjectFilePrefix(type, isPrivate);
    if (prefix == nullptr)
        return PKLIB_FAILURE;
    std::vector<std::string> files;
    std::string name;
    uint32_t rv = ListAppFiles(app, &files);
    if (rv == 0)
        rv = CheckFileObjectRoom(app, files);
    if (rv == 0)
        rv = FindFreeFileName(files, prefix, &name);
    if (rv == 0)
        rv = EnsureFileRow(slotIndex, app, name, type);
    // A name no listed file or journal bears: nothing is there yet.
    if (rv == 0)
        rv = WriteStoredListOver(app, name, StoredList{}, list, AccessOf(isPrivate));
    if (rv == 0)
        *handle = GetFileObjectHandle(slotIndex, name.c_str(), isPrivate, type);
    return rv;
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
    ByteList der;
    if (Tmpl_FindValue(list, CKA_VALUE, &der) != 0)
        return PKLIB_ERR_ATTR_MISSING;
    std::vector<uint8_t> stripped;
    if ((rv = Tmpl_StripForFile(&stripped, list, kPklibTypeCert)) != 0)
        return rv;
    if ((rv = CheckContainerObjectRoom(app, 1)) != 0 ||
        (rv = EnsureContainerRow(slotIndex, app, name, 0, kPklibTypeCert)) != 0)
        return rv;
    const std::string derName = MakeCert0FileName(name);
    const std::string attrName = MakeCertAttrFileName(name, 0);
    bool derExists = false;
    StoredList attrs;
    if ((rv = AppFileExists(app, derName, &derExists)) != 0 ||
        (rv = ReadStandaloneCertAttrs(app, name, &attrs)) != 0)
        return rv;
    if (derExists && attrs.present)
        return PKLIB_ERR_EXISTS;
    // Pieces under the name that make no object are what an interrupted
    // creation or destroy left: the name is free, and they go.
    if (derExists && (rv = DeleteAppFileIfAny(app, derName)) != 0)
        return rv;
    if ((attrs.fileExists || attrs.journal != JournalState::kAbsent) &&
        (rv = DeleteStoredList(app, attrName)) != 0)
        return rv;
    // The certificate file, then its attribute list, which makes the object.
    if ((rv = CreateAppFile(app, derName, der, FileAccess::kPublic)) != 0)
        return rv;
    if ((rv = WriteStoredListOver(app, attrName, StoredList{}, stripped, FileAccess::kPublic)) != 0) {
        // Whether or not the list got written, without the certificate file
        // it is no object.
        DeleteAppFileIfAny(app, derName);
        return rv;
    }
    *handle = GetContainerObjectHandle(slotIndex, name.c_str(), 0, kPklibTypeCert);
    MatchContainerObject(slotIndex, *handle, ObjectFingerprint(der));
    return 0;
}

// The attribute file first (invisible on its own), then the import that
// makes the object visible. An import that answers a failure may have been
// done all the same: the container tells. Where it was not, the file is
// taken back out; where the container cannot be read, the file stays, so
// that the object reads whole if it is there.
template <typename Import>
uint32_t StoreThenImport(DevHandle app, DevHandle container, uint32_t keySpec, uint32_t type,
                         const std::string& fileName, ByteList stripped, FileAccess access, Import import)
{
    uint32_t rv = WriteStoredList(app, fileName, stripped, access);
    if (rv != 0 || (rv = import()) == 0)
        return rv;
    bool present = false;
    if (ProbeContainerObject(container, keySpec, type, &present) != 0)
        return rv;
    if (present)
        return 0;
    DeleteStoredList(app, fileName);
    return rv;
}

uint32_t CreateCertInContainer(DevHandle app, DevHandle container, const std::string& name,
                               uint32_t keySpec, ByteList list, bool present)
{
    if (present)
        return PKLIB_ERR_EXISTS;
    ByteList der;
    if (Tmpl_FindValue(list, CKA_VALUE, &der) != 0)
        return PKLIB_ERR_ATTR_MISSING;
    std::vector<uint8_t> stripped;
    const uint32_t rv = Tmpl_StripForFile(&stripped, list, kPklibTypeCert);
    if (rv != 0)
        return rv;
    return StoreThenImport(app, container, keySpec, kPklibTypeCert, MakeCertAttrFileName(name, keySpec),
                           stripped, FileAccess::kPublic, [&] {
                               return Dev_ImportCertificate(container, keySpec, der.data(),
                                                            static_cast<uint32_t>(der.size()));
                           });
}

// Whether the container's public key of the key spec (exported, also from a
// private key alone) is the blob's.
uint32_t StoredKeyIs(DevHandle container, uint32_t keySpec, ByteList blob, bool* same)
{
    uint8_t stored[kRsaPubBlobExportRoom];
    uint32_t storedLength = 0;
    const uint32_t rv = ExportContainerPubKey(container, keySpec, stored, &storedLength);
    if (rv != 0)
        return rv;
    *same = PubBlob_Compare(blob, ByteList(stored, storedLength)) == 0;
    return 0;
}

uint32_t CreatePubKeyInContainer(DevHandle app, DevHandle container, const std::string& name,
                                 uint32_t keySpec, ByteList list, const DeviceContainerInfo& info)
{
    uint8_t blob[kRsaPubBlobMax];
    uint32_t blobLength = 0;
    uint32_t rv = Tmpl_ToRsaPubBlob(list, blob, &blobLength);
    if (rv != 0)
        return rv;
    const ByteList key(blob, blobLength);
    std::vector<uint8_t> stripped;
    if ((rv = Tmpl_StripForFile(&stripped, list, kPklibTypePubKey)) != 0)
        return rv;
    const std::string fileName = MakePubKeyAttrFileName(name, keySpec);
    const uint8_t keys = ContainerInfo_KeyBits(info, keySpec);
    if (keys != 0) {
        // A key of the pair is there: the public key must be its half.
        bool same = false;
        if ((rv = StoredKeyIs(container, keySpec, key, &same)) != 0)
            return rv;
        if (!same)
            return PKLIB_ERR_EXISTS;
        if ((keys & kContainerKeyPublic) != 0) {
            // The half a private key brought along, read with the default
            // list until it gets its attribute file; one that has it exists.
            StoredList file;
            if ((rv = ReadStoredList(app, fileName, &file)) != 0)
                return rv;
            if (file.present)
                return PKLIB_ERR_EXISTS;
            return WriteStoredListOver(app, fileName, file, stripped, FileAccess::kPublic);
        }
    }
    return StoreThenImport(app, container, keySpec, kPklibTypePubKey, fileName, stripped, FileAccess::kPublic,
                           [&] {
                               return Dev_ImportPublicKey(container, keySpec, key.data(),
                                                          static_cast<uint32_t>(key.size()));
                           });
}

uint32_t CreatePriKeyInContainer(DevHandle app, DevHandle container, const std::string& name,
                                 uint32_t keySpec, ByteList list, const DeviceContainerInfo& info)
{
    const uint8_t keys = ContainerInfo_KeyBits(info, keySpec);
    if ((keys & kContainerKeyPrivate) != 0)
        return PKLIB_ERR_EXISTS;
    backend::SecureBuffer blob;
    if (!blob.Resize(kRsaPriBlobMax))
        return PKLIB_ERR_NO_MEMORY;
    uint32_t blobLength = 0;
    uint32_t rv = Tmpl_ToRsaPriBlob(list, blob.Data(), &blobLength);
    if (rv != 0)
        return rv;
    std::vector<uint8_t> stripped;
    if ((rv = Tmpl_StripForFile(&stripped, list, kPklibTypePriKey)) != 0)
        return rv;
    // The import stores the public half as well: a public key there already
    // must be that half, or it would be replaced by another key.
    uint8_t pub[kRsaPubBlobMax];
    uint32_t pubLength = 0;
    if ((rv = Tmpl_ToRsaPubBlob(list, pub, &pubLength)) != 0)
        return rv;
    if ((keys & kContainerKeyPublic) != 0) {
        bool same = false;
        if ((rv = StoredKeyIs(container, keySpec, ByteList(pub, pubLength), &same)) != 0)
            return rv;
        if (!same)
            return PKLIB_ERR_EXISTS;
    } else {
        // The half that appears with the import has no attribute file yet:
        // one left by an earlier key would give it that key's attributes.
        if ((rv = DeleteStoredList(app, MakePubKeyAttrFileName(name, keySpec))) != 0)
            return rv;
    }
    return StoreThenImport(app, container, keySpec, kPklibTypePriKey, MakePriKeyAttrFileName(name, keySpec),
                           stripped, FileAccess::kPrivate,
                           [&] { return Dev_ImportPrivateKey(container, keySpec, blob.Data(), blobLength); });
}

uint32_t CreateContainerObject(uint32_t slotIndex, DevHandle app, uint32_t objectClass,
                               ByteList list, uint32_t* handle)
{
    // A private key brings its public half along when none is there.
    uint32_t rv = CheckContainerObjectRoom(app, objectClass == kPklibTypePriKey ? 2 : 1);
    if (rv != 0)
        return rv;
    std::string name;
    uint32_t keySpec = 0;
    bool created = false;
    if ((rv = SelectContainerForObject(slotIndex, objectClass, list, &name, &keySpec, &created)) != 0)
        return rv;
    {
        DevObject container;
        rv = Dev_OpenContainer(app, name.c_str(), container.Out());
        bool present = false;
        DeviceContainerInfo info{};
        if (rv == 0)
            rv = ProbeContainerObject(container.Get(), keySpec, objectClass, &present, &info);
        if (rv == 0)
            rv = EnsureContainerRow(slotIndex, app, name, keySpec, objectClass);
        const bool stored = rv == 0;
        if (rv == 0) {
            switch (objectClass) {
            case kPklibTypeCert:
                rv = CreateCertInContainer(app, container.Get(), name, keySpec, list, present);
                break;
            case kPklibTypePubKey:
                rv = CreatePubKeyInContainer(app, container.Get(), name, keySpec, list, info);
                break;
            default:
                rv = CreatePriKeyInContainer(app, container.Get(), name, keySpec, list, info);
                break;
            }
        }
        // The container came with this object: it goes with it.
        if (rv != 0 && created)
            DeleteCreatedContainer(app, &container, name, stored);
    }
    if (rv != 0)
        return rv;
    *handle = GetContainerObjectHandle(slotIndex, name.c_str(), keySpec, objectClass);
    MatchContainerObject(slotIndex, *handle, ListFingerprint(list, objectClass));
    return 0;
}

uint32_t RewriteFileObject(uint32_t slotIndex, DevHandle app, uint32_t handle, uint32_t type,
                           ByteList list)
{
    char name[kPklibObjectNameMax + 1] = {};
    StoredList now;
    uint32_t rv = ReadFileObjectList(slotIndex, handle, &now);
    if (rv == 0)
        rv = LookupFileObject(slotIndex, handle, name, nullptr);
    if (rv != 0)
        return rv;
    // The access follows the new CKA_PRIVATE; the name keeps its prefix.
    const bool isPrivate = type == kPklibTypeSecret || Tmpl_IsPrivate(list);
    return WriteStoredListOver(app, name, now, list, AccessOf(isPrivate));
}

// A key's modulus and a certificate's value stay as created: a list that
// would change them is refused, since the token cannot replace them
// together with the attribute file. (Leading zeros of a modulus do not
// count.)
uint32_t CheckValueKept(ByteList stored, ByteList list, uint32_t objectType)
{
    ByteList now;
    ByteList given;
    if (objectType == kPklibTypeCert) {
        if (Tmpl_FindValue(list, CKA_VALUE, &given) != 0)
            return 0;
        const bool same = Tmpl_FindValue(stored, CKA_VALUE, &now) == 0 &&
                          std::equal(now.begin(), now.end(), given.begin(), given.end());
        return same ? 0 : static_cast<uint32_t>(CKR_ATTRIBUTE_READ_ONLY);
    }
    if (!Tmpl_FindLast(list, CKA_MODULUS, &given))
        return 0;
    const auto significant = [](ByteList n) {
        return n.subspan(n.size() - CountSignificantBytes(n.data(), static_cast<uint32_t>(n.size())));
    };
    bool same = Tmpl_FindLast(stored, CKA_MODULUS, &now);
    if (same) {
        now = significant(now);
        given = significant(given);
        same = std::equal(now.begin(), now.end(), given.begin(), given.end());
    }
    return same ? 0 : static_cast<uint32_t>(CKR_ATTRIBUTE_READ_ONLY);
}

uint32_t RewriteContainerObject(uint32_t slotIndex, DevHandle app, uint32_t handle, uint32_t type,
                                ByteList list)
{
    char name[kPklibObjectNameMax + 1] = {};
    uint32_t keySpec = 0;
    uint32_t rv = LookupContainerObject(slotIndex, handle, name, &keySpec);
    if (rv != 0)
        return rv;
    // The object as it is now, which must still be the handle's.
    backend::SecureBuffer stored;
    if ((rv = ReadObjectList(slotIndex, handle, type, &stored)) != 0)
        return rv;
    if ((rv = CheckValueKept(stored.Span(), list, type)) != 0)
        return rv;
    std::vector<uint8_t> stripped;
    if ((rv = Tmpl_StripForFile(&stripped, list, type)) != 0)
        return rv;
    if (keySpec == 0) {
        // A stand-alone certificate keeps its files whatever its new label
        // says, so that every handle of it stays its handle; the label must
        // still be one of a stand-alone certificate.
        std::string container;
        uint32_t newSpec = 0;
        if ((rv = Tmpl_ParseLabel(list, &container, &newSpec)) != 0)
            return rv;
        if (newSpec != 0)
            return kPklibNoLabelEnding;
        return WriteStoredList(app, MakeCertAttrFileName(name, 0), stripped, FileAccess::kPublic);
    }
    // The handle names the place; the new list's label plays no part.
    return WriteStoredList(app, AttrFileName(name, keySpec, type), stripped, AttrFileAccess(type));
}

}  // namespace

uint32_t ReadStandaloneCertAttrs(DevHandle app, const std::string& name, StoredList* out)
{
    return ReadStoredList(app, MakeCertAttrFileName(name, 0), out);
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
    return RewriteContainerObject(slotIndex, app, handle, objectType, list);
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
