// The crash path's system calls: pipe semaphores, the signal-safe lock, private dump files and
// folders, and the helper process started with clone and execve and waited for with a bound.
// Nothing here allocates or takes a lock of the C library (the crash path's rule,
// scripts/crashpath-symbols.sh).
#include "platform/crashpath/crashsupport.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

long long SteadyNowMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

PipeSemaphore::~PipeSemaphore() {
    if (m_read >= 0) close(m_read);
    if (m_write >= 0) close(m_write);
}

bool PipeSemaphore::Create() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    m_read = fds[0];
    m_write = fds[1];
    return true;
}

bool PipeSemaphore::Release() {
    if (m_write < 0) return false;
    // Keep the count at most 1: a byte already waiting is the count.
    pollfd p{m_read, POLLIN, 0};
    if (poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0) return true;
    const char one = 1;
    ssize_t n;
    do {
        n = write(m_write, &one, 1);
    } while (n < 0 && errno == EINTR);
    return n == 1;
}

bool PipeSemaphore::Wait(long timeoutMs) {
    if (m_read < 0) return false;
    const long long deadline = timeoutMs < 0 ? 0 : SteadyNowMs() + timeoutMs;
    for (;;) {
        char byte;
        ssize_t n = read(m_read, &byte, 1);
        if (n == 1) return true;
        if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
        int wait = -1;
        if (timeoutMs >= 0) {
            long long left = deadline - SteadyNowMs();
            if (left <= 0) return false;
            wait = static_cast<int>(left > 1000000 ? 1000000 : left);
        }
        pollfd p{m_read, POLLIN, 0};
        if (poll(&p, 1, wait) < 0 && errno != EINTR) return false;
    }
}

void SignalSafeLock::Lock() {
    const int me = static_cast<int>(gettid());
    if (m_owner.load(std::memory_order_acquire) == me) {
        ++m_depth;
        return;
    }
    for (;;) {
        int expected = 0;
        if (m_owner.compare_exchange_weak(expected, me, std::memory_order_acquire)) break;
        timespec pause{0, 1000000};
        nanosleep(&pause, nullptr);
    }
    m_depth = 1;
}

void SignalSafeLock::Unlock() {
    if (--m_depth == 0) m_owner.store(0, std::memory_order_release);
}

void CloseFileDescriptor(int fd) {
    if (fd >= 0) close(fd);
}

bool CloseFileChecked(int fd) {
    // EINTR: the descriptor is gone all the same on Linux, and nothing says what was kept.
    return close(fd) == 0 || errno == EINTR;
}

int DuplicateDescriptor(int fd) { return fcntl(fd, F_DUPFD_CLOEXEC, 0); }

void ReserveDescriptors(int* fds, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        fds[i] = i == 0 || fds[0] < 0 ? open("/", O_PATH | O_DIRECTORY | O_CLOEXEC) : DuplicateDescriptor(fds[0]);
    }
}

void ReleaseDescriptors(int* fds, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        if (fds[i] >= 0) close(fds[i]);
        fds[i] = -1;
    }
}

