// Stands in for named mutexes (CreateMutex, OpenMutex, WaitForSingleObject, ReleaseMutex).
// One lock file per name under the per-user runtime folder.
#pragma once

#include <memory>
#include <string>

// One handle to a named mutex. The object "exists" while some process holds a handle to it
// (a shared OFD lock on byte 0 of its file); it is owned by whoever holds the exclusive OFD
// lock on byte 1. Both locks vanish with the descriptor when a holder dies, so a killed owner
// never leaves a mutex behind. Ownership is per thread and re-entrant, as on Windows: the
// owning thread may lock again and must unlock as often. All handles of one process to one
// name share a single close-on-exec descriptor, so a started program never inherits a lock.
// Thread-safe.
class NamedMutex {
public:
    ~NamedMutex();
    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;

    // CreateMutex without initial owner: opens the object, creating it when it does not exist.
    // Null with the error number in *error (ENAMETOOLONG, EPERM for a foreign runtime folder,
    // the open error, ...).
    static std::unique_ptr<NamedMutex> Create(const std::string& name, int* error);

    // OpenMutex: only when the object exists (some process holds a handle); else null with
    // ENOENT in *error.
    static std::unique_ptr<NamedMutex> Open(const std::string& name, int* error);

    // Waits for ownership; timeoutMs < 0 waits without limit. 0 when owned, ETIMEDOUT, or the
    // error of the lock call.
    int Lock(int timeoutMs);

    // Gives up one level of ownership; EPERM when the calling thread does not own it.
    int Unlock();

    const std::string& name() const { return m_name; }

    struct Shared;

private:
    NamedMutex(std::string name, std::shared_ptr<Shared> shared);

    std::string m_name;
    std::shared_ptr<Shared> m_shared;
};

// Path of the lock file that holds `name`, or "" when the runtime folder cannot be used.
std::string NamedMutexPath(const std::string& name);
