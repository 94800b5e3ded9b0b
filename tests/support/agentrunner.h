// Runs the real agent in a folder of its own for end-to-end tests, together with what those
// tests need around it: the stand-in service program, a ZeroMQ PUSH client, the agent's
// configuration files, and readers for the local store and the service's received uploads.
#pragma once

#include <httplib.h>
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

// The agent's shared-memory names are fixed, so two agents (or two tests planting blocks) in
// different build folders disturb each other; CTest's RESOURCE_LOCK covers one build folder
// only. Tests that run the agent hold this lock, a named mutex of the user, for their whole
// length. It is given up after `waitMs` without it (a test must not outlive its CTest time-out
// waiting); the test then runs unprotected, as it would without the lock.
class FixedNamesLock {
public:
    explicit FixedNamesLock(int waitMs = 200000) {
        int error = 0;
        m_mutex = NamedMutex::Create("trevassel-e2e-fixed-names", &error);
        m_owned = m_mutex != nullptr && m_mutex->Lock(waitMs) == 0;
    }
    ~FixedNamesLock() {
        if (m_owned) m_mutex->Unlock();
    }
    FixedNamesLock(const FixedNamesLock&) = delete;
    FixedNamesLock& operator=(const FixedNamesLock&) = delete;

private:
    std::unique_ptr<NamedMutex> m_mutex;
    bool m_owned = false;
};

inline std::string AgentPath() { return TRV_BINARY_DIR "/trevassel/trevassel"; }

inline std::string MakeTempFolder(const std::string& prefix) {
    std::string pattern = "/tmp/" + prefix + "XXXXXX";
    char* made = mkdtemp(&pattern[0]);
    return made == nullptr ? std::string() : std::string(made);
}

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

inline std::string ShellQuote(const std::string& s) {
    std::string quoted = "'";
    for (char c : s) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

struct AgentResult {
    int exitCode = -1;
    std::string out;
    std::string err;
    std::string log;  // the agent's log file, when the shipped properties were used
    double seconds = 0;  // how long the agent ran, not counting the wait for the lock
};

// Runs the agent to its end in `folder` (its current folder) with the given arguments
// (already shell-quoted) and collects what it printed and logged.
inline AgentResult RunAgent(const std::string& folder, const std::string& args) {
    FixedNamesLock lock;
    std::string command = "cd " + ShellQuote(folder) + " && exec " + ShellQuote(AgentPath()) + " " +
                          args + " >stdout.txt 2>stderr.txt";
    const auto started = std::chrono::steady_clock::now();
    int status = std::system(command.c_str());
    AgentResult result;
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = ReadFile(folder + "/stdout.txt");
    result.err = ReadFile(folder + "/stderr.txt");
    result.log = ReadFile(folder + "/log/trevassel.log");
    return result;
}

// ---- Waiting ----------------------------------------------------------------------------------

using Clock = std::chrono::steady_clock;

// Polls `done` every 50 ms until it holds or `limit` has passed; true when it held.
inline bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

inline double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// ---- A private folder that goes away with the test ---------------------------------------------

class TempFolder {
public:
    explicit TempFolder(const std::string& prefix) : m_path(MakeTempFolder(prefix)) {}
    ~TempFolder() {
        if (m_path.empty()) return;
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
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

inline std::string BlockPath(const std::string& name) { return "/dev/shm/" + name; }

// The block's text up to its first NUL; empty when the block does not exist.
inline std::string ReadBlock(const std::string& name) {
    const std::string bytes = ReadFile(BlockPath(name));
    return bytes.substr(0, bytes.find('\0'));
}

// Overwrites the block's bytes with zeros in place (never truncates: another process may have
// it mapped). A missing block is left missing.
inline void ClearBlock(const std::string& name) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(BlockPath(name), ec);
    if (ec || size == 0) return;
    std::fstream block(BlockPath(name), std::ios::in | std::ios::out | std::ios::binary);
    if (!block) return;
    const std::string zeros(static_cast<std::size_t>(size), '\0');
    block.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
}

// Writes `text` and its NUL into the block in place, as a client program does (never
// truncates). False when the block is missing or too small.
inline bool WriteBlock(const std::string& name, const std::string& text) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(BlockPath(name), ec);
    if (ec || size < text.size() + 1) return false;
    std::fstream block(BlockPath(name), std::ios::in | std::ios::out | std::ios::binary);
    if (!block) return false;
    block.write(text.c_str(), static_cast<std::streamsize>(text.size() + 1));
    return static_cast<bool>(block.flush());
}

// ---- Client messages and records ---------------------------------------------------------------

inline const std::string kFieldSeparatorText = "\x02\x03\x04";

// An error-log message (code "3") from application e2eApp carrying the pair marker=<marker>.
inline std::string MarkerMessage(const std::string& marker) {
    const std::vector<std::string> fields = {"3", "e2eApp", "marker", marker, "spare", "1700000000000", "6"};
    std::string text;
    for (std::size_t i = 0; i < fields.size(); ++i) text += (i ? kFieldSeparatorText : "") + fields[i];
    return text;
}

// The "marker" entry of a serialized UpLogRequest; empty when there is none.
inline std::string MarkerOf(const std::string& bytes) {
    DataModel::UpLogRequest request;
    if (!request.ParseFromString(bytes)) return "";
    for (const DataModel::Entry& e : request.base().extras()) {
        if (e.key() == "marker") return e.value();
    }
    return "";
}

// marker -> number of rows in redo_log holding it. Opens the store read-write so a
// write-ahead log left by a killed agent is taken into account.
inline std::map<std::string, int> StoredMarkers(const std::string& db, bool* readable = nullptr) {
    std::map<std::string, int> out;
    if (readable != nullptr) *readable = false;
    sqlite3* raw = nullptr;
    if (sqlite3_open_v2(db.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        sqlite3_close(raw);
        return out;
    }
    sqlite3_busy_timeout(raw, 5000);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(raw, "select data from redo_log", -1, &stmt, nullptr) == SQLITE_OK) {
        int rc;
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
            std::string bytes(static_cast<const char*>(sqlite3_column_blob(stmt, 0)),
                              static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0)));
            const std::string marker = MarkerOf(bytes);
            if (!marker.empty()) ++out[marker];
        }
        if (readable != nullptr) *readable = rc == SQLITE_DONE;
    }
    sqlite3_finalize(stmt);
    sqlite3_close(raw);
    return out;
}

