// End-to-end load driver: pushes client messages through the real agent to the stand-in log
// service and sets each case beside a bare program doing the same work with the bare library.
//
//   load [--messages N] [--runs R] [--idle-seconds S] [--posts P] [--cases LIST] [--agent PATH]
//        [--keep yes|no]
//
//   PATH: the agent program (default: the one of this build folder), so a saved build can be
//   measured while the tree is rebuilt. --keep yes leaves the agents' folders (logs, stores)
//   in place and names them.
//   LIST: comma-separated of stats1, stats4, records-up, records-down, idle (default: all).
//
// Each case runs R times; every run starts a fresh agent in a folder of its own and then the
// bare program, so both meet the same machine load. Figures are medians over the runs.
//   stats1/stats4  N statistics messages (code "5", below the delay threshold) from 1 or 4
//                  PUSH clients; bare: a libzmq PULL loop.
//   records-up     N error records (code "3") from one client, log service answering at once;
//                  bare: a libcurl POST loop of the same body, a new connection per request
//                  (P requests).
//   records-down   the same with the service's port closed (the store path); bare: an SQLite
//                  insert loop with the store's journal settings, a prepare per row.
//   idle           one connected client for S seconds: CPU, wake-ups, RSS, threads; bare: a
//                  PULL socket with one client.
// Every message of a records case carries a marker; "lost" is sent minus the markers found
// uploaded or stored. Each client first sends one record and waits until it has gone through,
// so connection set-up is outside the measured window, and ends with one record, whose
// arrival marks the end of a statistics run.
//
// The agent uses fixed shared-memory names, so the driver first moves itself into a private
// mount namespace with an empty /dev/shm (root needed) and refuses to run otherwise: its agents
// never meet those of a test run. The stand-in service listens on 127.0.0.1 only; every wait
// is bounded and an agent that outlives its run is killed.
//
// The driver also plays the bare programs: "load bare-pull|bare-post|bare-insert|bare-idle ..."
// (started by the driver itself, not meant to be typed).
#include <curl/curl.h>
#include <sqlite3.h>
#include <zmq.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DataModel.pb.h"
#include "platform/privateshm.h"
#include "platform/process.h"
#include "platform/processusage.h"
#include "tools/loopbackport.h"
#include "standinservice.h"

namespace {

using Clock = std::chrono::steady_clock;

// The driver reads this file to learn an agent's endpoint. AgentRun::Start deletes it before each
// launch, so a non-empty content must come from the agent just started and not from the previous
// run.
const char* const kAddressBlockPath = "/dev/shm/sarvetic.vant.drusk.zmq.pull.address";
const std::string kSeparator = "\x02\x03\x04";
const int kRunLimitSeconds = 600;  // no single run may take longer

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Puts the separator between fields, not after the last one. An empty field keeps its place as two
// separators in a row, and an empty list gives an empty string.
std::string Join(const std::vector<std::string>& fields) {
    std::string text;
    for (std::size_t i = 0; i < fields.size(); ++i) text += (i ? kSeparator : "") + fields[i];
    return text;
}

// A statistics message (code "5") of 19 fields: delay below the threshold, so no record.
std::string StatsMessage(long i) {
    // The number i varies the message within fixed bounds: 16 session ids and delays from 100 to
    // 399. For i = 305 the session is sess-1 and the delay is 105. The last field, 18, equals the
    // number of fields before it.
    return Join({"5", "bench.app", "session_id", "sess-" + std::to_string(i % 16), "rdevice_id", "dev-00ab-cd",
                 "protocol_type", "udp", "delay", std::to_string(100 + i % 300), "package_size", "1200",
                 "device_type", "pc", "net", "wifi", "spare", "1700000000000", "18"});
}

// An error record (code "3") carrying marker=<marker>.
std::string RecordMessage(const std::string& marker) {
    // The marker is what ties a sent record to its copy in the service or the store. As in
    // StatsMessage, the last field equals the number of fields before it, here 12, so adding a key
    // and value pair changes that count by two.
    return Join({"3", "bench.app", "level", "error", "module", "player", "msg",
                 "decoder reported an unexpected frame size", "marker", marker, "spare", "1700000000000", "12"});
}

// The serialized request the agent makes of RecordMessage, for the bare programs.
std::string RecordBody() {
    // The marker here is a fixed six-digit text, so the bare programs send or insert identical
    // bytes each time. They build the body once, before their clock starts, which leaves
    // serialization out of the bare figures.
    DataModel::UpLogRequest request;
    DataModel::CommonRequest* base = request.mutable_base();
    base->set_appid("bench.app");
    base->set_logtype("sarvetic_err_log");
    const char* pairs[][2] = {{"level", "error"},
                              {"module", "player"},
                              {"msg", "decoder reported an unexpected frame size"},
                              {"marker", "123456"},
                              {"time", "1700000000000"},
                              {"device_id", "AA-BB-CC-DD-EE-FF"}};
    for (auto& p : pairs) {
        DataModel::Entry* e = base->add_extras();
        e->set_key(p[0]);
        e->set_value(p[1]);
    }
    return request.SerializeAsString();
}

using standin::MarkerOf;

// Tests the condition before looking at the clock, so it runs at least once, and a condition that
// turns true late, during the last sleep, still counts as success. The real wait can therefore
// exceed the limit by one poll interval plus the time the condition itself takes.
bool WaitUntil(const std::function<bool()>& done, double limitSeconds, int pollMicros = 1000) {
    const auto deadline = Clock::now() + std::chrono::duration<double>(limitSeconds);
    while (!done()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(pollMicros));
    }
    return true;
}

// The process has to be alive when this is called. That is why the cases take their second reading
// before the clients close, since the agent may end once they are gone.
ProcessUsage Usage(int pid) {
    ProcessUsage u;
    ReadProcessUsage(pid, &u);
    return u;
}

// CPU seconds between two readings: the live-thread sum is finer, the tick count also holds
// threads that ended; the larger of the two never undercounts.
double CpuBetween(const ProcessUsage& a, const ProcessUsage& b) {
    return std::max(b.cpuSeconds - a.cpuSeconds, b.liveThreadCpuSeconds - a.liveThreadCpuSeconds);
}

// ---- PUSH clients ------------------------------------------------------------------------------

struct ClientPlan {
    std::string warm;                  // sent first, waited for
    std::vector<std::string> bulk;     // the measured messages
    std::string end;                   // sent last
};

