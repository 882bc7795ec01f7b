// Reading token objects: every read goes to the token and builds the
// object's list afresh.
//
//   class                      read back as
//   data object, secret key    the file (the whole list)
//   certificate, key spec 1/2  "CertA" file + {CKA_VALUE, DER from the container};
//                              no file: the default certificate list
//   public key                 "PubkA" file + {CKA_MODULUS, CKA_PUBLIC_EXPONENT} of
//                              the exported key; no file: the default list
//   private key                "PrikA" file; no file: the default list
//   stand-alone certificate    C "CertA" 0 + {CKA_VALUE, the DER of C "Cert0"}
#include "logger/source/Log.h"
#include "newpkcs11/source/attribute/attr_serial.h"
#include "newpkcs11/source/misc/misc_result.h"
#include "pklib/source/pklib_deflist.h"
#include "pklib/source/pklib_new.h"
#include "pklib/source/pklib_object.h"
#include "pklib/source/pklib_objhandle.h"
#include "pklib/source/pklib_objops.h"
#include "pklib/source/pklib_rsablob.h"

#include <p11-kit/pkcs11.h>

namespace {

// A stored list is outside input: one that is not well formed is refused
// rather than handed on with records appended behind it.
uint32_t CheckStored(const uint8_t* list, uint32_t length)
{
    return SerializedTemplate_Validate(ByteList(list, length), nullptr) == CKR_OK ? 0
                                                                                 : PKLIB_FAILURE;
}

// The length protocol for a list that is built, not read: a short buffer
// gets the needed length and CKR_BUFFER_TOO_SMALL like every other read.
template <typename Build>
uint32_t BuildWithLengthProtocol(uint8_t* buffer, uint32_t* length, Build build)
{
    uint32_t needed = 0;
    uint32_t rv = build(nullptr, &needed);
    if (rv != 0 || buffer == nullptr) {
        if (rv == 0)
            *length = needed;
        return rv;
    }
    if (*length < needed) {
        *length = needed;
        return CKR_BUFFER_TOO_SMALL;
    }
    return build(buffer, length);
}

// The file's list read to the start of the buffer and checked; *fileLength
// gets its size.
uint32_t ReadStoredList(DevHandle app, const std::string& fileName, uint8_t* buffer,
                        uint32_t room, uint32_t* fileLength)
{
    uint32_t n = room;
    uint32_t rv = ReadAppFile(app, fileName, buffer, &n);
    if (rv == 0)
        rv = CheckStored(buffer, n);
    if (rv == 0)
        *fileLength = n;
    return rv;
}

}  // namespace

uint32_t ReadPubKeyObject(DevHandle app, DevHandle container, const std::string& name,
                          uint32_t keySpec, uint8_t* buffer, uint32_t* length)
{
    bool present = false;
    bool filePresent = false;
    uint32_t rv =
        ProbeContainerObject(app, container, name, keySpec, kPklibTypePubKey, &present, &filePresent);
    if (rv != 0)
        return rv;
    if (!present)
        return PKLIB_ERR_NOT_IN_CONTAINER;
    uint8_t blob[kRsaPubBlobExportRoom];
    uint32_t blobLength = 0;
    if ((rv = ExportContainerPubKey(container, keySpec, blob, &blobLength)) != 0)
        return rv;
    const ByteList pubBlob(blob, blobLength);
    if (!filePresent) {
        return BuildWithLengthProtocol(buffer, length, [&](uint8_t* b, uint32_t* l) {
            return BuildDefaultPubKeyTemplate(keySpec, name, pubBlob, b, l);
        });
    }
    const std::string fileName = MakePubKeyAttrFileName(name, keySpec);
    uint32_t fileSize = 0;
    if ((rv = ReadPubKeyAttrFile(app, name, keySpec, nullptr, &fileSize)) != 0)
        return rv;
    // The room asked for counts the exponent at its full 4 bytes; the list
    // read carries it without leading zeros, so it may come out shorter.
    const uint64_t total = uint64_t{fileSize} + RsaPubAttrsMaxLength(pubBlob);
    if (total > UINT32_MAX)
        return PKLIB_FAILURE;
    if (buffer == nullptr || *length < total) {
        const bool query = buffer == nullptr;
        *length = static_cast<uint32_t>(total);
        return query ? 0 : CKR_BUFFER_TOO_SMALL;
    }
    uint32_t n = 0;
    if ((rv = ReadStoredList(app, fileName, buffer, fileSize, &n)) != 0)
        return rv;
    uint32_t appended = 0;
    if ((rv = AppendRsaPubAttrs(pubBlob, buffer + n, *length - n, &appended)) != 0)
        return rv;
    *length = n + appended;
    return 0;
}

