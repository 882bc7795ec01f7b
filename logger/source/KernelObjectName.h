// Names of the logger's shared objects. The Windows form of a name is prefix
// + kind + object name; on Linux each becomes a POSIX shared-memory name of
// the effective user.
#pragma once

#include <cstdint>
#include <string>

// Windows version facts that decide the prefix. Linux has no such version:
// it counts as unknown, which selects the private-namespace alias.
constexpr uint32_t kOsVersionUnknown = 0xFFFFFFFF;
constexpr uint32_t kPlatformWin9x = 1;       // VER_PLATFORM_WIN32_WINDOWS
constexpr uint32_t kPlatformWinNt = 2;       // VER_PLATFORM_WIN32_NT
constexpr uint32_t kProductWorkstation = 1;  // VER_NT_WORKSTATION

struct OsVersionFacts {
    bool fromNtQuery;  // major/minor came from the NT version-number query
    uint32_t major;
    uint32_t minor;
    uint32_t platformId;
    uint32_t productType;
};

// The version code of the table: 10.0, 6.3 and 6.2 only through the NT
// query, the rest from the extended version structure; kOsVersionUnknown else.
uint32_t OsVersionCodeOf(const OsVersionFacts& facts);
// The code of the running system: always kOsVersionUnknown on Linux.
uint32_t GetOsVersionCode();

constexpr const char* kGlobalPrefix = "Global";
constexpr const char* kNamespaceAlias = "NAMESPACE_D4D4AAA9_D2DB_4809_B42A_B142A9A689E5";
// "Global" below code 0x225, the private-namespace alias from there on.
const char* KernelObjectPrefix(uint32_t osVersionCode);

constexpr const char* kMutexKind = "\\Mutex";
constexpr const char* kRingMappingKind = "\\SHARE_MEMORY_D4D4AAA9_D2DB_4809_B42A_B142A9A689E5";
constexpr const char* kLoggerMutexName = "{VxMutexForShmLog-4b1a}";
constexpr const char* kRingName = "{VxShmLogByLockfreeCirculayArray-4b1a}";
constexpr uint32_t kKernelNameCapacity = 260;

// prefix + kind + name into out, cut to outSize - 1 characters; 0, or
// 0xE0600007 without an out buffer. NULL kind or name count as empty.
uint32_t BuildKernelObjectName(const char* kind, const char* name, char* out, uint32_t outSize);

// "/" + the kernel-object name with '\' (and '/') turned into '_' + "-u" +
// the effective user id: one object per user.
std::string ShmObjectName(const std::string& kernelObjectName);

// The POSIX names of one trace ring and of the lock that serialises
// attaching to and detaching from it. Empty names: no ring at all.
struct TraceRingNames {
    std::string ring;
    std::string lock;
    bool Enabled() const { return !ring.empty() && !lock.empty(); }
};

// The names for a ring object name (NULL: the built-in object names).
TraceRingNames TraceRingNamesFor(const char* ringObjectName);

// Expands "{pid}" in an object name into the process id.
std::string ExpandRingObjectName(const std::string& value, uint32_t pid);
