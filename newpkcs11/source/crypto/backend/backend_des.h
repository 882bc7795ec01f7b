// DES and triple DES for the library's own software ciphers (the DES-family
// cipher context and the PIN cache). Keys are taken as they are: no parity
// test, no weak-key test, since stored keys and peers may use either.
#pragma once

#include <cstddef>
#include <cstdint>

#include "newpkcs11/source/crypto/backend/backend_buffer.h"

namespace backend {

enum class DesMode { Ecb, Cbc };

// Runs single DES (8-byte key) or three-key triple DES EDE (24-byte key; a
// two-key key is passed as K1 K2 K1) over `length` bytes, a multiple of 8.
// `iv` (8 bytes) is read only in CBC mode and never changed. `out` may equal
// `in`. False for a bad key length, a partial block or a backend failure;
// nothing useful is in `out` then.
[[nodiscard]] bool DesCrypt(const uint8_t* key, size_t keyLength, DesMode mode, bool encrypt,
                            const uint8_t* iv, const uint8_t* in, size_t length, uint8_t* out);

}  // namespace backend
