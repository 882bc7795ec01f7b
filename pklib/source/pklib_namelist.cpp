/*
 * Splits a block of NUL-terminated names into strings, bounding each search by the bytes left.
 */
#include "pklib/source/pklib_namelist.h"

#include "pklib/source/pklib_objtable.h"

#include <cstring>

void ParseDeviceNameList(std::span<const uint8_t> list, std::vector<std::string>* names)
{
    size_t pos = 0;
    while (pos < list.size()) {
        const void* nul = std::memchr(list.data() + pos, 0, list.size() - pos);
        if (nul == nullptr)
            return;
        const size_t n = static_cast<size_t>(static_cast<const uint8_t*>(nul) - list.data()) - pos;
        if (n == 0)
            return;
        if (n <= kPklibObjectNameMax)
            names->emplace_back(reinterpret_cast<const char*>(list.data() + pos), n);
        // For "AB", NUL, "C", NUL, NUL, pos goes 0, 3, 5, where the empty name ends the walk.
        pos += n + 1;
    }
}
