// The upload job, its store fallback, the health breaker and the upload pool's guard, against
// an in-process stand-in log service on 127.0.0.1 and a store in a temporary folder.
#include "trevassel/uploadtask.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/timerqueue.h"
#include "support/stats.h"
#include "support/storeservice.h"
#include "support/testutil.h"
#include "tools/standinservice.h"
#include "trevassel/localstore.h"
#include "trevassel/logrecord.h"
#include "trevassel/lossledger.h"
#include "trevassel/statisticcenter.h"
#include "trevassel/strategycenter.h"
#include "trevassel/threadpool.h"

namespace {

using standin::Mode;
using testutil::Counts;
using testutil::TakeCounts;
using testutil::WaitFor;

std::shared_ptr<Log> MakeRecord(const std::string& type, const std::string& marker) {
    auto record = std::make_shared<vantrel::GeneralLog>("testAppId", type);
    record->AddEntry("marker", marker);
    record->AddEntry("time", "1700000000000");
    return record;
}

std::string Bytes(const std::shared_ptr<Log>& record) { return record->SerializeToString(); }

class uploadtask : public testutil::StoreServiceTest {
protected:
    uploadtask() : StoreServiceTest("uploadtask_test.") {}
    void TearDown() override {
        DestroyUploadPool();
        StoreServiceTest::TearDown();
    }

    std::vector<RedoLogRow> Stored() {
        std::vector<RedoLogRow> all;
        for (;;) {
            std::vector<RedoLogRow> rows;
            EXPECT_EQ(SelectRedoLogs("", rows), 0);
            if (rows.empty()) return all;
            std::vector<std::int64_t> ids;
            for (const RedoLogRow& r : rows) {
                ids.push_back(r.id);
                all.push_back(r);
            }
            // Read destructively so batches of more than 20 come back whole.
            DeleteRedoLogs(ids);
        }
    }
};

TEST_F(uploadtask, OnHealthTimer_transitionTable) {
    struct Case {
        std::int32_t state;
        int successes;
        int failures;
        std::int32_t next;
    };
    const Case cases[] = {
        {0, 0, 0, 0}, {0, 5, 0, 0}, {0, 1, 1, 0},  // empty, all good, exactly 50 %: good
        {0, 1, 2, 1}, {0, 0, 1, 1},                // 33 % and 0 %: probe
        {1, 0, 1, 2}, {1, 1, 2, 2},                // a failed probe period suspends
        {1, 1, 0, 0}, {1, 0, 0, 0}, {1, 1, 1, 0},  // a good or empty probe period resumes
        {2, 0, 0, 1}, {2, 0, 4, 1}, {2, 3, 0, 1},  // suspended always probes next
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.state) + " S=" + std::to_string(c.successes) + " F=" + std::to_string(c.failures));
        g_uploadState = c.state;
        g_probeToken = 0;
        for (int i = 0; i < c.successes; ++i) g_statisticCenter->AddHttpResult(0);
        for (int i = 0; i < c.failures; ++i) g_statisticCenter->AddHttpResult(-1);
        OnHealthTimer();
        EXPECT_EQ(g_uploadState.load(), c.next);
        EXPECT_EQ(g_probeToken.load(), c.next == 1 ? 1 : 0) << "the token is granted exactly on entering 1";
        const Counts left = TakeCounts();
        EXPECT_EQ(left.successes + left.failures, 0) << "the period's counts are taken";
        EXPECT_EQ(NextUploadState(c.state, c.successes, c.failures), c.next);
    }
}

