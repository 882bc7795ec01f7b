// The random generator of the cryptographic library.
#pragma once

#include <cstddef>
#include <cstdint>

// Mixes extra bytes into the generator. The generator seeds itself from the
// operating system; these bytes are credited with no entropy, so a fixed or
// guessable input can never weaken it. False when the generator reports that
// it is not seeded.
bool Backend_AddSeed(const uint8_t* data, size_t length);
