// DES3-CBC over 1 MiB through the symmetric cipher engine, the way
// C_EncryptInit and C_Encrypt (or the decrypt pair) will drive it: the
// family's initialisation check, the context activated with its parameter
// copy, one single-part call with the key object, the context cleared. The
// blocks run in the token access library's software DES on a simulated
// token in slot 1. Against it: the same 1 MiB through OpenSSL's EVP
// interface with a fetched cipher and a reused context, the physical limit.
// Both sides run alternately in one loop, so that load from elsewhere falls
// on both alike; each benchmark reports both means and
//   ratio = the library's time / our time  (our share of its throughput).
//
//   build/cipher_bench
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "newpkcs11/source/crypto/crypto_cipher.h"
#include "newpkcs11/source/interface/p11_entry.h"
#include "newpkcs11/source/object/obj_object.h"
#include "pklib/source/pklib_device.h"
#include "pklib/source/pklib_new.h"
#include "platform/platform.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kMiB = 1024 * 1024;

uint32_t SimGetter(DeviceFunctionList* table)
{
    static plat::DynLib lib;
    if (!lib.Loaded() && !lib.Load(std::string(TALVO_BUILD_DIR) + "/" + kDevLibraryFileName))
        return 1;
    auto getter = reinterpret_cast<PFN_DevGetFunctionList>(lib.Symbol(kDevGetterName));
    return getter != nullptr ? getter(table) : 1;
}

struct Env {
    std::string dir;
    ObjectPtr key;
    std::vector<uint8_t> keyValue = std::vector<uint8_t>(24);
    std::vector<uint8_t> iv = std::vector<uint8_t>(8, 0x5C);
    std::vector<uint8_t> plain = std::vector<uint8_t>(kMiB);
    std::vector<uint8_t> cipher = std::vector<uint8_t>(kMiB);
    std::vector<uint8_t> out = std::vector<uint8_t>(kMiB);
    EVP_CIPHER* evp = nullptr;
    EVP_CIPHER_CTX* ctx = nullptr;
    bool ok = false;