// Runs one thread per plan, each with a ZeroMQ context and socket of its own. Two flags steer the
// threads: m_go releases the measured messages and m_close lets the sockets shut. Sockets stay
// open between the two, so a case can take its closing readings while its clients are still
// connected.
class Clients {
public:
    Clients(const std::string& endpoint, std::vector<ClientPlan> plans) : m_plans(std::move(plans)) {
        for (std::size_t c = 0; c < m_plans.size(); ++c) {
            // Threads start in the constructor body, when the plans, flags and counter are already
            // built. The plans are not changed afterwards, so the threads read them without a
            // lock. Each captures its index c and its own copy of the endpoint.
            m_threads.emplace_back([this, endpoint, c] { Run(endpoint, c); });
        }
    }
    ~Clients() { Finish(); }
    void Go() { m_go.store(true); }
    // Lets the clients close (every queued frame is handed over first) and joins them.
    void Finish() {
        // Setting m_go as well frees clients that were never told to go, as in the idle cases and
        // after a failed warm-up. Without it they would sleep in Run forever and the join below
        // would hang. A second call is harmless, because joined threads are skipped, so the
        // destructor may follow an explicit Finish.
        m_go.store(true);
        m_close.store(true);
        for (auto& t : m_threads) {
            if (t.joinable()) t.join();
        }
    }
    long waits() const { return m_waits.load(); }

private:
    void Run(const std::string& endpoint, std::size_t c) {
        void* context = zmq_ctx_new();
        void* socket = zmq_socket(context, ZMQ_PUSH);
        // Linger is in milliseconds: closing gives unsent frames up to 20 seconds to leave. It
        // also bounds zmq_ctx_term below, which otherwise would wait without limit for a peer that
        // has stopped reading.
        int linger = 20000;
        zmq_setsockopt(socket, ZMQ_LINGER, &linger, sizeof linger);
        zmq_connect(socket, endpoint.c_str());
        const ClientPlan& plan = m_plans[c];
        Send(socket, plan.warm);
        while (!m_go.load()) std::this_thread::sleep_for(std::chrono::microseconds(200));
        for (const std::string& m : plan.bulk) Send(socket, m);
        Send(socket, plan.end);
        while (!m_close.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        zmq_close(socket);
        zmq_ctx_term(context);
    }
    // A send that finds the queue full counts as a wait, then blocks.
    void Send(void* socket, const std::string& m) {
        // The first attempt does not block, so a full queue shows up as a failure that can be
        // counted. The second attempt sends the same message and blocks until there is room, which
        // keeps the order of messages within a client.
        if (zmq_send(socket, m.data(), m.size(), ZMQ_DONTWAIT) >= 0) return;
        m_waits.fetch_add(1);
        zmq_send(socket, m.data(), m.size(), 0);
    }

    std::vector<ClientPlan> m_plans;
    std::vector<std::thread> m_threads;
    std::atomic<bool> m_go{false};
    std::atomic<bool> m_close{false};
    std::atomic<long> m_waits{0};
};

std::vector<ClientPlan> StatsPlans(int clients, long n) {
    std::vector<ClientPlan> plans(clients);
    for (int c = 0; c < clients; ++c) {
        plans[c].warm = RecordMessage("warm" + std::to_string(c));
        plans[c].end = RecordMessage("end" + std::to_string(c));
    }
    // Deals the messages out in turn, so the total stays n for any number of clients. With n = 10
    // and 4 clients they get 3, 3, 2 and 2 messages.
    for (long i = 0; i < n; ++i) plans[i % clients].bulk.push_back(StatsMessage(i));
    return plans;
}

// Bulk markers are the plain numbers 0 to n-1, the form Account looks for. The warm and end
// records use markers with letters, so they can't be taken for measured ones. With n = 0 the plan
// holds just those two, which is what the idle cases use.
std::vector<ClientPlan> RecordPlans(long n) {
    std::vector<ClientPlan> plans(1);
    plans[0].warm = RecordMessage("warm0");
    plans[0].end = RecordMessage("end0");
    for (long i = 0; i < n; ++i) plans[0].bulk.push_back(RecordMessage(std::to_string(i)));
    return plans;
}

// ---- The store as the driver sees it ------------------------------------------------------------

class StoreReader {
public:
    explicit StoreReader(const std::string& path) : m_path(path) {}
    ~StoreReader() { sqlite3_close(m_db); }
    // Rows ever inserted: the largest id (ids start at 1 and are never reused). A seek, not a
    // scan: counting the rows every few milliseconds would itself slow the agent's writes.
    long Inserted() { return Number("select max(id) from redo_log"); }
    // Rows there now.
    long Count() { return Number("select count(*) from redo_log"); }
    std::vector<std::string> Markers() {
        std::vector<std::string> out;
        if (!Open()) return out;
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(m_db, "select data from redo_log", -1, &stmt, nullptr) == SQLITE_OK) {
            while (sqlite3_step(stmt) == SQLITE_ROW) {
                // The blob pointer is null for a zero-length or NULL value, and std::string must
                // not be built from a null pointer. The length is asked for after the blob, the
                // order SQLite wants, and is 0 in that case, so the marker is then taken from an
                // empty body.
                const char* data = static_cast<const char*>(sqlite3_column_blob(stmt, 0));
                out.push_back(MarkerOf(std::string(data ? data : "", sqlite3_column_bytes(stmt, 0))));
            }
        }
        sqlite3_finalize(stmt);
        return out;
    }

private:
    // The one number a query answers; 0 when the store is not there yet or the query fails.
    long Number(const char* sql) {
        if (!Open()) return 0;
        sqlite3_stmt* stmt = nullptr;
        long n = 0;
        if (sqlite3_prepare_v2(m_db, sql, -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
            // On an empty table max(id) yields one row holding NULL, which SQLite converts to 0,
            // so Inserted needs no special case for a store without rows.
            n = sqlite3_column_int64(stmt, 0);
        }
        sqlite3_finalize(stmt);
        return n;
    }
    // Opens once and keeps the handle for later calls. A failure leaves m_db null, so the next
    // poll tries again, which lets callers simply poll until the store appears.
    bool Open() {
        if (m_db != nullptr) return true;
        if (!std::filesystem::exists(m_path)) return false;
        if (sqlite3_open_v2(m_path.c_str(), &m_db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
            // SQLite usually hands back a handle even when opening fails, and it has to be closed
            // to free it. Resetting the pointer keeps the destructor from closing it a second
            // time.
            sqlite3_close(m_db);
            m_db = nullptr;
            return false;
        }
        // The agent writes to the same file, so a query can meet a lock. With the timeout SQLite
        // retries for up to 5 seconds before the query fails, which Number would report as 0.
        sqlite3_busy_timeout(m_db, 5000);
        return true;
    }
    std::string m_path;
    sqlite3* m_db = nullptr;
};

// ---- One agent ---------------------------------------------------------------------------------

struct Options {
    long messages = 100000;
    int runs = 3;
    int idleSeconds = 30;
    long posts = 10000;
    std::string agent = TRV_BINARY_DIR "/trevassel/trevassel";
    bool keep = false;
    std::set<std::string> cases = {"stats1", "stats4", "records-up", "records-down", "idle"};
};

// One run's results, for an agent or a bare program alike. Everything starts at zero, so a figure
// a case does not measure stays zero. A run that returns early keeps its zeros too, with the
// reason in note, and MedianOf takes them in like other values.
struct Figures {
    double rate = 0;            // messages consumed per second (bare: frames, posts or rows)
    double uploadRate = 0;      // records uploaded per second
    long uploaded = 0;
    long stored = 0;
    long lost = 0;
    long duplicates = 0;
    long clientWaits = 0;
    double cpuSeconds = 0;      // in the measured window
    double cpuPerItemUs = 0;
    double switchesPerItem = 0;  // context switches of the live threads per message
    double peakRssMiB = 0;
    double idleCpuPercent = 0;
    double wakeupsPerSecond = 0;
    double rssMiB = 0;
    int threads = 0;
    bool ok = false;
    std::string note;
};

// Owns one agent process and its folder. Start writes the configuration, launches the program and
// waits for its endpoint; Stop lets it end and reaps it. The counter gives each instance a new
// folder, so neither store nor logs carry over between runs.
class AgentRun {
public:
    AgentRun(const std::string& root, standin::Service& service, const std::string& program)
        : m_service(service), m_program(program) {
        m_folder = root + "/agent" + std::to_string(++s_counter);
        std::filesystem::create_directories(m_folder);
    }
    ~AgentRun() {
        // Covers the early returns of a case, where Stop was not reached. After Stop the process
        // has been waited for and its id may belong to another process, so m_ended keeps this from
        // sending a signal to it.
        if (m_pid > 0 && !m_ended) {
            TerminateProcessById(m_pid);
            int code = 0;
            WaitProcessExit(m_pid, 10000, &code);
        }
    }

    bool Start() {
        std::filesystem::remove(kAddressBlockPath);
        const std::string base = m_service.baseUrl();
        // Keeps host and port, the part after the double slash, because the log address below puts
        // its own user part between the scheme and the host.
        const std::string hostPort = base.substr(base.find("//") + 2);
        WriteFile(m_folder + "/control.json",
                  "{\"addrs\":{\"sentry_log_addr\":\"http://0123456789abcdef0123456789abcdef:"
                  "fedcba9876543210fedcba9876543210@" + hostPort + "/1\"},\"dump_isopen\":false}");
        std::filesystem::copy_file(TRV_SOURCE_DIR "/trevassel/log4cplus.properties",
                                   m_folder + "/log4cplus.properties",
                                   std::filesystem::copy_options::overwrite_existing);
        // Points the agent's store, control file and logging setup at this run's folder. The port
        // is picked fresh for each run, but the clients do not rely on it: they connect to the
        // endpoint the agent publishes.
        WriteFile(m_folder + "/config.json",
                  "{\"zmq_port\":" + std::to_string(FreeLoopbackPort()) + ",\"memory_db\":\"" + StorePath() +
                      "\",\"local_model\":true,\"local_config\":\"" + m_folder + "/control.json\",\"biz_url\":\"" +
                      base + "/control\",\"log4cplus_properties\":\"" + m_folder + "/log4cplus.properties\"}");
        // Changing into the folder first makes agent.out and other relative paths land there.
        // Because of exec the agent replaces the shell, so m_pid is the agent's own id; without it
        // the usage readings and the kill would hit the shell instead.
        const std::string command = "cd '" + m_folder + "' && exec env TMPDIR='" + m_folder + "' XDG_RUNTIME_DIR='" +
                                    m_folder + "' XDG_CONFIG_HOME='" + m_folder + "' '" + m_program + "' >agent.out 2>&1";
        if (SpawnProcess({"/bin/sh", "-c", command}, 0, &m_pid) != 0) return false;
        return WaitUntil(
            [&] {
                m_endpoint = ReadFile(kAddressBlockPath);
                // Cuts the block at its first zero byte, so the endpoint carries no padding. A
                // block that is missing or begins with a zero byte gives an empty string, and the
                // polling goes on for up to 30 seconds.
                m_endpoint = m_endpoint.substr(0, m_endpoint.find('\0'));
                return !m_endpoint.empty();
            },
            30, 10000);
    }

    // Waits for the agent to end by itself (its clients are gone), else kills it.
    void Stop() {
        // Call this after the clients have finished. With a client still connected the agent has
        // no reason to end by itself, and the wait below would run its full 60 seconds before the
        // kill.
        if (m_pid <= 0 || m_ended) return;
        int code = 0;
        if (WaitProcessExit(m_pid, 60000, &code) != 0) {
            TerminateProcessById(m_pid);
            WaitProcessExit(m_pid, 10000, &code);
        }
        m_ended = true;
    }

    std::string StorePath() const { return m_folder + "/store.db"; }
    const std::string& endpoint() const { return m_endpoint; }
    int pid() const { return m_pid; }
    std::string LogText() const { return ReadFile(m_folder + "/log/trevassel.log"); }

private:
    static int s_counter;
    standin::Service& m_service;
    std::string m_program;
    std::string m_folder;
    std::string m_endpoint;
    int m_pid = -1;
    bool m_ended = false;
};
int AgentRun::s_counter = 0;

// Delivered = uploaded (accepted) + stored. Polled cheaply; a row the re-upload loop moved
// from the store to the service counts twice until `exact`.
long Delivered(standin::Service& service, StoreReader& store, bool exact = false) {
    // Inserted is the highest id, so it still counts rows since deleted, while Count sees just the
    // rows present. Say 5 rows were stored and 2 of them moved to the service: the cheap sum is 2
    // + 5 = 7, the exact one 2 + 3 = 5.
    return static_cast<long>(service.acceptedCount()) + (exact ? store.Count() : store.Inserted());
}

// Call it after the agent has stopped, so that no record moves between store and service while
// they are read one after the other. Uploads and rows share one set of markers, so a record found
// in both places counts as a duplicate. The uploaded and stored totals include the warm and end
// records.
void Account(standin::Service& service, StoreReader& store, long sent, Figures* f) {
    std::set<std::string> seen;
    long uploads = 0;
    for (const standin::Upload& u : service.uploads()) {
        if (!u.accepted) continue;
        ++uploads;
        if (!seen.insert(MarkerOf(u.body)).second) ++f->duplicates;
    }
    long stored = 0;
    for (const std::string& m : store.Markers()) {
        ++stored;
        if (!seen.insert(m).second) ++f->duplicates;
    }
    f->uploaded = uploads;
    f->stored = stored;
    long found = 0;
    // Looks up just the numeric markers of the measured messages. If 3 were sent and the set holds
    // 0, 2 and warm0, then 2 are found and 1 is lost; the warm-up record does not hide the loss.
    for (long i = 0; i < sent; ++i) found += seen.count(std::to_string(i)) ? 1 : 0;
    f->lost = sent - found;
}

// The agent's CPU, context switches and peak memory over a measured window of n items.
void SetWindowUsage(Figures* f, const ProcessUsage& u0, const ProcessUsage& u1, long n) {
    f->cpuSeconds = CpuBetween(u0, u1);
    // Converts seconds per item to microseconds: 0.5 CPU seconds over 100000 items give 5 us. The
    // divisor can't be zero here, as the option parser accepts no message count below 1.
    f->cpuPerItemUs = f->cpuSeconds / n * 1e6;
    f->switchesPerItem = static_cast<double>(u1.contextSwitches - u0.contextSwitches) / n;
    f->peakRssMiB = u1.peakRssBytes / 1048576.0;
}

// One case's agent, started against the answering service with its store opened and its
// PUSH clients connected. Ready returns true once every client's warm-up record has gone
// through; otherwise false, with f->note saying what failed.
struct WarmAgent {
    WarmAgent(const std::string& root, standin::Service& service, const std::string& program)
        : service(service), agent(root, service, program) {
        // An earlier case may have left the service refusing or holding old uploads. Clearing both
        // here means Delivered counts from zero for the new agent, which Ready relies on when it
        // compares the count with the number of warm-ups.
        service.SetMode(standin::Mode::Ok);
        service.ClearRecords();
    }
    bool Ready(std::vector<ClientPlan> plans, Figures* f) {
        if (!agent.Start()) {
            f->note = "agent did not publish its address";
            return false;
        }
        // Taken before the plans are moved into the clients below; afterwards the vector's size
        // could no longer be relied on.
        const long warmups = static_cast<long>(plans.size());
        store.emplace(agent.StorePath());
        // Creating the clients starts their threads, so the warm-up records are on their way from
        // this line on.
        push.emplace(agent.endpoint(), std::move(plans));
        if (!WaitUntil([&] { return Delivered(service, *store) >= warmups; }, 30)) {
            f->note = warmups > 1 ? "warm-up records did not arrive" : "warm-up record did not arrive";
            return false;
        }
        return true;
    }

    standin::Service& service;
    AgentRun agent;
    std::optional<StoreReader> store;
    std::optional<Clients> push;  // destroyed first: the clients close before the agent stops
};

Figures AgentStats(const std::string& root, standin::Service& service, const std::string& program, int clients,
                   long n) {
    Figures f;
    WarmAgent run(root, service, program);
    if (!run.Ready(StatsPlans(clients, n), &f)) return f;
    AgentRun& agent = run.agent;
    StoreReader& store = *run.store;
    Clients& push = *run.push;
    // Usage is read just outside the two clock readings, so the CPU window encloses the time
    // window. Both readings fall between the warm-up and the closing of the clients, which keeps
    // connecting and shutting down out of the figures.
    const ProcessUsage u0 = Usage(agent.pid());
    const auto t0 = Clock::now();
    push.Go();
    // Statistics messages leave no record behind, so just the warm and end records can be counted:
    // two per client, 8 for 4 clients. Each client sends its end record after its bulk, so its
    // arrival shows that the statistics before it have been read.
    const bool done = WaitUntil([&] { return Delivered(service, store) >= 2L * clients; }, kRunLimitSeconds, 500);
    const auto t1 = Clock::now();
    const ProcessUsage u1 = Usage(agent.pid());
    push.Finish();
    agent.Stop();
    f.ok = done;
    f.rate = n / Seconds(t1 - t0);
    SetWindowUsage(&f, u0, u1, n);
    f.clientWaits = push.waits();
    if (!done) f.note = "end records did not arrive";
    return f;
}

Figures AgentRecords(const std::string& root, standin::Service& service, const std::string& program, long n,
                     bool serviceUp) {
    Figures f;
    WarmAgent run(root, service, program);
    if (!run.Ready(RecordPlans(n), &f)) return f;
    AgentRun& agent = run.agent;
    StoreReader& store = *run.store;
    Clients& push = *run.push;
    // The service is switched off only after the warm-up, so that each case begins with the same
    // warm-up. In the refusing case the measured records then have nowhere to go but the store.
    if (!serviceUp) service.SetMode(standin::Mode::Refuse);
    // Uses the exact count, as the warm-up record may have been stored first and uploaded later,
    // which the cheap count would take for two. The target is then base plus n measured records
    // plus the end record: with base 1 and n = 1000 it is 1002.
    const long base = Delivered(service, store, true);
    const long baseUploads = static_cast<long>(service.acceptedCount());
    const ProcessUsage u0 = Usage(agent.pid());
    const auto t0 = Clock::now();
    push.Go();
    // Uploads are timed from the first to the last one seen (polled every 10 ms).
    long lastUploads = baseUploads;
    // The default time point serves as "no upload seen yet". The first change of the count sets
    // both times, and later changes move only lastUpload.
    Clock::time_point firstUpload{};
    Clock::time_point lastUpload{};
    const bool done = WaitUntil(
        [&] {
            const long uploads = static_cast<long>(service.acceptedCount());
            if (uploads != lastUploads) {
                const auto now = Clock::now();
                if (firstUpload == Clock::time_point{}) firstUpload = now;
                lastUpload = now;
                lastUploads = uploads;
            }
            // The cheap sum is tested first and the row count runs only once that passes. As the
            // highest id is never below the number of rows present, the cheap test can't hold back
            // a run that is complete; the exact test then removes records counted in both places.
            return uploads + store.Inserted() >= base + n + 1 && Delivered(service, store, true) >= base + n + 1;
        },
        kRunLimitSeconds, 10000);
    const auto t1 = Clock::now();
    const ProcessUsage u1 = Usage(agent.pid());
    push.Finish();
    agent.Stop();
    f.ok = done;
    f.rate = n / Seconds(t1 - t0);
    const long uploadsInWindow = lastUploads - baseUploads;
    // Needs two separate sightings, as otherwise the time between them is zero. One upload is
    // taken off because the first marks the start of the span: 11 uploads over 2 seconds give 10 /
    // 2 = 5 per second.
    if (uploadsInWindow > 1 && lastUpload > firstUpload) {
        f.uploadRate = (uploadsInWindow - 1) / Seconds(lastUpload - firstUpload);
    }
    SetWindowUsage(&f, u0, u1, n);
    f.clientWaits = push.waits();
    // Runs after the clients have closed and the agent has stopped, when uploads and store no
    // longer change. The store reader still works then, since it holds its own connection to the
    // file.
    Account(service, store, n, &f);
    if (!done) f.note = "not every record arrived in time";
    service.SetMode(standin::Mode::Ok);
    return f;
}

Figures AgentIdle(const std::string& root, standin::Service& service, const std::string& program, int seconds) {
    Figures f;
    WarmAgent run(root, service, program);
    if (!run.Ready(RecordPlans(0), &f)) return f;
    AgentRun& agent = run.agent;
    Clients& push = *run.push;
    const ProcessUsage u0 = Usage(agent.pid());
    // Go is not called, so the client stays connected with its end record held back. Finish below
    // releases it, after the second reading, and the idle window sees no traffic from the client.
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const ProcessUsage u1 = Usage(agent.pid());
    push.Finish();
    agent.Stop();
    f.ok = true;
    // Share of one core over the whole wait: 0.03 CPU seconds in 30 seconds are 0.1 percent. More
    // than 100 is possible with several busy threads.
    f.idleCpuPercent = (u1.liveThreadCpuSeconds - u0.liveThreadCpuSeconds) / seconds * 100;
    f.wakeupsPerSecond = static_cast<double>(u1.contextSwitches - u0.contextSwitches) / seconds;
    f.rssMiB = u1.rssBytes / 1048576.0;
    f.peakRssMiB = u1.peakRssBytes / 1048576.0;
    f.threads = u1.threads;
    return f;
}

// ---- The bare programs -------------------------------------------------------------------------
//
// Each runs as a child process of the driver and writes "key value" lines to its output file;
// "done" comes last.

void Emit(const std::string& line) {
    // The flush of std::endl matters: the output goes to a file the driver polls, and a buffered
    // "endpoint" or "warm" line would stay unseen while both sides wait for each other.
    std::cout << line << std::endl;
}

std::string UsageLine(const ProcessUsage& a, const ProcessUsage& b) {
    std::ostringstream out;
    // Bare::Wait finds these values by their keys, so a key renamed here must be renamed in
    // FillBareUsage and BareIdleRun too. CPU and switches are differences between the readings;
    // memory and threads come from the second one.
    out << "cpu " << CpuBetween(a, b) << "\nlivecpu " << (b.liveThreadCpuSeconds - a.liveThreadCpuSeconds)
        << "\nrss " << b.rssBytes << "\npeak " << b.peakRssBytes << "\nthreads "
        << b.threads << "\nswitches " << (b.contextSwitches - a.contextSwitches);
    return out.str();
}

// A PULL socket of `context` on a free loopback port, announced as "endpoint <address>";
// null when it could not be bound.
void* BindPull(void* context) {
    void* pull = zmq_socket(context, ZMQ_PULL);
    char endpoint[64] = {0};
    std::size_t length = sizeof endpoint;
    // The star lets the system choose a free port, so the real address has to be read back from
    // the socket. The driver can't connect before it has seen the line emitted below.
    if (zmq_bind(pull, "tcp://127.0.0.1:*") != 0 || zmq_getsockopt(pull, ZMQ_LAST_ENDPOINT, endpoint, &length) != 0) {
        return nullptr;
    }
    Emit(std::string("endpoint ") + endpoint);
    return pull;
}

int BarePull(long warm, long total) {
    void* context = zmq_ctx_new();
    void* pull = BindPull(context);
    if (pull == nullptr) return 1;
    zmq_msg_t msg;
    zmq_msg_init(&msg);
    long received = 0;
    ProcessUsage u0;
    while (received < total) {
        if (zmq_msg_recv(&msg, pull, 0) < 0) continue;
        // Clients hold back their bulk until the driver has seen "warm", so the first frames are
        // exactly the warm-up ones and the usage window starts before the measured frames. For 4
        // clients and n = 1000 the loop ends at 1008 frames: 4 warm, 1000 bulk and 4 end.
        if (++received == warm) {
            u0 = Usage(CurrentProcessId());
            Emit("warm 1");
        }
    }
    const ProcessUsage u1 = Usage(CurrentProcessId());
    Emit(UsageLine(u0, u1));
    Emit("done 1");
    zmq_msg_close(&msg);
    zmq_close(pull);
    zmq_ctx_term(context);
    return 0;
}

int BarePost(const std::string& url, long count) {
    curl_global_init(CURL_GLOBAL_ALL);
    const std::string body = RecordBody();
    const ProcessUsage u0 = Usage(CurrentProcessId());
    const auto t0 = Clock::now();
    long ok = 0;
    for (long i = 0; i < count; ++i) {
        // A new easy handle per request has no connection to reuse, so each post pays for
        // connecting. Moving this out of the loop would let libcurl keep the connection open and
        // change what the agent is compared with.
        CURL* curl = curl_easy_init();
        curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/protobuf");
        std::string response;
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        // libcurl keeps this pointer and does not copy the data, so body must outlive the
        // transfer. The size is set separately because the serialized message may contain zero
        // bytes, where a string length would stop. The header list is likewise freed only after
        // the transfer.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, 5L);
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 5L);
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        // The plus sign turns the lambda into a plain function pointer, which the variadic
        // curl_easy_setopt needs. Returning the full size tells libcurl that the data was taken;
        // another value would abort the transfer.
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* out) {
            static_cast<std::string*>(out)->append(d, s * n);
            return s * n;
        });
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response);
        long status = 0;
        if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        DataModel::UpLogResponse answer;
        // A post counts only if the status is 200, the answer parses and its return code says
        // success. Failed posts still take up time, so they lower the reported rate.
        if (status == 200 && answer.ParseFromString(response) && answer.base().retcode() == "000000") ++ok;
        curl_slist_free_all(headers);
        curl_easy_cleanup(curl);
    }
    const double elapsed = Seconds(Clock::now() - t0);
    Emit(UsageLine(u0, Usage(CurrentProcessId())));
    Emit("items " + std::to_string(ok));
    Emit("seconds " + std::to_string(elapsed));
    Emit("done 1");
    return 0;
}

