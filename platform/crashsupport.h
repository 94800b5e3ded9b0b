// Stands in for what the crash path uses from the system besides the dump writer: unnamed
// semaphores (CreateSemaphoreW, ReleaseSemaphore, WaitForSingleObject), a critical section
// that a signal handler may enter, CreateThread, CreateFileW with CREATE_NEW, RPC's
// UuidCreate, and ending the process at once.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

// A semaphore with maximum count 1 made of a non-blocking pipe: releasing writes one byte,
// waiting reads one. Created at installation so that the crash path only writes and reads.
class PipeSemaphore {
public:
    PipeSemaphore() = default;
    PipeSemaphore(const PipeSemaphore&) = delete;
    PipeSemaphore& operator=(const PipeSemaphore&) = delete;
    ~PipeSemaphore();

    // Makes the pipe. Not signal-safe. False (and unusable) when the pipe cannot be made.
    bool Create();
    bool valid() const { return m_read >= 0; }

    // Raises the count by one; a count already at 1 stays 1. Async-signal-safe.
    bool Release();

    // Lowers the count by one, waiting up to `timeoutMs` (negative: no limit) for it to be
    // above zero. Returns true when it was lowered, false on time-out or error.
    // Async-signal-safe.
    bool Wait(long timeoutMs);

private:
    int m_read = -1;
    int m_write = -1;
};

// A recursive lock that a signal handler may take: the owner's kernel thread id, waiters poll
// it with short sleeps. Constant-initialised, so a global one needs no set-up. Async-signal-safe.
class SignalSafeLock {
public:
    constexpr SignalSafeLock() = default;
    void Lock();
    void Unlock();

private:
    std::atomic<int> m_owner{0};
    unsigned m_depth = 0;  // REQUIRES: owned by the calling thread
};

// Starts a detached thread with the given stack size running fn(arg), blocking every signal
// but the fault signals, which no thread blocks (see faultthreads.h). False when it could not
// be started. Not signal-safe.
bool StartRawThread(size_t stackSize, void (*fn)(void*), void* arg);

// Creates `path` as a new file (never an existing one or through a symlink), mode 0600, for
// writing. The descriptor, or -1. Not signal-safe.
int CreateNewPrivateFile(const std::string& path);
void CloseFileDescriptor(int fd);

// RPC's GUID and UuidCreate: a random (version 4) id. Returns 0 on success.
struct Guid {
    uint32_t data1;
    uint16_t data2;
    uint16_t data3;
    uint8_t data4[8];
};
// Async-signal-safe.
int UuidCreate(Guid* id);
using UuidCreateFn = decltype(&UuidCreate);

// Ends the process now with `code`, without at-exit teardown. Async-signal-safe.
[[noreturn]] void ExitProcessNow(int code);

// Keeps a signal that ends the process from leaving a core file (core size limit 0); for
// helper programs that crash on purpose.
void DisableCoreFiles();