// Gate order: suspended stores; a closed window stores (and keeps the token); probing lets
// exactly one record through. No gate counts a failure.
TEST_F(uploadtask, UploadLog_gateOrder) {
    Control("\"rules\":[{\"logtype\":\"gate_closed\"},{\"logtype\":\"gate_open\",\"send_time\":[\"00:00-23:59\"]}]");
    g_strategyCenter.UpdateSendWindows(600);  // rules without windows may not be sent now

    struct Step {
        std::int32_t state;
        int token;
        std::string type;
        bool posted;
        int tokenAfter;
    };
    const Step steps[] = {
        {2, 1, "gate_open", false, 1},    // suspended: stored, token untouched
        {0, 0, "gate_closed", false, 0},  // window closed: stored
        {1, 1, "gate_closed", false, 1},  // window checked before the token: token kept
        {1, 1, "gate_open", true, 0},     // the probe
        {1, 0, "gate_open", false, 0},    // a second record in the same period is stored
        {1, 0, "untyped_rule_free", false, 0},
        {0, 0, "untyped_rule_free", true, 0},  // normal: no token needed
    };
    int n = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE("step " + std::to_string(n));
        g_uploadState = s.state;
        g_probeToken = s.token;
        auto record = MakeRecord(s.type, "gate-" + std::to_string(n++));
        const std::size_t before = m_service.uploadCount();
        UploadLog(record);
        EXPECT_EQ(m_service.uploadCount() - before, s.posted ? 1u : 0u);
        EXPECT_EQ(g_probeToken.load(), s.tokenAfter);
        const std::vector<RedoLogRow> stored = Stored();
        if (s.posted) {
            EXPECT_TRUE(stored.empty());
            EXPECT_EQ(m_service.uploads().back().body, Bytes(record));
        } else {
            ASSERT_EQ(stored.size(), 1u);
            EXPECT_EQ(stored[0].data, Bytes(record));
            EXPECT_EQ(stored[0].log_type, s.type);
        }
        const Counts counts = TakeCounts();
        EXPECT_EQ(counts.failures, 0);
        EXPECT_EQ(counts.successes, s.posted ? 1 : 0);
    }
}

// Only 200 with a complete UpLogResponse carrying "000000" is a delivery; everything else keeps
// the record exactly once and counts one failure.
TEST_F(uploadtask, UploadLog_successTable) {
    struct Case {
        Mode mode;
        bool delivered;
    };
    const Case cases[] = {
        {Mode::Ok, true},         {Mode::Empty, false},     {Mode::OtherRetCode, false},
        {Mode::NoRetCode, false}, {Mode::Garbage, false},   {Mode::Status404, false},
        {Mode::Status500, false}, {Mode::Refuse, false},    {Mode::Slow, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(standin::ModeName(c.mode));
        // "Slower than the time-out": the test's time-out is 1 s, the service answers after 2.5 s.
        m_service.SetMode(c.mode, 2500);
        auto record = MakeRecord("success_table", std::string("mode-") + standin::ModeName(c.mode));
        UploadLog(record, 1);
        const std::vector<RedoLogRow> stored = Stored();
        const Counts counts = TakeCounts();
        if (c.delivered) {
            EXPECT_TRUE(stored.empty());
            EXPECT_EQ(counts.successes, 1);
            EXPECT_EQ(counts.failures, 0);
            const standin::Upload last = m_service.uploads().back();
            EXPECT_EQ(last.body, Bytes(record));
            EXPECT_EQ(last.contentType, "application/protobuf");
        } else {
            ASSERT_EQ(stored.size(), 1u);
            EXPECT_EQ(stored[0].data, Bytes(record));
            EXPECT_EQ(counts.successes, 0);
            EXPECT_EQ(counts.failures, 1);
        }
    }
    m_service.SetMode(Mode::Ok);
}

TEST_F(uploadtask, UploadLog_typeWithoutStorageIsCountedAndDropped) {
    Control("\"rules\":[{\"logtype\":\"no_storage\",\"storage\":0}]");
    m_service.SetMode(Mode::Status500);
    UploadLog(MakeRecord("no_storage", "dropped"));
    EXPECT_TRUE(Stored().empty());
    EXPECT_EQ(TakeCounts().failures, 1);
    EXPECT_EQ(SaveLocal("no_storage", "x", 1), -1);
    EXPECT_EQ(SaveLocal("any_other", "x", 1), 0);
}

TEST_F(uploadtask, PostLog_withoutPoolStoresTheRecord) {
    auto record = MakeRecord("no_pool", "r1");
    EXPECT_EQ(PostLog(record), -1);
    const std::vector<RedoLogRow> stored = Stored();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].data, Bytes(record));
    EXPECT_EQ(stored[0].log_type, "no_pool");
    EXPECT_EQ(m_service.uploadCount(), 0u);
}

