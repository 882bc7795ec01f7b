// The RSA handler block: CKM_RSA_PKCS, CKM_RSA_X_509 and the hash-and-sign
// mechanisms. Public-key operations (verify, verify-recover, encrypt) run
// here from the key object's modulus and public exponent; private-key
// operations (sign, sign-recover, decrypt) run on the token, on a block
// formatted here. Every block, digest and plaintext is held in a
// SecureBuffer, wiped when it goes.
//
// k is the byte length of the key's modulus. The key is read afresh for
// every call, so its size is checked again on every call, not only at the
// initialisation.
#include <cstring>

#include "newpkcs11/source/crypto/backend/backend_buffer.h"
#include "newpkcs11/source/crypto/crypto_digest.h"
#include "newpkcs11/source/crypto/crypto_families.h"
#include "newpkcs11/source/crypto/crypto_key.h"
#include "newpkcs11/source/crypto/crypto_mech.h"
#include "newpkcs11/source/crypto/crypto_pkcs1.h"
#include "newpkcs11/source/crypto/crypto_rsa_public.h"
#include "newpkcs11/source/misc/misc_result.h"
#include "pklib/source/pklib_new.h"
#include "pklib/source/pklib_prikey.h"

namespace {

using backend::SecureBuffer;

bool IsHashAndSign(CK_U32 mechanism)
{
    return mechanism == CKM_MD2_RSA_PKCS || mechanism == CKM_MD5_RSA_PKCS ||
           mechanism == CKM_SHA1_RSA_PKCS;
}

// k of the key: no modulus gives CKR_GENERAL_ERROR, more than 2048 bits
// CKR_KEY_SIZE_RANGE.
CK_RV32 ModulusLength(const ObjectRecord* key, CK_U32* k)
{
    const KeyValue modulus = Key_GetValue(key, CKA_MODULUS);
    *k = Rsa_ModulusLength(modulus.data, modulus.length);
    if (*k == 0)
        return CKR_GENERAL_ERROR;
    return *k > kRsaMaxModulusBytes ? CKR_KEY_SIZE_RANGE : CKR_OK;
}

CK_RV32 CheckRsaKeyType(const ObjectRecord* key)
{
    CK_U32 type = 0;
    if (!Key_GetULong(key, CKA_KEY_TYPE, &type) || type != CKK_RSA)
        return CKR_KEY_TYPE_INCONSISTENT;
    return CKR_OK;
}

CK_RV32 CheckModulus(const ObjectRecord* key)
{
    const KeyValue modulus = Key_GetValue(key, CKA_MODULUS);
    return Rsa_CheckModulusSize(modulus.data, modulus.length);
}

uint8_t HashId(CK_U32 digestMechanism)
{
    return digestMechanism == CKM_MD5    ? kPklibHashMd5
           : digestMechanism == CKM_SHA_1 ? kPklibHashSha1
                                          : kPklibHashNone;
}

// The running digest of a hash-and-sign operation, finished over the last
// data, as a DigestInfo.
CK_RV32 FinishDigestInfo(SignContext& c, const uint8_t* data, CK_U32 dataLength,
                         SecureBuffer& digestInfo)
{
    CK_MECHANISM32 digest{};
    if (CK_RV32 rv = Mech_GetDigestMechanism(&c.mechanism, &digest))
        return rv;
    uint8_t value[backend::kMaxDigestLength];
    CK_U32 length = sizeof value;
    CK_RV32 rv = DigestMechDigestState(c.digest.engine.digest, value, &length, data, dataLength);
    if (rv == CKR_OK)
        rv = Rsa_EncodeDigestInfo(digest.mechanism, value, length, digestInfo);
    backend::Cleanse(value, sizeof value);
    return rv;
}

// The token's result for a key of k bytes into `result`, left-padded to k
// bytes: a device may leave out the leading zeros of a value below 2^(8k-8).
CK_RV32 TokenOperation(bool digestInfo, uint8_t hashId, CK_U32 slotId, CK_U32 keyHandle, CK_U32 k,
                       const uint8_t* input, CK_U32 inputLength, SecureBuffer& result)
{
    if (!result.Resize(k))
        return CKR_HOST_MEMORY;
    uint32_t length = k;
    const CK_RV32 rv =
        digestInfo
            ? PKLib_PriKeySignDigestInfo(hashId, slotId, keyHandle, result.Data(), &length, input,
                                         inputLength)
            : PKLib_PriKeySign(hashId, slotId, keyHandle, result.Data(), &length, input,
                               inputLength);
    if (rv != CKR_OK) {
        result.Clear();
        return rv;
    }
    if (length > k) {
        result.Clear();
        return CKR_FUNCTION_FAILED;
    }
    if (length < k) {
        std::memmove(result.Data() + (k - length), result.Data(), length);
        std::memset(result.Data(), 0, k - length);
    }
    return CKR_OK;
}

// The public key of the key object; a component without value:
// CKR_GENERAL_ERROR.
struct PublicParts {
    KeyValue modulus;
    KeyValue exponent;
};

CK_RV32 GetPublicKey(const ObjectRecord* key, PublicParts* parts)
{
    parts->modulus = Key_GetValue(key, CKA_MODULUS);
    parts->exponent = Key_GetValue(key, CKA_PUBLIC_EXPONENT);
    if (parts->modulus.length == 0 || parts->exponent.length == 0)
        return CKR_GENERAL_ERROR;
    return CKR_OK;
}

// The public-key operation on a signature of k bytes: with the PKCS#1
// padding checked and removed, or raw (CKM_RSA_X_509: all k bytes). A
// signature the key does not open: CKR_SIGNATURE_INVALID.
CK_RV32 Recover(const ObjectRecord* key, CK_U32 mechanism, const uint8_t* signature,
                CK_U32 signatureLength, SecureBuffer& recovered)
{
    PublicParts parts;
    if (CK_RV32 rv = GetPublicKey(key, &parts))
        return rv;
    const CK_RV32 rv = Rsa_PublicDecrypt(parts.modulus.data, parts.modulus.length,
                                         parts.exponent.data, parts.exponent.length, signature,
                                         signatureLength, recovered, mechanism != CKM_RSA_X_509);
    return rv == CKR_DATA_INVALID ? CKR_SIGNATURE_INVALID : rv;
}

// ---- handlers ----

//   mechanism          block sent to the token
//   CKM_RSA_PKCS       a DigestInfo as given to the token's DigestInfo
//                      signature, other data as a type 1 block
//   CKM_RSA_X_509      the data as a type 0 block, always raw: data that
//                      happen to look like a DigestInfo are still raw data
//   MD5, SHA-1         type 1 block over the DigestInfo of the digest
//   MD2                refused (its initialisation already is)
CK_RV32 RsaMechSign(CK_U32 slotId, SessionRecord*, void* context, ObjectRecord* key,
                    uint8_t* out, CK_U32* outLength, const uint8_t* in, CK_U32 inLength)
{
    SignContext& c = *static_cast<SignContext*>(context);
    const CK_U32 mechanism = c.mechanism.mechanism;
    CK_U32 k = 0;
    if (CK_RV32 rv = ModulusLength(key, &k))
        return rv;
    if (outLength == nullptr || (in == nullptr && inLength != 0))
        return CKR_ARGUMENTS_BAD;
    if (out == nullptr) {
        *outLength = k;
        return CKR_OK;
    }
    if ((mechanism == CKM_RSA_PKCS && (k < kPkcs1Overhead || inLength > k - kPkcs1Overhead)) ||
        (mechanism == CKM_RSA_X_509 && inLength > k))
        return CKR_DATA_LEN_RANGE;
    if (*outLength < k) {
        *outLength = k;
        return CKR_BUFFER_TOO_SMALL;
    }
    // Private keys live on the token; a session key object has none there.
    if (Handle_IsSessionObject(c.keyHandle))
        return CKR_GENERAL_ERROR;

    SecureBuffer block;
    bool digestInfo = false;
    uint8_t hashId = kPklibHashNone;
    CK_RV32 rv = CKR_OK;
    if (IsHashAndSign(mechanism)) {
        if (mechanism == CKM_MD2_RSA_PKCS)
            return CKR_MECHANISM_INVALID;
        SecureBuffer info;
        rv = FinishDigestInfo(c, in, inLength, info);
        if (rv == CKR_OK)
            rv = Pkcs1_Pad(1, k, info.Data(), static_cast<CK_U32>(info.Size()), block);
        hashId = HashId(mechanism == CKM_MD5_RSA_PKCS ? CKM_MD5 : CKM_SHA_1);
    } else if (CK_U32 digest = 0;
               mechanism == CKM_RSA_PKCS && Rsa_MatchDigestInfoPrefix(in, inLength, &digest)) {
        digestInfo = true;
        hashId = HashId(digest);
    } else {
        rv = Pkcs1_Pad(mechanism == CKM_RSA_PKCS ? 1 : 0, k, in, inLength, block);
    }
    if (rv != CKR_OK)
        return rv;
    SecureBuffer signature;
    rv = digestInfo ? TokenOperation(true, hashId, slotId, c.keyHandle, k, in, inLength, signature)
                    : TokenOperation(false, hashId, slotId, c.keyHandle, k, block.Data(),
                                     static_cast<CK_U32>(block.Size()), signature);
    if (rv != CKR_OK)
        return rv;
    std::memcpy(out, signature.Data(), k);
    *outLength = k;
    return CKR_OK;
}

CK_RV32 RsaMechSignUpdate(CK_U32, SessionRecord*, void* context, ObjectRecord*, uint8_t*, CK_U32*,
                          const uint8_t* data, CK_U32 dataLength)
{
    SignContext& c = *static_cast<SignContext*>(context);
    if (!IsHashAndSign(c.mechanism.mechanism))
        return CKR_MECHANISM_INVALID;
    return DigestMechUpdateState(c.digest.engine.digest, data, dataLength);
}

CK_RV32 RsaMechVerify(CK_U32, SessionRecord*, void* context, ObjectRecord* key,
                      const uint8_t* data, CK_U32 dataLength, const uint8_t* signature,
                      CK_U32 signatureLength)
{
    SignContext& c = *static_cast<SignContext*>(context);
    const CK_U32 mechanism = c.mechanism.mechanism;
    CK_U32 k = 0;
    if (CK_RV32 rv = ModulusLength(key, &k))
        return rv;
    if ((data == nullptr && dataLength != 0) || (signature == nullptr && signatureLength != 0))
        return CKR_ARGUMENTS_BAD;
    if (signatureLength != k)
        return CKR_SIGNATURE_LEN_RANGE;

    // What the recovered value must equal. The raw mechanism's signature
    // opens to the whole block of k bytes, which sign built by left-padding
    // the data with zeros.
    SecureBuffer expected;
    CK_RV32 rv = CKR_OK;
    if (IsHashAndSign(mechanism)) {
        rv = FinishDigestInfo(c, data, dataLength, expected);
    } else if (mechanism == CKM_RSA_X_509) {
        rv = Pkcs1_Pad(0, k, data, dataLength, expected);
        if (rv == CKR_DATA_LEN_RANGE)
            return CKR_SIGNATURE_INVALID;  // longer than any block of this key
    } else if (!expected.Assign(data, dataLength)) {
        rv = CKR_HOST_MEMORY;
    }
    if (rv != CKR_OK)
        return rv;
    SecureBuffer recovered;
    if ((rv = Recover(key, mechanism, signature, signatureLength, recovered)) != CKR_OK)
        return rv;
    if (recovered.Size() != expected.Size() ||
        !backend::ConstantTimeEqual(recovered.Data(), expected.Data(), expected.Size()))
        return CKR_SIGNATURE_INVALID;
    return CKR_OK;
}

CK_RV32 RsaMechVerifyUpdate(CK_U32, SessionRecord*, void* context, ObjectRecord*,
                            const uint8_t* data, CK_U32 dataLength, const uint8_t*, CK_U32)
{
    SignContext& c = *static_cast<SignContext*>(context);
    if (!IsHashAndSign(c.mechanism.mechanism))
        return CKR_MECHANISM_INVALID;
    return DigestMechUpdateState(c.digest.engine.digest, data, dataLength);
}

// The public-key operation runs for a length query too: the recovered
// length is known only after it.
CK_RV32 RsaMechVerifyRecover(CK_U32, SessionRecord*, void* context, ObjectRecord* key,
                             uint8_t* out, CK_U32* outLength, const uint8_t* signature,
                             CK_U32 signatureLength)
{
    SignContext& c = *static_cast<SignContext*>(context);
    CK_U32 k = 0;
    if (CK_RV32 rv = ModulusLength(key, &k))
        return rv;
    if (outLength == nullptr || (signature == nullptr && signatureLength != 0))
        return CKR_ARGUMENTS_BAD;
    if (signatureLength != k)
        return CKR_SIGNATURE_LEN_RANGE;
    SecureBuffer recovered;
    if (CK_RV32 rv = Recover(key, c.mechanism.mechanism, signature, signatureLength, recovered))
        return rv;
    return CopyToCallerBuffer(out, outLength, recovered.Data(),
                              static_cast<uint32_t>(recovered.Size()));
}

CK_RV32 RsaMechEncrypt(CK_U32, SessionRecord*, void* context, ObjectRecord* key, uint8_t* out,
                       CK_U32* outLength, const uint8_t* in, CK_U32 inLength)
{
    CipherContext& c = *static_cast<CipherContext*>(context);
    PublicParts parts;
    if (CK_RV32 rv = GetPublicKey(key, &parts))
        return rv;
    return Rsa_PublicEncrypt(parts.modulus.data, parts.modulus.length, parts.exponent.data,
                             parts.exponent.length, in, inLength, out, outLength,
                             c.mechanism.mechanism != CKM_RSA_X_509);
}

// The token's raw operation on exactly k bytes (also for a length query:
// the plaintext's length is known only after it). CKM_RSA_PKCS always
// removes the type 2 padding; its checks give one code whatever failed.
CK_RV32 RsaMechDecrypt(CK_U32 slotId, SessionRecord*, void* context, ObjectRecord* key,
                       uint8_t* out, CK_U32* outLength, const uint8_t* in, CK_U32 inLength)
{
    CipherContext& c = *static_cast<CipherContext*>(context);
    if (Handle_IsSessionObject(c.keyHandle))
        return CKR_FUNCTION_FAILED;
    CK_U32 k = 0;
    if (CK_RV32 rv = ModulusLength(key, &k))
        return rv;
    if (outLength == nullptr || (in == nullptr && inLength != 0))
        return CKR_ARGUMENTS_BAD;
    if (inLength != k)
        return CKR_ENCRYPTED_DATA_LEN_RANGE;
    SecureBuffer block;
    if (CK_RV32 rv = TokenOperation(false, kPklibHashNone, slotId, c.keyHandle, k, in, inLength,
                                    block))
        return rv;
    CK_U32 offset = 0;
    CK_U32 length = k;
    if (c.mechanism.mechanism == CKM_RSA_PKCS &&
        Pkcs1_RemoveType2Padding(block.Data(), k, &offset, &length) != CKR_OK)
        return CKR_DATA_INVALID;
    return CopyToCallerBuffer(out, outLength, block.Data() + offset, length);
}

// Sign final and sign recover: the sign operation over what the call gives
// (nothing for a final).
CK_RV32 RsaMechSignFinal(CK_U32 slotId, SessionRecord* session, void* context, ObjectRecord* key,
                         uint8_t* out, CK_U32* outLength, const uint8_t* in, CK_U32 inLength)
{
    return RsaMechSign(slotId, session, context, key, out, outLength, in, inLength);
}

CK_RV32 RsaMechVerifyFinal(CK_U32 slotId, SessionRecord* session, void* context,
                           ObjectRecord* key, const uint8_t*, CK_U32, const uint8_t* signature,
                           CK_U32 signatureLength)
{
    return RsaMechVerify(slotId, session, context, key, nullptr, 0, signature, signatureLength);
}

}  // namespace

