/*
 * Encrypts and decrypts with block ciphers, either in one call or piecewise through a SymCtx. A
 * context goes through SymCtx_Init, SymCtx_SetIV where an IV is given, updates, one final step and
 * SymCtx_Release. Between updates it carries the bytes that did not fill a block and, in CBC mode,
 * the chaining value. The blocks go through the context's block routine, which runs the DES family
 * in software unless the device is forced, and the other ciphers with a key imported into the
 * device. The one-shot entry points drive this whole sequence inside a device bracket.
 */
#include "pklib/source/pklib_symctx.h"

#include <cstring>
#include <memory>
#include <new>

#include "newpkcs11/source/crypto/backend/backend_des.h"
#include "newpkcs11/source/misc/misc_result.h"
#include "pklib/source/pklib_new.h"
#include "pklib/source/pklib_symdev.h"

namespace {

// A heap buffer for one update's whole blocks; it holds plaintext on one
// side of the cipher, so it is wiped before it is freed.
class BlockBuffer {
public:
    // A failed allocation leaves a null pointer for Ok() to report instead of throwing. Length 0
    // still allocates one byte, so null means failure and nothing else.
    explicit BlockBuffer(uint32_t length)
        : m_data(new (std::nothrow) uint8_t[length == 0 ? 1 : length]), m_length(length) {}
    ~BlockBuffer() {
        if (m_data) {
            backend::Cleanse(m_data.get(), m_length);
        }
    }
    // A copy would share one buffer between two owners, which would both wipe and free it.
    BlockBuffer(const BlockBuffer&) = delete;
    BlockBuffer& operator=(const BlockBuffer&) = delete;
    uint8_t* Data() const { return m_data.get(); }
    bool Ok() const { return static_cast<bool>(m_data); }

private:
    std::unique_ptr<uint8_t[]> m_data;
    uint32_t m_length;
};

bool IsSoftwareAlg(uint32_t alg) {
    return alg == SYM_ALG_DES || alg == SYM_ALG_DES3_2KEY || alg == SYM_ALG_DES3_3KEY;
}

bool IsDeviceAlg(uint32_t alg) { return alg == SYM_ALG_SSF33 || alg == SYM_ALG_SCB2; }

// Splits an update's input: `process` bytes (pending first, then the head of
// the input) go through the cipher, `keep` bytes of the input's tail become
// the new pending bytes. Totals are 64-bit so that no sum can wrap.
struct Split {
    uint64_t total;
    uint64_t process;
    uint64_t keep;
};

// Needs a nonzero block size, which SymCtx_Init ensures. With 8-byte blocks, 3 pending bytes and
// 15 new ones, total is 18, process 16 and keep 2. With holdLastBlock, 16 bytes and nothing
// pending give process 8 and keep 8.
Split SplitInput(const SymCtx* ctx, uint32_t length, bool holdLastBlock) {
    Split s{};
    s.total = static_cast<uint64_t>(ctx->m_pendingLength) + length;
    uint64_t rem = s.total % ctx->m_blockSize;
    // Decryption with padding keeps the last whole block back: it carries
    // the padding that only the final step may strip.
    if (holdLastBlock && rem == 0 && s.total != 0) {
        rem = ctx->m_blockSize;
    }
    s.process = s.total - rem;
    s.keep = rem;
    return s;
}

// Shared tail of both updates: gathers the bytes to process, runs the block
// routine and carries pending bytes and the chaining value.
uint32_t RunUpdate(SymCtx* ctx, const uint8_t* in, uint32_t length, uint8_t* out,
                   uint32_t* outLength, const Split& s, uint32_t encrypt) {
    const auto process = static_cast<uint32_t>(s.process);
    // Cannot wrap: the callers come here with at least one block to process, and no more than one
    // block is ever pending. The kept bytes therefore come wholly from the new input.
    const uint32_t fromInput = process - ctx->m_pendingLength;
    BlockBuffer buffer(process);
    if (!buffer.Ok()) {
        return SYM_NO_MEMORY;
    }
    std::memcpy(buffer.Data(), ctx->m_pending, ctx->m_pendingLength);
    if (fromInput != 0) {
        std::memcpy(buffer.Data() + ctx->m_pendingLength, in, fromInput);
    }
    uint8_t lastCipherBlock[SYM_MAX_BLOCK];
    // CBC decryption chains on ciphertext, so the last ciphertext block is saved before the cipher
    // runs.
    if (!encrypt) {
        std::memcpy(lastCipherBlock, buffer.Data() + process - ctx->m_blockSize, ctx->m_blockSize);
    }
    *outLength = process;
    uint32_t rv = ctx->m_blockRoutine(ctx, buffer.Data(), process, out, outLength, encrypt);
    // On failure the pending bytes and the context's IV stay as they were, since both are updated
    // further down.
    if (rv != 0) {
        return rv;
    }
    const auto keep = static_cast<uint32_t>(s.keep);
    if (keep != 0) {
        std::memmove(ctx->m_pending, in + (length - keep), keep);
    }
    ctx->m_pendingLength = keep;
    if (ctx->m_mode == SYM_MODE_CBC) {
        // The next chaining value is the last ciphertext block, which is found in the output when
        // encrypting and in the saved copy when decrypting. ECB has none.
        const uint8_t* next = encrypt ? out + process - ctx->m_blockSize : lastCipherBlock;
        rv = SymCtx_SetIV(ctx, next, ctx->m_blockSize);
    }
    return rv;
}

}  // namespace

