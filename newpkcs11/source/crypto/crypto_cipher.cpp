/*
 * Encrypts and decrypts with block ciphers in single, update and final calls, rebuilding the
 * working state for each call from a stored context. RunOp picks the function for the phase, fills
 * a CipherState from the context and the key, and runs it. After a successful update with an
 * output buffer it copies the chaining value and the pending bytes back, which is how one call
 * continues the last. Length queries and short buffers are answered before the cipher runs or
 * bytes are taken in, so the caller can repeat the call with the same input.
 */
#include "newpkcs11/source/crypto/crypto_cipher.h"

#include "newpkcs11/source/crypto/backend/backend_buffer.h"

#include <algorithm>
#include <cstring>

namespace {

// Output lengths are computed in 64 bits and compared with this limit before they are narrowed to
// CK_U32.
constexpr uint64_t kLengthMax = 0xFFFFFFFFu;

// The length protocol of every output: NULL reports, a short buffer
// reports with CKR_BUFFER_TOO_SMALL. True when the call ends here.
bool Reported(uint8_t* out, CK_U32* outLength, uint64_t needed, CK_RV32* rv)
{
    if (out == nullptr) {
        *outLength = static_cast<CK_U32>(needed);
        *rv = CKR_OK;
        return true;
    }
    // *outLength still holds the caller's capacity here, so no result length may be stored in it
    // before this test.
    if (*outLength < needed) {
        *outLength = static_cast<CK_U32>(needed);
        *rv = CKR_BUFFER_TOO_SMALL;
        return true;
    }
    return false;
}

// One block operation over `length` bytes of whole blocks into `out`.
CK_RV32 RunCipher(const CipherState* state, CK_U32 slotId, SessionRecord* session, uint8_t* out,
                  const uint8_t* in, CK_U32 length, CK_U32 direction)
{
    if (length == 0)
        return CKR_OK;
    CK_U32 written = length;
    const CK_RV32 rv = state->DoCipher(slotId, session, state->mode, state->key, state->keyLength,
                                       state->iv, state->ivLength, out, &written, in, length,
                                       direction);
    // The callers work out offsets and result lengths from `length`, so a cipher that reports
    // another count is treated as failed.
    if (rv == CKR_OK && written != length)
        return CKR_FUNCTION_FAILED;
    return rv;
}

// The update step shared by both directions: `processed` bytes (the pending
// bytes, then the head of the input) go through the cipher in one call and
// the last `keep` input bytes become the pending bytes. The kept bytes and,
// in decryption, the next chaining value are taken before the cipher runs,
// so an output that overlaps the input cannot change them.
CK_RV32 ProcessUpdate(CipherState* state, CK_U32 slotId, SessionRecord* session, uint8_t* out,
                      CK_U32* outLength, const uint8_t* in, CK_U32 length, CK_U32 processed,
                      CK_U32 keep, CK_U32 direction)
{
    const CK_U32 block = state->blockSize;
    const CK_U32 pendingCount = state->pendingCount;
    // With 16-byte blocks, 5 pending bytes and 30 input bytes, processed is 32 and keep is 3: 27
    // bytes come from the input and the kept ones start at in + 27. The subtraction cannot wrap,
    // because processed is at least one block and pendingCount at most one.
    const CK_U32 fromInput = processed - pendingCount;

    backend::SecureBuffer work;
    const uint8_t* source = in;
    // The cipher is called once, so pending and new bytes must lie next to each other. Without
    // pending bytes the input is used in place and nothing is copied.
    if (pendingCount != 0) {
        if (!work.Resize(processed))
            return CKR_HOST_MEMORY;
        std::memcpy(work.Data(), state->pending, pendingCount);
        if (fromInput != 0)
            std::memcpy(work.Data() + pendingCount, in, fromInput);
        source = work.Data();
    }
    uint8_t kept[kCipherBlockMax];
    uint8_t nextIv[kCipherBlockMax];
    if (keep != 0)
        std::memcpy(kept, in + (length - keep), keep);
    const bool cbc = state->mode == kCipherModeCbc;
    // In CBC the next chaining value is the last ciphertext block. When decrypting that block is
    // in the source, which the cipher may overwrite if the buffers overlap.
    if (cbc && direction == kCipherDecrypt)
        std::memcpy(nextIv, source + processed - block, block);

    const CK_RV32 rv = RunCipher(state, slotId, session, out, source, processed, direction);
    if (rv == CKR_OK) {
        // Wiped in full first, because the new pending bytes may be fewer than the old and would
        // leave some of them behind.
        backend::Cleanse(state->pending, sizeof state->pending);
        std::memcpy(state->pending, kept, keep);
        state->pendingCount = keep;
        if (cbc) {
            // When encrypting, the last ciphertext block exists only now, at the end of the output
            // just written.
            std::memcpy(state->iv, direction == kCipherEncrypt ? out + processed - block : nextIv,
                        block);
            state->ivLength = block;
        }
        *outLength = processed;
    }
    backend::Cleanse(kept, sizeof kept);
    return rv;
}

// Bytes appended to the pending bytes when an update completes no block.
void AppendPending(CipherState* state, const uint8_t* in, CK_U32 length)
{
    // Callers come here only when pending and new bytes together make at most one block, which
    // bounds the copy. `in` may be NULL when the length is 0, so memcpy is skipped then.
    if (length != 0) {
        std::memcpy(state->pending + state->pendingCount, in, length);
        state->pendingCount += length;
    }
}

}  // namespace

