// A token as it comes from its issuer: key pairs and certificates put into
// containers directly, with none of the attribute files that the token
// access library writes beside the objects it stores itself.
#pragma once

#include "simtoken/source/sim_state.h"

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

struct IssueOptions {
    std::string container;  // created when absent
    uint32_t keySpec = 0;   // 1 or 2
    uint32_t bits = 2048;   // 1024 or 2048
    // The certificate stored beside the key: given DER, or (when empty and
    // makeCert) a self-signed one for the new key with CN = the container
    // name; no certificate when both are off.
    std::vector<uint8_t> cert;
    bool makeCert = true;
};

// Generates the key pair into the container of an initialised token. The
// key spec must be empty (no key half, no certificate). False with a reason.
bool IssueKeyPair(DeviceState* s, const IssueOptions& o, std::string* why);

}  // namespace sim
