/*
 * Samples the CPU load on a background thread and, on each SampleCommStat run, hands it to the
 * statistics centre together with memory load and per-interface traffic and Wi-Fi figures. The
 * query has to be open before a counter is added or the sampler started; without it those steps
 * fail with the invalid-handle status. The sampler writes into atomic ring slots, which
 * SampleCommStat copies without a lock. The query, the counter list and the ring map have no lock,
 * so the sampler must be joined before CloseCpuQuery frees them.
 */
#include "trevassel/commstat.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "baselib/log/log4chelper.h"
#include "trevassel/logrecord.h"
#include "trevassel/machineinfo.h"
#include "trevassel/wifihelper.h"

platform::CpuQuery* g_pdhQuery = nullptr;
std::vector<std::pair<int, platform::CpuCounter*>> g_cpuCounters;
std::map<int, CpuSampleRing> g_cpuSampleRings;
std::atomic<bool> g_cpuSamplerRunning{true};
std::thread g_cpuSamplerThread;
int32_t g_wlanScanCounter = 0;

namespace {

// Ends the sampler's pause as soon as StopCpuSampler clears g_cpuSamplerRunning.
std::mutex g_cpuSamplerMutex;
std::condition_variable g_cpuSamplerWake;

const int kCpuCounterId = 0;

std::string Status(int32_t status) { return std::to_string(status); }

// Copies the connection figures of the Wi-Fi record of interface `name`, when there is one.
void AddWifi(const std::vector<WifiRecord>& records, const std::string& name, InterfaceSample* sample) {
    for (const WifiRecord& record : records) {
        if (record.interface_guid != name) continue;
        sample->has_wifi = true;
        sample->ssid = record.ssid;
        sample->band = record.band;
        sample->channel = record.channel;
        // Capped at the largest int before the cast, so a huge unsigned value cannot come out
        // negative: 3000000000 becomes 2147483647.
        sample->signal_quality = static_cast<int>(
            std::min<uint32_t>(record.signal_quality, static_cast<uint32_t>(std::numeric_limits<int>::max())));
        sample->rx_rate = record.rx_rate;
        sample->tx_rate = record.tx_rate;
        return;
    }
}

// The Wi-Fi step of a run: re-enumerates while no connected interface is known, requests a scan
// on the first run and every fourth after it, and returns a copy of the current records.
std::vector<WifiRecord> WifiStep() {
    // Held for the whole step, as it covers the client handle, the interface list, the records and
    // g_wlanScanCounter. The caller gets a copy of the records and can read it after the lock is
    // gone.
    std::lock_guard<std::mutex> lock(WifiHelper::s_mutex);
    if (WifiHelper::s_clientHandle == nullptr) return {};
    int32_t count = g_wlanScanCounter;
    if (!WifiHelper::s_connected) {
        WifiHelper::EnumInterfaces();
        count = 0;
    }
    // With a connected interface, a counter of 0 scans and is stored as 1; the runs that find 1, 2
    // and 3 only count on; the run that finds 4 starts over at 0, scans and stores 1 again. After
    // an enumeration the count is 0, so an interface just found is scanned in the same run.
    if (count % 4 == 0 && !WifiHelper::s_interfaces.empty()) {
        count = 0;
        WifiHelper::s_clientHandle->Scan(WifiHelper::s_interfaces.front());
    }
    // Keeps counting while no interface is known; wraps instead of overflowing.
    g_wlanScanCounter = count == std::numeric_limits<int32_t>::max() ? 0 : count + 1;
    return WifiHelper::s_records;
}

}  // namespace

CpuSampleRing::CpuSampleRing() {
    for (auto& slot : slots) slot.store(-1);
}

