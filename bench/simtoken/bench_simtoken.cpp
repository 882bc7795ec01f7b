// Cost of the simulated token's reads, which the layers above repeat on
// every call, and of its raw RSA-2048 private operation against OpenSSL's
// own in the same run.
#include "tests/simtoken/sim_test_support.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace {

// One token for the whole run: a 1 KiB file, 256 files in all, a 2048-bit
// key, the user logged in.
struct Env {
    simtest::SimDir dir;
    DevHandle app = 0;
    DevHandle file = 0;
    DevHandle key = 0;
    simtest::Pkey pkey;
    bool ok = false;

    Env()
    {
        if (!simtest::BindSim() || simtest::RunSim({"create", "1"}) != 0 ||
            Dev_OpenApplication(1, simtest::kApp, &app) != 0 ||
            simtest::Verify(app, simtest::kUserPin, kDevPinUser) != 0)
            return;
        if (Dev_CreateFile(app, "bench-1k", 1024, 0, 0, 0) != 0 ||
            Dev_OpenFile(app, "bench-1k", &file) != 0)
            return;
        // With "CSPInfo.bin" and "bench-1k": 256 files.
        for (int i = 0; i < 254; ++i) {
            char name[64];
            std::snprintf(name, sizeof(name), "D34C78B7-AAE7-4078-A546-F8F62215E1F1-%08X", i);
            if (Dev_CreateFile(app, name, 16, 0, 0, 0) != 0)
                return;
        }
        pkey = simtest::GenerateRsaKey(2048);
        const std::vector<uint8_t> blob = simtest::PrivateBlob(pkey.get());
        DevHandle c = 0;
        if (Dev_CreateContainer(app, "bench") != 0 || Dev_OpenContainer(app, "bench", &c) != 0 ||
            Dev_ImportPrivateKey(c, 2, blob.data(), static_cast<uint32_t>(blob.size())) != 0 ||
            Dev_GetKeyHandle(c, 2, false, &key) != 0)
            return;
        Dev_CloseHandle(c);
        ok = true;
    }
};

Env& TheEnv()
{
    static Env env;
    return env;
}

// The layers above call each operation inside their own held bracket.
template <typename Op>
void InBracket(benchmark::State& state, bool held, const Op& op)
{
    if (!TheEnv().ok) {
        state.SkipWithError("set-up failed");
        return;
    }
    uint8_t locked = 0;
    if (held)
        Dev_LockDevice(1, &locked);
    for (auto _ : state) {
        if (op() != 0) {
            state.SkipWithError("operation failed");
            break;
        }
    }
    if (held)
        Dev_UnlockDevice(1, 1);
}

void BM_ReadFile1KiB(benchmark::State& state)
{
    uint8_t buf[1024];
    InBracket(state, state.range(0) != 0, [&] { return Dev_ReadFile(TheEnv().file, buf, 0, 1024); });
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1024);
}
BENCHMARK(BM_ReadFile1KiB)->ArgName("held")->Arg(1)->Arg(0);

void BM_EnumFiles256(benchmark::State& state)
{
    std::vector<char> buf(kDevNameListRoom);
    InBracket(state, state.range(0) != 0, [&] {
        uint32_t len = kDevNameListRoom;
        return Dev_EnumFiles(TheEnv().app, buf.data(), &len);
    });
}
BENCHMARK(BM_EnumFiles256)->ArgName("held")->Arg(1)->Arg(0);

// The slot list and one slot's device information, as C_GetSlotList asks
// for them: outside any bracket, nothing changed since the last call.
void BM_EnumSlots(benchmark::State& state)
{
    uint32_t ids[kDevMaxSlots];
    InBracket(state, false, [&] {
        uint32_t count = kDevMaxSlots;
        return Dev_EnumSlots(ids, &count);
    });
}
BENCHMARK(BM_EnumSlots);

void BM_GetDeviceInfo(benchmark::State& state)
{
    DeviceInfo info{};
    InBracket(state, false, [&] { return Dev_GetDeviceInfo(1, &info); });
}
BENCHMARK(BM_GetDeviceInfo);

void BM_RsaRaw2048_Device(benchmark::State& state)
{
    std::vector<uint8_t> in(256, 0x3C), out(256);
    InBracket(state, true, [&] {
        uint32_t n = 256;
        return Dev_Decrypt(TheEnv().key, in.data(), 256, out.data(), &n, 0);
    });
}
BENCHMARK(BM_RsaRaw2048_Device)->Unit(benchmark::kMicrosecond);

void BM_RsaRaw2048_OpenSsl(benchmark::State& state)
{
    if (!TheEnv().ok) {
        state.SkipWithError("set-up failed");
        return;
    }
    simtest::PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, TheEnv().pkey.get(), nullptr));
    EVP_PKEY_decrypt_init(ctx.get());
    EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING);
    std::vector<uint8_t> in(256, 0x3C), out(256);
    for (auto _ : state) {
        size_t n = out.size();
        if (EVP_PKEY_decrypt(ctx.get(), out.data(), &n, in.data(), in.size()) != 1) {
            state.SkipWithError("OpenSSL failed");
            break;
        }
    }
}
BENCHMARK(BM_RsaRaw2048_OpenSsl)->Unit(benchmark::kMicrosecond);

// Both operations alternately in one loop, so that load from elsewhere on
// the machine falls on both alike; reports the mean of each and their ratio.
void BM_RsaRaw2048_Ratio(benchmark::State& state)
{
    if (!TheEnv().ok) {
        state.SkipWithError("set-up failed");
        return;
    }
    simtest::PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, TheEnv().pkey.get(), nullptr));
    EVP_PKEY_decrypt_init(ctx.get());
    EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING);
    std::vector<uint8_t> in(256, 0x3C), out(256);
    uint8_t locked = 0;
    Dev_LockDevice(1, &locked);
    using Clock = std::chrono::steady_clock;
    Clock::duration device{}, openssl{};
    for (auto _ : state) {
        const auto t0 = Clock::now();
        uint32_t n = 256;
        const uint32_t rc = Dev_Decrypt(TheEnv().key, in.data(), 256, out.data(), &n, 0);
        const auto t1 = Clock::now();
        size_t m = out.size();
        const int ok = EVP_PKEY_decrypt(ctx.get(), out.data(), &m, in.data(), in.size());
        const auto t2 = Clock::now();
        if (rc != 0 || ok != 1) {
            state.SkipWithError("operation failed");
            break;
        }
        device += t1 - t0;
        openssl += t2 - t1;
    }
    Dev_UnlockDevice(1, 1);
    const double d = std::chrono::duration<double, std::micro>(device).count();
    const double o = std::chrono::duration<double, std::micro>(openssl).count();
    const double iters = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.counters["device_us"] = d / iters;
    state.counters["openssl_us"] = o / iters;
    state.counters["ratio"] = o > 0 ? d / o : 0;
}
BENCHMARK(BM_RsaRaw2048_Ratio)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