// An unknown cipher gives 0, which a caller must rule out before dividing by the result.
uint32_t GetCipherBlockSize(uint8_t cipherId) {
    switch (cipherId) {
        case SYM_CIPHER_DES:
            return 8;
        case SYM_CIPHER_SSF33:
        case SYM_CIPHER_SCB2:
            return 16;
        default:
            return 0;
    }
}

// The key length selects the variant for DES alone; for the other two ciphers it is not looked at.
// 0 means no matching algorithm.
uint32_t GetDeviceCipherAlg(uint8_t cipherId, uint32_t keyLength) {
    switch (cipherId) {
        case SYM_CIPHER_DES:
            switch (keyLength) {
                case 8:
                    return SYM_ALG_DES;
                case 16:
                    return SYM_ALG_DES3_2KEY;
                case 24:
                    return SYM_ALG_DES3_3KEY;
                default:
                    return 0;
            }
        case SYM_CIPHER_SSF33:
            return SYM_ALG_SSF33;
        case SYM_CIPHER_SCB2:
            return SYM_ALG_SCB2;
        default:
            return 0;
    }
}

// Starts by resetting the context, so one already in use must be released first, or its device key
// handle is lost without being closed. If the key import fails, the context still needs
// SymCtx_Release.
uint32_t SymCtx_Init(uint32_t slotId, uint32_t forceDevice, SymCtx* ctx, uint32_t deviceAlg,
                     uint32_t mode, uint32_t blockSize, const uint8_t* key, uint32_t keyLength,
                     uint32_t ivLength, uint32_t padding) {
    if (ctx == nullptr) {
        return SYM_BAD_LENGTH;
    }
    *ctx = SymCtx{};
    // The key length is bounded here because the key is copied into the fixed array of the context
    // below.
    if (keyLength > SYM_MAX_KEY || (keyLength != 0 && key == nullptr) ||
        (blockSize != 8 && blockSize != 16) || (mode != SYM_MODE_CBC && mode != SYM_MODE_ECB)) {
        return SYM_BAD_LENGTH;
    }
    // Software DES reads the key in 8-byte parts, so other lengths are refused before any part is
    // taken.
    if (IsSoftwareAlg(deviceAlg) && keyLength != 8 && keyLength != 16 && keyLength != 24) {
        return SYM_BAD_LENGTH;
    }
    ctx->m_deviceAlg = deviceAlg;
    ctx->m_mode = mode;
    if (keyLength != 0) {
        std::memcpy(ctx->m_key, key, keyLength);
    }
    ctx->m_keyLength = keyLength;
    ctx->m_blockSize = blockSize;
    ctx->m_ivLength = ivLength;
    ctx->m_padding = padding;
    ctx->m_slotId = slotId;
    ctx->m_forceDevice = forceDevice;
    ctx->m_blockRoutine = SymCtx_CryptBlocks;
    // The DES family gets no device key here and works from the copy of the key in the context.
    if (IsDeviceAlg(deviceAlg)) {
        return SymCtx_ImportKey(ctx);
    }
    return 0;
}

