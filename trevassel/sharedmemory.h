// The process-wide registry of named shared-memory blocks through which the agent meets its
// client programs (listener address, heartbeat, crash-report mailbox). Each block holds one
// NUL-terminated narrow text. Failures are printed to standard output: the first blocks are
// made before the logging facade exists.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

// One block, owned by the registry. It is read and written through its handle, never through a
// view: another process may cut or grow the block at any moment (platform/sharedmem.h), and each
// access copes with that instead of faulting.
class SharedMemory {
public:
    SharedMemory() = default;
    // Closes the handle when there is one.
    ~SharedMemory();
    SharedMemory(const SharedMemory&) = delete;
    SharedMemory& operator=(const SharedMemory&) = delete;

    // Opens or creates the block of `size` bytes; prints the failure or "has exits:" line. 0 or
    // -1. REQUIRES: g_sharedMemoryMutex held.
    int Create(const std::string& name, uint32_t size);

    int m_mapping = -1;           // handle of the block, -1 until created
    uint32_t m_protect = 0;       // PAGE_READWRITE (4) once the block is open
    uint32_t m_size = 0;          // size asked for at creation
};

// Page protection recorded for every block (read-write).
constexpr uint32_t kPageReadWrite = 4;

// The registry and its lock. Both live until the process ends (never destroyed, so threads
// still running at exit never touch a dead lock); every operation below holds the lock for its
// whole length.
extern std::mutex& g_sharedMemoryMutex;
extern std::unordered_map<std::string, std::unique_ptr<SharedMemory>>& g_sharedMemories;

// 0 when the block is registered afterwards (created now, already in the system, or registered
// earlier in this process: a second size is ignored), -1 when it cannot be created or opened,
// or after the teardown.
int CreateSharedMemory(const std::string& name, uint32_t size);

// 0 and the block's text (up to its first NUL, at most its size) in *text; -1 when the name is
// not registered or the block cannot be read (*text untouched). A block another process cut
// reads as if its missing bytes were NUL, and is grown back to its size.
int ReadSharedMemory(const std::string& name, std::string* text);

// 0 when `value` was written (cut to size - 1 bytes with "need write char too length" when too
// long); -1 when the name is not registered or the block cannot be written (shared memory full;
// printed). Every byte behind the text's NUL is zeroed, up to the block's size, so an empty value
// clears the whole block and a later half-written text never shows a stale tail.
int WriteSharedMemory(const std::string& name, const std::string& value);

// Clears the block only when it still holds exactly `expected` (so a text another process wrote
// after `expected` was read is kept). 0 cleared, 1 left as it is, -1 when the name is not
// registered or the block cannot be read or cleared.
int ClearSharedMemoryIfEqual(const std::string& name, const std::string& expected);

// The at-exit teardown (also registered during static initialisation; safe to repeat): closes
// every block and empties the registry. Later calls fail with -1. The blocks stay in
// the system with their last content.
void ReleaseSharedMemories();
