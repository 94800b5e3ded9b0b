// The local store: one SQLite connection shared by every thread, holding the records that
// could not be uploaded (table redo_log) until the re-upload loop sends them.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

// The connection; valid only while g_dbOpen. REQUIRES: g_dbMutex held for every use.
extern sqlite3* g_db;
// True from a successful open until shutdown; tested under g_dbMutex.
extern std::atomic<bool> g_dbOpen;
// Serializes every use of g_db: open, close and each operation below for its whole length.
extern std::mutex g_dbMutex;

extern const char* const kInsertRedoLogSql;
extern const char* const kCreateRedoLogTableSql;
extern const char* const kCreateStrategyTableSql;

// Rows per batch of SelectRedoLogs.
constexpr int kRedoBatchSize = 20;
// How long an operation waits for a lock held by another connection before it fails.
constexpr int kStoreBusyTimeoutMs = 5000;

struct RedoLogRow {
    std::int64_t id = 0;
    std::string data;
    std::string log_type;
};

struct RedoTypeCount {
    int count = 0;
    std::string log_type;
};

// Opens (creating it 0600 when missing) the database file under g_dbMutex, applies the
// connection settings (busy time-out, journal) and creates the tables; an empty path opens
// "logdb". Returns 0 when the store is open, -1 (store closed; the reason is logged, and main
// writes "open db error") otherwise. A file that can only be opened read-only is not used.
// Called by main at start-up.
int OpenLocalStore(const std::string& path);
// Clears g_dbOpen and closes the connection under g_dbMutex. Safe when not open.
void CloseLocalStore();

// Every operation returns SQLite's result code (0 for success; extended codes, so a failure
// names its real cause), or -1 while the store is not open. Any thread.
int ExecSql(const char* sql);
int CreateTables();
// A failure is logged as "insert log error code [ <code> ]<SQLite's text>", once.
int InsertRedoLog(const std::string& type, const void* data, int length);
// As InsertRedoLog, but gives up at once when another connection holds the write lock, and
// logs nothing: for a caller that keeps the record itself when this fails (a leaving agent,
// which writes what is left with WriteRedoBatch).
int TryInsertRedoLog(const std::string& type, const void* data, int length);
int DeleteRedoLogs(std::vector<std::int64_t> ids);
// Appends at most kRedoBatchSize usable rows (type and non-empty data), lowest ids first,
// of the given type or, when it is empty, of any type.
int SelectRedoLogs(const std::string& type, std::vector<RedoLogRow>& rows);
// As above, restricted to rows whose type is one of types (bound as parameters). An empty
// list selects nothing.
int SelectRedoLogs(const std::vector<std::string>& types, std::vector<RedoLogRow>& rows);
int CountRedoLogByType(std::vector<RedoTypeCount>& counts);
// Deletes the n rows of one type with the lowest ids.
int TrimRedoLog(int n, const std::string& type);

// A record kept in memory for the store: its type and serialized bytes.
struct PendingRedoLog {
    std::string type;
    std::string data;
};

struct RedoBatchOutcome {
    std::size_t stored = 0;                // rows of the batch now in the store
    std::vector<std::int64_t> undeleted;   // ids the deletion did not remove
    int code = 0;                          // SQLite's code of the first failure, 0 when none
    std::string error;                     // SQLite's text of that failure
};

// The last writes of a leaving agent: deletes the rows `deleteIds` and inserts `rows`, in one
// transaction, so that a write lock held by another connection (another agent, a user's
// sqlite3 shell) is waited for once, until `deadline`, not once per row. When the transaction
// fails for any other reason (a full disk), the deletion and then each row are tried on their
// own, so whatever still fits is kept. Not open: nothing is written. Any thread.
RedoBatchOutcome WriteRedoBatch(const std::vector<std::int64_t>& deleteIds, const std::vector<PendingRedoLog>& rows,
                                std::chrono::steady_clock::time_point deadline);