int BareInsert(const std::string& path, long count) {
    const std::string body = RecordBody();
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return 1;
    sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", nullptr, nullptr, nullptr);
    sqlite3_exec(db,
                 "CREATE TABLE IF NOT EXISTS redo_log ([id] INTEGER  PRIMARY KEY AUTOINCREMENT, log_type VARCHAR(128) , "
                 "`data` TEXT ,`time` VARCHAR(128) ,data_id VARCHAR(256) , `index` int)",
                 nullptr, nullptr, nullptr);
    const std::string type = "sarvetic_err_log";
    const ProcessUsage u0 = Usage(CurrentProcessId());
    const auto t0 = Clock::now();
    long ok = 0;
    for (long i = 0; i < count; ++i) {
        sqlite3_stmt* stmt = nullptr;
        // No transaction is opened around the loop, so each insert commits by itself. Preparing
        // inside the loop is part of the measured work and should stay there.
        if (sqlite3_prepare(db, "insert into redo_log (`id`,`log_type` , `data`) Values(NULL,?,?) ", -1, &stmt,
                            nullptr) != SQLITE_OK) {
            continue;
        }
        // SQLITE_STATIC makes SQLite use the buffers without copying them. That holds because type
        // and body live until after the statement is finalized in the same pass.
        sqlite3_bind_text(stmt, 1, type.data(), static_cast<int>(type.size()), SQLITE_STATIC);
        sqlite3_bind_blob(stmt, 2, body.data(), static_cast<int>(body.size()), SQLITE_STATIC);
        if (sqlite3_step(stmt) == SQLITE_DONE) ++ok;
        sqlite3_finalize(stmt);
    }
    const double elapsed = Seconds(Clock::now() - t0);
    Emit(UsageLine(u0, Usage(CurrentProcessId())));
    Emit("items " + std::to_string(ok));
    Emit("seconds " + std::to_string(elapsed));
    Emit("done 1");
    sqlite3_close(db);
    return 0;
}

