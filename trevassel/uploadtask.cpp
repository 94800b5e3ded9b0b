#include "trevassel/uploadtask.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <utility>

#include "DataModel.pb.h"
#include "baselib/log/log4chelper.h"
#include "trevassel/httptools/libcurl_http.h"
#include "trevassel/localstore.h"
#include "trevassel/logrecord.h"
#include "trevassel/lossledger.h"
#include "trevassel/statisticcenter.h"
#include "trevassel/strategycenter.h"
#include "trevassel/threadpool.h"

std::atomic<std::int32_t> g_uploadState{0};
std::atomic<std::int32_t> g_probeToken{1};
ThreadPool* g_uploadThreadPool = nullptr;

namespace {

// Guards g_uploadThreadPool itself (create, enqueue, destroy), so a poster never reaches a
// pool that shutdown is destroying: once the pointer is cleared under it, posts store.
std::mutex g_uploadPoolMutex;
// The HTTP time-out of the jobs of the current pool. REQUIRES: g_uploadPoolMutex held.
long g_jobTimeoutSeconds = kUploadTimeoutSeconds;

// Jobs queued or running; the drain waits for it to reach 0.
std::mutex g_pendingMutex;
std::condition_variable g_pendingDone;
std::size_t g_pendingJobs = 0;

// Set by StoreUploadsFromNowOn: the gate then stores every record, as in the suspended state.
std::atomic<bool> g_storeOnly{false};
// Set by PostWhatCannotBeStored: until then 0, no stop under way.
std::atomic<std::chrono::steady_clock::rep> g_lastPostStart{0};

using Cause = LossLedger::Cause;

const char* const kTypeNotStored = "their type is not stored";

// Why a record cannot go to the store at all, or null when it can.
const char* WhyNotKept(const std::string& type) {
    if (!g_strategyCenter.CanStore(type)) return kTypeNotStored;
    if (!g_dbOpen.load()) return kStoreNotOpen;
    return nullptr;
}

bool AgentLeaving() { return g_lossLedger.Leaving(); }

// For a leaving agent: written now when the store takes it without waiting, else kept in
// memory for StoreWhatIsLeft. -1 when the store is not open.
int KeepWhileLeaving(const std::string& type, const void* data, int length) {
    if (!g_lossLedger.KeepingInMemory()) {
        const int rc = TryInsertRedoLog(type, data, length);
        if (rc == 0 || rc == -1) return rc;
    }
    g_lossLedger.Keep(type, data, length);
    return 0;
}

// SaveLocal's steps; *why gets the reason of a refusal: the type's rule or the store not open
// (-1), else SQLite's text.
int SaveRecord(const std::string& type, const void* data, int length, std::string* why) {
    Log4CHelper::info("save local sqlite3");
    if (!g_strategyCenter.CanStore(type)) {
        *why = kTypeNotStored;
        return -1;
    }
    // A leaving agent must not wait 5 s per record for a lock another connection holds: its
    // stop has a bound, and a service manager's SIGKILL would lose the whole queue.
    if (g_lossLedger.Leaving()) {
        const int rc = KeepWhileLeaving(type, data, length);
        if (rc == -1) *why = kStoreNotOpen;
        return rc;
    }
    const int rc = InsertRedoLog(type, data, length, AgentLeaving, why);
    if (rc == 0 || rc == -1) return rc;
    // The agent began leaving while the write waited for a lock, or before it failed: the
    // record joins what the last transaction writes.
    if (g_lossLedger.Leaving()) {
        g_lossLedger.Keep(type, data, length);
        return 0;
    }
    return rc;
}

// Stores the record, or counts it as lost: under `cause` when it cannot be stored at all (its
// rule, or the store not open), as not written with SQLite's text when the store refused it.
void StoreOrCount(Cause cause, const std::string& type, const void* data, int length) {
    std::string why;
    const int rc = SaveRecord(type, data, length, &why);
    if (rc != 0) g_lossLedger.Count(rc == -1 ? cause : Cause::NotWritten, why);
}

bool MayStillStartAPost() {
    return std::chrono::steady_clock::now().time_since_epoch().count() < g_lastPostStart.load();
}

void JobQueued() {
    std::lock_guard<std::mutex> lock(g_pendingMutex);
    ++g_pendingJobs;
}

void JobFinished() {
    std::lock_guard<std::mutex> lock(g_pendingMutex);
    if (g_pendingJobs > 0) --g_pendingJobs;
    if (g_pendingJobs == 0) g_pendingDone.notify_all();
}

struct JobFinishedGuard {
    ~JobFinishedGuard() { JobFinished(); }
};

// Serialized request bytes, released with delete[] of the type Log::SerializeToArray allocates
// them as (unsigned char).
struct SerializedRecord {
    void* data = nullptr;
    int length = 0;
    ~SerializedRecord() { delete[] static_cast<unsigned char*>(data); }
};

}  // namespace

