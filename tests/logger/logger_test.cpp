// Trace texts, record layout, object names and the file writer.
#include "logger/source/KernelObjectName.h"
#include "logger/source/Log.h"
#include "logger/source/LogFile.h"
#include "logger/source/LogRecord.h"
#include "logger/source/TraceReader.h"
#include "logger/source/TraceText.h"
#include "logger/source/WinLogger.h"
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

// Tests the logger layer by layer: the text formatters, the fixed-size record, the global logger
// writing through its ring, the name builders and the file writer. Most tests walk a table of
// cases and put the case under SCOPED_TRACE, so a failure says which row broke. Record tests
// compare raw bytes as well as fields, because readers take records by offset and unused bytes
// must be zero. Tests of the global logger share one ring per process, so their fixture empties it
// first; file tests each get a directory of their own.
std::string Repeat(char c, size_t n) { return std::string(n, c); }

// Starts from a zeroed record, so zero checks on its result do not prove that BuildLogRecord
// clears anything. LayingOutOverOldBytesLeavesNothingOfThem covers that for LayOutLogRecord by
// starting from dirty bytes.
LogRecord Build(uint32_t level, const char* path, uint32_t line, const char* text)
{
    LogRecord r;
    std::memset(&r, 0, sizeof r);  // as CWinLogger::Log provides it
    BuildLogRecord(r, level, path, line, text);
    return r;
}

// True for n = 0, so a caller may pass whatever is left of a field without checking that something
// is left.
bool AllZero(const void* p, size_t n)
{
    const auto* b = static_cast<const uint8_t*>(p);
    for (size_t i = 0; i < n; ++i)
        if (b[i] != 0)
            return false;
    return true;
}

// ------------------------------------------------------------ texts and record