int BareIdle(int seconds) {
    void* context = zmq_ctx_new();
    void* pull = BindPull(context);
    if (pull == nullptr) return 1;
    zmq_msg_t msg;
    zmq_msg_init(&msg);
    zmq_msg_recv(&msg, pull, 0);  // the client's warm-up frame
    const ProcessUsage u0 = Usage(CurrentProcessId());
    zmq_pollitem_t item = {pull, 0, ZMQ_POLLIN, 0};
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < deadline) {
        const long left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // The remaining time is cut to whole milliseconds, so the last fraction would become 0 and
        // make the loop spin, and -1 would mean waiting without end. The lower limit of 1 avoids
        // both, at the cost of ending up to about a millisecond late. Otherwise one poll sleeps
        // through the whole window.
        if (zmq_poll(&item, 1, std::max(1L, left)) > 0) zmq_msg_recv(&msg, pull, ZMQ_DONTWAIT);
    }
    Emit(UsageLine(u0, Usage(CurrentProcessId())));
    Emit("done 1");
    zmq_msg_close(&msg);
    zmq_close(pull);
    zmq_ctx_term(context);
    return 0;
}

// A bare program started as a child; its "key value" lines are read from its output file.
class Bare {
public:
    Bare(const std::string& root, const std::vector<std::string>& args) {
        m_output = root + "/bare" + std::to_string(++s_counter) + ".out";
        std::vector<std::string> argv = {CurrentProgramPath()};
        argv.insert(argv.end(), args.begin(), args.end());
        SpawnProcessWithOutput(argv, m_output, &m_pid);
    }
    ~Bare() {
        if (m_pid > 0) {
            int code = 0;
            if (WaitProcessExit(m_pid, 30000, &code) != 0) {
                TerminateProcessById(m_pid);
                WaitProcessExit(m_pid, 10000, &code);
            }
        }
    }
    // Waits for the line "key ..." and returns its value; empty after limitSeconds.
    std::string Wait(const std::string& key, double limitSeconds, int pollMicros = 500) {
        std::string value;
        WaitUntil(
            [&] {
                std::istringstream lines(ReadFile(m_output));
                std::string line;
                while (std::getline(lines, line)) {
                    // The key must stand at the start of the line and be followed by a space, so
                    // looking for "cpu" does not match the "livecpu" line. The file is read anew
                    // on each poll, as the child keeps adding to it.
                    if (line.rfind(key + " ", 0) == 0) {
                        value = line.substr(key.size() + 1);
                        return true;
                    }
                }
                return false;
            },
            limitSeconds, pollMicros);
        return value;
    }
    // Meant for use after "done", when the other lines are already in the file and the first look
    // finds them. A key that never appears costs a wait of one second and gives 0.
    double Number(const std::string& key) { return std::atof(Wait(key, 1).c_str()); }

private:
    static int s_counter;
    std::string m_output;
    int m_pid = -1;
};
int Bare::s_counter = 0;