inline int Total(const std::map<std::string, int>& counts) {
    int n = 0;
    for (const auto& entry : counts) n += entry.second;
    return n;
}

// How often `needle` occurs in `text`.
inline int CountOf(const std::string& text, const std::string& needle) {
    int n = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
}

// The first whole line of `text` holding `needle`; empty when there is none.
inline std::string LineWith(const std::string& text, const std::string& needle) {
    const std::size_t at = text.find(needle);
    if (at == std::string::npos) return "";
    const std::size_t begin = text.rfind('\n', at);
    const std::size_t end = text.find('\n', at);
    return text.substr(begin == std::string::npos ? 0 : begin + 1,
                       end == std::string::npos ? std::string::npos : end - (begin == std::string::npos ? 0 : begin + 1));
}

// ---- The stand-in service program --------------------------------------------------------------

class Standin {
public:
    Standin() = default;
    ~Standin() { Quit(); }
    Standin(const Standin&) = delete;
    Standin& operator=(const Standin&) = delete;

    // Starts tools/standin_service with extra arguments ("--mode refuse", ...).
    bool Start(const std::string& args = "") {
        m_pipe = popen((std::string("exec '") + TRV_TOOLS_DIR + "/standin_service' " + args).c_str(), "r");
        if (m_pipe == nullptr) return false;
        char line[128];
        if (std::fgets(line, sizeof line, m_pipe) == nullptr) return false;
        return std::sscanf(line, "port %d admin %d", &m_port, &m_admin) == 2;
    }
    void Quit() {
        if (m_pipe == nullptr) return;
        Admin().Post("/admin/quit");
        pclose(m_pipe);
        m_pipe = nullptr;
    }
    int port() const { return m_port; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(m_port); }

    // ok|refuse|500|404|garbage|empty|retcode|noretcode|slow|hang; delayMs for slow.
    bool SetMode(const std::string& mode, int delayMs = -1) {
        std::string path = "/admin/mode?set=" + mode;
        if (delayMs >= 0) path += "&delay_ms=" + std::to_string(delayMs);
        auto res = Admin().Post(path.c_str());
        return res && res->status == 200;
    }