// Loads the key, then sets chaining, IV and padding on its handle, and stops at the first failure.
// With a key length of 0 nothing is loaded and the parameters go to the handle the context already
// has.
uint32_t SymCtx_ImportKey(SymCtx* ctx) {
    if (ctx->m_keyLength != 0) {
        uint32_t rv = SymDev_ImportKey(ctx->m_slotId, ctx->m_deviceAlg, ctx->m_key,
                                       ctx->m_keyLength, &ctx->m_deviceKey);
        if (rv != 0) {
            return rv;
        }
    }
    uint32_t chaining = ctx->m_mode == SYM_MODE_CBC ? 1 : 0;
    uint32_t rv = SymDev_SetParam(ctx->m_deviceKey, SYMDEV_PARAM_CHAINING, &chaining,
                                  sizeof chaining);
    if (rv != 0) {
        return rv;
    }
    // SymOneShot initialises with an IV length of 0, so this step is skipped there and the IV
    // follows through SymCtx_SetIV.
    if (ctx->m_mode == SYM_MODE_CBC && ctx->m_ivLength != 0) {
        rv = SymDev_SetParam(ctx->m_deviceKey, SYMDEV_PARAM_IV, ctx->m_iv, ctx->m_ivLength);
        if (rv != 0) {
            return rv;
        }
    }
    // The context's flag is 0 or nonzero, but the device parameter wants 1 for padding and 2 for
    // none.
    uint32_t padding = ctx->m_padding != 0 ? 1 : 2;
    return SymDev_SetParam(ctx->m_deviceKey, SYMDEV_PARAM_PADDING, &padding, sizeof padding);
}

// The IV must be exactly one block: 8 bytes for DES, 16 for the other two ciphers.
uint32_t SymCtx_SetIV(SymCtx* ctx, const uint8_t* iv, uint32_t length) {
    if (iv == nullptr || length != ctx->m_blockSize) {
        return SYM_BAD_LENGTH;
    }
    // The device is told first, so if it refuses, the context keeps its old IV. Software contexts
    // have no device key and skip this.
    if (ctx->m_deviceKey != 0) {
        uint32_t rv = SymDev_SetParam(ctx->m_deviceKey, SYMDEV_PARAM_IV, iv, length);
        if (rv != 0) {
            return rv;
        }
    }
    // memmove permits an IV that already lies in the context.
    std::memmove(ctx->m_iv, iv, length);
    ctx->m_ivLength = length;
    return 0;
}

// The block routine that SymCtx_Init installs; updates and final steps reach it through the
// context's pointer. It does not advance the context's IV, which is left to RunUpdate.
uint32_t SymCtx_CryptBlocks(SymCtx* ctx, const uint8_t* in, uint32_t length, uint8_t* out,
                            uint32_t* outLength, uint32_t encrypt) {
    // The cipher never sees a partial block.
    if (length % ctx->m_blockSize != 0) {
        return SYM_BAD_LENGTH;
    }
    // All three key parts are passed whatever the key length; SoftDesCipher picks those its
    // algorithm needs.
    if (ctx->m_forceDevice == 0 && IsSoftwareAlg(ctx->m_deviceAlg)) {
        // Mode word 2 is ECB for SoftDesCipher too; CBC is anything else.
        return SoftDesCipher(ctx->m_key, ctx->m_key + 8, ctx->m_key + 16, ctx->m_deviceAlg,
                             ctx->m_iv, in, length, out, outLength,
                             static_cast<uint8_t>(ctx->m_mode), encrypt);
    }
    return SymDev_Crypt(ctx->m_deviceKey, encrypt != 0, in, length, out, outLength);
}

// Emits as many whole blocks as pending and new bytes make up and keeps the rest. A null output
// asks for the size, and neither that nor SYM_MORE_DATA consumes input, so the same data can be
// passed again.
uint32_t SymCtx_EncryptUpdate(SymCtx* ctx, const uint8_t* in, uint32_t length, uint8_t* out,
                              uint32_t* outLength) {
    if (outLength == nullptr || (in == nullptr && length != 0)) {
        return SYM_BAD_LENGTH;
    }
    const Split s = SplitInput(ctx, length, false);
    // The output length is 32-bit, so a larger total has to be refused before the casts below.
    if (s.process > UINT32_MAX) {
        return SYM_BAD_LENGTH;
    }
    if (out == nullptr) {
        *outLength = static_cast<uint32_t>(s.process);
        return 0;
    }
    if (*outLength < s.process) {
        *outLength = static_cast<uint32_t>(s.process);
        return SYM_MORE_DATA;
    }
    // Too little for a block: the bytes join the pending ones. They fit because the total is below
    // the block size.
    if (s.process == 0) {
        if (length != 0) {
            std::memcpy(ctx->m_pending + ctx->m_pendingLength, in, length);
            ctx->m_pendingLength += length;
        }
        *outLength = 0;
        return 0;
    }
    return RunUpdate(ctx, in, length, out, outLength, s, 1);
}

