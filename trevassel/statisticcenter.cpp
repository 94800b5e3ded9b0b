/*
 * Gathers delay, packet-loss, method-time, HTTP and system samples into running accumulators and
 * hands out copies of them period by period. A message's fields are turned into a key and a number
 * before the centre's mutex is taken; under it the sample goes to the entry of that key.
 * CollectSome works in rounds: it sets the keyed entries aside as pending, then copies, resets and
 * returns them in portions, so samples can be added between portions. A key is in the live map or
 * in the pending map, not in both. The copies handed out belong to the caller.
 */
#include "trevassel/statisticcenter.h"

#include <initializer_list>
#include <limits>

#include "trevassel/logrecord.h"
#include "trevassel/textutil.h"

namespace {

// Fields are split at 0x02, 0x03 and 0x04, so none of them can hold this byte.
const char kKeyJoin = '\x02';

// Values above INT64_MAX become INT64_MAX; a plain cast would turn them into negative samples.
int64_t ClampToInt64(uint64_t value) {
    const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    return value > limit ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(value);
}

// The maps hold raw owning pointers, so clearing one without this loop would leak its entries.
void FreeAll(std::unordered_map<std::string, Stat*>& stats) {
    for (auto& entry : stats) {
        delete entry.second;
    }
    stats.clear();
}

// The fields at `indexes`, joined by kKeyJoin, into `key` (its storage is reused).
template <class Fields>
void JoinFieldsInto(std::string& key, const Fields& fields, std::initializer_list<size_t> indexes) {
    // clear() normally keeps the capacity, which is what makes reusing the buffer worthwhile.
    key.clear();
    bool first = true;
    for (size_t index : indexes) {
        if (!first) {
            key += kKeyJoin;
        }
        key.append(fields[index].data(), fields[index].size());
        first = false;
    }
}

std::string JoinFields(const std::vector<std::string>& fields, std::initializer_list<size_t> indexes) {
    std::string key;
    JoinFieldsInto(key, fields, indexes);
    return key;
}

// The key of the message being added; one per thread, so steady traffic builds keys without
// allocating.
std::string& KeyBuffer() {
    thread_local std::string key;
    return key;
}

// The two overloads let the templated Add functions build entry texts from strings or from views;
// a view has to be copied because the entry outlives the message.
std::string Text(const std::string& field) { return field; }
std::string Text(std::string_view field) { return std::string(field); }

// Adds a sample to the entry of `key` through `add`, in `stats` or, while a collect round has
// not reached it, in `pending`; the key's first sample makes the entry with `make`.
// REQUIRES: the centre's mutex held.
template <class T, class Make, class AddSample>
void AddToEntry(std::unordered_map<std::string, Stat*>& stats, std::unordered_map<std::string, Stat*>& pending,
                const std::string& key, Make make, AddSample add) {
    // The live map is searched first and the pending one only during a round. A sample for a
    // pending key joins the entry there and is reported in the current round; a new key goes to
    // the live map and waits for the next round. The cast to T relies on each map holding a single
    // entry type.
    auto found = stats.find(key);
    if (found != stats.end()) {
        add(*static_cast<T*>(found->second));
        return;
    }
    if (!pending.empty()) {
        found = pending.find(key);
        if (found != pending.end()) {
            add(*static_cast<T*>(found->second));
            return;
        }
    }
    T* stat = make();
    add(*stat);
    // The map stores its own copy of the key, so the caller's per-thread buffer can be overwritten
    // by the next message.
    stats.emplace(key, stat);
}

}  // namespace

// The sum saturates instead of overflowing, so after extreme samples the average is only a bound,
// while min, max and count stay exact.
void StatAccumulator::Add(int64_t sample) {
    count += 1;
    sum = SaturatingAdd(sum, sample);
    if (sample < min) {
        min = sample;
    }
    if (sample > max) {
        max = sample;
    }
}

void StatAccumulator::Reset() {
    *this = StatAccumulator();
}

int64_t StatAccumulator::Average() const {
    if (count == 0) {
        return 0;
    }
    // count > INT64_MAX cannot be reached by counting one by one; guard the cast anyway.
    if (count > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return 0;
    }
    // The count is cast to signed because a negative sum would otherwise be converted to unsigned.
    // The division drops the fraction: a sum of 7 over 2 samples gives 3.
    return sum / static_cast<int64_t>(count);
}

Stat::~Stat() = default;

SDelayStat::SDelayStat(const std::string& session_id_, const std::string& app_id_, const std::string& rdevice_id_,
                       const std::string& protocol_type_, const std::string& device_type_)
    : session_id(session_id_),
      app_id(app_id_),
      rdevice_id(rdevice_id_),
      protocol_type(protocol_type_),
      device_type(device_type_) {}

