/*
 * Turns the key object's raw modulus and exponent bytes into a backend key and lets that key do
 * the arithmetic. Both operations load a new local key on each call, so no key state outlives a
 * call. Encryption answers length queries and writes to a caller-sized buffer, while the signature
 * direction fills a SecureBuffer and leaves any comparison to its caller.
 */
#include "newpkcs11/source/crypto/crypto_rsa_public.h"

#include <cstring>
#include <span>

#include "newpkcs11/source/crypto/backend/backend_rsa.h"

namespace {

// A null pointer gives an empty span whatever length came with it, so no span ever covers bytes at
// address zero.
std::span<const uint8_t> Bytes(const uint8_t* p, CK_U32 length) {
    return p == nullptr ? std::span<const uint8_t>() : std::span<const uint8_t>(p, length);
}

CK_RV32 LoadKey(const uint8_t* modulus, CK_U32 modulusLength, const uint8_t* exponent,
                CK_U32 exponentLength, backend::RsaPublicKey& key) {
    return key.Load(Bytes(modulus, modulusLength), Bytes(exponent, exponentLength));
}

backend::RsaPadding Padding(bool pkcs1) {
    return pkcs1 ? backend::RsaPadding::Pkcs1 : backend::RsaPadding::None;
}

}  // namespace

CK_RV32 Rsa_PublicEncrypt(const uint8_t* modulus, CK_U32 modulusLength, const uint8_t* exponent,
                          CK_U32 exponentLength, const uint8_t* in, CK_U32 inLength, uint8_t* out,
                          CK_U32* outLength, bool pkcs1) {
    if (outLength == nullptr || (in == nullptr && inLength != 0)) {
        return CKR_FUNCTION_FAILED;
    }
    backend::RsaPublicKey key;
    CK_RV32 rv = LoadKey(modulus, modulusLength, exponent, exponentLength, key);
    if (rv != CKR_OK) {
        return rv;
    }
    // k comes from the loaded key, so even a length query fails when a component is refused.
    const auto k = static_cast<CK_U32>(key.ModulusLength());
    if (out == nullptr) {
        *outLength = k;
        return CKR_OK;
    }
    // Checked before encrypting, so a short buffer costs no RSA operation: with a 2048-bit key, a
    // capacity of 255 returns 256 and CKR_BUFFER_TOO_SMALL.
    if (*outLength < k) {
        *outLength = k;
        return CKR_BUFFER_TOO_SMALL;
    }
    backend::SecureBuffer cipher;
    rv = key.Encrypt(Padding(pkcs1), Bytes(in, inLength), cipher);
    if (rv != CKR_OK) {
        return rv;
    }
    if (cipher.Size() > *outLength) {
        return CKR_FUNCTION_FAILED;  // the library wrote more than the modulus
    }
    std::memcpy(out, cipher.Data(), cipher.Size());
    *outLength = static_cast<CK_U32>(cipher.Size());
    return CKR_OK;
}

CK_RV32 Rsa_PublicDecrypt(const uint8_t* modulus, CK_U32 modulusLength, const uint8_t* exponent,
                          CK_U32 exponentLength, const uint8_t* signature,
                          CK_U32 signatureLength, backend::SecureBuffer& recovered, bool pkcs1) {
    // Emptied before the first check, so a caller that ignores an error finds no earlier result
    // here.
    recovered.Clear();
    if (signature == nullptr && signatureLength != 0) {
        return CKR_FUNCTION_FAILED;
    }
    backend::RsaPublicKey key;
    const CK_RV32 rv = LoadKey(modulus, modulusLength, exponent, exponentLength, key);
    if (rv != CKR_OK) {
        return rv;
    }
    return key.VerifyRecover(Padding(pkcs1), Bytes(signature, signatureLength), recovered);
}
