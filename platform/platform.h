// Portability layer: the operating-system services the library needs, behind
// one small interface. Only files under platform/<os>/ talk to the OS.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace plat {

// ---------------------------------------------------------------- mutexes

// Process-private recursive mutex: the owner may take it again, and must
// release it as often as it took it. It is robust: when its owner thread
// ends while holding it, the next taker gets it (made consistent again)
// instead of waiting for ever.
class RecursiveMutex {
public:
    RecursiveMutex();
    ~RecursiveMutex();
    RecursiveMutex(const RecursiveMutex&) = delete;
    RecursiveMutex& operator=(const RecursiveMutex&) = delete;

    // True when the mutex is now held by the caller, also when its previous
    // owner died holding it. False on any other failure (nothing is held).
    [[nodiscard]] bool Lock();
    [[nodiscard]] bool TryLock();
    // Waits at most timeoutMs milliseconds; false when the time ran out.
    [[nodiscard]] bool TryLockFor(uint32_t timeoutMs);
    void Unlock();

private:
    alignas(8) unsigned char m_storage[64];
};

// ---------------------------------------------------------------- threads

using ThreadFunc = void (*)(void* arg);

class Thread {
public:
    Thread() = default;
    ~Thread();  // a thread still running is detached, never killed
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    bool Start(ThreadFunc fn, void* arg);
    // Waits for the thread to end. With timeoutMs the wait is bounded and
    // false means the thread is still running (it stays joinable).
    bool Join();
    bool JoinFor(uint32_t timeoutMs);
    bool Running() const;
    void Detach();

    struct State;  // defined by the backend

private:
    State* m_state = nullptr;
};

void SleepMs(uint32_t ms);
void YieldThread();

// ---------------------------------------------------------------- time

// Current UTC time as a FILETIME value: 100-ns ticks since 1601-01-01.
uint64_t UtcFileTime();
// Monotonic high-resolution counter in 100-ns ticks (arbitrary origin).
int64_t MonotonicTicks();

// ---------------------------------------------------------------- process

uint32_t ProcessId();
uint32_t ThreadId();
uint32_t EffectiveUserId();
// Full path of the running executable ("" when unknown).
std::string ExecutablePath();
// File name of the running executable, without its directory.
std::string ExecutableBaseName();
// Full path of the file of the loaded module (shared object or executable)
// that holds the given address, with every link on the way resolved (""
// when unknown).
std::string ModulePathOf(const void* address);
// Directory part of a path, without the trailing slash ("" when none).
std::string DirectoryOf(const std::string& path);

// ---------------------------------------------------------------- modules

class DynLib {
public:
    DynLib() = default;
    ~DynLib();
    DynLib(const DynLib&) = delete;
    DynLib& operator=(const DynLib&) = delete;

    bool Load(const std::string& path);
    void* Symbol(const char* name) const;
    void Unload();
    bool Loaded() const { return m_handle != nullptr; }
    // Text of the last load or lookup failure.
    const std::string& LastError() const { return m_error; }

private:
    void* m_handle = nullptr;
    mutable std::string m_error;
};

// ---------------------------------------------------------------- misc

// Random UUID (version 4) as lower-case text "8-4-4-4-12" (36 characters).
std::string MakeUuidV4();
// Fills buf with bytes from the OS generator; false on failure.
bool OsRandomBytes(void* buf, size_t len);
// Zeroes memory in a way the compiler may not drop.
void SecureZero(void* p, size_t len);

// ---------------------------------------------------------------- shared memory

// A named shared-memory object mapped into this process. Names follow the
// POSIX form: a leading '/' and no other '/'.
class SharedMemory {
public:
    enum class Result { Ok, NotFound, Exists, Refused, NoSpace, Error };

    SharedMemory() = default;
    ~SharedMemory();
    SharedMemory(const SharedMemory&) = delete;
    SharedMemory& operator=(const SharedMemory&) = delete;

    // Creates a new object of exactly `size` bytes (O_CREAT|O_EXCL, mode 0600)
    // and maps it; never touches an existing one. The object is sparse: it
    // takes pages from the file system only as Reserve backs them, and a page
    // touched before it is backed faults (SIGBUS) when the file system has no
    // room for it. NoSpace when the file system could not hold the whole
    // object now.
    Result Create(const std::string& name, size_t size);
    // Opens and maps an existing object. It must be a regular file owned by
    // the effective user with no group or other permission bits, and its
    // size must equal expectedSize (0: any non-zero size).
    Result Open(const std::string& name, size_t expectedSize);
    // Backs [offset, offset + length) of the object with pages, so that
    // touching that range cannot fault for want of room. Pages already
    // backed stay as they are; the object's size never changes. False when
    // the range is not inside the object or the file system has no room.
    bool Reserve(size_t offset, size_t length);
    // Unmaps and closes; the object itself stays.
    void Close();
    // Removes the name; mappings stay valid until closed.
    static bool Unlink(const std::string& name);

    void* Data() const { return m_data; }
    size_t Size() const { return m_size; }
    int Fd() const { return m_fd; }
    // Leaves the view mapped and the descriptor open for good (used when
    // threads may still touch the view or reserve pages through Reserve).
    void Abandon();

private:
    Result MapFd(size_t size);
    int m_fd = -1;
    void* m_data = nullptr;
    size_t m_size = 0;
    bool m_abandoned = false;  // Close leaves view and descriptor alone
};

// ---------------------------------------------------------------- file locks

// Advisory whole-file lock (flock) on a file descriptor, held by the open
// file description: shared by many readers or exclusive for one.
enum class LockKind { Shared, Exclusive };
bool FileLock(int fd, LockKind kind);
bool FileTryLock(int fd, LockKind kind);
void FileUnlock(int fd);

// A lock file opened (and created, mode 0600) by path and held exclusively
// while the object lives.
class LockFile {
public:
    LockFile() = default;
    ~LockFile();
    LockFile(const LockFile&) = delete;
    LockFile& operator=(const LockFile&) = delete;
    bool Acquire(const std::string& path);
    void Release();
    bool Held() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

}  // namespace plat
