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

// The connection; usable by the operations only while g_dbOpen (it may exist before, while
// the tables are not made yet). REQUIRES: g_dbMutex held for every use.
extern sqlite3* g_db;
// True while the store is open: the file opened and its tables made, until shutdown; tested
// under g_dbMutex.
extern std::atomic<bool> g_dbOpen;
// Serializes every use of g_db: open, close and each try of an operation below for its whole
// length (not the pauses between tries while another connection holds a lock).
extern std::mutex g_dbMutex;

extern const char* const kInsertRedoLogSql;
extern const char* const kCreateRedoLogTableSql;
extern const char* const kCreateStrategyTableSql;
// The reason given for a store that is not open: "the store is not open".
extern const char* const kStoreNotOpen;

// Rows per batch of SelectRedoLogs.
constexpr int kRedoBatchSize = 20;
// How long an operation waits for a lock held by another connection before it fails (the
// default of OpenLocalStore). The wait is made of short tries with g_dbMutex released between
// them, so a lock another program holds never holds up the agent's other threads.
constexpr int kStoreBusyTimeoutMs = 5000;
// How often at most a waiting operation looks at its thread's check (SetStoreWaitCheck).
constexpr int kStoreWaitLookMs = 100;
// While the tables could not be made (a full disk at start), the store is not open; an
// operation tries to make them again at most this often after a try that failed. A try that
// meets another connection's lock is not a failed one: the operation waits for the lock as it
// waits for any other (kStoreBusyTimeoutMs).
constexpr int kStoreSetUpRetryMs = 2000;
// How often at most the store asks SQLite whether its file was deleted or replaced.
constexpr int kStoreMovedCheckMs = 1000;
// Matches the store of any generation (see StoreGeneration).
constexpr std::uint64_t kAnyStoreGeneration = 0;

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
// connection settings (journal) and creates the tables (CreateTables); an empty path opens
// "logdb". Returns 0 when the store is open, -1 otherwise: the file did not open (the store then
// stays closed; the reason is logged, and main writes "open db error"), or its tables could not
// be made (then operations try again, see kStoreSetUpRetryMs). A file that can only be opened
// read-only is not used. `busyTimeoutMs`: see kStoreBusyTimeoutMs (tests shorten it). Called
// by main at start-up.
int OpenLocalStore(const std::string& path, int busyTimeoutMs = kStoreBusyTimeoutMs);
// Clears g_dbOpen and closes the connection under g_dbMutex. Safe when not open.
void CloseLocalStore();

// A check that the calling thread's store operations look at while they wait for another
// connection's lock (at least every kStoreWaitLookMs): once it returns true the operation ends
// at once with its lock failure (SQLITE_BUSY), logging nothing. For the main thread, whose store
// calls must not hold up a stop. Null removes it. Affects only the calling thread.
void SetStoreWaitCheck(bool (*check)());

// Which file the store's row ids belong to. It changes each time the store is opened again at
// its path because its file was deleted or replaced (checked before an operation, at most every
// kStoreMovedCheckMs, with one WARN line), so that ids read from the old file are never used on
// the new one: the rows of the old file are gone with it. Any thread.
std::uint64_t StoreGeneration();

// Every operation returns SQLite's result code (0 for success; extended codes, so a failure
// names its real cause), or -1 while the store is not open. Any thread.
int ExecSql(const char* sql);
// Makes both tables on the open connection. The store counts as open only once redo_log
// exists; until then operations try again (kStoreSetUpRetryMs). A failure is written to
// standard error ("create table redo_log error! ", SQLite's text), not to the log.
int CreateTables();
// A failure is logged as "insert log error code [ <code> ]<SQLite's text>", once.
int InsertRedoLog(const std::string& type, const void* data, int length);
// As above, and: the wait for another connection's lock also ends, without a log line, once
// `stopWaiting` (when not null) returns true; *error (when not null) gets SQLite's text of a
// failure, "the store is not open" for -1.
int InsertRedoLog(const std::string& type, const void* data, int length, bool (*stopWaiting)(), std::string* error);
// As InsertRedoLog, but gives up at once when another connection holds the write lock, and
// logs nothing: for a caller that keeps the record itself when this fails (a leaving agent,
// which writes what is left with WriteRedoBatch).
int TryInsertRedoLog(const std::string& type, const void* data, int length);
// Deletes the rows with these ids. With a generation other than kAnyStoreGeneration, only
// when the store is still that of the generation the ids were read from; otherwise the rows
// are gone with their file and nothing is deleted (0).
int DeleteRedoLogs(std::vector<std::int64_t> ids, std::uint64_t generation = kAnyStoreGeneration);
// Appends at most kRedoBatchSize usable rows (type and non-empty data), lowest ids first,
// of the given type or, when it is empty, of any type. *generation (when not null) gets the
// generation of the store they were read from.
int SelectRedoLogs(const std::string& type, std::vector<RedoLogRow>& rows, std::uint64_t* generation = nullptr);
// As above, restricted to rows whose type is one of types (bound as parameters). An empty
// list selects nothing.
int SelectRedoLogs(const std::vector<std::string>& types, std::vector<RedoLogRow>& rows,
                   std::uint64_t* generation = nullptr);
int CountRedoLogByType(std::vector<RedoTypeCount>& counts, std::uint64_t* generation = nullptr);
// Deletes the n rows of one type with the lowest ids; with a generation, only on that store
// (as DeleteRedoLogs).
int TrimRedoLog(int n, const std::string& type, std::uint64_t generation = kAnyStoreGeneration);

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
// own, so whatever still fits is kept. Not open: nothing is written. Ids of another store
// generation than `deleteGeneration` are gone with their file: not deleted, not reported.
// Any thread.
RedoBatchOutcome WriteRedoBatch(const std::vector<std::int64_t>& deleteIds, const std::vector<PendingRedoLog>& rows,
                                std::chrono::steady_clock::time_point deadline,
                                std::uint64_t deleteGeneration = kAnyStoreGeneration);
