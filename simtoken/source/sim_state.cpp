// State model of a simulated token and its bounded file reader and writer.
#include "simtoken/source/sim_state.h"

#include "simtoken/source/sim_codes.h"
#include "simtoken/source/sim_crypto.h"

#include <openssl/crypto.h>

#include <cstring>
#include <set>

namespace sim {

// Turns a DeviceState into the bytes of a state file and back, and holds the memory and name rules
// that go with it. SerializeState writes the fields through a Writer, hashes them and puts a
// header in front; ParseState checks the header and digest before ReadBody takes the same fields
// from a Reader. The body has no tags, so both sides must keep the same field order, and a change
// to one needs the same change in the other. ParseState fills a local state and hands it over only
// after the last check.
void SecretBytes::Wipe()
{
    // OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is about
    // to be released.
    if (!m_bytes.empty())
        OPENSSL_cleanse(m_bytes.data(), m_bytes.size());
    m_bytes.clear();
}

// Keeps the first min(n, size) bytes and fills the rest with zeros. Pointers taken from data()
// earlier are invalid afterwards.
void SecretBytes::resize(size_t n)
{
    // Growing may move the bytes: copy into a fresh buffer and wipe the old.
    std::vector<uint8_t> fresh(n);
    const size_t keep = std::min(n, m_bytes.size());
    if (keep > 0)
        std::memcpy(fresh.data(), m_bytes.data(), keep);
    // Must follow the copy and precede the move: assigning over m_bytes would release the old
    // buffer with its contents still in it.
    Wipe();
    m_bytes = std::move(fresh);
}

// Counts contents only: names, ids, PIN records and the cached parsed key take no token memory.
// The sum is 64 bits wide, so large entries cannot wrap it.
uint64_t UsedMemory(const DeviceState& s)
{
    if (!s.app)
        return 0;
    uint64_t used = 0;
    for (const SimFile& f : s.app->files)
        used += f.data.size();
    for (const SimContainer& c : s.app->containers)
        for (const KeyPlace& k : c.place)
            used += k.pubBlob.size() + k.priBlob.size() + k.cert.size();
    return used;
}

uint32_t FreeMemory(const DeviceState& s)
{
    const uint64_t used = UsedMemory(s);
    // Without the comparison the unsigned subtraction would wrap. With a total of 262144, 200000
    // used leaves 62144 and 300000 used leaves 0.
    return used >= s.totalMemory ? 0 : static_cast<uint32_t>(s.totalMemory - used);
}

// Writes to out only when the name is accepted; a null out just asks for the check.
bool ValidObjectName(const char* name, std::string* out)
{
    if (name == nullptr)
        return false;
    // Looks at no more than 65 bytes, so a missing terminator cannot run the scan on. A result of
    // 64 passes; 65 means the name is too long, whatever its real length.
    const size_t n = strnlen(name, kMaxNameLen + 1);
    if (n == 0 || n > kMaxNameLen)
        return false;
    if (out != nullptr)
        out->assign(name, n);
    return true;
}

namespace {

constexpr char kMagic[8] = {'T', 'A', 'L', 'V', 'O', 'S', 'I', 'M'};
constexpr uint32_t kFormatVersion = kStateFormatVersion;
// Magic, version, body length and SHA-256 digest: 48 bytes in front of the body.
constexpr size_t kHeaderLen = 8 + 4 + 4 + 32;
// Limit for the whole file, header included; LoadState applies the same 64 MiB before it
// allocates.
constexpr uint32_t kMaxStateLen = 64u * 1024 * 1024;

class Writer {
public:
    void U8(uint8_t v) { m_buf.push_back(v); }
    void U32(uint32_t v)
    {
        // Lowest byte first whatever the host's byte order: 0x01020304 is stored as 04 03 02 01.
        for (int i = 0; i < 4; ++i)
            m_buf.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    void U64(uint64_t v)
    {
        // Low half first, which makes the eight bytes one little-endian number.
        U32(static_cast<uint32_t>(v));
        U32(static_cast<uint32_t>(v >> 32));
    }
    // Puts a 32-bit length before the bytes, so an empty value still takes four zero bytes and
    // Reader::Span can tell where it ends.
    void Bytes(const uint8_t* p, size_t n)
    {
        U32(static_cast<uint32_t>(n));
        m_buf.insert(m_buf.end(), p, p + n);
    }
    void Str(const std::string& s) { Bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }
    // Writes no length: the array type fixes it, and the reader must ask for the same N.
    template <size_t N>
    void Fixed(const std::array<uint8_t, N>& a)
    {
        m_buf.insert(m_buf.end(), a.begin(), a.end());
    }
    std::vector<uint8_t>& Buffer() { return m_buf; }

private:
    std::vector<uint8_t> m_buf;
};

// Bounded reader: every read checks the bytes left first and advances only
// on success; a length read from the file is checked against what is left
// before anything is allocated.
class Reader {
public:
    // Keeps a view and copies nothing, so the file bytes must outlive the reader and each span it
    // hands out.
    explicit Reader(std::span<const uint8_t> d) : m_data(d) {}
    bool U8(uint8_t* v)
    {
        // m_pos never passes the end, so this subtraction cannot wrap, while adding a large length
        // to m_pos could.
        if (m_data.size() - m_pos < 1)
            return false;
        *v = m_data[m_pos++];
        return true;
    }
    bool U32(uint32_t* v)
    {
        if (m_data.size() - m_pos < 4)
            return false;
        const uint8_t* p = m_data.data() + m_pos;
        *v = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
             (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
        m_pos += 4;
        return true;
    }
    bool U64(uint64_t* v)
    {
        uint32_t lo = 0, hi = 0;
        const size_t save = m_pos;
        if (!U32(&lo) || !U32(&hi)) {
            // The low half may have been read before the high half failed; going back keeps the
            // read all or nothing.
            m_pos = save;
            return false;
        }
        *v = lo | (static_cast<uint64_t>(hi) << 32);
        return true;
    }
    bool Span(size_t maxLen, std::span<const uint8_t>* out)
    {
        const size_t save = m_pos;
        uint32_t n = 0;
        // The remaining size is taken after U32 has moved past the prefix. With 10 bytes left and
        // a prefix of 7, only 6 follow, so the read fails and the position returns to the prefix.
        if (!U32(&n) || n > maxLen || n > m_data.size() - m_pos) {
            m_pos = save;
            return false;
        }
        *out = m_data.subspan(m_pos, n);
        m_pos += n;
        return true;
    }
    bool Str(size_t maxLen, std::string* s)
    {
        std::span<const uint8_t> b;
        if (!Span(maxLen, &b))
            return false;
        // A zero byte inside would cut the text short wherever it is later used as a C string.
        if (std::memchr(b.data(), 0, b.size()) != nullptr)
            return false;
        s->assign(reinterpret_cast<const char*>(b.data()), b.size());
        return true;
    }
    template <size_t N>
    bool Fixed(std::array<uint8_t, N>* a)
    {
        if (m_data.size() - m_pos < N)
            return false;
        std::memcpy(a->data(), m_data.data() + m_pos, N);
        m_pos += N;
        return true;
    }
    bool AtEnd() const { return m_pos == m_data.size(); }

private:
    std::span<const uint8_t> m_data;
    size_t m_pos = 0;
};

void WritePin(Writer& w, const PinRecord& p)
{
    w.U32(p.maxTries);
    w.U32(p.triesLeft);
    w.U32(p.iterations);
    w.Fixed(p.salt);
    w.Fixed(p.hash);
}

// Reads in the order WritePin writes, then checks ranges. triesLeft may be 0 but not above
// maxTries, and the cap on iterations bounds the hashing work a file can ask for.
bool ReadPin(Reader& r, PinRecord* p)
{
    return r.U32(&p->maxTries) && r.U32(&p->triesLeft) && r.U32(&p->iterations) &&
           r.Fixed(&p->salt) && r.Fixed(&p->hash) && p->maxTries >= 1 &&
           p->maxTries <= kMaxTries && p->triesLeft <= p->maxTries && p->iterations >= 1 &&
           p->iterations <= 10000000;
}

// Returns false so that a check can set its reason and leave in one statement.
bool Fail(std::string* why, const char* text)
{
    if (why != nullptr)
        *why = text;
    return false;
}

// A fault entry: op, count, after, code; from format 3 also kind and torn
// length. At most one fault per operation (a new one replaces the old), and
// a used-up fault is removed, never stored with a count of 0.
bool ReadFault(Reader& r, uint32_t version, Fault* f)
{
    if (!r.U32(&f->op) || !r.U32(&f->count) || !r.U32(&f->after) || !r.U32(&f->code))
        return false;
    if (version >= 3) {
        uint8_t kind = 0;
        if (!r.U8(&kind) || kind >= static_cast<uint8_t>(FaultKind::Count_) ||
            !r.U32(&f->tornBytes))
            return false;
        f->kind = static_cast<FaultKind>(kind);
    }
    const bool torn = f->kind == FaultKind::Torn;
    return f->op != 0 && f->op < static_cast<uint32_t>(Op::Count_) && f->count >= 1 &&
           f->count <= kMaxFaultCalls && f->after <= kMaxFaultCalls &&
           (!torn || f->op == static_cast<uint32_t>(Op::WriteFile)) &&
           f->tornBytes <= (torn ? kMaxTornBytes : 0);
}

bool ReadBody(Reader& r, uint32_t version, DeviceState* s, std::string* why)
{
    uint8_t present = 0;
    if (!r.U8(&present) || present > 1 || !r.U64(&s->epoch) || !r.U64(&s->generation) ||
        !r.U64(&s->nextObjectId) || !r.Str(kMaxSerialLen, &s->serial) ||
        !r.U32(&s->totalMemory))
        return Fail(why, "bad device header");
    s->present = present == 1;
    if (version >= 3) {
        uint8_t fill = 0;
        if (!r.U8(&fill) || fill > 1)
            return Fail(why, "bad fill flag");
        s->fillNewFiles = fill == 1;
    }

    uint32_t faultCount = 0;
    if (!r.U32(&faultCount) || faultCount >= static_cast<uint32_t>(Op::Count_))
        return Fail(why, "bad fault list");
    std::set<uint32_t> faultOps;
    for (uint32_t i = 0; i < faultCount; ++i) {
        Fault f;
        if (!ReadFault(r, version, &f))
            return Fail(why, "bad fault entry");
        if (!faultOps.insert(f.op).second)
            return Fail(why, "duplicate fault");
        s->faults.push_back(f);
    }

    uint8_t hasApp = 0;
    if (!r.U8(&hasApp) || hasApp > 1)
        return Fail(why, "bad application flag");
    if (hasApp == 0)
        return true;

    SimApp app;
    if (!r.Str(kMaxNameLen, &app.name) || app.name.empty() || !r.U64(&app.instanceId) ||
        !r.U32(&app.createRights) || !ReadPin(r, &app.so) || !ReadPin(r, &app.user))
        return Fail(why, "bad application header");

    uint32_t fileCount = 0;
    if (!r.U32(&fileCount) || fileCount > kMaxFiles)
        return Fail(why, "bad file count");
    std::set<std::string> names;
    std::set<uint64_t> ids;
    for (uint32_t i = 0; i < fileCount; ++i) {
        SimFile f;
        std::span<const uint8_t> data;
        if (!r.U64(&f.id) || !r.Str(kMaxNameLen, &f.name) || f.name.empty() ||
            !r.U32(&f.readAccess) || !r.U32(&f.writeAccess) || !r.U32(&f.deleteAccess) ||
            f.readAccess > 1 || f.writeAccess > 1 || f.deleteAccess > 1 ||
            !r.Span(s->totalMemory, &data))
            return Fail(why, "bad file entry");
        if (!names.insert(f.name).second || !ids.insert(f.id).second || f.id >= s->nextObjectId)
            return Fail(why, "duplicate file");
        f.data.Assign(data.data(), data.size());
        app.files.push_back(std::move(f));
    }

    uint32_t containerCount = 0;
    if (!r.U32(&containerCount) || containerCount > kMaxContainers)
        return Fail(why, "bad container count");
    names.clear();
    for (uint32_t i = 0; i < containerCount; ++i) {
        SimContainer c;
        if (!r.U64(&c.id) || !r.Str(kMaxNameLen, &c.name) || c.name.empty())
            return Fail(why, "bad container entry");
        if (!names.insert(c.name).second || !ids.insert(c.id).second || c.id >= s->nextObjectId)
            return Fail(why, "duplicate container");
        for (KeyPlace& k : c.place) {
            std::span<const uint8_t> pub, pri, cert;
            if (!r.Span(kRsaPubBlobLen2048, &pub) || !r.Span(kRsaPriBlobLen2048, &pri) ||
                !r.Span(s->totalMemory, &cert))
                return Fail(why, "bad key entry");
            if ((!pub.empty() && !CheckPubBlob(pub)) || (!pri.empty() && !CheckPriBlob(pri)))
                return Fail(why, "bad key blob");
            k.pubBlob.assign(pub.begin(), pub.end());
            k.priBlob.Assign(pri.data(), pri.size());
            k.cert.assign(cert.begin(), cert.end());
        }
        app.containers.push_back(std::move(c));
    }
    s->app = std::move(app);
    return true;
}

}  // namespace

SecretBytes SerializeState(const DeviceState& s)
{
    Writer body;
    body.U8(s.present ? 1 : 0);
    body.U64(s.epoch);
    body.U64(s.generation);
    body.U64(s.nextObjectId);
    body.Str(s.serial);
    body.U32(s.totalMemory);
    body.U8(s.fillNewFiles ? 1 : 0);
    body.U32(static_cast<uint32_t>(s.faults.size()));
    for (const Fault& f : s.faults) {
        body.U32(f.op);
        body.U32(f.count);
        body.U32(f.after);
        body.U32(f.code);
        body.U8(static_cast<uint8_t>(f.kind));
        body.U32(f.tornBytes);
    }
    body.U8(s.app ? 1 : 0);
    if (s.app) {
        const SimApp& a = *s.app;
        body.Str(a.name);
        body.U64(a.instanceId);
        body.U32(a.createRights);
        WritePin(body, a.so);
        WritePin(body, a.user);
        body.U32(static_cast<uint32_t>(a.files.size()));
        for (const SimFile& f : a.files) {
            body.U64(f.id);
            body.Str(f.name);
            body.U32(f.readAccess);
            body.U32(f.writeAccess);
            body.U32(f.deleteAccess);
            body.Bytes(f.data.data(), f.data.size());
        }
        body.U32(static_cast<uint32_t>(a.containers.size()));
        for (const SimContainer& c : a.containers) {
            body.U64(c.id);
            body.Str(c.name);
            for (const KeyPlace& k : c.place) {
                body.Bytes(k.pubBlob.data(), k.pubBlob.size());
                body.Bytes(k.priBlob.data(), k.priBlob.size());
                body.Bytes(k.cert.data(), k.cert.size());
            }
        }
    }
    std::vector<uint8_t>& b = body.Buffer();
    std::array<uint8_t, 32> digest{};
    Sha256(b.data(), b.size(), digest.data());

    Writer file;
    file.Buffer().insert(file.Buffer().end(), kMagic, kMagic + 8);
    file.U32(kFormatVersion);
    file.U32(static_cast<uint32_t>(b.size()));
    file.Fixed(digest);
    file.Buffer().insert(file.Buffer().end(), b.begin(), b.end());
    OPENSSL_cleanse(b.data(), b.size());

    std::vector<uint8_t>& fb = file.Buffer();
    SecretBytes out(fb.data(), fb.size());
    OPENSSL_cleanse(fb.data(), fb.size());
    return out;
}

bool ParseState(std::span<const uint8_t> file, DeviceState* out, std::string* why)
{
    if (file.size() < kHeaderLen || file.size() > kMaxStateLen)
        return Fail(why, "bad size");
    if (std::memcmp(file.data(), kMagic, 8) != 0)
        return Fail(why, "not a state file");
    Reader h(file.subspan(8, kHeaderLen - 8));
    uint32_t version = 0, bodyLen = 0;
    std::array<uint8_t, 32> digest{};
    if (!h.U32(&version) || !h.U32(&bodyLen) || !h.Fixed(&digest))
        return Fail(why, "bad header");
    if (version == 1)
        return Fail(why, "format 1 (older PIN hashes): delete the token and create it again");
    if (version < kOldestStateFormatVersion || version > kFormatVersion)
        return Fail(why, "unknown format version");
    if (bodyLen != file.size() - kHeaderLen)
        return Fail(why, "truncated");
    const std::span<const uint8_t> body = file.subspan(kHeaderLen);
    std::array<uint8_t, 32> actual{};
    Sha256(body.data(), body.size(), actual.data());
    if (actual != digest)
        return Fail(why, "digest mismatch");

    DeviceState s;
    Reader r(body);
    if (!ReadBody(r, version, &s, why))
        return false;
    if (!r.AtEnd())
        return Fail(why, "trailing bytes");
    if (UsedMemory(s) > s.totalMemory)
        return Fail(why, "more data than memory");
    *out = std::move(s);
    return true;
}

}  // namespace sim
