// The re-upload loop against an in-process stand-in log service and a store in a temporary
// folder.
#include "trevassel/redolog.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/stats.h"
#include "support/storeservice.h"
#include "tools/standinservice.h"
#include "trevassel/localstore.h"
#include "trevassel/statisticcenter.h"
#include "trevassel/strategycenter.h"
#include "trevassel/uploadtask.h"

namespace {

using standin::Mode;
using testutil::Counts;
using testutil::TakeCounts;

// Marks the rows the stand-in must refuse with 500.
const char kFailMarker[] = "#FAIL#";

class redolog : public testutil::StoreServiceTest {
protected:
    redolog() : StoreServiceTest("redolog_test.") {}
    void SetUp() override {
        StoreServiceTest::SetUp();
        m_service.SetRejectMarker(kFailMarker);
    }

    // Stores one row; failing rows carry the marker the stand-in refuses.
    std::string Add(const std::string& type, bool failing = false) {
        std::string data = type + "-row-" + std::to_string(m_next++) + (failing ? kFailMarker : "");
        EXPECT_EQ(InsertRedoLog(type, data.data(), static_cast<int>(data.size())), 0);
        return data;
    }

    // (type, data) of every stored row, lowest id first.
    std::vector<std::pair<std::string, std::string>> Rows() {
        std::vector<std::pair<std::string, std::string>> out;
        sqlite3_stmt* stmt = nullptr;
        std::lock_guard<std::mutex> lock(g_dbMutex);
        sqlite3_prepare_v2(g_db, "select log_type, data from redo_log order by id", -1, &stmt, nullptr);
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)),
                             std::string(static_cast<const char*>(sqlite3_column_blob(stmt, 1)),
                                         static_cast<size_t>(sqlite3_column_bytes(stmt, 1))));
        }
        sqlite3_finalize(stmt);
        return out;
    }

    std::vector<std::string> Accepted() {
        std::vector<std::string> out;
        for (const standin::Upload& u : m_service.uploads()) {
            if (u.accepted) out.push_back(u.body);
        }
        return out;
    }

    int m_next = 0;
};

TEST_F(redolog, ProcessRedoLog_emptyStoreMakesNoRequest) {
    ProcessRedoLog();
    EXPECT_EQ(m_service.uploadCount(), 0u);
}

// Twenty per run, lowest ids first, each sent byte for byte once and then deleted.
TEST_F(redolog, ProcessRedoLog_sendsBatchesInOrderAndDeletesThem) {
    std::vector<std::string> rows;
    for (int i = 0; i < 25; ++i) rows.push_back(Add(i % 3 ? "redo_a" : "redo_b"));
    ProcessRedoLog();
    EXPECT_EQ(Accepted(), std::vector<std::string>(rows.begin(), rows.begin() + 20));
    ASSERT_EQ(Rows().size(), 5u);
    EXPECT_EQ(Rows().front().second, rows[20]);
    EXPECT_EQ(TakeCounts().successes, 20);
    ProcessRedoLog();
    EXPECT_EQ(Accepted(), rows);
    EXPECT_TRUE(Rows().empty());
    for (const standin::Upload& u : m_service.uploads()) EXPECT_EQ(u.contentType, "application/protobuf");
}

// The trim runs only when more than 70 % of the batch was not sent, and then cuts every type
// down to its storage size, oldest rows first.
TEST_F(redolog, ProcessRedoLog_trimThreshold) {
    Control("\"rules\":[{\"logtype\":\"limited\",\"storage_size\":1},{\"logtype\":\"none_kept\",\"storage_size\":0}]");
    struct Case {
        int rows;
        int failing;
        bool trims;
    };
    const Case cases[] = {{20, 15, true}, {20, 14, false}, {3, 2, false}, {3, 3, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.failing) + " of " + std::to_string(c.rows) + " fail");
        ASSERT_EQ(ExecSql("delete from redo_log"), 0);
        std::vector<std::string> limited;
        for (int i = 0; i < c.failing; ++i) limited.push_back(Add("limited", true));
        for (int i = c.failing; i < c.rows; ++i) Add("sendable");
        // Behind a full batch: a type with storage_size 0 and one more limited row, which the
        // trim reaches although the batch did not.
        std::string zero;
        if (c.rows == 20) {
            zero = Add("none_kept", true);
            limited.push_back(Add("limited", true));
        }

        TakeCounts();
        ProcessRedoLog();
        EXPECT_EQ(TakeCounts().failures, c.failing);

        std::vector<std::pair<std::string, std::string>> expected;
        if (c.trims) {
            expected.emplace_back("limited", limited.back());
        } else {
            for (int i = 0; i < c.failing; ++i) expected.emplace_back("limited", limited[i]);
            if (!zero.empty()) {
                expected.emplace_back("none_kept", zero);
                expected.emplace_back("limited", limited.back());
            }
        }
        EXPECT_EQ(Rows(), expected);
    }
}

TEST_F(redolog, ProcessRedoLog_typeWithoutRuleIsTrimmedTo300) {
    m_service.SetMode(Mode::Status500);
    std::vector<std::string> rows;
    for (int i = 0; i < 305; ++i) rows.push_back(Add("no_rule_type"));
    ProcessRedoLog();
    const auto left = Rows();
    ASSERT_EQ(left.size(), 300u);
    EXPECT_EQ(left.front().second, rows[5]);
    EXPECT_EQ(left.back().second, rows[304]);
}