void FillBareUsage(Bare& bare, double items, Figures* f) {
    f->cpuSeconds = bare.Number("cpu");
    // The idle case passes 0 items and gets 0 here instead of a division by zero.
    f->cpuPerItemUs = items > 0 ? f->cpuSeconds / items * 1e6 : 0;
    f->peakRssMiB = bare.Number("peak") / 1048576.0;
    f->rssMiB = bare.Number("rss") / 1048576.0;
    f->threads = static_cast<int>(bare.Number("threads"));
}

Figures BareStats(const std::string& root, int clients, long n) {
    Figures f;
    // The child is told to expect n messages plus a warm and an end frame per client. If that
    // total and StatsPlans disagreed, the child would stop early or wait for frames that never
    // come.
    Bare bare(root, {"bare-pull", std::to_string(clients), std::to_string(n + 2L * clients)});
    const std::string endpoint = bare.Wait("endpoint", 10);
    if (endpoint.empty()) {
        f.note = "bare PULL did not start";
        return f;
    }
    Clients push(endpoint, StatsPlans(clients, n));
    if (bare.Wait("warm", 30).empty()) {
        f.note = "bare PULL got no warm-up frames";
        return f;
    }
    const auto t0 = Clock::now();
    push.Go();
    // The child writes "done" after its last frame, so the driver's clock covers sending and
    // receiving, as it does for the agent. The time includes the child's final usage reading and
    // up to one poll interval.
    f.ok = !bare.Wait("done", kRunLimitSeconds).empty();
    const auto t1 = Clock::now();
    push.Finish();
    f.rate = n / Seconds(t1 - t0);
    f.clientWaits = push.waits();
    FillBareUsage(bare, static_cast<double>(n), &f);
    return f;
}

