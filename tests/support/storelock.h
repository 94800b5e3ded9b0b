// Another connection to the agent's store holding a lock, as a second agent or a user's
// sqlite3 shell would, until released.
#pragma once

#include <sqlite3.h>

#include <string>

namespace testutil {

// The write lock by default; "BEGIN EXCLUSIVE", which in rollback mode keeps readers out as
// well; or a read transaction ("BEGIN; SELECT ..."), which in rollback mode keeps writers out.
class StoreLock {
public:
    explicit StoreLock(const std::string& db, const char* begin = "BEGIN IMMEDIATE") {
        if (sqlite3_open(db.c_str(), &m_db) != SQLITE_OK) return;
        // The agent may be writing at this moment (a record the full queue passed to the
        // store); wait for its transaction to end as another program would.
        sqlite3_busy_timeout(m_db, 30000);
        m_held = sqlite3_exec(m_db, begin, nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    ~StoreLock() {
        Release();
        sqlite3_close(m_db);
    }
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;
    bool held() const { return m_held; }
    void Release() {
        if (m_held) sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
        m_held = false;
    }

private:
    sqlite3* m_db = nullptr;
    bool m_held = false;
};

}  // namespace testutil
