// Host storage of the simulated tokens: paths, atomic replacement, locks.
#include "simtoken/source/sim_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace sim {

// Finds a token's place on the host and loads, replaces or removes its state file there. StateRoot
// picks the root, and the other paths are built from it and the slot number. LoadState reads
// through one descriptor and hands it on with the file's identity, while StoreState writes a
// second file and renames it into place. EnsureDeviceDir has to succeed before the first
// StoreState, which does not create directories itself.
void UniqueFd::Reset(int fd)
{
    if (m_fd >= 0)
        close(m_fd);
    m_fd = fd;
}

// The first usable variable wins, and an empty result means there is no place for state.
// TALVO_SIM_DIR is taken as it stands; the other two count only when absolute, otherwise the
// search goes on.
std::string StateRoot()
{
    const char* dir = std::getenv("TALVO_SIM_DIR");
    if (dir != nullptr && dir[0] != 0)
        return dir;
    const char* xdg = std::getenv("XDG_STATE_HOME");
    if (xdg != nullptr && xdg[0] == '/')
        return std::string(xdg) + "/talvo-sim";
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/')
        return std::string(home) + "/.local/state/talvo-sim";
    return std::string();
}

// Must test the variables in the same order and with the same conditions as StateRoot, or the two
// would disagree.
bool StateRootIs(const std::string& root)
{
    auto joined = [&](const char* base, const char* tail) {
        const size_t n = std::strlen(base);
        // Comparing lengths first keeps the second compare inside root. For base "/st" and tail
        // "/talvo-sim", root must have 3 + 10 characters.
        return root.size() == n + std::strlen(tail) && root.compare(0, n, base) == 0 &&
               root.compare(n, std::string::npos, tail) == 0;
    };
    const char* dir = std::getenv("TALVO_SIM_DIR");
    if (dir != nullptr && dir[0] != 0)
        return root == dir;
    const char* xdg = std::getenv("XDG_STATE_HOME");
    if (xdg != nullptr && xdg[0] == '/')
        return joined(xdg, "/talvo-sim");
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/')
        return joined(home, "/.local/state/talvo-sim");
    return root.empty();
}

std::string DeviceDir(const std::string& root, uint32_t slot)
{
    char name[16];
    // Pads to two digits: slot 3 gives "/slot-03".
    std::snprintf(name, sizeof(name), "/slot-%02u", slot);
    return root + name;
}

std::string StatePath(const std::string& root, uint32_t slot)
{
    return DeviceDir(root, slot) + "/state";
}

// Asks what the name points to now. After a replacement this differs from the FdId of a descriptor
// opened earlier, which still describes the old file.
bool PathId(const std::string& path, FileId* id)
{
    struct stat st{};
    if (stat(path.c_str(), &st) != 0)
        return false;
    id->dev = st.st_dev;
    id->ino = st.st_ino;
    return true;
}

bool FdId(int fd, FileId* id)
{
    struct stat st{};
    if (fstat(fd, &st) != 0)
        return false;
    id->dev = st.st_dev;
    id->ino = st.st_ino;
    return true;
}

namespace {

// Reads from offset 0 with pread, so the descriptor's own position neither matters nor moves.
bool ReadAll(int fd, uint8_t* p, size_t n)
{
    size_t done = 0;
    while (done < n) {
        const ssize_t r = pread(fd, p + done, n - done, static_cast<off_t>(done));
        if (r < 0 && errno == EINTR)
            continue;
        // Zero means the file ended before n bytes, which counts as failure.
        if (r <= 0)
            return false;
        done += static_cast<size_t>(r);
    }
    return true;
}

bool WriteAll(int fd, const uint8_t* p, size_t n)
{
    size_t done = 0;
    while (done < n) {
        const ssize_t r = write(fd, p + done, n - done);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        // write may take only part: after 60 of 100 bytes the loop goes on at offset 60 with 40
        // left.
        done += static_cast<size_t>(r);
    }
    return true;
}

bool MakeDir(const std::string& path)
{
    // EEXIST may also mean a plain file of that name, so stat decides whether a directory is
    // there.
    if (mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) {
        struct stat st{};
        return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    return false;
}

}  // namespace

Loaded LoadState(const std::string& root, uint32_t slot)
{
    Loaded out;
    const std::string path = StatePath(root, slot);
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.Valid()) {
        // Only a missing path means an empty slot. Other errors, such as a symbolic link refused
        // by O_NOFOLLOW, report Corrupt, so the slot is not taken as free.
        if (errno == ENOENT) {
            out.kind = LoadKind::NoDevice;
        } else {
            out.kind = LoadKind::Corrupt;
            out.why = "cannot open the state file";
        }
        return out;
    }
    struct stat st{};
    // Assumed until ParseState succeeds, so each early return below already carries the right
    // kind.
    out.kind = LoadKind::Corrupt;
    if (fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        out.why = "not a regular file";
        return out;
    }
    // Taken from the open descriptor and not from the path, so it describes the very file that is
    // read.
    out.id.dev = st.st_dev;
    out.id.ino = st.st_ino;
    if (st.st_size <= 0 || st.st_size > 64 * 1024 * 1024) {
        out.why = "bad size";
        // Handed over even for a corrupt file: while it stays open, its inode number cannot be
        // reused for another file.
        out.fd = std::move(fd);
        return out;
    }
    SecretBytes bytes;
    bytes.resize(static_cast<size_t>(st.st_size));
    if (!ReadAll(fd.Get(), bytes.data(), bytes.size())) {
        out.why = "read failed";
        out.fd = std::move(fd);
        return out;
    }
    if (ParseState(std::span<const uint8_t>(bytes.data(), bytes.size()), &out.state, &out.why))
        out.kind = LoadKind::Ok;
    out.fd = std::move(fd);
    return out;
}

bool StoreState(const std::string& root, uint32_t slot, const DeviceState& s, UniqueFd* fdOut,
                FileId* idOut)
{
    const std::string dir = DeviceDir(root, slot);
    const std::string tmp = dir + "/state.tmp";
    const std::string path = dir + "/state";
    // Only the holder of the device lock writes, so one temporary name is
    // enough; a writer killed earlier may have left it behind.
    UniqueFd fd(open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd.Valid())
        return false;
    const SecretBytes bytes = SerializeState(s);
    // fsync comes before rename, so the name "state" does not move to data that has yet to reach
    // the disk.
    if (!WriteAll(fd.Get(), bytes.data(), bytes.size()) || fsync(fd.Get()) != 0 ||
        rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        return false;
    }
    // rename moves the name and not the inode, so the descriptor now refers to "state".
    FileId id;
    if (!FdId(fd.Get(), &id))
        return false;
    *idOut = id;
    *fdOut = std::move(fd);
    return true;
}

// A file already gone counts as removed. The device directory stays.
bool RemoveState(const std::string& root, uint32_t slot)
{
    return unlink(StatePath(root, slot).c_str()) == 0 || errno == ENOENT;
}

bool EnsureDeviceDir(const std::string& root, uint32_t slot)
{
    if (root.empty())
        return false;
    // Create every missing level of the root, then the device directory.
    for (size_t pos = 1; pos <= root.size(); ++pos) {
        // Starting at 1 skips a leading slash. For "/a/b" it makes "/a" at position 2 and "/a/b"
        // at position 4.
        if (pos == root.size() || root[pos] == '/') {
            if (!MakeDir(root.substr(0, pos)))
                return false;
        }
    }
    return MakeDir(DeviceDir(root, slot));
}

}  // namespace sim
