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
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/crashpath/crashhandler.h"
#include "platform/crashpath/crashupload.h"
#include "platform/process.h"
#include "support/agentrunner.h"
#include "support/minidumpreader.h"
#include "support/smalldisk.h"
#include "support/threadcontrol.h"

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

    // `beforeAgent` runs once the stand-in runs, just before the agent is started.
    void Start(const std::vector<std::string>& environment = {}, const std::function<void()>& beforeAgent = nullptr) {
        ASSERT_TRUE(dir.ok());
        ASSERT_TRUE(service.Start());
        if (beforeAgent) beforeAgent();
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

    // The one dump of a SIGSEGV in `folder` (the agent's temp dump folder when empty), posted
    // once.
    void ExpectOneDumpPostedFrom(fs::path folder = {}) {
        if (folder.empty()) folder = fs::path(dir.path()) / "vant_col_temp";
        const std::vector<fs::path> files = e2e::FilesIn(folder);
        ASSERT_EQ(files.size(), 1u) << output();
        ExpectOneDumpOfSegvPostedOnce(files[0], service.Minidumps(), output());
    }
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
    road.ExpectOneDumpPostedFrom(dumps);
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
    e2e::SmallDisk disk(temp, "1m");
    if (!disk.mounted()) GTEST_SKIP() << e2e::kMountRefused;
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

// ---- A temp folder that is not the agent's to use ----

// Where the dump went, from the line "crash dump written to <path> (...)"; empty without one.
std::string DumpPathFromLine(const std::string& output) {
    const std::string line = e2e::LineWith(output, "crash dump written to ");
    if (line.empty()) return "";
    const size_t at = line.find("crash dump written to ") + 22;
    return line.substr(at, line.find(" (", at) - at);
}

struct RemoveFileAtEnd {
    std::string path;
    ~RemoveFileAtEnd() {
        if (!path.empty()) std::remove(path.c_str());
    }
};

// Mode bits and names of what `folder` holds, to tell that nothing there changed.
struct FolderState {
    fs::perms perms = fs::perms::none;
    std::set<std::string> names;
    bool operator==(const FolderState& o) const { return perms == o.perms && names == o.names; }
};
void PrintTo(const FolderState& state, std::ostream* out) {
    *out << "mode " << std::oct << static_cast<unsigned>(state.perms) << std::dec << ", holding";
    for (const std::string& name : state.names) *out << " " << name;
}
FolderState StateOf(const fs::path& folder) {
    FolderState state;
    state.perms = fs::status(folder).permissions();
    for (const fs::path& f : e2e::FilesIn(folder)) state.names.insert(f.filename().string());
    return state;
}

struct RefusedFolderCase {
    const char* name;
    bool link;        // a symlink to another folder of ours; otherwise a real folder of ours
    const char* why;  // what the agent's line at start says of it
};

void PrintTo(const RefusedFolderCase& c, std::ostream* out) { *out << c.name; }

class RefusedTempFolder : public ::testing::TestWithParam<RefusedFolderCase> {};

// $TMPDIR/vant_col_temp planted before the agent starts: a symlink to another folder of the
// agent's user, or a folder of ours that others may enter (0755). Either is refused with one
// line at start, left as it was (the link's target keeps its mode and its contents), and the
// dump goes to the next folder, from which it is posted.
TEST_P(RefusedTempFolder, IsLeftAsItWasAndTheNextFolderTakesTheDump) {
    const RefusedFolderCase& c = GetParam();
    if (!UsableDumpFolder("/tmp/vant_col_temp")) GTEST_SKIP() << "/tmp/vant_col_temp is not a folder this user may use";
    e2e::FixedNamesLock lock;
    CrashRoad road;
    ASSERT_TRUE(road.dir.ok());
    const fs::path planted = fs::path(road.dir.path()) / "vant_col_temp";
    const fs::path other = c.link ? fs::path(road.dir.path()) / "elsewhere" : planted;
    ASSERT_TRUE(fs::create_directory(other));
    fs::permissions(other, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    e2e::WriteFile((other / "keep").string(), "the user's own file");
    if (c.link) fs::create_directory_symlink(other, planted);
    const FolderState before = StateOf(other);

    ASSERT_NO_FATAL_FAILURE(road.Start());
    SteadyThreadsOf(road.agent.pid());
    EXPECT_EQ(StateOf(other), before) << "left as it was at start";
    const std::string refusal = e2e::LineWith(road.output(), "crash dump folder refused: " + planted.string() + " ");
    EXPECT_NE(refusal.find(c.why), std::string::npos) << road.output();
    EXPECT_EQ(e2e::CountOf(road.output(), "crash dump folder refused"), 1) << road.output();

    ASSERT_EQ(kill(road.agent.pid(), SIGSEGV), 0);
    ASSERT_NO_FATAL_FAILURE(road.ExpectEndWithFirstSignal());
    EXPECT_EQ(StateOf(other), before) << "nothing written there, its mode unchanged";
    EXPECT_TRUE(fs::is_symlink(planted) == c.link);
    const RemoveFileAtEnd dump{DumpPathFromLine(road.output())};
    ASSERT_FALSE(dump.path.empty()) << road.output();
    EXPECT_EQ(fs::path(dump.path).parent_path(), fs::path("/tmp/vant_col_temp")) << road.output();
    ExpectOneDumpOfSegvPostedOnce(dump.path, road.service.Minidumps(), road.output());
}

INSTANTIATE_TEST_SUITE_P(Roads, RefusedTempFolder,
                         ::testing::Values(RefusedFolderCase{"symlink_to_a_folder_of_ours", true, "symbolic link"},
                                           RefusedFolderCase{"folder_open_to_others", false, "mode 0755"}),
                         [](const ::testing::TestParamInfo<RefusedFolderCase>& info) { return info.param.name; });

// The dump folder is renamed after the agent started: the dump is written into the folder the
// agent opened at start, under its new name, and posted from there.
TEST(CrashRoadFolder, RenamedAfterStartStillPostsTheDump) {
    e2e::FixedNamesLock lock;
    CrashRoad road;
    ASSERT_NO_FATAL_FAILURE(road.Start());
    const fs::path folder = fs::path(road.dir.path()) / "vant_col_temp";
    const fs::path renamed = fs::path(road.dir.path()) / "renamed";
    ASSERT_TRUE(fs::is_directory(folder)) << "made at start";
    fs::rename(folder, renamed);
    SteadyThreadsOf(road.agent.pid());

    ASSERT_EQ(kill(road.agent.pid(), SIGSEGV), 0);
    ASSERT_NO_FATAL_FAILURE(road.ExpectEndWithFirstSignal());
    road.ExpectOneDumpPostedFrom(renamed);
}

// ---- A machine short of descriptors ----

// The lowest descriptor number that process `pid` has free.
int LowestFreeDescriptorOf(int pid) {
    std::set<int> open;
    for (const fs::path& entry : e2e::FilesIn("/proc/" + std::to_string(pid) + "/fd")) {
        open.insert(std::atoi(entry.filename().c_str()));
    }
    int fd = 0;
    while (open.count(fd) != 0) ++fd;
    return fd;
}

// The agent's descriptor limit lowered to the descriptors it holds (as a descriptor leak leaves
// it): a fault is still dumped and posted once.
TEST(CrashRoadLimits, FaultAtTheDescriptorLimitIsPostedOnce) {
    e2e::FixedNamesLock lock;
    CrashRoad road;
    ASSERT_NO_FATAL_FAILURE(road.Start());
    const int pid = road.agent.pid();
    SteadyThreadsOf(pid);
    const int limit = LowestFreeDescriptorOf(pid);
    const rlimit none{static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
    ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &none, nullptr), 0) << strerror(errno);

    ASSERT_EQ(kill(pid, SIGSEGV), 0);
    ASSERT_NO_FATAL_FAILURE(road.ExpectEndWithFirstSignal());
    road.ExpectOneDumpPostedFrom();
}

// ---- A stop sent to the whole process group while the crash is reported ----

// Puts this test in a process group of its own for its life, so that a stop sent to the group
// reaches the agent and what it starts (as a service manager stopping the unit, or Ctrl-C in a
// terminal) and nothing outside; the test itself ignores SIGTERM meanwhile. The stand-in,
// started before, stays in the group it was started in.
class OwnProcessGroup {
public:
    OwnProcessGroup() : m_previous(getpgrp()) {
        struct sigaction ignore{};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        m_ok = sigaction(SIGTERM, &ignore, &m_action) == 0 && setpgid(0, 0) == 0;
    }
    ~OwnProcessGroup() {
        setpgid(0, m_previous);
        sigaction(SIGTERM, &m_action, nullptr);
    }
    OwnProcessGroup(const OwnProcessGroup&) = delete;
    OwnProcessGroup& operator=(const OwnProcessGroup&) = delete;
    bool ok() const { return m_ok; }

private:
    pid_t m_previous;
    struct sigaction m_action{};
    bool m_ok = false;
};

struct GroupStopCase {
    const char* name;
    int afterMs;  // SIGTERM this long after the fault; -1: as soon as the upload process runs
};

void PrintTo(const GroupStopCase& c, std::ostream* out) { *out << c.name; }

class GroupStop : public ::testing::TestWithParam<GroupStopCase> {};

// SIGTERM to the agent's whole group while its crash is reported: the process that posts the
// report outlives the stop, the report is posted once, and the agent ends by the fault.
TEST_P(GroupStop, StopSentToTheProcessGroupDuringTheReportPostsItOnce) {
    const GroupStopCase& c = GetParam();
    e2e::FixedNamesLock lock;
    CrashRoad road;
    std::unique_ptr<OwnProcessGroup> group;
    ASSERT_NO_FATAL_FAILURE(road.Start({}, [&] { group = std::make_unique<OwnProcessGroup>(); }));
    ASSERT_TRUE(group->ok()) << strerror(errno);
    const int pid = road.agent.pid();
    ASSERT_EQ(getpgid(pid), getpgrp()) << "the agent is in the test's group";
    SteadyThreadsOf(pid);

    ASSERT_EQ(kill(pid, SIGSEGV), 0);
    if (c.afterMs >= 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(c.afterMs));
    } else {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (UploadProcessesOf(pid).empty() && road.agent.Running() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        ASSERT_FALSE(UploadProcessesOf(pid).empty()) << road.output();
    }
    ASSERT_EQ(kill(0, SIGTERM), 0);

    ASSERT_NO_FATAL_FAILURE(road.ExpectEndWithFirstSignal());
    road.ExpectOneDumpPostedFrom();
}

INSTANTIATE_TEST_SUITE_P(Roads, GroupStop,
                         ::testing::Values(GroupStopCase{"twenty_ms_after_the_fault", 20},
                                           GroupStopCase{"as_soon_as_the_upload_process_runs", -1}),
                         [](const ::testing::TestParamInfo<GroupStopCase>& info) { return info.param.name; });

// ---- Standard error that takes nothing ----

// Starts `argv` with standard output appended to `outputPath` and standard error on `errorFd`.
// The child's id, or -1.
int SpawnWithStandardError(const std::vector<std::string>& argv, const std::string& outputPath, int errorFd) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, errorFd, STDERR_FILENO);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// Standard error a pipe that nobody reads and that is full already, and the temp folder's
// file system full at the fault: the dump goes to the next folder and is posted within
// seconds, whatever becomes of the line that would say so.
TEST(CrashRoadStandardError, FullPipeWithAFullTempDiskPostsWithinSeconds) {
    e2e::TempFolder dir("crash_stderr.");
    ASSERT_TRUE(dir.ok());
    e2e::SmallDisk disk(dir.path() + "/tmp", "1m");
    if (!disk.mounted()) GTEST_SKIP() << e2e::kMountRefused;
    const std::string temp = dir.path() + "/tmp/vant_col_temp", next = dir.path() + "/next";
    ASSERT_TRUE(fs::create_directory(temp) && fs::create_directory(next));
    fs::permissions(temp, fs::perms::owner_all);
    fs::permissions(next, fs::perms::owner_all);
    ASSERT_TRUE(disk.Fill());
    e2e::Standin service;
    ASSERT_TRUE(service.Start());

    int errorPipe[2];
    ASSERT_EQ(pipe2(errorPipe, O_CLOEXEC | O_NONBLOCK), 0);
    const std::string block(4096, 'e');
    while (write(errorPipe[1], block.data(), block.size()) > 0) {
    }
    ASSERT_EQ(errno, EAGAIN);
    ASSERT_EQ(fcntl(errorPipe[1], F_SETFL, 0), 0) << "the child's standard error blocks";
    const int child = SpawnWithStandardError({TRV_TOOLS_DIR "/crash_child", "agent", temp + "/:" + next + "/",
                                              service.base() + "/api/7/minidump/", "key"},
                                             dir.path() + "/child.out", errorPipe[1]);
    close(errorPipe[1]);
    ASSERT_GT(child, 0);

    const bool posted = e2e::WaitFor([&] { return service.Minidumps().size() == 1; }, 15s);
    int exitCode = -1;
    const bool ended = WaitProcessExit(child, posted ? 60000 : 0, &exitCode) == 0;
    if (!ended) {
        TerminateProcessById(child);
        WaitProcessExit(child, 10000, &exitCode);
    }
    close(errorPipe[0]);
    ASSERT_TRUE(posted) << "no post within 15 s\n" << e2e::ReadFile(dir.path() + "/child.out");
    EXPECT_TRUE(ended);
    EXPECT_EQ(exitCode, 128 + kSigSegv);
    EXPECT_TRUE(e2e::FilesIn(temp).empty()) << "nothing left on the full disk";
    const std::vector<fs::path> files = e2e::FilesIn(next);
    ASSERT_EQ(files.size(), 1u);
    ExpectAgentCrashPost(service.Minidumps()[0], files[0]);
}

}  // namespace
