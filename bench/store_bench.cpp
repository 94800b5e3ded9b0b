// The local store under load.
//
// BM_PostLogIntoStore/<setting>: records per second that PostLog can store while the log
// service is down and the upload queue is full (the rate a burst beyond queue_size sustains),
// for each SQLite journal/synchronous setting; <setting> 0 is the one the store ships with.
// BM_KilledWriter/<setting>: a child process inserts through the store and is killed with
// SIGKILL mid-stream; counters report how many acknowledged rows were lost and whether the
// file still passes integrity_check.
// BM_ProcessRedoLogBatch: one re-upload run of 20 stored rows against the stand-in service.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "standinservice.h"
#include "trevassel/localstore.h"
#include "trevassel/logrecord.h"
#include "trevassel/redolog.h"
#include "trevassel/strategycenter.h"
#include "trevassel/threadpool.h"
#include "trevassel/uploadtask.h"

namespace {

struct Setting {
    const char* name;
    const char* sql;  // applied over the store's own settings; empty: as shipped
};

// An entry's position is its identity: it is the benchmark argument and the number handed to the
// writer child. Entry 0 must keep its empty sql, because OpenWith takes that as "change nothing".
const Setting kSettings[] = {
    {"shipped(WAL,NORMAL)", ""},
    {"DELETE,FULL(sqlite default)", "PRAGMA journal_mode=DELETE; PRAGMA synchronous=FULL;"},
    {"DELETE,NORMAL", "PRAGMA journal_mode=DELETE; PRAGMA synchronous=NORMAL;"},
    {"TRUNCATE,FULL", "PRAGMA journal_mode=TRUNCATE; PRAGMA synchronous=FULL;"},
    {"WAL,FULL", "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"},
    {"WAL,OFF", "PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF;"},
    {"MEMORY,OFF(unsafe)", "PRAGMA journal_mode=MEMORY; PRAGMA synchronous=OFF;"},
};
constexpr int kSettingCount = sizeof(kSettings) / sizeof(kSettings[0]);

const char* const kWriterEnv = "TRV_STORE_BENCH_WRITER";  // "<setting index>:<db path>"

// mkdtemp replaces the XXXXXX in place, so the pattern has to be a writable string that ends in
// those six characters.
std::string MakeTempDir(const char* tag) {
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(tag) + ".XXXXXX")).string();
    char* made = mkdtemp(pattern.data());
    return made ? made : "";
}

// A record of the size and shape the dispatcher produces for an error log.
std::shared_ptr<Log> MakeRecord(long i) {
    // Nothing here reads a clock or a random source, so the same i gives the same entries: 5 gives
    // a msg ending in "size 5" and the time 1700000000005. BM_KilledWriter relies on this when it
    // rebuilds rows to look for them in the file.
    auto record = std::make_shared<vantrel::GeneralLog>("testAppId", "sarvetic_err_log");
    record->AddEntry("level", "error");
    record->AddEntry("module", "player");
    record->AddEntry("msg", "decoder reported an unexpected frame size " + std::to_string(i));
    record->AddEntry("session", "5f0c9a3e-1b2d-4c6e-8f90-a1b2c3d4e5f6");
    record->AddEntry("time", std::to_string(1700000000000LL + i));
    record->AddEntry("device_id", "AA-BB-CC-DD-EE-FF");
    return record;
}

int OpenWith(const std::string& db, int setting) {
    if (OpenLocalStore(db) != 0) return -1;
    if (kSettings[setting].sql[0] != '\0') return ExecSql(kSettings[setting].sql);
    return 0;
}

// Child half of BM_KilledWriter: inserts until killed, printing each acknowledged row.
struct WriterMode {
    // Runs while g_writerMode is being constructed, before main, so a process started with the
    // variable set never reaches the benchmarks. Without the variable it returns at once. The exit
    // codes tell the failures apart: 2 for a malformed request, 3 for the open, 4 for an insert.
    WriterMode() {
        const char* request = std::getenv(kWriterEnv);
        if (request == nullptr) return;
        const std::string text = request;
        // Splits at the first colon, so a later one stays in the path: "3:/tmp/a:b/killed.db"
        // gives setting 3 and "/tmp/a:b/killed.db".
        const std::size_t colon = text.find(':');
        if (colon == std::string::npos) std::_Exit(2);
        if (OpenWith(text.substr(colon + 1), std::atoi(text.substr(0, colon).c_str())) != 0) std::_Exit(3);
        for (long i = 1;; ++i) {
            const std::string data = MakeRecord(i)->SerializeToString();
            if (InsertRedoLog("sarvetic_err_log", data.data(), static_cast<int>(data.size())) != 0) std::_Exit(4);
            std::printf("%ld\n", i);
            // stdout is a pipe here and would be buffered in blocks; without the flush, numbers of
            // rows already stored would die with the process and the parent would count too few.
            std::fflush(stdout);
        }
    }
} g_writerMode;