// queue_size N: a post while N jobs wait is still queued; the next one is stored.
TEST_F(uploadtask, PostLog_queueLimit) {
    Control("\"queue_size\":3");
    CreateUploadPool();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> blocking{false};
    // Keep the worker busy so posted jobs wait in the queue.
    g_uploadThreadPool->enqueue([released, &blocking] {
        blocking = true;
        released.wait();
    });
    ASSERT_TRUE(WaitFor([&] { return blocking.load(); }));

    std::vector<std::shared_ptr<Log>> records;
    std::vector<int> results;
    for (int i = 0; i < 5; ++i) {
        records.push_back(MakeRecord("queue_limit", "q" + std::to_string(i)));
        results.push_back(PostLog(records.back()));
    }
    // Waiting before each post: 0, 1, 2, 3 (not above 3: queued), then 4 (stored).
    EXPECT_EQ(results, (std::vector<int>{0, 0, 0, 0, -1}));
    release.set_value();
    ASSERT_TRUE(DrainUploadPool(20000));
    ASSERT_EQ(m_service.uploadCount(), 4u);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(m_service.uploads()[i].body, Bytes(records[i]));
    const std::vector<RedoLogRow> stored = Stored();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].data, Bytes(records[4]));
}

// A pool that refuses the job (stopping) must not lose the record.
TEST_F(uploadtask, PostLog_enqueueFailureStoresTheRecord) {
    auto* pool = new ThreadPool(1);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> blocking{false};
    pool->enqueue([released, &blocking] {
        blocking = true;
        released.wait();
    });
    ASSERT_TRUE(WaitFor([&] { return blocking.load(); }));
    // The destructor stops the pool, then waits for the blocked worker.
    std::thread destroyer([pool] { delete pool; });
    ASSERT_TRUE(WaitFor([&] {
        try {
            pool->enqueue([] {});
            return false;
        } catch (const std::runtime_error&) {
            return true;
        }
    }));
    g_uploadThreadPool = pool;
    auto record = MakeRecord("enqueue_fails", "kept");
    EXPECT_EQ(PostLog(record), -1);
    g_uploadThreadPool = nullptr;
    release.set_value();
    destroyer.join();
    const std::vector<RedoLogRow> stored = Stored();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].data, Bytes(record));
    EXPECT_EQ(UploadPoolPending(), 0u);
}

// Posters racing the pool's destruction: every record is delivered or stored, none twice.
TEST_F(uploadtask, PostLog_racingPoolDestructionLosesNothing) {
    Control("\"queue_size\":100000");
    CreateUploadPool();
    constexpr int kThreads = 4;
    constexpr int kPerThread = 150;
    std::atomic<int> posted{0};
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
        posters.emplace_back([t, &posted] {
            for (int i = 0; i < kPerThread; ++i) {
                PostLog(MakeRecord("race", "t" + std::to_string(t) + "-" + std::to_string(i)));
                ++posted;
            }
        });
    }
    ASSERT_TRUE(WaitFor([&] { return posted.load() > kThreads * kPerThread / 3; }));
    DestroyUploadPool();
    for (std::thread& p : posters) p.join();

    std::multiset<std::string> seen;
    for (const standin::Upload& u : m_service.uploads()) seen.insert(u.body);
    for (const RedoLogRow& r : Stored()) seen.insert(r.data);
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kPerThread; ++i) {
            const std::string bytes = Bytes(MakeRecord("race", "t" + std::to_string(t) + "-" + std::to_string(i)));
            EXPECT_EQ(seen.count(bytes), 1u) << "t" << t << "-" << i;
        }
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kPerThread));
}

