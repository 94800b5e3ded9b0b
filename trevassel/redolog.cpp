#include "trevassel/redolog.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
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

// A row a run delivered but could not delete: its bytes, so that only that very row is
// recognised, and the store generation its id belongs to.
struct Delivered {
    std::string data;
    std::uint64_t generation = 0;
};

// Rows a run delivered but could not delete (a full disk, a store that turned read-only), by
// id. Each run first tries to delete them again and, while that fails, leaves them out of its
// batch: a delivered row is never sent a second time by this process. Rows of a store file that
// was deleted or replaced since are gone with it. Guarded by g_redoRunMutex, which also keeps
// runs from overlapping.
std::mutex g_redoRunMutex;
std::map<std::int64_t, Delivered> g_deliveredNotDeleted;

// The ids of one generation. REQUIRES: g_redoRunMutex held.
std::vector<std::int64_t> DeliveredIds(std::uint64_t generation) {
    std::vector<std::int64_t> ids;
    for (const auto& entry : g_deliveredNotDeleted) {
        if (entry.second.generation == generation) ids.push_back(entry.first);
    }
    return ids;
}

// REQUIRES: g_redoRunMutex held.
void RetryPendingDeletes() {
    const std::uint64_t current = StoreGeneration();
    for (auto it = g_deliveredNotDeleted.begin(); it != g_deliveredNotDeleted.end();) {
        it = it->second.generation == current ? std::next(it) : g_deliveredNotDeleted.erase(it);
    }
    if (g_deliveredNotDeleted.empty()) return;
    if (DeleteRedoLogs(DeliveredIds(current), current) == 0) g_deliveredNotDeleted.clear();
}

// REQUIRES: g_redoRunMutex held.
bool DeliveredNotDeleted(const RedoLogRow& row, std::uint64_t generation) {
    auto it = g_deliveredNotDeleted.find(row.id);
    return it != g_deliveredNotDeleted.end() && it->second.generation == generation && it->second.data == row.data;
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

    // The ids below belong to the store file they were read from (StoreGeneration).
    std::vector<RedoLogRow> rows;
    std::uint64_t generation = kAnyStoreGeneration;
    if (counted) {
        SelectRedoLogs(sendable, rows, &generation);
    } else {
        SelectRedoLogs(std::string(), rows, &generation);
    }
    rows.erase(std::remove_if(rows.begin(), rows.end(),
                              [generation](const RedoLogRow& row) { return DeliveredNotDeleted(row, generation); }),
               rows.end());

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

    if (!sent.empty() && DeleteRedoLogs(sent, generation) != 0) {
        for (const RedoLogRow& row : rows) {
            if (std::find(sent.begin(), sent.end(), row.id) != sent.end()) {
                g_deliveredNotDeleted[row.id] = Delivered{row.data, generation};
            }
        }
        Log4CHelper::error("redo rows delivered but not deleted: " + std::to_string(sent.size()) +
                           " rows are kept out of later runs until they can be deleted");
    }

    const bool trimAll = notSentShare > kTrimThresholdPercent;
    if (cutShort || (!trimAll && !heldBackOverLimit)) return;
    std::vector<RedoTypeCount> counts;
    std::uint64_t countedIn = kAnyStoreGeneration;
    CountRedoLogByType(counts, &countedIn);
    for (const RedoTypeCount& entry : counts) {
        if (!trimAll && heldBack.count(entry.log_type) == 0) continue;
        const int excess = entry.count - g_strategyCenter.StorageSize(entry.log_type);
        if (excess > 0) TrimRedoLog(excess, entry.log_type, countedIn);
    }
}

std::vector<std::int64_t> TakeDeliveredNotDeleted(std::uint64_t* generation) {
    std::lock_guard<std::mutex> runLock(g_redoRunMutex);
    const std::uint64_t current = StoreGeneration();
    std::vector<std::int64_t> ids = DeliveredIds(current);
    g_deliveredNotDeleted.clear();
    if (generation != nullptr) *generation = current;
    return ids;
}