CipherState::~CipherState()
{
    // The state is a local of RunOp, so this also clears the key, chaining value and pending bytes
    // after a failed call.
    backend::Cleanse(key, sizeof key);
    backend::Cleanse(iv, sizeof iv);
    backend::Cleanse(pending, sizeof pending);
}

CK_RV32 CipherMechInitState(CipherState* state, const ObjectRecord* key,
                            const CipherContext* context)
{
    if (state == nullptr || context == nullptr)
        return CKR_FUNCTION_FAILED;
    const CipherAlgRow* row = nullptr;
    // CKR_OK is zero, so each of these tests returns the first error with its own code.
    if (CK_RV32 rv = CipherMech_GetAlgTable(context->mechanism.mechanism, &row))
        return rv;
    CK_U32 mode = 0;
    if (CK_RV32 rv = row->GetMode(&context->mechanism, &mode, &state->padding))
        return rv;
    state->mode = static_cast<uint8_t>(mode);
    if (CK_RV32 rv = row->GetKeyValue(key, state->key, &state->keyLength))
        return rv;
    if (CK_RV32 rv = row->GetBlockSize(&context->mechanism, &state->blockSize))
        return rv;
    state->DoCipher = row->DoCipher;

    // A mechanism without a parameter has length 0 and needs no pointer. Any other length must fit
    // the iv array before it is copied.
    const CK_U32 ivLength = context->mechanism.ulParameterLen;
    if (ivLength > sizeof state->iv || (ivLength != 0 && context->mechanism.pParameter == nullptr))
        return CKR_MECHANISM_PARAM_INVALID;
    if (ivLength != 0)
        std::memcpy(state->iv, context->mechanism.pParameter, ivLength);
    state->ivLength = ivLength;

    // At most one block is ever held back.
    if (context->pendingCount > std::min(state->blockSize, kCipherPendingMax))
        return CKR_FUNCTION_FAILED;
    // The count may equal the block size, not just stay below it: padded decryption holds a whole
    // block back between calls.
    std::memcpy(state->pending, context->pending, context->pendingCount);
    state->pendingCount = context->pendingCount;
    return CKR_OK;
}

void CipherMechWriteBack(CipherContext* context, const CipherState& state)
{
    // The chaining value goes into the mechanism's own parameter, where the next
    // CipherMechInitState reads it as the IV. That memory must therefore stay valid and writable
    // between updates. A missing parameter, or one shorter than a block, is left alone.
    if (state.mode == kCipherModeCbc && context->mechanism.pParameter != nullptr &&
        context->mechanism.ulParameterLen >= state.blockSize)
        std::memcpy(context->mechanism.pParameter, state.iv, state.blockSize);
    backend::Cleanse(context->pending, sizeof context->pending);
    std::memcpy(context->pending, state.pending, state.pendingCount);
    context->pendingCount = state.pendingCount;
}

