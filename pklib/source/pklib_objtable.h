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
    // What the object in the container (or stand-alone) is: a digest of its
    // modulus or certificate, taken at its first read or its creation. A
    // place can be emptied and filled again by another process; a different
    // object there is not the one this row's handle was given for. 0: not
    // known yet. Not used in the file table, whose names are never reused.
    uint64_t fingerprint;
};

struct PklibObjectTable {
    PklibObjectRow rows[kPklibObjectTableRows];
    // Where the search for a free row starts: rows are taken in turn, so a
    // freed row (and its generation) comes back as late as possible.
    uint32_t nextRow;
};
