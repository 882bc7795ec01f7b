// The shared trace ring over private ring names: attach and detach, the
// queue's edge cases, and writers in several processes and threads.
#include "logger/source/KernelObjectName.h"
#include "logger/source/LockfreeArrayQueue.h"
#include "logger/source/RingBacking.h"
#include "logger/source/TraceReader.h"
#include "logger/source/VxShmLogger.h"
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

LogRecord Numbered(uint32_t n, const char* text = "")
{
    LogRecord r;
    std::memset(&r, 0, sizeof r);
    BuildLogRecord(r, 1, "tests/logger/ring_test.cpp", n, text);
    return r;
}

bool Exists(const std::string& shmName)
{
    const int fd = shm_open(shmName.c_str(), O_RDONLY, 0);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

uint32_t Word(uint32_t& w) { return HeaderWord(w).load(); }

// A fresh private ring name per test; whatever a test leaves is removed.
class RingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string tag = "talvo-ringtest-" + std::to_string(getpid()) + "-" +
                                ::testing::UnitTest::GetInstance()->current_test_info()->name();
        m_names = TraceRingNamesFor(tag.c_str());
        shm_unlink(m_names.ring.c_str());
        shm_unlink(m_names.lock.c_str());
    }
    void TearDown() override
    {
        shm_unlink(m_names.ring.c_str());
        shm_unlink(m_names.lock.c_str());
    }
    // Attaches w; skips the test when /dev/shm cannot take one more ring.
    void AttachOrSkip(CVxShmLogger& w)
    {
        if (w.Attach())
            return;
        if (!RoomForRing())
            GTEST_SKIP() << "no room for a " << kRingMappingSize << "-byte ring in /dev/shm";
        FAIL() << "attach failed";
    }
    bool RoomForRing()
    {
        const std::string probe = m_names.ring + "-probe";
        plat::SharedMemory m;
        const bool room = m.Create(probe, kRingMappingSize) != plat::SharedMemory::Result::NoSpace;
        plat::SharedMemory::Unlink(probe);
        return room;
    }
    ShmRingHeader& Header(CVxShmLogger& w) { return *w.Queue()->Header(); }

    TraceRingNames m_names;
};

TEST_F(RingTest, PrivateObjectsAndLastDetachRemovesThem)
{
    CVxShmLogger a(m_names);
    CVxShmLogger b(m_names);
    AttachOrSkip(a);
    EXPECT_TRUE(a.CreatedRing());
    ASSERT_TRUE(b.Attach());
    EXPECT_FALSE(b.CreatedRing());

    const int fd = shm_open(m_names.ring.c_str(), O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    struct stat st{};
    ASSERT_EQ(fstat(fd, &st), 0);
    close(fd);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), kRingMappingSize);
    EXPECT_EQ(Word(Header(a).capacity), kRingCapacity);

    EXPECT_TRUE(a.Detach());
    EXPECT_FALSE(a.Detach());
    EXPECT_TRUE(Exists(m_names.ring));
    EXPECT_TRUE(b.Detach());
    EXPECT_FALSE(Exists(m_names.ring));
    EXPECT_FALSE(Exists(m_names.lock));
}

