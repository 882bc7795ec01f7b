#include "pklib/source/pklib_container.h"

#include "newpkcs11/global_func.h"
#include "newpkcs11/source/crypto/backend/backend_rsa.h"
#include "newpkcs11/source/crypto/backend/backend_x509.h"
#include "pklib/source/pklib_layout.h"
#include "pklib/source/pklib_listfile.h"
#include "pklib/source/pklib_objhandle.h"
#include "pklib/source/pklib_result.h"
#include "pklib/source/pklib_rsablob.h"
#include "pklib/source/pklib_settings.h"

#include <p11-kit/pkcs11.h>

#include <cstring>

namespace {

// Any fixed 20 bytes serve: the message is signed and opened again, never
// stored.
constexpr uint8_t kSignTestMessage[20] = {0x54, 0x61, 0x6C, 0x76, 0x6F, 0x20, 0x6B,
                                          0x65, 0x79, 0x20, 0x6D, 0x61, 0x74, 0x63,
                                          0x68, 0x20, 0x74, 0x65, 0x73, 0x74};
// A 2048-bit RSA signature is exactly 256 bytes.
constexpr uint32_t kSignRoom = 256;
constexpr uint32_t kPriKeyFileRoom = 4096;

// A missing or empty attribute counts as false, and only the first byte is read: 01 is true, 00 01
// is false.
bool FlagSet(ByteList list, uint32_t type)
{
    ByteList v;
    return Tmpl_FindValue(list, type, &v) == 0 && !v.empty() && v[0] != 0;
}

// The key blob of a new key object (zeros when it cannot be built).
void KeyBlobOf(ByteList list, uint8_t blob[kRsaPubBlobExportRoom])
{
    // The blob length is dropped because the caller compares the whole zero-padded buffer.
    std::memset(blob, 0, kRsaPubBlobExportRoom);
    uint32_t length = 0;
    // The second wipe covers a build that fails after writing part of the blob.
    if (Tmpl_ToRsaPubBlob(list, blob, &length) != 0)
        std::memset(blob, 0, kRsaPubBlobExportRoom);
}

// Certificates are tested from their attribute list and keys from the blob built once before the
// scan, so each class ignores the other argument.
uint32_t TestContainer(DevHandle app, DevHandle container, const std::string& name,
                       uint32_t keySpec, uint32_t objectClass, ByteList list, ByteList blob)
{
    switch (objectClass) {
    case kPklibTypeCert:
        return CertMatchesContainerKey(app, container, name, keySpec, list);
    case kPklibTypePriKey:
        return Container_PriKeyMatches(container, keySpec, blob);
    case kPklibTypePubKey:
        return Container_PubKeyMatches(container, keySpec, blob);
    default:
        return PKLIB_FAILURE;
    }
}

}  // namespace

// ---------------------------------------------------------------- selection

uint32_t SelectContainerForObjectInMode(uint32_t containerMode, uint32_t keySpecMode,
                                        uint32_t slotIndex, uint32_t objectClass, ByteList list,
                                        std::string* container, uint32_t* keySpec,
                                        bool* created)
{
    *created = false;
    // The label helper receives created itself, as it may have to make the container.
    if (containerMode == 0)
        return PrepareContainerFromLabel(slotIndex, list, container, keySpec, created);
    if (containerMode != 1)
        return PKLIB_FAILURE;
    bool isNew = false;
    uint32_t rv =
        FindContainerByKey(keySpecMode, slotIndex, objectClass, list, container, keySpec, &isNew);
    // Without isNew the container already exists on the token, so created stays false.
    if (rv != 0 || !isNew)
        return rv;
    // A key that matches no container gets one of its own under the fresh
    // name.
    DevHandle app = 0;
    if ((rv = AppHandleOfIndex(slotIndex, &app)) != 0)
        return rv;
    // If this fails, the name and key spec are already filled in but created is still false, so a
    // caller must go by the return value first.
    if ((rv = Dev_CreateContainer(app, container->c_str())) != 0)
        return rv;
    *created = true;
    return 0;
}

uint32_t SelectContainerForObject(uint32_t slotIndex, uint32_t objectClass, ByteList list,
                                  std::string* container, uint32_t* keySpec, bool* created)
{
    return SelectContainerForObjectInMode(kPklibContainerMode, kPklibKeySpecMode, slotIndex,
                                          objectClass, list, container, keySpec, created);
}