UploadAttempt PostUpLogRequest(const char* data, int length, long timeoutSeconds) {
    UploadAttempt attempt;
    try {
        Libcurl_Http_API http;
        http.SetTimeOut(timeoutSeconds);
        http.SetRequestWays("POST");
        http.AddHeader("Content-Type: application/protobuf");
        const std::string url = g_strategyCenter.GetLogAddr();
        http.SetUrl(url.c_str());
        http.SetPostData(data, length);
        http.Execute_request();
        long status = -1;
        if (http.m_ctx != nullptr && http.m_ctx->m_curl != nullptr) {
            if (curl_easy_getinfo(http.m_ctx->m_curl, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) status = -1;
        }
        attempt.status = status;
        if (status == 200) {
            int bodyLength = 0;
            const std::string body = http.GetResponse(&bodyLength);
            DataModel::UpLogResponse response;
            attempt.accepted = response.ParseFromString(body) && response.base().retcode() == "000000";
        }
    } catch (const char* text) {
        attempt.failure = UploadAttempt::Failure::CString;
        attempt.error = text ? text : "";
    } catch (...) {
        attempt.failure = UploadAttempt::Failure::Other;
    }
    return attempt;
}

std::int32_t NextUploadState(std::int32_t state, std::int64_t successes, std::int64_t failures) {
    // successes * 100 / total < 50 in integer division is successes < failures, without the
    // overflow of the multiplication.
    const bool bad = successes + failures > 0 && successes < failures;
    switch (state) {
        case 1: return bad ? 2 : 0;
        case 2: return 1;
        default: return bad ? 1 : 0;
    }
}

void OnHealthTimer() {
    std::int64_t successes = 0;
    std::int64_t failures = 0;
    if (g_statisticCenter != nullptr) {
        HttpStatistic* snapshot = g_statisticCenter->TakeHttpStatistic();
        if (snapshot != nullptr) {
            successes = static_cast<std::int64_t>(snapshot->successes.count);
            failures = snapshot->failures;
            delete snapshot;
        }
    }
    const std::int32_t next = NextUploadState(g_uploadState.load(), successes, failures);
    if (next == 1) {
        // The token first: a worker that sees state 1 must find the fresh token.
        g_probeToken.store(1);
    }
    g_uploadState.store(next);
}

int SaveLocal(const std::string& type, const void* data, int length) {
    std::string why;
    return SaveRecord(type, data, length, &why);
}

void UploadLog(const std::shared_ptr<Log>& record, long timeoutSeconds) {
    if (!record) return;
    const std::string type = record->m_logType;
    SerializedRecord buffer;
    record->SerializeToArray(&buffer.data, &buffer.length);
    if (buffer.data == nullptr) {
        Log4CHelper::error("upload log type [ " + type + " ] error");
        return;
    }

    const std::int32_t state = g_uploadState.load();
    Log4CHelper::debug("http status " + std::to_string(state));
    const bool canSend = g_strategyCenter.CanSend(type);
    const bool storeOnly = g_storeOnly.load();
    bool mayPost = state != 2 && canSend && !storeOnly;
    if (mayPost && state == 1 && g_probeToken.exchange(0) < 1) mayPost = false;
    // Read once: the store may open meanwhile (its tables made by another thread).
    const char* whyNotKept = !mayPost && canSend && g_lastPostStart.load() != 0 ? WhyNotKept(type) : nullptr;
    if (whyNotKept != nullptr) {
        // The agent is stopping and storing this record would drop it: it is posted while a
        // post can still end in time, whatever the breaker says.
        if (!MayStillStartAPost()) {
            g_lossLedger.Count(Cause::NotSentInTime, whyNotKept);
            return;
        }
        mayPost = true;
    }
    if (!mayPost) {
        StoreOrCount(Cause::HeldBack, type, buffer.data, buffer.length);
        return;
    }

    const UploadAttempt attempt = PostUpLogRequest(static_cast<const char*>(buffer.data), buffer.length, timeoutSeconds);
    if (attempt.failure == UploadAttempt::Failure::CString) {
        Log4CHelper::error("http error msg :" + attempt.error);
    } else if (attempt.failure == UploadAttempt::Failure::Other) {
        Log4CHelper::error("http error unknown ");
    } else if (attempt.status != 200) {
        Log4CHelper::error("upload log   [ " + type + " ] error ret code " + std::to_string(attempt.status));
    } else if (!attempt.accepted) {
        Log4CHelper::error("upload log   [ " + type + " ] error ");
    } else {
        Log4CHelper::debug("upload log type [ " + type + " ] success ,send " + std::to_string(buffer.length) + " bytes");
        if (g_statisticCenter != nullptr) g_statisticCenter->AddHttpResult(0);
        return;
    }
    Log4CHelper::error("upload log type [ " + type + " ] error");
    StoreOrCount(Cause::PostFailed, type, buffer.data, buffer.length);
    if (g_statisticCenter != nullptr) g_statisticCenter->AddHttpResult(-1);
}

void UploadJob::operator()() const {
    JobFinishedGuard finished;
    UploadLog(record, timeoutSeconds);
}

int PostLog(std::shared_ptr<Log> record) {
    if (!record) return -1;
    const std::int32_t limit = g_strategyCenter.GetQueueSize();
    {
        std::lock_guard<std::mutex> lock(g_uploadPoolMutex);
        if (g_uploadThreadPool != nullptr && limit >= 0 &&
            g_uploadThreadPool->queueSize() <= static_cast<std::size_t>(limit)) {
            JobQueued();
            try {
                g_uploadThreadPool->enqueue(UploadJob{record, g_jobTimeoutSeconds});
                return 0;
            } catch (const std::exception& e) {
                JobFinished();
                Log4CHelper::error(e.what());
            } catch (...) {
                JobFinished();
                Log4CHelper::error("enqueue upload job error unknown");
            }
            // The job could not be queued: the record takes the store way below.
        } else {
            Log4CHelper::warn("task queue not ready or queue not enough space! ");
        }
    }
    SerializedRecord buffer;
    record->SerializeToArray(&buffer.data, &buffer.length);
    if (buffer.data == nullptr) {
        Log4CHelper::error("serialize log error [ " + record->m_logType + " ]");
        return -1;
    }
    StoreOrCount(Cause::NotQueued, record->m_logType, buffer.data, buffer.length);
    return -1;
}

void CreateUploadPool(long uploadTimeoutSeconds) {
    std::lock_guard<std::mutex> lock(g_uploadPoolMutex);
    if (g_uploadThreadPool != nullptr) return;
    g_jobTimeoutSeconds = uploadTimeoutSeconds;
    g_uploadThreadPool = new ThreadPool(1);
}

bool DrainUploadPool(unsigned timeoutMs) {
    std::unique_lock<std::mutex> lock(g_pendingMutex);
    auto drained = [] { return g_pendingJobs == 0; };
    if (timeoutMs == 0) {
        g_pendingDone.wait(lock, drained);
        return true;
    }
    return g_pendingDone.wait_for(lock, std::chrono::milliseconds(timeoutMs), drained);
}

void DestroyUploadPool() {
    ThreadPool* pool = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_uploadPoolMutex);
        pool = g_uploadThreadPool;
        g_uploadThreadPool = nullptr;
    }
    // Outside the lock: the destructor runs every job still queued, and posters must be able
    // to take the store way meanwhile.
    delete pool;
}

