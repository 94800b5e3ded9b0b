// Signals at the edges of the agent's run, end to end: a stop signal in its first moments (the
// orderly stop from the moment its own code runs; before that the signal's default action),
// and the signal a write past a file-size limit raises.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "support/agentrunner.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

std::string InitialiserSignalLibrary() { return TRV_BINARY_DIR "/tests/libtrv_initialiser_signal.so"; }

// The test agent as the test's own child with nothing in between (AgentProcess starts it
// through a shell and env), so the process id is the agent's from the loader's first
// instruction on. Folder, environment and output as AgentProcess gives them; every signal
// comes with its default action and unblocked. `wrapper` (a program that execs the rest of its
// arguments) runs first when given.
class DirectAgent {
public:
    DirectAgent() = default;
    ~DirectAgent() {
        if (m_pid > 0 && !m_ended) {
            TerminateProcessById(m_pid);
            int ignored = 0;
            WaitProcessExit(m_pid, 10000, &ignored);
        }
    }
    DirectAgent(const DirectAgent&) = delete;
    DirectAgent& operator=(const DirectAgent&) = delete;

    bool Start(const e2e::AgentSetup& setup, const std::vector<std::string>& environment = {},
               const std::vector<std::string>& wrapper = {}) {
        std::vector<std::string> args = wrapper;
        args.push_back(e2e::QuickAgentPath());
        std::vector<std::string> env = {"TMPDIR=" + setup.folder, "XDG_RUNTIME_DIR=" + setup.folder,
                                        "XDG_CONFIG_HOME=" + setup.folder};
        env.insert(env.end(), environment.begin(), environment.end());
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string text = *entry;
            const std::string name = text.substr(0, text.find('='));
            bool replaced = false;
            for (const std::string& own : env) replaced = replaced || own.compare(0, name.size() + 1, name + "=") == 0;
            if (!replaced) env.push_back(text);
        }
        std::vector<char*> argv, envp;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (std::string& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addchdir_np(&actions, setup.folder.c_str());
        posix_spawn_file_actions_addopen(&actions, 1, setup.OutputPath().c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setsigdefault(&attr, &all);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        pid_t pid = 0;
        m_started = e2e::Clock::now();
        const int rc = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        m_pid = rc == 0 ? pid : -1;
        return rc == 0;
    }

    bool Wait(std::chrono::milliseconds limit) {
        if (m_ended) return true;
        m_ended = m_pid > 0 && WaitProcessExit(m_pid, static_cast<int>(limit.count()), &m_exitCode) == 0;
        return m_ended;
    }

    int pid() const { return m_pid; }
    int exitCode() const { return m_exitCode; }
    e2e::Clock::time_point started() const { return m_started; }

private:
    int m_pid = -1;
    bool m_ended = false;
    int m_exitCode = -1;
    e2e::Clock::time_point m_started;
};

// What /proc/<pid>/status says of the process: stopped (SIGSTOP), and the signals it catches.
struct ProcessStatus {
    bool stopped = false;
    unsigned long long caught = 0;
};

ProcessStatus ReadProcessStatus(int pid) {
    ProcessStatus status;
    const std::string text = e2e::ReadFile("/proc/" + std::to_string(pid) + "/status");
    const std::string state = e2e::LineWith(text, "State:");
    status.stopped = state.find("T (stopped)") != std::string::npos;
    const std::string caught = e2e::LineWith(text, "SigCgt:");
    if (!caught.empty()) status.caught = std::strtoull(caught.substr(caught.find(':') + 1).c_str(), nullptr, 16);
    return status;
}

struct SignalsRun {
    e2e::TempFolder dir{"agent_signals_e2e."};
    e2e::Standin service;
    e2e::AgentSetup setup;

