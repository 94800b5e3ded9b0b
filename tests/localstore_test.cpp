#include "trevassel/localstore.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/logcapture.h"
#include "support/testutil.h"

namespace {

// Writer half of the kill test: when this variable names a database, the program only
// inserts rows into it, printing each committed row number, until it is killed.
const char* const kWriterEnv = "TRV_STORE_KILL_WRITER_DB";

std::string WriterPayload(long i) { return "record-" + std::to_string(i) + std::string(200, 'x'); }

struct KillWriterMode {
    KillWriterMode() {
        const char* db = std::getenv(kWriterEnv);
        if (db == nullptr) return;
        if (OpenLocalStore(db) != 0) std::_Exit(3);
        for (long i = 1;; ++i) {
            const std::string payload = WriterPayload(i);
            if (InsertRedoLog("kill_type", payload.data(), static_cast<int>(payload.size())) != 0) std::_Exit(4);
            std::printf("%ld\n", i);
            std::fflush(stdout);
        }
    }
} g_killWriterMode;

// A second, independent connection for looking at the file the way another process would.
class RawDb {
public:
    explicit RawDb(const std::string& path) { sqlite3_open(path.c_str(), &m_db); }
    ~RawDb() { sqlite3_close(m_db); }
    sqlite3* get() const { return m_db; }
    std::vector<std::string> Column(const std::string& sql) const {
        std::vector<std::string> out;
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(m_db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) return {"prepare failed"};
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            const unsigned char* text = sqlite3_column_text(stmt, 0);
            out.push_back(text ? reinterpret_cast<const char*>(text) : "NULL");
        }
        sqlite3_finalize(stmt);
        return out;
    }

private:
    sqlite3* m_db = nullptr;
};

class localstore : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = testutil::MakeTempDir("localstore_test.");
        ASSERT_FALSE(m_dir.empty());
        m_path = m_dir + "/store.db";
        ASSERT_EQ(OpenLocalStore(m_path), 0);
    }
    void TearDown() override {
        CloseLocalStore();
        testutil::RemoveTree(m_dir);
    }

    std::int64_t Insert(const std::string& type, const std::string& data) {
        EXPECT_EQ(InsertRedoLog(type, data.data(), static_cast<int>(data.size())), 0);
        std::lock_guard<std::mutex> lock(g_dbMutex);
        return sqlite3_last_insert_rowid(g_db);
    }

    std::vector<std::int64_t> Ids(const std::vector<RedoLogRow>& rows) {
        std::vector<std::int64_t> ids;
        for (const RedoLogRow& r : rows) ids.push_back(r.id);
        return ids;
    }

    std::vector<std::int64_t> AllIds() {
        std::vector<std::int64_t> ids;
        RawDb raw(m_path);
        for (const std::string& id : raw.Column("select id from redo_log order by id")) ids.push_back(std::stoll(id));
        return ids;
    }

    std::string m_dir;
    std::string m_path;
};

TEST_F(localstore, Store_closedRefusesEveryOperation) {
    CloseLocalStore();
    std::vector<RedoLogRow> rows;
    std::vector<RedoTypeCount> counts;
    EXPECT_EQ(InsertRedoLog("t", "x", 1), -1);
    EXPECT_EQ(SelectRedoLogs("", rows), -1);
    EXPECT_EQ(SelectRedoLogs(std::vector<std::string>{"t"}, rows), -1);
    EXPECT_EQ(CountRedoLogByType(counts), -1);
    EXPECT_EQ(TrimRedoLog(1, "t"), -1);
    EXPECT_EQ(DeleteRedoLogs({1}), -1);
    EXPECT_EQ(ExecSql("select 1"), -1);
    EXPECT_EQ(CreateTables(), -1);
    EXPECT_TRUE(rows.empty());
    EXPECT_TRUE(counts.empty());
}

TEST_F(localstore, OpenLocalStore_failureLeavesStoreClosed) {
    CloseLocalStore();
    EXPECT_EQ(OpenLocalStore("/nonexistent-dir-for-store-test/sub/store.db"), -1);
    EXPECT_FALSE(g_dbOpen);
    EXPECT_EQ(InsertRedoLog("t", "x", 1), -1);
}

