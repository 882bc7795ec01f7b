#include "newpkcs11/source/crypto/backend/backend_buffer.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace backend {

void Cleanse(void* p, size_t length) {
    if (p != nullptr && length != 0) {
        OPENSSL_cleanse(p, length);
    }
}

// A length of 0 compares equal even for null pointers; with any other length a null pointer gives
// false.
bool ConstantTimeEqual(const void* a, const void* b, size_t length) {
    if (length == 0) {
        return true;
    }
    return a != nullptr && b != nullptr && CRYPTO_memcmp(a, b, length) == 0;
}

SecureBuffer::SecureBuffer(SecureBuffer&& other) noexcept
    : m_data(std::exchange(other.m_data, nullptr)),
      m_size(std::exchange(other.m_size, 0)),
      m_capacity(std::exchange(other.m_capacity, 0)) {}

SecureBuffer& SecureBuffer::operator=(SecureBuffer&& other) noexcept {
    // Without this test a self-move would clear the buffer and lose its contents.
    if (this != &other) {
        Clear();
        m_data = std::exchange(other.m_data, nullptr);
        m_size = std::exchange(other.m_size, 0);
        m_capacity = std::exchange(other.m_capacity, 0);
    }
    return *this;
}

void SecureBuffer::Clear() noexcept {
    if (m_data != nullptr) {
        // The whole capacity is wiped, not just `m_size` bytes, so nothing depends on how much is
        // in use at this point.
        Cleanse(m_data, m_capacity);
        delete[] m_data;
    }
    m_data = nullptr;
    m_size = 0;
    m_capacity = 0;
}

// Moves the contents into a block of `capacity` bytes; the old block is
// wiped and freed.
bool SecureBuffer::Reserve(size_t capacity) {
    if (capacity <= m_capacity) {
        return true;
    }
    auto* fresh = new (std::nothrow) uint8_t[capacity];
    if (fresh == nullptr) {
        return false;
    }
    if (m_size != 0) {
        std::memcpy(fresh, m_data, m_size);
    }
    std::memset(fresh + m_size, 0, capacity - m_size);
    // Saved because Clear sets `m_size` to 0.
    const size_t size = m_size;
    Clear();
    m_data = fresh;
    m_size = size;
    m_capacity = capacity;
    return true;
}

// An empty buffer may hold no block at all (never used, or cleared). A
// resize to the size it has changes nothing; every other one has a block to
// work on, so no memory function is ever handed a NULL block.
bool SecureBuffer::Resize(size_t size) {
    if (size == m_size) {
        return true;
    }
    if (size < m_size) {
        Cleanse(m_data + size, m_size - size);
        m_size = size;
        return true;
    }
    if (!Reserve(size)) {
        return false;
    }
    std::memset(m_data + m_size, 0, size - m_size);
    m_size = size;
    return true;
}

bool SecureBuffer::Assign(const uint8_t* data, size_t length) {
    if (length != 0 && data == nullptr) {
        return false;
    }
    if (length > m_capacity) {
        // The source cannot lie inside this buffer: it is longer than it.
        SecureBuffer fresh;
        if (!fresh.Reserve(length)) {
            return false;
        }
        std::memcpy(fresh.m_data, data, length);
        fresh.m_size = length;
        *this = std::move(fresh);
        return true;
    }
    if (length != 0) {
        // `data` may point into this buffer and overlap the target, which memcpy does not allow.
        std::memmove(m_data, data, length);
    }
    // Replacing 16 bytes with 10 wipes the last 6 of the old contents. This has to follow the
    // move, since the source may lie in that tail.
    if (m_size > length) {
        Cleanse(m_data + length, m_size - length);
    }
    m_size = length;
    return true;
}

bool SecureBuffer::Append(const uint8_t* data, size_t length) {
    if (length == 0) {
        return true;
    }
    // Comparing against the remaining room avoids computing a sum that could wrap around.
    if (data == nullptr || length > SIZE_MAX / 2 - m_size) {
        return false;
    }
    const size_t size = m_size + length;
    if (size > m_capacity) {
        // Built aside, so that `data` may point into this buffer.
        SecureBuffer fresh;
        // Doubling keeps repeated small appends from reallocating each time. With capacity 16 and
        // size 10, appending 8 needs 18 and reserves 32; appending 40 needs 50 and reserves
        // exactly 50.
        if (!fresh.Reserve(std::max(size, 2 * m_capacity))) {
            return false;
        }
        if (m_size != 0) {
            std::memcpy(fresh.m_data, m_data, m_size);
        }
        std::memcpy(fresh.m_data + m_size, data, length);
        fresh.m_size = size;
        *this = std::move(fresh);
        return true;
    }
    std::memmove(m_data + m_size, data, length);
    m_size = size;
    return true;
}

}  // namespace backend