Figures BareCount(const std::string& root, const std::vector<std::string>& args) {
    Figures f;
    Bare bare(root, args);
    // The child times its own loop, so the driver can poll slowly, every 20 ms, without affecting
    // the rate. Start-up and the building of the request body are not in that time either.
    f.ok = !bare.Wait("done", kRunLimitSeconds, 20000).empty();
    const double items = bare.Number("items");
    const double seconds = bare.Number("seconds");
    f.rate = seconds > 0 ? items / seconds : 0;
    FillBareUsage(bare, items, &f);
    return f;
}

Figures BareIdleRun(const std::string& root, int seconds) {
    Figures f;
    Bare bare(root, {"bare-idle", std::to_string(seconds)});
    const std::string endpoint = bare.Wait("endpoint", 10);
    if (endpoint.empty()) {
        f.note = "bare PULL did not start";
        return f;
    }
    // The child's window opens when this client's warm-up frame arrives. The end record stays back
    // until Finish, so no frame disturbs the idle wait.
    Clients push(endpoint, RecordPlans(0));
    f.ok = !bare.Wait("done", seconds + 30, 20000).empty();
    push.Finish();
    FillBareUsage(bare, 0, &f);
    // Ticks are too coarse for an idle process: the live threads' own clocks count here.
    f.idleCpuPercent = bare.Number("livecpu") / seconds * 100;
    f.wakeupsPerSecond = bare.Number("switches") / seconds;
    return f;
}

// ---- Report ------------------------------------------------------------------------------------

double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    // For an even number of values this is the upper of the two middle ones, not their mean: 1, 2,
    // 3, 4 gives 3. With 3 runs it is the middle run, so one outlier has no effect.
    return v[v.size() / 2];
}

template <typename Get>
double MedianOf(const std::vector<Figures>& runs, Get get) {
    std::vector<double> v;
    for (const Figures& f : runs) v.push_back(get(f));
    return Median(v);
}

std::string Fixed(double v, int digits) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", digits, v);
    return text;
}