TEST_F(localstore, CreateTables_exactSchemaAndOwnerOnlyFile) {
    RawDb raw(m_path);
    EXPECT_THAT(raw.Column("select sql from sqlite_master where name = 'redo_log'"),
                ::testing::ElementsAre(std::string(kCreateRedoLogTableSql).substr(strlen("CREATE TABLE IF NOT EXISTS "))
                                           .insert(0, "CREATE TABLE ")));
    EXPECT_THAT(raw.Column("select sql from sqlite_master where name = 'strategy'"),
                ::testing::ElementsAre(std::string(kCreateStrategyTableSql).substr(strlen("CREATE TABLE IF NOT EXISTS "))
                                           .insert(0, "CREATE TABLE ")));
    auto perms = std::filesystem::status(m_path).permissions();
    EXPECT_EQ(perms & (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
              std::filesystem::perms::none);
    // Tables already there: creating them again succeeds.
    EXPECT_EQ(CreateTables(), 0);
}

TEST_F(localstore, InsertRedoLog_keepsTypeAndBytesAsBoundValues) {
    const std::string type = "it's \"quoted\"); drop table redo_log; --";
    const std::string data("\0\x01\xff" "bytes'\"", 10);
    Insert(type, data);
    std::vector<RedoLogRow> rows;
    ASSERT_EQ(SelectRedoLogs("", rows), 0);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].log_type, type);
    EXPECT_EQ(rows[0].data, data);

    RawDb raw(m_path);
    EXPECT_THAT(raw.Column("select typeof(data) || ',' || typeof(time) || ',' || typeof(data_id) || ',' || "
                           "typeof(`index`) from redo_log"),
                ::testing::ElementsAre("blob,null,null,null"));

    rows.clear();
    ASSERT_EQ(SelectRedoLogs(type, rows), 0);
    EXPECT_EQ(rows.size(), 1u);
    ASSERT_EQ(TrimRedoLog(1, type), 0);
    EXPECT_TRUE(AllIds().empty());
}

TEST_F(localstore, SelectRedoLogs_twentyLowestIdsInOrder) {
    std::vector<std::int64_t> inserted;
    for (int i = 0; i < 25; ++i) inserted.push_back(Insert(i % 2 ? "a" : "b", "row" + std::to_string(i)));
    std::vector<RedoLogRow> rows;
    ASSERT_EQ(SelectRedoLogs("", rows), 0);
    EXPECT_EQ(Ids(rows), std::vector<std::int64_t>(inserted.begin(), inserted.begin() + 20));
    EXPECT_EQ(rows[3].data, "row3");
    EXPECT_EQ(rows[3].log_type, "a");

    rows.clear();
    ASSERT_EQ(SelectRedoLogs("b", rows), 0);
    EXPECT_EQ(rows.size(), 13u);
    for (const RedoLogRow& r : rows) EXPECT_EQ(r.log_type, "b");
}

// Rows that can never be uploaded must not fill the batch in front of usable ones.
TEST_F(localstore, SelectRedoLogs_emptyRowsCannotBlockTheBatch) {
    for (int i = 0; i < 25; ++i) EXPECT_EQ(InsertRedoLog("a", nullptr, 0), 0);
    const std::int64_t good = Insert("a", "payload");
    std::vector<RedoLogRow> rows;
    ASSERT_EQ(SelectRedoLogs("", rows), 0);
    EXPECT_EQ(Ids(rows), std::vector<std::int64_t>{good});

    std::vector<RedoTypeCount> counts;
    ASSERT_EQ(CountRedoLogByType(counts), 0);
    ASSERT_EQ(counts.size(), 1u);
    EXPECT_EQ(counts[0].count, 26);
    ASSERT_EQ(TrimRedoLog(25, "a"), 0);
    EXPECT_EQ(AllIds(), std::vector<std::int64_t>{good});
}

TEST_F(localstore, SelectRedoLogs_byTypesTakesOnlyListedTypes) {
    const std::int64_t a1 = Insert("a", "1");
    Insert("b", "2");
    const std::int64_t q = Insert("q'uote", "3");
    const std::int64_t a2 = Insert("a", "4");
    std::vector<RedoLogRow> rows;
    ASSERT_EQ(SelectRedoLogs(std::vector<std::string>{"a", "q'uote"}, rows), 0);
    EXPECT_EQ(Ids(rows), (std::vector<std::int64_t>{a1, q, a2}));
    rows.clear();
    ASSERT_EQ(SelectRedoLogs(std::vector<std::string>{}, rows), 0);
    EXPECT_TRUE(rows.empty());
}

TEST_F(localstore, CountRedoLogByType_oneEntryPerType) {
    for (int i = 0; i < 3; ++i) Insert("a", "x");
    Insert("b", "x");
    std::vector<RedoTypeCount> counts;
    ASSERT_EQ(CountRedoLogByType(counts), 0);
    std::set<std::pair<std::string, int>> got;
    for (const RedoTypeCount& c : counts) got.insert({c.log_type, c.count});
    EXPECT_EQ(got, (std::set<std::pair<std::string, int>>{{"a", 3}, {"b", 1}}));
}