// Copies the accumulators along with the identifying texts, so the original can be reset while the
// copy keeps the period's figures.
Stat* SDelayStat::Clone() const {
    return new SDelayStat(*this);
}

// Both accumulators get one sample per call, which is why FirstAccumulator needs to look at the
// delay alone.
void SDelayStat::Add(int32_t delaySample, int32_t packageSizeSample) {
    delay.Add(delaySample);
    package_size.Add(packageSizeSample);
}

SPacketLossStat::SPacketLossStat(const std::string& session_id_, const std::string& app_id_,
                                 const std::string& rdevice_id_, const std::string& source_type_,
                                 const std::string& device_type_)
    : session_id(session_id_),
      app_id(app_id_),
      rdevice_id(rdevice_id_),
      source_type(source_type_),
      device_type(device_type_) {}

Stat* SPacketLossStat::Clone() const {
    return new SPacketLossStat(*this);
}

PerformanceStat::PerformanceStat(const std::string& session_id_, const std::string& app_id_,
                                 const std::string& method_name_, const std::string& device_type_)
    : session_id(session_id_), app_id(app_id_), method_name(method_name_), device_type(device_type_) {}

Stat* PerformanceStat::Clone() const {
    return new PerformanceStat(*this);
}

// The traffic deltas are added for each sample, the wireless figures only when the sample has them
// and the interface is wireless. Band, channel and SSID are not accumulated: the latest reading
// replaces the one before.
void InterfaceStat::Add(const InterfaceSample& sample) {
    received.Add(ClampToInt64(sample.received_delta));
    sent.Add(ClampToInt64(sample.sent_delta));
    is_wireless = sample.is_wireless;
    if (sample.has_wifi && sample.is_wireless != 0) {
        band = sample.band;
        channel = sample.channel;
        ssid = sample.ssid;
        signal_quality.Add(sample.signal_quality);
        rx_rate.Add(ClampToInt64(sample.rx_rate));
        tx_rate.Add(ClampToInt64(sample.tx_rate));
    }
}

// Only the accumulators start afresh; MAC, wireless flag, band, channel and SSID carry over into
// the next period.
void InterfaceStat::ResetSamples() {
    received.Reset();
    sent.Reset();
    signal_quality.Reset();
    rx_rate.Reset();
    tx_rate.Reset();
}

SystemPerformance::SystemPerformance(const std::string& app_id_) : app_id(app_id_) {}

Stat* SystemPerformance::Clone() const {
    return new SystemPerformance(*this);
}

// The map key is the interface's MAC. An interface met for the first time gets its entry together
// with its first sample.
void SystemPerformance::Merge(const std::unordered_map<std::string, InterfaceSample>& samples) {
    for (const auto& entry : samples) {
        auto found = interfaces.find(entry.first);
        if (found == interfaces.end()) {
            InterfaceStat stat;
            stat.mac = entry.first;
            stat.Add(entry.second);
            interfaces.emplace(entry.first, std::move(stat));
        } else {
            found->second.Add(entry.second);
        }
    }
}

HttpStatistic::HttpStatistic() = default;

Stat* HttpStatistic::Clone() const {
    return new HttpStatistic(*this);
}

StatisticCenter::StatisticCenter() : m_http(new HttpStatistic()), m_system(new SystemPerformance("")) {}

// Live and pending maps are both freed, as a round may still be open. Since an entry sits in only
// one of them, nothing is deleted twice.
StatisticCenter::~StatisticCenter() {
    FreeAll(m_delayStats);
    FreeAll(m_lossStats);
    FreeAll(m_performanceStats);
    FreeAll(m_delayPending);
    FreeAll(m_lossPending);
    FreeAll(m_performancePending);
    delete m_http;
    delete m_system;
}

// REQUIRES: at least 8 fields, for index 7. The last part is counted from the end: with 12 fields
// it is field 6, with 14 it is field 8. AddDelayFields and AddLossFields build the same key in
// place, so a change here has to be made there too.
std::string StatisticCenter::DelayLossKey(const std::vector<std::string>& fields) {
    return JoinFields(fields, {3, 5, 7, fields.size() - 6});
}

// REQUIRES: at least 6 fields, or the index counted from the end wraps around.
// AddPerformanceFields joins the same indexes.
std::string StatisticCenter::PerformanceKey(const std::vector<std::string>& fields) {
    return JoinFields(fields, {3, 5, fields.size() - 6});
}