uint32_t SelectContainerForKeyPair(uint32_t slotIndex, uint32_t /*objectClass*/, ByteList list,
                                   std::string* container, uint32_t* keySpec, bool* created)
{
    *created = false;
    // A pair still to be generated has no modulus to compare with existing containers, so matching
    // by key cannot place it.
    if (kPklibContainerMode != 0)
        return PKLIB_FAILURE;
    return PrepareContainerFromLabel(slotIndex, list, container, keySpec, created);
}

uint32_t CheckKeyPairTemplatesInMode(uint32_t keySpecMode, ByteList publicList,
                                     ByteList privateList)
{
    ByteList pubLabel;
    ByteList priLabel;
    // A label absent from either list is reported as incomplete; two labels that are present but
    // differ are inconsistent.
    if (Tmpl_FindValue(publicList, CKA_LABEL, &pubLabel) != 0 ||
        Tmpl_FindValue(privateList, CKA_LABEL, &priLabel) != 0)
        return CKR_TEMPLATE_INCOMPLETE;
    // The sizes are compared first so that memcmp stays within both values: "key" against "key1"
    // fails here without a byte being read.
    if (pubLabel.size() != priLabel.size() ||
        std::memcmp(pubLabel.data(), priLabel.data(), pubLabel.size()) != 0)
        return CKR_TEMPLATE_INCONSISTENT;
    // Only key-spec mode 2 reads the key spec from CKA_ID, so the other modes do not ask for one.
    if (keySpecMode != 2)
        return 0;
    ByteList pubId;
    ByteList priId;
    if (Tmpl_FindValue(publicList, CKA_ID, &pubId) != 0 ||
        Tmpl_FindValue(privateList, CKA_ID, &priId) != 0)
        return CKR_TEMPLATE_INCOMPLETE;
    // The range is tested on the public ID alone, since the final comparison makes the private one
    // equal. The empty test has to come before pubId[0]. An ID of 02 in both lists passes, 03 in
    // both is inconsistent.
    if (pubId.size() != priId.size() || pubId.empty() || (pubId[0] != 1 && pubId[0] != 2) ||
        std::memcmp(pubId.data(), priId.data(), pubId.size()) != 0)
        return CKR_TEMPLATE_INCONSISTENT;
    return 0;
}

uint32_t CheckKeyPairTemplates(ByteList publicList, ByteList privateList)
{
    return CheckKeyPairTemplatesInMode(kPklibKeySpecMode, publicList, privateList);
}

// ---------------------------------------------------------------- container mode 1

uint32_t FindContainerByKey(uint32_t keySpecMode, uint32_t slotIndex, uint32_t objectClass,
                            ByteList list, std::string* container, uint32_t* keySpec,
                            bool* isNew)
{
    DevHandle app = 0;
    std::vector<std::string> names;
    uint32_t rv = AppHandleOfIndex(slotIndex, &app);
    if (rv == 0)
        rv = ListAppContainers(app, &names);
    if (rv != 0)
        return rv;
    uint8_t blob[kRsaPubBlobExportRoom];
    std::memset(blob, 0, sizeof blob);
    // For a certificate the blob stays zero; its test takes the key from CKA_VALUE.
    if (objectClass == kPklibTypePubKey || objectClass == kPklibTypePriKey) {
        ByteList keyType;
        if ((rv = Tmpl_FindValue(list, CKA_KEY_TYPE, &keyType)) != 0)
            return rv;
        // The type is stored as four little-endian bytes and CKK_RSA is 0, so only 00 00 00 00
        // goes on to the blob.
        if (keyType.size() != 4 || DevLoadLe32(keyType.data()) != CKK_RSA)
            return PKLIB_FAILURE;
        KeyBlobOf(list, blob);
    }
    const ByteList blobView(blob, sizeof blob);
    for (const std::string& name : names) {
        DevObject c;
        // A container that cannot be opened ends the search with its error. Skipping it could miss
        // a match and give the same key a second container.
        if ((rv = Dev_OpenContainer(app, name.c_str(), c.Out())) != 0)
            return rv;
        for (uint32_t spec = 1; spec <= 2; ++spec) {
            // Every nonzero result, a device failure included, counts as no match here and the
            // scan moves on.
            if (TestContainer(app, c.Get(), name, spec, objectClass, list, blobView) == 0) {
                *container = name;
                *keySpec = spec;
                *isNew = false;
                return 0;
            }
        }
    }
    // 36 characters and the terminating zero.
    char uuid[37];
    P11_MakeUuidString(uuid);
    std::string fresh(uuid);
    // Passing true keeps GetKeySpec from opening a container that is not there yet. The name is
    // handed out only once the key spec is known.
    if ((rv = GetKeySpec(keySpecMode, slotIndex, fresh, true, list, keySpec)) != 0)
        return rv;
    *container = std::move(fresh);
    *isNew = true;
    return 0;
}

