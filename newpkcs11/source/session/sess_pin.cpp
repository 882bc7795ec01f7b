/*
 * Keeps a slot's PIN in memory as an enciphered heap block and gives it back on request. Storing
 * pads and enciphers the PIN, loading reverses both, and clearing wipes the block before freeing
 * it; the slot entry functions apply these steps to the pointer and length held in the entry. Both
 * directions share one process-wide key, so a blob can be read only by the process that made it.
 */
#include "newpkcs11/source/session/sess_pin.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "newpkcs11/source/crypto/backend/backend_des.h"
#include "newpkcs11/source/session/sess_slot.h"
#include "pklib/source/pklib_new.h"
#include "pklib/source/pklib_symctx.h"
#include "platform/platform.h"

static_assert(kCachedPinBlock == PIN_CACHE_BLOCK);

namespace {

struct CacheKey {
    uint8_t key[8];
    uint8_t iv[8];
    bool ready;
};

// Drawn once per process; nothing outside the process ever sees a blob, so
// no fixed value is needed and none is built in.
const CacheKey& Key() {
    // call_once counts a failed draw as done, so ready then stays false and no PIN is cached for
    // the rest of the process.
    static CacheKey k{};
    static std::once_flag once;
    std::call_once(once, [] {
        uint8_t bytes[16];
        if (plat::OsRandomBytes(bytes, sizeof bytes)) {
            std::memcpy(k.key, bytes, 8);
            std::memcpy(k.iv, bytes + 8, 8);
            k.ready = true;
        }
        backend::Cleanse(bytes, sizeof bytes);
    });
    return k;
}

uint32_t Cipher(const uint8_t* in, uint32_t length, uint8_t* out, uint32_t encrypt) {
    const CacheKey& k = Key();
    if (!k.ready) {
        return 0xFFFFFFFFu;
    }
    uint32_t outLength = 0;
    // The same 8-byte key fills all three key arguments; a result of 0 means success, as both
    // callers test.
    return SoftDesCipher(k.key, k.key, k.key, SYM_ALG_DES, k.iv, in, length, out, &outLength,
                         static_cast<uint8_t>(SYM_MODE_CBC), encrypt);
}

}  // namespace

void PinCache_Wipe(void* p, uint32_t length) { backend::Cleanse(p, length); }

void PinCache_Store(uint8_t** blob, uint8_t* blobLength, const uint8_t* pin, uint32_t pinLength) {
    if (blob == nullptr || blobLength == nullptr) {
        return;
    }
    *blob = nullptr;
    *blobLength = 0;
    if (pin == nullptr || pinLength == 0 || pinLength > PIN_CACHE_MAX_PIN) {
        return;
    }
    uint8_t plain[PIN_CACHE_BLOCK] = {};
    // Padding is always added: 6 bytes get 2 and make 8, 8 get 8 and make 16, and the longest PIN,
    // 32, makes 40, which fits the block.
    const uint32_t n = 8 - pinLength % 8;
    std::memcpy(plain, pin, pinLength);
    std::memset(plain + pinLength, static_cast<int>(n), n);
    const uint32_t length = pinLength + n;

    auto* block = static_cast<uint8_t*>(std::calloc(1, PIN_CACHE_BLOCK));
    if (block != nullptr && Cipher(plain, length, block, 1) == 0) {
        *blob = block;
        *blobLength = static_cast<uint8_t>(length);
    } else {
        std::free(block);
    }
    backend::Cleanse(plain, sizeof plain);
}

void PinCache_Load(const uint8_t* blob, uint8_t blobLength, uint8_t out[PIN_CACHE_BLOCK],
                   uint32_t* outLength) {
    if (outLength == nullptr) {
        return;
    }
    *outLength = 0;
    // The bound of 40 keeps the deciphered bytes inside the 64-byte plain buffer.
    if (blob == nullptr || out == nullptr || blobLength == 0 || blobLength > PIN_CACHE_MAX_BLOB ||
        blobLength % 8 != 0) {
        return;
    }
    uint8_t plain[PIN_CACHE_BLOCK] = {};
    uint32_t kept = 0;
    if (Cipher(blob, blobLength, plain, 0) == 0 &&
        CipherUnpad(plain, blobLength, 8, &kept) == 0 && kept != 0) {
        std::memcpy(out, plain, kept);
        *outLength = kept;
    }
    backend::Cleanse(plain, sizeof plain);
}

void PinCache_Clear(uint8_t** blob, uint8_t* blobLength) {
    if (blob != nullptr && *blob != nullptr) {
        // The whole block is wiped, not just blobLength bytes, and this must come before the free.
        backend::Cleanse(*blob, PIN_CACHE_BLOCK);
        std::free(*blob);
    }
    if (blob != nullptr) {
        *blob = nullptr;
    }
    if (blobLength != nullptr) {
        *blobLength = 0;
    }
}

// ---------------------------------------------------------------- slot entries

void P11_CachePin(SlotEntry* entry, const uint8_t* pin, uint32_t length) {
    // An earlier blob has to be dropped first with P11_ForgetCachedPin, since storing overwrites
    // the pointer without freeing it.
    if (entry == nullptr) {
        return;
    }
    PinCache_Store(&entry->cachedPin, &entry->cachedPinLen, pin, length);
}

void P11_GetCachedPin(SlotEntry* entry, uint8_t out[PIN_CACHE_BLOCK], uint32_t* outLength) {
    if (outLength == nullptr) {
        return;
    }
    *outLength = 0;
    if (entry == nullptr) {
        return;
    }
    PinCache_Load(entry->cachedPin, entry->cachedPinLen, out, outLength);
}

void P11_ForgetCachedPin(SlotEntry* entry) {
    if (entry == nullptr) {
        return;
    }
    PinCache_Clear(&entry->cachedPin, &entry->cachedPinLen);
}

void P11_ClearCachedPin(SlotEntry* entry) {
    if (entry == nullptr) {
        return;
    }
    P11_ForgetCachedPin(entry);
    if (entry->slotId != 0) {
        ClearAppHandle(entry->slotId);
    }
}
