// Stands in for GetProcessTimes, GetProcessMemoryInfo and the thread and context-switch
// counters of the performance-data helper: what one running process costs, read from /proc.
#pragma once

#include <cstdint>

struct ProcessUsage {
    double cpuSeconds = 0;         // user + system time of every thread, ended ones included
    double liveThreadCpuSeconds = 0;  // the same summed over the live threads in nanoseconds
                                      // (finer than cpuSeconds; ended threads are missing)
    std::uint64_t rssBytes = 0;
    std::uint64_t peakRssBytes = 0;
    int threads = 0;
    std::uint64_t contextSwitches = 0;  // voluntary + involuntary, summed over the live threads
};

// Reads the figures of process `pid` (any process of ours, the calling one included).
// Returns 0, or the errno value when the process cannot be read (ESRCH once it has ended).
// Thread-safe.
int ReadProcessUsage(int pid, ProcessUsage* usage);
