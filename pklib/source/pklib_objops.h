// The work behind the object entry points, by object class. All take the
// slot index and run inside the slot's device bracket, which no other
// process holds meanwhile: anything half made that a call meets was left by
// a call that failed or a process that died.
#pragma once

#include "newpkcs11/source/crypto/backend/backend_buffer.h"
#include "pklib/source/pklib_device.h"
#include "pklib/source/pklib_layout.h"
#include "pklib/source/pklib_tmpl.h"

#include <cstdint>
#include <string>

struct StoredList;

// ---------------------------------------------------------------- identity

// A digest of a modulus (leading zeros aside) or a certificate; never 0.
uint64_t ObjectFingerprint(ByteList bytes);
// The fingerprint of an object's list: CKA_VALUE of a certificate, the last
// CKA_MODULUS of a key; 0 when the list has none.
uint64_t ListFingerprint(ByteList list, uint32_t objectType);

// ---------------------------------------------------------------- reading

// A data object's or secret key's stored list, as ReadStoredListInto gives
// it (straight into `buffer` when given and it fits, *inBuffer saying so).
// PKLIB_NO_OBJECT (the row freed, pieces of an interrupted write deleted)
// when there is no list, PKLIB_DAMAGED when the file holds something else.
uint32_t ReadFileObjectList(uint32_t slotIndex, uint32_t handle, StoredList* file,
                            uint8_t* buffer = nullptr, uint32_t* length = nullptr,
                            bool* inBuffer = nullptr);
// The object's whole list into *out; PKLIB_NO_OBJECT (and the row freed)
// when it is gone.
uint32_t ReadObjectList(uint32_t slotIndex, uint32_t handle, uint32_t objectType,
                        backend::SecureBuffer* out);
// The same with the length protocol of CopyToCallerBuffer.
uint32_t ReadObjectAttrs(uint32_t slotIndex, uint32_t handle, uint32_t objectType,
                         uint8_t* buffer, uint32_t* length);
// A key or certificate in an open container; PKLIB_NO_OBJECT when the
// container does not hold it.
uint32_t ReadPubKeyObject(DevHandle app, DevHandle container, const std::string& name,
                          uint32_t keySpec, backend::SecureBuffer* out);
uint32_t ReadPriKeyObject(DevHandle app, DevHandle container, const std::string& name,
                          uint32_t keySpec, backend::SecureBuffer* out);
uint32_t ReadCertObject(DevHandle app, DevHandle container, const std::string& name,
                        uint32_t keySpec, backend::SecureBuffer* out);
// The stand-alone certificate of container name `name`; PKLIB_NO_OBJECT
// when its two files do not make one (what is left is tidied away).
uint32_t ReadStandaloneCertObject(DevHandle app, const std::string& name, backend::SecureBuffer* out);

// ---------------------------------------------------------------- pieces

// C "CertA" 0, through its journal.
uint32_t ReadStandaloneCertAttrs(DevHandle app, const std::string& name, StoredList* out);
// Deletes a container that holds nothing, and every attribute file (and
// journal) that could be left under its name. Best effort.
void TidyEmptyContainer(DevHandle app, const std::string& name);
// Takes back a container the failing call created: at once when the call
// put nothing into it yet (`used` false), else only when its information
// shows it empty (an import or generation that answered a failure may have
// acted). Closes the handle. Best effort.
void DeleteCreatedContainer(DevHandle app, DevObject* container, const std::string& name, bool used);

// ---------------------------------------------------------------- writing

uint32_t CreateObjectOnToken(uint32_t slotIndex, uint32_t objectClass, ByteList list,
                             uint32_t* handle);
uint32_t WriteObjectAttrs(uint32_t slotIndex, uint32_t handle, uint32_t objectType,
                          ByteList list);

// ---------------------------------------------------------------- destroying

uint32_t DestroyObjectByHandle(uint32_t slotIndex, uint32_t handle, uint32_t objectType);

// ---------------------------------------------------------------- rows

// Makes sure registering (name, key spec, type) gives a handle, sweeping
// the table for rows of objects that are gone when it is full.
// CKR_DEVICE_MEMORY when it still has no room.
uint32_t EnsureContainerRow(uint32_t slotIndex, DevHandle app, const std::string& name,
                            uint32_t keySpec, uint32_t type);
uint32_t EnsureFileRow(uint32_t slotIndex, DevHandle app, const std::string& name, uint32_t type);
// At least `count` free rows in the container table, after a sweep if need be.
uint32_t EnsureFreeContainerRows(uint32_t slotIndex, DevHandle app, uint32_t count);
