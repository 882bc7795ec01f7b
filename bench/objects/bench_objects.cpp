// Listing and reading every token object, as a search of the object store
// does it: PKLib_FindObjects, then PKLib_ReadObject of each handle, all
// inside the slot's device bracket held for the whole call. Two simulated
// tokens, one of 100 and one of 500 objects of every class:
//
//   per 100 objects  8 containers x 2 key specs x (public key, private key,
//                    certificate), 2 stand-alone certificates, 20 public
//                    and 20 private data objects, 10 secret keys
#include "pklib/source/pklib_new.h"
#include "pklib/source/pklib_object.h"
#include "pklib/source/pklib_token.h"
#include "tests/objects/objects_lists.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>

namespace {

using objtest::Bytes;
using objtest::List;

uint32_t Create(uint32_t slot, uint32_t cls, const List& l)
{
    // The descriptor borrows the list's buffer instead of copying it. Callers pass temporaries,
    // which live until the full call expression ends, so the pointer holds for the whole library
    // call.
    PklibObjectDesc desc{cls, l.data(), l.size()};
    uint32_t h = 0;
    return PKLib_CreateObject(slot, &h, &desc);
}

bool Populate(uint32_t slot, uint32_t objects)
{
    // The mix scales in whole hundreds, and the total must come out exact because FindAll compares
    // it with the benchmark's argument. For 500, unit is 5: 40 containers x 2 specs x 3 objects =
    // 240, plus 10 certificates, 200 data objects and 50 secret keys.
    const uint32_t unit = objects / 100;
    EVP_PKEY* key = objtest::TestKey();
    const Bytes der = objtest::MakeCert(key, "Bench");
    for (uint32_t c = 0; c < 8 * unit; ++c) {
        // The names tie a container's objects together: container 0 gets C0RSAKey1 and C0Cert1 for
        // the first spec, C0RSAKey2 and C0Cert2 for the second.
        const std::string name = std::string("C").append(std::to_string(c));
        for (const char* spec : {"1", "2"}) {
            if (Create(slot, CKO_PUBLIC_KEY, objtest::PubKeyList(name + "RSAKey" + spec, key)) != 0 ||
                Create(slot, CKO_PRIVATE_KEY, objtest::PriKeyList(name + "RSAKey" + spec, key)) != 0 ||
                Create(slot, CKO_CERTIFICATE, objtest::CertList(name + "Cert" + spec, der)) != 0)
                return false;
        }
    }
    for (uint32_t i = 0; i < 2 * unit; ++i)
        if (Create(slot, CKO_CERTIFICATE, objtest::CertList("S" + std::to_string(i) + "Cert0", der)) != 0)
            return false;
    for (uint32_t i = 0; i < 20 * unit; ++i)
        if (Create(slot, CKO_DATA, objtest::DataList("public " + std::to_string(i), false)) != 0 ||
            Create(slot, CKO_DATA, objtest::DataList("private " + std::to_string(i), true)) != 0)
            return false;
    for (uint32_t i = 0; i < 10 * unit; ++i)
        if (Create(slot, CKO_SECRET_KEY, objtest::SecretList("secret " + std::to_string(i), Bytes(24, 1))) != 0)
            return false;
    return true;
}

uint32_t Getter(DeviceFunctionList* table)
{
    // Static, so the library stays loaded after the call returns and the function pointers put in
    // the table remain valid. A failed load is tried again on the next call.
    static plat::DynLib lib;
    if (!lib.Loaded() && !lib.Load(simtest::SimLibraryPath()))
        return PKLIB_FAILURE;
    auto getter = reinterpret_cast<PFN_DevGetFunctionList>(lib.Symbol(kDevGetterName));
    return getter != nullptr ? getter(table) : PKLIB_FAILURE;
}

struct Env {
    simtest::SimDir dir;
    bool ok = false;
    // Each early return leaves ok false, which the benchmarks test before they touch a slot. The
    // getter is installed and both tokens are created before PKLib_Initialize runs.
    Env()
    {
        PKLib_SetDeviceGetterForTests(Getter);
        if (simtest::RunSim({"create", "1"}) != 0 || simtest::RunSim({"create", "2"}) != 0 ||
            PKLib_Initialize() != 0)
            return;
        for (uint32_t slot : {1u, 2u}) {
            // The login comes first because Populate also creates private keys and private data
            // objects.
            if (PKLib_Login(slot, reinterpret_cast<const uint8_t*>(simtest::kUserPin),
                            static_cast<uint8_t>(std::strlen(simtest::kUserPin)), CKU_USER) != 0 ||
                !Populate(slot, slot == 1 ? 100 : 500)) {
                std::fprintf(stderr, "set-up of slot %u failed\n", slot);
                return;
            }
        }
        ok = true;
    }
    // The body runs before the members are destroyed, so the library is finalised while dir still
    // exists.
    ~Env() { PKLib_Finalize(); }
};

Env& TheEnv()
{
    // Built once, on first use. Run asks for it ahead of its loop, so creating the 600 objects is
    // never timed.
    static Env env;
    return env;
}

uint32_t SlotOf(int64_t objects) { return objects == 100 ? 1 : 2; }

// The whole pass of one search, the outer bracket held as the Cryptoki
// layer holds it for a call.
template <typename Pass>
void Run(benchmark::State& state, Pass pass)
{
    if (!TheEnv().ok) {
        state.SkipWithError("set-up failed");
        return;
    }
    const uint32_t slot = SlotOf(state.range(0));
    PKLib_LockSlot(static_cast<uint16_t>(slot), 0);
    // Both buffers are allocated once, outside the timed loop; 1024 handles leave room for the
    // larger token's 500.
    std::vector<uint32_t> handles(1024);
    std::vector<uint8_t> list(32768);
    for (auto _ : state) {
        if (!pass(slot, handles, list)) {
            state.SkipWithError("pass failed");
            // Leaves the loop rather than the function, so that the slot is still unlocked below.
            break;
        }
    }
    PKLib_UnlockSlot(static_cast<uint16_t>(slot));
    // An inverted rate gives time per object: 10 passes over 500 objects in 0.05 s are 5000
    // objects, hence 10 microseconds each.
    state.counters["per_object"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * static_cast<double>(state.range(0)),
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

bool FindAll(uint32_t slot, std::vector<uint32_t>& handles, uint32_t expected)
{
    // Goes in as the room in handles and comes back as the number found. A missing or surplus
    // object fails the pass, so a short listing can't pass for a fast one.
    uint32_t count = static_cast<uint32_t>(handles.size());
    return PKLib_FindObjects(slot, handles.data(), &count, 0xFFFFFFFF, 0) == 0 && count == expected;
}

void BM_FindObjects(benchmark::State& state)
{
    const uint32_t n = static_cast<uint32_t>(state.range(0));
    Run(state, [n](uint32_t slot, std::vector<uint32_t>& handles, std::vector<uint8_t>&) {
        return FindAll(slot, handles, n);
    });
}

void BM_ReadObjects(benchmark::State& state)
{
    const uint32_t n = static_cast<uint32_t>(state.range(0));
    std::vector<uint32_t> found(1024);
    // The search happens before timing starts, so only the reads are measured. After an error here
    // Run's loop makes no iterations, and a failed set-up is left for Run to report.
    if (TheEnv().ok && !FindAll(SlotOf(n), found, n))
        state.SkipWithError("find failed");
    Run(state, [n, &found](uint32_t slot, std::vector<uint32_t>&, std::vector<uint8_t>& list) {
        for (uint32_t i = 0; i < n; ++i) {
            uint32_t length = static_cast<uint32_t>(list.size());
            if (PKLib_ReadObject(slot, found[i], list.data(), &length) != 0)
                return false;
        }
        return true;
    });
}

void BM_FindAndReadAll(benchmark::State& state)
{
    const uint32_t n = static_cast<uint32_t>(state.range(0));
    Run(state, [n](uint32_t slot, std::vector<uint32_t>& handles, std::vector<uint8_t>& list) {
        if (!FindAll(slot, handles, n))
            return false;
        for (uint32_t i = 0; i < n; ++i) {
            // Set afresh for each object, since the call gets its address and a smaller size
            // written back would limit the next read.
            uint32_t length = static_cast<uint32_t>(list.size());
            if (PKLib_ReadObject(slot, handles[i], list.data(), &length) != 0)
                return false;
        }
        return true;
    });
}

// The arguments must match the populated totals: SlotOf sends anything but 100 to slot 2, where
// FindAll accepts only 500.
BENCHMARK(BM_FindObjects)->ArgName("objects")->Arg(100)->Arg(500)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadObjects)->ArgName("objects")->Arg(100)->Arg(500)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FindAndReadAll)->ArgName("objects")->Arg(100)->Arg(500)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
