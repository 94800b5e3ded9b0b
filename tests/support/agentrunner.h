// Runs the real agent in a folder of its own for end-to-end tests, together with what those
// tests need around it: the stand-in service program, a ZeroMQ PUSH client, the agent's
// configuration files, and readers for the local store and the service's received uploads.
// The bodies live in agentrunner.cpp, compiled once into the test support library; this header
// does not include the HTTP library (the stand-in's admin requests are made there).
#pragma once

#include <nlohmann/json.hpp>
#include <sqlite3.h>
#include <zmq.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "DataModel.pb.h"
#include "platform/namedmutex.h"
#include "platform/process.h"

namespace e2e {

// The agent's shared-memory names are fixed. Each e2e test normally runs in a private mount
// namespace with a /dev/shm of its own (tests/support/run-private.sh), where this lock is the
// test's alone and costs nothing. Where namespaces are refused, agents (or tests planting
// blocks) of different build folders would disturb each other, and CTest's RESOURCE_LOCK covers
// one build folder only: tests that run the agent hold this lock, a named mutex of the user,
// for their whole length. It is given up after `waitMs` without it (a test must not outlive its
// CTest time-out waiting); the test then runs unprotected, as it would without the lock.
class FixedNamesLock {
public:
    explicit FixedNamesLock(int waitMs = 200000);
    ~FixedNamesLock();
    FixedNamesLock(const FixedNamesLock&) = delete;
    FixedNamesLock& operator=(const FixedNamesLock&) = delete;

private:
    std::unique_ptr<NamedMutex> m_mutex;
    bool m_owned = false;
};

// The released agent, and its test build with a 2 s start-up pause (instead of 5 s), a
// re-upload run every 3 loop turns (instead of 20) and a heartbeat every 2 s (instead of 15 s),
// for tests that only need it running.
std::string AgentPath();
std::string QuickAgentPath();

// A new folder /tmp/<prefix>XXXXXX; the caller removes it (TempFolder below does).
std::string MakeTempFolder(const std::string& prefix);
std::string ReadFile(const std::string& path);
// The entries of `folder`, in no order; none when it cannot be read.
std::vector<std::filesystem::path> FilesIn(const std::filesystem::path& folder);
void WriteFile(const std::string& path, const std::string& text);
std::string ShellQuote(const std::string& s);

struct AgentResult {
    int exitCode = -1;
    std::string out;
    std::string err;
    std::string log;  // the agent's log file, when the shipped properties were used
    double seconds = 0;  // how long the agent ran, not counting the wait for the lock
};

// Runs the agent to its end in `folder` (its current folder and TMPDIR) with the given
// arguments (already shell-quoted) and collects what it printed and logged.
AgentResult RunAgent(const std::string& folder, const std::string& args);

// ---- Waiting ----------------------------------------------------------------------------------

using Clock = std::chrono::steady_clock;

// Polls `done` every 50 ms until it holds or `limit` has passed; true when it held.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit);

double SecondsSince(Clock::time_point start);

// ---- A private folder that goes away with the test ---------------------------------------------

class TempFolder {
public:
    explicit TempFolder(const std::string& prefix);
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::string& path() const { return m_path; }
    bool ok() const { return !m_path.empty(); }

private:
    std::string m_path;
};

// ---- The fixed shared-memory blocks, read and written as files --------------------------------
//
// Tests go through the files under /dev/shm rather than the agent's own registry, so that a
// test that plants a block of the wrong size or owner does not hold a mapping of it itself.

inline const char* const kPullAddressBlockName = "sarvetic.vant.drusk.zmq.pull.address";
inline const char* const kHeartbeatBlockName = "sarvetic.vant.drusk.zmq.heartbeat";
inline const char* const kDumpMailboxBlockName = "sarvetic.vant.drusk.dump.content";

std::string BlockPath(const std::string& name);

// The block's text up to its first NUL; empty when the block does not exist.
std::string ReadBlock(const std::string& name);

// Overwrites the block's bytes with zeros in place (never truncates: another process may have
// it mapped). A missing block is left missing.
void ClearBlock(const std::string& name);

// Writes `text` and its NUL into the block in place, as a client program does (never
// truncates). False when the block is missing or too small.
bool WriteBlock(const std::string& name, const std::string& text);

// ---- Client messages and records ---------------------------------------------------------------

inline const std::string kFieldSeparatorText = "\x02\x03\x04";

// An error-log message (code "3") from application e2eApp carrying the pair marker=<marker>.
std::string MarkerMessage(const std::string& marker);

// The "marker" entry of a serialized UpLogRequest; empty when there is none.
std::string MarkerOf(const std::string& bytes);

// Runs `sql` on the store `db` (opened read-write, so a write-ahead log left by a killed agent
// counts) and hands each result row to `row`; true when every row was read.
bool ReadStoredRows(const std::string& db, const char* sql, const std::function<void(sqlite3_stmt*)>& row);

// marker -> number of rows in redo_log holding it. Opens the store read-write so a
// write-ahead log left by a killed agent is taken into account.
std::map<std::string, int> StoredMarkers(const std::string& db, bool* readable = nullptr);

int Total(const std::map<std::string, int>& counts);

// How often `needle` occurs in `text`.
int CountOf(const std::string& text, const std::string& needle);

// The records counted by the agent's loss lines in its log ("WARN N records ... and are lost",
// each minute in which records were lost and at its end, "stop: " before N once a stop was
// asked for), added up over the lines whose text holds `what`.
int LostCount(const std::string& log, const std::string& what = "");

// The first whole line of `text` holding `needle`; empty when there is none.
std::string LineWith(const std::string& text, const std::string& needle);

// One client message: the fields joined by the separator, followed by the count of fields
// before the count, as a well-formed client writes it.
inline std::string ClientMessage(const std::vector<std::string>& fields) {
    std::string text;
    for (const std::string& field : fields) text += field + kFieldSeparatorText;
    return text + std::to_string(fields.size());
}

// The value of the first entry named `key` of a record; empty when there is none.
inline std::string EntryOf(const DataModel::UpLogRequest& request, const std::string& key) {
    for (const DataModel::Entry& e : request.base().extras()) {
        if (e.key() == key) return e.value();
    }
    return "";
}

// The requests stored in redo_log, in row order, with the type each row is filed under.
std::vector<std::pair<std::string, DataModel::UpLogRequest>> StoredRecords(const std::string& db);

// ---- The stand-in service program --------------------------------------------------------------

class Standin {
public:
    Standin() = default;
    ~Standin() { Quit(); }
    Standin(const Standin&) = delete;
    Standin& operator=(const Standin&) = delete;