// `next` may rest at kSlots after the last slot is written; the wrap happens on the following
// call. From 0, five stores fill slots 0 to 4 and leave `next` at 5, and the sixth goes to slot 0,
// over the oldest value. Reading and moving `next` are separate steps, so this holds for a single
// writer only.
void CpuSampleRing::Store(double percent) {
    int32_t at = next.load();
    if (at >= kSlots || at < 0) at = 0;
    slots[static_cast<size_t>(at)].store(TruncateToInt32(percent));
    next.store(at + 1);
}

// Loads slot by slot, so a Store running meanwhile may or may not be seen, but no value is torn.
// After two stores of 12.7 and 30.2 the result is {12, 30, -1, -1, -1}.
std::vector<int32_t> CpuSampleRing::Copy() const {
    std::vector<int32_t> out;
    for (const auto& slot : slots) out.push_back(slot.load());
    return out;
}

// Closing first also empties the counter list and the rings, so AddCpuCounters has to be called
// again after a reopen.
int32_t OpenCpuQuery(platform::ProcStatReader reader) {
    CloseCpuQuery();
    g_pdhQuery = new platform::CpuQuery(std::move(reader));
    return platform::kCpuStatusOk;
}

int AddCpuCounters() {
    platform::CpuCounter* counter = nullptr;
    const int32_t status =
        g_pdhQuery != nullptr ? g_pdhQuery->AddProcessorTimeCounter(&counter) : platform::kCpuStatusInvalidHandle;
    if (status != platform::kCpuStatusOk) {
        Log4CHelper::error("PdhAddCounter failed with status " + Status(status));
        return -1;
    }
    g_cpuCounters.emplace_back(kCpuCounterId, counter);
    // try_emplace builds the ring in place, since its atomics can be neither copied nor moved, and
    // it leaves a ring that already exists with its samples.
    g_cpuSampleRings.try_emplace(kCpuCounterId);
    return 0;
}

int StartCpuSampler(uint32_t periodMs) {
    const int32_t status = g_pdhQuery != nullptr ? g_pdhQuery->Collect() : platform::kCpuStatusInvalidHandle;
    if (status != platform::kCpuStatusOk) {
        Log4CHelper::error("PdhCollectQueryData failed with status " + Status(status));
        return -1;
    }
    // Assigning to a std::thread that is still joinable would end the process through
    // std::terminate. A second call therefore keeps the running sampler and its period.
    if (!g_cpuSamplerThread.joinable()) {
        g_cpuSamplerThread = std::thread(CpuSamplerLoop, periodMs);
    }
    return 0;
}

void CpuSamplerLoop(uint32_t periodMs) {
    while (g_cpuSamplerRunning) {
        {
            std::unique_lock<std::mutex> lock(g_cpuSamplerMutex);
            // The result is that of the predicate: true means a stop was asked for, false that the
            // period ran out; a spurious wake goes back to waiting. The inner scope frees the
            // mutex before the sample is taken, so StopCpuSampler does not wait at the lock for a
            // collection to end.
            if (g_cpuSamplerWake.wait_for(lock, std::chrono::milliseconds(periodMs),
                                          [] { return !g_cpuSamplerRunning; })) {
                return;
            }
        }
        CpuSampleOnce();
    }
}

void CpuSampleOnce() {
    const int32_t status = g_pdhQuery != nullptr ? g_pdhQuery->Collect() : platform::kCpuStatusInvalidHandle;
    if (status != platform::kCpuStatusOk) {
        Log4CHelper::error("PdhCollectQueryData failed with status " + Status(status));
        return;
    }
    for (const auto& entry : g_cpuCounters) {
        double percent = 0;
        const int32_t read = entry.second->FormattedValue(&percent);
        if (read != platform::kCpuStatusOk) {
            Log4CHelper::error("PdhGetFormattedCounterValue failed with status " + Status(read));
            continue;
        }
        auto ring = g_cpuSampleRings.find(entry.first);
        // A missing ring is skipped, not created: inserting here would change the map while
        // CpuSamples may be searching it on another thread.
        if (ring != g_cpuSampleRings.end()) ring->second.Store(percent);
    }
}