// Differs from encryption in that, with padding on, the last whole block is held back for
// SymCtx_DecryptFinal. With 8-byte blocks, a first call with 8 bytes returns nothing, and a second
// one with 8 returns the first block.
uint32_t SymCtx_DecryptUpdate(SymCtx* ctx, const uint8_t* in, uint32_t length, uint8_t* out,
                              uint32_t* outLength) {
    if (outLength == nullptr || (in == nullptr && length != 0)) {
        return SYM_BAD_LENGTH;
    }
    const Split s = SplitInput(ctx, length, ctx->m_padding != 0);
    if (s.process > UINT32_MAX) {
        return SYM_BAD_LENGTH;
    }
    if (s.process == 0) {
        *outLength = 0;
        // With a null output this is a size query, so the input must not be taken in; the caller
        // will pass it again.
        if (out != nullptr && length != 0) {
            std::memcpy(ctx->m_pending + ctx->m_pendingLength, in, length);
            ctx->m_pendingLength += length;
        }
        return 0;
    }
    if (out == nullptr) {
        *outLength = static_cast<uint32_t>(s.process);
        return 0;
    }
    if (*outLength < s.process) {
        *outLength = static_cast<uint32_t>(s.process);
        return SYM_MORE_DATA;
    }
    return RunUpdate(ctx, in, length, out, outLength, s, 0);
}

// Fills the pending block with n bytes of value n. With 8-byte blocks, 5 pending bytes get three
// bytes 03, and 0 pending bytes get a whole block of 08, so there is padding to strip in every
// case.
uint32_t SymCtx_Pad(SymCtx* ctx) {
    if (ctx->m_padding == 0) {
        return 0;
    }
    const uint32_t n = ctx->m_blockSize - ctx->m_pendingLength;
    std::memset(ctx->m_pending + ctx->m_pendingLength, static_cast<int>(n), n);
    ctx->m_pendingLength = ctx->m_blockSize;
    return 0;
}

uint32_t SymCtx_EncryptFinal(SymCtx* ctx, uint8_t* out, uint32_t* outLength) {
    if (outLength == nullptr) {
        return SYM_BAD_LENGTH;
    }
    // Without padding there is nothing to complete a partial block with, so leftover bytes are an
    // error.
    if (ctx->m_padding == 0) {
        if (ctx->m_pendingLength != 0) {
            return SYM_BAD_LENGTH;
        }
        *outLength = 0;
        return 0;
    }
    // The size query and the room check come before SymCtx_Pad, because padding changes the
    // pending block and could not be repeated.
    if (out == nullptr) {
        *outLength = ctx->m_blockSize;
        return 0;
    }
    if (*outLength < ctx->m_blockSize) {
        *outLength = ctx->m_blockSize;
        return SYM_MORE_DATA;
    }
    SymCtx_Pad(ctx);
    *outLength = ctx->m_blockSize;
    uint32_t rv = ctx->m_blockRoutine(ctx, ctx->m_pending, ctx->m_blockSize, out, outLength, 1);
    // The pending block held plaintext. It is wiped even when the cipher failed, so this step
    // cannot be retried on the same data.
    backend::Cleanse(ctx->m_pending, sizeof ctx->m_pending);
    ctx->m_pendingLength = 0;
    return rv;
}

