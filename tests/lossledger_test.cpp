// The ledger of lost records: every road a record takes through the upload paths against every
// state of the store ends uploaded, stored or counted once under its cause; the report takes
// what it reports; a write that waits for a lock when the agent begins leaving is kept.
#include "trevassel/lossledger.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "support/stats.h"
#include "support/storelock.h"
#include "support/storeservice.h"
#include "support/testutil.h"
#include "tools/standinservice.h"
#include "trevassel/localstore.h"
#include "trevassel/logrecord.h"
#include "trevassel/strategycenter.h"
#include "trevassel/uploadtask.h"

namespace {

using Cause = LossLedger::Cause;
using standin::Mode;
using testutil::TakeCounts;

class lossledger : public testutil::StoreServiceTest {
protected:
    lossledger() : StoreServiceTest("lossledger_test.") {}

    void SetUp() override {
        StoreServiceTest::SetUp();
        // A lock another program holds fails a write after 300 ms instead of 5 s.
        CloseLocalStore();
        ASSERT_EQ(OpenLocalStore(StorePath(), kBusyMs), 0);
        g_lossLedger.Reset();
    }
    void TearDown() override {
        g_lossLedger.Reset();
        StoreServiceTest::TearDown();
    }

    std::string StorePath() const { return m_dir + "/store.db"; }

    std::size_t StoredCount() {
        std::vector<RedoLogRow> rows;
        EXPECT_EQ(SelectRedoLogs("", rows), 0);
        return rows.size();
    }