std::string Rate(double v) {
    // Picks the unit by size: 2500000 prints as 2.50M/s, 1500 as 1.5k/s and 420 as 420/s.
    if (v >= 1e6) return Fixed(v / 1e6, 2) + "M/s";
    if (v >= 1e3) return Fixed(v / 1e3, 1) + "k/s";
    return Fixed(v, 0) + "/s";
}

// Rows of the closing table, one per case.
std::vector<std::string> g_summary;

std::string Micro(double us) { return Fixed(us, us < 10 ? 2 : 0) + " us"; }

// Prints the runs and medians of one case and adds its row to g_summary. The two lists must have
// the same length, as run i of the agent is shown beside run i of the bare program, and they must
// not be empty.
void Report(const std::string& name, const std::vector<Figures>& agent, const std::vector<Figures>& bare) {
    std::cout << "\n== " << name << " (" << agent.size() << " runs, medians)\n";
    for (std::size_t i = 0; i < agent.size(); ++i) {
        const Figures& a = agent[i];
        const Figures& b = bare[i];
        std::cout << "  run " << i + 1 << ": agent " << Rate(a.rate) << " cpu " << Fixed(a.cpuPerItemUs, 2)
                  << " us/msg" << (a.ok ? "" : " [" + a.note + "]") << " | bare " << Rate(b.rate) << " cpu "
                  << Fixed(b.cpuPerItemUs, 2) << " us" << (b.ok ? "" : " [" + b.note + "]") << "\n";
    }
    const double ar = MedianOf(agent, [](const Figures& f) { return f.rate; });
    const double br = MedianOf(bare, [](const Figures& f) { return f.rate; });
    std::cout << "  agent: " << Rate(ar) << " consumed, "
              << Fixed(MedianOf(agent, [](const Figures& f) { return f.cpuPerItemUs; }), 2) << " us CPU/msg ("
              << Fixed(MedianOf(agent, [](const Figures& f) { return f.cpuPerItemUs; }) / 1000, 4)
              << " CPU s per 1000), "
              << Fixed(MedianOf(agent, [](const Figures& f) { return f.switchesPerItem; }), 2)
              << " context switches/msg, peak RSS "
              << Fixed(MedianOf(agent, [](const Figures& f) { return f.peakRssMiB; }), 1) << " MiB, client waits "
              << MedianOf(agent, [](const Figures& f) { return double(f.clientWaits); }) << "\n";
    if (name.rfind("records", 0) == 0) {
        std::cout << "         uploaded " << MedianOf(agent, [](const Figures& f) { return double(f.uploaded); })
                  << " (" << Rate(MedianOf(agent, [](const Figures& f) { return f.uploadRate; })) << "), stored "
                  << MedianOf(agent, [](const Figures& f) { return double(f.stored); }) << ", lost (max over runs) "
                  << std::max_element(agent.begin(), agent.end(),
                                      [](const Figures& x, const Figures& y) { return x.lost < y.lost; })->lost
                  << ", duplicates "
                  << MedianOf(agent, [](const Figures& f) { return double(f.duplicates); }) << "\n";
    }
    std::cout << "  bare:  " << Rate(br) << ", "
              << Fixed(MedianOf(bare, [](const Figures& f) { return f.cpuPerItemUs; }), 2) << " us CPU/item, peak RSS "
              << Fixed(MedianOf(bare, [](const Figures& f) { return f.peakRssMiB; }), 1) << " MiB\n";
    double ratio = br > 0 ? ar / br : 0;
    const double acpu = MedianOf(agent, [](const Figures& f) { return f.cpuPerItemUs; });
    const double bcpu = MedianOf(bare, [](const Figures& f) { return f.cpuPerItemUs; });
    long lost = 0;
    for (const Figures& f : agent) lost = std::max(lost, f.lost);
    const std::string runs = std::to_string(agent.size());
    if (name == "records-up") {
        const double up = MedianOf(agent, [](const Figures& f) { return f.uploadRate; });
        // The bare program here posts, so the matching agent figure is uploads per second. The
        // consumed rate also contains records that went to the store, and would compare different
        // work.
        ratio = br > 0 ? up / br : 0;
        std::cout << "  ratio (uploads/s agent : posts/s bare): " << Fixed(ratio * 100, 0) << "%\n";
        g_summary.push_back("| records with the log service answering at once | " + Rate(up) + " uploads (" + Rate(ar) +
                            " consumed, the rest stored; " + std::to_string(lost) +
                            " lost) | libcurl POST loop, new connection per request: " + Rate(br) + " | " +
                            Fixed(ratio * 100, 0) + "% |");
    } else if (name == "records-down") {
        std::cout << "  ratio (rows/s agent : rows/s bare): " << Fixed(ratio * 100, 0) << "%\n";
        g_summary.push_back("| records with the log service down (store path) | " + Rate(ar) + " rows, " + Micro(acpu) +
                            " CPU per row, " + std::to_string(lost) +
                            " lost | SQLite insert loop, same journal settings, prepare per row: " + Rate(br) + ", " +
                            Micro(bcpu) + " | " + Fixed(ratio * 100, 0) + "% |");
    } else {
        // Reached by both statistics cases, which differ just in the label of their row. A new
        // case name would need a branch of its own, or it would be listed as the one with 4
        // clients.
        std::cout << "  ratio: " << Fixed(ratio * 100, 0) << "%\n";
        g_summary.push_back(std::string(name == "stats1" ? "| statistics messages (code \"5\"), 1 PUSH client"
                                                         : "| the same, 4 PUSH clients") +
                            " | " + Rate(ar) + ", " + Micro(acpu) + " CPU per message | libzmq PULL loop " + Rate(br) +
                            ", " + Micro(bcpu) + " | " + Fixed(ratio * 100, 0) + "% |");
    }
}

void ReportIdle(const std::vector<Figures>& agent, const std::vector<Figures>& bare, int seconds) {
    std::cout << "\n== idle (" << agent.size() << " runs, medians)\n";
    // Formats one side's medians for the table row, so that the agent and the bare columns have
    // the same layout.
    auto figures = [](const std::vector<Figures>& set) {
        return Fixed(MedianOf(set, [](const Figures& f) { return f.idleCpuPercent; }), 3) + "% of a core, " +
               Fixed(MedianOf(set, [](const Figures& f) { return f.wakeupsPerSecond; }), 1) + " wake-ups/s, " +
               Fixed(MedianOf(set, [](const Figures& f) { return f.rssMiB; }), 1) + " MiB RSS, " +
               Fixed(MedianOf(set, [](const Figures& f) { return double(f.threads); }), 0) + " threads";
    };
    g_summary.push_back("| idle " + std::to_string(seconds) + " s, one connected client | " + figures(agent) +
                        " | bare PULL: " + figures(bare) + " | — |");
    for (const auto* set : {&agent, &bare}) {
        std::cout << (set == &agent ? "  agent: " : "  bare:  ")
                  << Fixed(MedianOf(*set, [](const Figures& f) { return f.idleCpuPercent; }), 3) << "% of a core, "
                  << Fixed(MedianOf(*set, [](const Figures& f) { return f.wakeupsPerSecond; }), 1)
                  << " wake-ups/s, RSS " << Fixed(MedianOf(*set, [](const Figures& f) { return f.rssMiB; }), 1)
                  << " MiB, threads " << MedianOf(*set, [](const Figures& f) { return double(f.threads); }) << "\n";
    }
}

