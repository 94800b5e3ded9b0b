// Statistics records: what a flush of the statistics centre posts, entry by entry, from the
// client measurements and machine samples fed in, with a fixed clock and server offset.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/logwire.h"
#include "trevassel/agentstate.h"
#include "trevassel/logtypes.h"
#include "trevassel/machineinfo.h"
#include "trevassel/statisticcenter.h"
#include "trevassel/statisticrecords.h"
#include "trevassel/wifihelper.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TRV_SANITIZER_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// Clang reports its sanitizers through __has_feature. The query needs its own nested #if, because
// a preprocessor without __has_feature would reject the call even behind a defined() test on the
// same line.
#define TRV_SANITIZER_HEAP 1
#endif
#endif
#ifdef TRV_SANITIZER_HEAP
// The sanitizer runtimes' count of heap bytes in use (GCC ships no header that declares it).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

using testutil::Entries;

// The last three digits are not zero, so a time that lost its low digits on the way into a record
// would fail the comparisons.
const int64_t kNow = 1700000000123;
const RecordClock kClock = [] { return kNow; };

// Code-5 and code-6 messages: session (3), remote device (5), protocol or source type (7),
// value (9), package size (11), device type (n-6 = 13).
std::vector<std::string> DelayLossFields(const std::string& code, const std::string& app, const std::string& session,
                                         const std::string& value, const std::string& size = "0") {
    // The device type is found by counting from the end: there are 19 strings, so "pc" stands at
    // 19 - 6 = 13. Adding or removing a string after it would shift that position.
    return {code,   app,  "session_id", session,       "rdevice_id", "peer-1", "protocol_type", "udp", "value", value,
            "size", size, "device_type", "pc", "extra", "x", "spare", "1000", "18"};
}

// A code-9 message: session (3), method (5), time (7), device type (n-6 = 9).
std::vector<std::string> PerfFields(const std::string& app, const std::string& method, const std::string& time) {
    // Here the list has 15 strings, so the device type counted from the end is at 15 - 6 = 9.
    return {"9", app, "session_id", "s1", "method", method, "time", time, "device_type", "mobile",
            "extra", "x", "spare", "1000", "14"};
}

// One decoded record. The entries stay an ordered list of pairs, so comparing two lists also
// checks the order of the keys.
struct Posted {
    std::string appId;
    std::string logType;
    Entries entries;
};

// Flushes `center` and decodes every record it posts, in posting order.
std::vector<Posted> Flush(StatisticCenter& center, const RecordClock& clock = kClock) {
    // The callback fills this local vector by reference, so the helper relies on every record
    // being posted before FlushStatistics returns. Each record's own application id and log type
    // must also agree with the base part of its encoded request.
    std::vector<Posted> out;
    FlushStatistics(
        center,
        [&](std::shared_ptr<Log> record) {
            const DataModel::UpLogRequest request = testutil::Decode(*record);
            EXPECT_EQ(request.base().appid(), record->m_appId);
            EXPECT_EQ(request.base().logtype(), record->m_logType);
            out.push_back({record->m_appId, record->m_logType, testutil::EntriesOf(request)});
        },
        clock);
    return out;
}

// Returns the first entry with the key. A missing key gives a text that names it, so a failed
// comparison shows what was absent; a caller that converts the result to a number must first know
// that the record has the key.
std::string ValueOf(const Entries& entries, const std::string& key) {
    for (const auto& entry : entries) {
        if (entry.first == key) return entry.second;
    }
    return "<missing " + key + ">";
}

// Fixed machine facts for the duration of a test.
class StatisticRecordsTest : public ::testing::Test {
protected:
    // The device id, the offset and the network count are globals that the records read while they
    // are built, so they are set before any flush. With the offset at -5000, a record that ignored
    // it would show the wrong time.
    void SetUp() override {
        m_deviceId = g_machineInfo.device_id;
        g_machineInfo.device_id = "AA-BB-CC-00-11-22";
        g_serverTimeOffset = -5000;
        WifiHelper::s_networkCount = 0;
    }
    // Only the device id goes back to a saved value; the offset and the network count go back to
    // 0.
    void TearDown() override {
        g_machineInfo.device_id = m_deviceId;
        g_serverTimeOffset = 0;
        WifiHelper::s_networkCount = 0;
    }

    // The "time" text expected with kClock and the fixture's offset: 1700000000123 - 5000 =
    // 1699999995123. Tests that change the clock or the offset work out their own value.
    const std::string kTime = std::to_string(kNow - 5000);
    std::string m_deviceId;
};

