/*
 * Turns what the statistics centre summed up into uploadable records. A flush pulls owned copies
 * of the client entries from the centre in steps, has the builder matching each copy's dynamic
 * type fill a record, and passes the record on through the poster. The machine snapshot follows
 * once the client entries are through. The builders change neither the centre nor the copy they
 * read; they add the device id, the corrected time and, for the machine record, the current Wi-Fi
 * network count from process-wide state.
 */
#include "trevassel/statisticrecords.h"

#include <vector>

#include "baselib/log/log4chelper.h"
#include "trevassel/agentmain.h"
#include "trevassel/agentstate.h"
#include "trevassel/logtypes.h"
#include "trevassel/machineinfo.h"
#include "trevassel/uploadtask.h"
#include "trevassel/wifihelper.h"

namespace {

// Entries a flush takes from the centre at a time (one short lock period each).
const size_t kFlushStep = 256;

std::string Text(int64_t value) { return std::to_string(value); }

// Counts are uint64_t, so they bypass Text, whose signed parameter would turn a value above the
// int64 maximum negative.
std::string CountText(const StatAccumulator& acc) { return std::to_string(acc.count); }

// max and min only mean something once a sample arrived.
int64_t MaxOf(const StatAccumulator& acc) { return acc.count == 0 ? 0 : acc.max; }
// Without this check an empty accumulator would report its starting value 2147483647 as the
// minimum.
int64_t MinOf(const StatAccumulator& acc) { return acc.count == 0 ? 0 : acc.min; }

// "max,min,avg" of one accumulator.
std::string Triple(const StatAccumulator& acc) {
    // Samples 10, 20 and 25 give "25,10,18", since 55 / 3 truncates to 18; no samples give
    // "0,0,0".
    return Text(MaxOf(acc)) + "," + Text(MinOf(acc)) + "," + Text(acc.Average());
}

std::string TimeText(const RecordClock& clock) {
    // An empty std::function tests false, so the default nullptr clock selects the system time.
    const int64_t local = clock ? clock() : CurrentTimeMs();
    return Text(SaturatingAdd(local, g_serverTimeOffset.load()));
}

void AppendField(std::string& out, const std::string& field) {
    out += field;
    out += ',';
}

// Takes ownership of record. Null, which MakeStatisticLog returns for a type it has no builder
// for, is logged and nothing is posted.
void Post(const RecordPoster& post, vantrel::StatisticLog* record) {
    if (record == nullptr) {
        Log4CHelper::error("statistic data parse error !");
        return;
    }
    post(std::shared_ptr<Log>(record));
}

}  // namespace

vantrel::StatisticLog* MakeDelayStatLog(const SDelayStat& stat, const RecordClock& clock) {
    auto* record = new vantrel::StatisticLog(stat.app_id, kTypeSdelayStat);
    record->AddEntry("session_id", stat.session_id);
    record->AddEntry("device_id", g_machineInfo.device_id);
    record->AddEntry("rdevice_id", stat.rdevice_id);
    record->AddEntry("device_type", stat.device_type);
    record->AddEntry("protocol_type", stat.protocol_type);
    // The record has a single count, that of the delay samples; the package size figures come
    // without one.
    record->AddEntry("count", CountText(stat.delay));
    record->AddEntry("max_delay_time", Text(MaxOf(stat.delay)));
    record->AddEntry("min_delay_time", Text(MinOf(stat.delay)));
    record->AddEntry("avg_delay_time", Text(stat.delay.Average()));
    record->AddEntry("max_package_size", Text(MaxOf(stat.package_size)));
    record->AddEntry("min_package_size", Text(MinOf(stat.package_size)));
    record->AddEntry("avg_package_size", Text(stat.package_size.Average()));
    record->AddEntry("time", TimeText(clock));
    return record;
}

vantrel::StatisticLog* MakeLossStatLog(const SPacketLossStat& stat, const RecordClock& clock) {
    // The accumulator holds thousandths; the record carries whole units.
    const StatAccumulator& loss = stat.packet_loss;
    auto* record = new vantrel::StatisticLog(stat.app_id, kTypeSlossStat);
    record->AddEntry("session_id", stat.session_id);
    record->AddEntry("device_id", g_machineInfo.device_id);
    record->AddEntry("rdevice_id", stat.rdevice_id);
    record->AddEntry("source_type", stat.source_type);
    record->AddEntry("device_type", stat.device_type);
    record->AddEntry("count", CountText(loss));
    // Integer division drops the fraction: samples 500 and 2500 give maximum 2, minimum 0 and
    // average 1500 / 1000 = 1.
    record->AddEntry("max_packet_loss", Text(MaxOf(loss) / 1000));
    record->AddEntry("min_packet_loss", Text(MinOf(loss) / 1000));
    record->AddEntry("avg_packet_loss", Text(loss.Average() / 1000));
    record->AddEntry("time", TimeText(clock));
    return record;
}

