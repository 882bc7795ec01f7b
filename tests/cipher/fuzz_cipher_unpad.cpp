// The PKCS#5 unpadder, written without branches on the pad bytes, against a
// plain reference on any input: the same verdict and, on success, the same
// length. The first byte chooses the block size (8 or 16).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "newpkcs11/source/crypto/crypto_cipher.h"

namespace {

bool Reference(const uint8_t* b, size_t n, size_t block, size_t* kept)
{
    if (n == 0) {
        return false;
    }
    const size_t pad = b[n - 1];
    if (pad == 0 || pad > block || pad > n) {
        return false;
    }
    for (size_t i = n - pad; i < n; ++i) {
        if (b[i] != pad) {
            return false;
        }
    }
    *kept = n - pad;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0 || size > 1024) {
        return 0;
    }
    const CK_U32 block = (data[0] & 1) != 0 ? 16 : 8;
    const uint8_t* in = data + 1;
    const size_t n = size - 1;
    uint8_t out[1024];
    CK_U32 outLength = sizeof out;
    const CK_RV32 rv = CipherMechUnpad(1, block, n == 0 ? data : in, static_cast<CK_U32>(n), out, &outLength);
    size_t kept = 0;
    const bool ok = Reference(in, n, block, &kept);
    if ((rv == CKR_OK) != ok || (rv != CKR_OK && rv != CKR_DATA_LEN_RANGE)) {
        std::abort();
    }
    if (ok && (outLength != kept || std::memcmp(out, in, kept) != 0)) {
        std::abort();
    }
    return 0;
}