// Shutdown with a hung log service: while the health timer keeps running, the breaker trips
// and the queued records are stored instead of each waiting out the time-out.
TEST_F(uploadtask, DrainUploadPool_hungServiceTripsBreakerAndStoresTheRest) {
    constexpr int kRecords = 40;
    constexpr long kTimeoutSeconds = 1;
    m_service.SetMode(Mode::Hang);
    CreateUploadPool(kTimeoutSeconds);
    TimerQueue timers;
    std::atomic<int> maxState{0};
    timers.CreateTimer(
        [&maxState] {
            OnHealthTimer();
            if (g_uploadState.load() > maxState.load()) maxState = g_uploadState.load();
        },
        0, kTimeoutSeconds * 1000);
    std::vector<std::shared_ptr<Log>> records;
    for (int i = 0; i < kRecords; ++i) {
        records.push_back(MakeRecord("hung", "h" + std::to_string(i)));
        ASSERT_EQ(PostLog(records.back()), 0);
    }
    // Without the breaker this takes kRecords time-outs (40 s); with it, a few periods.
    EXPECT_TRUE(DrainUploadPool(25000));
    EXPECT_EQ(maxState.load(), 2);
    DestroyUploadPool();
    m_service.SetMode(Mode::Ok);
    std::multiset<std::string> stored;
    for (const RedoLogRow& r : Stored()) stored.insert(r.data);
    for (const auto& r : records) EXPECT_EQ(stored.count(Bytes(r)), 1u);
}

// The stop's gate (the last test of the program: the stop is never undone). A record the
// gate would store goes to the store when it can be kept there; when it cannot (its rule, or a
// closed store) it is posted while a post may start, whatever the breaker says, and only
// counted once that time is over. A closed send window still holds a record back.
TEST_F(uploadtask, UploadLog_stoppingPostsWhatCannotBeStoredWhileThereIsTime) {
    Control("\"rules\":[{\"logtype\":\"no_store\",\"storage\":0,\"send_time\":[\"00:00-23:59\"]},"
            "{\"logtype\":\"no_store_closed\",\"storage\":0}]");
    g_strategyCenter.UpdateSendWindows(600);
    const auto later = std::chrono::steady_clock::now() + std::chrono::hours(1);
    PostWhatCannotBeStored(later);
    StoreUploadsFromNowOn();

    struct Step {
        std::int32_t state;
        std::string type;
        bool posted;
        bool stored;
    };
    const Step steps[] = {
        {0, "untyped_rule_free", false, true},  // kept for the next run, not posted
        {0, "no_store", true, false},           // storing would drop it: posted
        {2, "no_store", true, false},           // also while the breaker is suspended
        {0, "no_store_closed", false, false},   // its window is closed: held back, counted as lost
    };
    int n = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE("step " + std::to_string(n));
        g_uploadState = s.state;
        const std::size_t before = m_service.uploadCount();
        UploadLog(MakeRecord(s.type, "stopping-" + std::to_string(n++)));
        EXPECT_EQ(m_service.uploadCount() - before, s.posted ? 1u : 0u);
        EXPECT_EQ(Stored().size(), s.stored ? 1u : 0u);
    }
    EXPECT_EQ(g_lossLedger.Unreported(LossLedger::Cause::NotSentInTime), 0u);

    // Past the last moment a post may start: counted, neither posted nor waited for.
    PostWhatCannotBeStored(std::chrono::steady_clock::now() - std::chrono::seconds(1));
    g_uploadState = 0;
    const std::size_t before = m_service.uploadCount();
    UploadLog(MakeRecord("no_store", "too-late"));
    EXPECT_EQ(m_service.uploadCount(), before);
    EXPECT_EQ(g_lossLedger.Unreported(LossLedger::Cause::NotSentInTime), 1u);
    TakeCounts();
}

}  // namespace
