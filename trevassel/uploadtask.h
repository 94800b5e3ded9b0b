// Upload of finished log records: the upload job, its local-store fallback and the
// upload health breaker that suspends uploads while the log service keeps failing.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class Log;
class ThreadPool;

// 0 normal, 1 probing (one record may go out while the probe token is held), 2 suspended.
// Written only by OnHealthTimer; read by UploadLog and RedoUpload.
extern std::atomic<std::int32_t> g_uploadState;
// Granted (set to 1) by OnHealthTimer on entering state 1, taken with one exchange by
// the upload that uses it.
extern std::atomic<std::int32_t> g_probeToken;

constexpr long kUploadTimeoutSeconds = 5;
constexpr unsigned kHealthTimerPeriodMs = 5000;

// Hands one finished record to the upload pool, or stores it when the queue is longer
// than queue_size, the pool does not exist (yet or any more) or queueing fails.
// Returns 0 when queued, -1 when it went the store way. Any thread.
int PostLog(std::shared_ptr<Log> record);

// INFO "save local sqlite3"; -1 when the type may not be stored, else InsertRedoLog's
// result. Once the agent is leaving (LossLedger::BeginLeaving), a record that cannot be written
// at once (another connection holds the store's lock, the disk is full) is kept in memory for
// StoreWhatIsLeft instead of waiting, and counts as kept (0); so is one whose write was waiting
// for a lock when the agent began leaving. -1 then means only that the record can never be
// stored (its rule, or the store not open). The caller keeps ownership of data. The upload
// paths (UploadLog, PostLog) count every record they could neither upload nor store in
// g_lossLedger, by cause.
int SaveLocal(const std::string& type, const void* data, int length);

// The body of one upload job; runs on the upload pool's worker (or a test thread).
// timeoutSeconds exists only so tests can shorten the wait on a hung service.
void UploadLog(const std::shared_ptr<Log>& record, long timeoutSeconds = kUploadTimeoutSeconds);

// The callable PostLog queues: keeps the record alive until the job has run.
// It also marks the job finished for DrainUploadPool.
struct UploadJob {
    std::shared_ptr<Log> record;
    long timeoutSeconds = kUploadTimeoutSeconds;
    void operator()() const;
};

// One POST of serialized UpLogRequest bytes to log_addr with "Content-Type:
// application/protobuf" and the given time-out, shared by the upload and the re-upload.
struct UploadAttempt {
    enum class Failure { None, CString, Other };
    long status = -1;        // HTTP status; -1 without a handle
    bool accepted = false;   // status 200 and a complete UpLogResponse with retCode "000000"
    Failure failure = Failure::None;  // an exception ended the request
    std::string error;       // the text of a C-string exception
};
UploadAttempt PostUpLogRequest(const char* data, int length, long timeoutSeconds);

// Timer callback, every kHealthTimerPeriodMs: moves the breaker from the share of
// successful uploads in the period that just ended (StatisticCenter::TakeHttpStatistic).
void OnHealthTimer();
// The breaker's transition: the next state for a period of `successes` and `failures` in
// `state` (pure; OnHealthTimer applies it and grants the probe token on entering 1).
std::int32_t NextUploadState(std::int32_t state, std::int64_t successes, std::int64_t failures);

// The upload pool (one worker). Owned by this module and guarded by its own lock: use the
// functions below, never the pointer directly, so no caller can reach a destroyed pool.
extern ThreadPool* g_uploadThreadPool;

// Upload pool lifecycle, called by main. Create after the store is open. The jobs' HTTP
// time-out is a parameter only so tests can shorten it.
void CreateUploadPool(long uploadTimeoutSeconds = kUploadTimeoutSeconds);
// Waits until no upload job is queued or running, or until timeoutMs passes (0: no
// bound). Run it while the health timer is still armed, so a hung service trips the
// breaker and the remaining jobs store their records instead of each waiting out the
// HTTP time-out. Returns true when the pool drained.
bool DrainUploadPool(unsigned timeoutMs = 0);
// Stops accepting jobs (later PostLog calls store at once), runs what is still queued
// and destroys the pool. Safe to call twice or without a pool.
void DestroyUploadPool();
// Jobs waiting plus the one running; 0 without a pool.
std::size_t UploadPoolPending();

// For a stop: from now on a record that the gate would store but that cannot be stored (its
// rule says no, or the store is not open) is posted instead, whatever the breaker says, by jobs
// that start before `lastPostStart`; a later job counts it as not sent in time rather than
// dropping it unseen. Never undone. Any thread.
void PostWhatCannotBeStored(std::chrono::steady_clock::time_point lastPostStart);
// For a stop that may not wait for the log service any longer: from now on every upload job
// stores its record instead of posting it (a post already under way finishes), so what is
// queued is kept for the next run; with PostWhatCannotBeStored, what cannot be kept is still
// posted. Never undone. Any thread.
void StoreUploadsFromNowOn();

// Writes what the leaving agent kept in memory (LossLedger::TakeKept), and deletes the rows
// `deliveredIds` (rows the re-upload delivered but could not delete, read from the store of
// `deliveredGeneration`), in one transaction that waits for another connection's lock at most
// until `deadline`. What cannot be written is counted by its cause; rows still undeleted are
// returned. REQUIRES: no upload job runs any more (the pool is gone). Not thread-safe against
// itself.
std::vector<std::int64_t> StoreWhatIsLeft(const std::vector<std::int64_t>& deliveredIds, std::uint64_t deliveredGeneration,
                                          std::chrono::steady_clock::time_point deadline, std::string* deleteError);
