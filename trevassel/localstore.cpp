#include "trevassel/localstore.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <system_error>
#include <thread>

#include "baselib/log/log4chelper.h"

sqlite3* g_db = nullptr;
std::atomic<bool> g_dbOpen{false};
std::mutex g_dbMutex;

const char* const kInsertRedoLogSql = "insert into redo_log (`id`,`log_type` , `data`) Values(NULL,?,?) ";
const char* const kCreateRedoLogTableSql =
    "CREATE TABLE IF NOT EXISTS redo_log ([id] INTEGER  PRIMARY KEY AUTOINCREMENT, log_type VARCHAR(128) , "
    "`data` TEXT ,`time` VARCHAR(128) ,data_id VARCHAR(256) , `index` int)";
const char* const kStoreNotOpen = "the store is not open";
const char* const kCreateStrategyTableSql =
    "CREATE TABLE IF NOT EXISTS strategy ([id] INTEGER  PRIMARY KEY AUTOINCREMENT, log_type VARCHAR(128) , "
    "interval int ,num int,increment int)";

namespace {

using Clock = std::chrono::steady_clock;

// Journal and sync settings chosen by bench/store_bench: write-ahead log with synchronous
// NORMAL keeps every committed row when the process is killed at any point (the WAL is in
// the OS cache once a commit returns) and avoids one fsync per record, which otherwise caps
// the rate at which a burst beyond the upload queue can be stored.
const char* const kConnectionSettingsSql = "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;";

const char* const kSelectAnySql =
    "select id , log_type , data from redo_log where log_type is not null and data is not null "
    "and length(data) > 0 order by id limit ?";
const char* const kSelectTypeSql =
    "select id , log_type , data from redo_log where log_type = ? and data is not null "
    "and length(data) > 0 order by id limit ?";
const char* const kCountByTypeSql = "select count(*) as count , log_type from redo_log  group by log_type";

// The path the store was opened at, opened again there when its file moved; a function's static,
// so that a store opened before main (from a static initialiser) finds it made.
// REQUIRES: g_dbMutex held.
std::string& StorePath() {
    static std::string path;
    return path;
}

// The connection exists but the tables are not made yet (or the file is to be opened again):
// operations try again, at most every kStoreSetUpRetryMs. REQUIRES: g_dbMutex held.
bool g_setUpPending = false;
Clock::time_point g_lastSetUpTry;     // REQUIRES: g_dbMutex held
Clock::time_point g_lastMovedCheck;   // REQUIRES: g_dbMutex held
std::atomic<std::uint64_t> g_generation{1};
std::atomic<int> g_busyTimeoutMs{kStoreBusyTimeoutMs};
thread_local bool (*t_waitCheck)() = nullptr;

std::string ErrMsg() { return g_db ? sqlite3_errmsg(g_db) : ""; }

// Takes `mutex`, first trying for a short while without sleeping: the listener and the upload
// worker both insert under g_dbMutex when the log service is down, and an insert holds it for
// a few microseconds only, less than a sleep and wake-up through the kernel costs.
void LockSpinningFirst(std::mutex& mutex) {
    for (int i = 0; i < 200; ++i) {
        if (mutex.try_lock()) return;
        std::this_thread::yield();
    }
    mutex.lock();
}

bool IsLockFailure(int rc) { return (rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED; }

// Runs `attempt` (one try of an operation, REQUIRES: g_dbMutex held) until it ends in anything
// but another connection's lock, the busy time-out has passed, or the caller's stopWaiting or
// the thread's check says to stop waiting (*gaveUp then set). The connection itself never waits
// (its busy time-out is 0): between tries the mutex is free for the agent's other threads.
template <typename Attempt>
int RetryWhileLocked(const Attempt& attempt, bool (*stopWaiting)(), bool* gaveUp) {
    Clock::time_point deadline;
    auto pause = std::chrono::milliseconds(1);
    for (bool first = true;; first = false) {
        int rc;
        {
            LockSpinningFirst(g_dbMutex);
            std::lock_guard<std::mutex> lock(g_dbMutex, std::adopt_lock);
            rc = attempt();
        }
        if (!IsLockFailure(rc)) return rc;
        const Clock::time_point now = Clock::now();
        if (first) deadline = now + std::chrono::milliseconds(g_busyTimeoutMs.load());
        if ((stopWaiting != nullptr && stopWaiting()) || (t_waitCheck != nullptr && t_waitCheck())) {
            if (gaveUp != nullptr) *gaveUp = true;
            return rc;
        }
        if (now >= deadline) return rc;
        std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, std::chrono::milliseconds(kStoreWaitLookMs));
    }
}

// The insert statement kept between inserts (see InsertRedoLog). REQUIRES: g_dbMutex held.
sqlite3_stmt* g_insertStmt = nullptr;

// Finalizes the kept insert statement, before the connection closes or a statement text that
// may change the schema runs. REQUIRES: g_dbMutex held.
void DropInsertStatement() {
    if (g_insertStmt == nullptr) return;
    sqlite3_finalize(g_insertStmt);
    g_insertStmt = nullptr;
}

// REQUIRES: g_dbMutex held.
void CloseConnection() {
    g_dbOpen = false;
    DropInsertStatement();
    if (g_db != nullptr) sqlite3_close(g_db);
    g_db = nullptr;
}

// Creates the file with owner-only access before SQLite opens it, since it holds user data
// and SQLite would create it with the process umask.
void PrepareDbFile(const std::string& path) {
    if (path.empty() || path[0] == ':' || path.rfind("file:", 0) == 0) return;  // in-memory or URI names
    std::error_code ec;
    if (std::filesystem::exists(path, ec)) return;
    { std::ofstream create(path, std::ios::binary | std::ios::app); }
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::replace, ec);
}

