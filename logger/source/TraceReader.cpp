#include "logger/source/TraceReader.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

CTraceReader::CTraceReader(const TraceRingNames& names) : m_names(names) {}

CTraceReader::~CTraceReader() { Close(); }

uint32_t CTraceReader::Open(OpenMode mode, Role role)
{
    Close();
    if (!m_names.Enabled())
        return kLogBadArgument;
    plat::NamedLock lock;
    if (!lock.Acquire(m_names.lock))
        return kLogLockFailed;
    ShmHandle* h = nullptr;
    uint32_t rc = ShmOpenOrCreate(m_names.ring.c_str(),
                                  mode == OpenMode::OpenOrCreate ? kRingRegionSize : 0, &h);
    if (rc != kLogOk) {
        if (rc == ENOENT || rc == ENOSPC)
            lock.Release(true);
        return rc;
    }
    if (!m_queue.Attach(h->view + 4, h->dataSize, kRingCapacity, !h->created, h->backing.get())) {
        ShmClose(h, {.removeIfLast = h->created});
        return kLogRingRefused;
    }
    m_handle = h;
    m_lost = 0;
    if (role == Role::Consumer) {
        HeaderWord(m_queue.Header()->readers).fetch_add(1);
        m_registered = true;
    } else {
        m_cursor = HeaderWord(m_queue.Header()->read).load();
    }
    return kLogOk;
}

void CTraceReader::Close()
{
    if (m_handle == nullptr)
        return;
    plat::NamedLock lock;
    lock.Acquire(m_names.lock);
    if (m_registered) {
        // A writer may have cleared the count already; never take it below 0.
        auto readers = HeaderWord(m_queue.Header()->readers);
        uint32_t n = readers.load();
        while (n != 0 && !readers.compare_exchange_weak(n, n - 1)) {
        }
        m_registered = false;
    }
    m_queue.Detach();
    bool removed = false;
    ShmClose(m_handle, {.removeIfLast = true}, &removed);
    m_handle = nullptr;
    lock.Release(removed);
}

uint32_t CTraceReader::Pending() const
{
    if (!m_queue.Valid())
        return 0;
    ShmRingHeader* h = m_queue.Header();
    return (HeaderWord(h->commit).load() - HeaderWord(h->read).load()) & kRingMask;
}

size_t CTraceReader::Read(std::vector<LogRecord>& out, size_t max)
{
    if (!m_queue.Valid() || max == 0)
        return 0;
    ShmRingHeader* h = m_queue.Header();
    // A writer that gave up waiting for us cleared our registration.
    if (m_registered && HeaderWord(h->readers).load() == 0)
        HeaderWord(h->readers).fetch_add(1);

    const uint32_t d = HeaderWord(h->read).load();
    const uint32_t c = HeaderWord(h->commit).load();
    const size_t first = out.size();
    uint32_t k = 0;
    while (k < max && ((d + k) & kRingMask) != (c & kRingMask)) {
        // Every writer backs a slot before it claims it, so this holds for
        // any committed slot; a ring that someone else left with a hole is
        // skipped over rather than read.
        if (m_queue.SlotBacked(d + k)) {
            out.emplace_back();  // value-initialised: zero
            ReadLogRecordFrom(out.back(), m_queue.Slot(d + k));
        }
        ++k;
    }
    if (k == 0)
        return 0;
    uint32_t expected = d;
    if (!HeaderWord(h->read).compare_exchange_strong(expected, d + k)) {
        // Writers discarded these slots meanwhile and may have reused them.
        out.resize(first);
        return 0;
    }
    HeaderWord(h->progress).fetch_add(1);
    return out.size() - first;
}

