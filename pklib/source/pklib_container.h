// Which container and key spec receive a new key or certificate.
//
// The build's container mode (kPklibContainerMode) decides: mode 0 takes
// both from the object's label; mode 1 (built and tested, not selected)
// finds the container whose key matches the new object's, and picks the
// key spec by the key-spec mode (kPklibKeySpecMode). The functions taking a
// mode serve the settings and the tests.
#pragma once

#include "pklib/source/pklib_device.h"
#include "pklib/source/pklib_tmpl.h"

#include <cstdint>
#include <string>

// The container for a new object of class 1, 2 or 3, opened or created.
// *created says whether this call made it. Mode other than 0 and 1: -1.
uint32_t SelectContainerForObject(uint32_t slotIndex, uint32_t objectClass, ByteList list,
                                  std::string* container, uint32_t* keySpec, bool* created);
uint32_t SelectContainerForObjectInMode(uint32_t containerMode, uint32_t keySpecMode,
                                        uint32_t slotIndex, uint32_t objectClass, ByteList list,
                                        std::string* container, uint32_t* keySpec,
                                        bool* created);
// The container for a generated key pair: container mode 0 only (the
// public list's label); any other mode -1.
uint32_t SelectContainerForKeyPair(uint32_t slotIndex, uint32_t objectClass, ByteList list,
                                   std::string* container, uint32_t* keySpec, bool* created);
// Both lists carry CKA_LABEL (208) with equal values (209); in key-spec
// mode 2 also equal CKA_ID values whose first byte is 1 or 2.
uint32_t CheckKeyPairTemplates(ByteList publicList, ByteList privateList);
uint32_t CheckKeyPairTemplatesInMode(uint32_t keySpecMode, ByteList publicList,
                                     ByteList privateList);

// ---- container mode 1

// The first container (in the device's order, key spec 1 before 2) whose
// key or certificate matches the object's; none: a fresh 36-character UUID
// name and the key spec of GetKeySpec (the container does not exist yet).
uint32_t FindContainerByKey(uint32_t keySpecMode, uint32_t slotIndex, uint32_t objectClass,
                            ByteList list, std::string* container, uint32_t* keySpec,
                            bool* isNew);
// By the key-spec mode: 0 fixed 1; 1 by usage or matching; 2 from CKA_ID.
// containerIsNew: the named container does not exist yet.
uint32_t GetKeySpec(uint32_t keySpecMode, uint32_t slotIndex, const std::string& container,
                    bool containerIsNew, ByteList list, uint32_t* keySpec);
// 1 when any of CKA_ENCRYPT, CKA_DECRYPT, CKA_WRAP, CKA_UNWRAP has a first
// byte not 0, else 2.
uint32_t GetKeySpecFromTemplate(ByteList list, uint32_t* keySpec);
// From the certificate in CKA_VALUE: no key usage extension 1; any of
// keyEncipherment, dataEncipherment, keyAgreement, encipherOnly,
// decipherOnly 1; otherwise 2. Undecodable: 0x80600D01.
uint32_t GetKeySpecFromCert(ByteList list, uint32_t* keySpec);
uint32_t GetKeySpecFromId(ByteList list, uint32_t* keySpec);

// Matching tests: 0 match, PKLIB_FAILURE no match, or a failure code.
uint32_t CertMatchesContainerKey(DevHandle app, DevHandle container, const std::string& name,
                                 uint32_t keySpec, ByteList certList);
uint32_t Container_PubKeyMatches(DevHandle container, uint32_t keySpec, ByteList pubBlob);
uint32_t Container_PriKeyMatches(DevHandle container, uint32_t keySpec, ByteList pubBlob);
uint32_t Container_CertMatchesPubBlob(DevHandle container, uint32_t keySpec, ByteList pubBlob);
// The container's private key signs a fixed 20-byte message; the key of
// the blob must open the signature to exactly that message.
uint32_t Container_KeySignTest(DevHandle container, uint32_t keySpec, ByteList pubBlob);

// The certificate's RSA key as a public blob: 0x80600D18 for another key
// type, 0x80600D1B for a modulus over 2048 bits or outside 127..256 bytes,
// 0x80600D01 when it cannot be decoded.
uint32_t Cert_GetRsaPubBlob(ByteList der, uint8_t out[268], uint32_t* length);
uint32_t Cert_MatchesPubBlob(ByteList pubBlob, ByteList der);

// The RSA public operation with the PKCS#1 v1.5 padding removed: 0 and the
// data, CKR_HOST_MEMORY, or CKR_DATA_INVALID.
uint32_t RsaPublicDecrypt(ByteList modulus, ByteList exponent, ByteList input,
                          std::vector<uint8_t>* output);