// Decrypts the held-back block and strips its padding. The caller must offer room for a full block
// although at least one byte less is written.
uint32_t SymCtx_DecryptFinal(SymCtx* ctx, uint8_t* out, uint32_t* outLength) {
    if (outLength == nullptr) {
        return SYM_BAD_LENGTH;
    }
    if (ctx->m_padding == 0) {
        if (ctx->m_pendingLength != 0) {
            return SYM_BAD_LENGTH;
        }
        *outLength = 0;
        return 0;
    }
    // With padding the update held back exactly one whole block.
    if (ctx->m_pendingLength != ctx->m_blockSize) {
        return SYM_BAD_LENGTH;
    }
    if (out == nullptr) {
        *outLength = ctx->m_blockSize;
        return 0;
    }
    if (*outLength < ctx->m_blockSize) {
        *outLength = ctx->m_blockSize;
        return SYM_MORE_DATA;
    }
    // The block is decrypted into a local buffer so that pad bytes, or a block with bad padding,
    // do not reach the caller's output.
    uint8_t plain[SYM_MAX_BLOCK];
    uint32_t plainLength = ctx->m_blockSize;
    uint32_t rv = ctx->m_blockRoutine(ctx, ctx->m_pending, ctx->m_blockSize, plain, &plainLength, 0);
    uint32_t kept = 0;
    if (rv == 0) {
        rv = CipherUnpad(plain, ctx->m_blockSize, ctx->m_blockSize, &kept);
    }
    if (rv == 0) {
        std::memcpy(out, plain, kept);
        *outLength = kept;
        // Cleared on success alone; after a failure the block stays pending.
        ctx->m_pendingLength = 0;
    }
    // Reached on success and failure alike, as the buffer may hold plaintext in both cases.
    backend::Cleanse(plain, sizeof plain);
    return rv;
}

// Reads the pad length from the last byte. Eight bytes ending in 03 03 03 give a new length of 5,
// and a block of eight 08 bytes gives 0. On failure the new length is not written.
uint32_t CipherUnpad(const uint8_t* data, uint32_t length, uint32_t blockSize,
                     uint32_t* newLength) {
    if (data == nullptr || newLength == nullptr || length == 0) {
        return SYM_BAD_DATA;
    }
    const uint32_t n = data[length - 1];
    // A pad length above the data length would make the start index of the loop below wrap.
    if (n == 0 || n > blockSize || n > length) {
        return SYM_BAD_DATA;
    }
    // Every pad byte is examined, without an early exit on the first bad one.
    uint8_t diff = 0;
    for (uint32_t i = length - n; i < length; ++i) {
        diff |= static_cast<uint8_t>(data[i] ^ n);
    }
    if (diff != 0) {
        return SYM_BAD_DATA;
    }
    *newLength = length - n;
    return 0;
}

// Joins the key parts into one key for the DES backend. The null checks come before the copying,
// so no early return leaves key bytes on the stack.
uint32_t SoftDesCipher(const uint8_t* k1, const uint8_t* k2, const uint8_t* k3, uint32_t deviceAlg,
                       const uint8_t* iv, const uint8_t* in, uint32_t length, uint8_t* out,
                       uint32_t* outLength, uint8_t mode, uint32_t encrypt) {
    if (length % 8 != 0 || k1 == nullptr || outLength == nullptr) {
        return SYM_BAD_LENGTH;
    }
    uint8_t key[24];
    size_t keyLength = 24;
    switch (deviceAlg) {
        case SYM_ALG_DES:
            std::memcpy(key, k1, 8);
            keyLength = 8;
            break;
        case SYM_ALG_DES3_2KEY:
            if (k2 == nullptr) {
                return SYM_BAD_LENGTH;
            }
            std::memcpy(key, k1, 8);
            std::memcpy(key + 8, k2, 8);
            // Two-key triple DES is the three-key form with the first key used again as the third.
            std::memcpy(key + 16, k1, 8);
            break;
        case SYM_ALG_DES3_3KEY:
            if (k2 == nullptr || k3 == nullptr) {
                return SYM_BAD_LENGTH;
            }
            std::memcpy(key, k1, 8);
            std::memcpy(key + 8, k2, 8);
            std::memcpy(key + 16, k3, 8);
            break;
        default:
            return SYM_BAD_LENGTH;
    }
    const backend::DesMode desMode = mode == SYM_MODE_ECB ? backend::DesMode::Ecb
                                                          : backend::DesMode::Cbc;
    const bool ok = backend::DesCrypt(key, keyLength, desMode, encrypt != 0, iv, in, length, out);
    // The assembled key is wiped before the result is examined, so the failure path is covered
    // too.
    backend::Cleanse(key, sizeof key);
    if (!ok) {
        return 0xFFFFFFFFu;
    }
    *outLength = length;
    return 0;
}

// The device key is closed first because the wipe also erases its handle. Afterwards the handle is
// 0, so a second release closes nothing, and the context needs SymCtx_Init before further use.
void SymCtx_Release(SymCtx* ctx) {
    if (ctx == nullptr) {
        return;
    }
    if (ctx->m_deviceKey != 0) {
        SymDev_CloseKey(ctx->m_deviceKey);
    }
    backend::Cleanse(ctx, sizeof *ctx);
}

