// The stored state of one simulated token and its file format.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sim {

// Bytes that may hold key material: wiped when freed.
class SecretBytes {
public:
    SecretBytes() = default;
    SecretBytes(const uint8_t* p, size_t n) : m_bytes(p, p + n) {}
    ~SecretBytes() { Wipe(); }
    SecretBytes(const SecretBytes& o) : m_bytes(o.m_bytes) {}
    SecretBytes& operator=(const SecretBytes& o)
    {
        if (this != &o) {
            Wipe();
            m_bytes = o.m_bytes;
        }
        return *this;
    }
    SecretBytes(SecretBytes&& o) noexcept : m_bytes(std::move(o.m_bytes)) { o.m_bytes.clear(); }
    SecretBytes& operator=(SecretBytes&& o) noexcept
    {
        if (this != &o) {
            Wipe();
            m_bytes = std::move(o.m_bytes);
            o.m_bytes.clear();
        }
        return *this;
    }
    void Assign(const uint8_t* p, size_t n)
    {
        Wipe();
        m_bytes.assign(p, p + n);
    }
    void Clear() { Wipe(); }
    const uint8_t* data() const { return m_bytes.data(); }
    uint8_t* data() { return m_bytes.data(); }
    size_t size() const { return m_bytes.size(); }
    bool empty() const { return m_bytes.empty(); }
    void resize(size_t n);

private:
    void Wipe();
    std::vector<uint8_t> m_bytes;
};

constexpr size_t kPinSaltLen = 16;
constexpr size_t kPinHashLen = 32;
constexpr uint32_t kMaxPinLen = 32;
constexpr uint32_t kMaxTries = 15;        // the status word carries 4 bits of tries
constexpr uint32_t kMaxNameLen = 64;
constexpr uint32_t kMaxSerialLen = 16;
constexpr uint32_t kMaxFiles = 1024;
constexpr uint32_t kMaxContainers = 256;
constexpr uint32_t kDefaultTotalMemory = 256 * 1024;

// A PIN as the token keeps it: salted PBKDF2 hash, never the PIN itself.
struct PinRecord {
    uint32_t maxTries = 0;
    uint32_t triesLeft = 0;
    uint32_t iterations = 0;
    std::array<uint8_t, kPinSaltLen> salt{};
    std::array<uint8_t, kPinHashLen> hash{};
};

struct SimFile {
    uint64_t id = 0;  // distinguishes a re-created file from the one a handle opened
    std::string name;
    uint32_t readAccess = 0;  // 0 anyone, 1 user PIN verified
    uint32_t writeAccess = 0;
    uint32_t deleteAccess = 0;
    SecretBytes data;  // private files may hold secret-key values
};

class RsaKey;  // parsed private key, kept beside the blob (sim_crypto.h)

// One key spec's place in a container. Importing or generating a private
// key also stores its public half; either half may be deleted alone.
struct KeyPlace {
    std::vector<uint8_t> pubBlob;  // RsaPubKeyBlob layout; empty = none
    SecretBytes priBlob;           // RsaPriKeyBlob layout; empty = none
    std::vector<uint8_t> cert;     // DER; empty = none
    std::shared_ptr<RsaKey> parsed;  // cache of priBlob, not stored
};

struct SimContainer {
    uint64_t id = 0;
    std::string name;
    KeyPlace place[2];  // [0] key spec 1, [1] key spec 2
};

struct SimApp {
    std::string name;
    uint64_t instanceId = 0;  // a re-created application invalidates old handles
    uint32_t createRights = 0;
    PinRecord so;
    PinRecord user;
    std::vector<SimFile> files;            // in creation order
    std::vector<SimContainer> containers;  // in creation order
};

// How an injected fault fails a call. The values are stored in the state
// file; append only.
enum class FaultKind : uint8_t {
    Plain = 0,  // fails before the call does anything
    Acted = 1,  // the call does its work, then answers the code (a lost reply)
    Torn = 2,   // WriteFile only: the first tornBytes bytes are written, then the code
    Count_      // not a kind
};

// The limits of a fault's numbers, for the control tool and the reader.
constexpr uint32_t kMaxFaultCalls = 1000000;  // count and after
constexpr uint32_t kMaxTornBytes = 1000000;

// An injected fault: after `after` further calls of op have been let
// through, the next `count` calls (1..kMaxFaultCalls) fail with `code` (0:
// the general failure), as `kind` says. tornBytes is 0 unless the kind is
// Torn, which only WriteFile takes.
struct Fault {
    uint32_t op = 0;
    uint32_t count = 0;
    uint32_t after = 0;
    uint32_t code = 0;
    FaultKind kind = FaultKind::Plain;
    uint32_t tornBytes = 0;
};

struct DeviceState {
    bool present = false;
    uint64_t epoch = 0;       // counts insertions: a new epoch is a new token session
    uint64_t generation = 0;  // counts stored changes
    uint64_t nextObjectId = 1;
    std::string serial;
    uint32_t totalMemory = kDefaultTotalMemory;
    // New files hold random non-zero bytes until written, instead of zeros
    // (a real device promises neither).
    bool fillNewFiles = false;
    std::vector<Fault> faults;
    std::optional<SimApp> app;
};

// Bytes taken by files, keys and certificates.
uint64_t UsedMemory(const DeviceState& s);
uint32_t FreeMemory(const DeviceState& s);

// The state file: magic, format version, body length, SHA-256 of the body,
// body. Format 2: PIN hashes cover the PIN's length (see sim_crypto.h);
// files of format 1 are refused, since their hashes would take a PIN with
// zero bytes appended. Format 3 adds the new-file fill switch and each
// fault's kind and torn length; files of format 2 are still read (no fill,
// plain faults), and every file is written in format 3. Parse accepts a file only when every check
// passes (size, digest, every length inside its parent, every value in
// range, nothing left over); otherwise `out` is untouched and `why` says
// what failed.
constexpr uint32_t kStateFormatVersion = 3;
constexpr uint32_t kOldestStateFormatVersion = 2;  // the oldest one still read
SecretBytes SerializeState(const DeviceState& s);
bool ParseState(std::span<const uint8_t> file, DeviceState* out, std::string* why);

// Name rules shared by files and containers: 1..64 characters.
bool ValidObjectName(const char* name, std::string* out);

}  // namespace sim
