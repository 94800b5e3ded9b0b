// The agent's own crash, as a real process: with crash reports on, a fatal signal leaves one
// minidump in the dump folder of its temp folder and posts it to the crash-report endpoint
// before the agent ends; with them off, nothing is written or posted. A real fault on any of
// its threads, a library's thread or two threads at once included, ends the same way; so does
// a failure inside the C library that leaves one of its locks held (the heap's, stdio's).
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>

#include "platform/crashpath/crashhandler.h"
#include "platform/faultthreads.h"
#include "support/agentrunner.h"
#include "support/minidumpreader.h"
#include "support/threadcontrol.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int kSigTrap = 5;
constexpr int kSigAbrt = 6;
constexpr int kSigSegv = 11;
constexpr int kSigTerm = 15;

// The agent's own crash report: the form's text fields in name order, then the dump itself.
void ExpectAgentCrashPost(const e2e::Standin::MinidumpPost& post, const fs::path& dump) {
    EXPECT_EQ(post.target.rfind("/api/1/minidump/?sentry_key=", 0), 0u) << post.target;
    std::vector<std::string> names;
    for (const auto& part : post.parts) names.push_back(part.name);
    ASSERT_EQ(names, (std::vector<std::string>{"sentry[release]", "sentry[tags][_device_id]", "sentry[tags][user_name]",
                                               "upload_file_minidump"}));
    EXPECT_EQ(post.parts[0].content, "1.0.3.3");
    EXPECT_EQ(post.parts.back().filename, dump.filename().string());
    EXPECT_EQ(post.parts.back().content, e2e::ReadFile(dump.string()));
}

// The agent's files in `folder`, crash reports on or off, and no listener address of an
// earlier run.
e2e::AgentSetup WriteCrashSetup(const std::string& folder, const e2e::Standin& service, bool dumpIsOpen,
                                bool quickAgent) {
    e2e::AgentSetup setup;
    setup.folder = folder;
    setup.serviceBase = service.base();
    setup.quickAgent = quickAgent;
    setup.controlExtra = {{"dump_isopen", dumpIsOpen}};
    setup.Write();
    e2e::ClearBlock(e2e::kPullAddressBlockName);
    return setup;
}

