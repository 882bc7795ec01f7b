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
// Attribute lists are written through pklib_listfile, which keeps each list
// whole across device failures and killed processes.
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
constexpr uint32_t kObjectFileNumbers = 256;  // objects of one prefix at most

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
// The prefix of a data-object or secret-key file name (prefix "-" eight
// upper-case hex digits, the whole name), or NULL.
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

uint32_t GetOpenFileSize(DevHandle file, uint32_t* size);
uint32_t ReadWholeFile(DevHandle file, uint8_t* buffer, uint32_t length);

// Creates the file with exactly the data's size and writes it. Create-only:
// the caller has made sure the name is free. On any failure the name is
// deleted again: a creation may have acted though it answered a failure,
// and a created file holds anything until it is written whole.
uint32_t CreateAppFile(DevHandle app, const std::string& name, ByteList data, FileAccess access);

// Every file name of the application except "CSPInfo.bin"; every container
// name. The device's lists are read within their length, never truncated.
uint32_t ListAppFiles(DevHandle app, std::vector<std::string>* names);
uint32_t ListAppContainers(DevHandle app, std::vector<std::string>* names);

// The data-object or secret-key file a listed name stands for: the name
// itself when it is one, the file of a journal name, else empty.
std::string ObjectFileOfListedName(const std::string& name);

// A name prefix "-%08X" for a new object: a number drawn at random that no
// listed file (or its journal) bears, so that a name once used is not met
// again by a handle kept elsewhere. CKR_DEVICE_MEMORY (49) when 256
// objects of the prefix exist.
uint32_t FindFreeFileName(const std::vector<std::string>& listed, const char* prefix,
                          std::string* name);
// The prefix of new files by kind: type 0 private or public data, type 4
// secret key (private only); NULL for any other.
const char* ObjectFilePrefix(uint32_t objectType, bool isPrivate);
// FindFreeFileName after listing the files, with the prefix by kind.
// PKLIB_FAILURE for a kind without one.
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
// 1 of the key byte of that key spec) or the certificate length.
// 0x80600D13 for a key spec other than 1 and 2; the device's code when the
// information cannot be read. *info (when given) gets the block.
uint32_t ProbeContainerObject(DevHandle container, uint32_t keySpec, uint32_t objectType,
                              bool* present, DeviceContainerInfo* info = nullptr);

// The attribute file of a container object: name by type and key spec.
std::string AttrFileName(const std::string& container, uint32_t keySpec, uint32_t objectType);
FileAccess AttrFileAccess(uint32_t objectType);
