// Linux backend: appending to files private to the effective user.
#include "platform/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace plat {

namespace {

// The mask 077 covers the group and other bits: 0600 & 077 is 0 and passes, 0640 & 077 is 040 and
// fails.
bool PrivateTo(const struct stat& st, bool directory)
{
    return (directory ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode)) && st.st_uid == geteuid() &&
           (st.st_mode & 077) == 0;
}

// Owns one descriptor and closes it on every return path. Copying is deleted because two owners
// would close the same number twice.
class Fd {
public:
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int Get() const { return m_fd; }

private:
    int m_fd;
};

}  // namespace

AppendResult AppendToPrivateFile(const std::string& directory, const std::string& fileName,
                                 const void* data, size_t len, uint64_t limit)
{
    if (directory.empty() || fileName.empty() || fileName.find('/') != std::string::npos ||
        fileName == "." || fileName == "..")
        return AppendResult::Refused;
    // EEXIST says only that the name is taken, perhaps by a link or plain file, so the open below
    // decides.
    if (mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST)
        return AppendResult::Error;
    const Fd dir(open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.Get() < 0)
        return errno == ELOOP || errno == ENOTDIR ? AppendResult::Refused : AppendResult::Error;
    struct stat st{};
    if (fstat(dir.Get(), &st) != 0)
        return AppendResult::Error;
    if (!PrivateTo(st, true))
        return AppendResult::Refused;

    // Opening relative to the checked descriptor keeps the file in that directory even if its path
    // is renamed meanwhile. O_CREAT also opens an existing file with its old mode, hence the
    // second PrivateTo.
    const Fd file(openat(dir.Get(), fileName.c_str(),
                         O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file.Get() < 0)
        return errno == ELOOP ? AppendResult::Refused : AppendResult::Error;
    if (fstat(file.Get(), &st) != 0)
        return AppendResult::Error;
    if (!PrivateTo(st, false))
        return AppendResult::Refused;
    // Only the size before the write counts: with limit 100, a 90-byte file takes 50 more bytes,
    // and the next call returns Full.
    if (static_cast<uint64_t>(st.st_size) >= limit)
        return AppendResult::Full;

    const auto* p = static_cast<const unsigned char*>(data);
    size_t done = 0;
    // A write may be partial, so the rest is retried. After an Error, earlier bytes may already be
    // in the file.
    while (done < len) {
        const ssize_t n = write(file.Get(), p + done, len - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return AppendResult::Error;
        }
        done += static_cast<size_t>(n);
    }
    return AppendResult::Appended;
}

}  // namespace plat
