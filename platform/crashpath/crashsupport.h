// Stands in for what the crash path uses from the system besides the dump writer: unnamed
// semaphores (CreateSemaphoreW, ReleaseSemaphore, WaitForSingleObject), a critical section
// that a signal handler may enter, CreateFileW with CREATE_NEW, GetTickCount64, ending the
// process at once, and a helper process that the crash path starts and waits for
// (CreateProcessW, WaitForSingleObject, TerminateProcess) using only async-signal-safe calls.
// What is set up before any fault (CreateThread, UuidCreate, the helper's own first steps) is
// in platform/crashsetup.h.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// Milliseconds of a clock that never goes back (CLOCK_MONOTONIC), for deadlines.
// Async-signal-safe.
long long SteadyNowMs();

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

// Async-signal-safe.
void CloseFileDescriptor(int fd);
// Closes a file written to; false (errno set) when the system reports that what was written
// could not be kept. Async-signal-safe.
bool CloseFileChecked(int fd);
// A second descriptor of what `fd` refers to, close-on-exec; -1 with errno set.
// Async-signal-safe.
int DuplicateDescriptor(int fd);

// Sets aside `count` descriptors (of "/", close-on-exec, good for nothing) in fds[], -1 for
// each that could not be had, so that their numbers are there for later when the process may
// have no other left. Async-signal-safe.
void ReserveDescriptors(int* fds, size_t count);
// Gives the descriptors of fds[] (ReserveDescriptors) back, so that the next ones opened get
// their numbers; each becomes -1. Async-signal-safe.
void ReleaseDescriptors(int* fds, size_t count);

// Why OpenPrivateFolder would not use a folder: it is not ours to use.
struct FolderRefusal {
    enum Kind { kNone, kLink, kNotFolder, kOtherOwner, kMode };
    Kind kind = kNone;
    unsigned mode = 0;  // the folder's permission bits (kMode)
};

// Opens `path` (a trailing "/" is left out: it would have the last component followed) as a
// private folder of ours, as a crash dump needs it. Its parent is opened as it is; the folder
// itself is made with mode 0700 when missing and opened without following a link there
// (openat with O_NOFOLLOW | O_DIRECTORY). It is used only when we made it (then it is given
// 0700 exactly, whatever the umask took away) or when it is already 0700 and ours; nothing
// else is ever given another mode. A descriptor of the folder itself, so that files are later
// made in exactly this folder (CreateNewPrivateFileAt) whatever happens to its path; -1 with
// errno set when it cannot be opened or made (ENOENT: no parent, ENAMETOOLONG, ...), and when
// it is refused: a link (ELOOP), not a folder (ENOTDIR), another user's or not 0700 (EPERM),
// each with `refusal` (may be null) saying so. Async-signal-safe (system calls only), so a
// crash path may try again a folder that could not be opened at start.
int OpenPrivateFolder(const char* path, FolderRefusal* refusal = nullptr);

// Creates `name` as a new file (never an existing one or through a symlink) in the folder
// `folderFd` (from OpenPrivateFolder), mode 0600, for reading and writing. The descriptor, or
// -1 with errno set. Async-signal-safe.
int CreateNewPrivateFileAt(int folderFd, const char* name);

// Opens the file `name` of the folder `folderFd` for reading, never through a symlink. The
// descriptor, or -1 with errno set. Async-signal-safe.
int OpenFileAtForReading(int folderFd, const char* name);

// Opens the file `path` for reading, never through a symlink at its last component. The
// descriptor, or -1 with errno set. Async-signal-safe.
int OpenFileForReading(const char* path);

// Removes the file `name` from the folder `folderFd`. Async-signal-safe.
void RemoveFileAt(int folderFd, const char* name);

// Calls visit(name, dirFd, context) for every entry of the directory `path` ("." and ".."
// included), listed with getdents64: no directory stream, which would allocate. dirFd is the
// listing's own descriptor. False when the directory cannot be opened. Async-signal-safe.
bool ForEachDirectoryEntry(const char* path, void (*visit)(const char* name, int dirFd, void* context), void* context);