    Env()
    {
        char tmpl[] = "/tmp/talvo-cipher-bench-XXXXXX";
        if (mkdtemp(tmpl) == nullptr)
            return;
        dir = tmpl;
        setenv("TALVO_SIM_DIR", dir.c_str(), 1);
        const std::string create = std::string(TALVO_BUILD_DIR) + "/talvo-sim create 1 >/dev/null";
        if (std::system(create.c_str()) != 0)
            return;
        PKLib_SetDeviceGetterForTests(SimGetter);
        if (p11::C_Initialize(nullptr) != CKR_OK)
            return;
        for (size_t i = 0; i < keyValue.size(); ++i)
            keyValue[i] = static_cast<uint8_t>(0x31 * i + 7);
        for (size_t i = 0; i < plain.size(); ++i)
            plain[i] = static_cast<uint8_t>(i * 13 + 1);
        uint8_t cls[4];
        uint8_t type[4];
        StoreU32LE(cls, CKO_SECRET_KEY);
        StoreU32LE(type, CKK_DES3);
        CK_ATTRIBUTE32 attrs[] = {{CKA_CLASS, cls, 4}, {CKA_KEY_TYPE, type, 4},
                                  {CKA_VALUE, keyValue.data(), 24}};
        if (Object_Create(attrs, 3, kOpCreate, CKO_SECRET_KEY, CKK_DES3, &key) != CKR_OK)
            return;
        evp = EVP_CIPHER_fetch(nullptr, "DES-EDE3-CBC", nullptr);
        ctx = EVP_CIPHER_CTX_new();
        ok = evp != nullptr && ctx != nullptr;
    }
    ~Env()
    {
        EVP_CIPHER_CTX_free(ctx);
        EVP_CIPHER_free(evp);
        key.reset();
        p11::C_Finalize(nullptr);
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

Env& TheEnv()
{
    static Env env;
    return env;
}

// One whole operation through the handler block.
bool Ours(Env& e, CK_U32 kind, const std::vector<uint8_t>& in)
{
    CipherContext context{};
    CK_MECHANISM32 mech{CKM_DES3_CBC, e.iv.data(), 8};
    if (g_cipherHandlers.init(1, nullptr, &context, e.key.get(), &mech, kind) != CKR_OK)
        return false;
    void* copy = std::calloc(1, kCipherParameterBlock);
    if (copy == nullptr)
        return false;
    std::memcpy(copy, e.iv.data(), 8);
    context.mechanism = {CKM_DES3_CBC, copy, 8};
    context.active = 1;
    CK_U32 length = static_cast<CK_U32>(e.out.size());
    const MechOutputHandler h = kind == kOpEncrypt ? g_cipherHandlers.encrypt : g_cipherHandlers.decrypt;
    const CK_RV32 rv = h(1, nullptr, &context, e.key.get(), e.out.data(), &length, in.data(),
                         static_cast<CK_U32>(in.size()));
    MechCtx_Clear(&context, kind);
    return rv == CKR_OK && length == in.size();
}

bool Library(Env& e, bool encrypt, const std::vector<uint8_t>& in)
{
    int n1 = 0;
    int n2 = 0;
    return EVP_CipherInit_ex2(e.ctx, e.evp, e.keyValue.data(), e.iv.data(), encrypt ? 1 : 0,
                              nullptr) == 1 &&
           EVP_CIPHER_CTX_set_padding(e.ctx, 0) == 1 &&
           EVP_CipherUpdate(e.ctx, e.out.data(), &n1, in.data(), static_cast<int>(in.size())) == 1 &&
           EVP_CipherFinal_ex(e.ctx, e.out.data() + n1, &n2) == 1 &&
           static_cast<size_t>(n1 + n2) == in.size();
}

void Alternate(benchmark::State& state, bool encrypt)
{
    Env& e = TheEnv();
    if (!e.ok) {
        state.SkipWithError("no simulated token");
        return;
    }
    // Both sides must agree before either is timed.
    if (!Library(e, true, e.plain))
        return state.SkipWithError("EVP failed");
    e.cipher = e.out;
    if (!Ours(e, kOpEncrypt, e.plain) || e.out != e.cipher)
        return state.SkipWithError("the engine's ciphertext differs from OpenSSL's");
    const std::vector<uint8_t>& in = encrypt ? e.plain : e.cipher;
    const CK_U32 kind = encrypt ? kOpEncrypt : kOpDecrypt;

    Clock::duration oursTime{}, libraryTime{};
    bool oursFirst = true;
    for (auto _ : state) {
        for (int side = 0; side < 2; ++side) {
            const bool runOurs = (side == 0) == oursFirst;
            const auto t0 = Clock::now();
            const bool ok = runOurs ? Ours(e, kind, in) : Library(e, encrypt, in);
            (runOurs ? oursTime : libraryTime) += Clock::now() - t0;
            if (!ok)
                return state.SkipWithError("operation failed");
        }
        oursFirst = !oursFirst;
    }
    const double ops = static_cast<double>(state.iterations());
    const double o = std::chrono::duration<double, std::milli>(oursTime).count();
    const double l = std::chrono::duration<double, std::milli>(libraryTime).count();
    state.counters["ours_ms"] = o / ops;
    state.counters["openssl_ms"] = l / ops;
    state.counters["ours_MBps"] = o > 0 ? ops * kMiB / 1e3 / o : 0;
    state.counters["openssl_MBps"] = l > 0 ? ops * kMiB / 1e3 / l : 0;
    state.counters["ratio"] = o > 0 ? l / o : 0;
    state.SetBytesProcessed(static_cast<int64_t>(ops) * static_cast<int64_t>(kMiB) * 2);
}

void BM_Des3CbcEncrypt1MiB(benchmark::State& state) { Alternate(state, true); }
void BM_Des3CbcDecrypt1MiB(benchmark::State& state) { Alternate(state, false); }

BENCHMARK(BM_Des3CbcEncrypt1MiB)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Des3CbcDecrypt1MiB)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