// Full at 32767 records; with nobody reading, the next write throws away
// the oldest 4096 and is stored; a reader then gets everything in order.
// Run from several start indices, the last ones wrapping past 2^32.
TEST_F(RingTest, FillDiscardAndDrainAcrossIndexWrap)
{
    CVxShmLogger w(m_names);
    AttachOrSkip(w);
    CTraceReader reader(m_names);
    ASSERT_EQ(reader.Open(CTraceReader::OpenMode::Existing), 0u);
    ShmRingHeader& h = Header(w);
    CLockfreeArrayQueue& q = *w.Queue();
    const LogRecord last = Numbered(0xFFFFFFFF, "the newest");

    for (const uint32_t start : {0u, 0xFFFF0000u + 5u, 0xFFFFFFFFu - 100u}) {
        SCOPED_TRACE(::testing::Message() << "start index 0x" << std::hex << start);
        for (uint32_t* word : {&h.reserve, &h.read, &h.commit})
            HeaderWord(*word).store(start);
        HeaderWord(h.readers).store(0);  // nobody reading for now

        for (uint32_t i = 0; i < kRingCapacity - 1; ++i) {
            const LogRecord r = Numbered(i);
            ASSERT_EQ(q.Push(&r), CLockfreeArrayQueue::kStored) << i;
        }
        const LogRecord extra = Numbered(1);
        EXPECT_EQ(q.Push(&extra), CLockfreeArrayQueue::kFull);
        EXPECT_EQ(Word(h.commit), start + kRingCapacity - 1);

        ASSERT_TRUE(w.Write(&last));
        EXPECT_EQ(Word(h.read), start + kDiscardBatch);
        EXPECT_EQ(Word(h.commit), start + kRingCapacity);
        EXPECT_EQ(Word(h.reserve), start + kRingCapacity);

        std::vector<LogRecord> got;
        reader.Drain(got);
        ASSERT_EQ(got.size(), kRingCapacity - kDiscardBatch);
        for (uint32_t i = 0; i + 1 < got.size(); ++i)
            ASSERT_EQ(got[i].line, kDiscardBatch + i) << i;
        EXPECT_EQ(std::memcmp(&got.back(), &last, sizeof last), 0);
        EXPECT_EQ(reader.Pending(), 0u);
    }
}

// Objects under the ring's name that must not be used; each is left as found.
TEST_F(RingTest, RefusesRingThatIsNotOurs)
{
    struct Case {
        const char* what;
        size_t size;
        uint32_t sizeWord;
        uint32_t capacity;
        mode_t mode;
    } cases[] = {
        {"capacity word 0", kRingMappingSize, kRingMappingSize, 0, 0600},
        {"capacity word 16384", kRingMappingSize, kRingMappingSize, 16384, 0600},
        {"size word differs from the object", kRingMappingSize, kRingMappingSize - 4,
         kRingCapacity, 0600},
        {"object and size word too small", 8192, 8192, kRingCapacity, 0600},
        {"size word claims more than the object", 8192, kRingMappingSize, kRingCapacity, 0600},
        {"readable by others", kRingMappingSize, kRingMappingSize, kRingCapacity, 0644},
        {"writable by the group", kRingMappingSize, kRingMappingSize, kRingCapacity, 0620},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            plat::SharedMemory m;
            const auto made = m.Create(m_names.ring, c.size);
            if (made == plat::SharedMemory::Result::NoSpace)
                GTEST_SKIP() << "no room in /dev/shm";
            ASSERT_EQ(made, plat::SharedMemory::Result::Ok);
            ASSERT_TRUE(m.Reserve(0, 8));
            std::memcpy(m.Data(), &c.sizeWord, 4);
            std::memcpy(static_cast<uint8_t*>(m.Data()) + 4, &c.capacity, 4);
            ASSERT_EQ(fchmod(m.Fd(), c.mode), 0);
        }
        CVxShmLogger w(m_names);
        EXPECT_FALSE(w.Attach());
        const LogRecord r = Numbered(1);
        EXPECT_FALSE(w.Write(&r));
        CTraceReader reader(m_names);
        EXPECT_NE(reader.Open(CTraceReader::OpenMode::OpenOrCreate), 0u);

        plat::SharedMemory m;
        ASSERT_EQ(m.Open(m_names.ring, 0), c.mode == 0600 ? plat::SharedMemory::Result::Ok
                                                           : plat::SharedMemory::Result::Refused);
        if (c.mode == 0600) {
            uint32_t words[2];
            std::memcpy(words, m.Data(), sizeof words);
            EXPECT_EQ(words[0], c.sizeWord);
            EXPECT_EQ(words[1], c.capacity);
        }
        ASSERT_TRUE(plat::SharedMemory::Unlink(m_names.ring));
    }
}

