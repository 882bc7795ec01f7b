// The work behind the object entry points, by object class. All take the
// slot index and run inside the slot's device bracket.
#pragma once

#include "pklib/source/pklib_device.h"
#include "pklib/source/pklib_layout.h"
#include "pklib/source/pklib_tmpl.h"

#include <cstdint>
#include <string>

// ---------------------------------------------------------------- reading

uint32_t ReadObjectAttrs(uint32_t slotIndex, uint32_t handle, uint32_t objectType,
                         uint8_t* buffer, uint32_t* length);
uint32_t ReadPubKeyObject(DevHandle app, DevHandle container, const std::string& name,
                          uint32_t keySpec, uint8_t* buffer, uint32_t* length);
uint32_t ReadPriKeyObject(DevHandle app, DevHandle container, const std::string& name,
                          uint32_t keySpec, uint8_t* buffer, uint32_t* length);
uint32_t ReadCertObject(DevHandle app, DevHandle container, const std::string& name,
                        uint32_t keySpec, uint8_t* buffer, uint32_t* length);

// ---------------------------------------------------------------- writing

// Stores a key or certificate in its container (attribute file, then the
// import). For creation the private key must give a blob (else 0x80600D13
// before anything is written); a rewrite without the private parts writes
// the attribute file only. On failure the attribute file is as it was.
uint32_t WriteCertFromTemplate(DevHandle app, DevHandle container, const std::string& name,
                               uint32_t keySpec, ByteList list);
uint32_t WritePubKeyFromTemplate(DevHandle app, DevHandle container, const std::string& name,
                                 uint32_t keySpec, ByteList list);
uint32_t WritePriKeyFromTemplate(DevHandle app, DevHandle container, const std::string& name,
                                 uint32_t keySpec, ByteList list, bool blobRequired);

// The two files of a stand-alone certificate of container `name`, both
// created new (names in use fail).
uint32_t WriteStandaloneCertNew(DevHandle app, const std::string& name, ByteList list);

uint32_t CreateObjectOnToken(uint32_t slotIndex, uint32_t objectClass, ByteList list,
                             uint32_t* handle);
uint32_t WriteObjectAttrs(uint32_t slotIndex, uint32_t handle, uint32_t objectType,
                          ByteList list);

// ---------------------------------------------------------------- destroying

uint32_t DestroyObjectByHandle(uint32_t slotIndex, uint32_t handle, uint32_t objectType);
uint32_t DeleteContainerObject(uint32_t slotIndex, const std::string& name, uint32_t objectType,
                               uint32_t keySpec);
uint32_t DeleteContainerIfEmpty(uint32_t slotIndex, const std::string& name);
