/*
 * Turns a fatal signal into one call of a replaceable filter and then ends the process.
 * InstallFaultFilter stores the filter and, the first time, hooks the signals; later calls, like
 * SetFaultFilter, just swap the shared atomic pointer. On a signal the handler loads that pointer,
 * builds a fault record and register snapshot on its own stack, and passes both to the filter with
 * the kernel thread id.
 */
#include "platform/faultfilter.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ucontext.h>
#include <unistd.h>

namespace {

std::atomic<FaultFilter> g_filter{nullptr};
std::atomic<bool> g_installed{false};
const int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP};

// Room for the handler when the fault was a stack overflow of the installing thread.
alignas(16) char g_altStack[64 * 1024];

bool HasFaultAddress(int sig) { return sig == SIGSEGV || sig == SIGBUS || sig == SIGILL || sig == SIGFPE; }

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
    // The casts keep the low 16 bits of each shift: 0x002b000000000033 gives cs 0x33, gs 0 and fs
    // 0, and the top 16 bits are dropped.
    out->segCs = static_cast<uint16_t>(csgsfs);
    out->segGs = static_cast<uint16_t>(csgsfs >> 16);
    out->segFs = static_cast<uint16_t>(csgsfs >> 32);
    if (uc->uc_mcontext.fpregs != nullptr) {
        // The kernel's floating-point frame begins with the FXSAVE image.
        memcpy(out->fltSave, uc->uc_mcontext.fpregs, sizeof(out->fltSave));
        out->mxCsr = uc->uc_mcontext.fpregs->mxcsr;
        // Set only once the image is copied, so a context without this flag has no floating-point
        // state to read.
        out->contextFlags |= kContextFloatingPoint;
    }
}

namespace {

void OnFatalSignal(int sig, siginfo_t* info, void* ucontext) {
    FaultFilter filter = g_filter.load();
    if (filter != nullptr) {
        FaultRecord record;
        memset(&record, 0, sizeof(record));
        CpuContext context;
        memset(&context, 0, sizeof(context));
        if (ucontext != nullptr) CpuContextFromSignal(ucontext, &context);
        record.exceptionCode = static_cast<uint32_t>(sig);
        if (info != nullptr) {
            record.exceptionFlags = static_cast<uint32_t>(info->si_code);
            // For SIGABRT and SIGTRAP si_addr is not used; the instruction pointer stands in, or 0
            // if there was no ucontext.
            record.exceptionAddress = HasFaultAddress(sig) ? reinterpret_cast<uint64_t>(info->si_addr) : context.rip;
        }
        filter(sig, &record, &context, FaultThreadId());
    }
    // Reached when the filter returns or is null, so clearing the filter does not bring back the
    // default action. SIGSEGV (11) exits with 139, without at-exit handlers.
    _exit(128 + sig);
}

}  // namespace

FaultFilter InstallFaultFilter(FaultFilter filter) {
    FaultFilter previous = g_filter.exchange(filter);
    // The filter is already stored here, so the handler finds it from the first hooked signal on.
    if (g_installed.exchange(true)) return previous;

    stack_t ss{};
    ss.ss_sp = g_altStack;
    ss.ss_size = sizeof(g_altStack);
    sigaltstack(&ss, nullptr);

    struct sigaction sa{};
    sa.sa_sigaction = OnFatalSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_ONSTACK | SA_SIGINFO;
    for (int sig : kFatalSignals) sigaction(sig, &sa, nullptr);

    struct sigaction ignore{};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    // A write to a pipe with no reader then fails with EPIPE instead of ending the process.
    sigaction(SIGPIPE, &ignore, nullptr);
    return previous;
}

FaultFilter SetFaultFilter(FaultFilter filter) { return g_filter.exchange(filter); }

FaultFilter CurrentFaultFilter() { return g_filter.load(); }

bool IsDebugTrapSignal(int signalNumber) { return signalNumber == SIGTRAP; }

int FaultThreadId() { return static_cast<int>(gettid()); }
