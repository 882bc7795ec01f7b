// Small helpers of the crypto unit tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace cryptotest {

using Bytes = std::vector<uint8_t>;

// Builds the byte vectors that the crypto tests use as input and expected output, from hex, text,
// repetition and joining.
inline Bytes Hex(std::string_view s) {
    Bytes out;
    // Digits are taken in pairs, so a last odd one is dropped: "abc" gives the single byte 0xAB.
    for (size_t i = 0; i + 1 < s.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoul(std::string(s.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

inline Bytes Text(std::string_view s) { return Bytes(s.begin(), s.end()); }

inline Bytes Repeat(const Bytes& unit, size_t times) {
    Bytes out;
    out.reserve(unit.size() * times);
    for (size_t i = 0; i < times; ++i) {
        // Zero repeats give an empty vector, the same as an empty unit.
        out.insert(out.end(), unit.begin(), unit.end());
    }
    return out;
}

inline Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

}  // namespace cryptotest
