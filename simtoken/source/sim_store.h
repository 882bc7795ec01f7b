// Where and how a simulated token's state is kept on the host.
//
// Root: $TALVO_SIM_DIR, else $XDG_STATE_HOME/talvo-sim, else
// ~/.local/state/talvo-sim. One directory per device, "slot-NN", holding
// "state" (the whole token, replaced atomically) and "lock" (the device
// bracket across processes, see sim_devlock.h). Token names never become
// host paths: the files and containers of a token live inside its state
// file.
#pragma once

#include "simtoken/source/sim_state.h"

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace sim {

constexpr uint32_t kSlotCount = 32;

// An owned file descriptor.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : m_fd(fd) {}
    ~UniqueFd() { Reset(); }
    UniqueFd(UniqueFd&& o) noexcept : m_fd(o.Release()) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept
    {
        if (this != &o)
            Reset(o.Release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    int Get() const { return m_fd; }
    bool Valid() const { return m_fd >= 0; }
    int Release()
    {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    void Reset(int fd = -1);

private:
    int m_fd = -1;
};

std::string StateRoot();
// Whether StateRoot() is root, without building it: the bracket asks on
// every call.
bool StateRootIs(const std::string& root);
std::string DeviceDir(const std::string& root, uint32_t slot);
std::string StatePath(const std::string& root, uint32_t slot);

// Identity of a file: a state file is never changed in place, so while one
// is held open its (device, inode) names exactly the content read from it.
struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const FileId&) const = default;
};
bool PathId(const std::string& path, FileId* id);  // false: no such file
bool FdId(int fd, FileId* id);

enum class LoadKind { NoDevice, Ok, Corrupt };
struct Loaded {
    LoadKind kind = LoadKind::NoDevice;
    UniqueFd fd;  // the file read, kept open (its identity)
    FileId id;
    DeviceState state;
    std::string why;  // Corrupt: what failed
};
Loaded LoadState(const std::string& root, uint32_t slot);

// Writes a temporary file (mode 0600), fsyncs it and renames it over
// "state": a process killed at any moment leaves the old state or the new
// one. Gives the open new file and its identity; false when any step
// failed (the old state is then still in place).
bool StoreState(const std::string& root, uint32_t slot, const DeviceState& s, UniqueFd* fd,
                FileId* id);
bool RemoveState(const std::string& root, uint32_t slot);

// Creates the root and the device directory (mode 0700) when missing.
bool EnsureDeviceDir(const std::string& root, uint32_t slot);

}  // namespace sim
