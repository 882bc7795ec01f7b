// Memory that held secrets: a wipe the compiler cannot drop, a comparison
// whose time does not depend on where two values differ, and a byte buffer
// that wipes itself before its memory goes back to the allocator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace backend {

// Wipes memory in a way the compiler may not drop.
void Cleanse(void* p, size_t length);

// True when the two ranges hold the same bytes. The time taken depends only
// on `length`, never on the contents: for MACs and anything else an attacker
// may probe byte by byte.
[[nodiscard]] bool ConstantTimeEqual(const void* a, const void* b, size_t length);

// A heap byte buffer for plaintext, key values, padded blocks and MAC state.
// Every byte it ever held is wiped before the memory is freed or given up
// on a reallocation. Allocation never throws: the growing calls report
// failure and leave the buffer as it was. Move-only, so that a secret is
// never duplicated by accident; CopyFrom copies on purpose.
class SecureBuffer {
public:
    SecureBuffer() noexcept = default;
    ~SecureBuffer() { Clear(); }
    SecureBuffer(SecureBuffer&& other) noexcept;
    SecureBuffer& operator=(SecureBuffer&& other) noexcept;
    SecureBuffer(const SecureBuffer&) = delete;
    SecureBuffer& operator=(const SecureBuffer&) = delete;

    // New size; the first min(old, new) bytes are kept, added bytes are 0.
    // Shrinking never reallocates; the bytes cut off are wiped at once.
    [[nodiscard]] bool Resize(size_t size);
    // Replaces the contents with `length` bytes from `data` (which may be
    // NULL when `length` is 0).
    [[nodiscard]] bool Assign(const uint8_t* data, size_t length);
    [[nodiscard]] bool Assign(std::span<const uint8_t> data) { return Assign(data.data(), data.size()); }
    [[nodiscard]] bool CopyFrom(const SecureBuffer& other) { return Assign(other.Span()); }
    [[nodiscard]] bool Append(const uint8_t* data, size_t length);
    // Wipes and frees everything; the buffer is empty afterwards.
    void Clear() noexcept;

    uint8_t* Data() noexcept { return m_data; }
    const uint8_t* Data() const noexcept { return m_data; }
    size_t Size() const noexcept { return m_size; }
    bool Empty() const noexcept { return m_size == 0; }
    std::span<uint8_t> Span() noexcept { return {m_data, m_size}; }
    std::span<const uint8_t> Span() const noexcept { return {m_data, m_size}; }
    uint8_t& operator[](size_t i) noexcept { return m_data[i]; }
    const uint8_t& operator[](size_t i) const noexcept { return m_data[i]; }

private:
    [[nodiscard]] bool Reserve(size_t capacity);

    uint8_t* m_data = nullptr;
    size_t m_size = 0;
    size_t m_capacity = 0;
};

}  // namespace backend
