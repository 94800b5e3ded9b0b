// The fatal-signal handler and the one current filter: runs on the faulting thread's alternate
// stack, claims the fault (or waits for the one being served) and ends the process with the
// first fault's status. Signal handler code: system calls and atomics only.
#include "platform/crashpath/faultfilter.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include "platform/crashpath/crashsupport.h"
#include "platform/faultthreads.h"

namespace {

std::atomic<FaultFilter> g_filter{nullptr};
std::atomic<bool> g_installed{false};

// The fault being served: the thread it belongs to, 0 while none is, and its signal (0 for a
// runtime report). Never cleared: serving a fault ends the process.
std::atomic<int> g_servingThread{0};
std::atomic<int> g_servedSignal{0};
std::atomic<long> g_waitLimitMs{60000};
// Set on a thread that serves other threads' faults.
__attribute__((tls_model("initial-exec"))) thread_local bool t_servesFaults = false;

// Threads waiting in EnterFaultService, with their registers at the fault. A slot is taken
// once (-1 while it is being filled) and never given back: the waits end with the process.
struct WaitingFault {
    std::atomic<int> threadId{0};
    CpuContext context;
};
WaitingFault g_waiting[8];

// The kernel saves ss in the signal frame (in the top 16 bits of REG_CSGSFS) and says so with
// this flag of uc_flags (UC_SIGCONTEXT_SS).
constexpr unsigned long kSigcontextHasSs = 0x2;

// A fault the processor raised carries the faulting address; a sent signal never does.
bool HasFaultAddress(int sig, const siginfo_t* info) {
    return info->si_code > 0 && (sig == SIGSEGV || sig == SIGBUS || sig == SIGILL || sig == SIGFPE);
}

void PublishWaitingContext(int threadId, const CpuContext* context) {
    if (context == nullptr) return;
    for (WaitingFault& slot : g_waiting) {
        int expected = 0;
        if (!slot.threadId.compare_exchange_strong(expected, -1, std::memory_order_acq_rel)) continue;
        slot.context = *context;
        slot.threadId.store(threadId, std::memory_order_release);
        return;
    }
}

}  // namespace

void CpuContextFromSignal(const void* ucontext, CpuContext* out) {
    const ucontext_t* uc = static_cast<const ucontext_t*>(ucontext);
    const greg_t* g = uc->uc_mcontext.gregs;
    out->contextFlags = kContextControl | kContextInteger | kContextSegments;
    out->rax = g[REG_RAX];
    out->rcx = g[REG_RCX];
    out->rdx = g[REG_RDX];
    out->rbx = g[REG_RBX];
    out->rsp = g[REG_RSP];
    out->rbp = g[REG_RBP];
    out->rsi = g[REG_RSI];
    out->rdi = g[REG_RDI];
    out->r8 = g[REG_R8];
    out->r9 = g[REG_R9];
    out->r10 = g[REG_R10];
    out->r11 = g[REG_R11];
    out->r12 = g[REG_R12];
    out->r13 = g[REG_R13];
    out->r14 = g[REG_R14];
    out->r15 = g[REG_R15];
    out->rip = g[REG_RIP];
    out->eFlags = static_cast<uint32_t>(g[REG_EFL]);
    // REG_CSGSFS packs cs, gs and fs (16 bits each) from the low end.
    const uint64_t csgsfs = static_cast<uint64_t>(g[REG_CSGSFS]);
    out->segCs = static_cast<uint16_t>(csgsfs);
    out->segGs = static_cast<uint16_t>(csgsfs >> 16);
    out->segFs = static_cast<uint16_t>(csgsfs >> 32);
    // 64-bit code never changes ds and es, and the kernel does not save them: the handler's own
    // are the thread's. ss is saved by kernels since 4.6; before that it is the handler's too.
    uint16_t ds = 0, es = 0, ss = 0;
    asm volatile("mov %%ds, %0" : "=r"(ds));
    asm volatile("mov %%es, %0" : "=r"(es));
    asm volatile("mov %%ss, %0" : "=r"(ss));
    out->segDs = ds;
    out->segEs = es;
    out->segSs = (uc->uc_flags & kSigcontextHasSs) != 0 ? static_cast<uint16_t>(csgsfs >> 48) : ss;
    if (uc->uc_mcontext.fpregs != nullptr) {
        // The kernel's floating-point frame begins with the FXSAVE image.
        memcpy(out->fltSave, uc->uc_mcontext.fpregs, sizeof(out->fltSave));
        out->mxCsr = uc->uc_mcontext.fpregs->mxcsr;
        out->contextFlags |= kContextFloatingPoint;
    }
}

