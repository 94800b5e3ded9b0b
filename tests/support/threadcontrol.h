// Stands in for a debugger's hold on another process's threads (OpenThread, SuspendThread,
// GetThreadContext/SetThreadContext, ResumeThread): list the threads of a running child
// program, and send chosen threads to another instruction (and stack) pointer, so that tests
// make a real fault on a thread of their choice, a library's thread included, in the real
// program. Only tests use it (it lives beside their other support code); not signal-safe.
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

// Stops each of `threadIds` (threads of one process that the caller may trace: its child),
// sets its instruction pointer to `ip` and, with `overflowStack`, moves its stack pointer just
// below the mapping of its stack, where a stack overflow leaves it; then lets them all go one
// right after the other. A thread stopped inside a system call does not restart the call.
// 0 when every thread was moved, else the error number (EPERM: tracing is not allowed here);
// on failure the threads already stopped are let go unchanged.
int SendThreadsTo(const std::vector<int>& threadIds, uint64_t ip, bool overflowStack);