TEST_F(localstore, TrimRedoLog_deletesOldestRowsOfOneTypeOnly) {
    struct Case {
        int n;
        std::vector<int> keptA;  // indexes (0..4) of the "a" rows that remain
    };
    const std::vector<Case> cases = {{3, {3, 4}}, {1, {1, 2, 3, 4}}, {5, {}}, {9, {}}};
    for (const Case& c : cases) {
        SCOPED_TRACE("n=" + std::to_string(c.n));
        ASSERT_EQ(ExecSql("delete from redo_log"), 0);
        std::vector<std::int64_t> a;
        std::vector<std::int64_t> expected;
        const std::int64_t other1 = Insert("b", "x");
        for (int i = 0; i < 5; ++i) a.push_back(Insert("a", "x"));
        const std::int64_t other2 = Insert("b", "x");
        expected.push_back(other1);
        for (int k : c.keptA) expected.push_back(a[k]);
        expected.push_back(other2);
        ASSERT_EQ(TrimRedoLog(c.n, "a"), 0);
        EXPECT_EQ(AllIds(), expected);
    }
}

TEST_F(localstore, DeleteRedoLogs_ignoresMissingIdsAndIdsAreNeverReused) {
    const std::int64_t a = Insert("a", "x");
    const std::int64_t b = Insert("a", "y");
    const std::int64_t c = Insert("a", "z");
    ASSERT_EQ(DeleteRedoLogs({a, c, c + 100}), 0);
    EXPECT_EQ(AllIds(), std::vector<std::int64_t>{b});
    ASSERT_EQ(DeleteRedoLogs({b}), 0);
    EXPECT_GT(Insert("a", "w"), c);
}

TEST_F(localstore, InsertRedoLog_failureReturnsSqliteCode) {
    ASSERT_EQ(ExecSql("drop table redo_log"), 0);
    EXPECT_NE(InsertRedoLog("a", "x", 1), 0);
    EXPECT_NE(ExecSql("this is not sql"), 0);
}

