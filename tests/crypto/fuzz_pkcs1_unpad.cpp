// The type 2 unpadder, written without branches on the block, against a
// plain reference on any input: the same verdict, and on success the same
// data inside the block.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "newpkcs11/source/crypto/crypto_pkcs1.h"

namespace {

bool Reference(const uint8_t* b, size_t n, size_t* offset) {
    if (n < 11 || b[0] != 0 || b[1] != 2) {
        return false;
    }
    for (size_t i = 2; i < n; ++i) {
        if (b[i] == 0) {
            if (i < 10) {
                return false;
            }
            *offset = i + 1;
            return true;
        }
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1024) {
        return 0;
    }
    CK_U32 offset = 0, length = 0;
    const CK_RV32 rv = Pkcs1_RemoveType2Padding(data, static_cast<CK_U32>(size), &offset, &length);
    size_t expected = 0;
    const bool ok = Reference(data, size, &expected);
    if ((rv == CKR_OK) != ok || (rv != CKR_OK && rv != CKR_DATA_INVALID)) {
        std::abort();
    }
    if (ok && (offset != expected || offset + length != size)) {
        std::abort();
    }
    return 0;
}