int UsageError(const std::string& problem) {
    std::cerr << "load: " << problem << "\n"
              << "usage: load [--messages N] [--runs R] [--idle-seconds S] [--posts P] "
                 "[--cases stats1,stats4,records-up,records-down,idle] [--agent PATH] [--keep yes|no]\n";
    return 2;
}

bool ParseCount(const char* text, long low, long high, long* value) {
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    // Rejects text without digits, text with something after the number, such as 12x, and values
    // outside the range. A number too large for long is clamped by strtol to the largest long and
    // so fails the upper limit. On failure the caller's value stays untouched.
    if (end == text || *end != '\0' || v < low || v > high) return false;
    *value = v;
    return true;
}

int Driver(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Options come in pairs, so a name without a value is an error here, and the index moves
        // on to the value below. A value out of range fails its own branch and ends in the "bad
        // option" message at the bottom.
        if (i + 1 >= argc) return UsageError("missing value after " + arg);
        const char* value = argv[++i];
        long v = 0;
        if (arg == "--messages" && ParseCount(value, 1, 5000000, &v)) {
            options.messages = v;
        } else if (arg == "--runs" && ParseCount(value, 1, 15, &v)) {
            options.runs = static_cast<int>(v);
        } else if (arg == "--idle-seconds" && ParseCount(value, 1, 600, &v)) {
            options.idleSeconds = static_cast<int>(v);
        } else if (arg == "--posts" && ParseCount(value, 1, 1000000, &v)) {
            options.posts = v;
        } else if (arg == "--keep" && (std::string(value) == "yes" || std::string(value) == "no")) {
            options.keep = std::string(value) == "yes";
        } else if (arg == "--agent") {
            options.agent = value;
        } else if (arg == "--cases") {
            // The list replaces the default set instead of adding to it. Order and repeats in the
            // list have no effect: names go into a set, and the cases run in the fixed order of
            // the loops below.
            options.cases.clear();
            std::istringstream list(value);
            std::string name;
            while (std::getline(list, name, ',')) {
                if (name != "stats1" && name != "stats4" && name != "records-up" && name != "records-down" &&
                    name != "idle") {
                    return UsageError("unknown case " + name);
                }
                options.cases.insert(name);
            }
        } else {
            return UsageError("bad option " + arg + " " + value);
        }
    }

    // Before any thread exists: the kernel gives a private mount namespace to a single thread only.
    std::string step;
    // A nonzero result is the system's error number, and step names the part that failed. The exit
    // code 3 sets this refusal apart from the 2 of UsageError.
    if (const int error = EnterPrivateSharedMemory(&step)) {
        std::cerr << "load: refusing to run: the agent's shared-memory names are fixed, and a private /dev/shm "
                     "could not be set up ("
                  << step << ": " << std::strerror(error)
                  << "). Run it as root (or with CAP_SYS_ADMIN) so it cannot disturb other agents or tests.\n";
        return 3;
    }
    // A writable array, because mkdtemp replaces the X characters in place with the name it has
    // chosen.
    char pattern[] = "/tmp/trv-load.XXXXXX";
    if (mkdtemp(pattern) == nullptr) return UsageError("cannot create a temporary folder");
    const std::string root = pattern;

    standin::Service service;
    if (!service.Start()) return UsageError("the stand-in service cannot listen on 127.0.0.1");

    std::cout << "load: " << options.messages << " messages per case, " << options.runs << " runs, agent "
              << options.agent << ", stand-in service on " << service.baseUrl() << "\n";
    for (const char* name : {"stats1", "stats4", "records-up", "records-down"}) {
        if (!options.cases.count(name)) continue;
        std::vector<Figures> agent;
        std::vector<Figures> bare;
        for (int r = 0; r < options.runs; ++r) {
            const std::string n = name;
            if (n == "stats1" || n == "stats4") {
                const int clients = n == "stats1" ? 1 : 4;
                // Each pass runs the agent first and its bare program right after it. Doing one
                // whole series and then the other would let a slow change in machine load fall on
                // one side alone.
                agent.push_back(AgentStats(root, service, options.agent, clients, options.messages));
                bare.push_back(BareStats(root, clients, options.messages));
            } else if (n == "records-up") {
                agent.push_back(AgentRecords(root, service, options.agent, options.messages, true));
                // The agent's uploads have been evaluated inside AgentRecords by now. Dropping
                // them before and after the bare posts keeps the service from piling up records
                // over the runs.
                service.ClearRecords();
                bare.push_back(BareCount(root, {"bare-post", service.logUrl(), std::to_string(options.posts)}));
                service.ClearRecords();
            } else {
                agent.push_back(AgentRecords(root, service, options.agent, options.messages, false));
                // The run number in the name gives each insert loop a new, empty database, so
                // later runs do not append to a table that has already grown.
                bare.push_back(BareCount(root, {"bare-insert", root + "/bare" + std::to_string(r) + ".db",
                                                std::to_string(options.messages)}));
            }
        }
        Report(name, agent, bare);
    }
    if (options.cases.count("idle")) {
        std::vector<Figures> agent;
        std::vector<Figures> bare;
        for (int r = 0; r < options.runs; ++r) {
            agent.push_back(AgentIdle(root, service, options.agent, options.idleSeconds));
            bare.push_back(BareIdleRun(root, options.idleSeconds));
        }
        ReportIdle(agent, bare, options.idleSeconds);
    }
    std::cout << "\n| case | agent | bare program | ratio |\n|---|---|---|---|\n";
    for (const std::string& row : g_summary) std::cout << row << "\n";
    service.Stop();
    if (options.keep) {
        std::cout << "\nagent folders (logs, stores) kept in " << root << "\n";
    } else {
        // With an error code the call reports problems through it and does not throw, so a file
        // that can't be deleted does not spoil a finished measurement.
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // The bare roles are handled before Driver, so a child neither sets up shared memory nor
    // starts a service. A role with the wrong number of arguments falls through to Driver, which
    // rejects it as a bad option or a missing value.
    const std::string role = argc > 1 ? argv[1] : "";
    if (role == "bare-pull" && argc == 4) return BarePull(std::atol(argv[2]), std::atol(argv[3]));
    if (role == "bare-post" && argc == 4) return BarePost(argv[2], std::atol(argv[3]));
    if (role == "bare-insert" && argc == 4) return BareInsert(argv[2], std::atol(argv[3]));
    if (role == "bare-idle" && argc == 3) return BareIdle(std::atoi(argv[2]));
    return Driver(argc, argv);
}
