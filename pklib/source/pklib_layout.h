// How token objects are laid out in the token's application, and the file
// and container steps the object operations are built from.
//
//   C "CertA" d   attribute list of the certificate of key spec d (no CKA_VALUE)  public
//   C "PubkA" d   attribute list of the public key of key spec d                public
//   C "PrikA" d   attribute list of the private key (no private parts)          private
//   C "Cert0"     DER of a stand-alone certificate                              public
//   C "CertA" 0   its attribute list (no CKA_VALUE)                             public
//   prefix "-%08X"  the whole list of a data object or secret key
//   "CSPInfo.bin" the token label, never an object
//
// C is a container name, d the key-spec digit ("1" for key spec 1, "2"
// otherwise; "0" for anything but 1 and 2 in "CertA" names). Files are
// created with exactly the size of their content and written and read whole
// at offset 0; public files with the access words (0, 0, 0), private ones
// with (1, 1, 1).
//
// Writing never deletes before the new content is safely on the token:
// new files are created only under names not in use; a file replaced under
// its fixed name has its old content read first and put back when the new
// one cannot be written; nothing is deleted until what replaces it exists.
#pragma once

#include "newpkcs11/source/crypto/backend/backend_buffer.h"
#include "pklib/source/pklib_device.h"
#include "pklib/source/pklib_tmpl.h"

#include <cstdint>
#include <string>
#include <vector>

// ---------------------------------------------------------------- names

constexpr char kPublicDataPrefix[] = "D34C78B7-AAE7-4078-A546-F8F62215E1F1";
constexpr char kPrivateDataPrefix[] = "B0F2361B-DA4F-4cfc-8189-1A0876CEC854";
constexpr char kSecretKeyPrefix[] = "E791D90F-3A25-4758-9E5C-ADF67026DEE0";
constexpr uint32_t kObjectFileNumbers = 256;  // numbers 0..255 per prefix

const char* GetPublicDataPrefix();
const char* GetPrivateDataPrefix();
const char* GetSecretKeyPrefix();

std::string MakeCert0FileName(const std::string& container);
std::string MakeCertAttrFileName(const std::string& container, uint32_t keySpec);
std::string MakePubKeyAttrFileName(const std::string& container, uint32_t keySpec);
std::string MakePriKeyAttrFileName(const std::string& container, uint32_t keySpec);
// prefix "-" number as eight upper-case hex digits.
std::string MakeObjectFileName(const char* prefix, uint32_t number);
std::string MakePublicDataFileName(uint32_t number);
std::string MakePrivateDataFileName(uint32_t number);
std::string MakeSecretKeyFileName(uint32_t number);
// The prefix a data-object or secret-key file name was made with, or NULL.
const char* ObjectFilePrefixOf(const std::string& name);

// ---------------------------------------------------------------- handles

// A file or container handle of one call, closed when it leaves.
class DevObject {
public:
    DevObject() = default;
    ~DevObject() { Close(); }
    DevObject(const DevObject&) = delete;
    DevObject& operator=(const DevObject&) = delete;
    DevHandle* Out()
    {
        Close();
        return &m_handle;
    }
    DevHandle Get() const { return m_handle; }
    bool Open() const { return m_handle != 0; }
    void Close();

private:
    DevHandle m_handle = 0;
};

// ---------------------------------------------------------------- files

enum class FileAccess { kPublic, kPrivate };

// The slot's application handle for a slot index (GetAppHandle).
uint32_t AppHandleOfIndex(uint32_t slotIndex, DevHandle* app);

// 0 when the file opens, else PKLIB_FAILURE.
uint32_t AppFileExists(DevHandle app, const std::string& name);
uint32_t GetOpenFileSize(DevHandle file, uint32_t* size);
uint32_t ReadWholeFile(DevHandle file, uint8_t* buffer, uint32_t length);
uint32_t DeleteAppFile(uint32_t slotIndex, const std::string& name);

// A whole file with the length protocol: NULL buffer gives the size and 0,
// a shorter buffer the size and CKR_BUFFER_TOO_SMALL, nothing read.
uint32_t ReadAppFile(DevHandle app, const std::string& name, uint8_t* buffer, uint32_t* length);
// Replaces a file (ReplaceAppFile) with public or private access.
uint32_t WritePublicFile(uint32_t slotIndex, const std::string& name, ByteList data);
uint32_t WritePrivateFile(uint32_t slotIndex, const std::string& name, ByteList data);
// A whole file of at most maxSize bytes (larger: PKLIB_FAILURE).
uint32_t ReadAppFileBytes(DevHandle app, const std::string& name, uint32_t maxSize,
                          backend::SecureBuffer* out);

// Creates the file with exactly the data's size and writes it. Create-only:
// a name in use fails with the device's code. When the write fails the new
// file is deleted again.
uint32_t CreateAppFile(DevHandle app, const std::string& name, ByteList data, FileAccess access);

// What a file was before a call changed it, so that the call can put it back.
struct FileUndo {
    bool armed = false;  // something to put back
    std::string name;
    bool existed = false;
    FileAccess access = FileAccess::kPublic;
    backend::SecureBuffer content;  // private files may hold secrets
};

// Replaces (or creates) a file under its fixed name. The old content is
// read first; when the new one cannot be created or written the old file is
// put back. oldAccess is what the old file was created with. On success
// *undo (when given) can put the old state back.
uint32_t ReplaceAppFile(DevHandle app, const std::string& name, ByteList data,
                        FileAccess access, FileAccess oldAccess, FileUndo* undo);
