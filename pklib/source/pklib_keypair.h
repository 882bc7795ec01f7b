// RSA key-pair generation on the token (PKLib_GenerateKeyPair is declared
// in pklib_object.h).
#pragma once

#include "pklib/source/pklib_layout.h"

#include <cstdint>
#include <string>

// The "PrikA" file of a generated pair: the caller's private list followed
// by {CKA_MODULUS, CKA_PUBLIC_EXPONENT} of the new key, private access.
uint32_t WritePriKeyAttrFileWithPub(DevHandle app, const std::string& name, uint32_t keySpec,
                                    ByteList pubBlob, ByteList privateList);