template <class Fields>
void StatisticCenter::AddDelayFields(const Fields& fields) {
    // Field 11 is the highest index read, so shorter messages are dropped without a trace.
    if (fields.size() < 12) {
        return;
    }
    const size_t n = fields.size();
    std::string& key = KeyBuffer();
    JoinFieldsInto(key, fields, {3, 5, 7, n - 6});
    // Parsing is done before the lock is taken, which keeps the time other threads wait short.
    const int32_t delaySample = ParseIntSaturating(fields[9]);
    const int32_t sizeSample = ParseIntSaturating(fields[11]);
    std::lock_guard<std::mutex> lock(m_mutex);
    AddToEntry<SDelayStat>(
        m_delayStats, m_delayPending, key,
        [&] {
            return new SDelayStat(Text(fields[3]), Text(fields[1]), Text(fields[5]), Text(fields[7]),
                                  Text(fields[n - 6]));
        },
        [&](SDelayStat& stat) { stat.Add(delaySample, sizeSample); });
}

template <class Fields>
void StatisticCenter::AddLossFields(const Fields& fields) {
    if (fields.size() < 12) {
        return;
    }
    const size_t n = fields.size();
    std::string& key = KeyBuffer();
    JoinFieldsInto(key, fields, {3, 5, 7, n - 6});
    // The scaling by 1000 keeps three decimals in an integer sample: a field that reads as 0.25 is
    // stored as 250. Whoever reports the figure has to allow for the factor.
    const int32_t sample = TruncateToInt32(FieldToDouble(fields[9]) * 1000.0);
    std::lock_guard<std::mutex> lock(m_mutex);
    AddToEntry<SPacketLossStat>(
        m_lossStats, m_lossPending, key,
        [&] {
            return new SPacketLossStat(Text(fields[3]), Text(fields[1]), Text(fields[5]), Text(fields[7]),
                                       Text(fields[n - 6]));
        },
        [&](SPacketLossStat& stat) { stat.packet_loss.Add(sample); });
}

template <class Fields>
void StatisticCenter::AddPerformanceFields(const Fields& fields) {
    // Field 7 holds the sample, so 8 fields are enough here; n - 6 is then 2.
    if (fields.size() < 8) {
        return;
    }
    const size_t n = fields.size();
    std::string& key = KeyBuffer();
    JoinFieldsInto(key, fields, {3, 5, n - 6});
    const int32_t sample = TruncateToInt32(FieldToDouble(fields[7]));
    std::lock_guard<std::mutex> lock(m_mutex);
    AddToEntry<PerformanceStat>(
        m_performanceStats, m_performancePending, key,
        [&] { return new PerformanceStat(Text(fields[3]), Text(fields[1]), Text(fields[5]), Text(fields[n - 6])); },
        [&](PerformanceStat& stat) { stat.method_time.Add(sample); });
}

void StatisticCenter::AddDelay(const std::vector<std::string>& fields) { AddDelayFields(fields); }
void StatisticCenter::AddLoss(const std::vector<std::string>& fields) { AddLossFields(fields); }
void StatisticCenter::AddPerformance(const std::vector<std::string>& fields) { AddPerformanceFields(fields); }
void StatisticCenter::AddDelay(const std::vector<std::string_view>& fields) { AddDelayFields(fields); }
void StatisticCenter::AddLoss(const std::vector<std::string_view>& fields) { AddLossFields(fields); }
void StatisticCenter::AddPerformance(const std::vector<std::string_view>& fields) { AddPerformanceFields(fields); }

// A value of -1 only raises the failure count; other values are samples of the success
// accumulator. RedoUpload, for one, passes 0 for a delivered record.
void StatisticCenter::AddHttpResult(int32_t value) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (value == -1) {
        m_http->failures += 1;
    } else {
        m_http->successes.Add(value);
    }
}

namespace {

// The accumulator that tells whether an entry had samples in the period.
const StatAccumulator& FirstAccumulator(const Stat* stat) {
    if (auto delay = dynamic_cast<const SDelayStat*>(stat)) {
        return delay->delay;
    }
    if (auto loss = dynamic_cast<const SPacketLossStat*>(stat)) {
        return loss->packet_loss;
    }
    // Whatever is neither delay nor loss is taken to be a PerformanceStat without a check. That
    // holds because only the three keyed maps are passed through here; an entry type added to them
    // needs its own branch here and in ResetAll.
    return static_cast<const PerformanceStat*>(stat)->method_time;
}

void ResetAll(Stat* stat) {
    if (auto delay = dynamic_cast<SDelayStat*>(stat)) {
        delay->delay.Reset();
        delay->package_size.Reset();
    } else if (auto loss = dynamic_cast<SPacketLossStat*>(stat)) {
        loss->packet_loss.Reset();
    } else if (auto perf = dynamic_cast<PerformanceStat*>(stat)) {
        perf->method_time.Reset();
    }
}

// Takes up to `*budget` entries of `pending`: an entry with samples is copied to `out`, reset
// and goes back to `stats`; one without is deleted, so a key without a sample in a whole period
// is forgotten. Moving the map nodes allocates nothing.
void CollectPending(std::unordered_map<std::string, Stat*>& pending, std::unordered_map<std::string, Stat*>& stats,
                    std::vector<Stat*>& out, size_t* budget) {
    while (*budget > 0 && !pending.empty()) {
        auto node = pending.extract(pending.begin());
        // Deleted entries use up budget too, so the limit bounds the work done under the lock and
        // not just the number of copies.
        --*budget;
        Stat* stat = node.mapped();
        if (FirstAccumulator(stat).count != 0) {
            // The copy has to be taken before the reset, or the period's figures would be lost.
            out.push_back(stat->Clone());
            ResetAll(stat);
            // The key cannot be in the live map yet, because AddToEntry looks in pending before it
            // makes an entry. If it were, the insert would be refused and the entry leaked.
            stats.insert(std::move(node));
        } else {
            delete stat;
        }
    }
}

// Sets the entries of `stats` aside for a new round.
void StartRound(std::unordered_map<std::string, Stat*>& stats, std::unordered_map<std::string, Stat*>& pending) {
    // REQUIRES: `pending` empty. After the swap the live map is the empty one and new keys gather
    // there.
    stats.swap(pending);
    // The entries come back one by one: room for them now, not a rehash on the way.
    stats.reserve(pending.size());
}

}  // namespace

