// The random generator of the cryptographic library.
#pragma once

#include <cstddef>
#include <cstdint>

// Mixes extra bytes into the generator before it next delivers bytes here.
// The generator seeds itself from the operating system; these bytes are
// credited with no entropy, so a fixed or guessable input can never weaken
// it. The bytes must stay valid (a constant of the program). Mixing them is
// left to the first draw: it starts the cryptographic library, which costs
// milliseconds that a caller who never draws should not pay.
void Backend_AddSeed(const uint8_t* data, size_t length);

// Fills `out` with bytes from the generator. False when it cannot deliver;
// `out` is wiped then.
[[nodiscard]] bool Backend_RandomBytes(uint8_t* out, size_t length);

// As Backend_RandomBytes, with every byte non-zero (each zero drawn is drawn
// again): the padding string of a PKCS#1 type 2 block.
[[nodiscard]] bool Backend_RandomNonZeroBytes(uint8_t* out, size_t length);
