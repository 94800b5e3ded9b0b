// The agent's own crash report on the roads around a fault, as a hostile operator, its own
// threads or its environment bring them: a second fault signal while the first fault is being
// reported, the agent leaving while its crash is being reported, and a temp folder that cannot
// take the dump. Each ends as a lone fault does: one complete dump, posted once, and the exit
// status of the first fault.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "support/agentrunner.h"
#include "support/minidumpreader.h"
#include "support/threadcontrol.h"
#include "platform/crashpath/crashhandler.h"
#include "platform/crashpath/crashupload.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int kSigSegv = 11;

int ThreadNamed(const std::vector<ThreadOfProcess>& threads, const std::string& name) {
    for (const ThreadOfProcess& t : threads) {
        if (t.name == name) return t.id;
    }
    return 0;
}

// The agent's own threads that block no signal, but the main one, oldest first. The first is
// the crash-report pool's worker (started before main), the second the Sentry client's posting
// thread (started with the agent's Sentry reporting, before any other thread of the agent's
// own: the libraries' threads block every signal but the fault signals).
std::vector<int> OwnThreadsOldestFirst(const std::vector<ThreadOfProcess>& threads, int pid) {
    std::vector<int> ids;
    for (const ThreadOfProcess& t : threads) {
        if (t.id != pid && t.blockedSignals == 0) ids.push_back(t.id);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

// Processes whose parent is `pid` and that run in the crash-upload role.
std::vector<int> UploadProcessesOf(int pid) {
    std::vector<int> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = e2e::ReadFile(entry.path().string() + "/stat");
        const size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        int parent = 0;
        if (sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) != 2 || parent != pid) continue;
        const std::string cmdline = e2e::ReadFile(entry.path().string() + "/cmdline");
        if (cmdline.find(kCrashUploadRole) != std::string::npos) found.push_back(std::stoi(name));
    }
    return found;
}

