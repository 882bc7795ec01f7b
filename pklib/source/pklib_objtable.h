// Rows of the two per-slot object tables (containers and files). A row
// names one token object by where it is stored; the handle given to it is
// built in pklib_objhandle.
#pragma once

#include <cstdint>

constexpr uint32_t kPklibObjectTableRows = 256;
constexpr uint32_t kPklibObjectNameMax = 64;  // characters of a name in a row

struct PklibObjectRow {
    uint32_t handle;                     // 0 = row free
    char name[kPklibObjectNameMax + 1];  // container name or file name, NUL-terminated
    // Bumped each time a freed row is taken again, and part of the handle,
    // so that a handle kept past its object's destruction names nothing.
    uint8_t generation;
    uint8_t everUsed;
    uint32_t nameHash;  // of name: rows are compared by hash before by name
    uint32_t objectType;
    uint32_t keySpec;  // 0, 1 or 2; always 0 in the file table
};

struct PklibObjectTable {
    PklibObjectRow rows[kPklibObjectTableRows];
};