bool ForEachDirectoryEntry(const char* path, void (*visit)(const char* name, int dirFd, void* context), void* context) {
    int fd;
    do {
        fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;
    alignas(8) char buffer[4096];
    for (;;) {
        const long n = syscall(SYS_getdents64, fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (long at = 0; at < n;) {
            // struct linux_dirent64: inode (8), offset (8), record length (2), type (1), name.
            uint16_t length = 0;
            memcpy(&length, buffer + at + 16, sizeof(length));
            visit(buffer + at + 19, fd, context);
            if (length == 0) break;
            at += length;
        }
    }
    close(fd);
    return true;
}

namespace {

int OpenRetrying(int dirFd, const char* path, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = openat(dirFd, path, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Fails with `error` after closing `fd` (when it is one).
int FailClosing(int fd, int error) {
    if (fd >= 0) close(fd);
    errno = error;
    return -1;
}

}  // namespace

int OpenPrivateFolder(const char* path, FolderRefusal* refusal) {
    FolderRefusal ignored;
    if (refusal == nullptr) refusal = &ignored;
    *refusal = FolderRefusal();
    // The path split into its parent and its last component, without trailing slashes.
    char parent[4096];
    size_t length = path != nullptr ? strlen(path) : 0;
    while (length > 1 && path[length - 1] == '/') --length;
    if (length == 0) return FailClosing(-1, ENOENT);
    if (length >= sizeof(parent)) return FailClosing(-1, ENAMETOOLONG);
    memcpy(parent, path, length);
    parent[length] = '\0';
    char* slash = strrchr(parent, '/');
    const char* name = parent;
    const char* parentPath = ".";
    if (slash == parent) {
        name = parent + 1;
        parentPath = "/";
    } else if (slash != nullptr) {
        *slash = '\0';
        name = slash + 1;
        parentPath = parent;
    }
    if (*name == '\0') return FailClosing(-1, ENOENT);  // the root is no folder of ours

    const int parentFd = OpenRetrying(AT_FDCWD, parentPath, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (parentFd < 0) return -1;
    const bool made = mkdirat(parentFd, name, 0700) == 0;
    if (!made && errno != EEXIST) return FailClosing(parentFd, errno);
    // O_NOFOLLOW: a symlink in its place is refused, never followed.
    const int fd = OpenRetrying(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        int error = errno;
        struct stat st;
        if (error == ELOOP || error == ENOTDIR) {
            // A link to a folder fails as "not a directory" (O_DIRECTORY is looked at first).
            const bool link = fstatat(parentFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
            refusal->kind = link ? FolderRefusal::kLink : FolderRefusal::kNotFolder;
            error = link ? ELOOP : ENOTDIR;
        }
        return FailClosing(parentFd, error);
    }
    close(parentFd);
    struct stat st;
    if (fstat(fd, &st) != 0) return FailClosing(fd, errno);
    if (!S_ISDIR(st.st_mode)) {
        refusal->kind = FolderRefusal::kNotFolder;
        return FailClosing(fd, ENOTDIR);
    }
    if (st.st_uid != geteuid()) {
        refusal->kind = FolderRefusal::kOtherOwner;
        return FailClosing(fd, EPERM);
    }
    if ((st.st_mode & 0777) != 0700) {
        // Only a folder made just now is ours to give its mode (the umask may have taken
        // some of it away).
        if (!made) {
            refusal->kind = FolderRefusal::kMode;
            refusal->mode = static_cast<unsigned>(st.st_mode & 07777);
            return FailClosing(fd, EPERM);
        }
        if (fchmod(fd, 0700) != 0) return FailClosing(fd, errno);
    }
    return fd;
}

int CreateNewPrivateFileAt(int folderFd, const char* name) {
    return OpenRetrying(folderFd, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

int OpenFileAtForReading(int folderFd, const char* name) {
    return OpenRetrying(folderFd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
}

int OpenFileForReading(const char* path) { return OpenRetrying(AT_FDCWD, path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC); }

void RemoveFileAt(int folderFd, const char* name) { unlinkat(folderFd, name, 0); }

const char* ErrnoText(int errorNumber) { return strerrordesc_np(errorNumber); }

void WriteToStandardError(const char* text, size_t size) {
    // A pipe that says it takes more has room for a whole page, a terminal for a few hundred
    // bytes: pieces this small then go without blocking.
    constexpr size_t kPiece = 256;
    while (size > 0) {
        pollfd p{STDERR_FILENO, POLLOUT, 0};
        const int ready = poll(&p, 1, 0);
        if (ready < 0 && errno == EINTR) continue;
        if (ready != 1 || (p.revents & POLLOUT) == 0 || (p.revents & (POLLERR | POLLNVAL)) != 0) return;
        const ssize_t n = write(STDERR_FILENO, text, size < kPiece ? size : kPiece);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text += n;
        size -= static_cast<size_t>(n);
    }
}

bool MakeHelperChannel(int fds[2]) {
    return socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0;
}

namespace {

// What the helper's first moments need, prepared by the parent (it stays on the parent's
// stack, which the parent does not leave until the helper has execed).
struct HelperStart {
    const char* program;
    char* const* argv;
    char* const* envp;
    int passFd;
    const int* ignoredSignals;  // ended by 0; may be null
};

// The kernel's own struct sigaction, as the raw rt_sigaction call takes it.
struct KernelSigaction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    uint64_t mask;
};

// The helper between clone and execve: it runs on a stack of its own but in our memory, so it
// makes raw system calls only (no sanitizer instrumentation, no interceptor, nothing that
// touches our thread's state).
__attribute__((no_sanitize("address", "thread", "undefined"))) void RunHelper(const HelperStart* start) {
    if (start->passFd >= 0) syscall(SYS_fcntl, start->passFd, F_SETFD, 0);
    // Ignored now, they stay ignored across the exec; one that came since the clone (pending,
    // every signal is blocked) is dropped by it.
    const KernelSigaction ignore{SIG_IGN, 0, nullptr, 0};
    for (const int* sig = start->ignoredSignals; sig != nullptr && *sig != 0; ++sig) {
        syscall(SYS_rt_sigaction, *sig, &ignore, nullptr, sizeof(ignore.mask));
    }
    syscall(SYS_execve, start->program, start->argv, start->envp);
    syscall(SYS_exit, 127);
}

// clone(CLONE_VM | CLONE_VFORK | SIGCHLD) as the bare system call: the C library's clone and
// vfork are taken over by sanitizers, which run fork handlers in the child, and that child
// shares our memory. The child starts on `stackTop` and runs RunHelper(start), which never
// returns; the parent gets the child's id (or -errno) once the child has execed or ended.
__attribute__((no_sanitize("address", "thread", "undefined"))) long CloneForHelper(char* stackTop,
                                                                                   const HelperStart* start) {
    long result;
    register long childTid asm("r10") = 0;
    register long tls asm("r8") = 0;
    register const HelperStart* argument asm("r12") = start;
    register void (*routine)(const HelperStart*) asm("r13") = RunHelper;
    asm volatile(
        "syscall\n\t"
        "testq %%rax, %%rax\n\t"
        "jnz 1f\n\t"
        // The child, on its own stack (16-byte aligned): RunHelper(start), then exit.
        "xorl %%ebp, %%ebp\n\t"
        "movq %%r12, %%rdi\n\t"
        "call *%%r13\n\t"
        "movl $60, %%eax\n\t"
        "movl $127, %%edi\n\t"
        "syscall\n\t"
        "hlt\n\t"
        "1:\n\t"
        : "=a"(result)
        : "a"(long{SYS_clone}), "D"(long{CLONE_VM | CLONE_VFORK | SIGCHLD}), "S"(stackTop), "d"(0L),
          "r"(childTid), "r"(tls), "r"(argument), "r"(routine)
        : "rcx", "r11", "memory");
    return result;
}

// The helper's stack while it execs: one helper at a time is started (the crash path starts
// one), and the parent waits (CLONE_VFORK) until the helper has execed or ended.
alignas(64) char g_helperStack[64 * 1024];
std::atomic<bool> g_helperStarting{false};

}  // namespace

int StartHelperProcess(const char* program, char* const argv[], char* const envp[], int passFd,
                       const int* ignoredSignals) {
    if (g_helperStarting.exchange(true)) return -1;
    // Every signal blocked across the start: the helper shares our memory until it execs, so
    // no handler may run in it. The raw call with every bit set: sigfillset and the C library's
    // calls leave out the two signals the C library keeps for itself, and the fault signals
    // must stay blocked there too.
    uint64_t all = ~uint64_t{0}, previous = 0;
    syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all, &previous, sizeof(all));
    const HelperStart start{program, argv, envp, passFd, ignoredSignals};
    // As posix_spawn does rather than vfork or fork: the helper gets a stack of its own, and no
    // fork handler runs (the C library's takes stdio's lock, a sanitizer's its own).
    const long pid = CloneForHelper(g_helperStack + sizeof(g_helperStack), &start);
    syscall(SYS_rt_sigprocmask, SIG_SETMASK, &previous, nullptr, sizeof(previous));
    g_helperStarting.store(false);
    return pid > 0 ? static_cast<int>(pid) : -1;
}

bool WaitReadyBy(int fd, bool forWriting, long long deadlineMs) {
    for (;;) {
        const long long left = deadlineMs - SteadyNowMs();
        if (left <= 0) return false;
        pollfd p{fd, static_cast<short>(forWriting ? POLLOUT : POLLIN), 0};
        const int ready = poll(&p, 1, static_cast<int>(left > 1000000 ? 1000000 : left));
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return false;
    }
}

bool WriteAllBy(int fd, const void* data, size_t size, long long deadlineMs) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        if (!WaitReadyBy(fd, true, deadlineMs)) return false;
        const ssize_t n = send(fd, p, size, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool WriteAllWithDescriptorBy(int fd, const void* data, size_t size, int passFd, long long deadlineMs) {
    for (;;) {
        if (!WaitReadyBy(fd, true, deadlineMs)) return false;
        iovec first{const_cast<void*>(data), 1};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        msghdr message{};
        message.msg_iov = &first;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof(control);
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        memcpy(CMSG_DATA(header), &passFd, sizeof(int));
        const ssize_t n = sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n != 1) return false;
        return WriteAllBy(fd, static_cast<const char*>(data) + 1, size - 1, deadlineMs);
    }
}

size_t ReadUntilClosedBy(int fd, void* buffer, size_t size, long long deadlineMs) {
    size_t done = 0;
    while (done < size) {
        if (!WaitReadyBy(fd, false, deadlineMs)) break;
        const ssize_t n = recv(fd, static_cast<char*>(buffer) + done, size - done, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    return done;
}

void EndHelperChannelWrites(int fd) { shutdown(fd, SHUT_WR); }

int WaitHelperProcess(int pid, long long deadlineMs, bool* timedOut, int* waitError) {
    *timedOut = false;
    *waitError = 0;
    for (;;) {
        int status = 0;
        const pid_t got = waitpid(pid, &status, WNOHANG);
        if (got == pid) {
            if (WIFEXITED(status)) return WEXITSTATUS(status);
            if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
            continue;
        }
        if (got < 0 && errno != EINTR) {
            *waitError = errno;
            return -1;
        }
        if (SteadyNowMs() >= deadlineMs) {
            kill(pid, SIGKILL);
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            *timedOut = true;
            return -1;
        }
        timespec pause{0, 10000000};
        nanosleep(&pause, nullptr);
    }
}

void RestoreDefaultSignal(int sig) {
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

void ExitProcessNow(int code) { _exit(code); }

