#include "platform/stopsignal.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>

namespace {

std::atomic<int> g_requests{0};
std::atomic<int> g_lastSignal{0};
// Made readable by the handler, so a waiter in poll wakes at once. Never closed: a signal may
// come at any moment until the process ends.
std::atomic<int> g_wakeFd{-1};
std::atomic<bool> g_installed{false};

void OnStopSignal(int sig) {
    const int savedErrno = errno;
    g_lastSignal.store(sig);
    g_requests.fetch_add(1);
    const int fd = g_wakeFd.load();
    if (fd >= 0) {
        const uint64_t one = 1;
        // A full counter only means a wake-up is already pending.
        (void)!write(fd, &one, sizeof(one));
    }
    errno = savedErrno;
}

}  // namespace

void InstallStopSignals() {
    if (g_installed.exchange(true)) return;
    g_wakeFd.store(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    struct sigaction sa {};
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    // A read or wait that the signal interrupts goes on by itself.
    sa.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &sa, nullptr);
    // A SIGINT ignored when the agent started (a shell's background job) stays ignored: a
    // Ctrl-C meant for the terminal's foreground program must not stop it.
    struct sigaction before {};
    if (sigaction(SIGINT, nullptr, &before) == 0 && before.sa_handler != SIG_IGN) sigaction(SIGINT, &sa, nullptr);
    // A parent may have started the agent with the stop signals blocked; they would then never
    // be delivered and the service manager's stop would end in its SIGKILL.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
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
