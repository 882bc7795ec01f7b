// The cipher handlers driven as the dispatch's workers drive them: the
// family's initialisation check, the context activated with its own
// parameter copy, then single-part or update..final calls on the context
// with the key object of the call. A reference computed with OpenSSL's EVP
// interface gives the expected bytes.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "newpkcs11/source/crypto/crypto_cipher.h"
#include "newpkcs11/source/object/obj_object.h"
#include "tests/token/token_fixture.h"

using Bytes = std::vector<uint8_t>;

Bytes Hex(const std::string& text);
// Bytes 0, 1, 2, ... times a step plus an offset: recognisable test data.
Bytes Pattern(size_t length, uint8_t step = 7, uint8_t offset = 1);

// A session secret key of the type with CKA_VALUE (absent when `value` is
// NULL) as C_CreateObject would build it.
ObjectPtr SecretKey(CK_U32 keyType, const Bytes* value);

// OpenSSL's EVP cipher `name` ("DES-EDE3-CBC", "AES-128-ECB", ...) over
// `data`, with or without its PKCS#7 padding. Empty on failure.
Bytes Reference(const char* name, bool encrypt, const Bytes& key, const Bytes& iv,
                const Bytes& data, bool pad);

// One cipher operation on a context of its own, cleared when it goes.
class CipherOp {
public:
    CipherOp(CK_U32 kind, const ObjectRecord* key) : m_kind(kind), m_key(key) {}
    ~CipherOp();
    CipherOp(const CipherOp&) = delete;
    CipherOp& operator=(const CipherOp&) = delete;

    // CipherMechInit, then the context activated as the dispatch does it:
    // a copy of the parameter (a zeroed 256-byte block when there is none).
    CK_RV32 Init(CK_U32 mechanism, const Bytes& parameter);
    CK_RV32 Single(uint8_t* out, CK_U32* outLength, const uint8_t* in, CK_U32 inLength);
    CK_RV32 Update(uint8_t* out, CK_U32* outLength, const uint8_t* in, CK_U32 inLength);
    CK_RV32 Final(uint8_t* out, CK_U32* outLength);

    // Convenience forms with a buffer of exactly the length a query gives.
    CK_RV32 Single(const Bytes& in, Bytes* out);
    CK_RV32 Update(const Bytes& in, Bytes* out);
    CK_RV32 Final(Bytes* out);

    CipherContext& Context() { return m_context; }

private:
    CK_U32 m_kind;
    const ObjectRecord* m_key;
    CipherContext m_context{};
};

// A whole operation: single-part, or split into updates of the given sizes
// (the rest in a last update) and a final. The output of every call goes
// into one string.
CK_RV32 RunSingle(CK_U32 kind, const ObjectRecord* key, CK_U32 mechanism, const Bytes& parameter,
                  const Bytes& in, Bytes* out);
CK_RV32 RunParts(CK_U32 kind, const ObjectRecord* key, CK_U32 mechanism, const Bytes& parameter,
                 const Bytes& in, const std::vector<size_t>& parts, Bytes* out);

// The simulated token in slot 1 with the library initialised over it.
class CipherTest : public TokenTest {};
