// A logged-in read-write session over a fresh simulated token, keys made
// through the object entry points, one-call helpers for the operations, and
// the test RSA key as the cryptographic library's own object for reference
// values.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/attribute/test_attrs.h"
#include "tests/token/token_fixture.h"

using Bytes = std::vector<uint8_t>;

Bytes HexBytes(const std::string& hex);
Bytes TextBytes(const std::string& text);

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The 1024-bit test key (tests/object/test_material.h) with its private parts.
PkeyPtr ReferenceKey();
// The library's PKCS#1 v1.5 signature over a digest of `md` (NULL: over the
// data as given), and its raw private-key operation on a block of k bytes.
Bytes ReferenceSign(const EVP_MD* md, const Bytes& data);
Bytes ReferenceRaw(const Bytes& block);
// The public-key operation without padding.
Bytes ReferencePublicRaw(const Bytes& block);

// A result and its bytes.
struct Output {
    CK_RV32 rv;
    Bytes bytes;
};

class SignTest : public TokenTest {
protected:
    void SetUp() override;

    // The test RSA pair on the token, in container "sig" key spec 1: the
    // private key may sign, sign-recover and decrypt; the public key verify,
    // verify-recover and encrypt. Made once per test on first use.
    CK_U32 PrivateKey();
    CK_U32 PublicKey();
    // A session key of the session (extra attributes appended).
    CK_U32 SecretKey(const Bytes& value, Attrs extra = Attrs());
    CK_U32 SessionPublicKey(const Bytes& modulus, Attrs extra = Attrs());

    // Init + single-part call, with the output sized by a length query.
    Output Sign(CK_U32 mechanism, CK_U32 key, const Bytes& data, const Bytes& parameter = {});
    CK_RV32 Verify(CK_U32 mechanism, CK_U32 key, const Bytes& data, const Bytes& signature,
                   const Bytes& parameter = {});
    Output Digest(CK_U32 mechanism, const Bytes& data);

    CK_U32 m_session = 0;

private:
    void MakePair();
    CK_U32 m_private = 0;
    CK_U32 m_public = 0;
};

// The test RSA private key's class, type and components.
Attrs RsaPrivateAttrs();

// A 4-byte MAC length parameter as the library takes it.
Bytes MacLength(CK_U32 length);