// Encryption wins when uses are mixed: a template with CKA_SIGN and CKA_DECRYPT both true gives 1,
// one with CKA_SIGN alone gives 2. A template with none of the four flags also gives 2, so this
// cannot fail.
uint32_t GetKeySpecFromTemplate(ByteList list, uint32_t* keySpec)
{
    const bool encrypting = FlagSet(list, CKA_ENCRYPT) || FlagSet(list, CKA_DECRYPT) ||
                            FlagSet(list, CKA_WRAP) || FlagSet(list, CKA_UNWRAP);
    *keySpec = encrypting ? 1 : 2;
    return 0;
}

uint32_t GetKeySpecFromCert(ByteList list, uint32_t* keySpec)
{
    ByteList der;
    uint32_t rv = Tmpl_FindValue(list, CKA_VALUE, &der);
    if (rv != 0)
        return rv;
    bool present = false;
    uint16_t bits = 0;
    if (!backend::X509KeyUsage(der, &present, &bits))
        return PKLIB_ERR_NO_MEMORY;
    // For example, digitalSignature with keyEncipherment gives 1, while digitalSignature with
    // nonRepudiation gives 2. A certificate without the extension is not restricted in use and is
    // filed as an encryption one.
    constexpr uint16_t kEncrypting =
        backend::kKeyUsageKeyEncipherment | backend::kKeyUsageDataEncipherment |
        backend::kKeyUsageKeyAgreement | backend::kKeyUsageEncipherOnly |
        backend::kKeyUsageDecipherOnly;
    *keySpec = !present || (bits & kEncrypting) != 0 ? 1 : 2;
    return 0;
}

uint32_t GetKeySpecFromId(ByteList list, uint32_t* keySpec)
{
    ByteList id;
    // Only the first byte counts, so 01 37 gives key spec 1. A missing, empty or out-of-range ID
    // ends in the same error.
    if (Tmpl_FindValue(list, CKA_ID, &id) != 0 || id.empty() || (id[0] != 1 && id[0] != 2))
        return PKLIB_ERR_ATTR_MISSING;
    *keySpec = id[0];
    return 0;
}

uint32_t GetKeySpec(uint32_t keySpecMode, uint32_t slotIndex, const std::string& container,
                    bool containerIsNew, ByteList list, uint32_t* keySpec)
{
    // Mode 0 succeeds without looking at the list. The slot and container name matter only in mode
    // 1, for a certificate going into an existing container.
    if (keySpecMode == 0) {
        *keySpec = 1;
        return 0;
    }
    if (keySpecMode == 2)
        return GetKeySpecFromId(list, keySpec);
    if (keySpecMode != 1)
        return PKLIB_ERR_ATTR_MISSING;
    ByteList cls;
    uint32_t rv = Tmpl_FindValue(list, CKA_CLASS, &cls);
    if (rv != 0)
        return rv;
    if (cls.size() != 4)
        return PKLIB_ERR_ATTR_MISSING;
    // The bytes 02 00 00 00 load as class 2, a public key.
    const uint32_t objectClass = DevLoadLe32(cls.data());
    if (objectClass == kPklibTypePubKey || objectClass == kPklibTypePriKey)
        return GetKeySpecFromTemplate(list, keySpec);
    if (objectClass != kPklibTypeCert)
        return PKLIB_ERR_ATTR_MISSING;
    // A container that does not exist yet holds no key pair.
    if (containerIsNew)
        return GetKeySpecFromCert(list, keySpec);
    DevHandle app = 0;
    DevObject c;
    DeviceContainerInfo info{};
    // The steps depend on each other in this order, and the short circuit leaves the first failure
    // in rv.
    if ((rv = AppHandleOfIndex(slotIndex, &app)) != 0 ||
        (rv = Dev_OpenContainer(app, container.c_str(), c.Out())) != 0 ||
        (rv = Dev_GetContainerInfo(c.Get(), &info)) != 0)
        return rv;
    // With no key pair present there is nothing to match, so the certificate's own key usage
    // decides.
    if (!ContainerInfo_PairPresent(info, 1) && !ContainerInfo_PairPresent(info, 2))
        return GetKeySpecFromCert(list, keySpec);
    // Once the container holds a pair, the certificate has to belong to one. There is no fallback
    // to key usage, which could file it beside a key that is not its own.
    for (uint32_t spec = 1; spec <= 2; ++spec) {
        if (CertMatchesContainerKey(app, c.Get(), container, spec, list) == 0) {
            *keySpec = spec;
            return 0;
        }
    }
    return PKLIB_ERR_ATTR_MISSING;
}

