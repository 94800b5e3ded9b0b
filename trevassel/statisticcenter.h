// Statistics accumulators: between two statistics flushes the agent sums up the delay, packet
// loss and method timings that clients report, the outcome of every upload and the machine's
// CPU, memory and per-interface figures, instead of uploading each measurement.
//
// StatisticCenter holds them all under one mutex; g_statisticCenter is the process-wide one.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// Summary of one series of samples. max and min only mean something while count is not 0.
struct StatAccumulator {
    uint64_t count = 0;
    int64_t max = -2147483648LL;  // the 32-bit minimum, on purpose
    int64_t min = 2147483647LL;   // the 32-bit maximum, on purpose
    int64_t sum = 0;              // saturates at the 64-bit limits

    void Add(int64_t sample);
    void Reset();
    // 0 without samples, else sum / count truncated toward zero.
    int64_t Average() const;
};

// Abstract accumulator; all are deleted through Stat pointers.
class Stat {
public:
    virtual ~Stat();
    // A new object of the same dynamic type with copies of all texts and values; the caller
    // owns it.
    virtual Stat* Clone() const = 0;
};

// Delay and package size of one call session (message code "5").
class SDelayStat : public Stat {
public:
    SDelayStat(const std::string& session_id, const std::string& app_id, const std::string& rdevice_id,
               const std::string& protocol_type, const std::string& device_type);
    Stat* Clone() const override;
    void Add(int32_t delay, int32_t packageSize);

    std::string session_id;
    std::string app_id;
    std::string rdevice_id;
    std::string protocol_type;
    std::string device_type;
    StatAccumulator delay;
    StatAccumulator package_size;
};

// Packet loss of one call session (message code "6"), in thousandths.
class SPacketLossStat : public Stat {
public:
    SPacketLossStat(const std::string& session_id, const std::string& app_id, const std::string& rdevice_id,
                    const std::string& source_type, const std::string& device_type);
    Stat* Clone() const override;

    std::string session_id;
    std::string app_id;
    std::string rdevice_id;
    std::string source_type;
    std::string device_type;
    StatAccumulator packet_loss;
};

// Duration of one method of one session (message code "9").
class PerformanceStat : public Stat {
public:
    PerformanceStat(const std::string& session_id, const std::string& app_id, const std::string& method_name,
                    const std::string& device_type);
    Stat* Clone() const override;

    std::string session_id;
    std::string app_id;
    std::string method_name;
    std::string device_type;
    StatAccumulator method_time;
};

// One interface as the comm-stat sampler saw it in one run.
struct InterfaceSample {
    std::string mac;
    uint64_t received_delta = 0;
    uint64_t sent_delta = 0;
    int is_wireless = 0;
    bool has_wifi = false;  // a Wi-Fi record was found; only ever true when is_wireless is 1
    std::string ssid;
    std::string band;
    int channel = 0;
    int signal_quality = 0;
    uint64_t rx_rate = 0;
    uint64_t tx_rate = 0;
};

// Accumulated figures of one network interface, keyed by its MAC text.
struct InterfaceStat {
    std::string mac;
    StatAccumulator received;
    StatAccumulator sent;
    int32_t is_wireless = 0;  // from the last sample
    std::string ssid;         // from the last sample with Wi-Fi data
    std::string band;
    int32_t channel = 0;
    StatAccumulator signal_quality;
    StatAccumulator rx_rate;
    StatAccumulator tx_rate;

    void Add(const InterfaceSample& sample);
    // Resets the five accumulators; keeps the texts, is_wireless and channel.
    void ResetSamples();
};

// The machine's CPU and memory load and its interfaces.
class SystemPerformance : public Stat {
public:
    explicit SystemPerformance(const std::string& app_id);
    Stat* Clone() const override;
    // Adds every sample to its interface, creating missing ones; entries are never removed.
    void Merge(const std::unordered_map<std::string, InterfaceSample>& samples);

    std::string app_id;
    StatAccumulator cpu;
    StatAccumulator memory;
    std::unordered_map<std::string, InterfaceStat> interfaces;
};

