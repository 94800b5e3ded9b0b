// Set-up of the crash path: the handler's thread, the dump's id, the helper's own start.
#include "platform/crashsetup.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/crashpath/crashsupport.h"
#include "platform/faultthreads.h"

namespace {

struct ThreadStart {
    void (*fn)(void*);
    void* arg;
    char name[16];
};

void* RunThread(void* raw) {
    ThreadStart start = *static_cast<ThreadStart*>(raw);
    delete static_cast<ThreadStart*>(raw);
    if (start.name[0] != '\0') prctl(PR_SET_NAME, start.name, 0, 0, 0);
    start.fn(start.arg);
    return nullptr;
}

}  // namespace

bool StartRawThread(size_t stackSize, void (*fn)(void*), void* arg, const char* name) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    pthread_attr_setstacksize(&attr, stackSize);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // The new thread inherits a mask that blocks every signal another thread can take as well,
    // so a signal meant for the process lands on a thread that nobody waits for; the fault
    // signals stay unblocked, so its own faults still reach it (in a program without the fault
    // interposition as well).
    sigset_t blocked, previous;
    sigfillset(&blocked);
    for (int sig = 1; sig < NSIG; ++sig) {
        if (IsFaultSignal(sig)) sigdelset(&blocked, sig);
    }
    pthread_sigmask(SIG_SETMASK, &blocked, &previous);
    auto* start = new ThreadStart{fn, arg, {0}};
    if (name != nullptr) strncpy(start->name, name, sizeof(start->name) - 1);
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, RunThread, start);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    pthread_attr_destroy(&attr);
    if (rc != 0) delete start;
    return rc == 0;
}

int UuidCreate(Guid* id) {
    uint8_t raw[16];
    size_t got = 0;
    while (got < sizeof(raw)) {
        ssize_t n = getrandom(raw + got, sizeof(raw) - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        got += static_cast<size_t>(n);
    }
    raw[7] = static_cast<uint8_t>((raw[7] & 0x0f) | 0x40);  // version 4 (high nibble of data3)
    raw[8] = static_cast<uint8_t>((raw[8] & 0x3f) | 0x80);  // RFC 4122 variant
    memcpy(&id->data1, raw, 4);
    memcpy(&id->data2, raw + 4, 2);
    memcpy(&id->data3, raw + 6, 2);
    memcpy(id->data4, raw + 8, 8);
    return 0;
}

namespace {

// Closes every descriptor from 3 up but `keepFd`, one by one: the ones /proc/self/fd lists, or,
// without /proc, every number below the descriptor limit. False when one could not be closed.
bool CloseInheritedOneByOne(int keepFd) {
    struct Closing {
        int keepFd;
        bool closedAll;
    } closing{keepFd, true};
    auto closeListed = [](const char* name, int dirFd, void* context) {
        auto* c = static_cast<Closing*>(context);
        int fd = 0;
        bool number = *name != '\0';
        for (const char* p = name; *p != '\0' && number; ++p) {
            number = *p >= '0' && *p <= '9' && fd < 100000000;
            fd = fd * 10 + (*p - '0');
        }
        if (number && fd > 2 && fd != c->keepFd && fd != dirFd && close(fd) != 0 && errno != EINTR) {
            c->closedAll = false;
        }
    };
    if (ForEachDirectoryEntry("/proc/self/fd", closeListed, &closing)) return closing.closedAll;
    rlimit limit{};
    rlim_t highest = getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 1024;
    if (highest == RLIM_INFINITY || highest > (1u << 20)) highest = 1u << 20;
    for (rlim_t fd = 3; fd < highest; ++fd) {
        if (static_cast<int>(fd) != keepFd && close(static_cast<int>(fd)) != 0 && errno != EBADF && errno != EINTR) {
            closing.closedAll = false;
        }
    }
    return closing.closedAll;
}

}  // namespace

bool BeginHelperProcess(int keepFd) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // close_range is missing before Linux 5.9 (ENOSYS) and may be refused (a seccomp filter).
    bool closed = true;
    if (keepFd > 3) closed = close_range(3, static_cast<unsigned>(keepFd) - 1, 0) == 0;
    if (closed) closed = close_range(keepFd >= 3 ? static_cast<unsigned>(keepFd) + 1 : 3, ~0u, 0) == 0;
    return closed || CloseInheritedOneByOne(keepFd);
}

std::string ReadHelperChannel(int fd, size_t maxBytes, long long deadlineMs, int* passedFd) {
    *passedFd = -1;
    std::string bytes;
    char buffer[65536];
    while (bytes.size() < maxBytes) {
        if (!WaitReadyBy(fd, false, deadlineMs)) break;
        iovec part{buffer, std::min(sizeof(buffer), maxBytes - bytes.size())};
        alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))];
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof(control);
        const ssize_t n = recvmsg(fd, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
            const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < count; ++i) {
                int passed;
                memcpy(&passed, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
                if (*passedFd < 0) {
                    *passedFd = passed;
                } else {
                    close(passed);
                }
            }
        }
        bytes.append(buffer, static_cast<size_t>(n));
    }
    return bytes;
}

void EndProcessAfter(unsigned seconds) {
    RestoreDefaultSignal(SIGALRM);
    alarm(seconds);
}

void DisableCoreFiles() {
    rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);
}