// The insert statement is kept between inserts; a schema change made by another connection
// must neither lose a row nor log a failure, and a dropped table still fails as before.
TEST_F(localstore, InsertRedoLog_keptStatementFollowsSchemaChanges) {
    testutil::CaptureAppender* capture = testutil::CaptureAllLines();
    capture->Clear();
    Insert("a", "1");
    RawDb raw(m_path);
    ASSERT_EQ(sqlite3_exec(raw.get(), "create table other (x int)", nullptr, nullptr, nullptr), SQLITE_OK);
    Insert("a", "2");
    EXPECT_EQ(AllIds().size(), 2u);
    EXPECT_EQ(capture->Text(), "");

    ASSERT_EQ(sqlite3_exec(raw.get(), "drop table redo_log", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(InsertRedoLog("a", "3", 1), SQLITE_ERROR);
    EXPECT_EQ(capture->Text(), "insert log error code [ 1 ]no such table: redo_log\n");
}

// Another process holding the write lock makes an insert wait, not fail.
TEST_F(localstore, InsertRedoLog_busyDatabaseWaitsInsteadOfLosingRow) {
    RawDb other(m_path);
    ASSERT_EQ(sqlite3_exec(other.get(), "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    int rc = -100;
    std::thread writer([&] { rc = InsertRedoLog("a", "held", 4); });
    // Hold the lock well past the moment the insert first meets it.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(sqlite3_exec(other.get(), "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    writer.join();
    EXPECT_EQ(rc, 0);
    std::vector<RedoLogRow> rows;
    ASSERT_EQ(SelectRedoLogs("", rows), 0);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].data, "held");
}

// A full disk (here: the connection's page limit): the failed insert names the real cause, in
// one line, instead of the generic error of a statement from the legacy prepare.
TEST_F(localstore, InsertRedoLog_fullStoreNamesTheRealCause) {
    testutil::CaptureAppender* capture = testutil::CaptureAllLines();
    ASSERT_EQ(ExecSql("PRAGMA max_page_count = 8"), 0);
    capture->Clear();
    const std::string big(64 * 1024, 'b');
    EXPECT_EQ(InsertRedoLog("a", big.data(), static_cast<int>(big.size())), SQLITE_FULL);
    EXPECT_EQ(capture->Text(), "insert log error code [ 13 ]database or disk is full\n");
}

std::vector<PendingRedoLog> PendingRows(int count, size_t size) {
    std::vector<PendingRedoLog> rows;
    for (int i = 0; i < count; ++i) rows.push_back({"batch", std::to_string(i) + std::string(size, 'p')});
    return rows;
}

// The leaving agent's last writes, in one transaction: a lock another connection holds past
// the deadline costs one wait for the whole batch, and nothing is written or deleted; a lock
// released in time costs nothing.
TEST_F(localstore, WriteRedoBatch_waitsForALockOnceUntilItsDeadline) {
    const std::int64_t delivered = Insert("a", "delivered");
    RawDb other(m_path);
    ASSERT_EQ(sqlite3_exec(other.get(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    // 200 rows: a wait per row would hold the test for many deadlines, this one returns while
    // the other connection still holds the lock.
    const auto rows = PendingRows(200, 10);
    RedoBatchOutcome out =
        WriteRedoBatch({delivered}, rows, std::chrono::steady_clock::now() + std::chrono::milliseconds(300));
    EXPECT_EQ(out.stored, 0u);
    EXPECT_EQ(out.code & 0xff, SQLITE_BUSY);
    EXPECT_EQ(out.error, "database is locked");
    EXPECT_EQ(out.undeleted, std::vector<std::int64_t>{delivered});
    ASSERT_EQ(sqlite3_exec(other.get(), "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(AllIds(), std::vector<std::int64_t>{delivered});

    // Released while the batch waits: all of it is written and the delivered row deleted.
    ASSERT_EQ(sqlite3_exec(other.get(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        sqlite3_exec(other.get(), "ROLLBACK", nullptr, nullptr, nullptr);
    });
    out = WriteRedoBatch({delivered}, rows, std::chrono::steady_clock::now() + std::chrono::seconds(60));
    release.join();
    EXPECT_EQ(out.stored, rows.size());
    EXPECT_EQ(out.code, 0);
    EXPECT_TRUE(out.undeleted.empty());
    EXPECT_EQ(AllIds().size(), rows.size());
}

// A batch too big for the disk: what still fits is written row by row, the rest is reported
// under the real cause, and the delivered row is deleted all the same.
TEST_F(localstore, WriteRedoBatch_fullDiskKeepsWhatFits) {
    const std::int64_t delivered = Insert("a", "delivered");
    ASSERT_EQ(ExecSql("PRAGMA max_page_count = 40"), 0);
    const auto rows = PendingRows(60, 3000);
    const RedoBatchOutcome out = WriteRedoBatch({delivered}, rows, std::chrono::steady_clock::now());
    EXPECT_GT(out.stored, 0u);
    EXPECT_LT(out.stored, rows.size());
    EXPECT_EQ(out.code, SQLITE_FULL);
    EXPECT_EQ(out.error, "database or disk is full");
    EXPECT_TRUE(out.undeleted.empty());
    RawDb raw(m_path);
    EXPECT_THAT(raw.Column("select count(*) from redo_log where log_type = 'batch'"),
                ::testing::ElementsAre(std::to_string(out.stored)));
    EXPECT_THAT(raw.Column("select count(*) from redo_log where id = " + std::to_string(delivered)),
                ::testing::ElementsAre("0"));
}

// The store's file deleted while the agent runs (a clean-up tool, an operator): the next write
// after at most a second notices, says so once, and opens a new store at the same path. Ids
// read from the old file never reach the new one.
TEST_F(localstore, StoreDeletedWhileOpen_isOpenedAgainAtItsPath) {
    testutil::CaptureAppender* capture = testutil::CaptureAllLines();
    capture->Clear();
    const std::int64_t oldId = Insert("a", "old");
    std::vector<RedoLogRow> rows;
    std::uint64_t oldGeneration = kAnyStoreGeneration;
    ASSERT_EQ(SelectRedoLogs("", rows, &oldGeneration), 0);
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(m_path + suffix);

    ASSERT_TRUE(testutil::WaitFor(
        [&] {
            EXPECT_EQ(InsertRedoLog("a", "new", 3), 0);
            return std::filesystem::exists(m_path);
        },
        std::chrono::seconds(10)));
    EXPECT_NE(StoreGeneration(), oldGeneration);
    RawDb raw(m_path);
    EXPECT_THAT(raw.Column("select data from redo_log"), ::testing::ElementsAre("new"));
    // The row the old file held under the same id is not the one the old id meant.
    EXPECT_EQ(AllIds(), std::vector<std::int64_t>{oldId});
    EXPECT_EQ(DeleteRedoLogs({oldId}, oldGeneration), 0);
    EXPECT_EQ(TrimRedoLog(1, "a", oldGeneration), 0);
    EXPECT_EQ(AllIds(), std::vector<std::int64_t>{oldId});
    EXPECT_EQ(capture->Count("file_log WARN store [ " + m_path +
                             " ] was deleted or replaced while the agent ran: it is opened again at that path; the rows "
                             "of the old file are gone with it"),
              1u)
        << capture->Text();
}

// Tables that cannot be made at start (here another program's lock; at a client a full disk)
// leave the store not open; an operation that needs it makes them as soon as it can, trying
// at most every two seconds.
TEST_F(localstore, TablesNotMade_storeNotOpenUntilAnOperationMakesThem) {
    CloseLocalStore();
    const std::string path = m_dir + "/late.db";
    RawDb other(path);
    ASSERT_EQ(sqlite3_exec(other.get(), "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(OpenLocalStore(path, 200), -1);
    EXPECT_FALSE(g_dbOpen);
    EXPECT_EQ(InsertRedoLog("a", "x", 1), -1);
    ASSERT_EQ(sqlite3_exec(other.get(), "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_TRUE(testutil::WaitFor([] { return InsertRedoLog("a", "x", 1) == 0; }, std::chrono::seconds(10)));
    EXPECT_TRUE(g_dbOpen);
    RawDb raw(path);
    EXPECT_THAT(raw.Column("select count(*) from redo_log"), ::testing::ElementsAre("1"));
}

// A thread whose store calls must not hold up a stop (the main thread): its wait for another
// program's lock ends as soon as its check says so, not after the store's busy time-out, and
// is no failure worth a log line.
TEST_F(localstore, WaitForALock_endsWhenTheThreadsCheckSaysSo) {
    CloseLocalStore();
    ASSERT_EQ(OpenLocalStore(m_path, 50000), 0);
    Insert("a", "x");
    testutil::CaptureAppender* capture = testutil::CaptureAllLines();
    capture->Clear();
    RawDb other(m_path);
    ASSERT_EQ(sqlite3_exec(other.get(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    static std::atomic<int> looks;
    static std::atomic<bool> leave;
    looks = 0;
    leave = false;
    auto deletion = std::async(std::launch::async, [] {
        SetStoreWaitCheck([] {
            ++looks;
            return leave.load();
        });
        return DeleteRedoLogs({1});
    });
    ASSERT_TRUE(testutil::WaitFor([] { return looks.load() > 0; }));
    leave = true;
    // Far inside the store's 50-s wait.
    ASSERT_EQ(deletion.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(deletion.get() & 0xff, SQLITE_BUSY);
    EXPECT_EQ(capture->Text(), "");
    ASSERT_EQ(sqlite3_exec(other.get(), "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(AllIds().size(), 1u);
}

// The store's journal settings must keep every insert that returned when the process dies
// at an arbitrary moment.
TEST_F(localstore, InsertRedoLog_killedWriterLosesNoCommittedRow) {
    CloseLocalStore();
    const std::string db = m_dir + "/killed.db";
    const std::string self = ::testing::internal::GetArgvs()[0];
    const std::string command = "sh -c 'echo $$; exec env " + std::string(kWriterEnv) + "=\"" + db + "\" \"" + self + "\"'";
    FILE* child = popen(command.c_str(), "r");
    ASSERT_NE(child, nullptr);
    char line[64];
    ASSERT_NE(std::fgets(line, sizeof line, child), nullptr);
    const long pid = std::atol(line);
    ASSERT_GT(pid, 0);
    long lastAcked = 0;
    bool killed = false;
    while (std::fgets(line, sizeof line, child) != nullptr) {
        lastAcked = std::atol(line);
        if (!killed && lastAcked >= 300) {
            killed = true;
            std::system(("kill -9 " + std::to_string(pid)).c_str());
        }
    }
    pclose(child);
    ASSERT_TRUE(killed);
    ASSERT_GE(lastAcked, 300);

    RawDb raw(db);
    EXPECT_THAT(raw.Column("pragma integrity_check"), ::testing::ElementsAre("ok"));
    std::set<std::string> present;
    for (const std::string& d : raw.Column("select data from redo_log")) present.insert(d);
    for (long i = 1; i <= lastAcked; ++i) {
        ASSERT_TRUE(present.count(WriterPayload(i))) << "committed row " << i << " lost";
    }
}

}  // namespace