    struct Received {
        bool ok = false;  // the admin request worked
        int requests = 0;
        std::map<std::string, int> accepted;  // marker -> uploads answered as a success
        std::map<std::string, int> rejected;  // marker -> uploads answered otherwise
    };
    Received Uploads() {
        Received r;
        auto res = Admin().Get("/admin/received");
        if (!res || res->status != 200) return r;
        const nlohmann::json answer = nlohmann::json::parse(res->body, nullptr, false);
        if (answer.is_discarded()) return r;
        r.ok = true;
        r.requests = answer["requests"].get<int>();
        for (const auto& u : answer["uploads"]) {
            const std::string marker = MarkerOf(Unhex(u["body_hex"].get<std::string>()));
            if (marker.empty()) continue;
            ++(u["accepted"].get<bool>() ? r.accepted : r.rejected)[marker];
        }
        return r;
    }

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
    std::vector<MinidumpPost> Minidumps() {
        std::vector<MinidumpPost> posts;
        auto res = Admin().Get("/admin/minidumps");
        if (!res || res->status != 200) return posts;
        const nlohmann::json answer = nlohmann::json::parse(res->body, nullptr, false);
        if (answer.is_discarded()) return posts;
        for (const auto& p : answer["posts"]) {
            MinidumpPost post{p["target"].get<std::string>(), p["sentry_key"].get<std::string>(), {}};
            for (const auto& part : p["parts"]) {
                post.parts.push_back({part["name"].get<std::string>(), part["filename"].get<std::string>(),
                                      Unhex(part["content_hex"].get<std::string>())});
            }
            posts.push_back(std::move(post));
        }
        return posts;
    }
    // How the crash-report endpoint answers (status, after delayMs).
    bool SetMinidumpAnswer(int status, int delayMs = 0) {
        auto res = Admin().Post(("/admin/minidump?status=" + std::to_string(status) +
                                 "&delay_ms=" + std::to_string(delayMs)).c_str());
        return res && res->status == 200;
    }

private:
    static std::string Unhex(const std::string& hex) {
        std::string out;
        out.reserve(hex.size() / 2);
        auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
            out += static_cast<char>(nibble(hex[i]) * 16 + nibble(hex[i + 1]));
        }
        return out;
    }
    httplib::Client Admin() const {
        httplib::Client client("http://127.0.0.1:" + std::to_string(m_admin));
        client.set_read_timeout(30, 0);
        return client;
    }

    FILE* m_pipe = nullptr;
    int m_port = 0;
    int m_admin = 0;
};

// ---- The agent's configuration -----------------------------------------------------------------

// A port nothing listens on right now, for the agent's listener.
inline int FreeLoopbackPort() {
    void* context = zmq_ctx_new();
    void* probe = zmq_socket(context, ZMQ_PULL);
    int port = 0;
    char endpoint[64] = {0};
    std::size_t length = sizeof endpoint;
    if (zmq_bind(probe, "tcp://127.0.0.1:*") == 0 && zmq_getsockopt(probe, ZMQ_LAST_ENDPOINT, endpoint, &length) == 0) {
        const char* colon = std::strrchr(endpoint, ':');
        if (colon != nullptr) port = std::atoi(colon + 1);
    }
    zmq_close(probe);
    zmq_ctx_term(context);
    return port;
}

struct AgentSetup {
    std::string folder;     // the agent's current folder, TMPDIR and the rest
    std::string serviceBase;  // http://127.0.0.1:PORT of the stand-in
    std::string store;      // memory_db; folder + "/store.db" when empty
    int zmqPort = 0;        // a free port when 0
    std::string logLevel = "INFO";
    // Extra members of the local control answer (rules, queue_size, ...), as JSON.
    nlohmann::json controlExtra = nlohmann::json::object();

    std::string LogPath() const { return folder + "/agent.log"; }
    std::string OutputPath() const { return folder + "/agent.out"; }

    // Writes config.json (local mode; biz_url at the stand-in's /control, so log_addr is its
    // /do), the local control file (Sentry addresses on the stand-in, no crash reports) and a
    // log4cplus file that logs "LEVEL text" lines to agent.log.
    void Write() {
        if (store.empty()) store = folder + "/store.db";
        if (zmqPort == 0) zmqPort = FreeLoopbackPort();
        const std::string hostPort = serviceBase.substr(serviceBase.find("//") + 2);
        nlohmann::json control = {{"addrs",
                                   {{"sentry_addr", serviceBase + "/api/1/minidump/"},
                                    {"sentry_log_addr", "http://0123456789abcdef0123456789abcdef:"
                                                        "fedcba9876543210fedcba9876543210@" + hostPort + "/1"}}},
                                  {"dump_isopen", false}};
        for (auto it = controlExtra.begin(); it != controlExtra.end(); ++it) control[it.key()] = it.value();
        WriteFile(folder + "/control.json", control.dump());
        WriteFile(folder + "/log4cplus.properties",
                  "log4cplus.rootLogger=" + logLevel + ", NULL\n"
                  "log4cplus.appender.NULL=log4cplus::NullAppender\n"
                  "log4cplus.logger.file_log=" + logLevel + ", FILE\n"
                  "log4cplus.additivity.file_log=false\n"
                  "log4cplus.logger.sentry_log=INFO\n"
                  "log4cplus.additivity.sentry_log=false\n"
                  "log4cplus.appender.FILE=log4cplus::FileAppender\n"
                  "log4cplus.appender.FILE.File=" + LogPath() + "\n"
                  "log4cplus.appender.FILE.Append=true\n"
                  "log4cplus.appender.FILE.ImmediateFlush=true\n"
                  "log4cplus.appender.FILE.layout=log4cplus::PatternLayout\n"
                  "log4cplus.appender.FILE.layout.ConversionPattern=%p %m%n\n");
        nlohmann::json config = {{"zmq_port", zmqPort},
                                 {"memory_db", store},
                                 {"local_model", true},
                                 {"local_config", folder + "/control.json"},
                                 {"biz_url", serviceBase + "/control"},
                                 {"log4cplus_properties", folder + "/log4cplus.properties"}};
        WriteFile(folder + "/config.json", config.dump());
    }
};