void PostWhatCannotBeStored(std::chrono::steady_clock::time_point lastPostStart) {
    // 0 stands for "no stop": a clock that starts at 0 must not make the first moment mean it.
    g_lastPostStart.store(std::max<std::chrono::steady_clock::rep>(lastPostStart.time_since_epoch().count(), 1));
}

void StoreUploadsFromNowOn() { g_storeOnly.store(true); }

std::vector<std::int64_t> StoreWhatIsLeft(const std::vector<std::int64_t>& deliveredIds, std::uint64_t deliveredGeneration,
                                          std::chrono::steady_clock::time_point deadline, std::string* deleteError) {
    const std::vector<PendingRedoLog> rows = g_lossLedger.TakeKept();
    if (rows.empty() && deliveredIds.empty()) return {};
    const RedoBatchOutcome out = WriteRedoBatch(deliveredIds, rows, deadline, deliveredGeneration);
    if (out.stored < rows.size()) {
        Log4CHelper::error("insert log error code [ " + std::to_string(out.code) + " ]" + out.error);
        g_lossLedger.Count(Cause::NotWritten, out.error, rows.size() - out.stored);
    }
    if (deleteError != nullptr) *deleteError = out.undeleted.empty() ? std::string() : out.error;
    return out.undeleted;
}

std::size_t UploadPoolPending() {
    std::lock_guard<std::mutex> lock(g_pendingMutex);
    return g_pendingJobs;
}
