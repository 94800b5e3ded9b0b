/*
 * Keeps lost-record counts keyed by cause and reason, and a list of records held in memory for
 * later writing. One mutex guards both containers, while the run's phases are atomics that can be
 * read without it. Taking a report or the kept rows empties the container concerned, so nothing is
 * handed out twice.
 */
#include "trevassel/lossledger.h"

LossLedger g_lossLedger;

void LossLedger::Count(Cause cause, const std::string& why, std::size_t records) {
    if (records == 0) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_losses[{cause, why}] += records;
}

std::size_t LossLedger::Unreported(Cause cause) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::size_t total = 0;
    for (const auto& entry : m_losses) {
        if (entry.first.first == cause) total += entry.second;
    }
    return total;
}

std::vector<std::string> LossLedger::TakeReport() {
    std::map<std::pair<Cause, std::string>, std::size_t> losses;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Swapping under the lock means counts that arrive while the lines are built go to the
        // next report, and Count never waits for the text formatting.
        losses.swap(m_losses);
    }
    const std::string prefix = StopAsked() ? "stop: " : "";
    std::vector<std::string> lines;
    for (const auto& entry : losses) {
        const std::string& why = entry.first.second;
        const std::string cannotBeStored = "that cannot be stored (" + why + ") ";
        std::string what;
        switch (entry.first.first) {
            case Cause::NotSentInTime: what = cannotBeStored + "were not sent in time"; break;
            case Cause::PostFailed: what = cannotBeStored + "failed to upload"; break;
            case Cause::HeldBack: what = cannotBeStored + "were held back from upload"; break;
            case Cause::NotQueued: what = cannotBeStored + "found no room in the upload queue"; break;
            case Cause::NotWritten: what = "could not be written to the store (" + why + ")"; break;
        }
        // For 3 records under NotSentInTime this reads "3 records that cannot be stored (why) were
        // not sent in time and are lost".
        lines.push_back(prefix + std::to_string(entry.second) + " records " + what + " and are lost");
    }
    return lines;
}

void LossLedger::Keep(const std::string& type, const void* data, int length) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_keeping.store(true);
    // Null data or a length of zero or less still keeps a row, with an empty text.
    m_kept.push_back({type, std::string(static_cast<const char*>(data), length > 0 && data != nullptr ? length : 0)});
}

std::vector<PendingRedoLog> LossLedger::TakeKept() {
    std::vector<PendingRedoLog> rows;
    std::lock_guard<std::mutex> lock(m_mutex);
    // m_keeping stays set after the rows are taken; only Reset clears it.
    rows.swap(m_kept);
    return rows;
}

void LossLedger::Reset() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_losses.clear();
    m_kept.clear();
    m_leaving.store(false);
    m_stopAsked.store(false);
    m_keeping.store(false);
}