// A fault signal that another process sends, SIGTRAP (a breakpoint's) as well as SIGSEGV.
TEST(AgentCrash, FatalSignalIsDumpedOnlyWithCrashReportsOn) {
    e2e::FixedNamesLock lock;
    struct Case {
        const char* name;
        int signal;
        bool dumpIsOpen;
    } cases[] = {{"SEGV", kSigSegv, true}, {"SEGV", kSigSegv, false}, {"TRAP", kSigTrap, true}};
    for (const Case& c : cases) {
        const bool dumpIsOpen = c.dumpIsOpen;
        SCOPED_TRACE(std::string(c.name) + (dumpIsOpen ? ", dump_isopen true" : ", dump_isopen false"));
        e2e::TempFolder dir("agent_crash.");
        ASSERT_TRUE(dir.ok());
        e2e::Standin service;
        ASSERT_TRUE(service.Start());
        const e2e::AgentSetup setup = WriteCrashSetup(dir.path(), service, dumpIsOpen, false);

        e2e::AgentProcess agent;
        ASSERT_TRUE(agent.Start(setup));
        // The listener starts after the crash handler is installed.
        ASSERT_FALSE(e2e::WaitForPublishedAddress(20s).empty()) << e2e::ReadFile(setup.OutputPath());
        SteadyThreadsOf(agent.pid());

        int killer = 0, killerExit = -1;
        ASSERT_EQ(SpawnProcess({"/bin/sh", "-c", std::string("kill -") + c.name + " " + std::to_string(agent.pid())}, 0,
                               &killer),
                  0);
        ASSERT_EQ(WaitProcessExit(killer, 30000, &killerExit), 0);
        ASSERT_TRUE(agent.Wait(120s));
        EXPECT_EQ(agent.exitCode(), 128 + c.signal);

        const fs::path folder = fs::path(dir.path()) / "vant_col_temp";
        EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
        const std::vector<fs::path> files = e2e::FilesIn(folder);
        const auto posts = service.Minidumps();
        if (!dumpIsOpen) {
            EXPECT_TRUE(files.empty());
            EXPECT_TRUE(posts.empty());
            continue;
        }
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(files[0].extension(), ".dmp");
        EXPECT_EQ(files[0].stem().string().size(), 36u);
        EXPECT_EQ(fs::status(files[0]).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

        testutil::MinidumpReader dump;
        ASSERT_TRUE(dump.Parse(e2e::ReadFile(files[0].string())));
        auto info = dump.At<HandlerInfo>(dump.StreamRva(kHandlerInfoStream));
        auto ex = dump.At<MinidumpExceptionStream>(dump.StreamRva(kExceptionStream));
        EXPECT_EQ(info.validity, 3u);
        EXPECT_EQ(ex.threadId, info.requestingThreadId);
        EXPECT_EQ(ex.exceptionRecord.exceptionCode, static_cast<uint32_t>(c.signal));
        // A signal that a process sent has no fault address: the sender (the shell, whose
        // builtin kill sent it) is named in the parameters instead, and the address is where
        // the thread was.
        EXPECT_EQ(ex.exceptionRecord.exceptionFlags, 0u) << "SI_USER";
        ASSERT_EQ(ex.exceptionRecord.numberParameters, 2u);
        EXPECT_EQ(ex.exceptionRecord.exceptionInformation[0], static_cast<uint64_t>(killer));
        EXPECT_NE(ex.exceptionRecord.exceptionAddress, static_cast<uint64_t>(killer));
        EXPECT_EQ(ex.exceptionRecord.exceptionAddress, dump.At<CpuContext>(ex.threadContext.rva).rip);
        auto misc = dump.At<MinidumpMiscInfo>(dump.StreamRva(kMiscInfoStream));
        EXPECT_EQ(misc.processId, static_cast<uint32_t>(agent.pid()));

        // Posted by the dump callback while the faulting thread waited.
        ASSERT_EQ(posts.size(), 1u) << e2e::ReadFile(setup.OutputPath());
        ExpectAgentCrashPost(posts[0], files[0]);
    }
}

// ---- Real faults on chosen threads of the running agent ----
//
// A thread is stopped, sent to address 0 (and, for a stack overflow, given a stack pointer just
// below its stack) and let go: it faults there for real, in the released agent's own code road.

bool Blocks(const ThreadOfProcess& t, int sig) { return ((t.blockedSignals >> (sig - 1)) & 1) != 0; }

// The agent is built with the same sanitizer as this test.
#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitizerHeap = true;
#else
constexpr bool kSanitizerHeap = false;
#endif

// The thread sanitizer's background thread blocks every signal with the raw system call, out
// of reach of the agent's pthread_sigmask (the README says so): the one thread that blocks
// the fault signals and SIGTERM alike.
bool IsSanitizerBackgroundThread(const ThreadOfProcess& t) {
    return Blocks(t, kSigSegv) && Blocks(t, kSigAbrt) && Blocks(t, kSigTerm);
}

// The agent's own workers: every thread but the main one that blocks no signal, newest first.
std::vector<int> Workers(const std::vector<ThreadOfProcess>& threads, int pid) {
    std::vector<int> ids;
    for (const ThreadOfProcess& t : threads) {
        if (t.id != pid && t.blockedSignals == 0) ids.push_back(t.id);
    }
    std::sort(ids.rbegin(), ids.rend());
    return ids;
}

// How the chosen threads are made to fail.
enum class Fault {
    kJumpToZero,       // sent to address 0: SIGSEGV
    kStackOverflow,    // sent to address 0 with the stack pointer just below the stack
    kFreeForgedChunk,  // made to free a heap chunk nobody allocated: the C library aborts
    kStdioListLock,    // made to take stdio's lock on the list of streams, then sent to 0
};

struct ThreadFaultCase {
    const char* name;
    const char* threadName;  // the thread by its name; null: the main thread or the workers
    bool mainThread;         // with no name: the main thread instead of the workers
    int threads;             // how many fail at once
    Fault fault;
};

class AgentThreadFault : public ::testing::TestWithParam<ThreadFaultCase> {};

void PrintTo(const ThreadFaultCase& c, std::ostream* out) { *out << c.name; }

// A chunk header that no arena handed out (previous size 0, size 8 KiB with "previous chunk in
// use"), with the chunk's memory right after it. Freed, it is too big for the thread's cache
// and the fast bins, so free() takes its arena's lock before it finds the chunk outside the
// heap ("double free or corruption (out)") and aborts the process, the lock still held.
constexpr size_t kForgedChunkMemory = 16;
std::string ForgedChunk() {
    std::string chunk(64, '\0');
    const uint64_t size = 0x2000 | 1;
    memcpy(&chunk[8], &size, sizeof(size));
    return chunk;
}

// Makes each chosen thread fail as the case says. 0 or the error number.
int MakeThreadsFail(int pid, const std::vector<int>& chosen, Fault fault) {
    switch (fault) {
        case Fault::kJumpToZero:
            return SendThreadsTo(chosen, 0, false);
        case Fault::kStackOverflow:
            return SendThreadsTo(chosen, 0, true);
        case Fault::kFreeForgedChunk:
        case Fault::kStdioListLock: {
            const bool heap = fault == Fault::kFreeForgedChunk;
            const uint64_t function = LibraryFunctionIn(pid, heap ? "free" : "_IO_list_lock");
            if (function == 0) return ENOENT;
            for (int tid : chosen) {
                const int rc = heap ? SendThreadToCall(tid, function, ForgedChunk(), kForgedChunkMemory)
                                    : SendThreadToCall(tid, function, std::string(16, '\0'), 0);
                if (rc != 0) return rc;
            }
            return 0;
        }
    }
    return EINVAL;
}

TEST_P(AgentThreadFault, IsDumpedOnceOpenedByLldbAndPostedOnce) {
    const ThreadFaultCase& c = GetParam();
    if (c.fault == Fault::kFreeForgedChunk && kSanitizerHeap) {
        GTEST_SKIP() << "the sanitizer replaces the C library's heap in this build: no arena lock to hold";
    }
    e2e::FixedNamesLock lock;
    e2e::TempFolder dir("agent_thread_fault.");
    ASSERT_TRUE(dir.ok());
    e2e::Standin service;
    ASSERT_TRUE(service.Start());
    e2e::AgentSetup setup = WriteCrashSetup(dir.path(), service, true, true);
    // One malloc arena for every thread, as on a small machine: the crash handler's thread
    // allocates from the very arena whose lock the failing thread holds.
    if (c.fault == Fault::kFreeForgedChunk) setup.environment.push_back("GLIBC_TUNABLES=glibc.malloc.arena_max=1");

    e2e::AgentProcess agent;
    ASSERT_TRUE(agent.Start(setup));
    const std::string address = e2e::WaitForPublishedAddress(20s);
    ASSERT_FALSE(address.empty()) << e2e::ReadFile(setup.OutputPath());
    // A client and its first record through the whole road: every thread is up.
    e2e::PushClient client;
    ASSERT_TRUE(client.Connect(address));
    ASSERT_TRUE(client.Send(e2e::MarkerMessage("before-the-fault")));
    ASSERT_TRUE(e2e::WaitFor([&] { return service.Uploads().accepted.count("before-the-fault") == 1; }, 30s))
        << e2e::ReadFile(setup.OutputPath());

    // No thread blocks a fault signal; the library threads that block every other signal
    // still do.
    const std::vector<ThreadOfProcess> threads = SteadyThreadsOf(agent.pid());
    uint64_t faultSignals = 0;
    for (int sig = 1; sig < 64; ++sig) faultSignals |= IsFaultSignal(sig) ? uint64_t{1} << (sig - 1) : 0;
    bool sawZmq = false;
    int sanitizerThreads = 0;
    for (const ThreadOfProcess& t : threads) {
        if (kThreadSanitizer && IsSanitizerBackgroundThread(t)) {
            ++sanitizerThreads;
            continue;
        }
        EXPECT_EQ(t.blockedSignals & faultSignals, 0u) << t.name << " " << t.id << " blocks fault signals";
        if (t.name.rfind("ZMQbg/", 0) == 0) {
            sawZmq = true;
            EXPECT_TRUE(Blocks(t, kSigTerm)) << t.name;
        }
    }
    EXPECT_TRUE(sawZmq) << "ZeroMQ's threads are named";
    EXPECT_LE(sanitizerThreads, 1);

    std::vector<int> chosen;
    if (c.threadName != nullptr) {
        for (const ThreadOfProcess& t : threads) {
            if (t.name == c.threadName) chosen.push_back(t.id);
        }
    } else if (c.mainThread) {
        chosen.push_back(agent.pid());
    } else {
        chosen = Workers(threads, agent.pid());
        if (chosen.size() > static_cast<size_t>(c.threads)) chosen.resize(c.threads);
    }
    ASSERT_EQ(chosen.size(), static_cast<size_t>(c.threads));
    const int sent = MakeThreadsFail(agent.pid(), chosen, c.fault);
    const auto failedAt = std::chrono::steady_clock::now();
    if (sent == EPERM) GTEST_SKIP() << "this machine does not let a test trace its child";
    ASSERT_EQ(sent, 0) << strerror(sent);

    const int signal = c.fault == Fault::kFreeForgedChunk ? kSigAbrt : kSigSegv;
    ASSERT_TRUE(agent.Wait(120s)) << "the agent did not end";
    const double seconds = std::chrono::duration<double>(agent.endedAt() - failedAt).count();
    EXPECT_LT(seconds, 30.0) << "the agent ended " << seconds << " s after the fault";
    EXPECT_EQ(agent.exitCode(), 128 + signal) << e2e::ReadFile(setup.OutputPath());
    const std::vector<fs::path> files = e2e::FilesIn(fs::path(dir.path()) / "vant_col_temp");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].extension(), ".dmp");
    EXPECT_EQ(files[0].stem().string().size(), 36u);
    testutil::MinidumpReader dump;
    ASSERT_TRUE(dump.Parse(e2e::ReadFile(files[0].string()))) << "not a complete minidump";
    const auto ex = dump.Exception();
    EXPECT_NE(std::find(chosen.begin(), chosen.end(), static_cast<int>(ex.threadId)), chosen.end())
        << "the exception names thread " << ex.threadId;
    EXPECT_EQ(ex.exceptionRecord.exceptionCode, static_cast<uint32_t>(signal));
    if (signal == kSigSegv) {
        EXPECT_EQ(ex.exceptionRecord.exceptionAddress, 0u);
    }
    EXPECT_EQ(dump.FaultingThread().threadId, ex.threadId) << "the faulting thread is listed";

    const auto posts = service.Minidumps();
    ASSERT_EQ(posts.size(), 1u) << e2e::ReadFile(setup.OutputPath());
    ExpectAgentCrashPost(posts[0], files[0]);

    std::string out;
    ASSERT_TRUE(testutil::OpenWithLldb(files[0].string(), {"thread list"}, dir.path() + "/lldb.out", &out))
        << "lldb did not finish within " << testutil::kLldbLimitMs << " ms\n" << out;
    const size_t selected = out.find("* thread #");
    ASSERT_NE(selected, std::string::npos) << out;
    const std::string line = out.substr(selected, out.find('\n', selected) - selected);
    EXPECT_NE(line.find("tid = " + std::to_string(ex.threadId)), std::string::npos) << out;
    EXPECT_NE(line.find(signal == kSigSegv ? "stop reason = signal SIGSEGV" : "stop reason = signal SIGABRT"),
              std::string::npos)
        << out;
}

