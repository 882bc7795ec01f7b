// The RSA public operation with PKCS#1 v1.5 type-1 padding removed (the
// recovery of signed data), from a raw big-endian modulus and exponent.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace backend {

enum class RsaRecoverResult {
    kOk,
    kNoMemory,     // the key or a number could not be allocated
    kDataInvalid,  // the key could not be made, or the input does not open
};

[[nodiscard]] RsaRecoverResult RsaPublicRecover(std::span<const uint8_t> modulus,
                                                std::span<const uint8_t> exponent,
                                                std::span<const uint8_t> input,
                                                std::vector<uint8_t>* output);

}  // namespace backend