CK_RV32 CipherMechEncrypt(CipherState* state, CK_U32 slotId, SessionRecord* session, uint8_t* out,
                          CK_U32* outLength, const uint8_t* in, CK_U32 inLength)
{
    const CK_U32 block = state->blockSize;
    CK_RV32 rv = CKR_OK;
    if (state->padding == 0) {
        // Tested before the length report, so a query with a partial block fails too instead of
        // returning a length.
        if (inLength % block != 0)
            return CKR_DATA_LEN_RANGE;
        if (Reported(out, outLength, inLength, &rv))
            return rv;
        rv = RunCipher(state, slotId, session, out, in, inLength, kCipherEncrypt);
        if (rv == CKR_OK)
            *outLength = inLength;
        return rv;
    }
    // Padding adds between 1 byte and a whole block: with 16-byte blocks, 0 and 15 bytes become
    // 16, and 16 bytes become 32. The widening cast keeps the rounding up from wrapping near the
    // top of CK_U32.
    const uint64_t padded = (static_cast<uint64_t>(inLength) / block + 1) * block;
    if (padded > kLengthMax)
        return CKR_DATA_LEN_RANGE;
    if (Reported(out, outLength, padded, &rv))
        return rv;
    // The plaintext is padded in a work buffer of our own, wiped when done,
    // never in the caller's output.
    backend::SecureBuffer work;
    if (!work.Resize(padded))
        return CKR_HOST_MEMORY;
    // Goes into the padding call as the capacity of the work buffer; the value it holds afterwards
    // is the length that gets encrypted.
    CK_U32 workLength = static_cast<CK_U32>(padded);
    if ((rv = CipherMechPad(1, block, in, inLength, work.Data(), &workLength)) != CKR_OK)
        return rv;
    rv = RunCipher(state, slotId, session, out, work.Data(), workLength, kCipherEncrypt);
    if (rv == CKR_OK)
        *outLength = workLength;
    return rv;
}

CK_RV32 CipherMechEncryptUpdate(CipherState* state, CK_U32 slotId, SessionRecord* session,
                                uint8_t* out, CK_U32* outLength, const uint8_t* in,
                                CK_U32 inLength)
{
    const uint64_t total = static_cast<uint64_t>(state->pendingCount) + inLength;
    const uint64_t keep = total % state->blockSize;
    const uint64_t processed = total - keep;
    // With 8-byte blocks, 7 pending bytes and 0xFFFFFFFF new ones make 0x100000006, of which
    // 0x100000000 would be processed: one more than CK_U32 can report.
    if (processed > kLengthMax)
        return CKR_DATA_LEN_RANGE;
    CK_RV32 rv = CKR_OK;
    if (Reported(out, outLength, processed, &rv))
        return rv;
    // No block is complete yet. The bytes wait in the pending buffer and the call succeeds with no
    // output.
    if (processed == 0) {
        AppendPending(state, in, inLength);
        *outLength = 0;
        return CKR_OK;
    }
    return ProcessUpdate(state, slotId, session, out, outLength, in, inLength,
                         static_cast<CK_U32>(processed), static_cast<CK_U32>(keep),
                         kCipherEncrypt);
}

CK_RV32 CipherMechEncryptFinal(CipherState* state, CK_U32 slotId, SessionRecord* session,
                               uint8_t* out, CK_U32* outLength)
{
    const CK_U32 block = state->blockSize;
    if (state->padding == 0) {
        // Without padding nothing can fill up a partial block, so leftover bytes mean the whole
        // message had a bad length.
        if (state->pendingCount != 0)
            return CKR_DATA_LEN_RANGE;
        *outLength = 0;
        return CKR_OK;
    }
    CK_RV32 rv = CKR_OK;
    // The padded final output is one block whatever is pending. With 16-byte blocks, 5 pending
    // bytes get 11 bytes of padding and 0 pending bytes get 16.
    if (Reported(out, outLength, block, &rv))
        return rv;
    // Encryption never holds back a whole block.
    if (state->pendingCount >= block)
        return CKR_FUNCTION_FAILED;
    uint8_t last[kCipherBlockMax];
    CK_U32 lastLength = block;
    rv = CipherMechPad(1, block, state->pending, state->pendingCount, last, &lastLength);
    if (rv == CKR_OK)
        rv = RunCipher(state, slotId, session, out, last, block, kCipherEncrypt);
    if (rv == CKR_OK)
        *outLength = block;
    // Holds the tail of the plaintext, so it is wiped on the failure paths as well.
    backend::Cleanse(last, sizeof last);
    return rv;
}

