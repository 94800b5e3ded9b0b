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
const char* const kCreateStrategyTableSql =
    "CREATE TABLE IF NOT EXISTS strategy ([id] INTEGER  PRIMARY KEY AUTOINCREMENT, log_type VARCHAR(128) , "
    "interval int ,num int,increment int)";

namespace {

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

// The insert statement kept between inserts (see InsertRedoLog). REQUIRES: g_dbMutex held.
sqlite3_stmt* g_insertStmt = nullptr;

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

bool IsLockFailure(int rc) { return (rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED; }

// Finalizes the kept insert statement, before the connection closes or a statement text that
// may change the schema runs. REQUIRES: g_dbMutex held.
void DropInsertStatement() {
    if (g_insertStmt == nullptr) return;
    sqlite3_finalize(g_insertStmt);
    g_insertStmt = nullptr;
}

// Prepares a query; a failure is logged as "query log error". REQUIRES: g_dbMutex held.
int PrepareQuery(const char* sql, sqlite3_stmt** stmt) {
    int rc = sqlite3_prepare_v2(g_db, sql, -1, stmt, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(*stmt);
        *stmt = nullptr;
        Log4CHelper::error("query log error " + ErrMsg());
    }
    return rc;
}

// Reads the rows of a prepared select into rows. REQUIRES: g_dbMutex held.
int ReadRows(sqlite3_stmt* stmt, std::vector<RedoLogRow>& rows) {
    for (;;) {
        int rc = sqlite3_step(stmt);
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) {
            sqlite3_finalize(stmt);
            Log4CHelper::error("query log error " + ErrMsg());
            return rc;
        }
        const unsigned char* type = sqlite3_column_text(stmt, 1);
        const void* data = sqlite3_column_blob(stmt, 2);
        int length = sqlite3_column_bytes(stmt, 2);
        if (type == nullptr || data == nullptr || length <= 0) continue;
        RedoLogRow row;
        row.id = sqlite3_column_int64(stmt, 0);
        row.log_type = reinterpret_cast<const char*>(type);
        row.data.assign(static_cast<const char*>(data), static_cast<size_t>(length));
        rows.push_back(std::move(row));
    }
    return sqlite3_finalize(stmt);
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

}  // namespace

int OpenLocalStore(const std::string& configured) {
    const std::string path = configured.empty() ? std::string("logdb") : configured;
    {
        std::lock_guard<std::mutex> lock(g_dbMutex);
        if (g_dbOpen) return 0;
        PrepareDbFile(path);
        sqlite3* db = nullptr;
        int rc = sqlite3_open(path.c_str(), &db);
        if (rc == SQLITE_OK && sqlite3_db_readonly(db, "main") == 1) {
            // SQLite falls back to read-only when the file cannot be written. Such a store
            // keeps nothing new, and rows re-uploaded from it could never be deleted, so each
            // later run would deliver them again: it is left alone as if it did not open.
            Log4CHelper::error("store [ " + path + " ] is read-only; it is not used");
            rc = SQLITE_READONLY;
        } else if (rc != SQLITE_OK) {
            Log4CHelper::error("store [ " + path + " ] not opened: " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
        }
        if (rc == SQLITE_OK) {
            // Failures name their real cause ("database or disk is full", a lock, an I/O error).
            sqlite3_extended_result_codes(db, 1);
            sqlite3_busy_timeout(db, kStoreBusyTimeoutMs);
            char* err = nullptr;
            if (sqlite3_exec(db, kConnectionSettingsSql, nullptr, nullptr, &err) != SQLITE_OK) {
                // The store still works with SQLite's default journal, only slower.
                Log4CHelper::warn(std::string("store settings not applied ") + (err ? err : ""));
            }
            sqlite3_free(err);
            g_db = db;
            g_dbOpen = true;
        } else {
            sqlite3_close(db);
        }
    }
    if (!g_dbOpen) return -1;  // main reports "open db error"
    CreateTables();
    return 0;
}

void CloseLocalStore() {
    std::lock_guard<std::mutex> lock(g_dbMutex);
    if (!g_dbOpen) return;
    g_dbOpen = false;
    DropInsertStatement();
    sqlite3_close(g_db);
    g_db = nullptr;
}

int ExecSql(const char* sql) {
    std::lock_guard<std::mutex> lock(g_dbMutex);
    if (!g_dbOpen) return -1;
    DropInsertStatement();
    int rc = sqlite3_exec(g_db, sql, nullptr, nullptr, nullptr);
    if (rc != 0) {
        Log4CHelper::error("exec sql: [ " + std::string(sql) + " ] code [ " + std::to_string(rc) + "] info" + ErrMsg());
    }
    return rc;
}

int CreateTables() {
    int rc = ExecSql(kCreateRedoLogTableSql);
    if (rc != 0) {
        std::lock_guard<std::mutex> lock(g_dbMutex);
        std::cerr << "create table redo_log error! \n" << ErrMsg() << std::endl;
        return rc;
    }
    rc = ExecSql(kCreateStrategyTableSql);
    if (rc != 0) {
        std::lock_guard<std::mutex> lock(g_dbMutex);
        std::cerr << "create table strategy error! \n" << ErrMsg() << std::endl;
    }
    return rc;
}

int InsertRedoLog(const std::string& type, const void* data, int length) {
    LockSpinningFirst(g_dbMutex);
    std::lock_guard<std::mutex> lock(g_dbMutex, std::adopt_lock);
    if (!g_dbOpen) return -1;
    std::string error;
    const int rc = StepInsert(type, data, length, &error);
    if (rc != SQLITE_OK) Log4CHelper::error("insert log error code [ " + std::to_string(rc) + " ]" + error);
    return rc;
}

int TryInsertRedoLog(const std::string& type, const void* data, int length) {
    LockSpinningFirst(g_dbMutex);
    std::lock_guard<std::mutex> lock(g_dbMutex, std::adopt_lock);
    if (!g_dbOpen) return -1;
    sqlite3_busy_timeout(g_db, 0);
    const int rc = StepInsert(type, data, length, nullptr);
    sqlite3_busy_timeout(g_db, kStoreBusyTimeoutMs);
    return rc;
}

int DeleteRedoLogs(std::vector<std::int64_t> ids) {
    if (ids.empty()) return 0;
    return ExecSql(DeleteStatement(ids).c_str());
}

int SelectRedoLogs(const std::string& type, std::vector<RedoLogRow>& rows) {
    std::lock_guard<std::mutex> lock(g_dbMutex);
    if (!g_dbOpen) return -1;
    sqlite3_stmt* stmt = nullptr;
    int rc = PrepareQuery(type.empty() ? kSelectAnySql : kSelectTypeSql, &stmt);
    if (rc != SQLITE_OK) return rc;
    int next = 1;
    if (!type.empty()) sqlite3_bind_text(stmt, next++, type.data(), static_cast<int>(type.size()), SQLITE_STATIC);
    sqlite3_bind_int(stmt, next, kRedoBatchSize);
    return ReadRows(stmt, rows);
}

int SelectRedoLogs(const std::vector<std::string>& types, std::vector<RedoLogRow>& rows) {
    std::lock_guard<std::mutex> lock(g_dbMutex);
    if (!g_dbOpen) return -1;
    if (types.empty()) return 0;
    std::string sql = "select id , log_type , data from redo_log where log_type in (";
    for (size_t i = 0; i < types.size(); ++i) sql += i ? ",?" : "?";
    sql += ") and data is not null and length(data) > 0 order by id limit ?";
    sqlite3_stmt* stmt = nullptr;
    int rc = PrepareQuery(sql.c_str(), &stmt);
    if (rc != SQLITE_OK) return rc;
    int next = 1;
    for (const std::string& t : types) {
        sqlite3_bind_text(stmt, next++, t.data(), static_cast<int>(t.size()), SQLITE_STATIC);
    }
    sqlite3_bind_int(stmt, next, kRedoBatchSize);
    return ReadRows(stmt, rows);
}

int CountRedoLogByType(std::vector<RedoTypeCount>& counts) {
    std::lock_guard<std::mutex> lock(g_dbMutex);
    if (!g_dbOpen) return -1;
    sqlite3_stmt* stmt = nullptr;
    int rc = PrepareQuery(kCountByTypeSql, &stmt);
    if (rc != SQLITE_OK) return rc;
    for (;;) {
        rc = sqlite3_step(stmt);
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) {
            Log4CHelper::error("query log error " + ErrMsg());
            sqlite3_finalize(stmt);
            return rc;
        }
        const unsigned char* type = sqlite3_column_text(stmt, 1);
        RedoTypeCount entry;
        entry.count = sqlite3_column_int(stmt, 0);
        // Rows without a type are counted under the empty name; they can never be sent.
        entry.log_type = type ? reinterpret_cast<const char*>(type) : "";
        counts.push_back(std::move(entry));
    }
    rc = sqlite3_finalize(stmt);
    if (rc != 0) {
        Log4CHelper::error("count finalize sqlite3_stmt error [ " + std::to_string(rc) + " ]" + ErrMsg());
    }
    return rc;
}

int TrimRedoLog(int n, const std::string& type) {
    if (n <= 0) return 0;
    const std::string sql = "delete from redo_log where id in ( select id from redo_log where log_type = ? order by id limit " +
                            std::to_string(n) + " )";
    std::lock_guard<std::mutex> lock(g_dbMutex);
    if (!g_dbOpen) return -1;
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(g_db, sql.c_str(), -1, &stmt, nullptr);
    if (rc == SQLITE_OK) {
        sqlite3_bind_text(stmt, 1, type.data(), static_cast<int>(type.size()), SQLITE_STATIC);
        rc = sqlite3_step(stmt);
        if (rc == SQLITE_DONE) rc = SQLITE_OK;
    }
    int frc = sqlite3_finalize(stmt);
    if (rc == SQLITE_OK) rc = frc;
    if (rc != 0) {
        Log4CHelper::error("exec sql: [ " + sql + " ] code [ " + std::to_string(rc) + "] info" + ErrMsg());
    }
    return rc;
}

RedoBatchOutcome WriteRedoBatch(const std::vector<std::int64_t>& deleteIds, const std::vector<PendingRedoLog>& rows,
                                std::chrono::steady_clock::time_point deadline) {
    RedoBatchOutcome out;
    std::lock_guard<std::mutex> lock(g_dbMutex);
    if (!g_dbOpen) {
        out.code = -1;
        out.error = "the store is not open";
        out.undeleted = deleteIds;
        return out;
    }
    if (deleteIds.empty() && rows.empty()) return out;
    auto noteFailure = [&out](int rc, const std::string& text) {
        if (out.code != 0) return;
        out.code = rc;
        out.error = text;
    };
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    sqlite3_busy_timeout(g_db, static_cast<int>(std::max<long long>(0, std::min<long long>(left.count(), 1 << 30))));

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
    sqlite3_busy_timeout(g_db, kStoreBusyTimeoutMs);
    return out;
}
