// Token object tests: a fresh simulated token in a private state directory,
// the token access library bound to the real simulated device library (with
// every device call counted), and helpers to build and take apart
// attribute lists and certificates.
#pragma once

#include "pklib/source/pklib_new.h"
#include "pklib/source/pklib_object.h"
#include "pklib/source/pklib_objhandle.h"
#include "tests/simtoken/sim_test_support.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <p11-kit/pkcs11.h>

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace objtest {

using Bytes = std::vector<uint8_t>;

// Device calls made since the counter was last reset (every entry of the
// table goes through the counter).
uint64_t DeviceCalls();
void ResetDeviceCalls();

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

class ObjectsTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // The simulated token's tool on this test's state directory.
    int Sim(const std::vector<std::string>& args) { return simtest::RunSim(args); }
    uint32_t Login();
    // Through the entry points; each expects CKR_OK.
    uint32_t Create(uint32_t objectClass, const List& list);
    Bytes Read(uint32_t handle, uint32_t* rv = nullptr);
    std::vector<uint32_t> Find(uint32_t filter = 0);
    // Names on the token, as the device lists them (its own handle).
    std::vector<std::string> Files();
    std::vector<std::string> Containers();
    // The container information block of a container.
    bool ContainerInfo(const std::string& name, DeviceContainerInfo* info);
    // A file's whole content through a handle with the user PIN verified.
    bool FileContent(const std::string& name, Bytes* out);

    simtest::SimDir m_dir;
    DevHandle m_probe = 0;  // a device handle of the test's own, PIN verified
};

}  // namespace objtest
