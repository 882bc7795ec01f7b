// The per-slot PIN cache: the last PIN verified or set on a slot, kept
// enciphered in the slot entry so that C_InitPIN can present the security
// officer's PIN again. The blob is a 64-byte heap block: the PIN with PKCS#5
// padding to a multiple of 8 bytes, single-DES CBC under a key and IV drawn
// from the OS generator once per process (the blob never leaves the
// process). A length of 0 means no cached PIN.
#pragma once

#include <cstdint>

constexpr uint32_t PIN_CACHE_MAX_PIN = 32;    // longer PINs are never cached
constexpr uint32_t PIN_CACHE_BLOCK = 64;      // size of the blob and of an output buffer
constexpr uint32_t PIN_CACHE_MAX_BLOB = 40;   // 32 bytes of PIN and 8 of padding

// Stores the PIN as a new blob. The caller clears the cache first. A NULL
// PIN, a length of 0 or over 32, or a failure leaves no blob (length 0).
void PinCache_Store(uint8_t** blob, uint8_t* blobLength, const uint8_t* pin, uint32_t pinLength);

// Recovers the PIN into `out` (64 bytes). *outLength is 0 when there is no
// blob or it does not decipher to a well-padded PIN.
void PinCache_Load(const uint8_t* blob, uint8_t blobLength, uint8_t out[PIN_CACHE_BLOCK],
                   uint32_t* outLength);

// Wipes and frees the blob; pointer and length become 0.
void PinCache_Clear(uint8_t** blob, uint8_t* blobLength);

// Wipes a buffer that held a PIN.
void PinCache_Wipe(void* p, uint32_t length);

// ---------------------------------------------------------------- slot entries

struct SlotEntry;

// The cache of a slot entry.
void P11_CachePin(SlotEntry* entry, const uint8_t* pin, uint32_t length);
void P11_GetCachedPin(SlotEntry* entry, uint8_t out[PIN_CACHE_BLOCK], uint32_t* outLength);
// Drops the cached PIN only (a login attempt, a PIN change).
void P11_ForgetCachedPin(SlotEntry* entry);

// P11_ClearCachedPin (declared in sess_slot.h) is called where the slot's
// login ends: C_Logout, the close of the slot's last session, C_CloseAllSessions
// and the clearing of the entry. Besides the cached PIN it ends the token's
// PIN verification, which lives on the cached application handle: that
// handle is closed (ClearAppHandle) and the next call opens a fresh,
// unverified one.
