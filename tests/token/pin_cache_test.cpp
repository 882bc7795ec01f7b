#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "newpkcs11/source/session/sess_pin.h"

namespace {

struct Cache {
    uint8_t* blob = nullptr;
    uint8_t length = 0;
    ~Cache() { PinCache_Clear(&blob, &length); }
    std::string Load() const {
        uint8_t out[PIN_CACHE_BLOCK];
        uint32_t n = 99;
        PinCache_Load(blob, length, out, &n);
        return std::string(reinterpret_cast<const char*>(out), n);
    }
};

TEST(PinCache, RoundTrip) {
    struct Case {
        std::string pin;
        uint8_t blobLength;
    };
    const Case cases[] = {
        {"1", 8},
        {"30571946", 16},  // a multiple of 8 gets a whole block of padding
        {std::string(31, 'x'), 32},
        {"0123456789abcdef0123456789ABCDEF", 40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pin);
        Cache cache;
        PinCache_Store(&cache.blob, &cache.length,
                       reinterpret_cast<const uint8_t*>(c.pin.data()), c.pin.size());
        ASSERT_NE(nullptr, cache.blob);
        EXPECT_EQ(c.blobLength, cache.length);
        // (A one-byte PIN may turn up in random ciphertext by chance.)
        if (c.pin.size() >= 8) {
            EXPECT_EQ(nullptr, memmem(cache.blob, PIN_CACHE_BLOCK, c.pin.data(), c.pin.size()))
                << "the PIN is not kept in the clear";
        }
        EXPECT_EQ(c.pin, cache.Load());
    }
}

TEST(PinCache, RefusesWhatCannotBeCached) {
    const std::string pin33(33, '7');
    struct Case {
        const char* what;
        const uint8_t* pin;
        uint32_t length;
    };
    const Case cases[] = {
        {"NULL PIN", nullptr, 4},
        {"length 0", reinterpret_cast<const uint8_t*>("1234"), 0},
        {"33 bytes", reinterpret_cast<const uint8_t*>(pin33.data()), 33},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Cache cache;
        PinCache_Store(&cache.blob, &cache.length, c.pin, c.length);
        EXPECT_EQ(nullptr, cache.blob);
        EXPECT_EQ(0, cache.length);
        EXPECT_EQ("", cache.Load());
    }
}

// A blob that deciphers to bad padding counts as no cached PIN. In CBC a
// change in one ciphertext block flips the same bits of the next plaintext
// block, so the damage to the padding is exact.
TEST(PinCache, CorruptBlobGivesNoPin) {
    struct Case {
        const char* what;
        size_t byte;       // in the first block of a 16-byte blob
        uint8_t flip;
        uint8_t length;    // 0: keep the stored length
    };
    const Case cases[] = {
        {"last pad byte becomes 9", 7, 0x01, 0},
        {"last pad byte becomes 0", 7, 0x08, 0},
        {"an inner pad byte differs", 3, 0x10, 0},
        {"length not a multiple of 8", 0, 0, 15},
        {"length above 40", 0, 0, 48},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Cache cache;
        PinCache_Store(&cache.blob, &cache.length, reinterpret_cast<const uint8_t*>("12345678"),
                       8);
        ASSERT_EQ(16, cache.length);
        cache.blob[c.byte] ^= c.flip;
        if (c.length != 0) {
            cache.length = c.length;
        }
        EXPECT_EQ("", cache.Load());
    }
}

TEST(PinCache, ClearEmptiesTheSlot) {
    Cache cache;
    PinCache_Store(&cache.blob, &cache.length, reinterpret_cast<const uint8_t*>("9999"), 4);
    PinCache_Clear(&cache.blob, &cache.length);
    EXPECT_EQ(nullptr, cache.blob);
    EXPECT_EQ(0, cache.length);
    PinCache_Clear(&cache.blob, &cache.length);  // a second clear is harmless
}

}  // namespace