TEST(TraceText, CutsAndHexDumps)
{
    using Text = char[kTraceTextMax + 1];
    // The inputs are static because make is a plain function pointer: only a lambda without
    // captures converts to one, and such a lambda can use these variables only if they have static
    // storage.
    static const std::string longArg = Repeat('x', 5000);
    static const std::string exact = Repeat('y', 4096);
    static const std::vector<uint8_t> dump3000(3000, 0x5A);
    static const uint8_t twoBytes[] = {0x0A, 0xFF};
    struct Case {
        const char* what;
        void (*make)(Text& text);
        std::string expect;
    } cases[] = {
        {"short message",
         [](Text& t) { FormatTraceTextF(t, "C_Sign()->end, [ret]rv: 0x%08X", 0x150u); },
         "C_Sign()->end, [ret]rv: 0x00000150"},
        {"5000 characters keep their first 4096",
         [](Text& t) { FormatTraceTextF(t, "%s", longArg.c_str()); }, Repeat('x', 4096)},
        {"exactly 4096 characters stay whole",
         [](Text& t) { FormatTraceTextF(t, "%s", exact.c_str()); }, exact},
        {"3000 bytes show the first 2048",
         [](Text& t) { FormatHexDumpText(t, dump3000.data(), 3000); }, [] {
             // Each byte takes two digits, so 2048 bytes fill 4096 characters, the same limit the
             // message cases show. The other 952 bytes of the 3000 leave no trace in the text.
             std::string s;
             for (int i = 0; i < 2048; ++i)
                 s += "5A";
             return s;
         }()},
        {"0 bytes: empty text", [](Text& t) { FormatHexDumpText(t, twoBytes, 0); }, ""},
        {"0x0A 0xFF", [](Text& t) { FormatHexDumpText(t, twoBytes, 2); }, "0AFF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Text text;
        // Fills the buffer with a visible character so that a formatter which forgets the
        // terminator fails. The 0-byte dump depends on it: an untouched buffer would begin with Q
        // instead of reading as empty.
        std::memset(text, 'Q', sizeof text);
        c.make(text);
        EXPECT_EQ(std::string(text), c.expect);
    }
}

// The texts come out exactly as the C library formats them, whichever way
// they are made: the conversions the traces use, and others.
TEST(TraceText, FormatsAsTheCLibraryDoes)
{
    using Text = char[kTraceTextMax + 1];
    // Sits just under the limit so that the cut falls inside the next conversion. 4090 characters
    // plus ten digits make 4100, of which "012345" survives; plus the eight digits of %08X they
    // make 4098, which ends after "123456".
    static const std::string near = Repeat('n', 4090);
    struct Case {
        const char* format;
        // Takes the format as a parameter, so one row's string serves the tested formatter, the
        // reference and the SCOPED_TRACE label.
        size_t (*make)(Text& text, const char* format);
        void (*reference)(char* out, size_t size, const char* format);
    };
// Expands one argument list into two lambdas, so the formatter and snprintf cannot be given
// different values. The arguments are evaluated when a lambda runs, not when the table is built,
// which is why near is static. A case needs at least one argument after the format, since a comma
// precedes __VA_ARGS__.
#define TEXT_CASE(fmt, ...)                                                                     \
    Case{fmt,                                                                                   \
         [](Text& t, const char* f) { return FormatTraceTextF(t, f, __VA_ARGS__); },            \
         [](char* o, size_t n, const char* f) { std::snprintf(o, n, f, __VA_ARGS__); }}
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
    const Case cases[] = {
        TEXT_CASE("C_Sign()->begin, [in]hSession: 0x%08X, [in]ulDataLen: %ld", 0x10001u, 20L),
        TEXT_CASE("%d %i %u %x %X %ld %lu %lx %lX", -7, 2147483647, 4294967295u, 0xabcu, 0xabcu,
                  -9223372036854775807L - 1, 18446744073709551615UL, 0xfeedUL, 0xfeedUL),
        TEXT_CASE("[%5d][%05d][%-5d][%02X][%2X][%08X][%3s][%c][%3c][%%]", -42, -42, 42, 0x5u,
                  0xABCu, 0u, "a", 'z', 'y'),
        TEXT_CASE("pSlotList[%02X] = 0x%08X, [in]tokenPresent: %s", 3u, 7u, "TRUE"),
        TEXT_CASE("null: %s.", static_cast<const char*>(nullptr)),
        TEXT_CASE("others: %p %.3f %5.2s %lld %hu", static_cast<void*>(nullptr), 1.5, "abcdef",
                  -5LL, 7),
        TEXT_CASE("%s%s", near.c_str(), "0123456789"),
        TEXT_CASE("%s%08X", near.c_str(), 0x12345678u),
        TEXT_CASE("%s", ""),
    };
#pragma GCC diagnostic pop
#undef TEXT_CASE
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        Text text;
        std::memset(text, 'Q', sizeof text);
        const size_t length = c.make(text, c.format);
        // Has the same size as Text, so snprintf cuts the reference at the same character as the
        // formatter must.
        std::vector<char> expect(kTraceTextMax + 1);
        c.reference(expect.data(), expect.size(), c.format);
        EXPECT_EQ(std::string(text), std::string(expect.data()));
        // The returned length is that of the text as stored, after any cut. This differs from
        // snprintf, which would return 4100 for the 4090 + 10 case where 4096 characters are kept.
        EXPECT_EQ(length, std::strlen(text));
    }
}