// The three messages differ in application but share one record, so the application is not part of
// the key and the first message supplies it. Delays 100, 300 and 200 average 600 / 3 = 200; sizes
// 10, 10 and 40 average 60 / 3 = 20.
TEST_F(StatisticRecordsTest, DelayRecord_carriesEveryEntryInOrderWithTheCreatingMessagesTexts) {
    StatisticCenter center;
    center.AddDelay(DelayLossFields("5", "firstApp", "s1", "100", "10"));
    center.AddDelay(DelayLossFields("5", "laterApp", "s1", "300", "10"));
    center.AddDelay(DelayLossFields("5", "laterApp", "s1", "200", "40"));

    const std::vector<Posted> posted = Flush(center);
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].appId, "firstApp");
    EXPECT_EQ(posted[0].logType, "sarvetic_sdelay_stat_log");
    const Entries expected = {
        {"session_id", "s1"},       {"device_id", "AA-BB-CC-00-11-22"}, {"rdevice_id", "peer-1"},
        {"device_type", "pc"},      {"protocol_type", "udp"},           {"count", "3"},
        {"max_delay_time", "300"},  {"min_delay_time", "100"},          {"avg_delay_time", "200"},
        {"max_package_size", "40"}, {"min_package_size", "10"},         {"avg_package_size", "20"},
        {"time", kTime},
    };
    EXPECT_EQ(posted[0].entries, expected);
}

TEST_F(StatisticRecordsTest, LossAndPerformanceRecords_carryWholeUnitsTruncatedTowardZero) {
    struct Case {
        const char* name;
        std::vector<std::string> values;
        Entries expected;  // the value entries
    };
    // Values are summed with their fractions and cut only for output. In "mixed", 12.5 + 13.9 =
    // 26.4 and 26.4 / 2 = 13.2 gives 13, while cutting first would give 25 / 2 = 12. Unreadable
    // text still counts as a sample of 0: "abc" and "3" give count 2, minimum 0 and average 1.5,
    // cut to 1.
    const Case lossCases[] = {
        {"mixed", {"12.5", "13.9"}, {{"count", "2"}, {"max_packet_loss", "13"}, {"min_packet_loss", "12"}, {"avg_packet_loss", "13"}}},
        {"below one", {"0.999"}, {{"count", "1"}, {"max_packet_loss", "0"}, {"min_packet_loss", "0"}, {"avg_packet_loss", "0"}}},
        {"negative", {"-12.5"}, {{"count", "1"}, {"max_packet_loss", "-12"}, {"min_packet_loss", "-12"}, {"avg_packet_loss", "-12"}}},
        {"not a number", {"abc", "3"}, {{"count", "2"}, {"max_packet_loss", "3"}, {"min_packet_loss", "0"}, {"avg_packet_loss", "1"}}},
    };
    for (const Case& c : lossCases) {
        SCOPED_TRACE(c.name);
        StatisticCenter center;
        for (const std::string& v : c.values) center.AddLoss(DelayLossFields("6", "app", "s1", v));
        const std::vector<Posted> posted = Flush(center);
        ASSERT_EQ(posted.size(), 1u);
        EXPECT_EQ(posted[0].logType, "sarvetic_sloss_stat_log");
        // The entries common to all cases. Their order differs from the delay record's: here
        // "source_type" comes before "device_type", and the figures go between these and the time.
        Entries expected = {{"session_id", "s1"}, {"device_id", "AA-BB-CC-00-11-22"}, {"rdevice_id", "peer-1"},
                            {"source_type", "udp"}, {"device_type", "pc"}};
        expected.insert(expected.end(), c.expected.begin(), c.expected.end());
        expected.emplace_back("time", kTime);
        EXPECT_EQ(posted[0].entries, expected);
    }

    // With a single sample of 250.7, maximum, minimum and average all come out as 250. The
    // performance record has no "rdevice_id" entry.
    StatisticCenter center;
    center.AddPerformance(PerfFields("perfApp", "Render", "250.7"));
    const std::vector<Posted> posted = Flush(center);
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].appId, "perfApp");
    EXPECT_EQ(posted[0].logType, "sarvetic_performance_stat_log");
    const Entries expected = {{"session_id", "s1"}, {"device_id", "AA-BB-CC-00-11-22"}, {"method_nmae", "Render"},
                              {"device_type", "mobile"}, {"count", "1"}, {"max_time", "250"}, {"min_time", "250"},
                              {"avg_time", "250"}, {"time", kTime}};
    EXPECT_EQ(posted[0].entries, expected);
}

