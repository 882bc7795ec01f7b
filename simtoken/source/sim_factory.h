// A simulated token as it leaves the factory.
#pragma once

#include "simtoken/source/sim_state.h"

#include <string>

namespace sim {

constexpr const char kAppName[] = "TalvoTaxApp";
constexpr const char kLabelFile[] = "CSPInfo.bin";
constexpr uint32_t kLabelFileSize = 64;
constexpr uint32_t kMaxLabelLen = 32;
constexpr const char kDefaultSoPin[] = "12345678";
constexpr const char kDefaultUserPin[] = "30571946";
constexpr uint32_t kFactoryTries = 6;
constexpr uint32_t kFactoryCreateRights = 3;

struct FactoryOptions {
    std::string serial;  // empty: a random one
    std::string label;
    std::string soPin = kDefaultSoPin;
    std::string userPin = kDefaultUserPin;
    bool blank = false;  // no application at all
};

// A present token; unless blank it holds the application with both PINs
// and the label file. False with a reason for a bad option.
bool BuildFactoryToken(const FactoryOptions& o, DeviceState* out, std::string* why);

// The label in the token's label file ("" when there is none).
std::string TokenLabel(const DeviceState& s);

}  // namespace sim