TEST(LogRecordLayout, FieldsAndPathCut)
{
    // The prefix has 13 characters, so the padding of 114 gives exactly 127. The longer paths put
    // 1 and 73 characters in front of this one, so all three must store the same text: a cut drops
    // the beginning and keeps the end, where the file name is.
    const std::string p127 = "pklib/source/" + Repeat('a', 127 - 13);
    const std::string p128 = Repeat('b', 1) + p127;
    const std::string p200 = Repeat('c', 73) + p127;
    struct Case {
        const char* what;
        const char* path;
        std::string expectPath;
    } cases[] = {
        {"127 characters stay whole", p127.c_str(), p127},
        {"128 characters keep the last 127", p128.c_str(), p127},
        {"200 characters keep the last 127", p200.c_str(), p127},
        {"NULL path leaves the field empty", nullptr, ""},
        {"empty path", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Read before the record is built, so the record's time may equal it but should not be
        // earlier.
        const uint64_t before = plat::UtcFileTime();
        const LogRecord r = Build(3, c.path, 4711, "text");
        EXPECT_EQ(std::string(r.path), c.expectPath);
        EXPECT_EQ(r.level, 3u);
        EXPECT_EQ(r.line, 4711u);
        EXPECT_EQ(r.processId, plat::ProcessId());
        EXPECT_EQ(r.threadId, plat::ThreadId());
        EXPECT_GE(RecordTime(r), before);
        EXPECT_STREQ(r.text, "text");
        EXPECT_TRUE(AllZero(r.zero, sizeof r.zero));
        // Starts at the terminator, not after it. With 127 characters that is the last byte of the
        // field; with an empty path it is the whole field.
        EXPECT_TRUE(AllZero(r.path + c.expectPath.size(), sizeof r.path - c.expectPath.size()));
    }
    // The raw bytes sit where the viewer looks for them.
    const LogRecord r = Build(0x01020304, "x.cpp", 0x0A0B0C0D, "hello");
    uint8_t raw[kLogRecordSize];
    std::memcpy(raw, &r, sizeof raw);
    // The numbers have four different bytes so that order shows: the low byte of 0x01020304 comes
    // first, at offset 0, and the high byte at offset 3. The path begins at 4, the line number at
    // 148 with its low byte 0x0D, and the text at 152. Moving any of these breaks programs that
    // read records by offset.
    EXPECT_EQ(raw[0], 0x04);
    EXPECT_EQ(raw[3], 0x01);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(raw + 4)), "x.cpp");
    EXPECT_EQ(raw[148], 0x0D);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(raw + 152)), "hello");
}

// The record holds slightly more than the formatters produce: 4103 characters against 4096. A
// formatted trace text therefore fits without a second cut; only text handed over directly, as
// here, can be shortened by the record.
TEST(LogRecordLayout, TextKeepsAtMost4103Characters)
{
    const std::string t = Repeat('t', 5000);
    const LogRecord r = Build(1, "p", 1, t.c_str());
    EXPECT_EQ(std::strlen(r.text), kLogTextCapacity - 1);
    EXPECT_TRUE(AllZero(r.zero, sizeof r.zero));
}