    void Prepare() {
        ASSERT_TRUE(dir.ok());
        ASSERT_TRUE(service.Start());
        setup.folder = dir.path();
        setup.serviceBase = service.base();
        setup.quickAgent = true;
        setup.Write();
        e2e::ClearBlock(e2e::kPullAddressBlockName);
        e2e::ClearBlock(e2e::kHeartbeatBlockName);
    }
};

// SIGTERM at a spread of moments from the first millisecond after the agent's exec. Each time
// the agent is held still (SIGSTOP) while the test reads whether its stop handler is in place,
// which tells the two outcomes apart whatever the machine's speed: with the handler the agent
// takes the orderly road and exits with 0; before it (only the loader's own first moments) the
// signal ends it, exit status 128 + 15. The last moment is once the agent has written its first
// heartbeat, well into its start-up.
TEST(AgentSignalsE2E, termAtAnyMomentAfterExec_endsOrderlyOnceTheHandlerIsInPlace) {
    e2e::FixedNamesLock lock;
    SignalsRun run;
    ASSERT_NO_FATAL_FAILURE(run.Prepare());
    int orderly = 0;
    for (const int delayMs : {0, 1, 2, 5, 10, 20, 50, 100, 200, -1}) {
        SCOPED_TRACE(delayMs < 0 ? std::string("after the first heartbeat") : std::to_string(delayMs) + " ms");
        e2e::ClearBlock(e2e::kHeartbeatBlockName);
        DirectAgent agent;
        ASSERT_TRUE(agent.Start(run.setup));
        if (delayMs >= 0) {
            // The moment of the signal, not a wait for a state.
            std::this_thread::sleep_until(agent.started() + std::chrono::milliseconds(delayMs));
        } else {
            ASSERT_TRUE(e2e::WaitFor([] { return !e2e::ReadBlock(e2e::kHeartbeatBlockName).empty(); }, 30s));
        }
        // SIGSTOP cannot be caught; a signal whose action is the default ends a stopped
        // process at once, and a caught one waits for SIGCONT.
        ASSERT_EQ(kill(agent.pid(), SIGSTOP), 0);
        ProcessStatus status;
        ASSERT_TRUE(e2e::WaitFor(
            [&] {
                status = ReadProcessStatus(agent.pid());
                return status.stopped;
            },
            30s));
        const bool handled = (status.caught & (1ull << (SIGTERM - 1))) != 0;
        ASSERT_EQ(kill(agent.pid(), SIGTERM), 0);
        ASSERT_EQ(kill(agent.pid(), SIGCONT), 0);
        ASSERT_TRUE(agent.Wait(60s)) << e2e::ReadFile(run.setup.LogPath());
        EXPECT_EQ(agent.exitCode(), handled ? 0 : 128 + SIGTERM)
            << (handled ? "caught" : "not caught") << "\n" << e2e::ReadFile(run.setup.OutputPath());
        if (delayMs < 0) {
            EXPECT_TRUE(handled);
        }
        orderly += handled ? 1 : 0;
    }
    const std::string log = e2e::ReadFile(run.setup.LogPath());
    EXPECT_EQ(e2e::CountOf(log, "stop signal " + std::to_string(SIGTERM) + " exiting"), orderly) << log;
}

// A signal sent by the first library initialiser, the earliest moment anything but the loader
// runs and long before main: a stop signal takes the orderly road (exit 0, the listener's
// address never published, since the stop came before the bind); an ignored one changes
// nothing (the agent runs and ends by itself when no client comes).
TEST(AgentSignalsE2E, signalFromTheFirstLibraryInitialiser_isAnsweredAsLaterOnes) {
    for (const int sig : {SIGTERM, SIGHUP, SIGUSR1}) {
        SCOPED_TRACE("signal " + std::to_string(sig));
        e2e::FixedNamesLock lock;
        SignalsRun run;
        ASSERT_NO_FATAL_FAILURE(run.Prepare());
        const char* asanOptions = std::getenv("ASAN_OPTIONS");
        DirectAgent agent;
        // The address sanitizer's runtime would refuse a library loaded before it.
        ASSERT_TRUE(agent.Start(run.setup, {"LD_PRELOAD=" + InitialiserSignalLibrary(),
                                            "TRV_INITIALISER_SIGNAL=" + std::to_string(sig),
                                            std::string("ASAN_OPTIONS=") + (asanOptions ? asanOptions : "") +
                                                ":verify_asan_link_order=0"}));
        ASSERT_TRUE(agent.Wait(60s)) << e2e::ReadFile(run.setup.LogPath());
        EXPECT_EQ(agent.exitCode(), 0) << e2e::ReadFile(run.setup.OutputPath());
        const std::string log = e2e::ReadFile(run.setup.LogPath());
        if (sig == SIGUSR1) {
            EXPECT_EQ(log.find("stop signal"), std::string::npos) << log;
            EXPECT_NE(log.find("no client connect exiting"), std::string::npos) << log;
        } else {
            EXPECT_NE(log.find("stop signal " + std::to_string(sig) + " exiting"), std::string::npos) << log;
            EXPECT_EQ(e2e::ReadBlock(e2e::kPullAddressBlockName), "") << log;
        }
    }
}

// A file-size limit smaller than what the agent has to store: the write past it fails (the
// kernel's SIGXFSZ does not end the agent), and the agent still stops in order, exit 0.
TEST(AgentSignalsE2E, writePastTheFileSizeLimit_failsWithoutEndingTheAgent) {
    e2e::FixedNamesLock lock;
    SignalsRun run;
    ASSERT_NO_FATAL_FAILURE(run.Prepare());
    ASSERT_TRUE(run.service.SetMode("500"));
    constexpr long kLimit = 256 * 1024;
    DirectAgent agent;
    ASSERT_TRUE(agent.Start(run.setup, {}, {"/usr/bin/prlimit", "--fsize=" + std::to_string(kLimit), "--"}));
    const std::string address = e2e::WaitForPublishedAddress(30s);
    ASSERT_FALSE(address.empty()) << e2e::ReadFile(run.setup.OutputPath());

    // Forty records of 16 KiB each, more than the limit lets the store hold.
    e2e::PushClient client;
    ASSERT_TRUE(client.Connect(address));
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(client.Send(e2e::MarkerMessage("big-" + std::to_string(i) + "-" + std::string(16 * 1024, 'x'))));
    const auto storedBytes = [&] {
        std::error_code ignored;
        std::uintmax_t total = 0;
        for (const char* suffix : {"", "-wal"}) {
            const std::uintmax_t size = std::filesystem::file_size(run.setup.store + suffix, ignored);
            if (size != static_cast<std::uintmax_t>(-1)) total += size;
        }
        return total;
    };
    ASSERT_TRUE(e2e::WaitFor([&] { return storedBytes() >= kLimit / 2 || agent.Wait(0ms); }, 60s))
        << e2e::ReadFile(run.setup.LogPath());
    // What is still queued goes to the store at the stop; any write past the limit fails.
    kill(agent.pid(), SIGTERM);
    ASSERT_TRUE(agent.Wait(90s)) << e2e::ReadFile(run.setup.LogPath());
    EXPECT_EQ(agent.exitCode(), 0) << e2e::ReadFile(run.setup.OutputPath());
    client.Close();
}

}  // namespace
