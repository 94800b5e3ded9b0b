#include "platform/faultfilter.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <unistd.h>

namespace {

std::atomic<FaultFilter> g_filter{nullptr};
std::atomic<bool> g_installed{false};
const int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

// Room for the handler when the fault was a stack overflow.
alignas(16) char g_altStack[64 * 1024];

void OnFatalSignal(int sig) {
    FaultFilter filter = g_filter.load();
    if (filter != nullptr) filter(sig);
    _exit(128 + sig);
}

}  // namespace

void InstallFaultFilter(FaultFilter filter) {
    g_filter.store(filter);
    if (g_installed.exchange(true)) return;

    stack_t ss{};
    ss.ss_sp = g_altStack;
    ss.ss_size = sizeof(g_altStack);
    sigaltstack(&ss, nullptr);

    struct sigaction sa{};
    sa.sa_handler = OnFatalSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_ONSTACK;
    for (int sig : kFatalSignals) sigaction(sig, &sa, nullptr);

    struct sigaction ignore{};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
}

FaultFilter CurrentFaultFilter() { return g_filter.load(); }