// ---- The agent as a child process --------------------------------------------------------------

class AgentProcess {
public:
    AgentProcess() = default;
    ~AgentProcess() {
        if (m_pid > 0 && !m_ended) {
            TerminateProcessById(m_pid);
            int ignored = 0;
            WaitProcessExit(m_pid, 10000, &ignored);
        }
    }
    AgentProcess(const AgentProcess&) = delete;
    AgentProcess& operator=(const AgentProcess&) = delete;

    // Starts the agent in setup.folder (config.json there), with TMPDIR, XDG_RUNTIME_DIR and
    // XDG_CONFIG_HOME pointing at that folder; its output is appended to agent.out.
    bool Start(const AgentSetup& setup) {
        const std::string& dir = setup.folder;
        const std::string command = "cd " + ShellQuote(dir) + " && exec env TMPDIR=" + ShellQuote(dir) +
                                    " XDG_RUNTIME_DIR=" + ShellQuote(dir) + " XDG_CONFIG_HOME=" + ShellQuote(dir) +
                                    " " + ShellQuote(AgentPath()) + " >>" + ShellQuote(setup.OutputPath()) + " 2>&1";
        m_ended = false;
        m_exitCode = -1;
        m_started = Clock::now();
        // The shell execs the agent, so the id is the agent's.
        return SpawnProcess({"/bin/sh", "-c", command}, 0, &m_pid) == 0;
    }

    // Waits up to `limit` for the agent to end; true when it did (exit code in exitCode()).
    bool Wait(std::chrono::milliseconds limit) {
        if (m_ended) return true;
        if (m_pid <= 0) return false;
        if (WaitProcessExit(m_pid, static_cast<int>(limit.count()), &m_exitCode) != 0) return false;
        m_ended = true;
        m_endedAt = Clock::now();
        return true;
    }
    bool Running() { return m_pid > 0 && !Wait(std::chrono::milliseconds(0)); }

    // SIGKILL, then reaps it.
    bool Kill() {
        if (m_pid <= 0 || m_ended) return false;
        if (TerminateProcessById(m_pid) != 0) return false;
        return Wait(std::chrono::milliseconds(10000));
    }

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
    PushClient() : m_context(zmq_ctx_new()) {}
    ~PushClient() {
        Close();
        zmq_ctx_term(m_context);
    }
    PushClient(const PushClient&) = delete;
    PushClient& operator=(const PushClient&) = delete;

    // lingerMs: how long Close waits to hand over what is still queued (-1: until done).
    bool Connect(const std::string& address, int lingerMs = 5000) {
        m_socket = zmq_socket(m_context, ZMQ_PUSH);
        if (m_socket == nullptr) return false;
        zmq_setsockopt(m_socket, ZMQ_LINGER, &lingerMs, sizeof lingerMs);
        return zmq_connect(m_socket, address.c_str()) == 0;
    }
    // Queues one frame; waits while the send queue is full unless dontWait. True when queued.
    bool Send(const std::string& text, bool dontWait = false) {
        return m_socket != nullptr &&
               zmq_send(m_socket, text.data(), text.size(), dontWait ? ZMQ_DONTWAIT : 0) == static_cast<int>(text.size());
    }
    // Disconnects (the agent sees its client leave).
    void Close() {
        if (m_socket == nullptr) return;
        zmq_close(m_socket);
        m_socket = nullptr;
    }

private:
    void* m_context = nullptr;
    void* m_socket = nullptr;
};

// Waits for the agent to publish its listener address; empty when it does not within limit.
inline std::string WaitForPublishedAddress(std::chrono::milliseconds limit) {
    std::string address;
    WaitFor(
        [&] {
            address = ReadBlock(kPullAddressBlockName);
            return !address.empty();
        },
        limit);
    return address;
}

}  // namespace e2e