// Still running (a process that ended and waits to be reaped does not count).
bool Running(int pid) {
    const std::string stat = e2e::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// The agent's own crash report: the form's text fields in name order, then the dump itself.
void ExpectAgentCrashPost(const e2e::Standin::MinidumpPost& post, const fs::path& dump) {
    std::vector<std::string> names;
    for (const auto& part : post.parts) names.push_back(part.name);
    ASSERT_EQ(names, (std::vector<std::string>{"sentry[release]", "sentry[tags][_device_id]", "sentry[tags][user_name]",
                                               "upload_file_minidump"}));
    EXPECT_EQ(post.parts.back().filename, dump.filename().string());
    EXPECT_EQ(post.parts.back().content, e2e::ReadFile(dump.string()));
}

// The one dump of a SIGSEGV: complete, its exception the signal, and posted once as it is.
void ExpectOneDumpOfSegvPostedOnce(const fs::path& dump, const std::vector<e2e::Standin::MinidumpPost>& posts,
                                   const std::string& output) {
    testutil::MinidumpReader reader;
    ASSERT_TRUE(reader.Parse(e2e::ReadFile(dump.string()))) << dump << " is not a complete minidump\n" << output;
    EXPECT_EQ(reader.Exception().exceptionRecord.exceptionCode, static_cast<uint32_t>(kSigSegv));
    EXPECT_EQ(reader.FaultingThread().threadId, reader.Exception().threadId) << "the faulting thread is listed";
    ASSERT_EQ(posts.size(), 1u) << output;
    ExpectAgentCrashPost(posts[0], dump);
}

// The test agent with crash reports on, against the stand-in, its address published.
struct CrashRoad {
    e2e::TempFolder dir{"agent_crash_roads."};
    e2e::Standin service;
    e2e::AgentSetup setup;
    e2e::AgentProcess agent;
    std::string address;

    void Start(const std::vector<std::string>& environment = {}) {
        ASSERT_TRUE(dir.ok());
        ASSERT_TRUE(service.Start());
        setup.folder = dir.path();
        setup.serviceBase = service.base();
        setup.quickAgent = true;
        setup.controlExtra = {{"dump_isopen", true}};
        setup.environment = environment;
        setup.Write();
        e2e::ClearBlock(e2e::kPullAddressBlockName);
        e2e::ClearBlock(e2e::kDumpMailboxBlockName);
        ASSERT_TRUE(agent.Start(setup));
        address = e2e::WaitForPublishedAddress(20s);
        ASSERT_FALSE(address.empty()) << e2e::ReadFile(setup.OutputPath());
    }

    // Ends within a generous bound; its console and log when it does not.
    void ExpectEndWithFirstSignal() {
        ASSERT_TRUE(agent.Wait(120s)) << "the agent did not end\n" << e2e::ReadFile(setup.LogPath());
        EXPECT_EQ(agent.exitCode(), 128 + kSigSegv) << e2e::ReadFile(setup.OutputPath());
    }

    std::string output() const { return e2e::ReadFile(setup.OutputPath()); }
};

// ---- A second fault signal while the first one is reported ----

struct SecondSignalCase {
    const char* name;
    bool toHandlerThread;  // tgkill to the crash handler's thread; otherwise kill to the process
    bool whilePosting;     // once the post is under way (held by the endpoint); otherwise as soon
                           // as the dump file is there, while the dump is written
};

void PrintTo(const SecondSignalCase& c, std::ostream* out) { *out << c.name; }

class SecondFaultSignal : public ::testing::TestWithParam<SecondSignalCase> {};

// An operator's SIGSEGV, then a SIGABRT to the process or to the very thread that writes and
// posts the dump: the second never cuts the first one's report short, and the agent ends by
// the first.
TEST_P(SecondFaultSignal, NeverCutsTheFirstFaultsReportShort) {
    const SecondSignalCase& c = GetParam();
    e2e::FixedNamesLock lock;
    CrashRoad road;
    ASSERT_NO_FATAL_FAILURE(road.Start());
    const int pid = road.agent.pid();
    const int handlerThread = ThreadNamed(SteadyThreadsOf(pid), CrashHandler::kHandlerThreadName);
    ASSERT_NE(handlerThread, 0) << "the crash handler's thread is named";
    // Long enough for the second signal to land while the post waits for its answer.
    if (c.whilePosting) {
        ASSERT_TRUE(road.service.SetMinidumpAnswer(200, 12000));
    }

    ASSERT_EQ(kill(pid, SIGSEGV), 0);
    const fs::path dumps = fs::path(road.dir.path()) / "vant_col_temp";
    if (c.whilePosting) {
        ASSERT_TRUE(e2e::WaitFor([&] { return road.service.MinidumpsHeld() == 1; }, 60s)) << road.output();
    } else {
        // The dump is written from the moment its file exists: looked for every millisecond. (A
        // fixed gap after the first signal would not say which of the two is served first: on
        // a busy machine the first may not have reached its handler yet.)
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (e2e::FilesIn(dumps).empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
        ASSERT_FALSE(e2e::FilesIn(dumps).empty()) << road.output();
    }
    if (c.toHandlerThread) {
        ASSERT_EQ(syscall(SYS_tgkill, pid, handlerThread, SIGABRT), 0);
    } else {
        ASSERT_EQ(kill(pid, SIGABRT), 0);
    }

    ASSERT_NO_FATAL_FAILURE(road.ExpectEndWithFirstSignal());
    const std::vector<fs::path> files = e2e::FilesIn(dumps);
    ASSERT_EQ(files.size(), 1u) << road.output();
    ExpectOneDumpOfSegvPostedOnce(files[0], road.service.Minidumps(), road.output());
}

INSTANTIATE_TEST_SUITE_P(
    Roads, SecondFaultSignal,
    ::testing::Values(SecondSignalCase{"abort_to_the_process_while_it_dumps", false, false},
                      SecondSignalCase{"abort_to_the_handler_thread_while_it_dumps", true, false},
                      SecondSignalCase{"abort_to_the_handler_thread_while_it_posts", true, true}),
    [](const ::testing::TestParamInfo<SecondSignalCase>& info) { return info.param.name; });

// ---- The agent leaving while its crash is reported ----

struct ExitRoadCase {
    const char* name;
    size_t thread;       // index into OwnThreadsOldestFirst
    bool stop;           // a stop request too, whose drain gives up after 15 s
    int answerDelayMs;   // the crash-report endpoint answers this late
};
constexpr size_t kDumpPoolWorker = 0;
constexpr size_t kSentryThread = 1;

void PrintTo(const ExitRoadCase& c, std::ostream* out) { *out << c.name; }

class LeavingAgent : public ::testing::TestWithParam<ExitRoadCase> {};

// A thread that main never joins faults, and the last client leaves right after (with a stop
// request as well, whose drain ends before the post): main's way out waits for the crash
// report, which ends the agent with the fault's status after its one post, and no upload
// process outlives the agent.
TEST_P(LeavingAgent, WaitsForTheFaultBeingReported) {
    const ExitRoadCase& c = GetParam();
    e2e::FixedNamesLock lock;
    CrashRoad road;
    ASSERT_NO_FATAL_FAILURE(road.Start());
    const int pid = road.agent.pid();
    e2e::PushClient client;
    ASSERT_TRUE(client.Connect(road.address));
    ASSERT_TRUE(client.Send(e2e::MarkerMessage("before-the-fault")));
    ASSERT_TRUE(e2e::WaitFor([&] { return road.service.Uploads().accepted.count("before-the-fault") == 1; }, 30s))
        << road.output();
    const std::vector<int> own = OwnThreadsOldestFirst(SteadyThreadsOf(pid), pid);
    ASSERT_GT(own.size(), c.thread);
    ASSERT_TRUE(road.service.SetMinidumpAnswer(200, c.answerDelayMs));

    const int sent = SendThreadsTo({own[c.thread]}, 0, false);
    if (sent == EPERM) GTEST_SKIP() << "this machine does not let a test trace its child";
    ASSERT_EQ(sent, 0) << strerror(sent);
    client.Close();
    if (c.stop) {
        ASSERT_TRUE(road.agent.Signal(SIGTERM));
    }

    std::vector<int> uploads;
    ASSERT_TRUE(e2e::WaitFor(
        [&] {
            uploads = UploadProcessesOf(pid);
            return !uploads.empty() || !road.agent.Running();
        },
        60s));
    ASSERT_NO_FATAL_FAILURE(road.ExpectEndWithFirstSignal());
    // The post was answered before the agent ended, and its process went with it.
    const auto posts = road.service.Minidumps();
    EXPECT_EQ(posts.size(), 1u) << road.output();
    EXPECT_FALSE(uploads.empty()) << "the upload process was seen";
    for (int upload : uploads) EXPECT_FALSE(Running(upload)) << "upload process " << upload << " outlived the agent";
    const std::vector<fs::path> files = e2e::FilesIn(fs::path(road.dir.path()) / "vant_col_temp");
    ASSERT_EQ(files.size(), 1u);
    if (posts.size() == 1) ExpectAgentCrashPost(posts[0], files[0]);
}

INSTANTIATE_TEST_SUITE_P(
    Roads, LeavingAgent,
    ::testing::Values(ExitRoadCase{"sentry_thread_then_last_client_leaves", kSentryThread, false, 12000},
                      ExitRoadCase{"dump_pool_worker_then_client_leaves_and_stop", kDumpPoolWorker, true, 20000}),
    [](const ::testing::TestParamInfo<ExitRoadCase>& info) { return info.param.name; });

// ---- A temp folder that cannot take the dump ----

// A tmpfs mounted on `folder` for one test (we run as root in a private mount namespace in CI),
// unmounted when it goes.
class SmallDisk {
public:
    explicit SmallDisk(const std::string& folder) : m_folder(folder) {
        fs::create_directories(folder);
        m_mounted = std::system(("mount -t tmpfs -o size=1m,mode=0700 tmpfs " + e2e::ShellQuote(folder) +
                                 " 2>/dev/null").c_str()) == 0;
    }
    ~SmallDisk() {
        if (m_mounted && std::system(("umount " + e2e::ShellQuote(m_folder) + " 2>/dev/null").c_str()) != 0) {
            std::system(("umount -l " + e2e::ShellQuote(m_folder)).c_str());
        }
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    bool mounted() const { return m_mounted; }
    bool MakeReadOnly() { return std::system(("mount -o remount,ro " + e2e::ShellQuote(m_folder)).c_str()) == 0; }
    // Writes a filler file until the disk refuses more; true when it is full.
    bool Fill() {
        std::ofstream filler(m_folder + "/filler", std::ios::binary);
        const std::string block(4096, 'f');
        for (int i = 0; i < 1 << 20 && filler.write(block.data(), block.size()); ++i) filler.flush();
        std::error_code ec;
        const auto space = fs::space(m_folder, ec);
        return !ec && space.available < 4096;
    }

private:
    std::string m_folder;
    bool m_mounted = false;
};

// A folder this user may keep dumps in: missing, or a real directory of ours.
bool UsableDumpFolder(const std::string& folder) {
    struct stat st{};
    if (lstat(folder.c_str(), &st) != 0) return errno == ENOENT;
    return S_ISDIR(st.st_mode) && st.st_uid == geteuid();
}

struct TempFolderCase {
    const char* name;
    bool readOnly;     // read-only before the agent starts; otherwise filled up once it runs
    const char* why;   // the reason the line gives for the temp folder
};

void PrintTo(const TempFolderCase& c, std::ostream* out) { *out << c.name; }

class UnusableTempFolder : public ::testing::TestWithParam<TempFolderCase> {};

// TMPDIR on a file system that is full, or read-only: the dump goes to the next folder of the
// README's list (/tmp/vant_col_temp/), is posted from there, leaves nothing in TMPDIR, and one
// line on standard error says where it went and why.
TEST_P(UnusableTempFolder, DumpGoesToTheNextFolderAndSaysSo) {
    const TempFolderCase& c = GetParam();
    e2e::FixedNamesLock lock;
    CrashRoad road;
    ASSERT_TRUE(road.dir.ok());
    const std::string temp = road.dir.path() + "/tmp";
    SmallDisk disk(temp);
    if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs is not permitted here (needs root or CAP_SYS_ADMIN)";
    if (c.readOnly) {
        ASSERT_TRUE(disk.MakeReadOnly());
    }
    ASSERT_NO_FATAL_FAILURE(road.Start({"TMPDIR=" + temp}));
    const std::string tempDumps = temp + "/vant_col_temp";
    if (!c.readOnly) {
        ASSERT_TRUE(fs::is_directory(tempDumps)) << "made at start";
        ASSERT_TRUE(disk.Fill());
    }
    SteadyThreadsOf(road.agent.pid());

    ASSERT_EQ(kill(road.agent.pid(), SIGSEGV), 0);
    ASSERT_NO_FATAL_FAILURE(road.ExpectEndWithFirstSignal());
    EXPECT_TRUE(e2e::FilesIn(tempDumps).empty()) << "no empty or partial dump is left in the temp folder";

    const std::string line = e2e::LineWith(road.output(), "crash dump written to ");
    ASSERT_FALSE(line.empty()) << road.output();
    const size_t pathAt = line.find("crash dump written to ") + 22;
    const std::string path = line.substr(pathAt, line.find(" (", pathAt) - pathAt);
    EXPECT_NE(line.find(tempDumps + "/: " + c.why), std::string::npos) << line;
    struct RemoveDump {
        std::string path;
        ~RemoveDump() { std::remove(path.c_str()); }
    } removeDump{path};
    if (UsableDumpFolder("/tmp/vant_col_temp")) {
        EXPECT_EQ(fs::path(path).parent_path(), fs::path("/tmp/vant_col_temp")) << line;
    }
    ASSERT_TRUE(fs::is_regular_file(path)) << line;
    ExpectOneDumpOfSegvPostedOnce(path, road.service.Minidumps(), road.output());
}

INSTANTIATE_TEST_SUITE_P(
    Roads, UnusableTempFolder,
    ::testing::Values(TempFolderCase{"full", false, "No space left on device"},
                      TempFolderCase{"read_only", true, "Read-only file system"}),
    [](const ::testing::TestParamInfo<TempFolderCase>& info) { return info.param.name; });

}  // namespace
