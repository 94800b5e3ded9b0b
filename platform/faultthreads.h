// Stands in for what Windows gives every thread for free: a structured exception raised on any
// thread reaches the process's filter, a stack overflow included. Here a fault signal reaches
// the fault filter only when the faulting thread does not block it (a blocked SIGSEGV makes the
// kernel reset the handler and kill the process) and, for an exhausted stack, only when the
// thread has an alternate stack to run the handler on.
//
// Libraries block every signal on the threads they start (ZeroMQ's I/O and reaper threads,
// log4cplus' threads), and a thread has no alternate stack unless it makes one. So this
// program puts its own pthread_sigmask and sigprocmask in front of the C library's (every
// library calls them through its own import table, which the program's definitions take over):
// they never block the fault signals, and block every other signal exactly as asked. And its
// own pthread_create starts each thread on a small routine that gives the thread an alternate
// signal stack and frees it when the thread ends. Both are linked into every program that
// installs the fault filter.
//
// What stays out of reach: a thread that sets its mask with the raw system call or starts with
// pthread_attr_setsigmask_np, and the C library's own helper threads (they never run our code).
#pragma once

#include <cstddef>

// The signals the fault filter catches: SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP.
// True for one of them. Async-signal-safe.
bool IsFaultSignal(int signalNumber);

// Size of the alternate stack a thread gets, and the least an alternate stack someone else
// set up must have to be kept instead.
constexpr size_t kFaultStackSize = 64 * 1024;
constexpr size_t kFaultStackMinimum = 32 * 1024;

// Gives the calling thread an alternate signal stack of kFaultStackSize (with an inaccessible
// page below it, so that running over it faults instead of writing into a neighbour), unless
// it has one of at least kFaultStackMinimum already. The stack is freed when the thread ends.
// True when the thread has an alternate stack afterwards. Not signal-safe.
bool EnsureFaultStack();