// Outcome of uploads since the last health check.
class HttpStatistic : public Stat {
public:
    HttpStatistic();
    Stat* Clone() const override;

    StatAccumulator successes;
    int64_t failures = 0;
};

class StatisticCenter {
public:
    StatisticCenter();
    ~StatisticCenter();
    StatisticCenter(const StatisticCenter&) = delete;
    StatisticCenter& operator=(const StatisticCenter&) = delete;

    // fields: the complete field list of one split client message. Each requires the field
    // count the dispatcher checks (12, 12 and 8); a shorter list is ignored. Listener thread.
    void AddDelay(const std::vector<std::string>& fields);
    void AddLoss(const std::vector<std::string>& fields);
    void AddPerformance(const std::vector<std::string>& fields);
    // The same from views of the split message (the dispatcher's own split): a field is copied
    // only when its entry is new.
    void AddDelay(const std::vector<std::string_view>& fields);
    void AddLoss(const std::vector<std::string_view>& fields);
    void AddPerformance(const std::vector<std::string_view>& fields);

    // -1 records a failed upload, any other value a successful one.
    void AddHttpResult(int32_t value);

    // Appends copies of the delay, loss and performance entries that had samples (the caller
    // owns them) and resets those entries; entries without samples are forgotten.
    void Collect(std::vector<Stat*>& out);

    // Collect in steps, so a flush of many entries never holds a copy of all of them: the first
    // call of a round sets the current entries aside; each call then copies (and resets) or
    // forgets at most `limit` of them, delay entries first, then loss, then performance, and
    // tells whether the round has more. Until its step comes, an entry set aside keeps
    // receiving samples, and they are in its copy; entries that a message creates meanwhile
    // wait for the next round. Collect is one round in one step.
    bool CollectSome(std::vector<Stat*>& out, size_t limit);

    // A copy of the upload outcomes; the centre's own go back to zero. Caller deletes.
    HttpStatistic* TakeHttpStatistic();

    // A copy of the machine figures; the centre's accumulators go back to their initial values
    // (interface entries stay). Caller deletes.
    SystemPerformance* TakeSystemPerformance();

    // One comm-stat run: the memory load when it could be read, the CPU samples (-1 marks an
    // empty slot and is skipped) and the interface samples.
    void AddSystemSample(std::optional<int32_t> memoryLoad, const std::vector<int32_t>& cpuSamples,
                         const std::unordered_map<std::string, InterfaceSample>& samples);

    // The application id the comm-stat record is sent under (the configured appid, known only
    // once main has loaded the configuration).
    void SetSystemAppId(const std::string& appId);

    // Key of a delay or loss message: fields 3, 5, 7 and n-6 joined by a byte that cannot occur
    // inside a field, so different sessions never share an entry. Requires n >= 12.
    static std::string DelayLossKey(const std::vector<std::string>& fields);
    // Key of a performance message: fields 3, 5 and n-6, joined the same way. Requires n >= 8.
    static std::string PerformanceKey(const std::vector<std::string>& fields);

private:
    template <class Fields>
    void AddDelayFields(const Fields& fields);
    template <class Fields>
    void AddLossFields(const Fields& fields);
    template <class Fields>
    void AddPerformanceFields(const Fields& fields);

    using StatMap = std::unordered_map<std::string, Stat*>;

    StatMap m_delayStats;
    StatMap m_lossStats;
    StatMap m_performanceStats;
    HttpStatistic* m_http;
    SystemPerformance* m_system;
    // The entries of the three maps above that the open collect round has not reached yet; a
    // key is in one of the two maps of its kind, never in both. Empty between rounds.
    StatMap m_delayPending;
    StatMap m_lossPending;
    StatMap m_performancePending;
    bool m_roundOpen = false;
    std::mutex m_mutex;  // guards everything above and what it points to
};

// Created during static initialisation and kept for the whole life of the process (threads
// that still report during exit never meet a destroyed centre).
extern StatisticCenter* g_statisticCenter;