// Returns true while entries are left, and the caller then calls again to go on with the same
// round. With a limit of 100, 60 delay and 70 loss entries, the first call handles 60 and 40; the
// second handles the other 30 and has 70 left for performance entries. A limit of 0 gets nowhere
// as long as entries are pending.
bool StatisticCenter::CollectSome(std::vector<Stat*>& out, size_t limit) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Only the first call of a round swaps the maps. Swapping again halfway would put entries
    // already handled back into pending.
    if (!m_roundOpen) {
        StartRound(m_delayStats, m_delayPending);
        StartRound(m_lossStats, m_lossPending);
        StartRound(m_performanceStats, m_performancePending);
        m_roundOpen = true;
    }
    // One budget is shared by the three kinds, in this fixed order.
    size_t budget = limit;
    CollectPending(m_delayPending, m_delayStats, out, &budget);
    CollectPending(m_lossPending, m_lossStats, out, &budget);
    CollectPending(m_performancePending, m_performanceStats, out, &budget);
    if (!m_delayPending.empty() || !m_lossPending.empty() || !m_performancePending.empty()) {
        return true;
    }
    // Round done. The emptied maps give back their bucket arrays.
    m_delayPending = StatMap();
    m_lossPending = StatMap();
    m_performancePending = StatMap();
    m_roundOpen = false;
    return false;
}

void StatisticCenter::Collect(std::vector<Stat*>& out) {
    // If a round is already open, this finishes it and does not start a new one, so entries handed
    // out earlier in that round are not in `out`.
    CollectSome(out, std::numeric_limits<size_t>::max());
}

// Copy and reset happen under one lock, so a result added at the same time lands in this period or
// in the next, not in both and not in neither.
HttpStatistic* StatisticCenter::TakeHttpStatistic() {
    std::lock_guard<std::mutex> lock(m_mutex);
    HttpStatistic* copy = static_cast<HttpStatistic*>(m_http->Clone());
    m_http->successes.Reset();
    m_http->failures = 0;
    return copy;
}

SystemPerformance* StatisticCenter::TakeSystemPerformance() {
    std::lock_guard<std::mutex> lock(m_mutex);
    SystemPerformance* copy = static_cast<SystemPerformance*>(m_system->Clone());
    m_system->cpu.Reset();
    m_system->memory.Reset();
    // Interfaces stay in the map with empty accumulators, so one that has gone quiet still appears
    // in later copies, with no samples.
    for (auto& entry : m_system->interfaces) {
        entry.second.ResetSamples();
    }
    return copy;
}

void StatisticCenter::AddSystemSample(std::optional<int32_t> memoryLoad, const std::vector<int32_t>& cpuSamples,
                                      const std::unordered_map<std::string, InterfaceSample>& samples) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Without a reading nothing is added, so a missing value does not pull the average down as a 0
    // would.
    if (memoryLoad.has_value()) {
        m_system->memory.Add(*memoryLoad);
    }
    for (int32_t cpu : cpuSamples) {
        // -1 marks a missing CPU reading: {12, -1, 30} adds two samples, with an average of 21.
        if (cpu != -1) {
            m_system->cpu.Add(cpu);
        }
    }
    m_system->Merge(samples);
}

void StatisticCenter::SetSystemAppId(const std::string& appId) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_system->app_id = appId;
}

// The pointer is null until this initialiser has run, so code that may run earlier has to test it,
// as RedoUpload does.
StatisticCenter* g_statisticCenter = new StatisticCenter();
