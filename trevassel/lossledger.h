// The account of every record the agent took in and could neither upload nor store, kept by
// cause for the whole run, together with the run's phases that decide how a record that cannot
// be written is treated, and the records a leaving agent keeps in memory for its last store
// writes. The agent has one, g_lossLedger.
#pragma once

#include <atomic>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "trevassel/localstore.h"

class LossLedger {
public:
    // How a record ended neither uploaded nor stored; also the order of the report. The first
    // four are records that cannot be stored at all (why: their rule, or the store not open).
    enum class Cause {
        NotSentInTime,  // a stop left no time to post it
        PostFailed,     // its post failed
        HeldBack,       // held back from upload (a closed send window, the breaker)
        NotQueued,      // found no room in the upload queue
        NotWritten,     // the store refused the write (why: SQLite's own text)
    };

    // From now on the agent is leaving (a stop request, or its last client gone): a record
    // whose write fails is kept in memory (Keep) rather than lost. Never undone but by Reset.
    void BeginLeaving() { m_leaving.store(true); }
    bool Leaving() const { return m_leaving.load(); }
    // A stop was asked for: the report's lines begin with "stop: " from now on.
    void NoteStopAsked() { m_stopAsked.store(true); }
    bool StopAsked() const { return m_stopAsked.load(); }

    // Counts `records` lost to `cause`, `why` naming the reason. Any thread.
    void Count(Cause cause, const std::string& why, std::size_t records = 1);
    // Records counted under `cause` and not reported yet. Any thread.
    std::size_t Unreported(Cause cause) const;
    // Takes what was counted since the last report, one line per cause and reason, "N records
    // <what happened> and are lost" ("stop: " first once a stop was asked for), in the order of
    // Cause; empty when nothing was lost meanwhile. A record is in one report only. Any thread.
    std::vector<std::string> TakeReport();

    // The records a leaving agent could not write at once, in the order they came. Once one is
    // kept, the later ones queue behind it (KeepingInMemory), so rows keep that order. Any
    // thread; the caller keeps ownership of data.
    void Keep(const std::string& type, const void* data, int length);
    bool KeepingInMemory() const { return m_keeping.load(); }
    std::vector<PendingRedoLog> TakeKept();

    // Back to a fresh run: running, nothing counted or kept. For tests.
    void Reset();

private:
    std::atomic<bool> m_leaving{false};
    std::atomic<bool> m_stopAsked{false};
    std::atomic<bool> m_keeping{false};
    mutable std::mutex m_mutex;
    std::map<std::pair<Cause, std::string>, std::size_t> m_losses;  // REQUIRES: m_mutex held
    std::vector<PendingRedoLog> m_kept;                              // REQUIRES: m_mutex held
};

extern LossLedger g_lossLedger;
