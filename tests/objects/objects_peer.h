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

inline void AddRecord(std::vector<uint8_t>* l, uint32_t type, const void* v, uint32_t n)
{
    for (int i = 0; i < 4; ++i)
        l->push_back(static_cast<uint8_t>(type >> (8 * i)));
    for (int i = 0; i < 4; ++i)
        l->push_back(static_cast<uint8_t>(n >> (8 * i)));
    const auto* p = static_cast<const uint8_t*>(v);
    l->insert(l->end(), p, p + n);
}

inline void AddU32(std::vector<uint8_t>* l, uint32_t type, uint32_t value)
{
    const uint8_t v[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                          static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    AddRecord(l, type, v, 4);
}

inline std::vector<uint8_t> DataObjectList(const std::string& label)
{
    std::vector<uint8_t> l;
    const uint8_t yes = 1;
    AddU32(&l, CKA_CLASS, CKO_DATA);
    AddRecord(&l, CKA_TOKEN, &yes, 1);
    AddRecord(&l, CKA_LABEL, label.data(), static_cast<uint32_t>(label.size()));
    return l;
}

// A key-pair template half: class, label, token; the public one with its
// modulus bits, the private one private.
inline std::vector<uint8_t> PairList(uint32_t cls, const std::string& label, uint32_t bits)
{
    std::vector<uint8_t> l;
    const uint8_t yes = 1;
    AddU32(&l, CKA_CLASS, cls);
    AddRecord(&l, CKA_LABEL, label.data(), static_cast<uint32_t>(label.size()));
    AddRecord(&l, CKA_TOKEN, &yes, 1);
    if (cls == CKO_PUBLIC_KEY)
        AddU32(&l, CKA_MODULUS_BITS, bits);
    else
        AddRecord(&l, CKA_PRIVATE, &yes, 1);
    return l;
}

// A certificate's list with the DER of a file.
inline std::vector<uint8_t> CertList(const std::string& label, const std::string& derFile)
{
    std::vector<uint8_t> der;
    if (FILE* f = std::fopen(derFile.c_str(), "rb")) {
        uint8_t b[4096];
        for (size_t n; (n = std::fread(b, 1, sizeof b, f)) > 0;)
            der.insert(der.end(), b, b + n);
        std::fclose(f);
    }
    std::vector<uint8_t> l;
    const uint8_t yes = 1;
    AddU32(&l, CKA_CLASS, CKO_CERTIFICATE);
    AddU32(&l, CKA_CERTIFICATE_TYPE, CKC_X_509);
    AddRecord(&l, CKA_TOKEN, &yes, 1);
    AddRecord(&l, CKA_LABEL, label.data(), static_cast<uint32_t>(label.size()));
    AddRecord(&l, CKA_VALUE, der.data(), static_cast<uint32_t>(der.size()));
    return l;
}

}  // namespace objpeer
