/*
 * Binds the real simulated device library behind wrappers that count and optionally record calls,
 * and builds the input the object tests feed to the access library. CountingGetter keeps the real
 * table in g_real and replaces its entries, so a call passes through Note and then reaches the
 * device unchanged. List writes records of type, length and value, Parse takes them apart again,
 * and the builders below put the usual attributes of each class together from OpenSSL keys. The
 * counter, the recording targets and the keys of TestKey are shared by the whole process.
 */
#include "tests/objects/objects_lists.h"

#include "pklib/source/pklib_result.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstring>

namespace objtest {

namespace {

// The device's own entries, as the getter gave them; the wrappers forward through this copy.
DeviceFunctionList g_real{};
std::atomic<uint64_t> g_calls{0};
// The caller owns the vector and must stop the recording before it goes away; the same holds for
// g_writes. Only the counter is atomic, so these two are to be set while no other thread calls the
// device.
std::vector<std::string>* g_record = nullptr;
std::vector<Bytes>* g_writes = nullptr;

void Note(const char* name)
{
    g_calls.fetch_add(1);
    if (g_record != nullptr)
        g_record->push_back(name);
}

template <auto Member>
struct Counted;
// The specialization takes the result and argument types from the table member itself, so Call has
// exactly the type of the entry it replaces. Since the member is the template argument, two
// entries of the same type still get separate names and separate functions.
template <typename R, typename... A, R (*DeviceFunctionList::*Member)(A...)>
struct Counted<Member> {
    static inline const char* name = "";
    static R Call(A... a)
    {
        Note(name);
        return (g_real.*Member)(a...);
    }
};

template <auto Member>
void Wrap(DeviceFunctionList* t, const char* name)
{
    // An entry the device lacks stays null, so whoever tests the table for it still finds it
    // absent.
    Counted<Member>::name = name;
    if (t->*Member != nullptr)
        t->*Member = &Counted<Member>::Call;
}

// The device has one entry for both key imports; faults are set per kind.
uint32_t CountedImportKey(DevHandle container, const uint8_t* blob, uint32_t length, uint32_t code)
{
    // The code tells the kinds apart: either of the two private codes is noted as a private
    // import, every other code as a public one.
    Note(code == kDevImportPrivate1 || code == kDevImportPrivate2 ? "ImportPrivateKey" : "ImportPublicKey");
    return g_real.ImportKey(container, blob, length, code);
}

uint32_t CountedWriteFile(DevHandle file, const uint8_t* data, uint32_t offset, uint32_t length)
{
    Note("WriteFile");
    // The data is copied before the device is called, so a write that the device then refuses is
    // recorded too.
    if (g_writes != nullptr && data != nullptr)
        g_writes->emplace_back(data, data + length);
    return g_real.WriteFile(file, data, offset, length);
}

}  // namespace

uint64_t DeviceCalls() { return g_calls.load(); }
// Only the count goes back to zero; a recording in progress goes on.
void ResetDeviceCalls() { g_calls.store(0); }
void RecordDeviceCalls(std::vector<std::string>* names) { g_record = names; }
void RecordWrites(std::vector<Bytes>* writes) { g_writes = writes; }

uint32_t CountingGetter(DeviceFunctionList* table)
{
    // Static, because g_real points into the library and it must stay loaded between calls. The
    // getter is kept only once found, so a failed load is tried again at the next call.
    static plat::DynLib lib;
    static PFN_DevGetFunctionList getter = nullptr;
    if (getter == nullptr) {
        if (!lib.Load(simtest::SimLibraryPath()))
            return PKLIB_FAILURE;
        getter = reinterpret_cast<PFN_DevGetFunctionList>(lib.Symbol(kDevGetterName));
        if (getter == nullptr)
            return PKLIB_FAILURE;
    }
    const uint32_t rv = getter(table);
    if (rv != 0)
        return rv;
    // Copied before the first Wrap: a copy taken later would hold the wrappers, and each would
    // call itself without end.
    g_real = *table;
    using T = DeviceFunctionList;
    Wrap<&T::PollEvent>(table, "PollEvent");
    Wrap<&T::EnumSlots>(table, "EnumSlots");
    Wrap<&T::LockDevice>(table, "LockDevice");
    Wrap<&T::UnlockDevice>(table, "UnlockDevice");
    Wrap<&T::GetDeviceInfo>(table, "GetDeviceInfo");
    Wrap<&T::GenRandom>(table, "GenRandom");
    Wrap<&T::CreateApplication>(table, "CreateApplication");
    Wrap<&T::OpenApplication>(table, "OpenApplication");
    Wrap<&T::DeleteApplication>(table, "DeleteApplication");
    Wrap<&T::VerifyPIN>(table, "VerifyPIN");
    Wrap<&T::ChangePIN>(table, "ChangePIN");
    Wrap<&T::UnblockPIN>(table, "UnblockPIN");
    Wrap<&T::EnumFiles>(table, "EnumFiles");
    Wrap<&T::CreateFile>(table, "CreateFile");
    Wrap<&T::OpenFile>(table, "OpenFile");
    Wrap<&T::GetFileInfo>(table, "GetFileInfo");
    Wrap<&T::ReadFile>(table, "ReadFile");
    // WriteFile and ImportKey have wrappers of their own, as one records its data and the other
    // picks its name by an argument.
    table->WriteFile = table->WriteFile != nullptr ? &CountedWriteFile : nullptr;
    Wrap<&T::DeleteFile>(table, "DeleteFile");
    Wrap<&T::EnumContainers>(table, "EnumContainers");
    Wrap<&T::CreateContainer>(table, "CreateContainer");
    Wrap<&T::OpenContainer>(table, "OpenContainer");
    Wrap<&T::GetContainerInfo>(table, "GetContainerInfo");
    Wrap<&T::GenRsaKeyPair>(table, "GenRsaKeyPair");
    Wrap<&T::DeleteContainer>(table, "DeleteContainer");
    Wrap<&T::RsaSign>(table, "RsaSign");
    Wrap<&T::CloseHandle>(table, "CloseHandle");
    table->ImportKey = table->ImportKey != nullptr ? &CountedImportKey : nullptr;
    Wrap<&T::DeleteKey>(table, "DeleteKey");
    Wrap<&T::DeleteCertificate>(table, "DeleteCertificate");
    Wrap<&T::ExportPublicKey>(table, "ExportPublicKey");
    Wrap<&T::ImportCertificate>(table, "ImportCertificate");
    Wrap<&T::ExportCertificate>(table, "ExportCertificate");
    Wrap<&T::GetKeyHandle>(table, "GetKeyHandle");
    return 0;
}

// ---------------------------------------------------------------- lists

List& List::Add(uint32_t type, std::span<const uint8_t> value)
{
    // A record is the type and the length, 4 bytes each with the lowest byte first, then the
    // value. CKA_CLASS (0) with CKO_PUBLIC_KEY (2) through U32 becomes 00 00 00 00, 04 00 00 00,
    // 02 00 00 00: 12 bytes. A type added twice gives two records.
    for (int i = 0; i < 4; ++i)
        m_bytes.push_back(static_cast<uint8_t>(type >> (8 * i)));
    const uint32_t n = static_cast<uint32_t>(value.size());
    for (int i = 0; i < 4; ++i)
        m_bytes.push_back(static_cast<uint8_t>(n >> (8 * i)));
    m_bytes.insert(m_bytes.end(), value.begin(), value.end());
    return *this;
}

List& List::Add(uint32_t type, const std::string& text)
{
    // The text goes in without a terminating NUL, so an empty string is a record of length 0.
    return Add(type, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()),
                                              text.size()));
}