namespace {

// A signal that a process sent rather than a fault of the thread it landed on, and one to let
// go while another fault is served: sent by another process, or sent to the whole process
// (kill). A signal this process sent to one of its threads (abort, raise, pthread_kill) is
// that thread's own failure.
bool IsForeignSignal(const siginfo_t* info) {
    return info != nullptr && info->si_code <= 0 && (info->si_code == SI_USER || info->si_pid != getpid());
}

// The fault signals stay blocked while the handler takes the fault in (the action's mask), so
// a signal sent meanwhile cannot land on this thread and be taken for the first fault. Then
// they are let through again: a fault inside the filter must come to this handler, not find
// its signal blocked (the kernel would end the process on the spot).
void UnblockFaultSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig = 1; sig < NSIG; ++sig) {
        if (IsFaultSignal(sig)) sigaddset(&set, sig);
    }
    syscall(SYS_rt_sigprocmask, SIG_UNBLOCK, &set, nullptr, NSIG / 8);
}

// Marks the calling thread's fault as the one served when none is yet: true then. Otherwise
// *serving is the thread whose fault is served.
bool ClaimFaultService(int sig, int me, int* serving) {
    *serving = 0;
    if (!g_servingThread.compare_exchange_strong(*serving, me)) return false;
    g_servedSignal.store(sig);
    return true;
}

// The calling thread faulted while thread `serving`'s fault is served: unless that is its own
// fault (a fault inside the filter it runs) or it serves faults itself, it waits, shown where
// it faulted, for the process to end, at most the wait limit.
void WaitForServedFault(int me, int serving, const CpuContext* context) {
    if (serving == me || t_servesFaults) return;
    PublishWaitingContext(me, context);
    const long long deadline = SteadyNowMs() + g_waitLimitMs.load();
    while (SteadyNowMs() < deadline) {
        timespec pause{0, 2000000};
        nanosleep(&pause, nullptr);
    }
}

void OnFatalSignal(int sig, siginfo_t* info, void* ucontext) {
    // Claimed first thing, so that of two faults the one that reached its handler first is
    // served. Another process's signal while a fault is served: the first fault ends the process.
    const int me = FaultThreadId();
    int serving = 0;
    const bool claimed = ClaimFaultService(sig, me, &serving);
    if (!claimed && IsForeignSignal(info)) return;
    FaultRecord record;
    memset(&record, 0, sizeof(record));
    CpuContext context;
    memset(&context, 0, sizeof(context));
    if (ucontext != nullptr) CpuContextFromSignal(ucontext, &context);
    record.exceptionCode = static_cast<uint32_t>(sig);
    record.exceptionAddress = context.rip;
    if (info != nullptr) {
        record.exceptionFlags = static_cast<uint32_t>(info->si_code);
        if (HasFaultAddress(sig, info)) {
            record.exceptionAddress = reinterpret_cast<uint64_t>(info->si_addr);
        } else if (info->si_code <= 0) {
            record.numberParameters = 2;
            record.exceptionInformation[0] = static_cast<uint64_t>(info->si_pid);
            record.exceptionInformation[1] = static_cast<uint64_t>(info->si_uid);
        }
    }
    if (!claimed) WaitForServedFault(me, serving, &context);
    UnblockFaultSignals();
    FaultFilter filter = g_filter.load();
    if (filter != nullptr) filter(sig, &record, &context, me);
    const int first = g_servedSignal.load();
    _exit(128 + (first != 0 ? first : sig));
}

// After the static destructors, as the last step of exit(): a fault that came while they ran
// still ends the process as a fault does.
__attribute__((destructor)) void WaitAtExit() { WaitWhileFaultIsServed(); }

}  // namespace

FaultFilter InstallFaultFilter(FaultFilter filter) {
    FaultFilter previous = g_filter.exchange(filter);
    if (g_installed.exchange(true)) return previous;

    EnsureFaultStack();

    struct sigaction sa{};
    sa.sa_sigaction = OnFatalSignal;
    sigemptyset(&sa.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) {
        if (IsFaultSignal(sig)) sigaddset(&sa.sa_mask, sig);
    }
    sa.sa_flags = SA_ONSTACK | SA_SIGINFO;
    for (int sig = 1; sig < NSIG; ++sig) {
        if (IsFaultSignal(sig)) sigaction(sig, &sa, nullptr);
    }

    struct sigaction ignore{};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
    return previous;
}

FaultFilter SetFaultFilter(FaultFilter filter) { return g_filter.exchange(filter); }

FaultFilter CurrentFaultFilter() { return g_filter.load(); }

void SetFaultWaitLimit(long milliseconds) { g_waitLimitMs.store(milliseconds); }

void MarkFaultServiceThread() { t_servesFaults = true; }

void EnterFaultService(const CpuContext* context) {
    const int me = FaultThreadId();
    int serving = 0;
    if (!ClaimFaultService(0, me, &serving)) WaitForServedFault(me, serving, context);
}

void WaitWhileFaultIsServed() {
    const int serving = g_servingThread.load();
    if (serving == 0 || serving == FaultThreadId() || t_servesFaults) return;
    for (;;) {
        timespec pause{0, 50000000};
        nanosleep(&pause, nullptr);
    }
}

bool WaitingFaultContext(int threadId, CpuContext* context) {
    for (WaitingFault& slot : g_waiting) {
        if (slot.threadId.load(std::memory_order_acquire) == threadId) {
            *context = slot.context;
            return true;
        }
    }
    return false;
}

int FaultThreadId() { return static_cast<int>(gettid()); }
