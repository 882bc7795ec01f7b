// Lifetime of named shared-memory objects that several processes share: a
// cross-process lock by name, and a per-process hold on an object so that
// the last process to let go can remove it.
#pragma once

#include <string>

namespace plat {

// Cross-process exclusive lock named like a shared-memory object ("/name").
// The lock object is created on first use (mode 0600) and must be a regular
// file owned by the effective user with no group or other bits. Release may
// remove the name; a waiter that then finds it locked a removed object starts
// over, so the lock never splits in two.
class NamedLock {
public:
    NamedLock() = default;
    ~NamedLock();
    NamedLock(const NamedLock&) = delete;
    NamedLock& operator=(const NamedLock&) = delete;

    bool Acquire(const std::string& name);
    void Release(bool removeName = false);
    bool Held() const { return m_fd >= 0; }

private:
    std::string m_name;
    int m_fd = -1;
};

// One process's share in a named shared-memory object: a shared flock on an
// open file description of its own. A forked child gets holds of its own,
// because the descriptions it inherits (and their locks) are its parent's.
class ShmHold {
public:
    ShmHold() = default;
    ~ShmHold();
    ShmHold(const ShmHold&) = delete;
    ShmHold& operator=(const ShmHold&) = delete;

    // Takes a hold on the object that `name` refers to; it must be the same
    // object as the open descriptor objectFd.
    bool Take(const std::string& name, int objectFd);
    // Lets go. When no other process holds the object and the name still
    // refers to it, removes the name and returns true. Callers serialise this
    // against Take with a NamedLock.
    bool ReleaseAndRemoveIfLast();
    void Release();
    bool Held() const { return m_fd >= 0; }

private:
    friend struct ShmHoldForkHook;
    void PrepareFork();
    void ForkDone(bool inChild);

    std::string m_name;
    int m_fd = -1;
    int m_childFd = -1;  // taken before a fork for the child
};

}  // namespace plat