TEST_F(RingTest, AttachingToExistingRingKeepsItsRecords)
{
    CVxShmLogger first(m_names);
    AttachOrSkip(first);
    for (uint32_t i = 0; i < 3; ++i) {
        const LogRecord r = Numbered(i);
        ASSERT_TRUE(first.Write(&r));
    }
    CVxShmLogger second(m_names);
    ASSERT_TRUE(second.Attach());
    EXPECT_FALSE(second.CreatedRing());
    const LogRecord r = Numbered(3);
    ASSERT_TRUE(second.Write(&r));

    CTraceReader reader(m_names);
    ASSERT_EQ(reader.Open(CTraceReader::OpenMode::Existing), 0u);
    std::vector<LogRecord> got;
    reader.Drain(got);
    ASSERT_EQ(got.size(), 4u);
    for (uint32_t i = 0; i < 4; ++i)
        EXPECT_EQ(got[i].line, i);
}

// ------------------------------------------------------------ stalled claims

// Claims slot `index` by hand, the way a writer in another process does:
// only while no other claim is pending.
void ClaimByHand(ShmRingHeader& h, uint32_t& index)
{
    for (;;) {
        uint32_t r = HeaderWord(h.reserve).load();
        if (HeaderWord(h.commit).load() == r && HeaderWord(h.reserve).compare_exchange_strong(r, r + 1)) {
            index = r;
            return;
        }
        std::this_thread::yield();
    }
}

// Fills a claimed slot and commits it by hand; false when someone moved the
// commit index past the claim meanwhile, i.e. took it over.
bool CommitByHand(CVxShmLogger& w, uint32_t index, const char* text)
{
    const LogRecord r = Numbered(index, text);
    std::memcpy(w.Queue()->Slot(index), &r, sizeof r);
    uint32_t expected = index;
    return HeaderWord(w.Queue()->Header()->commit).compare_exchange_strong(expected, index + 1);
}

// A claim whose writer died (reserve = commit + 1) is taken over, and not
// before it has stood still for the takeover's minimum time.
TEST_F(RingTest, DeadClaimantIsTakenOver)
{
    CVxShmLogger w(m_names);
    AttachOrSkip(w);
    ShmRingHeader& h = Header(w);
    const LogRecord a = Numbered(10, "before");
    ASSERT_TRUE(w.Write(&a));
    HeaderWord(h.reserve).fetch_add(1);  // claimed, never committed
    const int64_t since = plat::MonotonicTicks();
    const LogRecord b = Numbered(11, "after");
    ASSERT_TRUE(w.Write(&b));
    EXPECT_GE(plat::MonotonicTicks() - since, kStealMinTicks);
    EXPECT_EQ(Word(h.reserve), 3u);
    EXPECT_EQ(Word(h.commit), 3u);

    CTraceReader reader(m_names);
    ASSERT_EQ(reader.Open(CTraceReader::OpenMode::Existing), 0u);
    std::vector<LogRecord> got;
    reader.Drain(got);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_STREQ(got[0].text, "before");
    EXPECT_STREQ(got[2].text, "after");
}