uint32_t ReadPriKeyObject(DevHandle app, DevHandle container, const std::string& name,
                          uint32_t keySpec, uint8_t* buffer, uint32_t* length)
{
    bool present = false;
    bool filePresent = false;
    uint32_t rv =
        ProbeContainerObject(app, container, name, keySpec, kPklibTypePriKey, &present, &filePresent);
    if (rv != 0)
        return rv;
    if (!present)
        return PKLIB_ERR_NOT_IN_CONTAINER;
    if (filePresent) {
        rv = ReadPriKeyAttrFile(app, name, keySpec, buffer, length);
        if (rv == 0 && buffer != nullptr)
            rv = CheckStored(buffer, *length);
        return rv;
    }
    uint8_t blob[kRsaPubBlobExportRoom];
    uint32_t blobLength = 0;
    if ((rv = ExportContainerPubKey(container, keySpec, blob, &blobLength)) != 0)
        return rv;
    return BuildWithLengthProtocol(buffer, length, [&](uint8_t* b, uint32_t* l) {
        return BuildDefaultPriKeyTemplate(keySpec, name, ByteList(blob, blobLength), b, l);
    });
}

uint32_t ReadCertObject(DevHandle app, DevHandle container, const std::string& name,
                        uint32_t keySpec, uint8_t* buffer, uint32_t* length)
{
    bool present = false;
    bool filePresent = false;
    uint32_t rv =
        ProbeContainerObject(app, container, name, keySpec, kPklibTypeCert, &present, &filePresent);
    if (rv != 0)
        return rv;
    if (!present)
        return PKLIB_ERR_NOT_IN_CONTAINER;
    uint32_t derLength = 0;
    if ((rv = GetContainerCertLen(container, keySpec, &derLength)) != 0)
        return rv;
    if (!filePresent) {
        std::vector<uint8_t> der;
        if ((rv = ExportContainerCert(container, keySpec, derLength, &der)) != 0)
            return rv;
        return BuildWithLengthProtocol(buffer, length, [&](uint8_t* b, uint32_t* l) {
            return BuildDefaultCertTemplate(keySpec, name, der, b, l);
        });
    }
    const std::string fileName = MakeCertAttrFileName(name, keySpec);
    uint32_t fileSize = 0;
    if ((rv = ReadCertAttrFile(app, name, keySpec, nullptr, &fileSize)) != 0)
        return rv;
    const uint64_t total = uint64_t{fileSize} + kSerializedRecordHeader + derLength;
    if (total > UINT32_MAX)
        return PKLIB_FAILURE;
    if (buffer == nullptr || *length < total) {
        const bool query = buffer == nullptr;
        *length = static_cast<uint32_t>(total);
        return query ? 0 : CKR_BUFFER_TOO_SMALL;
    }
    uint32_t n = 0;
    if ((rv = ReadStoredList(app, fileName, buffer, fileSize, &n)) != 0)
        return rv;
    uint8_t* header = buffer + n;
    DevStoreLe32(header, CKA_VALUE);
    DevStoreLe32(header + 4, derLength);
    uint32_t got = derLength;
    rv = Dev_ExportCertificate(container, keySpec, header + kSerializedRecordHeader, &got);
    if (rv != 0)
        return rv;
    if (got != derLength)
        return PKLIB_FAILURE;
    *length = n + static_cast<uint32_t>(kSerializedRecordHeader) + derLength;
    return 0;
}

uint32_t ReadObjectAttrs(uint32_t slotIndex, uint32_t handle, uint32_t objectType,
                         uint8_t* buffer, uint32_t* length)
{
    DevHandle app = 0;
    char name[kPklibObjectNameMax + 1] = {};
    uint32_t rv = 0;
    if (PklibIsContainerType(objectType)) {
        uint32_t keySpec = 0;
        if (LookupContainerObject(slotIndex, handle, name, &keySpec) != 0)
            return PKLIB_FAILURE;
        if ((rv = AppHandleOfIndex(slotIndex, &app)) != 0)
            return rv;
        if (keySpec == 0)
            return ReadStandaloneCert(app, name, buffer, length);
        DevObject container;
        if ((rv = Dev_OpenContainer(app, name, container.Out())) != 0)
            return rv;
        switch (objectType) {
        case kPklibTypeCert:
            return ReadCertObject(app, container.Get(), name, keySpec, buffer, length);
        case kPklibTypePubKey:
            return ReadPubKeyObject(app, container.Get(), name, keySpec, buffer, length);
        default:
            return ReadPriKeyObject(app, container.Get(), name, keySpec, buffer, length);
        }
    }
    if (LookupFileObject(slotIndex, handle, name, nullptr) != 0)
        return PKLIB_FAILURE;
    if ((rv = AppHandleOfIndex(slotIndex, &app)) != 0)
        return rv;
    rv = ReadAppFile(app, name, buffer, length);
    if (rv == 0 && buffer != nullptr)
        rv = CheckStored(buffer, *length);
    return rv;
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