// Opens StorePath() into g_db; reasons it did not are logged when `report`.
// REQUIRES: g_dbMutex held, no connection.
bool OpenConnection(bool report) {
    const std::string& path = StorePath();
    PrepareDbFile(path);
    sqlite3* db = nullptr;
    int rc = sqlite3_open(path.c_str(), &db);
    if (rc == SQLITE_OK && sqlite3_db_readonly(db, "main") == 1) {
        // SQLite falls back to read-only when the file cannot be written. Such a store
        // keeps nothing new, and rows re-uploaded from it could never be deleted, so each
        // later run would deliver them again: it is left alone as if it did not open.
        if (report) Log4CHelper::error("store [ " + path + " ] is read-only; it is not used");
        rc = SQLITE_READONLY;
    } else if (rc != SQLITE_OK && report) {
        Log4CHelper::error("store [ " + path + " ] not opened: " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
    }
    if (rc != SQLITE_OK) {
        sqlite3_close(db);
        return false;
    }
    // Failures name their real cause ("database or disk is full", a lock, an I/O error).
    sqlite3_extended_result_codes(db, 1);
    // Locks are waited for by RetryWhileLocked, with the mutex free between tries.
    sqlite3_busy_timeout(db, 0);
    g_db = db;
    g_lastMovedCheck = Clock::now();
    return true;
}

// One try of a statement text on the connection, open or not; *error gets SQLite's text.
// REQUIRES: g_dbMutex held.
int ExecOnConnection(const char* sql, std::string* error) {
    if (g_db == nullptr) {
        *error = kStoreNotOpen;
        return -1;
    }
    DropInsertStatement();
    const int rc = sqlite3_exec(g_db, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) *error = ErrMsg();
    return rc;
}

// The journal settings, then the tables, on a connection whose set-up is pending: one try
// each, without waiting (an operation holds the mutex). Quiet: the first failure was reported.
// Returns 0 when the store is ready, -1 when it is not, or the code of another connection's
// lock met on the way (*error gets its text): that is no failed try, and the caller waits for
// the lock as for any other (RetryWhileLocked), trying again at once when it is gone.
// `announce`: say so in the log when it works (not for the reopening of a moved file, which
// has its line). REQUIRES: g_dbMutex held.
int TrySetUp(Clock::time_point now, bool announce, std::string* error) {
    if (g_db == nullptr && !OpenConnection(false)) {
        g_lastSetUpTry = now;
        return -1;
    }
    // Without the journal settings the store still works, only slower; a lock is waited for.
    std::string text;
    int rc = ExecOnConnection(kConnectionSettingsSql, &text);
    if (!IsLockFailure(rc)) rc = ExecOnConnection(kCreateRedoLogTableSql, &text);
    if (IsLockFailure(rc)) {
        if (error != nullptr) *error = text;
        return rc;
    }
    if (rc != SQLITE_OK) {
        g_lastSetUpTry = now;
        return -1;
    }
    ExecOnConnection(kCreateStrategyTableSql, &text);
    g_setUpPending = false;
    g_dbOpen = true;
    if (announce) Log4CHelper::info("store [ " + StorePath() + " ] is open: its tables were made");
    return 0;
}

// Whether an operation may use the connection now: 0, -1 when the store is not open, or the
// code of another connection's lock that a set-up try met (*error gets its text; see TrySetUp).
// Before an operation: a store whose set-up is pending tries again (at most every
// kStoreSetUpRetryMs after a try that failed), and an open one asks, at most every
// kStoreMovedCheckMs, whether its file was deleted or replaced; then it is opened again at its
// path (a new generation) and made ready there. REQUIRES: g_dbMutex held.
int StoreReady(std::string* error) {
    if (!g_dbOpen) {
        if (!g_setUpPending) return -1;
        const Clock::time_point now = Clock::now();
        if (now - g_lastSetUpTry < std::chrono::milliseconds(kStoreSetUpRetryMs)) return -1;
        return TrySetUp(now, true, error);
    }
    const Clock::time_point now = Clock::now();
    if (now - g_lastMovedCheck < std::chrono::milliseconds(kStoreMovedCheckMs)) return 0;
    g_lastMovedCheck = now;
    int moved = 0;
    if (sqlite3_file_control(g_db, "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK || moved == 0) return 0;
    Log4CHelper::warn("store [ " + StorePath() +
                      " ] was deleted or replaced while the agent ran: it is opened again at that path; the rows of "
                      "the old file are gone with it");
    CloseConnection();
    g_generation.fetch_add(1);
    g_setUpPending = true;
    return TrySetUp(now, false, error);
}

// One insert with the kept statement: 0, or SQLite's extended code with its text in *error.
// Preparing is a good part of an insert's cost, so the statement serves every insert; a
// statement from the current prepare interface reports the real cause of a failed step (a full
// disk, a lock) and prepares itself again after another connection changed the schema.
// REQUIRES: g_dbMutex held, store open.
int StepInsert(const std::string& type, const void* data, int length, std::string* error) {
    if (length < 0 || (data == nullptr && length > 0)) length = 0;
    int rc = SQLITE_OK;
    if (g_insertStmt == nullptr) rc = sqlite3_prepare_v2(g_db, kInsertRedoLogSql, -1, &g_insertStmt, nullptr);
    if (rc != SQLITE_OK) {
        if (error != nullptr) *error = ErrMsg();
        sqlite3_finalize(g_insertStmt);
        g_insertStmt = nullptr;
        return rc;
    }
    sqlite3_bind_text(g_insertStmt, 1, type.data(), static_cast<int>(type.size()), SQLITE_STATIC);
    // A zero-length blob with a null pointer would bind NULL; keep it an empty blob.
    static const char kEmpty = 0;
    sqlite3_bind_blob(g_insertStmt, 2, length > 0 ? data : &kEmpty, length, SQLITE_STATIC);
    rc = sqlite3_step(g_insertStmt);
    if (rc != SQLITE_DONE && error != nullptr) *error = ErrMsg();
    // Ready for the next insert; the bindings point at the caller's buffers.
    sqlite3_reset(g_insertStmt);
    sqlite3_clear_bindings(g_insertStmt);
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

// "delete from redo_log where id  in ( 1,2,3)": the ids are integers read from the store.
std::string DeleteStatement(const std::vector<std::int64_t>& ids) {
    std::string sql = "delete from redo_log where id  in ( ";
    for (size_t i = 0; i < ids.size(); ++i) {
        if (i) sql += ",";
        sql += std::to_string(ids[i]);
    }
    return sql + ")";
}

// REQUIRES: g_dbMutex held, store open.
int ExecLocked(const std::string& sql) { return sqlite3_exec(g_db, sql.c_str(), nullptr, nullptr, nullptr); }

// A statement `sql` that changes the store, on the store of `generation` only (any other:
// nothing to do, 0), tried while another connection's lock lasts; `run` makes one try and puts
// SQLite's text of a failure in its argument. A failure is logged as ExecSql logs it.
template <typename Run>
int ChangeStore(const std::string& sql, std::uint64_t generation, const Run& run) {
    std::string error;
    bool gaveUp = false;
    const int rc = RetryWhileLocked(
        [&] {
            if (const int ready = StoreReady(&error); ready != 0) return ready;
            if (generation != kAnyStoreGeneration && generation != g_generation.load()) return 0;
            return run(&error);
        },
        nullptr, &gaveUp);
    if (rc != 0 && rc != -1 && !gaveUp) {
        Log4CHelper::error("exec sql: [ " + sql + " ] code [ " + std::to_string(rc) + "] info" + error);
    }
    return rc;
}

int ExecStatement(const std::string& sql, std::uint64_t generation) {
    return ChangeStore(sql, generation, [&sql](std::string* error) { return ExecOnConnection(sql.c_str(), error); });
}

// A query tried while another connection's lock lasts: `bind` binds the parameters of the
// prepared statement, `read` takes each row it returns into a list; rows of a try that failed
// are dropped, so a retry never appends them twice, and the rows of the try that worked are
// added to `rows`. *generation (when not null) gets the store generation they were read from.
// A failure that is no lock given up on is logged by `logFailure(code, error, finalizeFailed)`,
// with SQLite's text and whether only the statement's finalize failed.
template <typename Row, typename Bind, typename Read, typename LogFailure>
int QueryRows(const char* sql, const Bind& bind, const Read& read, std::vector<Row>& rows, std::uint64_t* generation,
              const LogFailure& logFailure) {
    std::string error;
    bool finalizeFailed = false;
    bool gaveUp = false;
    std::vector<Row> got;
    const int rc = RetryWhileLocked(
        [&] {
            if (const int ready = StoreReady(&error); ready != 0) return ready;
            got.clear();
            finalizeFailed = false;
            if (generation != nullptr) *generation = g_generation.load();
            sqlite3_stmt* stmt = nullptr;
            int step = sqlite3_prepare_v2(g_db, sql, -1, &stmt, nullptr);
            if (step == SQLITE_OK) {
                bind(stmt);
                while ((step = sqlite3_step(stmt)) == SQLITE_ROW) read(stmt, got);
            }
            if (step != SQLITE_DONE) error = ErrMsg();
            const int finalized = sqlite3_finalize(stmt);
            if (step != SQLITE_DONE) return step;
            if (finalized != SQLITE_OK) {
                error = ErrMsg();
                finalizeFailed = true;
            }
            return finalized;
        },
        nullptr, &gaveUp);
    if (rc != 0 && rc != -1 && !gaveUp) logFailure(rc, error, finalizeFailed);
    if (rc == 0) rows.insert(rows.end(), std::make_move_iterator(got.begin()), std::make_move_iterator(got.end()));
    return rc;
}

// A select of redo_log rows (id, log_type, data); rows without a type or data are skipped.
template <typename Bind>
int SelectRows(const std::string& sql, const Bind& bind, std::vector<RedoLogRow>& rows, std::uint64_t* generation) {
    return QueryRows(
        sql.c_str(), bind,
        [](sqlite3_stmt* stmt, std::vector<RedoLogRow>& got) {
            const unsigned char* type = sqlite3_column_text(stmt, 1);
            const void* data = sqlite3_column_blob(stmt, 2);
            const int length = sqlite3_column_bytes(stmt, 2);
            if (type == nullptr || data == nullptr || length <= 0) return;
            RedoLogRow row;
            row.id = sqlite3_column_int64(stmt, 0);
            row.log_type = reinterpret_cast<const char*>(type);
            row.data.assign(static_cast<const char*>(data), static_cast<size_t>(length));
            got.push_back(std::move(row));
        },
        rows, generation, [](int, const std::string& error, bool) { Log4CHelper::error("query log error " + error); });
}

}  // namespace

int OpenLocalStore(const std::string& configured, int busyTimeoutMs) {
    {
        std::lock_guard<std::mutex> lock(g_dbMutex);
        if (g_db != nullptr) return g_dbOpen ? 0 : -1;
        StorePath() = configured.empty() ? std::string("logdb") : configured;
        g_busyTimeoutMs = busyTimeoutMs;
        g_setUpPending = false;
        if (!OpenConnection(true)) return -1;  // main reports "open db error"
    }
    std::string error;
    bool gaveUp = false;
    const int rc = RetryWhileLocked([&] { return ExecOnConnection(kConnectionSettingsSql, &error); }, nullptr, &gaveUp);
    if (rc != SQLITE_OK) {
        // The store still works with SQLite's default journal, only slower.
        Log4CHelper::warn("store settings not applied " + error);
    }
    CreateTables();
    return g_dbOpen ? 0 : -1;
}

void CloseLocalStore() {
    std::lock_guard<std::mutex> lock(g_dbMutex);
    g_setUpPending = false;
    CloseConnection();
}

void SetStoreWaitCheck(bool (*check)()) { t_waitCheck = check; }

std::uint64_t StoreGeneration() { return g_generation.load(); }

int ExecSql(const char* sql) { return ExecStatement(sql, kAnyStoreGeneration); }

int CreateTables() {
    std::string error;
    bool gaveUp = false;
    auto create = [&](const char* sql) {
        return RetryWhileLocked([&] { return ExecOnConnection(sql, &error); }, nullptr, &gaveUp);
    };
    const int redoLog = create(kCreateRedoLogTableSql);
    if (redoLog == -1) return redoLog;
    int rc = redoLog;
    if (redoLog != SQLITE_OK) {
        if (!gaveUp) std::cerr << "create table redo_log error! \n" << error << std::endl;
    } else {
        rc = create(kCreateStrategyTableSql);
        if (rc != SQLITE_OK && !gaveUp) std::cerr << "create table strategy error! \n" << error << std::endl;
    }
    std::lock_guard<std::mutex> lock(g_dbMutex);
    if (g_db == nullptr) return -1;
    // Without redo_log the store keeps nothing: it is not open until that table is made (the
    // strategy table is never used).
    g_lastSetUpTry = Clock::now();
    g_setUpPending = redoLog != SQLITE_OK;
    g_dbOpen = redoLog == SQLITE_OK;
    return rc;
}

int InsertRedoLog(const std::string& type, const void* data, int length) {
    return InsertRedoLog(type, data, length, nullptr, nullptr);
}

int InsertRedoLog(const std::string& type, const void* data, int length, bool (*stopWaiting)(), std::string* error) {
    std::string text;
    bool gaveUp = false;
    const int rc = RetryWhileLocked(
        [&] {
            if (const int ready = StoreReady(&text); ready != 0) return ready;
            return StepInsert(type, data, length, &text);
        },
        stopWaiting, &gaveUp);
    if (rc == -1) text = kStoreNotOpen;
    if (rc != SQLITE_OK && rc != -1 && !gaveUp) {
        Log4CHelper::error("insert log error code [ " + std::to_string(rc) + " ]" + text);
    }
    if (error != nullptr) *error = rc == SQLITE_OK ? std::string() : text;
    return rc;
}

int TryInsertRedoLog(const std::string& type, const void* data, int length) {
    LockSpinningFirst(g_dbMutex);
    std::lock_guard<std::mutex> lock(g_dbMutex, std::adopt_lock);
    if (const int ready = StoreReady(nullptr); ready != 0) return ready;
    return StepInsert(type, data, length, nullptr);
}

int DeleteRedoLogs(std::vector<std::int64_t> ids, std::uint64_t generation) {
    if (ids.empty()) return 0;
    return ExecStatement(DeleteStatement(ids), generation);
}

int SelectRedoLogs(const std::string& type, std::vector<RedoLogRow>& rows, std::uint64_t* generation) {
    return SelectRows(
        type.empty() ? kSelectAnySql : kSelectTypeSql,
        [&type](sqlite3_stmt* stmt) {
            int next = 1;
            if (!type.empty()) sqlite3_bind_text(stmt, next++, type.data(), static_cast<int>(type.size()), SQLITE_STATIC);
            sqlite3_bind_int(stmt, next, kRedoBatchSize);
        },
        rows, generation);
}

int SelectRedoLogs(const std::vector<std::string>& types, std::vector<RedoLogRow>& rows, std::uint64_t* generation) {
    if (types.empty()) {
        std::lock_guard<std::mutex> lock(g_dbMutex);
        if (generation != nullptr) *generation = g_generation.load();
        return g_dbOpen ? 0 : -1;
    }
    std::string sql = "select id , log_type , data from redo_log where log_type in (";
    for (size_t i = 0; i < types.size(); ++i) sql += i ? ",?" : "?";
    sql += ") and data is not null and length(data) > 0 order by id limit ?";
    return SelectRows(
        sql,
        [&types](sqlite3_stmt* stmt) {
            int next = 1;
            for (const std::string& t : types) {
                sqlite3_bind_text(stmt, next++, t.data(), static_cast<int>(t.size()), SQLITE_STATIC);
            }
            sqlite3_bind_int(stmt, next, kRedoBatchSize);
        },
        rows, generation);
}

int CountRedoLogByType(std::vector<RedoTypeCount>& counts, std::uint64_t* generation) {
    return QueryRows(
        kCountByTypeSql, [](sqlite3_stmt*) {},
        [](sqlite3_stmt* stmt, std::vector<RedoTypeCount>& got) {
            const unsigned char* type = sqlite3_column_text(stmt, 1);
            RedoTypeCount entry;
            entry.count = sqlite3_column_int(stmt, 0);
            // Rows without a type are counted under the empty name; they can never be sent.
            entry.log_type = type ? reinterpret_cast<const char*>(type) : "";
            got.push_back(std::move(entry));
        },
        counts, generation,
        [](int rc, const std::string& error, bool finalizeFailed) {
            Log4CHelper::error(finalizeFailed ? "count finalize sqlite3_stmt error [ " + std::to_string(rc) + " ]" + error
                                              : "query log error " + error);
        });
}

int TrimRedoLog(int n, const std::string& type, std::uint64_t generation) {
    if (n <= 0) return 0;
    const std::string sql = "delete from redo_log where id in ( select id from redo_log where log_type = ? order by id limit " +
                            std::to_string(n) + " )";
    return ChangeStore(sql, generation, [&](std::string* error) {
        sqlite3_stmt* stmt = nullptr;
        int step = sqlite3_prepare_v2(g_db, sql.c_str(), -1, &stmt, nullptr);
        if (step == SQLITE_OK) {
            sqlite3_bind_text(stmt, 1, type.data(), static_cast<int>(type.size()), SQLITE_STATIC);
            step = sqlite3_step(stmt);
            if (step == SQLITE_DONE) step = SQLITE_OK;
        }
        if (step != SQLITE_OK) *error = ErrMsg();
        const int finalized = sqlite3_finalize(stmt);
        return step == SQLITE_OK ? finalized : step;
    });
}

RedoBatchOutcome WriteRedoBatch(const std::vector<std::int64_t>& deleteIdsAsked, const std::vector<PendingRedoLog>& rows,
                                std::chrono::steady_clock::time_point deadline, std::uint64_t deleteGeneration) {
    RedoBatchOutcome out;
    std::lock_guard<std::mutex> lock(g_dbMutex);
    // The one wait of this call for another connection's lock lasts until the deadline; the
    // connection waits no more once it returns.
    auto waitUntilTheDeadline = [&deadline] {
        if (g_db == nullptr) return;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        sqlite3_busy_timeout(g_db, static_cast<int>(std::max<long long>(0, std::min<long long>(left.count(), 1 << 30))));
    };
    struct NoWaitAfter {
        ~NoWaitAfter() {
            if (g_db != nullptr) sqlite3_busy_timeout(g_db, 0);
        }
    } noWaitAfter;
    // A set-up still to be made (tables, or a moved file opened again) waits for a lock too.
    waitUntilTheDeadline();
    std::string notReady;
    if (const int ready = StoreReady(&notReady); ready != 0) {
        out.code = ready;
        out.error = ready == -1 ? std::string(kStoreNotOpen) : notReady;
        out.undeleted = deleteIdsAsked;
        return out;
    }
    // Ids of a file that was deleted or replaced since are gone with it.
    const bool sameStore = deleteGeneration == kAnyStoreGeneration || deleteGeneration == g_generation.load();
    const std::vector<std::int64_t> deleteIds = sameStore ? deleteIdsAsked : std::vector<std::int64_t>();
    if (deleteIds.empty() && rows.empty()) return out;
    auto noteFailure = [&out](int rc, const std::string& text) {
        if (out.code != 0) return;
        out.code = rc;
        out.error = text;
    };
    // Again: the set-up may have made a new connection, and the time left is shorter.
    waitUntilTheDeadline();

    // IMMEDIATE takes the write lock first, so the one wait for it is here.
    int rc = ExecLocked("BEGIN IMMEDIATE");
    bool deleted = false;
    if (rc == SQLITE_OK) {
        if (!deleteIds.empty()) rc = ExecLocked(DeleteStatement(deleteIds));
        deleted = rc == SQLITE_OK;
        std::string error;
        for (size_t i = 0; rc == SQLITE_OK && i < rows.size(); ++i) {
            rc = StepInsert(rows[i].type, rows[i].data.data(), static_cast<int>(rows[i].data.size()), &error);
            if (rc != SQLITE_OK) noteFailure(rc, error);
        }
        if (rc == SQLITE_OK) rc = ExecLocked("COMMIT");
        if (rc == SQLITE_OK) {
            out.stored = rows.size();
        } else {
            deleted = false;
            noteFailure(rc, ErrMsg());
            if (sqlite3_get_autocommit(g_db) == 0) ExecLocked("ROLLBACK");
        }
    } else {
        noteFailure(rc, ErrMsg());
    }

    if (rc != SQLITE_OK && !IsLockFailure(rc)) {
        // Not a lock (which would only be met again): the transaction as a whole did not fit,
        // but parts of it may.
        if (!deleteIds.empty()) deleted = ExecLocked(DeleteStatement(deleteIds)) == SQLITE_OK;
        std::string error;
        for (const PendingRedoLog& row : rows) {
            const int one = StepInsert(row.type, row.data.data(), static_cast<int>(row.data.size()), &error);
            if (one == SQLITE_OK) {
                ++out.stored;
            } else {
                noteFailure(one, error);
            }
        }
    }
    if (!deleted) out.undeleted = deleteIds;
    if (out.stored == rows.size() && deleted) {
        out.code = 0;
        out.error.clear();
    }
    return out;
}