List& List::U32(uint32_t type, uint32_t value)
{
    const uint8_t v[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                          static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    return Add(type, v);
}

List& List::Bool(uint32_t type, bool value)
{
    const uint8_t v[1] = {static_cast<uint8_t>(value ? 1 : 0)};
    return Add(type, v);
}

const Bytes* Parsed::Find(uint32_t type) const
{
    for (const auto& r : records)
        if (r.first == type)
            return &r.second;
    return nullptr;
}

std::string Parsed::Text(uint32_t type) const
{
    const Bytes* v = Find(type);
    return v == nullptr ? std::string("<none>") : std::string(v->begin(), v->end());
}

std::vector<uint32_t> Parsed::Types() const
{
    std::vector<uint32_t> t;
    for (const auto& r : records)
        t.push_back(r.first);
    return t;
}

Parsed Parse(std::span<const uint8_t> list)
{
    Parsed p;
    size_t pos = 0;
    while (pos < list.size()) {
        // A list that ends inside a record returns with ok still false and the whole records
        // before it kept. An empty list has no records and is ok.
        if (list.size() - pos < 8)
            return p;
        const uint32_t type = DevLoadLe32(list.data() + pos);
        const uint32_t n = DevLoadLe32(list.data() + pos + 4);
        // Compared by subtraction, so a huge length cannot wrap around: with 11 bytes left and a
        // length of 4, only 3 remain after the header, and the list is malformed.
        if (n > list.size() - pos - 8)
            return p;
        p.records.emplace_back(type, Bytes(list.begin() + pos + 8, list.begin() + pos + 8 + n));
        pos += 8 + n;
    }
    p.ok = true;
    return p;
}

Bytes BnBytes(EVP_PKEY* key, const char* name)
{
    BIGNUM* bn = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &bn) != 1)
        return {};
    // The shortest form, with no leading zeros: 65537 takes 3 bytes. A parameter the key lacks
    // gives empty bytes, which a builder would add as an empty record.
    Bytes out(static_cast<size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, out.data());
    BN_clear_free(bn);
    return out;
}

List DataList(const std::string& label, bool isPrivate, const std::string& value)
{
    List l;
    l.U32(CKA_CLASS, CKO_DATA).Bool(CKA_TOKEN, true).Add(CKA_LABEL, label).Add(CKA_VALUE, value);
    // CKA_PRIVATE comes last, so the list ends in a value of one byte; the test of malformed lists
    // cuts off exactly that byte.
    l.Bool(CKA_PRIVATE, isPrivate);
    return l;
}