// ---------------------------------------------------------------- matching

uint32_t Cert_GetRsaPubBlob(ByteList der, uint8_t out[kRsaPubBlobMax], uint32_t* length)
{
    std::vector<uint8_t> modulus;
    std::vector<uint8_t> exponent;
    switch (backend::X509RsaPublicKey(der, &modulus, &exponent)) {
    case backend::X509KeyResult::kUndecodable:
        return PKLIB_ERR_NO_MEMORY;
    case backend::X509KeyResult::kNotRsa:
        return PKLIB_ERR_NOT_RSA;
    case backend::X509KeyResult::kRsa:
        break;
    }
    // The bounds are checked before the numbers go into the fixed-size blob. A 2048-bit modulus
    // has 256 bytes and passes; a 3072-bit one has 384 and is refused.
    if (modulus.size() < 127 || modulus.size() > 256 || exponent.size() > kRsaBlobExponentLen)
        return PKLIB_ERR_TEXT_TOO_LONG;
    return PubBlob_FromNumbers(modulus, exponent, out, length) ? 0 : PKLIB_ERR_TEXT_TOO_LONG;
}

uint32_t Cert_MatchesPubBlob(ByteList pubBlob, ByteList der)
{
    uint8_t blob[kRsaPubBlobMax];
    uint32_t length = 0;
    const uint32_t rv = Cert_GetRsaPubBlob(der, blob, &length);
    if (rv != 0)
        return rv;
    // The view ends at the built length, so the uninitialised rest of the buffer is not compared.
    return PubBlob_Compare(pubBlob, ByteList(blob, length)) == 0 ? 0 : PKLIB_FAILURE;
}

uint32_t Container_CertMatchesPubBlob(DevHandle container, uint32_t keySpec, ByteList pubBlob)
{
    uint32_t length = 0;
    // The length is asked for first because the export needs it. Both matching functions below
    // treat a failure here, such as having no certificate, as a reason to try the key itself.
    uint32_t rv = GetContainerCertLen(container, keySpec, &length);
    if (rv != 0)
        return rv;
    std::vector<uint8_t> der;
    if ((rv = ExportContainerCert(container, keySpec, length, &der)) != 0)
        return rv;
    return Cert_MatchesPubBlob(pubBlob, der);
}

uint32_t Container_KeySignTest(DevHandle container, uint32_t keySpec, ByteList pubBlob)
{
    ByteList exponent;
    ByteList modulus;
    // A blob that does not split is turned away before the device is asked to sign.
    if (!PubBlob_Split(pubBlob, &exponent, &modulus))
        return PKLIB_FAILURE;
    DevHandle key = 0;
    // Key handles belong to the device library for the life of the
    // application handle: callers never close them.
    uint32_t rv = Dev_GetKeyHandle(container, keySpec, false, &key);
    if (rv != 0)
        return rv;
    uint8_t signature[kSignRoom];
    // Holds the room on the way in and the signature's real length on the way out.
    uint32_t signatureLength = kSignRoom;
    if ((rv = Dev_RsaSign(key, kSignTestMessage, sizeof kSignTestMessage, signature,
                          &signatureLength)) != 0)
        return rv;
    // Guards the view below, which would otherwise reach past the buffer.
    if (signatureLength > kSignRoom)
        return PKLIB_FAILURE;
    std::vector<uint8_t> opened;
    rv = RsaPublicDecrypt(modulus, exponent, ByteList(signature, signatureLength), &opened);
    // RsaPublicDecrypt reports a signature the key does not open this way, which here means a
    // different key. What remains, lack of memory, is passed on as a failure.
    if (rv == CKR_DATA_INVALID)
        return PKLIB_FAILURE;
    if (rv != 0)
        return rv;
    return opened.size() == sizeof kSignTestMessage &&
                   std::memcmp(opened.data(), kSignTestMessage, opened.size()) == 0
               ? 0
               : PKLIB_FAILURE;
}