// Records are laid out straight into ring slots that still hold an older
// record: every byte that is not a field must come out zero all the same.
TEST(LogRecordLayout, LayingOutOverOldBytesLeavesNothingOfThem)
{
    const std::string longText(5000, 't');
    const std::string longPath(200, 'p');
    struct Case {
        const char* what;
        const char* path;
        const char* text;
    } cases[] = {
        {"short path and text", "x.cpp", "hello"},
        {"cut path and text", longPath.c_str(), longText.c_str()},
        {"NULL path and text", nullptr, nullptr},
        {"empty path and text", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Captured once and laid out twice. Two captures could differ in values such as the time,
        // and the byte comparison below would then fail for no good reason.
        const LogRecordFields f = CaptureLogRecordFields(3, c.path, 77, c.text);
        // Any byte that LayOutLogRecord does not write stays 0xA5 here but 0 in clean, so the
        // comparison finds it wherever it lies.
        std::vector<uint8_t> dirty(kLogRecordSize, 0xA5);
        LayOutLogRecord(dirty.data(), f);
        LogRecord clean;
        std::memset(&clean, 0, sizeof clean);
        LayOutLogRecord(reinterpret_cast<uint8_t*>(&clean), f);
        EXPECT_EQ(std::memcmp(dirty.data(), &clean, kLogRecordSize), 0);
        EXPECT_TRUE(AllZero(clean.zero, sizeof clean.zero));
        EXPECT_TRUE(AllZero(clean.text + std::strlen(clean.text),
                            sizeof clean.text - std::strlen(clean.text)));
        EXPECT_TRUE(AllZero(clean.path + std::strlen(clean.path),
                            sizeof clean.path - std::strlen(clean.path)));
    }
}

// A ring slot is reused for record after record; laid out over the one
// before, each must come out exactly as if laid out over zeros.
TEST(LogRecordLayout, RecordsLaidOverEachOtherComeOutWhole)
{
    const std::string t4103(4103, 'L');
    const std::string t4000(4000, 'M');
    const std::string p200(200, 'p');
    struct Case {
        const char* what;
        const char* path;
        const char* text;
    } cases[] = {
        {"short over zeros", "a.cpp", "C_GetInfo()->begin"},
        {"longer over short", "newpkcs11/source/p11_frame.cpp", "C_GetInfo()->end, [ret]rv: 0x00000000"},
        {"shorter over longer", "b.cpp", "end"},
        {"empty over short", "", ""},
        {"longest over empty", p200.c_str(), t4103.c_str()},
        {"a little shorter over the longest", "c.cpp", t4000.c_str()},
        {"NULL text over a long one", nullptr, nullptr},
        {"odd length", "d.cpp", "12345"},
        {"one shorter, unaligned end", "d.cpp", "1234"},
    };
    // One byte longer than a record so that the copy starting at offset 1 still fits.
    std::vector<uint8_t> slot(kLogRecordSize + 1, 0);
    uint8_t* odd = slot.data() + 1;  // not even 4-aligned
    for (uint8_t* s : {slot.data(), odd}) {
        // Cleared once per start address and not per case. Each row is meant to land on what the
        // row before left, so the order of the table is part of the test: "a little shorter over
        // the longest" means nothing unless the 4103-character text is still in the slot.
        std::fill(slot.begin(), slot.end(), 0);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            const LogRecordFields f = CaptureLogRecordFields(1, c.path, 5, c.text);
            // The slot always holds zeros or an earlier record at this point, never arbitrary
            // bytes. The expected image comes from LayOutLogRecord over 0xA5, which the test
            // before this one shows to be independent of old contents.
            LayOutLogRecordOver(s, f);
            std::vector<uint8_t> whole(kLogRecordSize, 0xA5);
            LayOutLogRecord(whole.data(), f);
            EXPECT_EQ(std::memcmp(s, whole.data(), kLogRecordSize), 0);
        }
    }
}