vantrel::StatisticLog* MakePerformanceStatLog(const PerformanceStat& stat, const RecordClock& clock) {
    auto* record = new vantrel::StatisticLog(stat.app_id, kTypePerformanceStat);
    record->AddEntry("session_id", stat.session_id);
    record->AddEntry("device_id", g_machineInfo.device_id);
    // The key's spelling is what the log service expects.
    record->AddEntry("method_nmae", stat.method_name);
    record->AddEntry("device_type", stat.device_type);
    record->AddEntry("count", CountText(stat.method_time));
    record->AddEntry("max_time", Text(MaxOf(stat.method_time)));
    record->AddEntry("min_time", Text(MinOf(stat.method_time)));
    record->AddEntry("avg_time", Text(stat.method_time.Average()));
    record->AddEntry("time", TimeText(clock));
    return record;
}

std::string NetInfoText(const SystemPerformance& stat) {
    std::string out;
    for (const auto& entry : stat.interfaces) {
        const InterfaceStat& ifs = entry.second;
        // Interface entries outlive a flush with emptied accumulators, so one that got no sample
        // this period is still in the map and is skipped here.
        if (ifs.received.count == 0) {
            continue;
        }
        const bool wireless = ifs.is_wireless == 1;
        // The leading number counts the fields after it: four for every interface, eight more in
        // the wireless branch. Adding or removing a field means changing it too.
        AppendField(out, wireless ? "12" : "4");
        AppendField(out, Text(ifs.is_wireless));
        AppendField(out, ifs.mac);
        AppendField(out, Text(ifs.received.sum));
        AppendField(out, Text(ifs.sent.sum));
        // The ssid, band and channel are the last known ones and may date from an earlier period;
        // signal and rates cover this period only and read 0 without Wi-Fi samples.
        if (wireless) {
            AppendField(out, ifs.ssid);
            AppendField(out, Text(MaxOf(ifs.signal_quality)));
            AppendField(out, Text(MinOf(ifs.signal_quality)));
            AppendField(out, Text(ifs.signal_quality.Average()));
            AppendField(out, ifs.band);
            AppendField(out, Text(ifs.channel));
            AppendField(out, Text(ifs.rx_rate.Average()));
            AppendField(out, Text(ifs.tx_rate.Average()));
        }
    }
    return out;
}

vantrel::StatisticLog* MakeCommStatLog(const SystemPerformance& stat, const RecordClock& clock) {
    auto* record = new vantrel::StatisticLog(stat.app_id, kTypeCommStat);
    record->AddEntry("device_id", g_machineInfo.device_id);
    record->AddEntry("cpu_rate", Triple(stat.cpu));
    record->AddEntry("memory_rate", Triple(stat.memory));
    // Read when the record is built, not accumulated over the period like the figures around it.
    record->AddEntry("wifi_count", Text(WifiHelper::s_networkCount.load()));
    record->AddEntry("net_info", NetInfoText(stat));
    record->AddEntry("time", TimeText(clock));
    return record;
}

vantrel::StatisticLog* MakeStatisticLog(const Stat* stat, const RecordClock& clock) {
    // dynamic_cast of a null pointer yields null, so a null stat fails all three tests and reaches
    // the final return.
    if (auto delay = dynamic_cast<const SDelayStat*>(stat)) {
        return MakeDelayStatLog(*delay, clock);
    }
    if (auto loss = dynamic_cast<const SPacketLossStat*>(stat)) {
        return MakeLossStatLog(*loss, clock);
    }
    if (auto performance = dynamic_cast<const PerformanceStat*>(stat)) {
        return MakePerformanceStatLog(*performance, clock);
    }
    return nullptr;
}

void FlushStatistics(StatisticCenter& center, const RecordPoster& post, const RecordClock& clock) {
    // The entries come in steps of at most kFlushStep, each copy freed once its record is
    // posted: a flush never holds a copy of every entry, however many keys the clients made.
    std::vector<Stat*> step;
    bool more = true;
    while (more) {
        step.clear();
        // Forgotten entries count toward the limit as well, so a step can come back empty while
        // more remain; the loop therefore relies on the return value, not on the size of step.
        more = center.CollectSome(step, kFlushStep);
        // Ownership moves to the unique_ptrs here, which is why step can be cleared without
        // deleting anything.
        std::vector<std::unique_ptr<Stat>> stats(step.begin(), step.end());
        for (auto& stat : stats) {
            if (!stat) {
                Log4CHelper::error("statistic data  is null !");
                continue;
            }
            Post(post, MakeStatisticLog(stat.get(), clock));
            stat.reset();
        }
    }
    // Taking the snapshot resets the centre's machine figures even when no record follows, so
    // memory and interface samples of a period without CPU samples are not carried into the next
    // one.
    std::unique_ptr<SystemPerformance> system(center.TakeSystemPerformance());
    // No CPU sample: the comm-stat sampler is not running, so there is no machine record.
    if (system && system->cpu.count != 0) {
        Post(post, MakeCommStatLog(*system, clock));
    }
}

void FlushStatistics() {
    FlushStatistics(*g_statisticCenter, [](std::shared_ptr<Log> record) { PostLog(std::move(record)); });
}
