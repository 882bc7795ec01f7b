// Helpers for tests and benchmarks of the simulated token: a private state
// directory, the control tool, the device library bound through the real
// binder, and RSA key blobs made with OpenSSL.
#pragma once

#include "pklib/source/pklib_device.h"
#include "platform/platform.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace simtest {

// The build directory: TALVO_BUILD_DIR (set by ctest), else the directory of
// the running program (or its parent for build/tests).
inline std::string BuildDir()
{
    const char* env = std::getenv("TALVO_BUILD_DIR");
    if (env != nullptr && env[0] != 0)
        return env;
    std::string dir = plat::DirectoryOf(plat::ExecutablePath());
    if (dir.size() >= 6 && dir.compare(dir.size() - 6, 6, "/tests") == 0)
        dir = plat::DirectoryOf(dir);
    return dir;
}

inline std::string SimLibraryPath() { return BuildDir() + "/" + kDevLibraryFileName; }

// A fresh state root for this test, exported as TALVO_SIM_DIR; removed
// again at the end.
class SimDir {
public:
    SimDir()
    {
        char tmpl[] = "/tmp/talvo-simtest-XXXXXX";
        const char* d = mkdtemp(tmpl);
        m_path = d != nullptr ? d : "";
        setenv("TALVO_SIM_DIR", m_path.c_str(), 1);
    }
    ~SimDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    SimDir(const SimDir&) = delete;
    SimDir& operator=(const SimDir&) = delete;
    const std::string& Path() const { return m_path; }
    std::string StateFile(unsigned slot) const
    {
        char name[32];
        std::snprintf(name, sizeof(name), "/slot-%02u/state", slot);
        return m_path + name;
    }

private:
    std::string m_path;
};

// Runs build/talvo-sim with the arguments; gives its exit status and, when
// asked, what it wrote to stdout.
inline int RunSim(const std::vector<std::string>& args, std::string* out = nullptr)
{
    const std::string tool = BuildDir() + "/talvo-sim";
    int pipeFd[2];
    if (pipe(pipeFd) != 0)
        return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(pipeFd[1], 1);
        close(pipeFd[0]);
        close(pipeFd[1]);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(tool.c_str()));
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        alarm(60);  // a tool left waiting for a lock ends by itself, and fails
        execv(tool.c_str(), argv.data());
        _exit(127);
    }
    close(pipeFd[1]);
    std::string text;
    char buf[512];
    ssize_t n;
    while ((n = read(pipeFd[0], buf, sizeof(buf))) > 0)
        text.append(buf, static_cast<size_t>(n));
    close(pipeFd[0]);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return -1;
    if (out != nullptr)
        *out = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// ---------------------------------------------------------------- RSA blobs

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

inline Pkey GenerateRsaKey(int bits)
{
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* raw = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) != 1 ||
        EVP_PKEY_generate(ctx.get(), &raw) != 1)
        return nullptr;
    return Pkey(raw);
}

inline bool PutBn(EVP_PKEY* key, const char* name, uint8_t* dst, int len)
{
    BIGNUM* bn = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &bn) != 1)
        return false;
    const bool ok = BN_bn2binpad(bn, dst, len) == len;
    BN_clear_free(bn);
    return ok;
}

// The private-key blob of a key: header, n, d, p, q, dp, dq, qinv.
inline std::vector<uint8_t> PrivateBlob(EVP_PKEY* key)
{
    const int bits = EVP_PKEY_get_bits(key);
    const int L = bits / 8;
    std::vector<uint8_t> b(12 + 9 * L / 2);
    DevStoreLe32(b.data(), bits == 1024 ? kDevAlgRsa1024 : kDevAlgRsa2048);
    DevStoreLe32(b.data() + 4, static_cast<uint32_t>(bits));
    const struct {
        const char* name;
        int offset, len;
    } fields[] = {{OSSL_PKEY_PARAM_RSA_E, 8, 4},
                  {OSSL_PKEY_PARAM_RSA_N, 12, L},
                  {OSSL_PKEY_PARAM_RSA_D, 12 + L, L},
                  {OSSL_PKEY_PARAM_RSA_FACTOR1, 12 + 2 * L, L / 2},
                  {OSSL_PKEY_PARAM_RSA_FACTOR2, 12 + 5 * L / 2, L / 2},
                  {OSSL_PKEY_PARAM_RSA_EXPONENT1, 12 + 3 * L, L / 2},
                  {OSSL_PKEY_PARAM_RSA_EXPONENT2, 12 + 7 * L / 2, L / 2},
                  {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, 12 + 4 * L, L / 2}};
    for (const auto& f : fields)
        if (!PutBn(key, f.name, b.data() + f.offset, f.len))
            return {};
    return b;
}

// OpenSSL's own raw private operation (no padding).
inline std::vector<uint8_t> OpenSslRawPrivate(EVP_PKEY* key, const std::vector<uint8_t>& in)
{
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    std::vector<uint8_t> out(in.size());
    size_t n = out.size();
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) != 1 ||
        EVP_PKEY_decrypt(ctx.get(), out.data(), &n, in.data(), in.size()) != 1)
        return {};
    out.resize(n);
    return out;
}

// ---------------------------------------------------------------- a bound token

// Binds build/TalvoAPI_vurn.so through the binder (once per process).
inline bool BindSim()
{
    return Dev_IsBound() || Dev_BindLibrary(SimLibraryPath()) == 0;
}

constexpr const char kApp[] = "TalvoTaxApp";
constexpr const char kSoPin[] = "12345678";
constexpr const char kUserPin[] = "30571946";

inline uint32_t Verify(DevHandle app, const char* pin, uint32_t type)
{
    return Dev_VerifyPIN(app, reinterpret_cast<const uint8_t*>(pin),
                         static_cast<uint32_t>(std::strlen(pin)), type);
}

}  // namespace simtest
