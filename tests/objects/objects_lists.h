// Attribute lists, keys and certificates for the token object tests and
// benchmarks; the device library bound with every call counted.
#pragma once

#include "pklib/source/pklib_device.h"
#include "tests/simtoken/sim_test_support.h"

#include <openssl/x509.h>
#include <p11-kit/pkcs11.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace objtest {

using Bytes = std::vector<uint8_t>;

// Device calls made since the counter was last reset (every entry of the
// table goes through the counter).
uint64_t DeviceCalls();
void ResetDeviceCalls();
// From now on the name of every device call (as talvo-sim fail takes it)
// is appended to *names; NULL stops.
void RecordDeviceCalls(std::vector<std::string>* names);
// The same for the data of every WriteFile call.
void RecordWrites(std::vector<Bytes>* writes);

// The getter that binds build/TalvoAPI_vurn.so with counting wrappers.
uint32_t CountingGetter(DeviceFunctionList* table);

// An attribute list being built, records in the order added.
class List {
public:
    List& Add(uint32_t type, std::span<const uint8_t> value);
    List& Add(uint32_t type, const std::string& text);
    List& U32(uint32_t type, uint32_t value);
    List& Bool(uint32_t type, bool value);
    const Bytes& bytes() const { return m_bytes; }
    const uint8_t* data() const { return m_bytes.data(); }
    uint32_t size() const { return static_cast<uint32_t>(m_bytes.size()); }

private:
    Bytes m_bytes;
};

// A list taken apart: records in order (of a type stored twice, Find gives
// the first).
struct Parsed {
    std::vector<std::pair<uint32_t, Bytes>> records;
    bool ok = false;
    const Bytes* Find(uint32_t type) const;
    bool Has(uint32_t type) const { return Find(type) != nullptr; }
    std::string Text(uint32_t type) const;
    std::vector<uint32_t> Types() const;
};
Parsed Parse(std::span<const uint8_t> list);

Bytes BnBytes(EVP_PKEY* key, const char* name);

// Lists of each class with the usual attributes.
List DataList(const std::string& label, bool isPrivate, const std::string& value = "value");
List SecretList(const std::string& label, std::span<const uint8_t> value);
List CertList(const std::string& label, std::span<const uint8_t> der);
List PubKeyList(const std::string& label, EVP_PKEY* key);
List PriKeyList(const std::string& label, EVP_PKEY* key, bool withCrt = true);

// A certificate for the key, signed by itself. serialHex may start with
// "-" for a negative serial; keyUsage is an OpenSSL extension value such as
// "digitalSignature" or "" for none.
Bytes MakeCert(EVP_PKEY* key, const std::string& cn, const std::string& serialHex = "1234",
               const std::string& keyUsage = "");

// One RSA key per size for a whole test program (generation is slow).
EVP_PKEY* TestKey(int bits = 1024);

}  // namespace objtest