void StopCpuSampler() {
    {
        // Under the mutex, so the sampler cannot miss the wake between its test and its wait.
        std::lock_guard<std::mutex> lock(g_cpuSamplerMutex);
        g_cpuSamplerRunning = false;
    }
    g_cpuSamplerWake.notify_all();
    // Joined after the mutex is released, because the sampler must take it again to leave its
    // wait; joining under it would deadlock. The flag stays cleared, so a sampler started later
    // ends at once unless the flag is set again.
    if (g_cpuSamplerThread.joinable()) g_cpuSamplerThread.join();
}

void CloseCpuQuery() {
    // The list holds bare counter pointers obtained from the query, so it is emptied before the
    // query is deleted. A second call finds nothing left and does no harm.
    g_cpuCounters.clear();
    g_cpuSampleRings.clear();
    delete g_pdhQuery;
    g_pdhQuery = nullptr;
}

std::vector<int32_t> CpuSamples() {
    auto ring = g_cpuSampleRings.find(kCpuCounterId);
    return ring == g_cpuSampleRings.end() ? std::vector<int32_t>() : ring->second.Copy();
}

void SampleCommStat(StatisticCenter* center) {
    const std::vector<WifiRecord> wifi = WifiStep();

    std::vector<NetInterface> rows;
    // A failed interface query costs only the traffic samples; memory and CPU figures still reach
    // the centre.
    if (QueryIfTable(&rows, true) != 0) rows.clear();

    std::unordered_map<std::string, InterfaceSample> samples;
    int changed = 0;
    {
        std::lock_guard<std::mutex> lock(g_netInterfaceMutex);
        for (const NetInterface& row : rows) {
            InterfaceSample sample;
            sample.mac = row.mac;
            auto known = g_netInterfaces.find(row.mac);
            if (known == g_netInterfaces.end()) {
                // Met by the address-change monitor since start-up: known from now on, and its
                // whole counters are this run's traffic.
                if (!g_netInterfaceAddrs.contains(row.mac)) continue;
                g_netInterfaces.insert(row.mac, row);
                ++changed;
                sample.received_delta = row.bytes_received;
                sample.sent_delta = row.bytes_sent;
            } else {
                NetInterface& stored = known->second;
                // Both counters must have held or grown, so no difference falls below zero. Stored
                // 1000 received and 500 sent against a row of 1600 and 700 gives 600 and 200; a
                // row of 300 and 800 counts as a restart for both and gives 300 and 800.
                if (row.bytes_received >= stored.bytes_received && row.bytes_sent >= stored.bytes_sent) {
                    sample.received_delta = row.bytes_received - stored.bytes_received;
                    sample.sent_delta = row.bytes_sent - stored.bytes_sent;
                } else {
                    // Counters restarted (adapter reset, driver reload).
                    ++changed;
                    sample.received_delta = row.bytes_received;
                    sample.sent_delta = row.bytes_sent;
                }
                // Moved on after a restart as well, so the next run measures from this reading.
                stored.bytes_received = row.bytes_received;
                stored.bytes_sent = row.bytes_sent;
            }
            sample.is_wireless = row.is_wireless;
            if (row.is_wireless == 1) AddWifi(wifi, row.name, &sample);
            samples.emplace(row.mac, std::move(sample));
        }
    }
    // Logged after the lock is released, one line per new or restarted interface, so log writing
    // does not hold up other users of the interface maps.
    for (int i = 0; i < changed; ++i) Log4CHelper::warn("net work status changed !!");

    const int memory = GetMemoryLoad();
    // A reading of -1 is passed on as "no value", so it is not taken for a load figure.
    const std::optional<int32_t> memoryLoad = memory == -1 ? std::nullopt : std::optional<int32_t>(memory);
    center->AddSystemSample(memoryLoad, CpuSamples(), samples);
}