CK_RV32 CipherMechDecrypt(CipherState* state, CK_U32 slotId, SessionRecord* session, uint8_t* out,
                          CK_U32* outLength, const uint8_t* in, CK_U32 inLength)
{
    if (inLength % state->blockSize != 0)
        return CKR_ENCRYPTED_DATA_LEN_RANGE;
    CK_RV32 rv = CKR_OK;
    if (state->padding == 0) {
        if (Reported(out, outLength, inLength, &rv))
            return rv;
        rv = RunCipher(state, slotId, session, out, in, inLength, kCipherDecrypt);
        if (rv == CKR_OK)
            *outLength = inLength;
        return rv;
    }
    // Even an empty plaintext encrypts to one block of padding, so a padded ciphertext cannot be
    // empty.
    if (inLength == 0)
        return CKR_ENCRYPTED_DATA_LEN_RANGE;
    // The length before unpadding is an upper bound of the result.
    if (Reported(out, outLength, inLength, &rv))
        return rv;
    // Decrypted aside, so that the padding bytes do not land in the caller's buffer before they
    // are checked and removed.
    backend::SecureBuffer work;
    if (!work.Resize(inLength))
        return CKR_HOST_MEMORY;
    rv = RunCipher(state, slotId, session, work.Data(), in, inLength, kCipherDecrypt);
    if (rv != CKR_OK)
        return rv;
    // The capacity, already known to be at least inLength. For 20 bytes of plaintext in 32 bytes
    // of ciphertext, a query reports 32 and the real call returns 20.
    CK_U32 plainLength = *outLength;
    rv = CipherMechUnpad(1, state->blockSize, work.Data(), inLength, out, &plainLength);
    if (rv == CKR_OK)
        *outLength = plainLength;
    return rv;
}

CK_RV32 CipherMechDecryptUpdate(CipherState* state, CK_U32 slotId, SessionRecord* session,
                                uint8_t* out, CK_U32* outLength, const uint8_t* in,
                                CK_U32 inLength)
{
    const CK_U32 block = state->blockSize;
    const uint64_t total = static_cast<uint64_t>(state->pendingCount) + inLength;
    uint64_t keep = total % block;
    if (state->padding != 0) {
        // The last whole block may carry the padding: only the final call
        // may strip it, so it is always held back.
        if (total <= block) {
            // A length query must not take the input in, or the repeated call would append the
            // same bytes twice.
            if (out != nullptr)
                AppendPending(state, in, inLength);
            *outLength = 0;
            return CKR_OK;
        }
        // With 16-byte blocks, a total of 32 processes 16 and holds 16 back. A total of 35
        // processes 32 and holds 3, since the bytes after the second block show that it is not the
        // last.
        if (keep == 0)
            keep = block;
    }
    const uint64_t processed = total - keep;
    if (processed > kLengthMax)
        return CKR_DATA_LEN_RANGE;
    CK_RV32 rv = CKR_OK;
    if (Reported(out, outLength, processed, &rv))
        return rv;
    // Reached without padding only: with padding, a total above one block leaves at least one
    // block to process.
    if (processed == 0) {
        AppendPending(state, in, inLength);
        *outLength = 0;
        return CKR_OK;
    }
    return ProcessUpdate(state, slotId, session, out, outLength, in, inLength,
                         static_cast<CK_U32>(processed), static_cast<CK_U32>(keep),
                         kCipherDecrypt);
}