// A writer descheduled for 20 ms keeps its claim: the waiting writer goes
// on waiting, and stores its record after the claim's. (Should the machine
// stall this test past the takeover's minimum time, a takeover is allowed.)
TEST_F(RingTest, ClaimHeldBrieflyIsNotTakenOver)
{
    CVxShmLogger w(m_names);
    AttachOrSkip(w);
    ShmRingHeader& h = Header(w);
    const LogRecord a = Numbered(0, "before");
    ASSERT_TRUE(w.Write(&a));

    uint32_t held = 0;
    ClaimByHand(h, held);
    const int64_t since = plat::MonotonicTicks();
    int pushed = -2;
    std::thread waiter([&] {
        const LogRecord r = Numbered(2, "waited");
        pushed = w.Queue()->Push(&r);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const bool kept = CommitByHand(w, held, "held");
    const int64_t heldFor = plat::MonotonicTicks() - since;
    waiter.join();
    EXPECT_EQ(pushed, CLockfreeArrayQueue::kStored);
    if (heldFor >= kStealMinTicks)
        GTEST_SKIP() << "the claim stood " << heldFor / 10000 << " ms: the machine stalled";
    ASSERT_TRUE(kept) << "taken over after " << heldFor / 10000 << " ms";

    CTraceReader reader(m_names);
    ASSERT_EQ(reader.Open(CTraceReader::OpenMode::Existing), 0u);
    std::vector<LogRecord> got;
    reader.Drain(got);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_STREQ(got[0].text, "before");
    EXPECT_STREQ(got[1].text, "held");
    EXPECT_STREQ(got[2].text, "waited");
}

// Claims held 60 ms each, one after the other, while another writer keeps
// pushing: the waiting writer sees a pending claim for far longer than the
// takeover's minimum, but never the same one, so none is taken over. Each
// claim that was taken over must have stood for at least the minimum.
TEST_F(RingTest, ClaimsThatKeepMovingAreNeverTakenOver)
{
    CVxShmLogger w(m_names);
    AttachOrSkip(w);
    ShmRingHeader& h = Header(w);
    std::atomic<bool> stop{false};
    int stored = 0;
    std::thread pusher([&] {
        for (uint32_t n = 0; !stop.load(); ++n) {
            const LogRecord r = Numbered(n, "pushed");
            if (w.Queue()->Push(&r) == CLockfreeArrayQueue::kStored)
                ++stored;
        }
    });
    constexpr int kClaims = 5;
    int kept = 0;
    for (int k = 0; k < kClaims; ++k) {
        uint32_t index = 0;
        ClaimByHand(h, index);
        const int64_t since = plat::MonotonicTicks();
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        const bool mine = CommitByHand(w, index, "held");
        const int64_t heldFor = plat::MonotonicTicks() - since;
        if (mine)
            ++kept;
        else
            EXPECT_GE(heldFor, kStealMinTicks) << "claim " << k << " taken over after "
                                               << heldFor / 10000 << " ms";
    }
    stop.store(true);
    pusher.join();
    EXPECT_EQ(Word(h.commit), Word(h.reserve));

    CTraceReader reader(m_names);
    ASSERT_EQ(reader.Open(CTraceReader::OpenMode::Existing), 0u);
    std::vector<LogRecord> got;
    reader.Drain(got);
    EXPECT_EQ(got.size(), static_cast<size_t>(stored + kClaims));
    int held = 0;
    uint32_t nextPushed = 0;
    for (const LogRecord& r : got) {
        if (std::string(r.text) == "held") {
            ++held;
        } else {
            ASSERT_STREQ(r.text, "pushed");
            EXPECT_GE(r.line, nextPushed);  // in order (pushes that found the ring full are missing)
            nextPushed = r.line + 1;
        }
    }
    EXPECT_EQ(held, kept);
}

// A full ring whose registered reader frees nothing: the write gives up
// after its bound, discards, clears the registration and is stored, whether
// the reader's progress counter stands still or keeps moving.
TEST_F(RingTest, ReaderThatNeverReadsCannotHoldWriterForever)
{
    CVxShmLogger w(m_names);
    AttachOrSkip(w);
    ShmRingHeader& h = Header(w);
    for (const bool counterMoves : {false, true}) {
        SCOPED_TRACE(counterMoves ? "progress counter moves" : "progress counter stands");
        for (uint32_t* word : {&h.reserve, &h.read, &h.commit})
            HeaderWord(*word).store(0);
        for (uint32_t i = 0; i < kRingCapacity - 1; ++i) {
            const LogRecord r = Numbered(i);
            ASSERT_EQ(w.Queue()->Push(&r), CLockfreeArrayQueue::kStored);
        }
        HeaderWord(h.readers).store(1);
        std::atomic<bool> stop{false};
        std::thread busy([&] {
            while (counterMoves && !stop.load()) {
                HeaderWord(h.progress).fetch_add(1);
                std::this_thread::yield();
            }
        });
        const LogRecord r = Numbered(99999);
        EXPECT_TRUE(w.Write(&r));
        stop.store(true);
        busy.join();
        EXPECT_EQ(Word(h.readers), 0u);
        EXPECT_EQ(Word(h.read), kDiscardBatch);
        EXPECT_EQ(Word(h.commit), kRingCapacity);
    }
}

// ------------------------------------------------------------ pages

uint64_t BytesTaken(const std::string& shmName)
{
    const int fd = shm_open(shmName.c_str(), O_RDONLY, 0);
    struct stat st{};
    const bool ok = fd >= 0 && fstat(fd, &st) == 0;
    if (fd >= 0)
        close(fd);
    return ok ? static_cast<uint64_t>(st.st_blocks) * 512 : ~0ull;
}

// A new ring takes pages for its header's chunk only; records take theirs as
// they are written, a chunk at a time.
TEST_F(RingTest, RingTakesPagesOnlyAsRecordsAreWritten)
{
    CVxShmLogger w(m_names);
    AttachOrSkip(w);
    EXPECT_LE(BytesTaken(m_names.ring), CRingBacking::kChunkBytes);
    constexpr uint32_t kRecords = 200;  // about four chunks
    for (uint32_t i = 0; i < kRecords; ++i) {
        const LogRecord r = Numbered(i);
        ASSERT_TRUE(w.Write(&r));
    }
    const uint64_t taken = BytesTaken(m_names.ring);
    EXPECT_GE(taken, uint64_t{kRecords} * kLogRecordSize);
    EXPECT_LE(taken, uint64_t{kRecords} * kLogRecordSize + 2 * CRingBacking::kChunkBytes);

    CTraceReader reader(m_names);
    ASSERT_EQ(reader.Open(CTraceReader::OpenMode::Existing), 0u);
    std::vector<LogRecord> got;
    reader.Drain(got);
    EXPECT_EQ(got.size(), kRecords);
}

// Runs body in a child process that has a /dev/shm of its own: a tmpfs
// limited to `size` (mount's size= text). The child's exit code, 77 when
// this system gives it no mount namespace.
int WithOwnDevShm(const char* size, const std::function<int()>& body)
{
    const pid_t pid = fork();
    if (pid == 0) {
        const std::string options = std::string("size=") + size + ",mode=1777";
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
            _exit(77);
        _exit(body());
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return -1;
    if (WIFSIGNALED(status))
        return 1000 + WTERMSIG(status);  // SIGBUS shows as 1007
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool ResizeDevShm(const char* size)
{
    const std::string options = std::string("size=") + size;
    return mount("tmpfs", "/dev/shm", nullptr, MS_REMOUNT | MS_NOSUID | MS_NODEV, options.c_str()) == 0;
}

size_t DevShmEntries()
{
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/dev/shm")) {
        (void)e;
        ++n;
    }
    return n;
}

// A /dev/shm too small for a ring leaves the logger detached. One that had
// room when the ring was made and is full later makes writers drop records,
// and readers skip what they cannot back, without a fault anywhere; once
// there is room again, records are stored again.
TEST_F(RingTest, FullFileSystemDropsRecordsAndNeverFaults)
{
    const int rc = WithOwnDevShm("1m", [&]() -> int {
        const LogRecord one = Numbered(1);
        {
            CVxShmLogger tiny(m_names);
            if (tiny.Attach() || tiny.Write(&one))
                return 10;
            CTraceReader reader(m_names);
            if (reader.Open(CTraceReader::OpenMode::OpenOrCreate) != ENOSPC)
                return 11;
            if (DevShmEntries() != 0)
                return 12;
        }

        if (!ResizeDevShm("200m"))
            return 20;
        CVxShmLogger w(m_names);
        if (!w.Attach())
            return 21;
        if (!ResizeDevShm("1m"))  // the ring has its header chunk; 1 MiB in all
            return 22;
        uint32_t stored = 0;
        bool dropped = false;
        for (uint32_t i = 0; i < 400; ++i) {
            const LogRecord r = Numbered(i);
            if (w.Write(&r)) {
                if (dropped)
                    return 23;  // within the retry pause nothing is stored
                ++stored;
            } else {
                dropped = true;
            }
        }
        ShmRingHeader& h = *w.Queue()->Header();
        if (stored < 100 || !dropped || Word(h.reserve) != stored || Word(h.commit) != stored)
            return 24;

        CTraceReader observer(m_names);
        CTraceReader consumer(m_names);
        if (observer.Open(CTraceReader::OpenMode::Existing, CTraceReader::Role::Observer) != 0 ||
            consumer.Open(CTraceReader::OpenMode::Existing) != 0)
            return 30;
        std::vector<LogRecord> seen;
        std::vector<LogRecord> got;
        while (observer.Peek(seen) != 0) {
        }
        consumer.Drain(got);
        if (seen.size() != stored || got.size() != stored || got.back().line != stored - 1)
            return 31;

        // Committed slots that nobody could back (a ring left so by someone
        // else): readers pass over them.
        HeaderWord(h.reserve).store(stored + 100);
        HeaderWord(h.commit).store(stored + 100);
        seen.clear();
        got.clear();
        while (observer.Peek(seen) != 0) {
        }
        consumer.Drain(got);
        if (!seen.empty() || !got.empty() || consumer.Pending() != 0 || observer.Lost() != 100)
            return 32;

        if (!ResizeDevShm("200m"))
            return 40;
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // the retry pause
        const LogRecord again = Numbered(7777, "room again");
        if (!w.Write(&again))
            return 41;
        got.clear();
        consumer.Drain(got);
        if (got.size() != 1 || got[0].line != 7777)
            return 42;
        consumer.Close();
        observer.Close();
        w.Detach();
        return DevShmEntries() == 0 ? 0 : 43;
    });
    if (rc == 77)
        GTEST_SKIP() << "no mount namespace for a /dev/shm of the test's own";
    EXPECT_EQ(rc, 0) << "1007: SIGBUS";
}

// ------------------------------------------------------------ observers

// An observer copies records and leaves them: consumers still get them, the
// read index and the reader count stay as they were, and a later observer
// starts at what is not consumed yet.
TEST_F(RingTest, ObserverLeavesRecordsInTheRing)
{
    CVxShmLogger w(m_names);
    AttachOrSkip(w);
    ShmRingHeader& h = Header(w);
    CTraceReader observer(m_names);
    ASSERT_EQ(observer.Open(CTraceReader::OpenMode::Existing, CTraceReader::Role::Observer), 0u);
    EXPECT_EQ(Word(h.readers), 0u);
    for (uint32_t i = 0; i < 3; ++i) {
        const LogRecord r = Numbered(i);
        ASSERT_TRUE(w.Write(&r));
    }
    std::vector<LogRecord> seen;
    EXPECT_EQ(observer.Peek(seen), 3u);
    EXPECT_EQ(observer.Peek(seen), 0u);
    EXPECT_EQ(Word(h.read), 0u);

    CTraceReader consumer(m_names);
    ASSERT_EQ(consumer.Open(CTraceReader::OpenMode::Existing), 0u);
    std::vector<LogRecord> got;
    EXPECT_EQ(consumer.Read(got), 3u);
    for (uint32_t i = 3; i < 5; ++i) {
        const LogRecord r = Numbered(i);
        ASSERT_TRUE(w.Write(&r));
    }
    CTraceReader late(m_names);
    ASSERT_EQ(late.Open(CTraceReader::OpenMode::Existing, CTraceReader::Role::Observer), 0u);
    std::vector<LogRecord> lateSeen;
    EXPECT_EQ(late.Peek(lateSeen), 2u);
    EXPECT_EQ(observer.Peek(seen), 2u);
    ASSERT_EQ(seen.size(), 5u);
    for (uint32_t i = 0; i < 5; ++i)
        EXPECT_EQ(seen[i].line, i);
    EXPECT_EQ(lateSeen[0].line, 3u);
    EXPECT_EQ(observer.Lost(), 0u);
    late.SkipToNewest();
    EXPECT_EQ(late.Peek(lateSeen), 0u);
    EXPECT_EQ(Word(h.readers), 1u);  // the consumer's registration only
}

// An observer that falls more than a ring behind gets the records still in
// the ring, in order and whole, and counts the others as lost.
TEST_F(RingTest, ObserverFallenBehindCountsWhatWasOverwritten)
{
    CVxShmLogger w(m_names);
    AttachOrSkip(w);
    CTraceReader observer(m_names);
    ASSERT_EQ(observer.Open(CTraceReader::OpenMode::Existing, CTraceReader::Role::Observer), 0u);
    constexpr uint32_t kWritten = kRingCapacity + 5000;
    for (uint32_t i = 0; i < kWritten; ++i) {
        char text[32];
        std::snprintf(text, sizeof text, "record %u", i);
        const LogRecord r = Numbered(i, text);
        ASSERT_TRUE(w.Write(&r));
    }
    std::vector<LogRecord> seen;
    while (observer.Peek(seen) != 0) {
    }
    ASSERT_FALSE(seen.empty());
    EXPECT_LE(seen.size(), kRingCapacity);
    EXPECT_EQ(seen.size() + observer.Lost(), kWritten);
    EXPECT_EQ(seen.back().line, kWritten - 1);
    for (size_t k = 0; k < seen.size(); ++k) {
        char text[32];
        std::snprintf(text, sizeof text, "record %u", seen[k].line);
        ASSERT_STREQ(seen[k].text, text);
        if (k != 0) {
            ASSERT_EQ(seen[k].line, seen[k - 1].line + 1);
        }
    }
}

// ------------------------------------------------------------ processes

int RunChild(const std::function<int()>& body)
{
    const pid_t pid = fork();
    if (pid == 0)
        _exit(body());
    return pid;
}

int WaitChild(pid_t pid)
{
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

uint32_t Fnv1a(const char* s, size_t n)
{
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < n; ++i)
        h = (h ^ static_cast<uint8_t>(s[i])) * 16777619u;
    return h;
}

constexpr int kProcesses = 4;
constexpr int kThreads = 4;
constexpr int kPerThread = 1500;  // all together stay below the ring's capacity
static_assert(kProcesses * kThreads * kPerThread < static_cast<int>(kRingCapacity));

void WriteNumbered(CVxShmLogger& w, int process, int thread)
{
    for (int n = 0; n < kPerThread; ++n) {
        char body[600];
        const int pad = n % 400;
        const int len = std::snprintf(body, sizeof body, "p=%d t=%d n=%d %.*s", process, thread, n,
                                      pad, std::string(400, static_cast<char>('a' + n % 26)).c_str());
        char text[700];
        std::snprintf(text, sizeof text, "%s|%08x", body, Fnv1a(body, static_cast<size_t>(len)));
        LogRecord r;
        std::memset(&r, 0, sizeof r);
        BuildLogRecord(r, static_cast<uint32_t>(thread), "ring_test", static_cast<uint32_t>(n), text);
        w.Write(&r);
    }
}

// Writers in forked processes (half of them through the parent's inherited
// attachment, half attached on their own) while this process reads: every
// record arrives exactly once, untorn and in per-thread order.
TEST_F(RingTest, ManyProcessesAndThreadsEachRecordExactlyOnce)
{
    CTraceReader reader(m_names);
    const uint32_t opened = reader.Open(CTraceReader::OpenMode::OpenOrCreate);
    if (opened == ENOSPC)
        GTEST_SKIP() << "no room in /dev/shm";
    ASSERT_EQ(opened, 0u);
    CVxShmLogger inherited(m_names);
    ASSERT_TRUE(inherited.Attach());

    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        children.push_back(RunChild([&, p] {
            CVxShmLogger own(m_names);
            CVxShmLogger* w = &inherited;
            if (p % 2 == 1) {
                if (!own.Attach())
                    return 3;
                w = &own;
            }
            std::vector<std::thread> threads;
            for (int t = 0; t < kThreads; ++t)
                threads.emplace_back([w, p, t] { WriteNumbered(*w, p, t); });
            for (std::thread& t : threads)
                t.join();
            own.Detach();
            return 0;
        }));
    }

    std::vector<LogRecord> got;
    std::vector<int> exits;
    while (exits.size() < children.size()) {
        reader.Read(got);
        int status = 0;
        const pid_t done = waitpid(-1, &status, WNOHANG);
        if (done > 0)
            exits.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
        else if (done < 0)
            break;
    }
    reader.Drain(got);
    for (int e : exits)
        EXPECT_EQ(e, 0);

    std::map<std::pair<int, int>, int> next;  // (process, thread) -> expected n
    for (const LogRecord& r : got) {
        const std::string text(r.text);
        const size_t bar = text.rfind('|');
        ASSERT_NE(bar, std::string::npos) << text;
        char sum[16];
        std::snprintf(sum, sizeof sum, "%08x", Fnv1a(r.text, bar));
        ASSERT_EQ(text.substr(bar + 1), sum) << "torn record: " << text.substr(0, 40);
        int p = -1, t = -1, n = -1;
        ASSERT_EQ(std::sscanf(r.text, "p=%d t=%d n=%d", &p, &t, &n), 3);
        ASSERT_EQ(r.level, static_cast<uint32_t>(t));
        ASSERT_EQ(r.line, static_cast<uint32_t>(n));
        int& expected = next[{p, t}];
        ASSERT_EQ(n, expected) << "process " << p << " thread " << t;
        ++expected;
    }
    EXPECT_EQ(got.size(), static_cast<size_t>(kProcesses * kThreads * kPerThread));
    EXPECT_EQ(next.size(), static_cast<size_t>(kProcesses * kThreads));
    for (const auto& [key, n] : next)
        EXPECT_EQ(n, kPerThread) << "process " << key.first << " thread " << key.second;

    inherited.Detach();
    reader.Close();
    EXPECT_FALSE(Exists(m_names.ring));
}

// Processes released at the same moment all attach; exactly one created the
// ring. Each stays attached until all have reported.
TEST_F(RingTest, ProcessesAttachingAtOnceCreateOneRing)
{
    constexpr int kRounds = 3;
    constexpr int kAttachers = 4;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        int go[2], report[2], leave[2];
        ASSERT_EQ(pipe(go), 0);
        ASSERT_EQ(pipe(report), 0);
        ASSERT_EQ(pipe(leave), 0);
        std::vector<pid_t> children;
        for (int i = 0; i < kAttachers; ++i) {
            children.push_back(RunChild([&] {
                char c;
                if (read(go[0], &c, 1) != 1)
                    return 1;
                CVxShmLogger w(m_names);
                const char verdict = !w.Attach() ? 'x' : w.CreatedRing() ? 'c' : 'o';
                if (write(report[1], &verdict, 1) != 1 || read(leave[0], &c, 1) != 1)
                    return 1;
                return 0;
            }));
        }
        const std::string release(kAttachers, 'g');
        ASSERT_EQ(write(go[1], release.data(), release.size()),
                  static_cast<ssize_t>(release.size()));
        std::string verdicts;
        for (int i = 0; i < kAttachers; ++i) {
            char v = '?';
            ASSERT_EQ(read(report[0], &v, 1), 1);
            verdicts += v;
        }
        ASSERT_EQ(write(leave[1], release.data(), release.size()),
                  static_cast<ssize_t>(release.size()));
        for (pid_t pid : children)
            EXPECT_EQ(WaitChild(pid), 0);
        for (int fd : {go[0], go[1], report[0], report[1], leave[0], leave[1]})
            close(fd);
        if (verdicts.find('x') != std::string::npos && !RoomForRing())
            GTEST_SKIP() << "no room in /dev/shm";
        EXPECT_EQ(std::count(verdicts.begin(), verdicts.end(), 'c'), 1) << verdicts;
        EXPECT_EQ(std::count(verdicts.begin(), verdicts.end(), 'o'), kAttachers - 1) << verdicts;
        EXPECT_FALSE(Exists(m_names.ring));
    }
}

// A forked child holds the ring on its own: the parent detaching first does
// not remove it under the child, and the child, detaching last, does.
TEST_F(RingTest, ForkedChildKeepsRingUntilItDetaches)
{
    CVxShmLogger w(m_names);
    AttachOrSkip(w);
    int toChild[2];
    ASSERT_EQ(pipe(toChild), 0);
    const pid_t child = RunChild([&] {
        char c;
        if (read(toChild[0], &c, 1) != 1)
            return 1;
        const LogRecord r = Numbered(5, "from the child");
        if (!w.Write(&r))
            return 2;
        w.Detach();
        return Exists(m_names.ring) ? 3 : 0;
    });
    ASSERT_TRUE(w.Detach());
    EXPECT_TRUE(Exists(m_names.ring));
    ASSERT_EQ(write(toChild[1], "g", 1), 1);
    EXPECT_EQ(WaitChild(child), 0);
    EXPECT_FALSE(Exists(m_names.ring));
    close(toChild[0]);
    close(toChild[1]);
}

}  // namespace
