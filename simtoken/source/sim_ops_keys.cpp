// Keys and certificates in containers, the RSA private-key operations and
// the session-key ciphers.
#include "simtoken/source/sim_crypto.h"
#include "simtoken/source/sim_ops.h"

#include <cstring>

namespace sim {

namespace {

// Device key codes: private 1 / 2, public 4 / 8 (key spec 1 / 2).
bool DecodeKeyCode(uint32_t code, uint32_t* spec, bool* priv)
{
    // An unknown code leaves both outputs as they were, so callers set them beforehand. As an
    // example, kDevKeyPublic2 gives spec 2 and priv false.
    switch (code) {
    case kDevKeyPrivate1: *spec = 1; *priv = true; return true;
    case kDevKeyPrivate2: *spec = 2; *priv = true; return true;
    case kDevKeyPublic1: *spec = 1; *priv = false; return true;
    case kDevKeyPublic2: *spec = 2; *priv = false; return true;
    default: return false;
    }
}

// Import has its own set of codes, but the results mean the same as in DecodeKeyCode.
// Sim_ImportKey reads priv even when this fails, and so depends on the value it set before.
bool DecodeImportCode(uint32_t code, uint32_t* spec, bool* priv)
{
    switch (code) {
    case kDevImportPublic1: *spec = 1; *priv = false; return true;
    case kDevImportPublic2: *spec = 2; *priv = false; return true;
    case kDevImportPrivate1: *spec = 1; *priv = true; return true;
    case kDevImportPrivate2: *spec = 2; *priv = true; return true;
    default: return false;
    }
}

// Key specs count from 1 while the container's places count from 0. This test is what makes
// place[spec - 1] a valid index.
bool ValidSpec(uint32_t spec) { return spec == 1 || spec == 2; }

// Output with the device's length protocol: NULL asks for the length, a
// short buffer gets the needed length and kErrBufferTooSmall.
uint32_t GiveBytes(const uint8_t* src, size_t n, uint8_t* buffer, uint32_t* length)
{
    if (length == nullptr)
        return kErrInvalidArg;
    // The caller's room has to be read before the length is overwritten. With n = 300 and room
    // 100, the length becomes 300, nothing is copied and kErrBufferTooSmall is returned.
    const uint32_t room = *length;
    *length = static_cast<uint32_t>(n);
    if (buffer == nullptr)
        return kOk;
    if (room < n)
        return kErrBufferTooSmall;
    std::memcpy(buffer, src, n);
    return kOk;
}

// An operation on a container handle: the handle's checks, then the
// container itself (a handle whose container is gone names nothing).
struct ContainerOp : HandleOp {
    // Points into the state loaded by this operation, so it must not be kept beyond it.
    SimContainer* container = nullptr;
    ContainerOp(Op op, DevHandle handle) : HandleOp(op, handle, HandleKind::Container)
    {
        // The base constructor has already run; app is only set when it succeeded, hence the rc
        // test before the lookup.
        if (rc == kOk && (container = FindContainerById(*app, rec->objectId)) == nullptr)
            rc = kErrInvalidHandle;
    }
};

// The private key a key handle names, ready for use, or the code why not.
uint32_t UsablePrivateKey(HandleOp& f, KeyPlace** place, const RsaKey** key)
{
    // A handle to the public half exists too, but it cannot sign or decrypt.
    if (!f.rec->privateKey)
        return kErrInvalidHandle;
    SimContainer* c = FindContainerById(*f.app, f.rec->objectId);
    if (c == nullptr)
        return kErrInvalidHandle;
    KeyPlace& k = c->place[f.rec->keySpec - 1];
    // A missing key is reported before a missing right, so the caller learns of it without the
    // PIN.
    if (k.priBlob.empty())
        return kErrNoKey;
    if (!f.UserVerified())
        return kSwSecurityStatus;
    // The blob is parsed on first use and kept in the place. Code that changes priBlob must
    // therefore reset or replace parsed, or this would go on using the old key.
    if (!k.parsed) {
        k.parsed = RsaKey::FromPriBlob(std::span<const uint8_t>(k.priBlob.data(), k.priBlob.size()));
        if (!k.parsed)
            return kErrFailed;
    }
    *place = &k;
    *key = k.parsed.get();
    return kOk;
}

// Output room for a result of exactly n bytes.
uint32_t CheckRoom(uint8_t* output, uint32_t* outputLen, size_t n, bool* queryOnly)
{
    *queryOnly = false;
    if (outputLen == nullptr)
        return kErrInvalidArg;
    // A null output is a length query: it succeeds with the size filled in, and the caller must
    // stop there because nothing can be written.
    if (output == nullptr) {
        *outputLen = static_cast<uint32_t>(n);
        *queryOnly = true;
        return kOk;
    }
    if (*outputLen < n) {
        *outputLen = static_cast<uint32_t>(n);
        return kErrBufferTooSmall;
    }
    // On this path the length still holds the caller's room; the caller sets the true length once
    // the output has been produced.
    return kOk;
}

// The plain private-key operation on one block. No padding is added or removed, so the caller gets
// the full k bytes and has to take them apart.
uint32_t RawRsa(HandleOp& f, const uint8_t* input, uint32_t length, uint8_t* output,
                uint32_t* outputLen)
{
    KeyPlace* place = nullptr;
    const RsaKey* key = nullptr;
    uint32_t rc = UsablePrivateKey(f, &place, &key);
    if (rc != kOk)
        return rc;
    // The input checks come before the length query, so even a query needs a usable key, the PIN
    // and a valid block.
    const size_t k = key->ModulusLen();
    if (input == nullptr)
        return kErrInvalidArg;
    // Exactly one modulus-sized block, numerically below the modulus.
    if (length != k || std::memcmp(input, place->priBlob.data() + kRsaBlobHeader, k) >= 0)
        return kErrDataInvalid;
    bool query = false;
    // A query comes back with kOk, so rc alone would not stop the operation from running with a
    // null output.
    if ((rc = CheckRoom(output, outputLen, k, &query)) != kOk || query)
        return rc;
    if (!key->RawPrivate(input, output))
        return kErrFailed;
    *outputLen = static_cast<uint32_t>(k);
    return kOk;
}

// Shared by both directions. Output is exactly as long as input because the device neither adds
// nor strips padding.
uint32_t SessionCrypt(HandleOp& f, bool encrypt, const uint8_t* input, uint32_t length,
                      uint8_t* output, uint32_t* outputLen)
{
    // A length of 0 passes as zero blocks, and only then may the input be null.
    if (length % kDevSessionBlockLen != 0)
        return kErrDataInvalid;
    if (length > 0 && input == nullptr)
        return kErrInvalidArg;
    bool query = false;
    uint32_t rc = CheckRoom(output, outputLen, length, &query);
    if (rc != kOk || query)
        return rc;
    // Key, mode and IV come from the handle's record, where Sim_ImportSessionKey and
    // Sim_SetKeyParam put them. The stored algorithm is not looked at here.
    HandleRec& h = *f.rec;
    if (!AesBlocks(encrypt, h.cbc, h.key, h.keyLen, h.iv, input, length, output))
        return kErrFailed;
    *outputLen = length;
    return kOk;
}

}  // namespace

// ---------------------------------------------------------------- keys

uint32_t Sim_GenRsaKeyPair(DevHandle container, DevHandle* out1, DevHandle* out2,
                           uint32_t algorithm, uint32_t keyCode)
{
    ContainerOp f(Op::GenRsaKeyPair, container);
    if (f.rc != kOk)
        return f.rc;
    SimContainer* c = f.container;
    // Any other algorithm gives 0 bits and is refused. The keyCode here is the bare spec 1 or 2,
    // not one of the codes DecodeKeyCode takes.
    const uint32_t bits = algorithm == kDevAlgRsa1024 ? 1024 : algorithm == kDevAlgRsa2048 ? 2048 : 0;
    if (bits == 0 || !ValidSpec(keyCode))
        return kErrInvalidArg;
    if (!f.UserVerified())
        return kSwSecurityStatus;
    KeyPlace& k = c->place[keyCode - 1];
    const size_t add = bits == 1024 ? kRsaPubBlobLen1024 + kRsaPriBlobLen1024
                                    : kRsaPubBlobLen2048 + kRsaPriBlobLen2048;
    // The pair being replaced counts as freed. With 5000 bytes used, 1500 freed and 1500 added,
    // the total stays 5000, so a full token can still renew a pair of the same size.
    if (!Fits(*f.st, add, k.pubBlob.size() + k.priBlob.size()))
        return kErrDeviceFull;
    // The new pair is made in locals, so the old one survives a failed generation.
    SecretBytes pri;
    std::vector<uint8_t> pub;
    if (!GenerateRsa(bits, &pri, &pub))
        return kErrFailed;
    k.priBlob = std::move(pri);
    k.pubBlob = std::move(pub);
    // The cached parse belongs to the replaced key; it is made again at the next private-key use.
    k.parsed.reset();
    // No key handles are handed out here: both optional outputs are zeroed, and Sim_GetKeyHandle
    // gives a handle afterwards.
    if (out1 != nullptr)
        *out1 = 0;
    if (out2 != nullptr)
        *out2 = 0;
    return f.br->Commit();
}

uint32_t Sim_ImportKey(DevHandle container, const uint8_t* blob, uint32_t length,
                       uint32_t importCode)
{
    uint32_t spec = 0;
    bool priv = false;
    // Decoded ahead of the handle checks because the operation's own code depends on it. The
    // result is judged later, so a bad handle is reported before a bad import code, and an unknown
    // code runs as a public import until then.
    const bool codeOk = DecodeImportCode(importCode, &spec, &priv);
    ContainerOp f(priv ? Op::ImportPrivateKey : Op::ImportPublicKey, container);
    if (f.rc != kOk)
        return f.rc;
    SimContainer* c = f.container;
    if (!codeOk || blob == nullptr)
        return kErrInvalidArg;
    // Only the private import needs the PIN; a public key can be put in without it.
    if (priv && !f.UserVerified())
        return kSwSecurityStatus;
    KeyPlace& k = c->place[spec - 1];
    const std::span<const uint8_t> b(blob, length);
    if (priv) {
        // Parsing comes first, so a blob that does not parse leaves the place unchanged.
        std::shared_ptr<RsaKey> key = RsaKey::FromPriBlob(b);
        if (!key)
            return kErrDataInvalid;
        // The public half is derived from the private blob and replaces any earlier one, so the
        // two halves match after this import. Both old halves count as freed memory.
        std::vector<uint8_t> pub = PubBlobOfPri(b);
        if (!Fits(*f.st, length + pub.size(), k.pubBlob.size() + k.priBlob.size()))
            return kErrDeviceFull;
        k.priBlob.Assign(blob, length);
        k.pubBlob = std::move(pub);
        // Keeps the parse just made, which saves the first private-key use from repeating it.
        k.parsed = std::move(key);
    } else {
        if (!CheckPubBlob(b))
            return kErrDataInvalid;
        // Only the old public blob is freed in the sum, since a private key in the same place
        // stays where it is, together with its parse.
        if (!Fits(*f.st, length, k.pubBlob.size()))
            return kErrDeviceFull;
        k.pubBlob.assign(blob, blob + length);
    }
    return f.br->Commit();
}

uint32_t Sim_DeleteKey(DevHandle container, uint32_t keyCode)
{
    ContainerOp f(Op::DeleteKey, container);
    if (f.rc != kOk)
        return f.rc;
    SimContainer* c = f.container;
    uint32_t spec = 0;
    bool priv = false;
    if (!DecodeKeyCode(keyCode, &spec, &priv))
        return kErrInvalidArg;
    KeyPlace& k = c->place[spec - 1];
    // Whether the half exists is tested before the right, in the same order as in
    // UsablePrivateKey.
    if (priv ? k.priBlob.empty() : k.pubBlob.empty())
        return kErrNoKey;
    if (priv && !f.UserVerified())
        return kSwSecurityStatus;
    // The halves are deleted separately. The parse goes with the private blob, so a key stored
    // here later cannot be answered by the old one; the public half and the certificate stay.
    if (priv) {
        k.priBlob.Clear();
        k.parsed.reset();
    } else {
        k.pubBlob.clear();
    }
    return f.br->Commit();
}

uint32_t Sim_DeleteCertificate(DevHandle container, uint32_t keySpec)
{
    ContainerOp f(Op::DeleteCertificate, container);
    if (f.rc != kOk)
        return f.rc;
    SimContainer* c = f.container;
    if (!ValidSpec(keySpec))
        return kErrInvalidArg;
    KeyPlace& k = c->place[keySpec - 1];
    // A missing certificate shares the code for a missing key.
    if (k.cert.empty())
        return kErrNoKey;
    // Only the certificate goes; the keys in the same place are untouched, and no PIN is asked
    // for.
    k.cert.clear();
    return f.br->Commit();
}

uint32_t Sim_ExportPublicKey(DevHandle container, uint8_t* buffer, uint32_t* length,
                             uint32_t keyCode)
{
    ContainerOp f(Op::ExportPublicKey, container);
    if (f.rc != kOk)
        return f.rc;
    SimContainer* c = f.container;
    uint32_t spec = 0;
    bool priv = false;
    // The private codes decode well but are refused, so this call gives out public halves only.
    if (!DecodeKeyCode(keyCode, &spec, &priv) || priv)
        return kErrInvalidArg;
    const KeyPlace& k = c->place[spec - 1];
    if (!k.pubBlob.empty())
        return GiveBytes(k.pubBlob.data(), k.pubBlob.size(), buffer, length);
    // The public half is part of the private key: it stays exportable while
    // the private key exists, even after the public key itself was deleted.
    if (k.priBlob.empty())
        return kErrNoKey;
    // Derived for this answer and not stored, so GiveBytes has to copy it before the local goes
    // away.
    const std::vector<uint8_t> pub =
        PubBlobOfPri(std::span<const uint8_t>(k.priBlob.data(), k.priBlob.size()));
    if (pub.empty())
        return kErrFailed;
    return GiveBytes(pub.data(), pub.size(), buffer, length);
}

uint32_t Sim_ImportCertificate(DevHandle container, const uint8_t* der, uint32_t length,
                               uint32_t certCode)
{
    ContainerOp f(Op::ImportCertificate, container);
    if (f.rc != kOk)
        return f.rc;
    SimContainer* c = f.container;
    // An empty certificate is how a place says it has none, so a length of 0 cannot be stored as
    // one.
    if (!ValidSpec(certCode) || der == nullptr || length == 0)
        return kErrInvalidArg;
    KeyPlace& k = c->place[certCode - 1];
    // The certificate being replaced counts as freed, so a token with no free memory still takes
    // one of equal or smaller size.
    if (!Fits(*f.st, length, k.cert.size()))
        return kErrDeviceFull;
    // The bytes are stored as given, without being parsed as DER or compared with the key in the
    // same place.
    k.cert.assign(der, der + length);
    return f.br->Commit();
}

uint32_t Sim_ExportCertificate(DevHandle container, uint8_t* buffer, uint32_t* length,
                               uint32_t certCode)
{
    ContainerOp f(Op::ExportCertificate, container);
    if (f.rc != kOk)
        return f.rc;
    SimContainer* c = f.container;
    if (!ValidSpec(certCode))
        return kErrInvalidArg;
    const KeyPlace& k = c->place[certCode - 1];
    // Tested before the output protocol, so a length query on an empty place gives kErrNoKey and
    // not a length of 0.
    if (k.cert.empty())
        return kErrNoKey;
    return GiveBytes(k.cert.data(), k.cert.size(), buffer, length);
}

uint32_t Sim_GetKeyHandle(DevHandle container, uint32_t keyCode, DevHandle* key)
{
    ContainerOp f(Op::GetKeyHandle, container);
    if (f.rc != kOk)
        return f.rc;
    SimContainer* c = f.container;
    uint32_t spec = 0;
    bool priv = false;
    if (key == nullptr || !DecodeKeyCode(keyCode, &spec, &priv))
        return kErrInvalidArg;
    const KeyPlace& k = c->place[spec - 1];
    // No PIN is needed to get a handle, even to a private key; the right is tested when the key is
    // used.
    if (priv ? k.priBlob.empty() : k.pubBlob.empty())
        return kErrNoKey;
    // Rights come from the application handle, so the key handle hangs on
    // it (not on the container handle, which callers close first).
    std::shared_ptr<HandleRec> app = f.rec->app;
    // A handle already made for the same application handle, container, spec and half is given out
    // again, so repeated calls do not pile up handles.
    std::shared_ptr<HandleRec> h = FindKeyHandle(app, c->id, spec, priv);
    if (!h) {
        h = NewHandle(HandleKind::Key, f.rec->slot);
        h->epoch = f.rec->epoch;
        h->appInstance = f.rec->appInstance;
        h->app = app;
        h->objectId = c->id;
        h->keySpec = spec;
        h->privateKey = priv;
    }
    *key = h->value;
    return kOk;
}

// ---------------------------------------------------------------- RSA use

uint32_t Sim_RsaSign(DevHandle key, const uint8_t* input, uint32_t length, uint8_t* output,
                     uint32_t* outputLen)
{
    HandleOp f(Op::RsaSign, key, HandleKind::Key);
    if (f.rc != kOk)
        return f.rc;
    // Key, PIN and input checks all run before the length query is answered.
    KeyPlace* place = nullptr;
    const RsaKey* rsa = nullptr;
    uint32_t rc = UsablePrivateKey(f, &place, &rsa);
    if (rc != kOk)
        return rc;
    const size_t k = rsa->ModulusLen();
    if (length > 0 && input == nullptr)
        return kErrInvalidArg;
    if (length + 11 > k)
        return kErrDataInvalid;
    bool query = false;
    if ((rc = CheckRoom(output, outputLen, k, &query)) != kOk || query)
        return rc;
    // PKCS#1 v1.5 type 1: 00 01 FF..FF 00 input.
    SecretBytes block;
    block.resize(k);
    // The leading zero keeps the block's number below the modulus, which the private operation
    // needs.
    block.data()[0] = 0x00;
    block.data()[1] = 0x01;
    // With k = 128 and 20 bytes of input, 105 bytes of FF fill positions 2 to 106, the zero stands
    // at 107 and the input takes 108 to 127.
    std::memset(block.data() + 2, 0xFF, k - length - 3);
    block.data()[k - length - 1] = 0x00;
    // The input is signed as it comes: no hashing is done and no hash identifier is put before it,
    // so the caller supplies both.
    if (length > 0)
        std::memcpy(block.data() + k - length, input, length);
    if (!rsa->RawPrivate(block.data(), output))
        return kErrFailed;
    *outputLen = static_cast<uint32_t>(k);
    return kOk;
}

// ---------------------------------------------------------------- session keys

uint32_t Sim_ImportSessionKey(uint32_t slot, const DeviceSessionKeyRecord* record,
                              uint32_t length, uint32_t flags, DevHandle* key)
{
    SlotOp f(Op::ImportSessionKey, slot, true);
    if (f.rc != kOk)
        return f.rc;
    if (record == nullptr || key == nullptr || flags != kDevImportSessionPlain)
        return kErrInvalidArg;
    // Copied to a local so that the caller's record need not be aligned.
    DeviceSessionKeyRecord r;
    std::memcpy(&r, record, sizeof(r));
    // The algorithm fixes the key length, and an unknown one gives 0. The length passed in must be
    // exactly that key length plus the record header.
    const uint32_t keyLen = r.algorithm == kDevAlgSsf33 ? kDevSsf33KeyLen
                            : r.algorithm == kDevAlgScb2 ? kDevScb2KeyLen
                                                         : 0;
    if (keyLen == 0 || r.key == nullptr || length != keyLen + kDevSessionKeyRecordHeader)
        return kErrInvalidArg;
    auto h = NewHandle(HandleKind::SessionKey, slot);
    // A session key is tied to the slot and the token's epoch, not to an application: HandleOp
    // skips the application test for this kind. The key lives in the handle record only, so
    // nothing is committed.
    h->epoch = f.st->epoch;
    h->algorithm = r.algorithm;
    h->keyLen = keyLen;
    std::memcpy(h->key, r.key, keyLen);
    *key = h->value;
    return kOk;
}

uint32_t Sim_SetKeyParam(DevHandle key, const uint8_t* value, uint32_t length,
                         uint32_t parameter)
{
    HandleOp f(Op::SetKeyParam, key, HandleKind::SessionKey);
    if (f.rc != kOk)
        return f.rc;
    if (value == nullptr)
        return kErrInvalidArg;
    // The IV is the one parameter given as raw bytes, and it must be exactly one block. It changes
    // the handle record, not the token's state, so there is no commit.
    if (parameter == kDevParamIv) {
        if (length != kDevSessionBlockLen)
            return kErrInvalidArg;
        std::memcpy(f.rec->iv, value, kDevSessionBlockLen);
        return kOk;
    }
    // The other parameters are 32-bit little-endian numbers, so the length has to be checked
    // before the value is loaded.
    if (length != 4)
        return kErrInvalidArg;
    const uint32_t v = DevLoadLe32(value);
    if (parameter == kDevParamChaining && (v == kDevChainingEcb || v == kDevChainingCbc)) {
        f.rec->cbc = v == kDevChainingCbc;
        return kOk;
    }
    // The device does whole blocks only: padding can be turned off, not on.
    if (parameter == kDevParamPadding && v == kDevPaddingOff)
        return kOk;
    // Reached for unknown parameters and also for known ones with a value the device lacks, such
    // as padding turned on.
    return kErrInvalidArg;
}

uint32_t Sim_Encrypt(DevHandle key, const uint8_t* input, uint32_t length, uint8_t* output,
                     uint32_t* outputLen, uint32_t flag)
{
    HandleOp f(Op::Encrypt, key, HandleKind::SessionKey);
    if (f.rc != kOk)
        return f.rc;
    // The handle is checked first, so a bad flag on a bad handle is reported as a bad handle.
    if (flag != kDevCryptSessionKey)
        return kErrInvalidArg;
    return SessionCrypt(f, true, input, length, output, outputLen);
}

uint32_t Sim_Decrypt(DevHandle key, const uint8_t* input, uint32_t length, uint8_t* output,
                     uint32_t* outputLen, uint32_t flag)
{
    // The flag decides which kind of handle is expected, so it must be looked at before the handle
    // is. Raw RSA takes a private-key handle, and that path also needs the user PIN.
    if (flag == kDevCryptRawRsa) {
        HandleOp f(Op::Decrypt, key, HandleKind::Key);
        if (f.rc != kOk)
            return f.rc;
        return RawRsa(f, input, length, output, outputLen);
    }
    HandleOp f(Op::Decrypt, key, HandleKind::SessionKey);
    if (f.rc != kOk)
        return f.rc;
    // Any other flag has been treated as a session-key call so far: it gives kErrInvalidArg on a
    // session-key handle, but kErrInvalidHandle on an RSA key handle.
    if (flag != kDevCryptSessionKey)
        return kErrInvalidArg;
    return SessionCrypt(f, false, input, length, output, outputLen);
}

}  // namespace sim
