// ns per call of C_GetInfo (library mutex only) and C_GetSessionInfo (mutex
// and device bracket) through the function list of build/TalvoPkcs.so with a
// simulated token, each writing its two trace records into the ring that a
// reader thread drains; the same calls on SoftHSMv2 (a throwaway token, no
// traces) in the same run; and the cost of two trace records alone. The
// module reads no setting, so its records go to the user's own ring, and
// that is the ring drained here (a viewer following it meanwhile misses
// what this drainer takes).
//
//   build/bench/core_bench   (or from build/: bench/core_bench)
#include "bench/ring_drainer.h"
#include "logger/source/Log.h"
#include "logger/source/WinLogger.h"
#include "pklib/source/pklib_device.h"

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <p11-kit/pkcs11.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>


namespace {

namespace fs = std::filesystem;

struct Module {
    void* handle = nullptr;
    CK_FUNCTION_LIST* f = nullptr;
    CK_SESSION_HANDLE session = 0;
};

Module g_talvo;
Module g_softhsm;
RingDrainer* g_drainer = nullptr;
std::string g_work;

bool Load(Module& m, const std::string& path)
{
    m.handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (m.handle == nullptr) {
        std::fprintf(stderr, "cannot load %s: %s\n", path.c_str(), dlerror());
        return false;
    }
    auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(m.handle, "C_GetFunctionList"));
    if (get == nullptr || get(&m.f) != CKR_OK || m.f->C_Initialize(nullptr) != CKR_OK)
        return false;
    CK_SLOT_ID slots[8];
    CK_ULONG count = 8;
    if (m.f->C_GetSlotList(CK_TRUE, slots, &count) != CKR_OK || count == 0)
        return false;
    return m.f->C_OpenSession(slots[0], CKF_SERIAL_SESSION, nullptr, nullptr, &m.session) ==
           CKR_OK;
}

int Shell(const std::string& command) { return std::system(command.c_str()); }

bool SetUp()
{
    char tmpl[] = "/tmp/talvo-core-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        return false;
    g_work = tmpl;
    const std::string build = TALVO_BUILD_DIR;
    setenv("TALVO_SIM_DIR", (g_work + "/sim").c_str(), 1);

    g_drainer = new RingDrainer();
    if (!g_drainer->Running()) {
        std::fprintf(stderr, "core_bench: no private trace ring to drain\n");
        return false;
    }

    if (Shell(build + "/talvo-sim create 1 --label bench >/dev/null") != 0)
        return false;
    if (!Load(g_talvo, build + "/TalvoPkcs.so"))
        return false;

    fs::create_directories(g_work + "/softhsm");
    std::ofstream(g_work + "/softhsm2.conf")
        << "directories.tokendir = " << g_work << "/softhsm\nobjectstore.backend = file\n"
        << "log.level = ERROR\n";
    setenv("SOFTHSM2_CONF", (g_work + "/softhsm2.conf").c_str(), 1);
    if (Shell("softhsm2-util --init-token --free --label bench --so-pin 12345678 --pin 12345678"
              " >/dev/null") != 0)
        return false;
    return Load(g_softhsm, "/usr/lib/softhsm/libsofthsm2.so");
}

void TearDown()
{
    for (Module* m : {&g_talvo, &g_softhsm})
        if (m->f != nullptr)
            m->f->C_Finalize(nullptr);
    delete g_drainer;
    g_drainer = nullptr;
    std::error_code ec;
    fs::remove_all(g_work, ec);
}

void GetInfo(benchmark::State& state, Module* m)
{
    CK_INFO info;
    for (auto _ : state) {
        if (m->f->C_GetInfo(&info) != CKR_OK)
            state.SkipWithError("C_GetInfo failed");
        benchmark::DoNotOptimize(info);
    }
}

void GetSessionInfo(benchmark::State& state, Module* m)
{
    CK_SESSION_INFO info;
    for (auto _ : state) {
        if (m->f->C_GetSessionInfo(m->session, &info) != CKR_OK)
            state.SkipWithError("C_GetSessionInfo failed");
        benchmark::DoNotOptimize(info);
    }
}

// The simulated token's own device bracket (lock and unlock of slot 1),
// which C_GetSessionInfo takes once per call: the device's share of it.
void SimDeviceBracket(benchmark::State& state)
{
    static DeviceFunctionList table{};
    if (table.LockDevice == nullptr) {
        void* sim = dlopen((std::string(TALVO_BUILD_DIR) + "/TalvoAPI_vurn.so").c_str(),
                           RTLD_NOW | RTLD_LOCAL);
        auto get = sim != nullptr ? reinterpret_cast<PFN_DevGetFunctionList>(
                                        dlsym(sim, kDevGetterName))
                                  : nullptr;
        table.word1 = 1;
        table.word2 = 2;
        if (get == nullptr || get(&table) != 0 || table.LockDevice == nullptr) {
            state.SkipWithError("simulated token not loaded");
            return;
        }
    }
    for (auto _ : state) {
        uint8_t locked = 0;
        if (table.LockDevice(1, &locked) != 0 || table.UnlockDevice(1, 1) != 0)
            state.SkipWithError("device bracket failed");
    }
}

// The two records a call writes, alone, into the same ring.
void TwoTraceRecords(benchmark::State& state)
{
    for (auto _ : state) {
        TRACE(LOG_INFO, "C_GetSessionInfo()->begin, [in]hSession: 0x%08X", 1u);
        TRACE(LOG_INFO, "%s()->end, [ret]rv: 0x%08X", "C_GetSessionInfo", 0u);
    }
}

}  // namespace

BENCHMARK_CAPTURE(GetInfo, talvo, &g_talvo);
BENCHMARK_CAPTURE(GetInfo, softhsm, &g_softhsm);
BENCHMARK_CAPTURE(GetSessionInfo, talvo, &g_talvo);
BENCHMARK_CAPTURE(GetSessionInfo, softhsm, &g_softhsm);
BENCHMARK(SimDeviceBracket);
BENCHMARK(TwoTraceRecords);

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (!SetUp()) {
        std::fprintf(stderr, "core_bench: set-up failed\n");
        TearDown();
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    TearDown();
    return 0;
}
