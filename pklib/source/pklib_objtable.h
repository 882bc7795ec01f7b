// Rows of the two per-slot object tables (containers and files). Only their
// place in the slot record is fixed here; the object-handle code gives the
// rows their fields.
#pragma once

#include <cstdint>

constexpr uint32_t kPklibObjectTableRows = 256;

struct PklibObjectRow {
    uint8_t used;
};

struct PklibObjectTable {
    PklibObjectRow rows[kPklibObjectTableRows];
};
