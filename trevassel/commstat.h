// Comm-stat sampling: the machine figures behind the "sarvetic_comm_stat_log" record. A sampler
// thread reads the CPU load once a second into a ring of the last five samples; every comm-stat
// period SampleCommStat feeds the statistics centre with those samples, the memory load and one
// traffic (and Wi-Fi) sample per connected hardware interface.
//
// All of it exists only when the comm-stat type is collected at start-up. main opens the query,
// adds the counter and starts the sampler, in that order, before the timers; at shutdown, after
// the timers are deleted, it stops the sampler and closes the query.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include "platform/cpuload.h"
#include "trevassel/statisticcenter.h"

// The last five CPU loads in whole percent, in slot order (not time order); -1 marks a slot
// never written. Written by the sampler thread, read by SampleCommStat: every value is a whole
// atomic 32-bit load or store.
struct CpuSampleRing {
    static constexpr int kSlots = 5;

    CpuSampleRing();
    // Stores `percent` truncated toward zero into slot `next` and moves `next` on.
    // Sampler thread only.
    void Store(double percent);
    // The slots, in slot order. Any thread.
    std::vector<int32_t> Copy() const;

    std::array<std::atomic<int32_t>, kSlots> slots;
    std::atomic<int32_t> next{0};
};

// Set up by main before the sampler thread and the comm-stat timer start and left unchanged until
// they have stopped, so they need no lock.
extern platform::CpuQuery* g_pdhQuery;
extern std::vector<std::pair<int, platform::CpuCounter*>> g_cpuCounters;
extern std::map<int, CpuSampleRing> g_cpuSampleRings;
// The sampler's loop flag: true from process start, cleared by StopCpuSampler.
extern std::atomic<bool> g_cpuSamplerRunning;
extern std::thread g_cpuSamplerThread;
// Runs of SampleCommStat since the last Wi-Fi scan request. REQUIRES: WifiHelper::s_mutex held.
extern int32_t g_wlanScanCounter;

// Opens g_pdhQuery over `reader` (tests feed canned /proc/stat texts), closing an earlier one.
// Returns the status, 0 on success. Main thread, at start-up, while no sampler runs.
int32_t OpenCpuQuery(platform::ProcStatReader reader = platform::ReadProcStat);

// Adds the processor-time counter {0, counter} to g_cpuCounters and the ring of id 0 to
// g_cpuSampleRings. 0, or -1 after ERROR "PdhAddCounter failed with status <status>".
int AddCpuCounters();

// Collects once; on success starts g_cpuSamplerThread running CpuSamplerLoop. 0, or -1 after
// ERROR "PdhCollectQueryData failed with status <status>" (no thread). periodMs is the pause
// between samples; only tests shorten it.
int StartCpuSampler(uint32_t periodMs = 1000);

// Body of the sampler thread: while g_cpuSamplerRunning, pause periodMs (StopCpuSampler ends the
// pause at once), then CpuSampleOnce.
void CpuSamplerLoop(uint32_t periodMs = 1000);

// One collection and one read of every counter into its ring; the ERROR line of a failed
// collection or read, the ring then keeps its older values. Sampler thread (or a test).
void CpuSampleOnce();

// Clears g_cpuSamplerRunning, wakes the sampler and joins it when it was started. Main thread.
void StopCpuSampler();

// Closes g_pdhQuery; its counters and rings go with it. Main thread, after StopCpuSampler.
void CloseCpuQuery();

// The slots of the ring of id 0; empty when there is no ring.
std::vector<int32_t> CpuSamples();

// One comm-stat run: the Wi-Fi step (when a WLAN client exists), the traffic deltas of every
// connected hardware interface known to the interface maps, the memory load and the CPU ring,
// fed into `center` under one hold. Timer thread; takes WifiHelper::s_mutex,
// g_netInterfaceMutex and the centre's mutex one after the other, never two at once.
void SampleCommStat(StatisticCenter* center = g_statisticCenter);