void BM_PostLogIntoStore(benchmark::State& state) {
    const int setting = static_cast<int>(state.range(0));
    state.SetLabel(kSettings[setting].name);
    const std::string dir = MakeTempDir("store_bench");
    if (OpenWith(dir + "/store.db", setting) != 0) {
        state.SkipWithError("cannot open the store");
        return;
    }
    // Service down: nothing listens on port 1 of the loopback address.
    g_strategyCenter.ParseControl("{\"addrs\":{\"log_addr\":\"http://127.0.0.1:1/do?c=1002&v=3.1\"},\"queue_size\":500}");
    // A full queue behind a busy worker: every further post takes the store way.
    CreateUploadPool();
    // The task holds its worker until the promise is set. A shared_future is used because it can
    // be copied along with the lambda.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    g_uploadThreadPool->enqueue([released] { released.wait(); });
    // One task more than the queue_size of 500 set above.
    for (long i = 0; i < 501; ++i) g_uploadThreadPool->enqueue([] {});

    // Built ahead so that the timed loop doesn't pay for making records; the index wraps from 999
    // to 0.
    std::vector<std::shared_ptr<Log>> records;
    for (long i = 0; i < 1000; ++i) records.push_back(MakeRecord(i));
    std::size_t next = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(PostLog(records[next]));
        next = (next + 1) % records.size();
    }
    state.SetItemsProcessed(state.iterations());
    // Must come before the pool is destroyed: the worker cannot finish its task while it waits on
    // this promise.
    release.set_value();
    DestroyUploadPool();
    CloseLocalStore();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_PostLogIntoStore)->DenseRange(0, kSettingCount - 1)->UseRealTime()->MinTime(1.0);

void BM_KilledWriter(benchmark::State& state) {
    const int setting = static_cast<int>(state.range(0));
    state.SetLabel(kSettings[setting].name);
    long acked = 0;
    long lost = 0;
    bool intact = true;
    for (auto _ : state) {
        const std::string dir = MakeTempDir("store_bench_kill");
        const std::string db = dir + "/killed.db";
        // The inner shell prints its own pid and then execs, which keeps that pid, so the first
        // line read is the pid of the writer itself. The single quotes stop the outer shell from
        // expanding $$ to its own.
        const std::string command = "sh -c 'echo $$; exec env " + std::string(kWriterEnv) + "=\"" +
                                    std::to_string(setting) + ":" + db + "\" \"" TRV_BINARY_DIR "/bench/store_bench\"'";
        FILE* child = popen(command.c_str(), "r");
        if (child == nullptr) {
            state.SkipWithError("cannot start the writer");
            return;
        }
        char line[64];
        long pid = std::fgets(line, sizeof line, child) ? std::atol(line) : 0;
        bool killed = false;
        // Reading goes on after the kill until end of file, because acknowledged numbers may still
        // sit in the pipe. If 2000 triggers the kill and 2040 is the last line, acked is 2040.
        while (std::fgets(line, sizeof line, child) != nullptr) {
            acked = std::atol(line);
            if (!killed && acked >= 2000) {
                killed = true;
                std::system(("kill -9 " + std::to_string(pid)).c_str());
            }
        }
        // Waits for the child to end, so the file is examined only once its writer is gone.
        pclose(child);

        sqlite3* raw = nullptr;
        // Opened with plain SQLite; any recovery from the journal or WAL happens on this
        // connection, so the checks see the recovered state.
        sqlite3_open(db.c_str(), &raw);
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(raw, "pragma integrity_check", -1, &stmt, nullptr);
        intact = sqlite3_step(stmt) == SQLITE_ROW &&
                 std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))) == "ok";
        sqlite3_finalize(stmt);
        std::set<std::string> present;
        sqlite3_prepare_v2(raw, "select data from redo_log", -1, &stmt, nullptr);
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            // The explicit length keeps rows whole even if they contain NUL bytes.
            present.emplace(static_cast<const char*>(sqlite3_column_blob(stmt, 0)),
                            static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0)));
        }
        sqlite3_finalize(stmt);
        sqlite3_close(raw);
        lost = 0;
        // Rows are numbered from 1 without gaps, so acked is also their count. With acked 2040 and
        // rows 1 to 2038 present, lost is 2. A row stored but not yet acknowledged is not counted.
        for (long i = 1; i <= acked; ++i) lost += present.count(MakeRecord(i)->SerializeToString()) ? 0 : 1;
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    state.counters["acked"] = static_cast<double>(acked);
    state.counters["lost"] = static_cast<double>(lost);
    state.counters["intact"] = intact ? 1 : 0;
}
// One iteration per setting, since the counters keep only the last iteration's values.
BENCHMARK(BM_KilledWriter)->DenseRange(0, kSettingCount - 1)->Iterations(1)->UseRealTime();

void BM_ProcessRedoLogBatch(benchmark::State& state) {
    const std::string dir = MakeTempDir("store_bench_redo");
    if (OpenLocalStore(dir + "/store.db") != 0) {
        state.SkipWithError("cannot open the store");
        return;
    }
    standin::Service service;
    if (!service.Start()) {
        state.SkipWithError("cannot start the stand-in service");
        return;
    }
    g_strategyCenter.ParseControl("{\"addrs\":{\"log_addr\":\"" + service.logUrl() + "\"}}");
    g_uploadState = 0;
    std::vector<std::string> rows;
    for (long i = 0; i < kRedoBatchSize; ++i) rows.push_back(MakeRecord(i)->SerializeToString());
    for (auto _ : state) {
        // Refilling the store is left out of the time; only ProcessRedoLog is measured.
        state.PauseTiming();
        for (const std::string& r : rows) InsertRedoLog("sarvetic_err_log", r.data(), static_cast<int>(r.size()));
        state.ResumeTiming();
        ProcessRedoLog();
    }
    state.SetItemsProcessed(state.iterations() * kRedoBatchSize);
    // The service is new for this run, so its count should match exactly: 10 iterations of 20 rows
    // need 200. Otherwise the timing would not stand for full deliveries, and the run is reported
    // as an error.
    if (service.acceptedCount() != static_cast<std::size_t>(state.iterations() * kRedoBatchSize)) {
        state.SkipWithError("not every row was delivered");
    }
    service.Stop();
    CloseLocalStore();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_ProcessRedoLogBatch)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
