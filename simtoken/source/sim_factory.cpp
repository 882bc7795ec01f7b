// Building a new simulated token.
#include "simtoken/source/sim_factory.h"

#include "simtoken/source/sim_crypto.h"

#include <cstdio>
#include <cstring>

namespace sim {

namespace {

// Builds the state of a new token from a set of options, and reads a token's label back out of
// such a state. The builder fills a local state and moves it to the caller only on success, so a
// refused option leaves the output untouched and sets just the reason. A blank token gets a serial
// and leaves early, without an application. The label travels as the contents of a named file,
// which the reader looks up again by the same name.
bool Printable(const std::string& s)
{
    // Bytes from 0x80 up fail on either kind of char: signed ones are negative, unsigned ones
    // exceed 0x7E. An empty string passes.
    for (const char c : s)
        if (c < 0x20 || c > 0x7E)
            return false;
    return true;
}

bool Fail(std::string* why, const char* text)
{
    *why = text;
    return false;
}

}  // namespace

bool BuildFactoryToken(const FactoryOptions& o, DeviceState* out, std::string* why)
{
    DeviceState s;
    s.present = true;
    s.epoch = 1;
    // A real device promises nothing of a new file's content: a new token
    // does not give zeros either (`talvo-sim fill SLOT off` does).
    s.fillNewFiles = true;
    if (o.serial.empty()) {
        uint8_t r[7];
        if (!RandomBytes(r, sizeof(r)))
            return Fail(why, "no random numbers");
        char text[17];
        std::snprintf(text, sizeof(text), "TS%02X%02X%02X%02X%02X%02X%02X", r[0], r[1], r[2], r[3],
                      r[4], r[5], r[6]);
        s.serial = text;
    } else {
        if (o.serial.size() > kMaxSerialLen || !Printable(o.serial))
            return Fail(why, "serial must be 1 to 16 printable characters");
        s.serial = o.serial;
    }
    if (o.blank) {
        *out = std::move(s);
        return true;
    }
    if (o.label.size() > kMaxLabelLen || !Printable(o.label))
        return Fail(why, "label must be at most 32 printable characters");
    if (o.soPin.empty() || o.soPin.size() > kMaxPinLen || o.userPin.empty() ||
        o.userPin.size() > kMaxPinLen)
        return Fail(why, "PINs must be 1 to 32 characters");

    SimApp app;
    app.name = kAppName;
    app.createRights = kFactoryCreateRights;
    if (!RandomBytes(reinterpret_cast<uint8_t*>(&app.instanceId), sizeof(app.instanceId)) ||
        !HashPin(reinterpret_cast<const uint8_t*>(o.soPin.data()),
                 static_cast<uint32_t>(o.soPin.size()), &app.so) ||
        !HashPin(reinterpret_cast<const uint8_t*>(o.userPin.data()),
                 static_cast<uint32_t>(o.userPin.size()), &app.user))
        return Fail(why, "PIN hashing failed");
    app.so.maxTries = app.so.triesLeft = kFactoryTries;
    app.user.maxTries = app.user.triesLeft = kFactoryTries;

    SimFile label;
    label.id = s.nextObjectId++;
    label.name = kLabelFile;
    label.readAccess = 0;
    label.writeAccess = 1;
    label.deleteAccess = 0;
    label.data.resize(kLabelFileSize);
    std::memcpy(label.data.data(), o.label.data(), o.label.size());
    app.files.push_back(std::move(label));
    s.app = std::move(app);
    *out = std::move(s);
    return true;
}

std::string TokenLabel(const DeviceState& s)
{
    if (!s.app)
        return std::string();
    for (const SimFile& f : s.app->files) {
        if (f.name != kLabelFile)
            continue;
        // Ends at the first zero byte, or at the end of the data when there is none.
        size_t n = 0;
        while (n < f.data.size() && f.data.data()[n] != 0)
            ++n;
        return std::string(reinterpret_cast<const char*>(f.data.data()), n);
    }
    return std::string();
}

}  // namespace sim