// The ids are kept per thread and per process: a new thread and a forked
// child (whose thread traced before the fork) carry their own.
TEST(LogRecordLayout, IdsAreThoseOfTheWritingThreadAndProcess)
{
    // Built before the thread and the fork on purpose: if ids are remembered, this thread's are
    // remembered by now, and a child that failed to renew them would report its parent's.
    const LogRecord mine = Build(1, "a.cpp", 1, "before");
    EXPECT_EQ(mine.processId, plat::ProcessId());
    EXPECT_EQ(mine.threadId, plat::ThreadId());

    LogRecord other{};
    uint32_t otherTid = 0;
    std::thread t([&] {
        other = Build(1, "a.cpp", 2, "thread");
        // Has to be asked inside the thread, since it names the caller. The join below makes both
        // variables readable here without a lock.
        otherTid = plat::ThreadId();
    });
    t.join();
    EXPECT_EQ(other.threadId, otherTid);
    EXPECT_NE(other.threadId, mine.threadId);
    EXPECT_EQ(other.processId, mine.processId);

    const pid_t child = fork();
    if (child == 0) {
        const LogRecord r = Build(1, "a.cpp", 3, "child");
        // The child reports through its exit code because a failed expectation in its copy of the
        // test program would not reach the parent. _exit also keeps it from running the parent's
        // exit handlers or the remaining tests.
        _exit(r.processId == plat::ProcessId() && r.threadId == plat::ThreadId() &&
                      r.processId != mine.processId
                  ? 0
                  : 1);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(LogRecordLayout, ViewerLineEscapesControlCharacters)
{
    LogRecord r = Build(3, "pklib/source/pklib_new.cpp", 42, "a\nb\x1b[31m");
    r.timeLow = 0;
    r.timeHigh = 0;
    const std::string line = FormatRecordLine(r);
    // The newline turns into a backslash and n, and the escape byte into \x1B, so a record always
    // takes one line of output. Only this part is compared, as the ids before it change from run
    // to run.
    EXPECT_NE(line.find("L3 pklib/source/pklib_new.cpp:42 a\\nb\\x1B[31m"), std::string::npos)
        << line;
    EXPECT_EQ(line.find('\n'), std::string::npos);
    // 2026-12-26 00:00:00 UTC as a FILETIME.
    const uint64_t ft = (1798243200ULL + 11644473600ULL) * 10000000ULL + 5;
    // A FILETIME counts units of 100 ns from 1601, and 11644473600 is the number of seconds from
    // there to 1970. The 5 added at the end is 500 ns, which must appear as the last of seven
    // decimals.
    r.timeLow = static_cast<uint32_t>(ft);
    r.timeHigh = static_cast<uint32_t>(ft >> 32);
    // rfind with position 0 can match only at the start, so this is a prefix test; the process id
    // that follows is left open.
    EXPECT_EQ(FormatRecordLine(r).rfind("2026-12-26 00:00:00.0000005 pid ", 0), 0u)
        << FormatRecordLine(r);
}

// ------------------------------------------------------------ global logger

// g_logger is attached to this process's private ring (tests/support).
class GlobalLoggerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string own = "talvo-test-" + std::to_string(getpid());
        // Stops the test if the global logger uses another ring, because the fixture is about to
        // consume records and must not take them from a ring that others use.
        ASSERT_EQ(GlobalLoggerRingNames().ring, TraceRingNamesFor(own.c_str()).ring);
        ASSERT_TRUE(g_logger.Shm().Attached());
        ASSERT_EQ(m_reader.Open(CTraceReader::OpenMode::Existing), 0u);
        std::vector<LogRecord> old;
        // Throws away what earlier tests in this process traced, so a test can count its own
        // records from zero.
        m_reader.Drain(old);
    }
    std::vector<LogRecord> Drain()
    {
        std::vector<LogRecord> out;
        m_reader.Drain(out);
        return out;
    }
    CTraceReader m_reader{GlobalLoggerRingNames()};
};

TEST_F(GlobalLoggerTest, EachCallMakesOneRecordNullMakesNone)
{
    const uint8_t data[] = {0x0A, 0xFF};
    Log_Trace(LOG_INFO, "newpkcs11/source/interface/p11_sign.cpp", 12,
              "C_Sign()->begin, [in]hSession: 0x%08X, [in]ulDataLen: %ld", 0x10001u, 20L);
    Log_Trace(LOG_INFO, "a.cpp", 1, nullptr);
    Log_HexDump(LOG_DUMP, "a.cpp", 2, nullptr, 4);
    Log_HexDump(LOG_DUMP, nullptr, 3, data, 2);
    Log_HexDump(LOG_DUMP, "b.cpp", 4, data, 0);
    TRACE(LOG_ERROR, "C_Sign()->end, [ret]rv: 0x%08X", 0x150u);

    const std::vector<LogRecord> got = Drain();
    // Six calls leave four records. A null format and a null data pointer produce nothing, while a
    // null path gives a record with an empty path and a length of 0 gives one with empty text.
    ASSERT_EQ(got.size(), 4u);
    EXPECT_STREQ(got[0].text, "C_Sign()->begin, [in]hSession: 0x00010001, [in]ulDataLen: 20");
    EXPECT_STREQ(got[0].path, "newpkcs11/source/interface/p11_sign.cpp");
    EXPECT_EQ(got[0].line, 12u);
    EXPECT_STREQ(got[1].text, "0AFF");
    EXPECT_STREQ(got[1].path, "");
    EXPECT_STREQ(got[2].text, "");
    EXPECT_EQ(got[2].line, 4u);
    EXPECT_EQ(got[3].level, LOG_ERROR);
    // TRACE supplies path and line itself, and the path is relative to the source tree. Moving
    // this file changes the expected value.
    EXPECT_STREQ(got[3].path, "tests/logger/logger_test.cpp");
    EXPECT_STREQ(got[3].text, "C_Sign()->end, [ret]rv: 0x00000150");
}

