// Stands in for a debugger's hold on another process's threads (OpenThread, SuspendThread,
// GetThreadContext/SetThreadContext, ResumeThread): list the threads of a running child
// program, and send chosen threads to another instruction (and stack) pointer, so that tests
// make a real fault on a thread of their choice, a library's thread included, in the real
// program. Also makes a chosen thread call a function of the C library, so that a test can
// have the real program fail inside it (holding the C library's own locks). Only tests use
// it; not signal-safe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct ThreadOfProcess {
    int id = 0;              // kernel thread id
    std::string name;        // the name the thread gave itself (at most 15 bytes)
    uint64_t blockedSignals = 0;  // bit n-1 set: signal n is blocked
};

// The threads of process `pid` as they are now; empty when it cannot be read.
std::vector<ThreadOfProcess> ListThreadsOf(int pid);

// The threads of process `pid` once it has started all it starts at start-up: the same twice, a
// moment apart (polled for at most 10 s). A signal sent while a thread is still being made would
// find the thread sanitizer's runtime in the middle of that, in a build with it.
std::vector<ThreadOfProcess> SteadyThreadsOf(int pid);

// Stops each of `threadIds` (threads of one process that the caller may trace: its child),
// sets its instruction pointer to `ip` and, with `overflowStack`, moves its stack pointer just
// below the mapping of its stack, where a stack overflow leaves it; then lets them all go one
// right after the other. A thread stopped inside a system call does not restart the call.
// 0 when every thread was moved, else the error number (EPERM: tracing is not allowed here);
// on failure the threads already stopped are let go unchanged.
int SendThreadsTo(const std::vector<int>& threadIds, uint64_t ip, bool overflowStack);

// The address in process `pid` of the C library function `name`, for a process that uses the
// same C library file as the caller. 0 when the function or the library's mapping in `pid`
// cannot be found.
uint64_t LibraryFunctionIn(int pid, const char* name);

// Stops thread `threadId` (of a process the caller may trace: its child), copies `stackData`
// onto its stack below the red zone (16-byte aligned), and makes it call `function` with the
// address of stackData[argumentOffset] as its first argument and 0 as its return address: a
// function that returns then faults at address 0, still holding whatever it took. A thread
// stopped inside a system call does not restart the call. 0, or the error number (EPERM:
// tracing is not allowed here).
int SendThreadToCall(int threadId, uint64_t function, const std::string& stackData, size_t argumentOffset);
