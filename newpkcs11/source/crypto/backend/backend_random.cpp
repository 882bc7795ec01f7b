/*
 * Delivers bytes from OpenSSL's generator and mixes a caller's seed in just before a draw.
 * Backend_AddSeed records a pointer and a length under the lock and raises a flag; the next
 * Backend_RandomBytes call passes them on through MixPendingSeed. Backend_RandomNonZeroBytes draws
 * through Backend_RandomBytes and so takes the same path.
 */
#include "newpkcs11/source/crypto/backend/backend_random.h"

#include <openssl/rand.h>

#include <atomic>
#include <climits>
#include <mutex>

#include "newpkcs11/source/crypto/backend/backend_buffer.h"

namespace {

// The seed given last and not mixed in yet. A draw looks at it without the
// lock once it was mixed: a relaxed flag read is all the common path costs.
std::mutex g_seedLock;
const uint8_t* g_seedData = nullptr;
size_t g_seedLength = 0;
std::atomic<bool> g_seedPending{false};

void MixPendingSeed()
{
    if (!g_seedPending.load(std::memory_order_acquire))
        return;
    std::lock_guard<std::mutex> lock(g_seedLock);
    // Checked again under the lock: two threads may both have seen the flag raised, and the second
    // finds the seed already mixed.
    if (!g_seedPending.load(std::memory_order_relaxed))
        return;
    if (g_seedLength <= static_cast<size_t>(INT_MAX))
        RAND_add(g_seedData, static_cast<int>(g_seedLength), 0.0);
    g_seedPending.store(false, std::memory_order_release);
}

}  // namespace

void Backend_AddSeed(const uint8_t* data, size_t length)
{
    if (data == nullptr || length == 0)
        return;
    std::lock_guard<std::mutex> lock(g_seedLock);
    g_seedData = data;
    g_seedLength = length;
    g_seedPending.store(true, std::memory_order_release);
}

bool Backend_RandomBytes(uint8_t* out, size_t length)
{
    MixPendingSeed();
    if (length == 0)
        return true;
    if (out == nullptr)
        return false;
    for (size_t done = 0; done < length;) {
        const size_t left = length - done;
        // RAND_bytes counts in int. With a 32-bit int, 3000000000 bytes are drawn as 2147483647
        // and then 852516353.
        const int chunk = left > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(left);
        if (RAND_bytes(out + done, chunk) != 1) {
            // Wipes the whole buffer, including chunks that earlier rounds filled.
            backend::Cleanse(out, length);
            return false;
        }
        done += static_cast<size_t>(chunk);
    }
    return true;
}

bool Backend_RandomNonZeroBytes(uint8_t* out, size_t length)
{
    if (!Backend_RandomBytes(out, length))
        return false;
    for (size_t i = 0; i < length; ++i) {
        while (out[i] == 0) {
            if (!Backend_RandomBytes(&out[i], 1)) {
                backend::Cleanse(out, length);
                return false;
            }
        }
    }
    return true;
}