TEST(LoggerWithoutRing, DropsRecordsSilently)
{
    CWinLogger logger(TraceRingNamesFor(""));  // no ring name: never attaches
    EXPECT_FALSE(logger.Shm().Attached());
    // Log reports nothing back, so this shows only that the call returns. That nothing is stored
    // is checked through Write below, which returns false while no ring is attached.
    logger.Log(LOG_INFO, "a.cpp", 1, "dropped");
    const LogRecord r = Build(1, "a", 1, "b");
    EXPECT_FALSE(logger.Shm().Write(&r));
    EXPECT_FALSE(logger.Shm().Detach());
    const uint32_t off = 7;
    logger.SetMode(&off);
    logger.Log(LOG_INFO, "a.cpp", 1, "dropped too");
}

// ------------------------------------------------------------ names

TEST(KernelObjectNames, VersionCodesAndPrefix)
{
    // The product type matters as much as the version: 6.0 with type 1 gives 0x225 and the alias,
    // with type 3 it gives 0x128 and the global prefix. The source of the facts counts too, as
    // 10.0 is known only when fromNtQuery is set.
    struct Case {
        OsVersionFacts facts;
        uint32_t code;
        const char* prefix;
    } cases[] = {
        {{true, 10, 0, kPlatformWinNt, 1}, 0x1000, kNamespaceAlias},
        {{true, 6, 3, kPlatformWinNt, 1}, 0x603, kNamespaceAlias},
        {{true, 6, 2, kPlatformWinNt, 3}, 0x408, kNamespaceAlias},
        // 10.0 seen only through the version structure is not in the table.
        {{false, 10, 0, kPlatformWinNt, 1}, kOsVersionUnknown, kNamespaceAlias},
        {{true, 6, 1, kPlatformWinNt, 1}, 0x407, kNamespaceAlias},
        {{false, 4, 0, kPlatformWinNt, 1}, 0x104, kGlobalPrefix},
        {{false, 4, 0, kPlatformWin9x, 0}, 0x95, kGlobalPrefix},
        {{false, 4, 0, 0, 0}, kOsVersionUnknown, kNamespaceAlias},
        {{false, 4, 10, kPlatformWin9x, 0}, 0x98, kGlobalPrefix},
        {{false, 5, 0, kPlatformWinNt, 1}, 0x120, kGlobalPrefix},
        {{false, 5, 1, kPlatformWinNt, 1}, 0x121, kGlobalPrefix},
        {{false, 5, 2, kPlatformWinNt, 1}, 0x121, kGlobalPrefix},
        {{false, 5, 2, kPlatformWinNt, 3}, 0x123, kGlobalPrefix},
        {{false, 6, 0, kPlatformWinNt, 1}, 0x225, kNamespaceAlias},
        {{false, 6, 0, kPlatformWinNt, 3}, 0x128, kGlobalPrefix},
        {{false, 6, 1, kPlatformWinNt, 1}, 0x407, kNamespaceAlias},
        {{false, 6, 1, kPlatformWinNt, 2}, 0x128, kGlobalPrefix},
        {{false, 7, 0, kPlatformWinNt, 1}, kOsVersionUnknown, kNamespaceAlias},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.facts.major << "." << c.facts.minor << " nt-query "
                                          << c.facts.fromNtQuery << " product "
                                          << c.facts.productType);
        EXPECT_EQ(OsVersionCodeOf(c.facts), c.code);
        // The prefix depends on the code alone, so rows that share a code must share a prefix:
        // both rows with 0x128 expect kGlobalPrefix.
        EXPECT_STREQ(KernelObjectPrefix(c.code), c.prefix);
    }
    EXPECT_STREQ(KernelObjectPrefix(GetOsVersionCode()), kNamespaceAlias);
}

