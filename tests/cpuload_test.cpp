// The processor-time stand-in: busy percent between two readings of the aggregate "cpu" line of
// canned /proc/stat texts, and the readings that give no value.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "platform/cpuload.h"

namespace {

using platform::CpuCounter;
using platform::CpuQuery;

// A /proc/stat text whose aggregate line holds the given fields, followed by a per-processor
// line and the other lines a real file has.
std::string Stat(const std::string& cpuFields) {
    return "cpu  " + cpuFields + "\ncpu0 1 1 1 1 1 1 1 1 0 0\nintr 12345 0 0\nctxt 999\nbtime 1700000000\n";
}

// Result of one read after a collection: a percent, or a status.
struct Read {
    int32_t status;
    double percent;
};

const Read kNoValueYet = {platform::kCpuStatusInvalidData, 0};
Read Percent(double p) { return {platform::kCpuStatusOk, p}; }
Read Status(int32_t s) { return {s, 0}; }

TEST(CpuLoadTest, Query_readsTheBusyShareBetweenTheLastTwoCollections) {
    struct Case {
        const char* name;
        std::vector<std::string> texts;  // one per collection
        std::vector<Read> reads;         // one per collection
    };
    //         user nice system idle iowait irq softirq steal guest guest_nice
    const Case cases[] = {
        {"busy half", {Stat("100 0 100 800 0 0 0 0 0 0"), Stat("150 0 150 900 0 0 0 0 0 0")}, {kNoValueYet, Percent(50)}},
        {"idle", {Stat("100 0 100 800 0 0 0 0 0 0"), Stat("100 0 100 1800 0 0 0 0 0 0")}, {kNoValueYet, Percent(0)}},
        {"all busy fields", {Stat("0 0 0 0 0 0 0 0 0 0"), Stat("10 20 30 100 0 15 15 10 0 0")}, {kNoValueYet, Percent(50)}},
        {"iowait counts as idle",
         {Stat("100 0 100 800 0 0 0 0 0 0"), Stat("100 0 100 850 50 0 0 0 0 0"), Stat("200 0 100 850 150 0 0 0 0 0")},
         {kNoValueYet, Percent(0), Percent(50)}},
        {"guest time is already user time",
         {Stat("100 0 0 100 0 0 0 0 0 0"), Stat("200 0 0 200 0 0 0 0 100 0")}, {kNoValueYet, Percent(50)}},
        {"short line of an old kernel", {Stat("10 0 10 80"), Stat("20 0 20 140")}, {kNoValueYet, Percent(25)}},
        {"counter fell, then counts again",
         {Stat("500 0 500 5000 0 0 0 0 0 0"), Stat("10 0 10 100 0 0 0 0 0 0"), Stat("60 0 10 150 0 0 0 0 0 0")},
         {kNoValueYet, Status(platform::kCpuStatusNegativeValue), Percent(50)}},
        {"idle fell alone",
         {Stat("100 0 100 800 0 0 0 0 0 0"), Stat("200 0 100 700 0 0 0 0 0 0")},
         {kNoValueYet, Status(platform::kCpuStatusNegativeValue)}},
        {"no tick passed",
         {Stat("100 0 100 800 0 0 0 0 0 0"), Stat("100 0 100 800 0 0 0 0 0 0")},
         {kNoValueYet, Status(platform::kCpuStatusNegativeTime)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t next = 0;
        CpuQuery query([&](std::string* text) {
            *text = c.texts.at(next++);
            return true;
        });
        CpuCounter* counter = nullptr;
        ASSERT_EQ(query.AddProcessorTimeCounter(&counter), 0);
        for (std::size_t i = 0; i < c.reads.size(); ++i) {
            ASSERT_EQ(query.Collect(), 0);
            double percent = -7;
            EXPECT_EQ(counter->FormattedValue(&percent), c.reads[i].status) << "collection " << i;
            EXPECT_DOUBLE_EQ(percent, c.reads[i].status == 0 ? c.reads[i].percent : -7) << "collection " << i;
        }
    }
}

TEST(CpuLoadTest, Collect_failsWithoutACounterOrAReadableAggregateLine) {
    CpuQuery noCounter([](std::string* text) {
        *text = Stat("1 1 1 1 0 0 0 0 0 0");
        return true;
    });
    EXPECT_EQ(noCounter.Collect(), platform::kCpuStatusNoData);

    const struct {
        const char* name;
        bool readable;
        std::string text;
    } bad[] = {
        {"unreadable", false, ""},
        {"empty", true, ""},
        {"per-processor lines only", true, "cpu0 1 2 3 4\ncpu1 1 2 3 4\n"},
        {"three fields", true, "cpu 1 2 3\n"},
        {"not numbers", true, "cpu a b c d\n"},
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(b.name);
        int call = 0;
        CpuQuery query([&](std::string* text) {
            // A good reading before and after the bad one: the bad one leaves the counter alone.
            const int n = call++;
            *text = n == 1 ? b.text : Stat(n == 0 ? "10 0 10 80 0 0 0 0 0 0" : "30 0 10 100 0 0 0 0 0 0");
            return n == 1 ? b.readable : true;
        });
        CpuCounter* counter = nullptr;
        ASSERT_EQ(query.AddProcessorTimeCounter(&counter), 0);
        ASSERT_EQ(query.Collect(), 0);
        EXPECT_EQ(query.Collect(), platform::kCpuStatusNoData);
        double percent = 0;
        EXPECT_EQ(counter->FormattedValue(&percent), platform::kCpuStatusInvalidData);
        ASSERT_EQ(query.Collect(), 0);
        EXPECT_EQ(counter->FormattedValue(&percent), 0);
        EXPECT_DOUBLE_EQ(percent, 50);
    }
}

TEST(CpuLoadTest, ThisMachine_hasAReadableAggregateLine) {
    std::string text;
    ASSERT_TRUE(platform::ReadProcStat(&text));
    platform::CpuTimes times;
    ASSERT_TRUE(platform::ParseProcStatCpu(text, &times));
    EXPECT_GT(times.busy + times.idle, 0u);
}

}  // namespace
