// Stands in for SetErrorMode and SetUnhandledExceptionFilter: what happens when the process
// takes a fatal signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP).
#pragma once

#include <cstdint>

#include "platform/crashpath/cpucontext.h"

// A fault as an exception record. For a signal: the code is the signal number and the flags are
// siginfo's si_code. The address is the faulting address (si_addr) of a fault the processor
// raised (SIGSEGV, SIGBUS, SIGILL, SIGFPE); for any other signal, and for one that a process sent
// (kill, tgkill, sigqueue: si_code SI_USER, SI_TKILL, SI_QUEUE, ...), whose siginfo holds the
// sender where the address would be, it is the instruction pointer, and such a sent signal
// carries two parameters: the sender's process id and user id. Reports of the C++ runtime use
// their own codes and parameters.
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

// The one current filter. It runs inside the signal handler, on the faulting thread (on its
// alternate signal stack, which every thread has: see faultthreads.h), so it must be
// async-signal-safe. It gets the signal, the exception record, the faulting thread's registers
// and its kernel thread id; the three records live on the handler's stack. Whatever it
// answers, the process then ends silently with exit status 128 + signal.
//
// One fault is served at a time, and it is the last: a thread that faults while another
// thread's fault is being served waits (see SetFaultWaitLimit) for the process to end, so the
// fault being served finishes its dump; when the wait runs out, it runs the filter in force
// then. A fault of the serving thread itself (inside the filter) does not wait. A fault signal
// that another process sends (kill, tgkill, sigqueue), or that any process sends to the whole
// process (kill), while a fault is served is no fault of the thread it lands on: it is let go,
// whichever thread it lands on (the serving thread and the crash handler's included), so it
// never cuts the first fault's dump short. However the process ends after a fault was served,
// its exit status is 128 + that first fault's signal.
using FaultFilter = long (*)(int signalNumber, FaultRecord* record, CpuContext* context, int threadId);

// Installs the fatal-signal handlers (once; later calls only replace the filter), gives the
// calling thread an alternate signal stack when it has none, and ignores SIGPIPE, so a closed
// socket never ends the process. A null filter ends the process silently without running
// anything. Returns the filter it replaced. Not signal-safe; call at start-up, first from the
// main thread.
FaultFilter InstallFaultFilter(FaultFilter filter);

// Replaces the current filter and returns the one it replaces, as SetUnhandledExceptionFilter
// does; the signal handlers must have been installed by InstallFaultFilter. Async-signal-safe.
FaultFilter SetFaultFilter(FaultFilter filter);

// The current filter, or null. Async-signal-safe.
FaultFilter CurrentFaultFilter();

// How long a thread that faults while another thread's fault is served waits for the process
// to end before it goes on by itself; 60 s until set. Async-signal-safe.
void SetFaultWaitLimit(long milliseconds);

// Makes the calling thread wait, as a faulting thread does, when another thread's fault is
// being served; then (or at once) the calling thread's fault is the one served. `context`, the
// calling thread's registers at its fault, is shown for the thread while it waits (see
// WaitingFaultContext). For the signal handler and for the runtime reports that end the
// process as a fault does. Async-signal-safe.
void EnterFaultService(const CpuContext* context);

// For every way out of the program (before main returns, before exit or _exit): returns at
// once when no fault is being served (or when the calling thread is the one serving it, or
// the crash handler's); otherwise it never returns, since the fault being served ends the
// process when its filter is done (at most the wait limit later), and the program must not
// end first, with exit status 0 and a report half written. Async-signal-safe.
void WaitWhileFaultIsServed();

// Marks the calling thread as one that serves other threads' faults (the crash handler's
// thread, which writes their dump): a fault of its own never waits for the fault it serves,
// which waits for it. Async-signal-safe.
void MarkFaultServiceThread();

// The registers of thread `threadId` at its fault while it waits in EnterFaultService. False
// when that thread is not waiting there. Async-signal-safe.
bool WaitingFaultContext(int threadId, CpuContext* context);

// The kernel id of the calling thread. Async-signal-safe.
int FaultThreadId();

// The registers a signal handler's third argument (a ucontext_t) holds. For the platform's own
// signal handlers. Async-signal-safe.
void CpuContextFromSignal(const void* ucontext, CpuContext* out);