    static constexpr int kBusyMs = 300;
};

std::shared_ptr<Log> MakeRecord(const std::string& type, const std::string& marker, std::size_t padding = 0) {
    auto record = std::make_shared<vantrel::GeneralLog>("testAppId", type);
    record->AddEntry("marker", marker);
    // Large enough to need pages of its own, so a store without room refuses it.
    if (padding > 0) record->AddEntry("padding", std::string(padding, 'p'));
    return record;
}

// {post answered, post fails, window closed, queue full} x {store free, locked, full, not
// open, type not storable}: each record is uploaded, stored, or in exactly one line of the
// report, which names its cause, with SQLite's own text where the store refused it.
TEST_F(lossledger, everyRoadAndStoreState_uploadedStoredOrCountedOnce) {
    Control("\"rules\":[{\"logtype\":\"unstorable_open\",\"storage\":0,\"send_time\":[\"00:00-23:59\"]},"
            "{\"logtype\":\"unstorable_closed\",\"storage\":0},{\"logtype\":\"storable_closed\"}]");
    g_strategyCenter.UpdateSendWindows(600);  // rules without windows: closed now

    enum class Road { Answered, PostFails, WindowClosed, QueueFull };
    enum class Store { Free, Locked, Full, NotOpen, TypeNotStorable };
    struct RoadCase {
        Road road;
        const char* name;
        const char* lost;  // what the report says happened to a record that cannot be stored
    };
    const RoadCase roads[] = {
        {Road::Answered, "answered", ""},
        {Road::PostFails, "post fails", "failed to upload"},
        {Road::WindowClosed, "window closed", "were held back from upload"},
        {Road::QueueFull, "queue full", "found no room in the upload queue"},
    };
    const std::pair<Store, const char*> stores[] = {{Store::Free, "free"},
                                                    {Store::Locked, "locked"},
                                                    {Store::Full, "full"},
                                                    {Store::NotOpen, "not open"},
                                                    {Store::TypeNotStorable, "type not storable"}};
    int n = 0;
    for (const RoadCase& r : roads) {
        for (const auto& [store, storeName] : stores) {
            SCOPED_TRACE(std::string(r.name) + " x " + storeName);
            const bool closedWindow = r.road == Road::WindowClosed;
            const std::string type = store == Store::TypeNotStorable ? (closedWindow ? "unstorable_closed" : "unstorable_open")
                                                                     : (closedWindow ? "storable_closed" : "storable_open");
            auto record = MakeRecord(type, "cell-" + std::to_string(n++), store == Store::Full ? 64 * 1024 : 0);
            m_service.SetMode(r.road == Road::PostFails ? Mode::Status500 : Mode::Ok);

            std::optional<testutil::StoreLock> other;
            if (store == Store::Locked) {
                other.emplace(StorePath());
                ASSERT_TRUE(other->held());
            } else if (store == Store::Full) {
                // The limit cannot go below the store's size: no page can be added.
                ASSERT_EQ(ExecSql("PRAGMA max_page_count = 1"), 0);
            } else if (store == Store::NotOpen) {
                CloseLocalStore();
            }

            const std::size_t uploadsBefore = m_service.uploadCount();
            if (r.road == Road::QueueFull) {
                // Without a pool PostLog takes the road of a full queue: straight to the store.
                EXPECT_EQ(PostLog(record), -1);
            } else {
                UploadLog(record);
            }
            const std::size_t uploaded = m_service.uploadCount() - uploadsBefore;

            if (store == Store::Locked) {
                other->Release();
            } else if (store == Store::Full) {
                ASSERT_EQ(ExecSql("PRAGMA max_page_count = 1073741823"), 0);
            } else if (store == Store::NotOpen) {
                ASSERT_EQ(OpenLocalStore(StorePath(), kBusyMs), 0);
            }
            const std::size_t stored = StoredCount();
            ASSERT_EQ(ExecSql("delete from redo_log"), 0);
            TakeCounts();

            std::string expected;
            if (r.road != Road::Answered) {
                switch (store) {
                    case Store::Free: break;
                    case Store::Locked: expected = "1 records could not be written to the store (database is locked)"; break;
                    case Store::Full: expected = "1 records could not be written to the store (database or disk is full)"; break;
                    case Store::NotOpen:
                        expected = std::string("1 records that cannot be stored (the store is not open) ") + r.lost;
                        break;
                    case Store::TypeNotStorable:
                        expected = std::string("1 records that cannot be stored (their type is not stored) ") + r.lost;
                        break;
                }
            }
            const std::vector<std::string> report = g_lossLedger.TakeReport();
            EXPECT_EQ(uploaded, r.road == Road::Answered || r.road == Road::PostFails ? 1u : 0u);
            EXPECT_EQ(stored, r.road != Road::Answered && store == Store::Free ? 1u : 0u);
            if (expected.empty()) {
                EXPECT_TRUE(report.empty()) << report.front();
            } else {
                EXPECT_EQ(report, std::vector<std::string>{expected + " and are lost"});
            }
        }
    }
}

// The report takes what it reports: a loss is in one report only, whatever comes after it. Its
// lines come in a fixed order of causes, and begin with "stop: " once a stop was asked for.
TEST_F(lossledger, report_takesWhatItReportsInCauseOrder) {
    g_lossLedger.Count(Cause::NotWritten, "database is locked", 2);
    g_lossLedger.Count(Cause::PostFailed, "their type is not stored");
    g_lossLedger.Count(Cause::NotWritten, "database is locked");
    EXPECT_EQ(g_lossLedger.Unreported(Cause::NotWritten), 3u);
    EXPECT_EQ(g_lossLedger.TakeReport(),
              (std::vector<std::string>{"1 records that cannot be stored (their type is not stored) failed to upload and are lost",
                                        "3 records could not be written to the store (database is locked) and are lost"}));
    EXPECT_TRUE(g_lossLedger.TakeReport().empty());
    EXPECT_EQ(g_lossLedger.Unreported(Cause::NotWritten), 0u);

    g_lossLedger.NoteStopAsked();
    g_lossLedger.Count(Cause::NotSentInTime, "the store is not open");
    g_lossLedger.Count(Cause::NotQueued, "the store is not open");
    g_lossLedger.Count(Cause::HeldBack, "the store is not open");
    EXPECT_EQ(g_lossLedger.TakeReport(),
              (std::vector<std::string>{
                  "stop: 1 records that cannot be stored (the store is not open) were not sent in time and are lost",
                  "stop: 1 records that cannot be stored (the store is not open) were held back from upload and are lost",
                  "stop: 1 records that cannot be stored (the store is not open) found no room in the upload queue and are "
                  "lost"}));
}

// Another program holds the store's write lock while a failed upload's record waits for it,
// and the agent begins leaving meanwhile: the wait ends at once and the record is kept for the
// last transaction, which writes it once the lock is gone. Nothing is counted as lost.
TEST_F(lossledger, writeWaitingWhenTheAgentLeaves_isKeptAndWrittenAtTheEnd) {
    CloseLocalStore();
    ASSERT_EQ(OpenLocalStore(StorePath(), 50000), 0);
    m_service.SetMode(Mode::Status500);
    testutil::StoreLock other(StorePath());
    ASSERT_TRUE(other.held());

    static std::atomic<bool> waiting;
    waiting = false;
    auto upload = std::async(std::launch::async, [] {
        // Tells the test once the write has met the lock and waits.
        SetStoreWaitCheck([] {
            waiting = true;
            return false;
        });
        UploadLog(MakeRecord("storable", "waited"));
    });
    ASSERT_TRUE(testutil::WaitFor([] { return waiting.load(); }));
    g_lossLedger.BeginLeaving();
    // Far inside the store's 50-s wait: the write gave up because the agent leaves.
    EXPECT_EQ(upload.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_TRUE(g_lossLedger.KeepingInMemory());
    other.Release();
    upload.get();

    std::string deleteError;
    EXPECT_TRUE(StoreWhatIsLeft({}, StoreGeneration(), std::chrono::steady_clock::now() + std::chrono::seconds(5),
                                &deleteError)
                    .empty());
    EXPECT_EQ(StoredCount(), 1u);
    EXPECT_TRUE(g_lossLedger.TakeReport().empty());
    TakeCounts();
}

}  // namespace
