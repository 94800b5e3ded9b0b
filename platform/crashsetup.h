// Stands in for what the crash handler sets up before any fault, and for the upload helper's
// own start: CreateThread for the handler's thread, RPC's UuidCreate for the dump's id, and the
// first steps of the helper process the crash path starts (platform/crashpath/crashsupport.h).
// None of this runs after a fault in the process that faulted, so none of it is bound by the
// crash path's rule (scripts/crashpath-symbols.sh): it may allocate and take locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Starts a detached thread with the given stack size running fn(arg), blocking every signal
// but the fault signals, which no thread blocks (see faultthreads.h), and named `name` (at
// most 15 bytes are kept; null: the name it inherits). False when it could not be started.
// Not signal-safe.
bool StartRawThread(size_t stackSize, void (*fn)(void*), void* arg, const char* name = nullptr);

// RPC's GUID and UuidCreate: a random (version 4) id. Returns 0 on success.
struct Guid {
    uint32_t data1;
    uint16_t data2;
    uint16_t data3;
    uint8_t data4[8];
};
// Async-signal-safe (getrandom only), though only ever called when a handler is made.
int UuidCreate(Guid* id);
using UuidCreateFn = decltype(&UuidCreate);

// For the first thing a helper process does: unblocks every signal (it starts with all of
// them blocked) and closes every descriptor it inherited but the standard three and `keepFd`
// (a library's descriptor without close-on-exec, such as a listening socket, must not outlive
// the crashed process in it): with close_range, or one by one where that call is missing or
// fails. False when a descriptor could not be closed. Not signal-safe.
bool BeginHelperProcess(int keepFd);

// Reads from the helper channel `fd` until the other end closes, `maxBytes` have come or the
// deadline (SteadyNowMs) passes. The first descriptor that comes with the bytes (SCM_RIGHTS)
// is kept in *passedFd (-1: none came; any further one is closed). Not signal-safe.
std::string ReadHelperChannel(int fd, size_t maxBytes, long long deadlineMs, int* passedFd);

// Ends the calling process (SIGALRM, default action) `seconds` from now, however busy it is
// then; a later call sets the time anew. For a helper process's own bound. Not signal-safe.
void EndProcessAfter(unsigned seconds);

// Keeps a signal that ends the process from leaving a core file (core size limit 0); for
// helper programs that crash on purpose. Not signal-safe.
void DisableCoreFiles();
