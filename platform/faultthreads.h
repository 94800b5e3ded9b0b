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
// signal stack and frees it when the thread ends. These three definitions are not part of the
// platform library: they are the object library trv_fault_interposition
// (faultinterposition.cpp), linked on purpose into the programs that install the fault filter
// (trv_link_fault_interposition in CMake) and into no other. They forward to the next
// definitions in the lookup order (a sanitizer's interceptor, else the C library's); a build
// where those cannot be found (a static link) is refused when it is configured
// (cmake/FaultInterposition.cmake), and such a program would end at its start with a message.
//
// What stays out of reach: a thread that sets its mask with the raw system call or starts with
// pthread_attr_setsigmask_np (the thread sanitizer's own background thread does), and the C
// library's own helper threads (they never run our code).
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