    // Starts tools/standin_service with extra arguments ("--mode refuse", ...).
    bool Start(const std::string& args = "");
    void Quit();
    int port() const { return m_port; }
    int adminPort() const { return m_admin; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(m_port); }

    // ok|refuse|500|404|garbage|empty|retcode|noretcode|slow|hang; delayMs for slow.
    bool SetMode(const std::string& mode, int delayMs = -1);

    struct Received {
        bool ok = false;  // the admin request worked
        int requests = 0;
        int controlRequests = 0;  // POST /control requests
        std::map<std::string, int> accepted;  // marker -> uploads answered as a success
        std::map<std::string, int> rejected;  // marker -> uploads answered otherwise
    };
    Received Uploads();

    // One upload as the service received it.
    struct Record {
        bool accepted = false;  // answered as a success
        bool decoded = false;   // the body is an UpLogRequest
        std::string contentType;
        DataModel::UpLogRequest request;
    };
    // Every upload received so far, in arrival order; empty when the admin request failed.
    std::vector<Record> Records();

    struct FormPart {
        std::string name;
        std::string filename;
        std::string content;
    };
    struct MinidumpPost {
        std::string target;
        std::string sentryKey;
        std::vector<FormPart> parts;
    };
    // What the crash-report endpoint received, in order; empty when the admin request failed.
    std::vector<MinidumpPost> Minidumps();
    // Posts the crash-report endpoint has received and holds unanswered (a delayed answer);
    // -1 when the admin request failed.
    int MinidumpsHeld();
    // How the crash-report endpoint answers (status, after delayMs). An answer without a delay
    // releases the posts an earlier delay holds.
    bool SetMinidumpAnswer(int status, int delayMs = 0);

private:
    FILE* m_pipe = nullptr;
    int m_port = 0;
    int m_admin = 0;
};

// A loopback TCP port that takes connections (the kernel completes them) and never answers:
// a service that accepts a request and hangs.
class SilentListener {
public:
    SilentListener();
    ~SilentListener();
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
    bool ok() const { return m_fd >= 0; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/control"; }
    // A connection is waiting to be taken.
    bool pending() const;

private:
    int m_fd = -1;
    int m_port = 0;
};

// ---- The agent's configuration -----------------------------------------------------------------

// A port nothing listens on right now, for the agent's listener.
int FreeLoopbackPort();

struct AgentSetup {
    std::string folder;     // the agent's current folder, TMPDIR and the rest
    std::string serviceBase;  // http://127.0.0.1:PORT of the stand-in
    std::string store;      // memory_db; folder + "/store.db" when empty
    int zmqPort = 0;        // a free port when 0
    std::string logLevel = "INFO";
    // Extra members of the local control answer (rules, queue_size, ...), as JSON.
    nlohmann::json controlExtra = nlohmann::json::object();
    bool quickAgent = false;  // AgentProcess runs QuickAgentPath() instead of the released agent
    // When set, the agent pulls its control from this address (biz_url) instead of running in
    // local mode.
    std::string controlUrl;
    // How the agent inherits the stop signals: SIGTERM blocked, SIGINT ignored (a parent's
    // mask, a shell's background job). Otherwise both come with their default action and
    // unblocked, whatever the test runner itself inherited.
    bool termBlocked = false;
    bool interruptIgnored = false;
    // More variables of the agent's environment, "NAME=value" each (a C library tunable, ...).
    std::vector<std::string> environment;