CK_RV32 RsaMechInit(CK_U32, SessionRecord*, void*, ObjectRecord* key,
                    const CK_MECHANISM32* mechanism, CK_U32 kind)
{
    if (mechanism == nullptr)
        return CKR_ARGUMENTS_BAD;
    if (mechanism->ulParameterLen != 0)
        return CKR_MECHANISM_PARAM_INVALID;
    if (CK_RV32 rv = CheckRsaKeyType(key))
        return rv;
    if (CK_RV32 rv = CheckModulus(key))
        return rv;
    switch (kind) {
    case kOpEncrypt:
    case kOpDecrypt:
        // The hash-and-sign mechanisms only sign and verify: decrypting with
        // one would hand out the padded block as plaintext.
        if (IsHashAndSign(mechanism->mechanism))
            return CKR_MECHANISM_INVALID;
        return CKR_OK;
    case kOpSign:
    case kOpVerify:
        return CKR_OK;
    default:
        return CKR_GENERAL_ERROR;
    }
}

CK_RV32 RsaMechCheckHashAndSign(const CK_MECHANISM32* mechanism, const ObjectRecord* key,
                                CK_U32 kind)
{
    if (mechanism == nullptr)
        return CKR_ARGUMENTS_BAD;
    // Refused here rather than at the first C_Sign, after a length query
    // that would have promised a signature.
    if (kind == kOpSign && mechanism->mechanism == CKM_MD2_RSA_PKCS)
        return CKR_MECHANISM_INVALID;
    if (mechanism->ulParameterLen != 0)
        return CKR_MECHANISM_PARAM_INVALID;
    CK_U32 cls = 0;
    if (!Key_GetULong(key, CKA_CLASS, &cls) || (cls != CKO_PUBLIC_KEY && cls != CKO_PRIVATE_KEY))
        return CKR_KEY_TYPE_INCONSISTENT;
    if (CK_RV32 rv = CheckRsaKeyType(key))
        return rv;
    return CheckModulus(key);
}

const MechHandlers g_rsaHandlers{
    RsaMechInit,
    RsaMechEncrypt,
    nullptr,
    nullptr,
    RsaMechDecrypt,
    nullptr,
    nullptr,
    RsaMechSign,
    RsaMechSignUpdate,
    RsaMechSignFinal,
    RsaMechVerify,
    RsaMechVerifyUpdate,
    RsaMechVerifyFinal,
    RsaMechSignFinal,
    RsaMechVerifyRecover,
};
