// Bounded reading and writing of byte strings from outside the process
// (serialised attribute lists from the token, DER, caller buffers).
//
// ByteReader holds a view and advances only when a read succeeds; every read
// is one bounds test against what is left, with no arithmetic that can wrap.
// A child reader covers a length-prefixed part, so nothing inside it can run
// past its parent. ByteWriter fills a caller's buffer and keeps a sticky
// error: once a write did not fit, every later write fails too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

class ByteReader {
public:
    ByteReader() = default;
    explicit ByteReader(std::span<const uint8_t> data) : m_data(data) {}
    ByteReader(const uint8_t* data, size_t length) : m_data(data, data == nullptr ? 0 : length) {}

    size_t Remaining() const { return m_data.size(); }
    bool Empty() const { return m_data.empty(); }

    [[nodiscard]] bool ReadBytes(size_t n, std::span<const uint8_t>* out)
    {
        if (n > m_data.size()) {
            return false;
        }
        *out = m_data.first(n);
        m_data = m_data.subspan(n);
        return true;
    }

    [[nodiscard]] bool ReadU8(uint8_t* out)
    {
        if (m_data.empty()) {
            return false;
        }
        *out = m_data[0];
        m_data = m_data.subspan(1);
        return true;
    }

    [[nodiscard]] bool ReadU32LE(uint32_t* out)
    {
        std::span<const uint8_t> b;
        if (!ReadBytes(4, &b)) {
            return false;
        }
        *out = static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
               (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24);
        return true;
    }

    [[nodiscard]] bool ReadChild(size_t n, ByteReader* out)
    {
        std::span<const uint8_t> b;
        if (!ReadBytes(n, &b)) {
            return false;
        }
        *out = ByteReader(b);
        return true;
    }

    [[nodiscard]] bool Skip(size_t n)
    {
        std::span<const uint8_t> b;
        return ReadBytes(n, &b);
    }

private:
    std::span<const uint8_t> m_data;
};

class ByteWriter {
public:
    explicit ByteWriter(std::span<uint8_t> out) : m_out(out) {}

    bool Ok() const { return m_ok; }
    void Fail() { m_ok = false; }
    size_t Written() const { return m_used; }

    bool WriteBytes(const void* data, size_t n)
    {
        if (!m_ok || n > m_out.size() - m_used) {
            m_ok = false;
            return false;
        }
        if (n != 0) {
            std::memcpy(m_out.data() + m_used, data, n);
        }
        m_used += n;
        return true;
    }

    bool WriteU32LE(uint32_t v)
    {
        const uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                              static_cast<uint8_t>(v >> 24)};
        return WriteBytes(b, sizeof b);
    }

private:
    std::span<uint8_t> m_out;
    size_t m_used = 0;
    bool m_ok = true;
};
