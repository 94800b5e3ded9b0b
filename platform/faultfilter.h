// Stands in for SetErrorMode and SetUnhandledExceptionFilter: what happens when the process
// takes a fatal signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP).
#pragma once

#include <cstdint>

#include "platform/cpucontext.h"

// A fault as an exception record. For a signal: the code is the signal number, the flags are
// siginfo's si_code and the address is the faulting address (si_addr); reports of the C++
// runtime use their own codes and parameters.
struct FaultRecord {
    uint32_t exceptionCode;
    uint32_t exceptionFlags;
    uint64_t exceptionAddress;
    uint32_t numberParameters;
    uint64_t exceptionInformation[15];
};

// Answers of a filter.
constexpr long kFaultExecuteHandler = 1;  // the fault is dealt with: end the process
constexpr long kFaultContinueSearch = 0;  // not ours: end the process as without a filter

// The one current filter. It runs inside the signal handler, on the faulting thread (on the
// alternate signal stack when that thread has one), so it must be async-signal-safe. It gets
// the signal, the exception record, the faulting thread's registers and its kernel thread id;
// the three records live on the handler's stack. Whatever it answers, the process then ends
// silently with exit status 128 + signal.
using FaultFilter = long (*)(int signalNumber, FaultRecord* record, CpuContext* context, int threadId);

// Installs the fatal-signal handlers (once; later calls only replace the filter), gives the
// calling thread an alternate signal stack, and ignores SIGPIPE, so a closed socket never ends
// the process. A null filter ends the process silently without running anything. Returns the
// filter it replaced. Not signal-safe; call at start-up, first from the main thread.
FaultFilter InstallFaultFilter(FaultFilter filter);

// Replaces the current filter and returns the one it replaces, as SetUnhandledExceptionFilter
// does; the signal handlers must have been installed by InstallFaultFilter. Async-signal-safe.
FaultFilter SetFaultFilter(FaultFilter filter);

// The current filter, or null. Async-signal-safe.
FaultFilter CurrentFaultFilter();

// True for the signal a breakpoint or single step raises (SIGTRAP): a debugger's business, not
// a crash to report. Async-signal-safe.
bool IsDebugTrapSignal(int signalNumber);

// The kernel id of the calling thread. Async-signal-safe.
int FaultThreadId();

// The registers a signal handler's third argument (a ucontext_t) holds. For the platform's own
// signal handlers. Async-signal-safe.
void CpuContextFromSignal(const void* ucontext, CpuContext* out);