List SecretList(const std::string& label, std::span<const uint8_t> value)
{
    List l;
    l.U32(CKA_CLASS, CKO_SECRET_KEY).U32(CKA_KEY_TYPE, CKK_GENERIC_SECRET).Bool(CKA_TOKEN, true);
    l.Add(CKA_LABEL, label).Bool(CKA_PRIVATE, true).Add(CKA_VALUE, value);
    return l;
}

List CertList(const std::string& label, std::span<const uint8_t> der)
{
    List l;
    l.U32(CKA_CLASS, CKO_CERTIFICATE).U32(CKA_CERTIFICATE_TYPE, CKC_X_509).Bool(CKA_TOKEN, true);
    l.Add(CKA_LABEL, label).Add(CKA_VALUE, der);
    return l;
}

List PubKeyList(const std::string& label, EVP_PKEY* key)
{
    List l;
    l.U32(CKA_CLASS, CKO_PUBLIC_KEY).U32(CKA_KEY_TYPE, CKK_RSA).Bool(CKA_TOKEN, true);
    l.Add(CKA_LABEL, label).Bool(CKA_VERIFY, true);
    l.Add(CKA_MODULUS, BnBytes(key, OSSL_PKEY_PARAM_RSA_N));
    l.Add(CKA_PUBLIC_EXPONENT, BnBytes(key, OSSL_PKEY_PARAM_RSA_E));
    return l;
}

List PriKeyList(const std::string& label, EVP_PKEY* key, bool withCrt)
{
    List l;
    l.U32(CKA_CLASS, CKO_PRIVATE_KEY).U32(CKA_KEY_TYPE, CKK_RSA).Bool(CKA_TOKEN, true);
    l.Add(CKA_LABEL, label).Bool(CKA_PRIVATE, true).Bool(CKA_SIGN, true);
    l.Add(CKA_MODULUS, BnBytes(key, OSSL_PKEY_PARAM_RSA_N));
    l.Add(CKA_PUBLIC_EXPONENT, BnBytes(key, OSSL_PKEY_PARAM_RSA_E));
    l.Add(CKA_PRIVATE_EXPONENT, BnBytes(key, OSSL_PKEY_PARAM_RSA_D));
    l.Add(CKA_PRIME_1, BnBytes(key, OSSL_PKEY_PARAM_RSA_FACTOR1));
    l.Add(CKA_PRIME_2, BnBytes(key, OSSL_PKEY_PARAM_RSA_FACTOR2));
    l.Add(CKA_EXPONENT_1, BnBytes(key, OSSL_PKEY_PARAM_RSA_EXPONENT1));
    l.Add(CKA_EXPONENT_2, BnBytes(key, OSSL_PKEY_PARAM_RSA_EXPONENT2));
    // Without withCrt only the coefficient is left out; the primes and both exponents stay.
    if (withCrt)
        l.Add(CKA_COEFFICIENT, BnBytes(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1));
    return l;
}

Bytes MakeCert(EVP_PKEY* key, const std::string& cn, const std::string& serialHex,
               const std::string& keyUsage)
{
    X509* x = X509_new();
    BIGNUM* sn = nullptr;
    BN_hex2bn(&sn, serialHex.c_str());
    // The field counts from zero: 2 stands for X.509 version 3, the version that has extensions.
    X509_set_version(x, 2);
    BN_to_ASN1_INTEGER(sn, X509_get_serialNumber(x));
    BN_free(sn);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    // Copies the subject as it is now, so the common name has to be in it already.
    X509_set_issuer_name(x, name);
    X509_set_pubkey(x, key);
    // Extensions are part of what is signed and must be added before X509_sign.
    if (!keyUsage.empty()) {
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_key_usage, keyUsage.c_str());
        X509_add_ext(x, ext, -1);
        X509_EXTENSION_free(ext);
    }
    // A key that cannot sign (or has no digest of its own) still needs a
    // certificate for the tests: any signature will do.
    if (X509_sign(x, key, EVP_PKEY_get_base_id(key) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256()) <= 0) {
        X509_free(x);
        return {};
    }
    const int len = i2d_X509(x, nullptr);
    Bytes der(static_cast<size_t>(len));
    // i2d_X509 moves the pointer it is given past what it wrote, hence a pointer separate from the
    // vector. The call before it, with a null pointer, only gave the length.
    unsigned char* p = der.data();
    i2d_X509(x, &p);
    X509_free(x);
    return der;
}

EVP_PKEY* TestKey(int bits)
{
    // Both keys stay owned here and live to the end of the program, so callers must not free them.
    // Any size but 2048 gives the 1024-bit key; the larger one is made when first asked for.
    static simtest::Pkey k1024 = simtest::GenerateRsaKey(1024);
    static simtest::Pkey k2048;
    if (bits == 2048) {
        if (!k2048)
            k2048 = simtest::GenerateRsaKey(2048);
        return k2048.get();
    }
    return k1024.get();
}

}  // namespace objtest
