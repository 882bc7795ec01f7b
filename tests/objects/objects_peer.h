// What the test and its second program agree on about an object.
#pragma once

#include "pklib/source/pklib_objhandle.h"
#include "tests/simtoken/sim_test_support.h"

#include <openssl/evp.h>
#include <p11-kit/pkcs11.h>

#include <cstdio>
#include <string>
#include <vector>

namespace objpeer {

// "type keyspec label sha256(list)" of an object.
inline std::string Describe(uint32_t handle, const std::vector<uint8_t>& list)
{
    // Stays "-" when the list has no label or breaks off before one.
    std::string label = "-";
    for (size_t pos = 0; pos + 8 <= list.size();) {
        const uint32_t type = DevLoadLe32(list.data() + pos);
        const uint32_t n = DevLoadLe32(list.data() + pos + 4);
        // The loop condition guarantees 8 bytes after pos, so the subtraction cannot wrap.
        // Comparing n with what is left also keeps pos + 8 + n from overflowing.
        if (n > list.size() - pos - 8)
            break;
        if (type == CKA_LABEL) {
            label.assign(reinterpret_cast<const char*>(list.data() + pos + 8), n);
            break;
        }
        pos += 8 + n;
    }
    unsigned char digest[32];
    unsigned int dn = 0;
    // The digest covers the whole list, so two programs that print the same line read the same
    // bytes.
    EVP_Digest(list.data(), list.size(), digest, &dn, EVP_sha256(), nullptr);
    std::string hex;
    char b[3];
    for (unsigned i = 0; i < dn; ++i) {
        std::snprintf(b, sizeof b, "%02x", digest[i]);
        hex += b;
    }
    return std::to_string(PklibHandleType(handle)) + " " + std::to_string(PklibHandleKeySpec(handle)) +
           " " + label + " " + hex;
}

inline std::vector<uint8_t> DataObjectList(const std::string& label)
{
    // Each record is the type, the length and the value, both numbers with the low byte first: a
    // length of 5 is stored as 05 00 00 00. Describe walks the same layout.
    std::vector<uint8_t> l;
    auto add = [&](uint32_t type, const void* v, uint32_t n) {
        for (int i = 0; i < 4; ++i)
            l.push_back(static_cast<uint8_t>(type >> (8 * i)));
        for (int i = 0; i < 4; ++i)
            l.push_back(static_cast<uint8_t>(n >> (8 * i)));
        const auto* p = static_cast<const uint8_t*>(v);
        l.insert(l.end(), p, p + n);
    };
    // Four zero bytes are CKO_DATA, matching the class 0 in the creating program's descriptor.
    const uint8_t cls[4] = {0, 0, 0, 0};
    const uint8_t yes = 1;
    add(CKA_CLASS, cls, 4);
    add(CKA_TOKEN, &yes, 1);
    add(CKA_LABEL, label.data(), static_cast<uint32_t>(label.size()));
    return l;
}

}  // namespace objpeer
