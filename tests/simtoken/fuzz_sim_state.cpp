// Fuzz target: the simulated token's state-file reader must take any bytes
// without crashing or reading out of bounds, and what it accepts must
// survive a write and a second read unchanged.
#include "simtoken/source/sim_crypto.h"
#include "simtoken/source/sim_state.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

// Input with a first byte of 'B' is a body of the current format, with 'O'
// one of the oldest format still read: it gets a correct header and digest,
// so the fuzzer reaches the body reader instead of the digest check. What
// is read in the old format is written in the current one.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> file(data, data + size);
    if (size > 0 && (data[0] == 'B' || data[0] == 'O')) {
        const uint8_t magic[] = {'T', 'A', 'L', 'V', 'O', 'S', 'I', 'M'};
        const uint32_t version =
            data[0] == 'B' ? sim::kStateFormatVersion : sim::kOldestStateFormatVersion;
        const uint32_t bodyLen = static_cast<uint32_t>(size - 1);
        file.assign(magic, magic + sizeof(magic));
        for (int i = 0; i < 4; ++i)
            file.push_back(static_cast<uint8_t>(version >> (8 * i)));
        for (int i = 0; i < 4; ++i)
            file.push_back(static_cast<uint8_t>(bodyLen >> (8 * i)));
        uint8_t digest[32];
        sim::Sha256(data + 1, size - 1, digest);
        file.insert(file.end(), digest, digest + 32);
        file.insert(file.end(), data + 1, data + size);
    }
    sim::DeviceState s;
    std::string why;
    if (!sim::ParseState(std::span<const uint8_t>(file.data(), file.size()), &s, &why))
        return 0;
    const sim::SecretBytes again = sim::SerializeState(s);
    sim::DeviceState t;
    if (!sim::ParseState(std::span<const uint8_t>(again.data(), again.size()), &t, &why))
        std::abort();
    const sim::SecretBytes third = sim::SerializeState(t);
    if (third.size() != again.size() || std::memcmp(third.data(), again.data(), again.size()) != 0)
        std::abort();
    return 0;
}
