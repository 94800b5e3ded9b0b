// The end-to-end support's bodies (agentrunner.h), compiled once for every test program.
#include "support/agentrunner.h"

#include <httplib.h>

#include <csignal>
#include <regex>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tools/loopbackport.h"
#include "tools/standinservice.h"

namespace e2e {

FixedNamesLock::FixedNamesLock(int waitMs) {
    int error = 0;
    m_mutex = NamedMutex::Create("trevassel-e2e-fixed-names", &error);
    // Ownership is recorded only when Lock returned 0 in time, and the destructor depends on that
    // flag.
    m_owned = m_mutex != nullptr && m_mutex->Lock(waitMs) == 0;
}

// An instance that never got the mutex must not unlock it, since another process may be holding
// it.
FixedNamesLock::~FixedNamesLock() {
    if (m_owned) m_mutex->Unlock();
}

std::string AgentPath() { return TRV_BINARY_DIR "/trevassel/trevassel"; }
std::string QuickAgentPath() { return TRV_BINARY_DIR "/trevassel/trevassel_quick"; }

std::string MakeTempFolder(const std::string& prefix) {
    std::string pattern = "/tmp/" + prefix + "XXXXXX";
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer. A failure
    // gives an empty string, which TempFolder treats as nothing to remove.
    char* made = mkdtemp(&pattern[0]);
    return made == nullptr ? std::string() : std::string(made);
}

// A file that can't be opened reads as an empty string, just like an empty file.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// With the error code, a missing folder gives an empty list instead of an exception. The order of
// the entries is unspecified.
std::vector<std::filesystem::path> FilesIn(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) files.push_back(entry.path());
    return files;
}

void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Inside single quotes the shell takes everything literally except the quote itself, so that one
// is closed, escaped and reopened: a'b becomes 'a'\''b'.
std::string ShellQuote(const std::string& s) {
    std::string quoted = "'";
    for (char c : s) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// Blocks until the agent exits and holds the lock until its output has been read. The folder is
// quoted but args is not, so the shell splits args into separate arguments and expands them.
AgentResult RunAgent(const std::string& folder, const std::string& args) {
    FixedNamesLock lock;
    // The agent's own dump folder (vant_col_temp) goes below its TMPDIR: the test's folder.
    std::string command = "cd " + ShellQuote(folder) + " && exec env TMPDIR=" + ShellQuote(folder) + " " +
                          ShellQuote(AgentPath()) + " " + args + " >stdout.txt 2>stderr.txt";
    const auto started = std::chrono::steady_clock::now();
    int status = std::system(command.c_str());
    AgentResult result;
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // Because the shell execs the agent, a death by signal shows up here as "not exited" and gives
    // -1. Without the exec, the shell would stay in between and could turn it into an ordinary
    // exit code.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = ReadFile(folder + "/stdout.txt");
    result.err = ReadFile(folder + "/stderr.txt");
    result.log = ReadFile(folder + "/log/trevassel.log");
    return result;
}

// The condition is tested before the clock, so a zero limit still checks once, and a condition
// that comes true during the last sleep still counts. The call can overrun the limit by one sleep
// plus the time done() takes.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

TempFolder::TempFolder(const std::string& prefix) : m_path(MakeTempFolder(prefix)) {}

TempFolder::~TempFolder() {
    if (m_path.empty()) return;
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

// Linux shows POSIX shared memory objects as files in this folder, so ordinary file streams can
// read and write them.
std::string BlockPath(const std::string& name) { return "/dev/shm/" + name; }

// The text ends at the first NUL; with none, the whole block is returned. A missing block gives an
// empty string.
std::string ReadBlock(const std::string& name) {
    const std::string bytes = ReadFile(BlockPath(name));
    return bytes.substr(0, bytes.find('\0'));
}

void ClearBlock(const std::string& name) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(BlockPath(name), ec);
    if (ec || size == 0) return;
    // Opening for both input and output keeps the file's size. Truncating it would pull the memory
    // from under any process that has the block mapped.
    std::fstream block(BlockPath(name), std::ios::in | std::ios::out | std::ios::binary);
    if (!block) return;
    const std::string zeros(static_cast<std::size_t>(size), '\0');
    block.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
}

// The block must already exist and have room for the text plus its NUL: five characters need at
// least six bytes. Bytes after the terminator keep their old content, which ReadBlock doesn't see.
bool WriteBlock(const std::string& name, const std::string& text) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(BlockPath(name), ec);
    if (ec || size < text.size() + 1) return false;
    std::fstream block(BlockPath(name), std::ios::in | std::ios::out | std::ios::binary);
    if (!block) return false;
    block.write(text.c_str(), static_cast<std::streamsize>(text.size() + 1));
    return static_cast<bool>(block.flush());
}