// The slot of index i keeps its record until a writer claims index
// i + capacity, which moves the reserve index past it; the writer fills the
// slot only after that claim. So a copy taken while the reserve index was
// still at most i + capacity is the record itself. The reserve index is read
// once the batch is copied, behind a fence that keeps the copies' loads
// before it; the oldest copies, if any, are the ones that may be spoilt.
size_t CTraceReader::Peek(std::vector<LogRecord>& out, size_t max)
{
    if (!m_queue.Valid() || m_registered)
        return 0;
    ShmRingHeader* h = m_queue.Header();
    auto reserve = HeaderWord(h->reserve);
    const uint32_t c = HeaderWord(h->commit).load();
    const uint32_t r = reserve.load();
    // A cursor past the commit index, or writers behind it, means the
    // indices were set back: start again from there.
    if (static_cast<int32_t>(c - m_cursor) < 0 || static_cast<int32_t>(r - m_cursor) < 0)
        m_cursor = c;
    if (r - m_cursor > kRingCapacity) {
        // Overwritten already: go on from the oldest slot still intact.
        m_lost += r - m_cursor - kRingCapacity;
        m_cursor = r - kRingCapacity;
    }
    const size_t first = out.size();
    std::vector<uint32_t> indices;
    while (indices.size() < max && static_cast<int32_t>(c - m_cursor) > 0) {
        const uint32_t i = m_cursor++;
        if (!m_queue.SlotBacked(i)) {
            ++m_lost;
            continue;
        }
        out.emplace_back();
        ReadLogRecordFrom(out.back(), m_queue.Slot(i));
        indices.push_back(i);
    }
    if (indices.empty())
        return 0;
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer knows no fences; an exchange that keeps the value
    // orders the loads before it all the same.
    const uint32_t after = reserve.fetch_add(0);
#else
    std::atomic_thread_fence(std::memory_order_acquire);
    const uint32_t after = reserve.load();
#endif
    size_t spoilt = 0;
    while (spoilt < indices.size() && after - indices[spoilt] > kRingCapacity)
        ++spoilt;
    out.erase(out.begin() + static_cast<std::ptrdiff_t>(first),
              out.begin() + static_cast<std::ptrdiff_t>(first + spoilt));
    m_lost += spoilt;
    return out.size() - first;
}

void CTraceReader::SkipToNewest()
{
    if (m_queue.Valid() && !m_registered)
        m_cursor = HeaderWord(m_queue.Header()->commit).load();
}

size_t CTraceReader::Drain(std::vector<LogRecord>& out)
{
    size_t total = 0;
    while (Pending() != 0)
        total += Read(out);
    return total;
}

namespace {

void AppendEscaped(std::string& s, const char* p, size_t capacity)
{
    const size_t n = strnlen(p, capacity);
    for (size_t i = 0; i < n; ++i) {
        const auto c = static_cast<unsigned char>(p[i]);
        if (c == '\n') {
            s += "\\n";
        } else if (c == '\r') {
            s += "\\r";
        } else if (c == '\t') {
            s += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            s += buf;
        } else {
            s += static_cast<char>(c);
        }
    }
}

}  // namespace

std::string FormatRecordLine(const LogRecord& r)
{
    // FILETIME counts from 1601-01-01; Unix time from 1970-01-01.
    constexpr uint64_t kEpochOffset = 11644473600ULL;
    const uint64_t ft = RecordTime(r);
    const uint64_t secs = ft / 10000000ULL;
    char when[64] = "(no time)";
    if (secs >= kEpochOffset) {
        const time_t t = static_cast<time_t>(secs - kEpochOffset);
        struct tm tm{};
        if (gmtime_r(&t, &tm) != nullptr) {
            char date[32];
            std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
            std::snprintf(when, sizeof when, "%s.%07u", date,
                          static_cast<unsigned>(ft % 10000000ULL));
        }
    }
    char head[160];
    std::snprintf(head, sizeof head, "%s pid %u tid %u L%u ", when, r.processId, r.threadId,
                  r.level);
    std::string s = head;
    AppendEscaped(s, r.path, sizeof r.path);
    s += ':' + std::to_string(r.line) + ' ';
    AppendEscaped(s, r.text, sizeof r.text);
    return s;
}
