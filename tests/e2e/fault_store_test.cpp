// The local store failing, end to end: a store file that is corrupt, not a file, or on a
// read-only file system at start, a disk that is full at start or fills up while the agent
// runs, and a store file deleted while the agent runs. The agent says so in its log, keeps
// running and keeps uploading; it never damages what is in the store, never delivers a stored
// record twice because the store refused a write, and counts every record it could not keep.
//
// The read-only and full-disk cases mount a small tmpfs of their own (we run as root in CI);
// where mounting is not permitted they are skipped with the reason.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "support/agentrunner.h"
#include "support/smalldisk.h"
#include "support/storelock.h"

namespace {

using namespace std::chrono_literals;

const char* const kRedoLogSchema =
    "CREATE TABLE IF NOT EXISTS redo_log ([id] INTEGER  PRIMARY KEY AUTOINCREMENT, log_type VARCHAR(128) , "
    "`data` TEXT ,`time` VARCHAR(128) ,data_id VARCHAR(256) , `index` int)";

int CountIn(const std::map<std::string, int>& counts, const std::string& key) {
    auto it = counts.find(key);
    return it == counts.end() ? 0 : it->second;
}

// A store as an earlier run of the agent leaves it: one error-log record per marker.
bool SeedStore(const std::string& db, const std::vector<std::string>& markers) {
    sqlite3* raw = nullptr;
    bool ok = sqlite3_open(db.c_str(), &raw) == SQLITE_OK &&
              sqlite3_exec(raw, kRedoLogSchema, nullptr, nullptr, nullptr) == SQLITE_OK;
    for (const std::string& m : markers) {
        DataModel::UpLogRequest record;
        record.mutable_base()->set_appid("e2eApp");
        record.mutable_base()->set_logtype("sarvetic_err_log");
        DataModel::Entry* entry = record.mutable_base()->add_extras();
        entry->set_key("marker");
        entry->set_value(m);
        const std::string bytes = record.SerializeAsString();
        sqlite3_stmt* stmt = nullptr;
        ok = ok && sqlite3_prepare_v2(raw, "insert into redo_log (log_type, data) values ('sarvetic_err_log', ?)", -1,
                                      &stmt, nullptr) == SQLITE_OK;
        ok = ok && sqlite3_bind_blob(stmt, 1, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT) == SQLITE_OK;
        ok = ok && sqlite3_step(stmt) == SQLITE_DONE;
        sqlite3_finalize(stmt);
    }
    sqlite3_close(raw);
    return ok;
}

using e2e::SmallDisk;
using e2e::kMountRefused;

// ---- A store that cannot be used at start ---------------------------------------------------

struct StartCase {
    const char* name;
    const char* logLine;  // the agent's reason, in its log
    int holdS;            // the client stays this long after the agent's start (re-upload: every 20 s)
};

void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

class BadStoreAtStart : public ::testing::TestWithParam<StartCase> {};

TEST_P(BadStoreAtStart, Agent_reportsItKeepsRunningAndStillUploads) {
    const StartCase& c = GetParam();
    e2e::FixedNamesLock lock;
    e2e::TempFolder dir("fault_store.");
    ASSERT_TRUE(dir.ok());
    e2e::Standin service;
    ASSERT_TRUE(service.Start());
    e2e::AgentSetup setup;
    setup.folder = dir.path();
    setup.serviceBase = service.base();

    // What must survive the run untouched.
    std::string corruptBytes;
    std::vector<std::string> kept;
    std::unique_ptr<SmallDisk> disk;
    const std::string name = c.name;
    if (name == "corrupt") {
        setup.store = dir.path() + "/store.db";
        for (int i = 0; corruptBytes.size() < 8192; ++i) corruptBytes += "no database here " + std::to_string(i) + "\n";
        e2e::WriteFile(setup.store, corruptBytes);
    } else if (name == "directory") {
        setup.store = dir.path() + "/store.db";
        std::filesystem::create_directory(setup.store);
    } else if (name == "read_only") {
        disk = std::make_unique<SmallDisk>(dir.path() + "/disk", "1m");
        if (!disk->mounted()) GTEST_SKIP() << kMountRefused;
        setup.store = dir.path() + "/disk/store.db";
        kept = {"kept-0", "kept-1", "kept-2"};
        ASSERT_TRUE(SeedStore(setup.store, kept));
        ASSERT_TRUE(disk->MakeReadOnly());
    }
    setup.Write();
    e2e::ClearBlock(e2e::kPullAddressBlockName);

    e2e::AgentProcess agent;
    ASSERT_TRUE(agent.Start(setup));
    const std::string address = e2e::WaitForPublishedAddress(10s);
    ASSERT_FALSE(address.empty()) << e2e::ReadFile(setup.OutputPath());
    e2e::PushClient client;
    ASSERT_TRUE(client.Connect(address));
    std::vector<std::string> markers;
    for (int i = 0; i < 5; ++i) {
        markers.push_back(name + "-" + std::to_string(i));
        ASSERT_TRUE(client.Send(e2e::MarkerMessage(markers.back())));
    }
    e2e::Standin::Received received;
    EXPECT_TRUE(e2e::WaitFor(
        [&] {
            received = service.Uploads();
            for (const std::string& m : markers) {
                if (CountIn(received.accepted, m) == 0) return false;
            }
            return true;
        },
        20s))
        << "the agent does not upload with this store";
    // The agent goes on past its first client-count test and, where it matters, past a
    // re-upload run over the bad store. A store the agent cannot write must not have its rows
    // delivered: it could never delete them, and would send them again on every run.
    EXPECT_FALSE(e2e::WaitFor(
        [&] {
            received = service.Uploads();
            return e2e::Total(received.accepted) > static_cast<int>(markers.size()) || !agent.Running();
        },
        std::chrono::duration_cast<std::chrono::milliseconds>(agent.started() + std::chrono::seconds(c.holdS) -
                                                              e2e::Clock::now())))
        << "unexpected deliveries, or the agent ended while its client was connected";
    client.Close();
    ASSERT_TRUE(agent.Wait(20s)) << "the agent did not end";
    EXPECT_EQ(agent.exitCode(), 0);

    received = service.Uploads();
    for (const std::string& m : markers) EXPECT_EQ(CountIn(received.accepted, m), 1) << m;
    const std::string log = e2e::ReadFile(setup.LogPath());
    EXPECT_NE(log.find(c.logLine), std::string::npos) << "missing \"" << c.logLine << "\" in\n" << log;
    std::cout << c.name << ": the agent logged \"" << e2e::LineWith(log, "store") << "\" and \""
              << e2e::LineWith(log, c.logLine) << "\"\n";
    if (!corruptBytes.empty()) {
        EXPECT_EQ(e2e::ReadFile(setup.store), corruptBytes) << "the corrupt store was changed";
    }
    if (!kept.empty()) {
        const std::map<std::string, int> stored = e2e::StoredMarkers(setup.store);
        for (const std::string& m : kept) {
            EXPECT_EQ(CountIn(stored, m), 1) << m;
            EXPECT_EQ(CountIn(received.accepted, m), 0) << m;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Stores, BadStoreAtStart,
                         ::testing::Values(StartCase{"corrupt", "file is not a database", 27},
                                           StartCase{"directory", "ERROR open db error", 8},
                                           StartCase{"read_only", "ERROR open db error", 27}),
                         [](const ::testing::TestParamInfo<StartCase>& info) { return std::string(info.param.name); });

// ---- The disk of the store fills up ---------------------------------------------------------

TEST(FullDisk, Agent_reportsRecordsItCannotStoreAndNeverResendsRowsItCouldNotDelete) {
    e2e::FixedNamesLock lock;
    e2e::TempFolder dir("fault_disk.");
    ASSERT_TRUE(dir.ok());
    SmallDisk disk(dir.path() + "/disk", "512k");
    if (!disk.mounted()) GTEST_SKIP() << kMountRefused;
    e2e::Standin service;
    ASSERT_TRUE(service.Start("--mode refuse"));
    e2e::AgentSetup setup;
    setup.folder = dir.path();
    setup.serviceBase = service.base();
    setup.store = dir.path() + "/disk/store.db";
    setup.Write();
    e2e::ClearBlock(e2e::kPullAddressBlockName);

    e2e::AgentProcess agent;
    ASSERT_TRUE(agent.Start(setup));
    const std::string address = e2e::WaitForPublishedAddress(10s);
    ASSERT_FALSE(address.empty()) << e2e::ReadFile(setup.OutputPath());
    e2e::PushClient client;
    ASSERT_TRUE(client.Connect(address));

    // The service is down and there is room: the records are stored.
    std::vector<std::string> before, whileFull;
    for (int i = 0; i < 10; ++i) {
        before.push_back("before-" + std::to_string(i));
        ASSERT_TRUE(client.Send(e2e::MarkerMessage(before.back())));
    }
    ASSERT_TRUE(e2e::WaitFor([&] { return e2e::StoredMarkers(setup.store).size() == before.size(); }, 30s));

    // The disk fills up: records that fail to upload cannot be kept, and the agent says so for
    // each of them.
    ASSERT_TRUE(disk.Fill());
    for (int i = 0; i < 10; ++i) {
        whileFull.push_back("full-" + std::to_string(i));
        ASSERT_TRUE(client.Send(e2e::MarkerMessage(whileFull.back())));
    }
    auto handled = [&] {
        const std::map<std::string, int> stored = e2e::StoredMarkers(setup.store);
        int n = e2e::CountOf(e2e::ReadFile(setup.LogPath()), "ERROR insert log error");
        for (const std::string& m : whileFull) n += CountIn(stored, m);
        return n;
    };
    ASSERT_TRUE(e2e::WaitFor([&] { return handled() >= static_cast<int>(whileFull.size()); }, 60s))
        << handled() << " of " << whileFull.size() << " records stored or reported";

    // The service returns while the disk is still full: the re-upload delivers the stored rows
    // but cannot delete them. Once there is room again, the next run deletes them instead of
    // sending them a second time.
    ASSERT_TRUE(service.SetMode("ok"));
    ASSERT_TRUE(e2e::WaitFor(
        [&] {
            const auto accepted = service.Uploads().accepted;
            for (const std::string& m : before) {
                if (CountIn(accepted, m) == 0) return false;
            }
            return true;
        },
        45s))
        << "the stored rows were not re-uploaded";
    EXPECT_TRUE(agent.Running());
    disk.Free();
    EXPECT_TRUE(e2e::WaitFor([&] { return e2e::StoredMarkers(setup.store).empty(); }, 45s))
        << e2e::StoredMarkers(setup.store).size() << " rows left in the store";
    client.Close();
    ASSERT_TRUE(agent.Wait(20s)) << "the agent did not end";
    EXPECT_EQ(agent.exitCode(), 0);

    const std::map<std::string, int> accepted = service.Uploads().accepted;
    for (const std::string& m : before) EXPECT_EQ(CountIn(accepted, m), 1) << m << " delivered more than once";
    const std::string log = e2e::ReadFile(setup.LogPath());
    int lost = 0;
    for (const std::string& m : whileFull) {
        EXPECT_LE(CountIn(accepted, m), 1) << m;
        lost += CountIn(accepted, m) == 0 ? 1 : 0;
    }
    // Every record that could not be kept was reported, one line each, with the reason.
    EXPECT_EQ(e2e::CountOf(log, "ERROR insert log error"), lost);
    EXPECT_NE(log.find("database or disk is full"), std::string::npos) << log;
    std::cout << "records that could not be stored on the full disk (each reported): " << lost << " of "
              << whileFull.size() << "; the agent logged \"" << e2e::LineWith(log, "database or disk is full")
              << "\" and \"" << e2e::LineWith(log, "redo rows delivered but not deleted") << "\"\n";
}

// ---- The store's roads while the agent runs ---------------------------------------------------

// The agent of these tests, its store where `store` says (on `dir` when empty), a log service
// that refuses every upload, and no machine statistics record of its own among the client's.
struct StoreRun {
    explicit StoreRun(const e2e::TempFolder& dir, const std::string& store = "") {
        setup.folder = dir.path();
        setup.store = store;
        setup.controlExtra = {{"rules", {{{"logtype", "sarvetic_comm_stat_log"}, {"is_collect", 0}}}}};
    }

    // Starts the stand-in (refusing), the agent and its client.
    void Start() {
        ASSERT_TRUE(service.Start("--mode refuse"));
        setup.serviceBase = service.base();
        setup.Write();
        if (setup.store.empty()) setup.store = setup.folder + "/store.db";
        e2e::ClearBlock(e2e::kPullAddressBlockName);
        ASSERT_TRUE(agent.Start(setup));
        const std::string address = e2e::WaitForPublishedAddress(20s);
        ASSERT_FALSE(address.empty()) << e2e::ReadFile(setup.OutputPath());
        ASSERT_TRUE(client.Connect(address));
    }

    std::vector<std::string> Send(const std::string& prefix, int count) {
        std::vector<std::string> markers;
        for (int i = 0; i < count; ++i) {
            markers.push_back(prefix + std::to_string(i));
            EXPECT_TRUE(client.Send(e2e::MarkerMessage(markers.back())));
        }
        return markers;
    }

    // Every marker is in the store within `limit`.
    bool AllStored(const std::vector<std::string>& markers, std::chrono::seconds limit) {
        return e2e::WaitFor(
            [&] {
                if (!std::filesystem::exists(setup.store)) return false;
                const std::map<std::string, int> stored = e2e::StoredMarkers(setup.store);
                for (const std::string& m : markers) {
                    if (CountIn(stored, m) == 0) return false;
                }
                return true;
            },
            limit);
    }

    // The client leaves; the agent ends by itself with exit code 0. Its log.
    std::string End() {
        client.Close();
        EXPECT_TRUE(agent.Wait(60s)) << "the agent did not end\n" << e2e::ReadFile(setup.LogPath());
        EXPECT_EQ(agent.exitCode(), 0);
        return e2e::ReadFile(setup.LogPath());
    }

    e2e::AgentSetup setup;
    e2e::Standin service;
    e2e::AgentProcess agent;
    e2e::PushClient client;
};

// The disk of the store is full when the agent starts (a client's disk, full at start and
// with room a minute later): the tables cannot be made and the store is not open. Once there
// is room, the first record that needs the store makes them, and storing goes on. Another
// program reading the store (a user's sqlite3 shell) at that moment holds the first try up
// like any write: the record waits for its lock and is stored, and so are the next ones.
TEST(StoreRoads, fullDiskAtStart_storesOnceThereIsRoomAgain) {
    e2e::FixedNamesLock lock;
    e2e::TempFolder dir("fault_store_start.");
    ASSERT_TRUE(dir.ok());
    // Room for the 50 records once freed: each takes two pages of the write-ahead log.
    SmallDisk disk(dir.path() + "/disk", "1m");
    if (!disk.mounted()) GTEST_SKIP() << kMountRefused;
    ASSERT_TRUE(disk.Fill());
    StoreRun run(dir, dir.path() + "/disk/store.db");
    ASSERT_NO_FATAL_FAILURE(run.Start());
    ASSERT_TRUE(e2e::WaitFor(
        [&] { return e2e::ReadFile(run.setup.OutputPath()).find("create table redo_log error!") != std::string::npos; },
        10s))
        << e2e::ReadFile(run.setup.OutputPath());
    EXPECT_NE(e2e::ReadFile(run.setup.LogPath()).find("ERROR open db error"), std::string::npos);

    disk.Free();
    // The tables are tried again at most every 2 s: records that come before are counted.
    const e2e::Clock::time_point freed = e2e::Clock::now();
    e2e::WaitFor([&] { return e2e::Clock::now() - freed >= 2500ms; }, 5s);
    testutil::StoreLock reader(run.setup.store, "BEGIN; SELECT count(*) FROM sqlite_master;");
    ASSERT_TRUE(reader.held());
    const std::vector<std::string> markers = run.Send("after-room-", 50);
    ASSERT_TRUE(e2e::WaitFor([&] { return e2e::CountOf(e2e::ReadFile(run.setup.LogPath()), "save local sqlite3") > 0; },
                             20s))
        << e2e::ReadFile(run.setup.LogPath());
    // Well within the 5 s a write waits for a lock.
    std::this_thread::sleep_for(1s);
    reader.Release();
    EXPECT_TRUE(run.AllStored(markers, 20s)) << e2e::StoredMarkers(run.setup.store).size() << " of " << markers.size()
                                             << " stored\n" << e2e::ReadFile(run.setup.LogPath());
    const std::string log = run.End();
    EXPECT_EQ(e2e::LostCount(log), 0) << log;
}

// The store fills its disk while the agent runs and the log service refuses everything: each
// record is stored or counted in a loss line, exactly: the minute's line while the agent runs
// (no "stop:", no stop was asked for), and the last one at its end for the records lost after
// that line.
TEST(StoreRoads, diskFillsWhileRunning_storedAndCountedAddUpToWhatWasSent) {
    e2e::FixedNamesLock lock;
    e2e::TempFolder dir("fault_store_fills.");
    ASSERT_TRUE(dir.ok());
    SmallDisk disk(dir.path() + "/disk", "1m");
    if (!disk.mounted()) GTEST_SKIP() << kMountRefused;
    StoreRun run(dir, dir.path() + "/disk/store.db");
    ASSERT_NO_FATAL_FAILURE(run.Start());

    // Each record ends stored or with the ERROR line of a write the full disk refused.
    int sent = 0;
    auto handled = [&] {
        return e2e::Total(e2e::StoredMarkers(run.setup.store)) +
               e2e::CountOf(e2e::ReadFile(run.setup.LogPath()), "ERROR insert log error");
    };
    sent += static_cast<int>(run.Send("filling-", 600).size());
    ASSERT_TRUE(e2e::WaitFor([&] { return handled() >= sent; }, 90s)) << handled() << " of " << sent;
    ASSERT_GT(e2e::CountOf(e2e::ReadFile(run.setup.LogPath()), "database or disk is full"), 0)
        << "the disk did not fill";
    // The statistics flush, a minute after the start, reports the minute's losses.
    ASSERT_TRUE(e2e::WaitFor([&] { return e2e::LostCount(e2e::ReadFile(run.setup.LogPath())) > 0; }, 90s))
        << e2e::ReadFile(run.setup.LogPath());
    sent += static_cast<int>(run.Send("after-the-minute-", 50).size());
    ASSERT_TRUE(e2e::WaitFor([&] { return handled() >= sent; }, 60s)) << handled() << " of " << sent;
    const std::string log = run.End();

    const int stored = e2e::Total(e2e::StoredMarkers(run.setup.store));
    const int lost = e2e::LostCount(log);
    EXPECT_EQ(stored + lost, sent) << stored << " stored, " << lost << " counted\n" << log;
    EXPECT_EQ(e2e::LostCount(log, "could not be written to the store (database or disk is full)"), lost) << log;
    EXPECT_GE(e2e::CountOf(log, "records could not be written to the store"), 2) << log;
    EXPECT_EQ(log.find("stop:"), std::string::npos) << log;
    std::cout << "of " << sent << " records " << stored << " were stored and " << lost << " counted, in \""
              << e2e::LineWith(log, "and are lost") << "\" and the lines after it\n";
}

// The store's files are deleted while the agent runs (a clean-up tool, an operator): the agent
// notices before its next write, says so, and stores the later records in a new store at its
// configured path. The rows of the deleted file are gone with it.
TEST(StoreRoads, storeDeletedWhileRunning_laterRecordsGoToANewStoreAtItsPath) {
    e2e::FixedNamesLock lock;
    e2e::TempFolder dir("fault_store_deleted.");
    ASSERT_TRUE(dir.ok());
    StoreRun run(dir);
    ASSERT_NO_FATAL_FAILURE(run.Start());
    const std::vector<std::string> before = run.Send("before-delete-", 5);
    ASSERT_TRUE(run.AllStored(before, 30s)) << e2e::ReadFile(run.setup.LogPath());

    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(run.setup.store + suffix);
    // The agent looks at most once a second: what it writes before that goes into the deleted
    // file and is gone with it.
    const e2e::Clock::time_point deleted = e2e::Clock::now();
    e2e::WaitFor([&] { return e2e::Clock::now() - deleted >= 1500ms; }, 5s);
    const std::vector<std::string> after = run.Send("after-delete-", 50);
    EXPECT_TRUE(run.AllStored(after, 30s)) << e2e::ReadFile(run.setup.LogPath());
    const std::string log = run.End();

    const std::map<std::string, int> stored = e2e::StoredMarkers(run.setup.store);
    for (const std::string& m : after) EXPECT_EQ(CountIn(stored, m), 1) << m;
    for (const std::string& m : before) EXPECT_EQ(CountIn(stored, m), 0) << m;
    EXPECT_EQ(e2e::CountOf(log, "WARN store [ " + run.setup.store + " ] was deleted or replaced while the agent ran"), 1)
        << log;
    EXPECT_EQ(e2e::LostCount(log), 0) << log;
}

}  // namespace