TEST_F(StatisticRecordsTest, DelayAverages_truncateTowardZero) {
    // The middle case tells truncation from rounding down: -3 + 0 over 2 samples is -1.5, which
    // must give -1 and not -2. It also needs signed arithmetic for the sum and the division.
    const struct {
        std::vector<std::string> delays;
        const char* average;
    } cases[] = {{{"1", "2"}, "1"}, {{"-3", "0"}, "-1"}, {{"-7"}, "-7"}};
    for (const auto& c : cases) {
        StatisticCenter center;
        for (const std::string& d : c.delays) center.AddDelay(DelayLossFields("5", "app", "s1", d));
        const std::vector<Posted> posted = Flush(center);
        ASSERT_EQ(posted.size(), 1u);
        EXPECT_EQ(ValueOf(posted[0].entries, "avg_delay_time"), c.average) << c.delays.front();
    }
}

// Leaves the Wi-Fi fields at their defaults, so with wireless = 1 it stands for a wireless
// interface whose details could not be read.
InterfaceSample Traffic(uint64_t received, uint64_t sent, int wireless) {
    InterfaceSample s;
    s.received_delta = received;
    s.sent_delta = sent;
    s.is_wireless = wireless;
    return s;
}

// Name, band and channel are the same in every sample; only traffic, quality and the two rates
// vary, as these are the figures that get summed or averaged.
InterfaceSample WifiSample(uint64_t received, uint64_t sent, int quality, uint64_t rx, uint64_t tx) {
    InterfaceSample s = Traffic(received, sent, 1);
    s.has_wifi = true;
    s.ssid = "home net";
    s.band = "5G";
    s.channel = 36;
    s.signal_quality = quality;
    s.rx_rate = rx;
    s.tx_rate = tx;
    return s;
}