// Joins the fields with a separator before each one but the first; the marker is the fourth field.
std::string MarkerMessage(const std::string& marker) {
    const std::vector<std::string> fields = {"3", "e2eApp", "marker", marker, "spare", "1700000000000", "6"};
    std::string text;
    for (std::size_t i = 0; i < fields.size(); ++i) text += (i ? kFieldSeparatorText : "") + fields[i];
    return text;
}

std::string MarkerOf(const std::string& bytes) { return standin::MarkerOf(bytes); }

// Calls row for each result row and returns true only if the query ran to its end. After false,
// row may already have been called for some of the rows, so collected data can be partial.
bool ReadStoredRows(const std::string& db, const char* sql, const std::function<void(sqlite3_stmt*)>& row) {
    sqlite3* raw = nullptr;
    // Without the create flag, a missing database is an error rather than a new empty file.
    if (sqlite3_open_v2(db.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        // SQLite can hand out a handle even when opening fails, and it still has to be closed;
        // closing null does nothing.
        sqlite3_close(raw);
        return false;
    }
    // Waits up to five seconds for a lock held by another connection, such as that of a running
    // agent, before giving up as busy.
    sqlite3_busy_timeout(raw, 5000);
    sqlite3_stmt* stmt = nullptr;
    bool complete = false;
    if (sqlite3_prepare_v2(raw, sql, -1, &stmt, nullptr) == SQLITE_OK) {
        int rc;
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) row(stmt);
        complete = rc == SQLITE_DONE;
    }
    sqlite3_finalize(stmt);
    sqlite3_close(raw);
    return complete;
}

// Counts rows per marker and skips rows without one. An empty map can mean no rows or a failed
// read; pass readable to tell them apart, or null if it doesn't matter.
std::map<std::string, int> StoredMarkers(const std::string& db, bool* readable) {
    std::map<std::string, int> out;
    const bool complete = ReadStoredRows(db, "select data from redo_log", [&out](sqlite3_stmt* stmt) {
        // The blob's memory is valid only until the next step, so it is copied, with its length
        // because it may contain NULs.
        std::string bytes(static_cast<const char*>(sqlite3_column_blob(stmt, 0)),
                          static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0)));
        const std::string marker = MarkerOf(bytes);
        if (!marker.empty()) ++out[marker];
    });
    if (readable != nullptr) *readable = complete;
    return out;
}

// Ordering by id makes the result's order repeatable. A NULL log_type becomes an empty string.
std::vector<std::pair<std::string, DataModel::UpLogRequest>> StoredRecords(const std::string& db) {
    std::vector<std::pair<std::string, DataModel::UpLogRequest>> out;
    ReadStoredRows(db, "select log_type, data from redo_log order by id", [&out](sqlite3_stmt* stmt) {
        const unsigned char* type = sqlite3_column_text(stmt, 0);
        DataModel::UpLogRequest request;
        request.ParseFromArray(sqlite3_column_blob(stmt, 1), sqlite3_column_bytes(stmt, 1));
        out.emplace_back(type == nullptr ? "" : reinterpret_cast<const char*>(type), std::move(request));
    });
    return out;
}

int Total(const std::map<std::string, int>& counts) {
    int n = 0;
    for (const auto& entry : counts) n += entry.second;
    return n;
}

// Matches don't overlap, as the search resumes after each one: "aa" occurs twice in "aaaa". The
// needle must not be empty, because its length is what moves the search on.
int CountOf(const std::string& text, const std::string& needle) {
    int n = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
}

// Adds up the record counts of the loss warnings whose middle part contains what. For "WARN stop:
// 12 records could not be sent and are lost" and "sent", group 2 is 12 and group 3 is "could not
// be sent", so 12 is added.
int LostCount(const std::string& log, const std::string& what) {
    static const std::regex line("WARN (stop: )?([0-9]+) records ([^\n]*) and are lost");
    int total = 0;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it) {
        if ((*it)[3].str().find(what) != std::string::npos) total += std::stoi((*it)[2].str());
    }
    return total;
}