CK_RV32 CipherMechDecryptFinal(CipherState* state, CK_U32 slotId, SessionRecord* session,
                               uint8_t* out, CK_U32* outLength)
{
    const CK_U32 block = state->blockSize;
    if (state->padding == 0) {
        if (state->pendingCount != 0)
            return CKR_DATA_LEN_RANGE;
        *outLength = 0;
        return CKR_OK;
    }
    // Updates leave exactly one block here when the ciphertext was whole blocks and not empty. Any
    // other count means a truncated or missing ciphertext.
    if (state->pendingCount != block)
        return CKR_ENCRYPTED_DATA_LEN_RANGE;
    CK_RV32 rv = CKR_OK;
    // The plaintext length is unknown until the block is decrypted, so room for a whole block is
    // asked for even if the result is shorter.
    if (Reported(out, outLength, block, &rv))
        return rv;
    uint8_t last[kCipherBlockMax];
    rv = RunCipher(state, slotId, session, last, state->pending, block, kCipherDecrypt);
    CK_U32 plainLength = *outLength;
    // Skipped after a cipher error, when `last` may hold nothing that was written.
    if (rv == CKR_OK)
        rv = CipherMechUnpad(1, block, last, block, out, &plainLength);
    if (rv == CKR_OK)
        *outLength = plainLength;
    backend::Cleanse(last, sizeof last);
    return rv;
}

namespace {

using StateOp = CK_RV32 (*)(CipherState*, CK_U32, SessionRecord*, uint8_t*, CK_U32*,
                            const uint8_t*, CK_U32);

// Gives the final call the signature of StateOp by dropping the input arguments, so that RunOp can
// treat the three phases alike.
CK_RV32 EncryptFinalOp(CipherState* state, CK_U32 slotId, SessionRecord* session, uint8_t* out,
                       CK_U32* outLength, const uint8_t*, CK_U32)
{
    return CipherMechEncryptFinal(state, slotId, session, out, outLength);
}

CK_RV32 DecryptFinalOp(CipherState* state, CK_U32 slotId, SessionRecord* session, uint8_t* out,
                       CK_U32* outLength, const uint8_t*, CK_U32)
{
    return CipherMechDecryptFinal(state, slotId, session, out, outLength);
}

CK_RV32 RunOp(CK_U32 slotId, SessionRecord* session, CipherContext* context,
              const ObjectRecord* key, uint8_t* out, CK_U32* outLength, const uint8_t* in,
              CK_U32 inLength, CK_U32 phase, StateOp single, StateOp update, StateOp final)
{
    if (context == nullptr || key == nullptr || outLength == nullptr)
        return CKR_ARGUMENTS_BAD;
    StateOp op = nullptr;
    switch (phase) {
    case kPhaseSingle:
        op = single;
        break;
    case kPhaseUpdate:
        op = update;
        break;
    case kPhaseFinal:
        // The final calls take no input.
        op = final;
        in = nullptr;
        inLength = 0;
        break;
    default:
        return CKR_ARGUMENTS_BAD;
    }
    // A NULL input is accepted with length 0, which is also what the final phase has just set.
    if (in == nullptr && inLength != 0)
        return CKR_ARGUMENTS_BAD;
    CipherState state;
    CK_RV32 rv = CipherMechInitState(&state, key, context);
    if (rv == CKR_OK)
        rv = op(&state, slotId, session, out, outLength, in, inLength);
    // A failed update or a length query leaves the context as it was. Single and final calls do
    // not write back either, so the context still holds its old pending bytes after a final call.
    if (rv == CKR_OK && phase == kPhaseUpdate && out != nullptr)
        CipherMechWriteBack(context, state);
    return rv;
}

}  // namespace

CK_RV32 CipherMechEncryptOp(CK_U32 slotId, SessionRecord* session, CipherContext* context,
                            const ObjectRecord* key, uint8_t* out, CK_U32* outLength,
                            const uint8_t* in, CK_U32 inLength, CK_U32 phase)
{
    // The three functions share one type, so the compiler would accept them in a wrong order:
    // single, update, final.
    return RunOp(slotId, session, context, key, out, outLength, in, inLength, phase,
                 CipherMechEncrypt, CipherMechEncryptUpdate, EncryptFinalOp);
}

CK_RV32 CipherMechDecryptOp(CK_U32 slotId, SessionRecord* session, CipherContext* context,
                            const ObjectRecord* key, uint8_t* out, CK_U32* outLength,
                            const uint8_t* in, CK_U32 inLength, CK_U32 phase)
{
    return RunOp(slotId, session, context, key, out, outLength, in, inLength, phase,
                 CipherMechDecrypt, CipherMechDecryptUpdate, DecryptFinalOp);
}
