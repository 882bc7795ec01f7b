/*
 * Runs the platform layer against the real operating system: mutexes, threads, clocks, process
 * identity, library loading, random bytes, shared memory and file locks. The tests share no
 * objects; those that create shared memory take a fresh name and unlink it at the end. Where a
 * second owner is needed, a thread receives pointers to objects on the test's stack, so it must be
 * joined before the test returns. The file-lock test forks instead, and its child reports through
 * its exit code.
 */
#include "platform/platform.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <regex>
#include <string>

namespace {

// The process id keeps parallel runs apart and the tick count keeps calls within one process
// apart. The leading slash is the form POSIX gives shared memory names.
std::string UniqueName(const char* tag)
{
    return "/talvo-test-" + std::string(tag) + "-" + std::to_string(getpid()) + "-" +
           std::to_string(plat::MonotonicTicks());
}

TEST(PlatformMutex, IsRecursiveAndExcludesOtherThreads)
{
    plat::RecursiveMutex m;
    ASSERT_TRUE(m.Lock());
    ASSERT_TRUE(m.TryLock());  // the owner may take it again

    // -1 means the thread stored nothing, which a plain 0 for a timed-out lock could not be told
    // from.
    std::atomic<int> got{-1};
    plat::Thread t;
    struct Ctx { plat::RecursiveMutex* m; std::atomic<int>* got; } ctx{&m, &got};
    ASSERT_TRUE(t.Start([](void* p) {
        auto* c = static_cast<Ctx*>(p);
        c->got->store(c->m->TryLockFor(50) ? 1 : 0);
    }, &ctx));
    ASSERT_TRUE(t.Join());
    EXPECT_EQ(got.load(), 0);  // held twice by us: the other thread times out

    // One Unlock for Lock and one for TryLock. After a single one the mutex would still be held
    // and the second thread would time out again.
    m.Unlock();
    m.Unlock();
    ASSERT_TRUE(t.Start([](void* p) {
        auto* c = static_cast<Ctx*>(p);
        const bool ok = c->m->TryLockFor(1000);
        c->got->store(ok ? 1 : 0);
        if (ok)
            c->m->Unlock();
    }, &ctx));
    ASSERT_TRUE(t.Join());
    EXPECT_EQ(got.load(), 1);
}

// A thread that ends while holding the mutex (twice, as a nested call
// would) does not leave it held for good: the next taker gets it, once.
TEST(PlatformMutex, OwnerThatDiedHoldingItHandsItOn)
{
    plat::RecursiveMutex m;
    plat::Thread t;
    ASSERT_TRUE(t.Start([](void* p) {
        auto* mutex = static_cast<plat::RecursiveMutex*>(p);
        // The second Lock runs only if the first succeeded; the thread then ends without any
        // Unlock.
        if (mutex->Lock())
            (void)mutex->Lock();
    }, &m));
    ASSERT_TRUE(t.Join());

    // The time limit turns a mutex left held into a failed test instead of a hang.
    ASSERT_TRUE(m.TryLockFor(1000));
    m.Unlock();
    // Consistent again: it is free now and behaves as any mutex.
    std::atomic<int> got{-1};
    // Another thread has to try: this one could retake a recursive mutex even if its single Unlock
    // had not freed it, for example because the dead owner's count of two had carried over.
    struct Ctx { plat::RecursiveMutex* m; std::atomic<int>* got; } ctx{&m, &got};
    ASSERT_TRUE(t.Start([](void* p) {
        auto* c = static_cast<Ctx*>(p);
        const bool ok = c->m->Lock();
        c->got->store(ok ? 1 : 0);
        if (ok)
            c->m->Unlock();
    }, &ctx));
    ASSERT_TRUE(t.Join());
    EXPECT_EQ(got.load(), 1);
}

TEST(PlatformThread, TimedJoinReportsARunningThread)
{
    std::atomic<bool> stop{false};
    plat::Thread t;
    ASSERT_TRUE(t.Start([](void* p) {
        while (!static_cast<std::atomic<bool>*>(p)->load())
            plat::SleepMs(1);
    }, &stop));
    // The thread spins until stop is set, so this join must time out, and it must leave the thread
    // joinable for the second attempt.
    EXPECT_FALSE(t.JoinFor(30));
    EXPECT_TRUE(t.Running());
    stop = true;
    EXPECT_TRUE(t.JoinFor(5000));
    EXPECT_FALSE(t.Running());
}

TEST(PlatformTime, FileTimeMatchesTheSystemClock)
{
    const uint64_t ft = plat::UtcFileTime();
    // File time counts 100-ns ticks since 1601, so 10,000,000 make a second, and 11,644,473,600
    // seconds lie between 1601 and 1970. A file time of 116444736000000000 gives Unix second 0.
    const uint64_t unixSeconds = ft / 10000000ULL - 11644473600ULL;
    const auto now = static_cast<uint64_t>(std::time(nullptr));
    // The two clocks are read one after the other and cut to whole seconds, so the result may lie
    // from two seconds before now to one after.
    EXPECT_LE(unixSeconds, now + 1);
    EXPECT_GE(unixSeconds + 2, now);

    const int64_t a = plat::MonotonicTicks();
    plat::SleepMs(5);
    const int64_t b = plat::MonotonicTicks();
    EXPECT_GE(b - a, 40000);  // at least 4 ms in 100-ns ticks
}

TEST(PlatformProcess, IdentityAndModules)
{
    EXPECT_EQ(plat::ProcessId(), static_cast<uint32_t>(getpid()));
    EXPECT_NE(plat::ThreadId(), 0u);
    // This depends on the name of the test binary; renaming the target means changing it here.
    EXPECT_EQ(plat::ExecutableBaseName(), "platform_test");
    // The address of a platform function resolves to the executable because the platform code is
    // linked into it. In a shared library it would give that library's path.
    EXPECT_EQ(plat::ModulePathOf(reinterpret_cast<const void*>(&plat::UtcFileTime)),
              plat::ExecutablePath());
    EXPECT_EQ(plat::DirectoryOf("/a/b/c.so"), "/a/b");
    // A bare file name has an empty directory, not ".".
    EXPECT_EQ(plat::DirectoryOf("c.so"), "");

    plat::DynLib lib;
    EXPECT_FALSE(lib.Load("/nonexistent/libnothing.so"));
    EXPECT_FALSE(lib.LastError().empty());
    ASSERT_TRUE(lib.Load("libc.so.6"));
    EXPECT_NE(lib.Symbol("getpid"), nullptr);
    EXPECT_EQ(lib.Symbol("no_such_symbol_here"), nullptr);
}

TEST(PlatformMisc, UuidAndSecureZero)
{
    // The third group must begin with 4, the version, and the fourth with 8, 9, a or b, the
    // variant. Upper-case digits do not match.
    const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    const std::string a = plat::MakeUuidV4();
    EXPECT_TRUE(std::regex_match(a, form)) << a;
    EXPECT_NE(a, plat::MakeUuidV4());

    unsigned char buf[16];
    // Random content first, so that the zeros found below are the work of SecureZero.
    ASSERT_TRUE(plat::OsRandomBytes(buf, sizeof buf));
    plat::SecureZero(buf, sizeof buf);
    for (unsigned char c : buf)
        EXPECT_EQ(c, 0);
}

TEST(PlatformSharedMemory, CreateIsExclusiveAndOpenChecksTheObject)
{
    const std::string name = UniqueName("shm");
    plat::SharedMemory a;
    ASSERT_EQ(a.Create(name, 8192), plat::SharedMemory::Result::Ok);
    ASSERT_TRUE(a.Reserve(0, 4096));
    static_cast<unsigned char*>(a.Data())[100] = 0x5A;

    plat::SharedMemory b;
    EXPECT_EQ(b.Create(name, 8192), plat::SharedMemory::Result::Exists);
    // The failed Create and this refused Open leave b usable for the matching Open that follows.
    EXPECT_EQ(b.Open(name, 4096), plat::SharedMemory::Result::Refused);  // wrong size
    ASSERT_EQ(b.Open(name, 8192), plat::SharedMemory::Result::Ok);
    EXPECT_EQ(static_cast<unsigned char*>(b.Data())[100], 0x5A);  // same memory, not cleared

    struct stat st{};
    ASSERT_EQ(fstat(a.Fd(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // b opened the object by this name and size a moment ago, so the mode is all that can make c's
    // attempt fail.
    ASSERT_EQ(fchmod(a.Fd(), 0644), 0);
    plat::SharedMemory c;
    EXPECT_EQ(c.Open(name, 8192), plat::SharedMemory::Result::Refused);  // group/other bits

    EXPECT_TRUE(plat::SharedMemory::Unlink(name));
    EXPECT_EQ(c.Open(name, 0), plat::SharedMemory::Result::NotFound);
}

// A new object takes no pages; Reserve backs exactly the ranges asked for,
// inside the object only, and never changes its size.
TEST(PlatformSharedMemory, CreatedObjectIsSparseUntilReserved)
{
    const std::string name = UniqueName("sparse");
    constexpr size_t kSize = 64 * 4096;
    plat::SharedMemory m;
    ASSERT_EQ(m.Create(name, kSize), plat::SharedMemory::Result::Ok);
    // st_blocks counts units of 512 bytes. The size is checked on every call as well, so a Reserve
    // that grew the object would be noticed.
    auto taken = [&] {
        struct stat st{};
        EXPECT_EQ(fstat(m.Fd(), &st), 0);
        EXPECT_EQ(static_cast<size_t>(st.st_size), kSize);
        return static_cast<size_t>(st.st_blocks) * 512;
    };
    EXPECT_EQ(taken(), 0u);
    ASSERT_TRUE(m.Reserve(4096, 8192));
    EXPECT_EQ(taken(), 8192u);
    // The range covers pages 0 to 2, of which 1 and 2 are backed, so the total grows by one page,
    // from 8192 to 12288.
    ASSERT_TRUE(m.Reserve(0, 3 * 4096));  // overlaps what is backed already
    EXPECT_EQ(taken(), 3 * 4096u);
    // The first half of this range lies inside the object, yet nothing of it gets backed: the
    // total below is still three pages.
    EXPECT_FALSE(m.Reserve(kSize - 4096, 8192));  // past the end
    EXPECT_FALSE(m.Reserve(kSize + 4096, 1));
    // An empty range that starts exactly at the end is still inside.
    EXPECT_TRUE(m.Reserve(kSize, 0));
    EXPECT_EQ(taken(), 3 * 4096u);
    static_cast<unsigned char*>(m.Data())[2 * 4096] = 1;
    EXPECT_TRUE(plat::SharedMemory::Unlink(name));
}

TEST(PlatformFileLock, SharedAndExclusiveAcrossProcesses)
{
    const std::string name = UniqueName("lock");
    plat::SharedMemory a;
    ASSERT_EQ(a.Create(name, 4096), plat::SharedMemory::Result::Ok);
    // Taken before the fork, so the child finds the lock in place whenever it runs.
    ASSERT_TRUE(plat::FileLock(a.Fd(), plat::LockKind::Shared));

    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child opens the object by name to have an open file of its own to lock. It leaves
    // through _exit, which skips the exit handlers inherited from the test run, and its codes 10,
    // 11 and 12 tell the parent which step failed.
    if (pid == 0) {
        plat::SharedMemory b;
        if (b.Open(name, 4096) != plat::SharedMemory::Result::Ok)
            _exit(10);
        if (!plat::FileTryLock(b.Fd(), plat::LockKind::Shared))
            _exit(11);  // shared locks coexist
        plat::FileUnlock(b.Fd());
        if (plat::FileTryLock(b.Fd(), plat::LockKind::Exclusive))
            _exit(12);  // the parent still holds a shared lock
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    plat::FileUnlock(a.Fd());
    EXPECT_TRUE(plat::FileTryLock(a.Fd(), plat::LockKind::Exclusive));
    plat::SharedMemory::Unlink(name);
}

}  // namespace
