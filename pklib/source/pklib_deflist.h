// The attribute lists of keys and certificates found in a container without
// their attribute file (a token as it comes from its issuer), and the
// values taken out of a DER certificate for them.
//
//   row  private key (11)          public key (10)          certificate (10)
//    1   CKA_CLASS 3               CKA_CLASS 2              CKA_CLASS 1
//    2   CKA_KEY_TYPE CKK_RSA      CKA_KEY_TYPE CKK_RSA     CKA_CERTIFICATE_TYPE CKC_X_509
//    3   CKA_TOKEN TRUE            CKA_TOKEN TRUE           CKA_TOKEN TRUE
//    4   CKA_PRIVATE TRUE          CKA_PRIVATE FALSE        CKA_PRIVATE FALSE
//    5   CKA_DECRYPT TRUE          CKA_VERIFY TRUE          CKA_ID
//    6   CKA_SIGN TRUE             CKA_ID                   CKA_LABEL
//    7   CKA_ID                    CKA_LABEL                CKA_SERIAL_NUMBER
//    8   CKA_LABEL                 CKA_MODULUS              CKA_SUBJECT
//    9   CKA_MODULUS               CKA_PUBLIC_EXPONENT      CKA_ISSUER
//   10   CKA_PUBLIC_EXPONENT       CKA_ENCRYPT TRUE         CKA_VALUE
//   11   CKA_SENSITIVE TRUE        (key spec 1 only)
//
// CKA_ID is one byte, the key spec; CKA_LABEL the container name; modulus
// and exponent come from the public-key blob the container exports (the
// exponent without leading zero bytes).
#pragma once

#include "pklib/source/pklib_tmpl.h"

#include <cstdint>
#include <string>
#include <vector>

// Each: NULL buffer gives the length; a shorter buffer 0x80600D12 with
// *length unchanged; else the list and its length. The blob must pass
// PubBlob_Split (else 0x80600D13).
uint32_t BuildDefaultPubKeyTemplate(uint32_t keySpec, const std::string& container,
                                    ByteList pubBlob, uint8_t* buffer, uint32_t* length);
uint32_t BuildDefaultPriKeyTemplate(uint32_t keySpec, const std::string& container,
                                    ByteList pubBlob, uint8_t* buffer, uint32_t* length);
// A certificate that cannot be decoded still gives its list, with empty
// serial number, subject and issuer.
uint32_t BuildDefaultCertTemplate(uint32_t keySpec, const std::string& container, ByteList der,
                                  uint8_t* buffer, uint32_t* length);

// The serial number as a DER INTEGER (its sign kept), the subject and the
// issuer Name as DER. 0x80600D01 when the certificate cannot be decoded.
uint32_t Cert_GetIssuerSubjectSerial(ByteList der, std::vector<uint8_t>* serial,
                                     std::vector<uint8_t>* subject, std::vector<uint8_t>* issuer);

// A DER INTEGER (tag 02) around content bytes: length n below 128 as one
// byte, 128..255 as 81 n, 256..65535 as 82 hi lo; 65536 or more 0x80600D13.
// With lengthOnly only *totalLength is set.
uint32_t DerEncodeInteger(bool lengthOnly, std::vector<uint8_t>* out, uint32_t* totalLength,
                          const uint8_t* bytes, uint32_t count);
