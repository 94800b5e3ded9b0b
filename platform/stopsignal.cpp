#include "platform/stopsignal.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <chrono>

namespace {

std::atomic<int> g_requests{0};
std::atomic<int> g_lastSignal{0};
// Nanoseconds of CLOCK_MONOTONIC (steady_clock's clock) at the first request; 0 before it.
std::atomic<std::int64_t> g_firstRequestNs{0};
// Made readable by the handler, so a waiter in poll wakes at once. Never closed: a signal may
// come at any moment until the process ends.
std::atomic<int> g_wakeFd{-1};
std::atomic<bool> g_installed{false};

void OnStopSignal(int sig) {
    const int savedErrno = errno;
    g_lastSignal.store(sig);
    if (g_firstRequestNs.load() == 0) {
        struct timespec now {};
        clock_gettime(CLOCK_MONOTONIC, &now);
        std::int64_t expected = 0;
        g_firstRequestNs.compare_exchange_strong(expected, std::int64_t{now.tv_sec} * 1000000000 + now.tv_nsec);
    }
    g_requests.fetch_add(1);
    const int fd = g_wakeFd.load();
    if (fd >= 0) {
        const uint64_t one = 1;
        // A full counter only means a wake-up is already pending.
        (void)!write(fd, &one, sizeof(one));
    }
    errno = savedErrno;
}

// The handler of the ignored signals: a stray signal must neither end the agent nor count as
// a stop. Caught rather than ignored, it leaves the programs the agent starts their defaults.
void OnIgnoredSignal(int) {}

// The kernel's first real-time signal. The C library keeps this one and the next for its own
// threads (cancellation, set-id calls across threads) and installs their handlers only when it
// first uses them; SIGRTMIN, the first one a program may use, comes after them.
constexpr int kKernelFirstRealtime = 32;

bool IsReservedByCLibrary(int sig) { return sig >= kKernelFirstRealtime && sig < SIGRTMIN; }

// The kernel's sigaction record (x86-64), for the system call itself: the C library's
// sigaction refuses its reserved signals.
struct KernelSigaction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    unsigned long mask;
};
constexpr unsigned long kSaRestorer = 0x04000000;

// Until the C library installs its own handlers for its reserved signals, a stray one would end
// the process. They get the empty handler, with the return trampoline the C library gave the
// handler of `installedSignal` (every handler needs one); the C library's own installation
// replaces it later.
//
// A handler the C library has already installed may run on the thread's alternate signal stack
// (64 KiB, a few signal frames) with no signal blocked: a burst of other signals arriving
// meanwhile would nest their frames on that small stack until it overflows, and the kernel then
// ends the process. Such a handler keeps its function and flags and gets every signal blocked
// while it runs.
void IgnoreReservedSignals(int installedSignal) {
    KernelSigaction installed{};
    if (syscall(SYS_rt_sigaction, installedSignal, nullptr, &installed, sizeof(installed.mask)) != 0 ||
        (installed.flags & kSaRestorer) == 0 || installed.restorer == nullptr) {
        return;
    }
    for (int sig = kKernelFirstRealtime; IsReservedByCLibrary(sig); ++sig) {
        KernelSigaction current{};
        if (syscall(SYS_rt_sigaction, sig, nullptr, &current, sizeof(current.mask)) != 0) continue;
        if (current.handler == SIG_DFL) {
            KernelSigaction empty{};
            empty.handler = OnIgnoredSignal;
            empty.flags = SA_RESTART | kSaRestorer;
            empty.restorer = installed.restorer;
            empty.mask = ~0ul;
            syscall(SYS_rt_sigaction, sig, &empty, nullptr, sizeof(empty.mask));
        } else if (current.handler != SIG_IGN && current.mask != ~0ul) {
            current.mask = ~0ul;
            syscall(SYS_rt_sigaction, sig, &current, nullptr, sizeof(current.mask));
        }
    }
}

bool IsDefault(const struct sigaction& action) {
    return (action.sa_flags & SA_SIGINFO) == 0 && action.sa_handler == SIG_DFL;
}

bool IsIgnored(const struct sigaction& action) {
    return (action.sa_flags & SA_SIGINFO) == 0 && action.sa_handler == SIG_IGN;
}

}  // namespace

SignalRole StopSignalRole(int signalNumber) {
    switch (signalNumber) {
        case SIGTERM:
        case SIGINT:
        case SIGHUP:
        case SIGQUIT:
        case SIGXCPU:
        case SIGPWR:
            return SignalRole::kStop;
        case SIGUSR1:
        case SIGUSR2:
        case SIGALRM:
        case SIGVTALRM:
        case SIGPROF:
        case SIGPOLL:
        case SIGSTKFLT:
        case SIGSYS:
        case SIGPIPE:
        case SIGXFSZ:
            return SignalRole::kIgnored;
        default:
            break;
    }
    if (signalNumber >= kKernelFirstRealtime && signalNumber <= SIGRTMAX) return SignalRole::kIgnored;
    return SignalRole::kLeft;
}

void InstallStopSignals() {
    if (g_installed.exchange(true)) return;
    g_wakeFd.store(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    struct sigaction stop {};
    stop.sa_handler = OnStopSignal;
    // Nothing nests on a handler of ours: a burst of signals costs one signal frame at a time,
    // whichever stack the thread is on (the alternate one, during a fault, holds only a few).
    sigfillset(&stop.sa_mask);
    // A read or wait that the signal interrupts goes on by itself.
    stop.sa_flags = SA_RESTART;
    struct sigaction ignore = stop;
    ignore.sa_handler = OnIgnoredSignal;
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    for (int sig = 1; sig < NSIG; ++sig) {
        const SignalRole role = StopSignalRole(sig);
        if (role == SignalRole::kLeft || IsReservedByCLibrary(sig)) continue;
        struct sigaction before {};
        if (sigaction(sig, nullptr, &before) != 0) continue;
        if (role == SignalRole::kStop) {
            // Ignored when the agent started (a shell's background job, nohup): a Ctrl-C or a
            // hang-up meant for the terminal's foreground program must not stop it. SIGTERM is
            // a service manager's stop and always works.
            if (IsIgnored(before) && sig != SIGTERM) continue;
            sigaction(sig, &stop, nullptr);
            sigaddset(&stopSignals, sig);
        } else if (IsDefault(before)) {
            sigaction(sig, &ignore, nullptr);
        }
    }
    IgnoreReservedSignals(SIGTERM);
    // A parent may have started the agent with the stop signals blocked; they would then never
    // be delivered and the service manager's stop would end in its SIGKILL.
    pthread_sigmask(SIG_UNBLOCK, &stopSignals, nullptr);
}

int WaitForStopRequest(int timeoutMs) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0);
    const int fd = g_wakeFd.load();
    for (;;) {
        const int requests = g_requests.load();
        if (requests > 0) return requests;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return 0;
        if (fd < 0) {
            // No wake-up descriptor (installation failed to make one): look again every 50 ms.
            usleep(static_cast<useconds_t>((left < 50 ? left : 50) * 1000));
            continue;
        }
        struct pollfd item {
            fd, POLLIN, 0
        };
        // The counter is never drained: once a request has come, every later wait returns at
        // once, which is what the shutdown wants.
        poll(&item, 1, static_cast<int>(left));
    }
}

int StopRequestCount() { return g_requests.load(); }

int LastStopSignal() { return g_lastSignal.load(); }

std::chrono::steady_clock::time_point FirstStopRequestTime() {
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(g_firstRequestNs.load()));
}
