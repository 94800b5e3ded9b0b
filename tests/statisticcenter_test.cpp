// Statistics accumulators: what the client measurements, upload outcomes and machine samples
// add up to, how keys group messages, and what a collect leaves behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/stats.h"
#include "trevassel/statisticcenter.h"

namespace {

// A well-formed code-5/6 message: pairs for session, remote device, protocol, value (9),
// package size (11), device type (n-6 = 13), one more pair, spare, time, count.
std::vector<std::string> DelayFields(const std::string& app, const std::string& session, const std::string& remote,
                                     const std::string& value, const std::string& size = "100",
                                     const std::string& protocol = "udp", const std::string& deviceType = "pc",
                                     const std::string& code = "5") {
    // There are 19 fields, so n-6 is 13, and the last one holds 18, the number of fields before
    // it. Code-6 messages are built here too, with the loss in the value slot at index 9.
    return {code, app,   "session_id", session,    "rdevice_id", remote, "protocol_type", protocol, "delay", value,
            "size", size, "device_type", deviceType, "extra",     "x",    "spare",         "1000",   "18"};
}

// A well-formed code-9 message: session (3), method (5), time (7), device type (n-6 = 9).
std::vector<std::string> PerfFields(const std::string& app, const std::string& session, const std::string& method,
                                    const std::string& time, const std::string& deviceType = "pc") {
    // There are 15 fields, so n-6 is 9; the last one again holds the number of fields before it.
    return {"9", app, "session_id", session, "method", method, "time", time, "device_type", deviceType,
            "extra", "x", "spare", "1000", "14"};
}

using testutil::CollectAll;

// Picks the entries of one type out of a mixed collection. The pointers are borrowed: they stay
// valid only as long as the collection keeps its objects.
template <typename T>
std::vector<const T*> OfType(const std::vector<std::unique_ptr<Stat>>& stats) {
    std::vector<const T*> out;
    for (const auto& stat : stats) {
        if (auto typed = dynamic_cast<const T*>(stat.get())) {
            out.push_back(typed);
        }
    }
    return out;
}

TEST(StatAccumulatorTest, Add_tracksCountExtremesSumAndTruncatedAverage) {
    StatAccumulator acc;
    // Without samples the average is defined as 0, so there is no division by a zero count.
    EXPECT_EQ(acc.Average(), 0);
    for (int64_t v : {5, 9, 7}) {
        acc.Add(v);
    }
    EXPECT_EQ(acc.count, 3u);
    EXPECT_EQ(acc.max, 9);
    EXPECT_EQ(acc.min, 5);
    EXPECT_EQ(acc.sum, 21);
    EXPECT_EQ(acc.Average(), 7);

    StatAccumulator small;
    small.Add(1);
    small.Add(2);
    // The sum 3 over 2 samples is 1.5 and is cut to 1.
    EXPECT_EQ(small.Average(), 1);
    StatAccumulator negative;
    negative.Add(-3);
    negative.Add(-4);
    // The sum -7 over 2 samples is -3.5; rounding down would give -4.
    EXPECT_EQ(negative.Average(), -3);  // toward zero

    // The initial extremes are the 32-bit limits: a larger first sample moves only max.
    StatAccumulator big;
    big.Add(3000000000LL);
    EXPECT_EQ(big.max, 3000000000LL);
    EXPECT_EQ(big.min, 2147483647LL);

    // The sum saturates instead of overflowing.
    StatAccumulator huge;
    huge.Add(INT64_MAX);
    huge.Add(INT64_MAX);
    EXPECT_EQ(huge.sum, INT64_MAX);

    // The extremes return to opposite limits, max to the lowest and min to the highest 32-bit
    // value, so the next sample in between replaces both.
    acc.Reset();
    EXPECT_EQ(acc.count, 0u);
    EXPECT_EQ(acc.max, -2147483648LL);
    EXPECT_EQ(acc.min, 2147483647LL);
    EXPECT_EQ(acc.sum, 0);
}

TEST(StatisticCenterTest, AddDelay_groupsByKeyAndKeepsTheFirstMessagesTexts) {
    StatisticCenter center;
    // Both messages agree in session, remote device, protocol and device type and differ in the
    // app id. They still end up in one entry, so the app id does not tell entries apart and the
    // first one, appA, stays.
    center.AddDelay(DelayFields("appA", "s1", "r1", "120", "abc"));
    center.AddDelay(DelayFields("appB", "s1", "r1", "80", "40"));
    auto stats = CollectAll(center);
    auto delays = OfType<SDelayStat>(stats);
    ASSERT_EQ(delays.size(), 1u);
    const SDelayStat& d = *delays[0];
    EXPECT_EQ(d.app_id, "appA");
    EXPECT_EQ(d.session_id, "s1");
    EXPECT_EQ(d.rdevice_id, "r1");
    EXPECT_EQ(d.protocol_type, "udp");
    EXPECT_EQ(d.device_type, "pc");
    EXPECT_EQ(d.delay.count, 2u);
    EXPECT_EQ(d.delay.sum, 200);
    EXPECT_EQ(d.delay.max, 120);
    EXPECT_EQ(d.package_size.sum, 40);  // "abc" counts as a sample of 0
    EXPECT_EQ(d.package_size.min, 0);
}

TEST(StatisticCenterTest, Keys_differentSessionsNeverMergeEvenWhenTheirTextsConcatenateAlike) {
    StatisticCenter center;
    // "ab" with "c" and "a" with "bc" both join to "abc", so a key made by plain joining would
    // merge them. The performance entries get the same check with session and method.
    center.AddDelay(DelayFields("app", "ab", "c", "10"));
    center.AddDelay(DelayFields("app", "a", "bc", "20"));
    center.AddLoss(DelayFields("app", "ab", "c", "1", "0", "udp", "pc", "6"));
    center.AddLoss(DelayFields("app", "a", "bc", "1", "0", "udp", "pc", "6"));
    center.AddPerformance(PerfFields("app", "ab", "c", "1"));
    center.AddPerformance(PerfFields("app", "a", "bc", "1"));
    auto stats = CollectAll(center);
    EXPECT_EQ(OfType<SDelayStat>(stats).size(), 2u);
    EXPECT_EQ(OfType<SPacketLossStat>(stats).size(), 2u);
    EXPECT_EQ(OfType<PerformanceStat>(stats).size(), 2u);
}

TEST(StatisticCenterTest, AddLossAndPerformance_convertTextsByTruncation) {
    StatisticCenter center;
    // A loss is multiplied by 1000 before it is truncated: "12.5" gives 12500, "abc" gives 0 and
    // "0.0004" gives 0.4, cut to 0. All three count as samples, so the sum is 12500.
    for (const char* loss : {"12.5", "abc", "0.0004"}) {
        center.AddLoss(DelayFields("app", "s", "r", loss, "0", "video", "pc", "6"));
    }
    // Far outside the 32-bit range: saturates rather than being undefined.
    center.AddLoss(DelayFields("app", "huge", "r", "1e300", "0", "video", "pc", "6"));
    for (const char* time : {"99.9", "-3.7"}) {
        center.AddPerformance(PerfFields("app", "s", "login", time));
    }
    auto stats = CollectAll(center);
    auto losses = OfType<SPacketLossStat>(stats);
    ASSERT_EQ(losses.size(), 2u);
    // Entries are told apart by their session, as the test assumes no order in what a collect
    // returns.
    for (const SPacketLossStat* loss : losses) {
        if (loss->session_id == "s") {
            // The field at index 7 is read as the source type in a loss message, while a delay
            // message has its protocol there.
            EXPECT_EQ(loss->source_type, "video");
            EXPECT_EQ(loss->packet_loss.count, 3u);
            EXPECT_EQ(loss->packet_loss.sum, 12500);
            EXPECT_EQ(loss->packet_loss.min, 0);
        } else {
            EXPECT_EQ(loss->packet_loss.max, INT32_MAX);
        }
    }
    auto perfs = OfType<PerformanceStat>(stats);
    ASSERT_EQ(perfs.size(), 1u);
    EXPECT_EQ(perfs[0]->method_name, "login");
    // Times are truncated toward zero without scaling: 99.9 gives 99 and -3.7 gives -3, together
    // 96.
    EXPECT_EQ(perfs[0]->method_time.sum, 96);
    EXPECT_EQ(perfs[0]->method_time.max, 99);
    EXPECT_EQ(perfs[0]->method_time.min, -3);
}

TEST(StatisticCenterTest, Add_ignoresFieldListsShorterThanTheirLayout) {
    StatisticCenter center;
    // Eleven fields end at index 10, just short of the package size at 11. The seven fields below
    // end at index 6, just short of the time at 7.
    std::vector<std::string> eleven(11, "1");
    center.AddDelay(eleven);
    center.AddLoss(eleven);
    center.AddPerformance(std::vector<std::string>(7, "1"));
    EXPECT_TRUE(CollectAll(center).empty());
}

TEST(StatisticCenterTest, Collect_copiesActiveEntriesResetsThemAndForgetsIdleOnes) {
    StatisticCenter center;
    EXPECT_TRUE(CollectAll(center).empty());

    center.AddDelay(DelayFields("first", "s", "r", "10"));
    auto first = CollectAll(center);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(OfType<SDelayStat>(first)[0]->delay.count, 1u);

    // Still there but without samples: the next collect copies nothing and drops it.
    EXPECT_TRUE(CollectAll(center).empty());

    // So the next message of that key starts a fresh entry with its own texts.
    center.AddDelay(DelayFields("second", "s", "r", "30"));
    auto third = CollectAll(center);
    ASSERT_EQ(third.size(), 1u);
    const SDelayStat* fresh = OfType<SDelayStat>(third)[0];
    // An entry that had survived the idle round would still carry "first", since later messages do
    // not replace the texts.
    EXPECT_EQ(fresh->app_id, "second");
    EXPECT_EQ(fresh->delay.count, 1u);
    EXPECT_EQ(fresh->delay.sum, 30);
}

// A round in steps takes each entry once: one not reached yet still gets the samples that
// arrive meanwhile; one already taken, and a new key, keep theirs for the next round.
TEST(StatisticCenterTest, CollectSome_takesEachEntryOncePerRoundInSteps) {
    StatisticCenter center;
    center.AddDelay(DelayFields("app", "s1", "r", "10"));
    center.AddDelay(DelayFields("app", "s2", "r", "10"));
    center.AddLoss(DelayFields("app", "idle", "r", "1", "0", "udp", "pc", "6"));
    // Leaves all three entries in place without samples. The two delay entries are fed again below
    // and the loss entry is not, so the stepped round has an idle one to drop.
    CollectAll(center);  // the loss entry had samples in this period only

    center.AddDelay(DelayFields("app", "s1", "r", "10"));
    center.AddDelay(DelayFields("app", "s2", "r", "10"));
    std::vector<Stat*> raw;
    // The limit of 1 lets a call hand over a single copy, and true means that the round is not
    // finished.
    EXPECT_TRUE(center.CollectSome(raw, 1));
    ASSERT_EQ(raw.size(), 1u);
    // The copies belong to the caller, so each goes into a unique_ptr. Clearing the vector then
    // drops just the plain pointer and lets the next size check start from zero.
    std::unique_ptr<Stat> first(raw[0]);
    raw.clear();
    // Either session may come first, so the test derives the waiting one from the one it got. The
    // static cast holds because only delay entries have samples at this point.
    const std::string taken = static_cast<const SDelayStat*>(first.get())->session_id;
    const std::string waiting = taken == "s1" ? "s2" : "s1";

    center.AddDelay(DelayFields("app", taken, "r", "20"));
    center.AddDelay(DelayFields("app", waiting, "r", "30"));
    center.AddDelay(DelayFields("app", "s3", "r", "40"));
    EXPECT_TRUE(center.CollectSome(raw, 1));
    ASSERT_EQ(raw.size(), 1u);
    std::unique_ptr<Stat> second(raw[0]);
    raw.clear();
    const auto* rest = static_cast<const SDelayStat*>(second.get());
    EXPECT_EQ(rest->session_id, waiting);
    EXPECT_EQ(rest->delay.count, 2u);
    // 10 from before the round started plus 30 that arrived during it.
    EXPECT_EQ(rest->delay.sum, 40);
    // The idle loss entry is forgotten, and that ends the round.
    EXPECT_FALSE(center.CollectSome(raw, 1));
    EXPECT_TRUE(raw.empty());

    // A new round: the entry taken first brings the 20 added after it was taken, and s3 brings its
    // 40. The waiting session had no sample since its copy, so it must not appear.
    auto next = CollectAll(center);
    std::vector<std::pair<std::string, int64_t>> sums;
    for (const SDelayStat* d : OfType<SDelayStat>(next)) sums.emplace_back(d->session_id, d->delay.sum);
    // Sorting makes the comparison independent of the collect order; the expected list is in order
    // already, because s1 and s2 both sort before s3.
    std::sort(sums.begin(), sums.end());
    const std::vector<std::pair<std::string, int64_t>> expected = {{taken, 20}, {"s3", 40}};
    EXPECT_EQ(sums, expected);
    // Counts entries of other types as well, so a loss entry that had come back would show here.
    EXPECT_EQ(next.size(), 2u);
}

TEST(StatisticCenterTest, HttpResults_areTakenAndReset) {
    StatisticCenter center;
    // -1 counts as a failure and 0 as a success with one sample.
    center.AddHttpResult(-1);
    center.AddHttpResult(-1);
    center.AddHttpResult(0);
    std::unique_ptr<HttpStatistic> taken(center.TakeHttpStatistic());
    EXPECT_EQ(taken->failures, 2);
    EXPECT_EQ(taken->successes.count, 1u);
    // Unlike a collect, which leaves out idle entries, a take returns an object even when nothing
    // was added.
    std::unique_ptr<HttpStatistic> empty(center.TakeHttpStatistic());
    EXPECT_EQ(empty->failures, 0);
    EXPECT_EQ(empty->successes.count, 0u);
}

// The wireless flag and the Wi-Fi data are separate arguments, so a wireless interface can be
// sampled without its Wi-Fi figures. The Wi-Fi fields are then left unset, and the center has to
// go by has_wifi instead of merging them.
InterfaceSample Sample(uint64_t received, uint64_t sent, int wireless, bool wifi) {
    InterfaceSample s;
    s.received_delta = received;
    s.sent_delta = sent;
    s.is_wireless = wireless;
    s.has_wifi = wifi;
    if (wifi) {
        s.ssid = "home";
        s.band = "5G";
        s.channel = 36;
        s.signal_quality = 80;
        s.rx_rate = 866000;
        s.tx_rate = 400000;
    }
    return s;
}

TEST(StatisticCenterTest, SystemSamples_mergeInterfacesAndTakeKeepsEntries) {
    StatisticCenter center;
    center.SetSystemAppId("cfgApp");
    // A cpu value of -1 is skipped: {10, -1, 30} adds two samples with the sum 40, and the {-1} of
    // the next call adds none. That call also passes no memory value, so the memory count stays at
    // 1.
    center.AddSystemSample(55, {10, -1, 30}, {{"M1", Sample(100, 50, 1, true)}});
    // A wireless sample without Wi-Fi data: traffic only, Wi-Fi texts and figures stay.
    center.AddSystemSample(std::nullopt, {-1}, {{"M1", Sample(10, 5, 1, false)}, {"M2", Sample(7, 7, 0, false)}});

    std::unique_ptr<SystemPerformance> snap(center.TakeSystemPerformance());
    EXPECT_EQ(snap->app_id, "cfgApp");
    EXPECT_EQ(snap->memory.count, 1u);
    EXPECT_EQ(snap->cpu.count, 2u);
    EXPECT_EQ(snap->cpu.sum, 40);
    ASSERT_EQ(snap->interfaces.size(), 2u);
    const InterfaceStat& m1 = snap->interfaces.at("M1");
    EXPECT_EQ(m1.mac, "M1");
    // 100 from the first sample and 10 from the second.
    EXPECT_EQ(m1.received.sum, 110);
    EXPECT_EQ(m1.sent.count, 2u);
    EXPECT_EQ(m1.is_wireless, 1);
    EXPECT_EQ(m1.ssid, "home");
    EXPECT_EQ(m1.band, "5G");
    EXPECT_EQ(m1.channel, 36);
    // One sample only, although the traffic has two: the second came without Wi-Fi data and must
    // not add a zero.
    EXPECT_EQ(m1.signal_quality.count, 1u);
    EXPECT_EQ(m1.rx_rate.sum, 866000);

    // A wired sample of a MAC that was wireless before.
    center.AddSystemSample(std::nullopt, {}, {{"M1", Sample(1, 1, 0, false)}});
    std::unique_ptr<SystemPerformance> next(center.TakeSystemPerformance());
    EXPECT_EQ(next->interfaces.at("M1").is_wireless, 0);
    // The wireless flag follows the latest sample, but the channel from the earlier Wi-Fi data
    // survives both the take and the wired sample.
    EXPECT_EQ(next->interfaces.at("M1").channel, 36);
    // An interface without samples in the period stays, with zero counts.
    EXPECT_EQ(next->interfaces.at("M2").received.count, 0u);
    EXPECT_EQ(next->cpu.count, 0u);
}

TEST(StatisticCenterTest, ConcurrentAddsAndCollects_loseNoSample) {
    StatisticCenter center;
    const int threads = 4;
    const int perThread = 2000;
    std::vector<std::unique_ptr<Stat>> collected;
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
        writers.emplace_back([&center, t] {
            for (int i = 0; i < perThread; ++i) {
                // Four threads share two sessions, so writers compete for the same entry as well
                // as with the collecting thread.
                center.AddDelay(DelayFields("app", "s" + std::to_string(t % 2), "r", "1"));
                center.AddHttpResult(0);
            }
        });
    }
    uint64_t https = 0;
    // These rounds run while the writers are busy, so a sample that arrives between the copy and
    // the reset of an entry, or while an idle entry is dropped, would be missing from the totals.
    for (int i = 0; i < 50; ++i) {
        for (auto& stat : CollectAll(center)) {
            collected.push_back(std::move(stat));
        }
        std::unique_ptr<HttpStatistic> http(center.TakeHttpStatistic());
        https += http->successes.count;
    }
    for (auto& w : writers) {
        w.join();
    }
    // With all writers joined, this last round picks up whatever arrived after the fiftieth.
    for (auto& stat : CollectAll(center)) {
        collected.push_back(std::move(stat));
    }
    std::unique_ptr<HttpStatistic> http(center.TakeHttpStatistic());
    https += http->successes.count;

    uint64_t delays = 0;
    for (const SDelayStat* d : OfType<SDelayStat>(collected)) {
        delays += d->delay.count;
    }
    // 4 threads with 2000 messages each make 8000 samples, however many copies the collects spread
    // them over.
    EXPECT_EQ(delays, static_cast<uint64_t>(threads * perThread));
    EXPECT_EQ(https, static_cast<uint64_t>(threads * perThread));
}

TEST(StatisticCenterTest, GlobalCenter_existsBeforeMain) {
    // The test does not create the center itself, so the pointer must already be set when it runs.
    ASSERT_NE(g_statisticCenter, nullptr);
}

}  // namespace