// Deletes a file, keeping what is needed to put it back. A file that does
// not exist counts as deleted.
uint32_t RemoveAppFile(DevHandle app, const std::string& name, FileAccess access,
                       FileUndo* undo);
// Puts a file back as *undo recorded it (best effort: the call failed
// already). Disarms it.
void RestoreAppFile(DevHandle app, FileUndo* undo);

// Every file name of the application except "CSPInfo.bin"; every container
// name. The device's lists are read within their length, never truncated.
uint32_t ListAppFiles(DevHandle app, std::vector<std::string>* names);
uint32_t ListAppContainers(DevHandle app, std::vector<std::string>* names);

// The first name prefix "-%08X", n = 0..255, that is neither listed nor
// opens. 0 and *name; CKR_DEVICE_MEMORY (49) when all 256 are in use.
uint32_t FindFreeFileName(DevHandle app, const std::vector<std::string>& listed,
                          const char* prefix, std::string* name);
// The same after listing the files; the prefix by kind: type 0 private or
// public data, type 4 secret key (private only). PKLIB_FAILURE for any other.
uint32_t FindFreeObjectFileName(uint32_t slotIndex, uint32_t objectType, bool isPrivate,
                                std::string* name);

// ---------------------------------------------------------------- containers

// Opens the container that the list's label names, creating it when absent.
// Label: absent 0x80600D13, empty CKR_TEMPLATE_INCOMPLETE, over 64 bytes
// 0x80600D1B, no ending 6; the container name must pass CheckContainerName.
// Every label check comes before any device call. *created says whether
// this call made the container.
uint32_t PrepareContainerFromLabel(uint32_t slotIndex, ByteList list, std::string* container,
                                   uint32_t* keySpec, bool* created);
// The label checks alone (no device call).
uint32_t CheckObjectLabel(ByteList list, std::string* container, uint32_t* keySpec);

uint32_t GetContainerInfoByName(DevHandle app, const std::string& container,
                                DeviceContainerInfo* info);
// The certificate length of the key spec; PKLIB_FAILURE when 0 or the key
// spec is not 1 or 2.
uint32_t GetContainerCertLen(DevHandle container, uint32_t keySpec, uint32_t* length);
// The DER certificate of the key spec, which must be exactly `length` bytes.
uint32_t ExportContainerCert(DevHandle container, uint32_t keySpec, uint32_t length,
                             std::vector<uint8_t>* der);
// The public-key blob of the key spec into a buffer of kRsaPubBlobExportRoom
// bytes; 0x80600D13 when what the device gives is no usable blob.
uint32_t ExportContainerPubKey(DevHandle container, uint32_t keySpec, uint8_t* buffer,
                               uint32_t* length);

// Whether the container holds the object, by its own bit (public 0, private
// 1 of the key byte of that key spec) or the certificate length, and
// whether its attribute file opens. 0x80600D13 for a key spec other than 1
// and 2 or an unreadable container. *info (when given) gets the block.
uint32_t ProbeContainerObject(DevHandle app, DevHandle container, const std::string& name,
                              uint32_t keySpec, uint32_t objectType, bool* present,
                              bool* filePresent, DeviceContainerInfo* info = nullptr);

// The "CertA", "PubkA" and "PrikA" files of a key spec, with the length
// protocol of ReadAppFile.
uint32_t ReadCertAttrFile(DevHandle app, const std::string& container, uint32_t keySpec,
                          uint8_t* buffer, uint32_t* length);
uint32_t ReadPubKeyAttrFile(DevHandle app, const std::string& container, uint32_t keySpec,
                            uint8_t* buffer, uint32_t* length);
uint32_t ReadPriKeyAttrFile(DevHandle app, const std::string& container, uint32_t keySpec,
                            uint8_t* buffer, uint32_t* length);

// The attribute file of a container object: name by type and key spec.
std::string AttrFileName(const std::string& container, uint32_t keySpec, uint32_t objectType);
FileAccess AttrFileAccess(uint32_t objectType);

// Writes the attribute file, then imports into the container (the
// certificate; the public key for key spec 1 when a blob is given; the
// private key when a blob is given). When the import fails the attribute
// file is put back as it was. On success *undo (when given) can put the
// attribute file back.
uint32_t StoreContainerCert(DevHandle app, DevHandle container, const std::string& name,
                            uint32_t keySpec, ByteList der, ByteList list, FileUndo* undo);
uint32_t StoreContainerPubKey(DevHandle app, DevHandle container, const std::string& name,
                              uint32_t keySpec, ByteList blob, ByteList list, FileUndo* undo);
uint32_t StoreContainerPriKey(DevHandle app, DevHandle container, const std::string& name,
                              uint32_t keySpec, ByteList blob, ByteList list, FileUndo* undo);
// The "PubkA" file alone.
uint32_t WritePubKeyAttrFile(DevHandle app, const std::string& name, uint32_t keySpec,
                             ByteList list, FileUndo* undo);

// Deletes C "Cert0" and C "CertA" 0; when the second cannot be deleted the
// first is put back.
uint32_t DeleteStandaloneCertFiles(DevHandle app, const std::string& container);
// C "CertA" 0 followed by {CKA_VALUE, the DER of C "Cert0"}; the length
// protocol.
uint32_t ReadStandaloneCert(DevHandle app, const std::string& container, uint8_t* buffer,
                            uint32_t* length);
