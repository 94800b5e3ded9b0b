#include "trevassel/redolog.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "baselib/log/log4chelper.h"
#include "trevassel/httptools/libcurl_http.h"
#include "trevassel/localstore.h"
#include "trevassel/statisticcenter.h"
#include "trevassel/strategycenter.h"
#include "trevassel/uploadtask.h"

namespace {

// Share of the batch that was not sent above which the store is trimmed.
constexpr int kTrimThresholdPercent = 70;

void CountFailure() {
    if (g_statisticCenter != nullptr) g_statisticCenter->AddHttpResult(-1);
}

// Rows a run delivered but could not delete (a full disk, a store that turned read-only), by
// id with their bytes, so that only that very row is recognised. Each run first tries to
// delete them again and, while that fails, leaves them out of its batch: a delivered row is
// never sent a second time by this process. Guarded by g_redoRunMutex, which also keeps runs
// from overlapping.
std::mutex g_redoRunMutex;
std::map<std::int64_t, std::string> g_deliveredNotDeleted;

// REQUIRES: g_redoRunMutex held.
void RetryPendingDeletes() {
    if (g_deliveredNotDeleted.empty()) return;
    std::vector<std::int64_t> ids;
    for (const auto& entry : g_deliveredNotDeleted) ids.push_back(entry.first);
    if (DeleteRedoLogs(ids) == 0) g_deliveredNotDeleted.clear();
}

// REQUIRES: g_redoRunMutex held.
bool DeliveredNotDeleted(const RedoLogRow& row) {
    auto it = g_deliveredNotDeleted.find(row.id);
    return it != g_deliveredNotDeleted.end() && it->second == row.data;
}

}  // namespace

int RedoUpload(const char* type, const char* data, int length, long timeoutSeconds) {
    if (g_uploadState.load() == 2) return -1;
    const std::string typeText = type ? type : "";
    const UploadAttempt attempt = PostUpLogRequest(data, length, timeoutSeconds);
    if (attempt.failure == UploadAttempt::Failure::CString) {
        Log4CHelper::warn("redo upload local log error " + attempt.error);
        CountFailure();
        return 1;
    }
    if (attempt.failure == UploadAttempt::Failure::Other) {
        Log4CHelper::warn("redo upload local log error unknown !");
        CountFailure();
        return 1;
    }
    if (attempt.status != 200) {
        Log4CHelper::warn("redo upload local log  [ " + typeText + " ]  error ret code " + std::to_string(attempt.status));
        CountFailure();
        return 1;
    }
    if (!attempt.accepted) {
        Log4CHelper::debug("redo upload local [ " + typeText + " ] log error!!");
        CountFailure();
        return 1;
    }
    Log4CHelper::debug("redo upload local [ " + typeText + " ] log success");
    if (g_statisticCenter != nullptr) g_statisticCenter->AddHttpResult(0);
    return 0;
}

void ProcessRedoLog(long timeoutSeconds) {
    std::lock_guard<std::mutex> runLock(g_redoRunMutex);
    RetryPendingDeletes();
    // Which stored types may be sent now decides the batch, so rows that have to wait (a
    // closed send window) never stand in front of rows that could go out.
    // A count that fails only costs that choice (and the trim below): the batch is then taken
    // from every type, and each row is still asked about its send window.
    std::vector<RedoTypeCount> stored;
    const bool counted = CountRedoLogByType(stored) == 0;
    if (counted && stored.empty()) return;
    std::vector<std::string> sendable;
    std::set<std::string> heldBack;
    bool heldBackOverLimit = false;
    for (const RedoTypeCount& entry : stored) {
        if (g_strategyCenter.CanSend(entry.log_type)) {
            sendable.push_back(entry.log_type);
        } else {
            heldBack.insert(entry.log_type);
            if (entry.count > g_strategyCenter.StorageSize(entry.log_type)) heldBackOverLimit = true;
        }
    }

    std::vector<RedoLogRow> rows;
    if (counted) {
        SelectRedoLogs(sendable, rows);
    } else {
        SelectRedoLogs(std::string(), rows);
    }
    rows.erase(std::remove_if(rows.begin(), rows.end(), DeliveredNotDeleted), rows.end());

    std::vector<std::int64_t> sent;
    int notSent = 0;
    // The agent stopping (its thread's request check) ends the run between rows, and ends a post
    // under way: the rows not sent stay stored for the next start, and nothing is trimmed on
    // the strength of a batch that was cut short.
    bool cutShort = false;
    for (const RedoLogRow& row : rows) {
        if (RequestCancelled()) {
            cutShort = true;
            break;
        }
        // Asked again per row: the send window may have closed since the batch was chosen.
        if (g_strategyCenter.CanSend(row.log_type) &&
            RedoUpload(row.log_type.c_str(), row.data.data(), static_cast<int>(row.data.size()), timeoutSeconds) == 0) {
            sent.push_back(row.id);
        } else {
            ++notSent;
        }
    }
    if (RequestCancelled()) cutShort = true;
    const int notSentShare = notSent == 0 ? 0 : notSent * 100 / static_cast<int>(rows.size());

    if (!sent.empty() && DeleteRedoLogs(sent) != 0) {
        for (const RedoLogRow& row : rows) {
            if (std::find(sent.begin(), sent.end(), row.id) != sent.end()) g_deliveredNotDeleted[row.id] = row.data;
        }
        Log4CHelper::error("redo rows delivered but not deleted: " + std::to_string(sent.size()) +
                           " rows are kept out of later runs until they can be deleted");
    }

    const bool trimAll = notSentShare > kTrimThresholdPercent;
    if (cutShort || (!trimAll && !heldBackOverLimit)) return;
    std::vector<RedoTypeCount> counts;
    CountRedoLogByType(counts);
    for (const RedoTypeCount& entry : counts) {
        if (!trimAll && heldBack.count(entry.log_type) == 0) continue;
        const int excess = entry.count - g_strategyCenter.StorageSize(entry.log_type);
        if (excess > 0) TrimRedoLog(excess, entry.log_type);
    }
}

std::vector<std::int64_t> TakeDeliveredNotDeleted() {
    std::lock_guard<std::mutex> runLock(g_redoRunMutex);
    std::vector<std::int64_t> ids;
    for (const auto& entry : g_deliveredNotDeleted) ids.push_back(entry.first);
    g_deliveredNotDeleted.clear();
    return ids;
}