uint32_t Container_PubKeyMatches(DevHandle container, uint32_t keySpec, ByteList pubBlob)
{
    // The certificate comparison needs no private-key operation, so it goes first. Any nonzero
    // result falls through to the key pair.
    if (Container_CertMatchesPubBlob(container, keySpec, pubBlob) == 0)
        return 0;
    DeviceContainerInfo info{};
    uint32_t rv = Dev_GetContainerInfo(container, &info);
    if (rv != 0)
        return rv;
    if (!ContainerInfo_PairPresent(info, keySpec))
        return PKLIB_FAILURE;
    // Proves the match through the private key: only its public counterpart recovers the message.
    return Container_KeySignTest(container, keySpec, pubBlob);
}

uint32_t Container_PriKeyMatches(DevHandle container, uint32_t keySpec, ByteList pubBlob)
{
    if (Container_CertMatchesPubBlob(container, keySpec, pubBlob) == 0)
        return 0;
    DeviceContainerInfo info{};
    uint32_t rv = Dev_GetContainerInfo(container, &info);
    if (rv != 0)
        return rv;
    if (!ContainerInfo_PairPresent(info, keySpec))
        return PKLIB_FAILURE;
    uint8_t exported[kRsaPubBlobExportRoom];
    uint32_t length = 0;
    // Unlike the public-key test, this one signs nothing: it compares the exported public half
    // with the blob, and an export failure is returned.
    if ((rv = ExportContainerPubKey(container, keySpec, exported, &length)) != 0)
        return rv;
    return PubBlob_Compare(ByteList(exported, length), pubBlob) == 0 ? 0 : PKLIB_FAILURE;
}

uint32_t CertMatchesContainerKey(DevHandle app, DevHandle container, const std::string& name,
                                 uint32_t keySpec, ByteList certList)
{
    ByteList der;
    uint32_t rv = Tmpl_FindValue(certList, CKA_VALUE, &der);
    if (rv != 0)
        return rv;
    uint8_t certBlob[kRsaPubBlobMax];
    uint32_t certBlobLength = 0;
    if ((rv = Cert_GetRsaPubBlob(der, certBlob, &certBlobLength)) != 0)
        return rv;
    const ByteList certKey(certBlob, certBlobLength);
    DeviceContainerInfo info{};
    if ((rv = Dev_GetContainerInfo(container, &info)) != 0)
        return rv;
    if (!ContainerInfo_PairPresent(info, keySpec))
        return PKLIB_FAILURE;
    uint8_t exported[kRsaPubBlobExportRoom];
    uint32_t length = 0;
    if (ExportContainerPubKey(container, keySpec, exported, &length) == 0 &&
        PubBlob_Compare(ByteList(exported, length), certKey) == 0)
        return 0;
    StoredList priFile;
    if ((rv = ReadStoredList(app, MakePriKeyAttrFileName(name, keySpec), &priFile)) != 0)
        return rv;
    if (!priFile.present || priFile.content.Size() > kPriKeyFileRoom)
        return PKLIB_FAILURE;
    uint8_t fileBlob[kRsaPubBlobMax];
    uint32_t fileBlobLength = 0;
    if (Tmpl_ToRsaPubBlob(priFile.content.Span(), fileBlob, &fileBlobLength) != 0)
        return PKLIB_FAILURE;
    return PubBlob_Compare(ByteList(fileBlob, fileBlobLength), certKey) == 0 ? 0 : PKLIB_FAILURE;
}

uint32_t RsaPublicDecrypt(ByteList modulus, ByteList exponent, ByteList input,
                          std::vector<uint8_t>* output)
{
    backend::RsaPublicKey key;
    uint32_t rv = key.Load(modulus, exponent);
    // Lack of memory keeps its own code because it says nothing about the key; other load failures
    // become CKR_DATA_INVALID.
    if (rv == CKR_HOST_MEMORY)
        return rv;
    if (rv != CKR_OK)
        return CKR_DATA_INVALID;
    backend::SecureBuffer opened;
    if ((rv = key.VerifyRecover(backend::RsaPadding::Pkcs1, input, opened)) != CKR_OK)
        return rv == CKR_HOST_MEMORY ? rv : static_cast<uint32_t>(CKR_DATA_INVALID);
    // Written only on success, so a failed call leaves the caller's vector as it was.
    output->assign(opened.Span().begin(), opened.Span().end());
    return 0;
}