    std::string LogPath() const { return folder + "/agent.log"; }
    std::string OutputPath() const { return folder + "/agent.out"; }

    // Writes config.json (local mode; biz_url at the stand-in's /control, so log_addr is its
    // /do), the local control file (Sentry addresses on the stand-in, no crash reports) and a
    // log4cplus file that logs "LEVEL text" lines to agent.log.
    void Write();
};

// ---- The agent as a child process --------------------------------------------------------------

class AgentProcess {
public:
    AgentProcess() = default;
    ~AgentProcess();
    AgentProcess(const AgentProcess&) = delete;
    AgentProcess& operator=(const AgentProcess&) = delete;

    // Starts the agent in setup.folder (config.json there), with TMPDIR, XDG_RUNTIME_DIR and
    // XDG_CONFIG_HOME pointing at that folder; its output is appended to agent.out.
    bool Start(const AgentSetup& setup);

    // Waits up to `limit` for the agent to end; true when it did (exit code in exitCode()).
    bool Wait(std::chrono::milliseconds limit);
    bool Running() { return m_pid > 0 && !Wait(std::chrono::milliseconds(0)); }

    // SIGKILL, then reaps it.
    bool Kill();
    // Sends `signalNumber` (an operator's SIGTERM or Ctrl-C); does not wait. False when the
    // agent is not running.
    bool Signal(int signalNumber);

    int exitCode() const { return m_exitCode; }
    int pid() const { return m_pid; }
    Clock::time_point started() const { return m_started; }
    Clock::time_point endedAt() const { return m_endedAt; }

private:
    int m_pid = -1;
    bool m_ended = false;
    int m_exitCode = -1;
    Clock::time_point m_started;
    Clock::time_point m_endedAt;
};

// ---- A client program's PUSH socket ------------------------------------------------------------

class PushClient {
public:
    PushClient();
    ~PushClient();
    PushClient(const PushClient&) = delete;
    PushClient& operator=(const PushClient&) = delete;

    // lingerMs: how long Close waits to hand over what is still queued (-1: until done).
    bool Connect(const std::string& address, int lingerMs = 5000);
    // Queues one frame; waits while the send queue is full unless dontWait. True when queued.
    bool Send(const std::string& text, bool dontWait = false);
    // Disconnects (the agent sees its client leave).
    void Close();

private:
    void* m_context = nullptr;
    void* m_socket = nullptr;
};

// Waits for the agent to publish its listener address; empty when it does not within limit.
std::string WaitForPublishedAddress(std::chrono::milliseconds limit);

}  // namespace e2e