TEST(KernelObjectNames, BuiltAndCutAndMadePerUser)
{
    char out[kKernelNameCapacity];
    ASSERT_EQ(BuildKernelObjectName(kMutexKind, kLoggerMutexName, out, sizeof out), 0u);
    EXPECT_STREQ(out, "NAMESPACE_D4D4AAA9_D2DB_4809_B42A_B142A9A689E5\\Mutex{VxMutexForShmLog-4b1a}");

    const std::string longName = Repeat('n', 300);
    // A name that is too long is cut and still counts as success. Long names that differ only
    // beyond the capacity would therefore end up as the same object.
    ASSERT_EQ(BuildKernelObjectName(kMutexKind, longName.c_str(), out, sizeof out), 0u);
    EXPECT_EQ(std::strlen(out), kKernelNameCapacity - 1);
    EXPECT_EQ(BuildKernelObjectName(kMutexKind, "x", nullptr, 260), 0xE0600007u);

    const std::string uid = "-u" + std::to_string(plat::EffectiveUserId());
    // POSIX shared memory names take one leading slash and no other, so the backslash and the
    // inner slash both become underscores. The user id at the end keeps different users from
    // meeting in one object.
    EXPECT_EQ(ShmObjectName("Global\\Mutex{a/b}"), "/Global_Mutex{a_b}" + uid);
    const TraceRingNames def = TraceRingNamesFor(nullptr);
    EXPECT_EQ(def.ring, "/NAMESPACE_D4D4AAA9_D2DB_4809_B42A_B142A9A689E5_SHARE_MEMORY_D4D4AAA9_"
                        "D2DB_4809_B42A_B142A9A689E5{VxShmLogByLockfreeCirculayArray-4b1a}" + uid);
    EXPECT_EQ(def.lock, "/NAMESPACE_D4D4AAA9_D2DB_4809_B42A_B142A9A689E5_Mutex{VxMutexForShmLog-4b1a}" + uid);
    const TraceRingNames mine = TraceRingNamesFor("t-1");
    EXPECT_NE(mine.ring, def.ring);
    EXPECT_NE(mine.lock, mine.ring);
    // Null and empty are not the same: null selects the default names checked above, while an
    // empty string turns the ring off.
    EXPECT_FALSE(TraceRingNamesFor("").Enabled());

    EXPECT_EQ(ExpandRingObjectName("talvo-test-{pid}", 4711), "talvo-test-4711");
    // Each complete {pid} is replaced, and an unfinished one at the end is copied as it stands.
    EXPECT_EQ(ExpandRingObjectName("{pid}{pid}-{pi", 7), "77-{pi");
}

// ------------------------------------------------------------ file writer

class LogFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* base = std::getenv("TMPDIR");
        // Process id and test name together keep parallel runs and neighbouring tests out of each
        // other's files.
        m_root = std::filesystem::path(base ? base : "/tmp") /
                 ("talvo-logfile-" + std::to_string(getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(m_root);
        std::filesystem::create_directories(m_root);
        // Only the parent exists after SetUp. The directory itself is left for AppendLogRecord to
        // create, which lets the first test check the mode it gets.
        m_dir = (m_root / "Log").string();
    }
    void TearDown() override { std::filesystem::remove_all(m_root); }
    std::filesystem::path m_root;
    std::string m_dir;
};