// ---------------------------------------------------------------- entry points

namespace {

// One-shot run of a context: the input must be whole blocks, the output
// gets the update's blocks; the final step, without padding, adds nothing.
uint32_t SymOneShot(uint32_t slotId, uint8_t cipherId, uint8_t mode, const uint8_t* key,
                    uint32_t keyLength, const uint8_t* iv, uint32_t ivLength, uint8_t* out,
                    uint32_t* outLength, const uint8_t* in, uint32_t inLength, bool encrypt) {
    // Arguments are checked before the bracket is entered, so this failure converts its own result
    // instead of going through Finish.
    if (PKLib_SlotRecord(slotId) == nullptr || outLength == nullptr ||
        (in == nullptr && inLength != 0) || (key == nullptr && keyLength != 0) ||
        (mode != SYM_CALLER_ECB && mode != SYM_CALLER_CBC)) {
        return ConvertCryptLibErr(PKLIB_ERR_BAD_ARGUMENT);
    }
    DeviceBracket bracket(slotId);
    uint32_t rv = bracket.Result();
    if (rv != 0) {
        return bracket.Finish(rv);
    }
    const uint32_t blockSize = GetCipherBlockSize(cipherId);
    const uint32_t alg = GetDeviceCipherAlg(cipherId, keyLength);
    // The test for block size 0 has to stand before the remainder, which would otherwise divide by
    // zero for an unknown cipher.
    if (blockSize == 0 || alg == 0 || keyLength > SYM_MAX_KEY || inLength % blockSize != 0) {
        return bracket.Finish(SYM_BAD_LENGTH);
    }
    SymCtx ctx;
    // Device not forced, no IV yet and no padding.
    rv = SymCtx_Init(slotId, 0, &ctx, alg, mode == SYM_CALLER_CBC ? SYM_MODE_CBC : SYM_MODE_ECB,
                     blockSize, key, keyLength, 0, 0);
    // An IV that is given must fit the block size in ECB mode as well, since SymCtx_SetIV does not
    // look at the mode.
    if (rv == 0 && iv != nullptr && ivLength != 0) {
        rv = SymCtx_SetIV(&ctx, iv, ivLength);
    }
    if (rv == 0) {
        rv = encrypt ? SymCtx_EncryptUpdate(&ctx, in, inLength, out, outLength)
                     : SymCtx_DecryptUpdate(&ctx, in, inLength, out, outLength);
    }
    // A null output was a size query with nothing processed, so there is nothing to finish. The
    // scratch buffer gives the final step valid room, though without padding it writes no data.
    if (rv == 0 && out != nullptr) {
        uint8_t scratch[SYM_MAX_BLOCK];
        uint32_t scratchLength = sizeof scratch;
        rv = encrypt ? SymCtx_EncryptFinal(&ctx, scratch, &scratchLength)
                     : SymCtx_DecryptFinal(&ctx, scratch, &scratchLength);
    }
    // Runs after a failed step too, and before Finish, so that the device key is closed while the
    // bracket is still held.
    SymCtx_Release(&ctx);
    return bracket.Finish(rv);
}

}  // namespace

// Without padding the output is as long as the input; a null output reports that length without
// encrypting.
uint32_t PKLib_SymEncrypt(uint32_t slotId, uint8_t cipherId, uint8_t mode, const uint8_t* key,
                          uint32_t keyLength, const uint8_t* iv, uint32_t ivLength, uint8_t* out,
                          uint32_t* outLength, const uint8_t* in, uint32_t inLength) {
    return SymOneShot(slotId, cipherId, mode, key, keyLength, iv, ivLength, out, outLength, in,
                      inLength, true);
}

// The counterpart with the same rules: whole blocks in, the same number of bytes out, and any
// padding left in place for the caller.
uint32_t PKLib_SymDecrypt(uint32_t slotId, uint8_t cipherId, uint8_t mode, const uint8_t* key,
                          uint32_t keyLength, const uint8_t* iv, uint32_t ivLength, uint8_t* out,
                          uint32_t* outLength, const uint8_t* in, uint32_t inLength) {
    return SymOneShot(slotId, cipherId, mode, key, keyLength, iv, ivLength, out, outLength, in,
                      inLength, false);
}