// Suspended: no request at all, nothing counted, every row counts as not sent (so the trim runs).
TEST_F(redolog, ProcessRedoLog_suspendedSendsNothingAndTrims) {
    Control("\"rules\":[{\"logtype\":\"suspended_type\",\"storage_size\":2}]");
    std::vector<std::string> rows;
    for (int i = 0; i < 4; ++i) rows.push_back(Add("suspended_type"));
    g_uploadState = 2;
    ProcessRedoLog();
    EXPECT_EQ(m_service.uploadCount(), 0u);
    const Counts counts = TakeCounts();
    EXPECT_EQ(counts.successes + counts.failures, 0);
    const auto left = Rows();
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0].second, rows[2]);
    EXPECT_EQ(left[1].second, rows[3]);
}

// Rows whose send window is closed neither go out nor stand in front of rows that may: with 30
// of them at the head of the store, the sendable rows behind are still sent, nothing is
// trimmed away, and the closed type is only held to its own storage size.
TEST_F(redolog, ProcessRedoLog_closedWindowRowsDoNotBlockTheHead) {
    Control("\"rules\":[{\"logtype\":\"closed_big\"},{\"logtype\":\"closed_small\",\"storage_size\":10},"
            "{\"logtype\":\"open_type\",\"send_time\":[\"00:00-23:59\"],\"storage_size\":1}]");
    g_strategyCenter.UpdateSendWindows(600);  // rules without a window are closed now
    std::vector<std::string> closedBig;
    std::vector<std::string> closedSmall;
    for (int i = 0; i < 30; ++i) closedBig.push_back(Add("closed_big"));
    for (int i = 0; i < 30; ++i) closedSmall.push_back(Add("closed_small"));
    std::vector<std::string> open;
    for (int i = 0; i < 5; ++i) open.push_back(Add(i % 2 ? "open_type" : "rule_free_type"));

    ProcessRedoLog();
    EXPECT_EQ(Accepted(), open);
    std::vector<std::pair<std::string, std::string>> expected;
    for (const std::string& d : closedBig) expected.emplace_back("closed_big", d);
    for (std::size_t i = 20; i < closedSmall.size(); ++i) expected.emplace_back("closed_small", closedSmall[i]);
    EXPECT_EQ(Rows(), expected);

    // Once the window opens, the held rows go out too.
    Control("\"rules\":[{\"logtype\":\"closed_big\"},{\"logtype\":\"closed_small\",\"storage_size\":10}]");
    for (int run = 0; run < 3; ++run) ProcessRedoLog();
    EXPECT_TRUE(Rows().empty());
    EXPECT_EQ(Accepted().size(), open.size() + closedBig.size() + 10);
}

// Refuses the count() function, so the per-type count fails while plain selects work.
int DenyCount(void*, int action, const char*, const char* function, const char*, const char*) {
    return action == SQLITE_FUNCTION && function != nullptr && std::string(function) == "count" ? SQLITE_DENY
                                                                                                 : SQLITE_OK;
}

// A count that fails may cost the trim, never the batch: the stored rows still go out.
TEST_F(redolog, ProcessRedoLog_failedCountStillSendsTheBatch) {
    std::vector<std::string> rows;
    for (int i = 0; i < 5; ++i) rows.push_back(Add(i % 2 ? "redo_a" : "redo_b"));
    {
        std::lock_guard<std::mutex> lock(g_dbMutex);
        sqlite3_set_authorizer(g_db, DenyCount, nullptr);
    }
    std::vector<RedoTypeCount> counts;
    ASSERT_NE(CountRedoLogByType(counts), 0) << "the count was meant to fail";
    ProcessRedoLog();
    {
        std::lock_guard<std::mutex> lock(g_dbMutex);
        sqlite3_set_authorizer(g_db, nullptr, nullptr);
    }
    EXPECT_EQ(Accepted(), rows);
    EXPECT_TRUE(Rows().empty());
}

TEST_F(redolog, RedoUpload_resultTable) {
    struct Case {
        Mode mode;
        std::int32_t state;
        int result;
        bool requested;
    };
    const Case cases[] = {
        {Mode::Ok, 0, 0, true},         {Mode::Ok, 1, 0, true},  // probing needs no token here
        {Mode::Ok, 2, -1, false},       {Mode::Status500, 0, 1, true}, {Mode::Status404, 0, 1, true},
        {Mode::Empty, 0, 1, true},      {Mode::Garbage, 0, 1, true},   {Mode::OtherRetCode, 0, 1, true},
        {Mode::NoRetCode, 0, 1, true},  {Mode::Refuse, 0, 1, false},   {Mode::Slow, 0, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(standin::ModeName(c.mode)) + " state " + std::to_string(c.state));
        m_service.SetMode(c.mode, 2500);
        g_uploadState = c.state;
        g_probeToken = 0;
        const std::size_t before = m_service.uploadCount();
        const std::string body = std::string("redo-body-") + standin::ModeName(c.mode);
        EXPECT_EQ(RedoUpload("redo_type", body.data(), static_cast<int>(body.size()), 1), c.result);
        const Counts counts = TakeCounts();
        EXPECT_EQ(counts.successes, c.result == 0 ? 1 : 0);
        EXPECT_EQ(counts.failures, c.result == 1 ? 1 : 0);
        if (c.mode != Mode::Slow) {  // a slow answer is recorded only after the client gave up
            ASSERT_EQ(m_service.uploadCount() - before, c.requested ? 1u : 0u);
            if (c.requested) {
                EXPECT_EQ(m_service.uploads().back().body, body);
            }
        }
    }
    m_service.SetMode(Mode::Ok);
}

}  // namespace