TEST_F(LogFileTest, AppendsRawRecordsToPrivateFile)
{
    const LogRecord r = Build(1, "a.cpp", 7, "first");
    ASSERT_TRUE(AppendLogRecord(m_dir, "TalvoPkcsLog.dat", r));
    ASSERT_TRUE(AppendLogRecord(m_dir, "TalvoPkcsLog.dat", Build(1, "a.cpp", 8, "second")));
    struct stat st{};
    ASSERT_EQ(stat(m_dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    const std::string file = m_dir + "/TalvoPkcsLog.dat";
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Exactly two records, so the file has no header and nothing between entries; record n starts
    // at n times kLogRecordSize.
    EXPECT_EQ(st.st_size, 2 * kLogRecordSize);
    FILE* f = std::fopen(file.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    LogRecord back;
    ASSERT_EQ(std::fread(&back, sizeof back, 1, f), 1u);
    std::fclose(f);
    EXPECT_EQ(std::memcmp(&back, &r, sizeof r), 0);
}

TEST_F(LogFileTest, RefusesUnsafeTargetsAndStopsAtLimit)
{
    std::filesystem::create_directories(m_dir);
    // Sets owner-only access explicitly, because the mode from create_directories depends on the
    // umask. With the directory acceptable, the refusals that follow come from the file or its
    // name.
    std::filesystem::permissions(m_dir, std::filesystem::perms::owner_all);
    const LogRecord r = Build(1, "a.cpp", 7, "x");

    // A symbolic link where the file should be is never followed.
    const std::string target = (m_root / "elsewhere").string();
    // The link's target does not exist, so opening through the link with O_CREAT would create it.
    // The check that it is still absent catches a write that went through even if the call
    // returned false.
    std::filesystem::create_symlink(target, m_dir + "/LinkLog.dat");
    EXPECT_FALSE(AppendLogRecord(m_dir, "LinkLog.dat", r));
    EXPECT_FALSE(std::filesystem::exists(target));

    // A file others may read is refused; so is a name with a directory part.
    const std::string open = m_dir + "/OpenLog.dat";
    close(::open(open.c_str(), O_CREAT | O_WRONLY, 0644));
    // The umask may have removed bits from the mode given to open, so it is set again to be sure
    // others can read the file.
    chmod(open.c_str(), 0644);
    EXPECT_FALSE(AppendLogRecord(m_dir, "OpenLog.dat", r));
    EXPECT_FALSE(AppendLogRecord(m_dir, "../EscapeLog.dat", r));

    // A file that reached the limit stops growing.
    const std::string full = m_dir + "/FullLog.dat";
    const int fd = ::open(full.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    // Gives the file its full length without writing the data, which is quick and, on most file
    // systems, takes hardly any space.
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(kLogFileLimit)), 0);
    close(fd);
    EXPECT_FALSE(AppendLogRecord(m_dir, "FullLog.dat", r));
    EXPECT_EQ(std::filesystem::file_size(full), kLogFileLimit);

    // A directory that grants group access is refused.
    std::filesystem::permissions(m_dir, std::filesystem::perms::group_read,
                                 std::filesystem::perm_options::add);
    // FineLog.dat does not exist yet, so nothing about the file can cause the refusal; the group
    // bit on the directory does.
    EXPECT_FALSE(AppendLogRecord(m_dir, "FineLog.dat", r));
    // A symbolic link in place of the directory is not followed either.
    const std::string linkDir = (m_root / "LinkDir").string();
    std::filesystem::create_directory_symlink(m_dir, linkDir);
    EXPECT_FALSE(AppendLogRecord(linkDir, "FineLog.dat", r));
}

TEST(LogFileName, FromModulePath)
{
    struct Case {
        const char* path;
        const char* expect;
    } cases[] = {
        {"/usr/lib/TalvoPkcs.so", "TalvoPkcsLog.dat"},
        {"/opt/a.b/TalvoPkcs.so.1", "TalvoPkcs.soLog.dat"},
        {"/usr/bin/tool", "toolLog.dat"},
        {"TalvoPkcs.so", ""},  // no directory part
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // Only the last extension goes, so TalvoPkcs.so.1 keeps its .so, and a dot in a directory
        // name such as a.b is ignored. Without a slash the result is empty instead of a guess.
        EXPECT_EQ(LogFileNameFor(c.path), c.expect);
    }
    EXPECT_EQ(DefaultLogDirectory(), "/tmp/TalvoLog-u" + std::to_string(plat::EffectiveUserId()));
}

}  // namespace