// Returns the whole line around the first match, without its newline. In "a\nbcd\ne" a search for
// "c" matches at 3, between newlines at 1 and 5, which gives "bcd". Text without a newline on
// either side runs to the start or end.
std::string LineWith(const std::string& text, const std::string& needle) {
    const std::size_t at = text.find(needle);
    if (at == std::string::npos) return "";
    const std::size_t begin = text.rfind('\n', at);
    const std::size_t end = text.find('\n', at);
    return text.substr(begin == std::string::npos ? 0 : begin + 1,
                       end == std::string::npos ? std::string::npos : end - (begin == std::string::npos ? 0 : begin + 1));
}

namespace {

// Expects lowercase digits: "4a" gives 4 * 16 + 10 = 74. A leftover single digit at the end is
// ignored.
std::string Unhex(const std::string& hex) {
    std::string out;
    out.reserve(hex.size() / 2);
    auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out += static_cast<char>(nibble(hex[i]) * 16 + nibble(hex[i + 1]));
    }
    return out;
}

httplib::Client AdminClient(int adminPort) {
    httplib::Client client("http://127.0.0.1:" + std::to_string(adminPort));
    client.set_read_timeout(30, 0);
    return client;
}

}  // namespace

// Reads the first line the service prints, which must look like "port 4001 admin 4002", and blocks
// until that line arrives or the output closes. The exec makes the service the very process that
// pclose waits for.
bool Standin::Start(const std::string& args) {
    m_pipe = popen((std::string("exec '") + TRV_TOOLS_DIR + "/standin_service' " + args).c_str(), "r");
    if (m_pipe == nullptr) return false;
    char line[128];
    if (std::fgets(line, sizeof line, m_pipe) == nullptr) return false;
    return std::sscanf(line, "port %d admin %d", &m_port, &m_admin) == 2;
}

void Standin::Quit() {
    if (m_pipe == nullptr) return;
    // The request to quit has to come before pclose, which waits for the process to end. Clearing
    // the pipe afterwards makes a second Quit do nothing.
    AdminClient(m_admin).Post("/admin/quit");
    pclose(m_pipe);
    m_pipe = nullptr;
}

bool Standin::SetMode(const std::string& mode, int delayMs) {
    std::string path = "/admin/mode?set=" + mode;
    // A negative delay leaves the parameter out of the request altogether.
    if (delayMs >= 0) path += "&delay_ms=" + std::to_string(delayMs);
    auto res = AdminClient(m_admin).Post(path.c_str());
    return res && res->status == 200;
}

// ok turns true only after a 200 answer that parses, so a test can tell "nothing was uploaded"
// from "the service could not be asked".
Standin::Received Standin::Uploads() {
    Received r;
    auto res = AdminClient(m_admin).Get("/admin/received");
    if (!res || res->status != 200) return r;
    // With exceptions turned off, malformed JSON gives a discarded value instead of throwing.
    const nlohmann::json answer = nlohmann::json::parse(res->body, nullptr, false);
    if (answer.is_discarded()) return r;
    r.ok = true;
    r.requests = answer["requests"].get<int>();
    r.controlRequests = answer.value("control_requests", 0);
    for (const auto& u : answer["uploads"]) {
        const std::string marker = MarkerOf(Unhex(u["body_hex"].get<std::string>()));
        if (marker.empty()) continue;
        // The conditional picks one of the two maps by reference, so the increment lands in the
        // map itself.
        ++(u["accepted"].get<bool>() ? r.accepted : r.rejected)[marker];
    }
    return r;
}

// Unlike Uploads, this keeps every listed upload, including bodies that don't parse; decoded tells
// which ones did.
std::vector<Standin::Record> Standin::Records() {
    std::vector<Record> out;
    auto res = AdminClient(m_admin).Get("/admin/received");
    if (!res || res->status != 200) return out;
    const nlohmann::json answer = nlohmann::json::parse(res->body, nullptr, false);
    if (answer.is_discarded()) return out;
    for (const auto& u : answer["uploads"]) {
        Record r;
        r.accepted = u["accepted"].get<bool>();
        r.contentType = u.value("content_type", "");
        r.decoded = r.request.ParseFromString(Unhex(u["body_hex"].get<std::string>()));
        out.push_back(std::move(r));
    }
    return out;
}