INSTANTIATE_TEST_SUITE_P(
    Threads, AgentThreadFault,
    ::testing::Values(ThreadFaultCase{"zmq_io_thread", "ZMQbg/IO/0", false, 1, Fault::kJumpToZero},
                      ThreadFaultCase{"worker_stack_overflow", nullptr, false, 1, Fault::kStackOverflow},
                      ThreadFaultCase{"two_workers_at_once", nullptr, false, 2, Fault::kJumpToZero},
                      ThreadFaultCase{"worker_heap_corruption_one_arena", nullptr, false, 1, Fault::kFreeForgedChunk},
                      ThreadFaultCase{"main_thread_holding_stdio_list_lock", nullptr, true, 1, Fault::kStdioListLock},
                      ThreadFaultCase{"zmq_io_thread_holding_stdio_list_lock", "ZMQbg/IO/0", false, 1,
                                      Fault::kStdioListLock}),
    [](const ::testing::TestParamInfo<ThreadFaultCase>& info) { return info.param.name; });

// The helper that faults on its second thread, with the agent's callback and a context pointed
// at the stand-in: the dump is posted with the exact form before the process ends.
TEST(AgentCrash, FaultOnASecondThreadPostsTheDumpWithTheForm) {
    e2e::TempFolder dir("crash_child_upload.");
    ASSERT_TRUE(dir.ok());
    e2e::Standin service;
    ASSERT_TRUE(service.Start());
    const std::string folder = dir.path() + "/dumps";
    ASSERT_TRUE(fs::create_directory(folder));
    fs::permissions(folder, fs::perms::owner_all);

    int pid = 0, exitCode = -1;
    ASSERT_EQ(SpawnProcessWithOutput({TRV_TOOLS_DIR "/crash_child", "agent", folder + "/",
                                      service.base() + "/api/7/minidump/", "child key&more"},
                                     dir.path() + "/child.out", &pid),
              0);
    ASSERT_EQ(WaitProcessExit(pid, 120000, &exitCode), 0);
    EXPECT_EQ(exitCode, 128 + kSigSegv);

    const std::vector<fs::path> files = e2e::FilesIn(folder);
    ASSERT_EQ(files.size(), 1u);
    const auto posts = service.Minidumps();
    ASSERT_EQ(posts.size(), 1u) << e2e::ReadFile(dir.path() + "/child.out");
    EXPECT_EQ(posts[0].target, "/api/7/minidump/?sentry_key=child%20key%26more");
    EXPECT_EQ(posts[0].sentryKey, "child key&more");
    std::vector<std::string> names;
    for (const auto& part : posts[0].parts) names.push_back(part.name);
    ASSERT_EQ(names, (std::vector<std::string>{"sentry[release]", "sentry[tags][_device_id]",
                                               "sentry[tags][user_name]", "upload_file_minidump"}));
    EXPECT_EQ(posts[0].parts[0].content, "1.0.3.3");
    EXPECT_EQ(posts[0].parts[1].content, "child-device");
    EXPECT_EQ(posts[0].parts[3].filename, files[0].filename().string());
    const std::string bytes = e2e::ReadFile(files[0].string());
    EXPECT_EQ(posts[0].parts[3].content, bytes);
    EXPECT_EQ(bytes.substr(0, 4), "MDMP");
}

}  // namespace
