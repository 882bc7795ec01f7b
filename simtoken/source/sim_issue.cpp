// Key pairs and certificates put into a container by the issuer.
#include "simtoken/source/sim_issue.h"

#include "simtoken/source/sim_crypto.h"
#include "simtoken/source/sim_ossl.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <memory>

namespace sim {

namespace {

// Puts a new RSA key pair, with an optional certificate, into a container of a token state. The
// options are checked first, then the container is found or added, and the key and certificate are
// made in local buffers. They move into the container only once the token's memory is known to
// hold them. For a self-signed certificate the private blob is turned back into an OpenSSL key,
// which both supplies the public key and signs.
bool Fail(std::string* why, const char* text)
{
    *why = text;
    return false;
}

// The key of a private blob (modulus, exponent and private exponent are
// enough to sign).
Pkey KeyOfBlob(const SecretBytes& blob)
{
    // L is the length in bytes of the modulus and also of the private exponent that follows it;
    // zero means the blob is unusable.
    const size_t L = BlobModulusLen(std::span<const uint8_t>(blob.data(), blob.size()));
    if (L == 0)
        return nullptr;
    std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
    Bn n(BN_bin2bn(blob.data() + kRsaBlobHeader, static_cast<int>(L), nullptr));
    // The public exponent is read as four big-endian bytes at offset 8 of the header.
    Bn e(BN_bin2bn(blob.data() + 8, 4, nullptr));
    Bn d(BN_bin2bn(blob.data() + kRsaBlobHeader + L, static_cast<int>(L), nullptr));
    if (!bld || !n || !e || !d ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, d.get()) != 1)
        return nullptr;
    std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* raw = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_KEYPAIR, params.get()) != 1)
        return nullptr;
    // The returned pointer takes ownership of the raw key.
    return Pkey(raw);
}

bool SelfSignedCert(const SecretBytes& priBlob, const std::string& cn, std::vector<uint8_t>* der)
{
    Pkey key = KeyOfBlob(priBlob);
    std::unique_ptr<X509, X509Free> x(X509_new());
    // The version field counts from zero, so 2 means an X.509 v3 certificate.
    if (!key || !x || X509_set_version(x.get(), 2) != 1)
        return false;
    uint8_t serial[8];
    if (!RandomBytes(serial, sizeof(serial)))
        return false;
    // Clearing the top bit keeps the DER integer from being negative, and setting the lowest bit
    // below keeps this byte from being zero. A first byte of 0x80 becomes 0x01 and 0xFF becomes
    // 0x7F, so the serial is never zero and keeps its full eight bytes.
    serial[0] &= 0x7F;  // a positive serial number
    serial[0] |= 0x01;
    Bn sn(BN_bin2bn(serial, sizeof(serial), nullptr));
    // This name belongs to the certificate and must not be freed. The entries are added to it in
    // place, and it is then copied as the issuer, which makes subject and issuer equal.
    X509_NAME* name = X509_get_subject_name(x.get());
    if (!sn || BN_to_ASN1_INTEGER(sn.get(), X509_get_serialNumber(x.get())) == nullptr ||
        X509_gmtime_adj(X509_getm_notBefore(x.get()), 0) == nullptr ||
        X509_gmtime_adj(X509_getm_notAfter(x.get()), 10L * 365 * 24 * 3600) == nullptr ||
        X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("Talvo Sim Issuer"), -1,
                                   -1, 0) != 1 ||
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                                   0) != 1 ||
        X509_set_issuer_name(x.get(), name) != 1 || X509_set_pubkey(x.get(), key.get()) != 1 ||
        X509_sign(x.get(), key.get(), EVP_sha256()) <= 0)
        return false;
    // The first call only measures the encoding. The second one writes it and advances the pointer
    // it is given, hence the separate p.
    const int len = i2d_X509(x.get(), nullptr);
    if (len <= 0)
        return false;
    der->resize(static_cast<size_t>(len));
    unsigned char* p = der->data();
    return i2d_X509(x.get(), &p) == len;
}

bool NameListFits(const std::vector<SimContainer>& cs, const std::string& name)
{
    // The callers list names into 16640 bytes; see NameListHasRoom.
    uint64_t bytes = 1 + name.size() + 1;
    // Every name costs its length and a zero, and one more zero ends the list. Adding "d" to "a"
    // and "bc" gives 3 + 2 + 3 = 8 bytes.
    for (const SimContainer& c : cs)
        bytes += c.name.size() + 1;
    return bytes <= 16640;
}

}  // namespace

bool IssueKeyPair(DeviceState* s, const IssueOptions& o, std::string* why)
{
    if (!s->app)
        return Fail(why, "the token has no application");
    std::string name;
    // The comparison refuses a name that didn't come through unchanged, such as one with a zero
    // byte inside, which c_str() would cut short.
    if (!ValidObjectName(o.container.c_str(), &name) || name != o.container)
        return Fail(why, "CONTAINER must be 1 to 64 characters");
    if (o.keySpec != 1 && o.keySpec != 2)
        return Fail(why, "KEYSPEC must be 1 or 2");
    if (o.bits != 1024 && o.bits != 2048)
        return Fail(why, "--bits must be 1024 or 2048");

    SimApp& app = *s->app;
    SimContainer* c = nullptr;
    for (SimContainer& each : app.containers)
        if (each.name == name)
            c = &each;
    if (c == nullptr) {
        if (app.containers.size() >= kMaxContainers || !NameListFits(app.containers, name))
            return Fail(why, "no room for another container");
        SimContainer fresh;
        fresh.id = s->nextObjectId++;
        fresh.name = name;
        app.containers.push_back(std::move(fresh));
        // Taken after the insertion, because push_back may move the containers. The pointer, and k
        // below, hold only while no other container is added.
        c = &app.containers.back();
    }
    // Key spec 1 uses place 0 and key spec 2 place 1; the range check above keeps the index in
    // bounds.
    KeyPlace& k = c->place[o.keySpec - 1];
    if (!k.pubBlob.empty() || !k.priBlob.empty() || !k.cert.empty())
        return Fail(why, "that key spec of the container is in use");

    SecretBytes pri;
    std::vector<uint8_t> pub;
    if (!GenerateRsa(o.bits, &pri, &pub))
        return Fail(why, "key generation failed");
    std::vector<uint8_t> cert = o.cert;
    // Must run before the private blob is moved away, since it signs with it. A certificate given
    // in the options takes precedence over making one.
    if (cert.empty() && o.makeCert && !SelfSignedCert(pri, name, &cert))
        return Fail(why, "certificate creation failed");
    // Nothing is subtracted for replaced objects, because the place was found empty. An exact fit
    // is accepted. The sizes are read here, while the buffers still hold their contents.
    if (UsedMemory(*s) + pri.size() + pub.size() + cert.size() > s->totalMemory)
        return Fail(why, "the token's memory is full");
    k.priBlob = std::move(pri);
    k.pubBlob = std::move(pub);
    k.cert = std::move(cert);
    // Dropped so that nothing kept from before is used with the new key.
    k.parsed.reset();
    return true;
}

}  // namespace sim