std::vector<Standin::MinidumpPost> Standin::Minidumps() {
    std::vector<MinidumpPost> posts;
    auto res = AdminClient(m_admin).Get("/admin/minidumps");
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

// Returns -1 when the service gives no usable answer or no count, which keeps that apart from a
// real zero.
int Standin::MinidumpsHeld() {
    auto res = AdminClient(m_admin).Get("/admin/minidumps");
    if (!res || res->status != 200) return -1;
    const nlohmann::json answer = nlohmann::json::parse(res->body, nullptr, false);
    return answer.is_discarded() ? -1 : answer.value("held", -1);
}

// The result says whether the admin request itself got a 200, whatever status was asked for in it.
bool Standin::SetMinidumpAnswer(int status, int delayMs) {
    auto res = AdminClient(m_admin).Post(("/admin/minidump?status=" + std::to_string(status) +
                                          "&delay_ms=" + std::to_string(delayMs)).c_str());
    return res && res->status == 200;
}

// Listens but never accepts. The kernel completes connections into the backlog by itself, so a
// client connects and then gets no reply.
SilentListener::SilentListener() {
    m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The address leaves the port at zero, so bind picks a free one and getsockname reads it back.
    // A failure at any step leaves m_fd at -1, which the other methods check.
    if (m_fd < 0 || bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(m_fd, 16) != 0 ||
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (m_fd >= 0) close(m_fd);
        m_fd = -1;
        return;
    }
    m_port = ntohs(address.sin_port);
}

SilentListener::~SilentListener() {
    if (m_fd >= 0) close(m_fd);
}

// On a listening socket, readable means a connection is waiting to be accepted. The zero timeout
// makes this an instant check.
bool SilentListener::pending() const {
    pollfd item{m_fd, POLLIN, 0};
    return m_fd >= 0 && poll(&item, 1, 0) > 0;
}

// The leading :: selects the global function; without it this one would call itself.
int FreeLoopbackPort() { return ::FreeLoopbackPort(); }

// Writes the three files for the agent and stores the chosen database path and port back in the
// setup, so a test can read them afterwards and a second Write keeps them.
void AgentSetup::Write() {
    if (store.empty()) store = folder + "/store.db";
    if (zmqPort == 0) zmqPort = FreeLoopbackPort();
    const std::string hostPort = serviceBase.substr(serviceBase.find("//") + 2);
    nlohmann::json control = {{"addrs",
                               {{"sentry_addr", serviceBase + "/api/1/minidump/"},
                                {"sentry_log_addr", "http://0123456789abcdef0123456789abcdef:"
                                                    "fedcba9876543210fedcba9876543210@" + hostPort + "/1"}}},
                              {"dump_isopen", false}};
    // Replaces whole top-level keys rather than merging them: an "addrs" entry in controlExtra
    // removes both addresses set above.
    for (auto it = controlExtra.begin(); it != controlExtra.end(); ++it) control[it.key()] = it.value();
    WriteFile(folder + "/control.json", control.dump());
    // Only file_log reaches the file, and turning off additivity keeps its lines from also going
    // to the root logger. Immediate flushing lets a test read the log while the agent runs. The
    // pattern starts with the level, which LostCount's "WARN" relies on.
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
    // An empty controlUrl sets local_model, with control.json as the local file; a given one
    // clears the flag and becomes biz_url.
    nlohmann::json config = {{"zmq_port", zmqPort},
                             {"memory_db", store},
                             {"local_model", controlUrl.empty()},
                             {"local_config", folder + "/control.json"},
                             {"biz_url", controlUrl.empty() ? serviceBase + "/control" : controlUrl},
                             {"log4cplus_properties", folder + "/log4cplus.properties"}};
    WriteFile(folder + "/config.json", config.dump());
}

// Keeps an agent from outliving its test. One that Wait has already seen end is left alone,
// because its process id may belong to something else by now.
AgentProcess::~AgentProcess() {
    if (m_pid > 0 && !m_ended) {
        TerminateProcessById(m_pid);
        int ignored = 0;
        WaitProcessExit(m_pid, 10000, &ignored);
    }
}

namespace {

// Quotes each entry as a whole, so env gets it as one argument even with spaces in the value. The
// entries follow the fixed variables on the command line and so can override them.
std::string ExtraEnvironment(const AgentSetup& setup) {
    std::string text;
    for (const std::string& entry : setup.environment) text += " " + ShellQuote(entry);
    return text;
}

}  // namespace

bool AgentProcess::Start(const AgentSetup& setup) {
    const std::string& dir = setup.folder;
    // Output is appended, so restarting with the same setup keeps what earlier runs printed.
    const std::string command = "cd " + ShellQuote(dir) + " && exec env TMPDIR=" + ShellQuote(dir) +
                                " XDG_RUNTIME_DIR=" + ShellQuote(dir) + " XDG_CONFIG_HOME=" + ShellQuote(dir) +
                                ExtraEnvironment(setup) + " " + ShellQuote(setup.quickAgent ? QuickAgentPath() : AgentPath()) + " >>" + ShellQuote(setup.OutputPath()) + " 2>&1";
    // Clears the outcome of an earlier run, so the same object can start an agent again.
    m_ended = false;
    m_exitCode = -1;
    m_started = Clock::now();
    // The shell execs the agent, so the id is the agent's.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t mask;
    sigemptyset(&mask);
    // The signal mask survives exec, so the agent starts with SIGTERM already blocked.
    if (setup.termBlocked) sigaddset(&mask, SIGTERM);
    sigset_t defaults;
    sigemptyset(&defaults);
    // Signals the test program ignores would stay ignored in the agent, so these are set back to
    // default. SIGINT is left out when the agent should see it ignored.
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGTERM);
    if (!setup.interruptIgnored) sigaddset(&defaults, SIGINT);
    posix_spawnattr_setsigmask(&attr, &mask);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // An ignored disposition survives the spawn; the agent is meant to see it ignored.
    struct sigaction ignore {};
    struct sigaction before {};
    ignore.sa_handler = SIG_IGN;
    if (setup.interruptIgnored) sigaction(SIGINT, &ignore, &before);
    const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, "/bin/sh", nullptr, &attr, const_cast<char* const*>(argv), environ);
    // The disposition belongs to the whole test process, so it is put back right after the spawn.
    if (setup.interruptIgnored) sigaction(SIGINT, &before, nullptr);
    posix_spawnattr_destroy(&attr);
    m_pid = pid;
    // Success means only that the shell was started. A failed cd or an agent that quits at once
    // shows up later, through Wait.
    return rc == 0;
}

