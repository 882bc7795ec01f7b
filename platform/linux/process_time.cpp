// Linux backend: time, process and thread identity, modules, random bytes.
#include "platform/platform.h"

#include <dlfcn.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace plat {

// Seconds between 1601-01-01 and 1970-01-01.
constexpr uint64_t kFileTimeEpochOffset = 11644473600ULL;

// Counts 100 ns units since 1601. One second and 500 ns after 1970 gives (1 + 11644473600) *
// 10000000 + 5 = 116444736010000005.
uint64_t UtcFileTime()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return (static_cast<uint64_t>(ts.tv_sec) + kFileTimeEpochOffset) * 10000000ULL +
           static_cast<uint64_t>(ts.tv_nsec) / 100U;
}

// Uses the same 100 ns unit, so 2 s and 500 ns give 20000005, but from an unspecified origin: only
// differences mean anything. Setting the wall clock does not make it jump.
int64_t MonotonicTicks()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 10000000LL + ts.tv_nsec / 100;
}

uint32_t ProcessId() { return static_cast<uint32_t>(getpid()); }

uint32_t ThreadId() { return static_cast<uint32_t>(syscall(SYS_gettid)); }

uint32_t EffectiveUserId() { return static_cast<uint32_t>(geteuid()); }

std::string ExecutablePath()
{
    char buf[4096];
    // readlink adds no terminator, so the returned count sets the string's length.
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return {};
    return std::string(buf, static_cast<size_t>(n));
}

// An empty path holds no slash and comes back empty, so a failed lookup stays visible to the
// caller.
std::string ExecutableBaseName()
{
    const std::string path = ExecutablePath();
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string ModulePathOf(const void* address)
{
    Dl_info info{};
    if (dladdr(address, &info) == 0 || info.dli_fname == nullptr)
        return {};
    std::string path = info.dli_fname;
    // The main program is reported by the name it was started with, which
    // may be bare or relative; a library by the path it was loaded by,
    // which may be a link (or a chain of them) anywhere: users link a
    // module into a system module folder. Its own file is where the link
    // leads.
    if (info.dli_fbase != nullptr && path.find('/') == std::string::npos)
        return ExecutablePath();
    char* real = realpath(path.c_str(), nullptr);
    if (real == nullptr)
        return path[0] == '/' ? path : ExecutablePath();
    path = real;
    std::free(real);
    return path;
}

// "/a/b.so" gives "/a", "/b" gives "/" and a bare "b" gives an empty string.
std::string DirectoryOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return {};
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

DynLib::~DynLib() { Unload(); }

// The previous library is dropped first, so after a failed load the object holds none.
bool DynLib::Load(const std::string& path)
{
    Unload();
    dlerror();
    m_handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (m_handle == nullptr) {
        const char* e = dlerror();
        // The text is copied because a later dl call may overwrite dlerror's buffer.
        m_error = e != nullptr ? e : "dlopen failed";
        return false;
    }
    m_error.clear();
    return true;
}

// A symbol whose value is null counts as not found. Without a loaded library or a name, m_error
// keeps its earlier text.
void* DynLib::Symbol(const char* name) const
{
    if (m_handle == nullptr || name == nullptr)
        return nullptr;
    dlerror();
    void* sym = dlsym(m_handle, name);
    if (sym == nullptr) {
        const char* e = dlerror();
        m_error = e != nullptr ? e : "symbol not found";
    }
    return sym;
}

// Pointers obtained from Symbol must not be used after this, since dlclose may unmap their code.
void DynLib::Unload()
{
    if (m_handle != nullptr) {
        dlclose(m_handle);
        m_handle = nullptr;
    }
}

// getrandom may deliver fewer bytes than asked, so the loop advances until len is 0. On false the
// buffer may be partly filled and must not be used.
bool OsRandomBytes(void* buf, size_t len)
{
    auto* p = static_cast<unsigned char*>(buf);
    while (len > 0) {
        const ssize_t n = getrandom(p, len, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

std::string MakeUuidV4()
{
    unsigned char b[16];
    if (!OsRandomBytes(b, sizeof b))
        return {};
    // The masks keep the random low bits: 0xFF becomes 0x4F here and 0xBF in b[8], leaving 122
    // random bits.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
    // 32 hex digits, 4 hyphens and the terminator make 37.
    char text[37];
    std::snprintf(text, sizeof text,
                  "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                  b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11],
                  b[12], b[13], b[14], b[15]);
    return std::string(text, 36);
}

void SecureZero(void* p, size_t len)
{
    // Unlike a plain memset, explicit_bzero is not optimised away when the buffer is never read
    // again.
    if (p != nullptr && len > 0)
        explicit_bzero(p, len);
}

}  // namespace plat
