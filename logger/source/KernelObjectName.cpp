/*
 * Builds the Windows-style name of a shared object and flattens it into a per-user POSIX name.
 * TraceRingNamesFor runs both steps twice, once for the ring and once for its lock, so processes
 * of one user that pass the same object name arrive at the same pair. The prefix comes from a
 * version code, which is constant here.
 */
#include "logger/source/KernelObjectName.h"

#include "platform/platform.h"

#include <algorithm>
#include <cstring>

uint32_t OsVersionCodeOf(const OsVersionFacts& f)
{
    if (f.fromNtQuery) {
        if (f.major == 10 && f.minor == 0)
            return 0x1000;
        if (f.major == 6 && f.minor == 3)
            return 0x603;
        if (f.major == 6 && f.minor == 2)
            return 0x408;
    }
    const bool workstation = f.productType == kProductWorkstation;
    // Version 6.1 gives 601: 0x407 on a workstation, 0x128 otherwise. 6.2 without the NT query
    // gives 602 and ends as unknown.
    switch (f.major * 100 + f.minor) {
    case 400:
        if (f.platformId == kPlatformWinNt)
            return 0x104;
        if (f.platformId == kPlatformWin9x)
            return 0x95;
        return kOsVersionUnknown;
    case 410:
        return 0x98;
    case 500:
        return 0x120;
    case 501:
        return 0x121;
    case 502:
        return workstation ? 0x121 : 0x123;
    case 600:
        return workstation ? 0x225 : 0x128;
    case 601:
        return workstation ? 0x407 : 0x128;
    default:
        return kOsVersionUnknown;
    }
}

uint32_t GetOsVersionCode() { return kOsVersionUnknown; }

const char* KernelObjectPrefix(uint32_t osVersionCode)
{
    // The unknown code is the largest uint32_t, so it falls on the alias side.
    return osVersionCode < 0x225 ? kGlobalPrefix : kNamespaceAlias;
}

uint32_t BuildKernelObjectName(const char* kind, const char* name, char* out, uint32_t outSize)
{
    if (out == nullptr || outSize == 0)
        return 0xE0600007;
    size_t used = 0;
    for (const char* part : {KernelObjectPrefix(GetOsVersionCode()), kind, name}) {
        if (part == nullptr)
            continue;
        // used never exceeds outSize - 1, so this cannot wrap and the NUL always fits. With
        // outSize 10 the alias fills 9 characters and the later parts copy nothing.
        const size_t room = outSize - 1 - used;
        const size_t n = std::min(std::strlen(part), room);
        std::memcpy(out + used, part, n);
        used += n;
    }
    out[used] = '\0';
    return 0;
}

std::string ShmObjectName(const std::string& kernelObjectName)
{
    std::string s = "/";
    // With user id 1000, "Global\Mutex" becomes "/Global_Mutex-u1000"; only the leading slash
    // remains.
    for (char c : kernelObjectName)
        s += (c == '\\' || c == '/') ? '_' : c;
    s += "-u" + std::to_string(plat::EffectiveUserId());
    return s;
}

namespace {

std::string BuiltName(const char* kind, const char* name)
{
    char buf[kKernelNameCapacity];
    BuildKernelObjectName(kind, name, buf, sizeof buf);
    return ShmObjectName(buf);
}

}  // namespace

TraceRingNames TraceRingNamesFor(const char* ringObjectName)
{
    if (ringObjectName == nullptr)
        return {BuiltName(kRingMappingKind, kRingName), BuiltName(kMutexKind, kLoggerMutexName)};
    if (*ringObjectName == '\0')
        return {};
    return {BuiltName(kRingMappingKind, ringObjectName), BuiltName(kMutexKind, ringObjectName)};
}

std::string ExpandRingObjectName(const std::string& value, uint32_t pid)
{
    static constexpr char kPid[] = "{pid}";
    std::string out;
    for (size_t i = 0; i < value.size();) {
        // Near the end compare sees a shorter substring and simply fails to match. Inserted digits
        // are not scanned again.
        if (value.compare(i, sizeof kPid - 1, kPid) == 0) {
            out += std::to_string(pid);
            i += sizeof kPid - 1;
        } else {
            out += value[i++];
        }
    }
    return out;
}