// Once the end has been seen, later calls return true at once and the exit code and end time stay
// as they were. False means not started or not ended within the limit.
bool AgentProcess::Wait(std::chrono::milliseconds limit) {
    if (m_ended) return true;
    if (m_pid <= 0) return false;
    if (WaitProcessExit(m_pid, static_cast<int>(limit.count()), &m_exitCode) != 0) return false;
    m_ended = true;
    m_endedAt = Clock::now();
    return true;
}

// Refuses once the agent's end has been recorded, because the system may reuse its process id.
bool AgentProcess::Signal(int signalNumber) {
    if (m_pid <= 0 || m_ended) return false;
    return kill(m_pid, signalNumber) == 0;
}

// Goes through Wait after terminating, so the end is recorded and the destructor has nothing left
// to do.
bool AgentProcess::Kill() {
    if (m_pid <= 0 || m_ended) return false;
    if (TerminateProcessById(m_pid) != 0) return false;
    return Wait(std::chrono::milliseconds(10000));
}

PushClient::PushClient() : m_context(zmq_ctx_new()) {}

// The socket must be closed first, because zmq_ctx_term blocks while one is open. It also waits
// for unsent messages, for as long as the linger given to Connect allows.
PushClient::~PushClient() {
    Close();
    zmq_ctx_term(m_context);
}

// zmq_connect connects in the background, so true doesn't mean that anyone is listening yet. A
// linger of 0 drops unsent messages on close, and -1 waits for them without limit.
bool PushClient::Connect(const std::string& address, int lingerMs) {
    m_socket = zmq_socket(m_context, ZMQ_PUSH);
    if (m_socket == nullptr) return false;
    zmq_setsockopt(m_socket, ZMQ_LINGER, &lingerMs, sizeof lingerMs);
    return zmq_connect(m_socket, address.c_str()) == 0;
}

// True means that ZeroMQ has queued the whole message, not that the agent has it. With dontWait, a
// socket that can't take the message fails at once instead of blocking.
bool PushClient::Send(const std::string& text, bool dontWait) {
    return m_socket != nullptr &&
           zmq_send(m_socket, text.data(), text.size(), dontWait ? ZMQ_DONTWAIT : 0) == static_cast<int>(text.size());
}

void PushClient::Close() {
    if (m_socket == nullptr) return;
    zmq_close(m_socket);
    m_socket = nullptr;
}

// Returns an empty string if nothing is published in time. An address left over from an earlier
// run satisfies the wait at once, unless ClearBlock has wiped the block first.
std::string WaitForPublishedAddress(std::chrono::milliseconds limit) {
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