// The English text of an errno value ("No space left on device"), never translated; null for a
// number that is none. Async-signal-safe.
const char* ErrnoText(int errorNumber);

// Writes text[0..size) to standard error, a piece at a time, each only when poll with no wait
// says it can go without blocking; what cannot go at once (a pipe nobody reads, a terminal
// whose output is suspended) is given up, so standard error never holds the caller up.
// Async-signal-safe.
void WriteToStandardError(const char* text, size_t size);

// ---- A helper process, started after a fault ----
//
// A crashed process cannot trust its own heap, stdio or name-service locks: the faulting
// thread may hold any of them. Work that needs them (an upload over libcurl) runs in a fresh
// process instead: the crash path starts a program with clone (shared memory, the parent
// waiting until the exec, as vfork) and execve, talks to it over a socket pair made then, and
// waits for it with a bound.

// A connected pair of local stream sockets, both close-on-exec: fds[0] for us, fds[1] for the
// helper. False when they cannot be made. Async-signal-safe.
bool MakeHelperChannel(int fds[2]);

// Starts `program` with the argument vector `argv` (null-terminated) and the environment
// `envp`, keeping `passFd` open in it (every other descriptor of ours is close-on-exec). The
// helper starts with every signal blocked (it unblocks what it wants) and with the signals of
// `ignoredSignals` (ended by 0; may be null) ignored from before its exec, so one sent to it
// at any moment is lost, never pending; a signal for this process never runs a handler in
// between. No fork handler runs. The helper's process id, or -1 (also while another helper is
// being started). Async-signal-safe: system calls only, with every argument prepared by the
// caller.
int StartHelperProcess(const char* program, char* const argv[], char* const envp[], int passFd,
                       const int* ignoredSignals = nullptr);

// Waits until `fd` can be read (or, forWriting, written) or the deadline (SteadyNowMs) has
// passed: true when it can (an error on it counts, for the next call to tell). False at the
// deadline or when it cannot be waited for. Async-signal-safe.
bool WaitReadyBy(int fd, bool forWriting, long long deadlineMs);

// Writes all of data[0..size) to `fd` by the deadline (SteadyNowMs). Async-signal-safe.
bool WriteAllBy(int fd, const void* data, size_t size, long long deadlineMs);

// As WriteAllBy on a helper channel, with the descriptor `passFd` handed over along with the
// first byte (SCM_RIGHTS): the other end gets a descriptor of its own of the same open file.
// REQUIRES: size > 0. Async-signal-safe.
bool WriteAllWithDescriptorBy(int fd, const void* data, size_t size, int passFd, long long deadlineMs);

// Reads from `fd` into buffer[0..size) until the other end closes, the buffer is full or the
// deadline passes; the count read. Async-signal-safe.
size_t ReadUntilClosedBy(int fd, void* buffer, size_t size, long long deadlineMs);

// Tells the other end of a helper channel that nothing more comes from us. Async-signal-safe.
void EndHelperChannelWrites(int fd);

// Waits until the deadline for our child `pid` to end, polling; a child still running then is
// killed (SIGKILL) and reaped. The exit code (128 + signal when a signal ended it); -1 with
// *timedOut when it had to be killed; -1 with *waitError set to the errno when it could not be
// waited for (ECHILD: not our child, or children are reaped unseen because SIGCHLD is
// ignored). Async-signal-safe.
int WaitHelperProcess(int pid, long long deadlineMs, bool* timedOut, int* waitError);

// Gives signal `sig` its default action and unblocks it on the calling thread, so that the
// next one ends the process as the system would. Async-signal-safe.
void RestoreDefaultSignal(int sig);

// Ends the process now with `code`, without at-exit teardown. Async-signal-safe.
[[noreturn]] void ExitProcessNow(int code);