TEST_F(StatisticRecordsTest, CommStatRecord_figuresAndNetInfoPerInterfaceKind) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, InterfaceSample>> samples;  // one run each
        std::string netInfo;
    };
    // In net_info the first number equals the count of fields after it, 4 or 12, and the second is
    // the wireless flag. Traffic is summed over the runs: 10 + 30 = 40 received. Quality is
    // written as maximum, minimum and average, 81, 60 and 141 / 2 = 70; the rates as averages,
    // 3001 / 2 = 1500 and 900 / 2 = 450. Without Wi-Fi data the fields stay in place, empty or 0.
    const Case cases[] = {
        {"wired", {{"W1", Traffic(1000, 200, 0)}}, "4,0,W1,1000,200,"},
        {"wired over two runs", {{"W1", Traffic(1000, 200, 0)}, {"W1", Traffic(24, 0, 0)}}, "4,0,W1,1024,200,"},
        {"wireless with data",
         {{"L1", WifiSample(10, 20, 60, 1000, 300)}, {"L1", WifiSample(30, 40, 81, 2001, 600)}},
         "12,1,L1,40,60,home net,81,60,70,5G,36,1500,450,"},
        {"wireless without data", {{"L1", Traffic(5, 6, 1)}}, "12,1,L1,5,6,,0,0,0,,0,0,0,"},
        {"no interface", {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StatisticCenter center;
        // Machine samples carry no application id, so the record takes the one set here.
        center.SetSystemAppId("configuredApp");
        WifiHelper::s_networkCount = 7;
        // A CPU value of -1 is left out altogether: 10, 30 and 20 give maximum 30, minimum 10 and
        // average 60 / 3 = 20. Memory 40 and 41 average 40.5, written as 40.
        center.AddSystemSample(40, {10, 30, -1, 20}, {});
        center.AddSystemSample(41, {}, {});
        // These runs pass neither memory nor CPU values, so they must leave both of those figures
        // as they were.
        for (const auto& run : c.samples) center.AddSystemSample(std::nullopt, {}, {{run.first, run.second}});

        const std::vector<Posted> posted = Flush(center);
        ASSERT_EQ(posted.size(), 1u);
        EXPECT_EQ(posted[0].appId, "configuredApp");
        EXPECT_EQ(posted[0].logType, "sarvetic_comm_stat_log");
        const Entries expected = {{"device_id", "AA-BB-CC-00-11-22"}, {"cpu_rate", "30,10,20"},
                                  {"memory_rate", "41,40,40"},         {"wifi_count", "7"},
                                  {"net_info", c.netInfo},             {"time", kTime}};
        EXPECT_EQ(posted[0].entries, expected);
    }
}

TEST_F(StatisticRecordsTest, CommStatRecord_skipsQuietInterfacesAndShowsUnreadMemoryAsZeros) {
    StatisticCenter center;
    // This first period makes both interfaces known, and its flush must clear their byte counts.
    center.AddSystemSample(std::nullopt, {5}, {{"W1", Traffic(1, 2, 0)}, {"W2", Traffic(3, 4, 0)}});
    ASSERT_EQ(Flush(center).size(), 1u);

    // W2 is known from the last period but had no sample in this one.
    center.AddSystemSample(std::nullopt, {7}, {{"W1", Traffic(10, 20, 0)}});
    const std::vector<Posted> posted = Flush(center);
    ASSERT_EQ(posted.size(), 1u);
    // W1 shows 10 and 20 and not 11 and 22, so the traffic of the flushed period is not carried
    // over.
    EXPECT_EQ(ValueOf(posted[0].entries, "net_info"), "4,0,W1,10,20,");
    EXPECT_EQ(ValueOf(posted[0].entries, "memory_rate"), "0,0,0");
    EXPECT_EQ(ValueOf(posted[0].entries, "cpu_rate"), "7,7,7");
}

TEST_F(StatisticRecordsTest, Flush_postsNothingForAnEmptyPeriodAndKindsInOrderOtherwise) {
    StatisticCenter center;
    EXPECT_TRUE(Flush(center).empty());

    // Memory and traffic without a CPU sample: the sampler is not running, no machine record.
    center.AddSystemSample(50, {-1, -1}, {{"W1", Traffic(1, 2, 0)}});
    EXPECT_TRUE(Flush(center).empty());

    // The samples go in against the expected posting order, machine sample first and delays last,
    // so the order checked below must come from the flush and not from arrival. The two sessions
    // are two keys and give two delay records.
    center.AddSystemSample(50, {12}, {});
    center.AddPerformance(PerfFields("app", "Draw", "5"));
    center.AddLoss(DelayLossFields("6", "app", "s1", "1.5"));
    center.AddDelay(DelayLossFields("5", "app", "s1", "9"));
    center.AddDelay(DelayLossFields("5", "app", "s2", "9"));
    std::vector<std::string> types;
    for (const Posted& p : Flush(center)) types.push_back(p.logType);
    const std::vector<std::string> expected = {kTypeSdelayStat, kTypeSdelayStat, kTypeSlossStat, kTypePerformanceStat,
                                               kTypeCommStat};
    EXPECT_EQ(types, expected);

    // Everything was taken: the next period starts empty.
    EXPECT_TRUE(Flush(center).empty());
}

TEST_F(StatisticRecordsTest, Time_isTheClockPlusTheServerOffsetReadPerRecordAndSaturating) {
    // The last two rows would leave the int64_t range: (max - 1) + 10 must stop at max, and (min +
    // 1) - 10 at min.
    const struct {
        int64_t clock;
        int64_t offset;
        std::string time;
    } cases[] = {
        {kNow, 0, std::to_string(kNow)},
        {kNow, 86400000, std::to_string(kNow + 86400000)},
        {std::numeric_limits<int64_t>::max() - 1, 10, std::to_string(std::numeric_limits<int64_t>::max())},
        {std::numeric_limits<int64_t>::min() + 1, -10, std::to_string(std::numeric_limits<int64_t>::min())},
    };
    for (const auto& c : cases) {
        g_serverTimeOffset = c.offset;
        PerformanceStat stat("s", "a", "m", "d");
        stat.method_time.Add(1);
        // The result is a raw pointer that the caller owns, hence the unique_ptr.
        std::unique_ptr<vantrel::StatisticLog> record(MakeStatisticLog(&stat, [&] { return c.clock; }));
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(ValueOf(testutil::EntriesOf(testutil::Decode(*record)), "time"), c.time);
    }

    // Each record reads the clock when it is built.
    StatisticCenter center;
    center.AddDelay(DelayLossFields("5", "app", "s1", "1"));
    center.AddDelay(DelayLossFields("5", "app", "s2", "1"));
    // The loop above left the offset at -10; it must be 0 for the record times to equal the ticks.
    g_serverTimeOffset = 0;
    int64_t ticks = 0;
    // The clock counts its own calls. Times 1 and 2 therefore show one read per record: a single
    // read for the whole flush would give 1 twice, and two reads per record would push the second
    // time past 2.
    const std::vector<Posted> posted = Flush(center, [&] { return ++ticks; });
    ASSERT_EQ(posted.size(), 2u);
    EXPECT_EQ(ValueOf(posted[0].entries, "time"), "1");
    EXPECT_EQ(ValueOf(posted[1].entries, "time"), "2");
}

// Heap bytes in use right now. A sanitizer's allocator counts its own (a freed block waiting in
// ASan's quarantine is not in use); glibc's arenas otherwise.
size_t HeapInUse() {
#ifdef TRV_SANITIZER_HEAP
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 info = mallinfo2();
    // glibc counts large blocks that it maps directly in hblkhd and not in uordblks, so both are
    // needed or a big buffer would go unseen.
    return info.uordblks + info.hblkhd;
#endif
}

// A flush of many keys holds a copy of only a few entries at a time, so the agent does not grow
// by a copy of every entry while it flushes. The heap is read at every post, when the copies
// taken so far are still held: a copy of every entry costs at least sizeof(SDelayStat) per key,
// and the flush may use a quarter of that.
TEST_F(StatisticRecordsTest, Flush_ofManyKeysHoldsOnlyAFewCopiesAtATime) {
    const size_t kKeys = 50000;
    StatisticCenter center;
    for (size_t i = 0; i < kKeys; ++i) {
        // Each session name is new, so each message creates an entry of its own.
        center.AddDelay(DelayLossFields("5", "app", "session-" + std::to_string(i), "1"));
    }
    // Read after the centre is filled, so its own entries are not taken for growth.
    const size_t before = HeapInUse();
    // Starting at the first reading keeps peak - before from wrapping below zero, since both are
    // unsigned.
    size_t peak = before;
    size_t posted = 0;
    // The Flush helper is not used here: it keeps every decoded record, and that memory would
    // swamp the measurement.
    FlushStatistics(
        center,
        [&](std::shared_ptr<Log>) {
            peak = std::max(peak, HeapInUse());
            ++posted;
        },
        kClock);
    EXPECT_EQ(posted, kKeys);
    EXPECT_LT(peak - before, kKeys * sizeof(SDelayStat) / 4)
        << "grew by " << (peak - before) / kKeys << " bytes per key during the flush";
}

TEST_F(StatisticRecordsTest, MakeStatisticLog_buildsOnlyClientMeasurementRecords) {
    SystemPerformance system("app");
    HttpStatistic http;
    // Null in gives null out, and so do the two other statistic types, so a caller has to check
    // the result before using it.
    EXPECT_EQ(MakeStatisticLog(nullptr, kClock), nullptr);
    EXPECT_EQ(MakeStatisticLog(&system, kClock), nullptr);
    EXPECT_EQ(MakeStatisticLog(&http, kClock), nullptr);
}

// Samples keep arriving while a flush runs: nothing is counted twice and nothing is lost.
TEST_F(StatisticRecordsTest, ConcurrentSamplesAndFlushes_countEverySampleOnce) {
    StatisticCenter center;
    const int kMessages = 2000;
    std::thread feeder([&] {
        for (int i = 0; i < kMessages; ++i) {
            center.AddDelay(DelayLossFields("5", "app", "s1", "1"));
            // Every call brings a CPU sample along with the traffic, because a period without one
            // posts no machine record.
            center.AddSystemSample(1, {1}, {{"W1", Traffic(1, 1, 0)}});
        }
    });
    uint64_t delays = 0;
    uint64_t received = 0;  // the W1 byte sums of the net_info texts
    auto count = [&](const std::vector<Posted>& posted) {
        for (const Posted& p : posted) {
            if (p.logType == kTypeSdelayStat) delays += std::stoull(ValueOf(p.entries, "count"));
            const std::string netInfo = ValueOf(p.entries, "net_info");
            if (p.logType == kTypeCommStat && !netInfo.empty()) {
                // In a lambda this ASSERT leaves only the lambda, so a failure still reaches
                // feeder.join(); destroying a thread that was not joined would end the program.
                ASSERT_EQ(netInfo.rfind("4,0,W1,", 0), 0u) << netInfo;
                // The checked prefix "4,0,W1," is 7 characters long, and stoull stops at the next
                // comma: "4,0,W1,12,12," adds 12.
                received += std::stoull(netInfo.substr(7));
            }
        }
    };
    for (int i = 0; i < 50; ++i) count(Flush(center));
    feeder.join();
    // Takes what arrived after the last of the 50 flushes. It must follow the join, or samples
    // could still come in after it and the totals would fall short.
    count(Flush(center));
    EXPECT_EQ(delays, static_cast<uint64_t>(kMessages));
    EXPECT_EQ(received, static_cast<uint64_t>(kMessages));
}

}  // namespace
