// The agent's main loop end to end: the crash-report mailbox it serves once a second, the
// control it never pulls from the service in local mode, and the shutdown of main's exception
// road.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <vector>
#include <string>

#include "platform/process.h"
#include "support/agentrunner.h"

namespace {

using namespace std::chrono_literals;

// Puts a request into an existing block the way a client program does: the text and its NUL
// at the start, in place.
bool WriteBlockText(const std::string& name, const std::string& text) {
    std::fstream block(e2e::BlockPath(name), std::ios::in | std::ios::out | std::ios::binary);
    if (!block) return false;
    block.write(text.c_str(), static_cast<std::streamsize>(text.size() + 1));
    return static_cast<bool>(block);
}

std::string Repeat(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

// The agent as a child process, as e2e::AgentProcess starts it, optionally with a library
// preloaded.
class AgentChild {
public:
    ~AgentChild() {
        if (m_pid > 0 && !m_ended) {
            TerminateProcessById(m_pid);
            Wait(10s);
        }
    }
    bool Start(const e2e::AgentSetup& setup, const std::string& preload) {
        const std::string& dir = setup.folder;
        std::string env = "TMPDIR=" + e2e::ShellQuote(dir) + " XDG_RUNTIME_DIR=" + e2e::ShellQuote(dir) +
                          " XDG_CONFIG_HOME=" + e2e::ShellQuote(dir);
        if (!preload.empty()) {
            // A sanitizer build wants its runtime first in the list; the preloaded library only
            // interposes, so that check is turned off and every other option kept.
            const char* asan = std::getenv("ASAN_OPTIONS");
            const std::string options = std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0";
            // A library the test run already preloads (a thread-sanitizer run's) stays behind it.
            const char* before = std::getenv("LD_PRELOAD");
            const std::string preloads = preload + (before != nullptr && *before != '\0' ? std::string(":") + before : "");
            env += " ASAN_OPTIONS=" + e2e::ShellQuote(options) + " LD_PRELOAD=" + e2e::ShellQuote(preloads);
        }
        const std::string command = "cd " + e2e::ShellQuote(dir) + " && exec env " + env + " " +
                                    e2e::ShellQuote(e2e::AgentPath()) + " >>" + e2e::ShellQuote(setup.OutputPath()) +
                                    " 2>&1";
        return SpawnProcess({"/bin/sh", "-c", command}, 0, &m_pid) == 0;
    }
    bool Wait(std::chrono::milliseconds limit) {
        if (m_ended) return true;
        if (m_pid <= 0 || WaitProcessExit(m_pid, static_cast<int>(limit.count()), &m_exitCode) != 0) return false;
        m_ended = true;
        return true;
    }
    bool Running() { return m_pid > 0 && !Wait(0ms); }
    int exitCode() const { return m_exitCode; }

private:
    int m_pid = -1;
    bool m_ended = false;
    int m_exitCode = -1;
};

// Runs the agent in local mode with one connected client whose first record has arrived.
class AgentMain : public ::testing::Test {
protected:
    void Run(const std::string& preload = "") {
        ASSERT_TRUE(m_dir.ok());
        ASSERT_TRUE(m_service.Start());
        m_setup.folder = m_dir.path();
        m_setup.serviceBase = m_service.base();
        m_setup.logLevel = "DEBUG";  // each upload job says when it starts ("http status ")
        m_setup.Write();
        // No address of an earlier run to bind again: the agent takes the configured port.
        e2e::ClearBlock(e2e::kPullAddressBlockName);
        ASSERT_TRUE(m_agent.Start(m_setup, preload));
        const std::string address = "tcp://127.0.0.1:" + std::to_string(m_setup.zmqPort);
        ASSERT_TRUE(e2e::WaitFor([&] { return e2e::ReadBlock(e2e::kPullAddressBlockName) == address; }, 15s))
            << e2e::ReadFile(m_setup.OutputPath());
        ASSERT_TRUE(m_client.Connect(address));
        ASSERT_TRUE(m_client.Send(e2e::MarkerMessage("main-first")));
        ASSERT_TRUE(e2e::WaitFor([&] { return m_service.Uploads().accepted.count("main-first") == 1; }, 15s))
            << e2e::ReadFile(m_setup.OutputPath());
    }

    std::string Log() const { return e2e::ReadFile(m_setup.LogPath()); }
    std::string Output() const { return e2e::ReadFile(m_setup.OutputPath()); }

    e2e::FixedNamesLock m_lock;
    e2e::TempFolder m_dir{"agent_main."};
    e2e::Standin m_service;
    e2e::AgentSetup m_setup;
    AgentChild m_agent;
    e2e::PushClient m_client;
};

TEST_F(AgentMain, MailboxRequestsAreLoggedClearedAndNeverEndTheAgent) {
    Run();
    if (HasFatalFailure()) return;
    struct Request {
        const char* name;
        std::string text;
        bool parses;
    };
    const Request requests[] = {
        {"array nested past the reader's limit", std::string(1001, '['), false},
        {"object nested past the reader's limit", Repeat("{\"a\":", 1001), false},
        {"closed nesting past the reader's limit", std::string(1001, '[') + std::string(1001, ']'), false},
        {"not JSON", "dump me", false},
        {"truncated", R"({"pid":12,"dump":)", false},
        {"a request", R"({"pid":12,"dump":"x.dmp"})", true},
    };
    int failures = 0;
    for (const Request& r : requests) {
        SCOPED_TRACE(r.name);
        ASSERT_TRUE(WriteBlockText(e2e::kDumpMailboxBlockName, r.text));
        // Logged as it arrived, at ERROR, and the block cleared before the request is handled.
        EXPECT_TRUE(e2e::WaitFor(
            [&] {
                return e2e::ReadBlock(e2e::kDumpMailboxBlockName).empty() &&
                       Log().find("ERROR " + r.text + "\n") != std::string::npos;
            },
            15s))
            << "block: " << e2e::ReadBlock(e2e::kDumpMailboxBlockName).substr(0, 80);
        if (!r.parses) ++failures;
        EXPECT_TRUE(e2e::WaitFor([&] { return e2e::CountOf(Output(), "dump json :") == failures; }, 10s))
            << e2e::CountOf(Output(), "dump json :") << " parse failures printed";
        ASSERT_TRUE(m_agent.Running()) << "the agent ended on a mailbox request\n" << Log().substr(0, 4000);
    }

    // Still taking records after every request.
    ASSERT_TRUE(m_client.Send(e2e::MarkerMessage("main-after")));
    EXPECT_TRUE(e2e::WaitFor([&] { return m_service.Uploads().accepted.count("main-after") == 1; }, 15s));

    m_client.Close();
    ASSERT_TRUE(m_agent.Wait(30s));
    EXPECT_EQ(m_agent.exitCode(), 0);
    const std::string out = Output();
    EXPECT_EQ(e2e::CountOf(out, " error \n"), failures) << "each failure line ends in \" error \"";
    // Local mode: the control came from the file, and the loop never pulls it from the service.
    EXPECT_EQ(Log().find("control post info"), std::string::npos);
    EXPECT_NE(Log().find("no client connect exiting !"), std::string::npos);
}

// main's exception road stops what main started like the normal road: the running flag is
// cleared first, so a message that arrives while the upload queue drains is dropped as after
// the last client left, and a record taken before is uploaded or stored, never lost.
TEST_F(AgentMain, ExceptionRoadClearsTheRunningFlagFirstAndLosesNothingAccepted) {
    // Logging a mailbox request that holds the trigger throws on the main thread.
    Run(TRV_BINARY_DIR "/tools/preload/libthrow_on_log.so");
    if (HasFatalFailure()) return;

    // The loop runs (it serves the mailbox), so the failure below comes within a second.
    ASSERT_TRUE(WriteBlockText(e2e::kDumpMailboxBlockName, "{}"));
    ASSERT_TRUE(e2e::WaitFor([&] { return e2e::ReadBlock(e2e::kDumpMailboxBlockName).empty(); }, 15s));
    // A record whose upload hangs keeps the shutdown draining the upload queue for its 5 s
    // time-out, while the late messages below arrive.
    ASSERT_TRUE(m_service.SetMode("hang"));
    ASSERT_TRUE(m_client.Send(e2e::MarkerMessage("road-held")));
    ASSERT_TRUE(e2e::WaitFor([&] { return e2e::CountOf(Log(), "DEBUG http status ") >= 2; }, 15s))
        << "the upload did not start\n" << Log();

    ASSERT_TRUE(WriteBlockText(e2e::kDumpMailboxBlockName, "#THROW-ON-LOG#"));
    ASSERT_TRUE(e2e::WaitFor([&] { return Log().find("ERROR injected failure on the main thread") != std::string::npos; },
                             15s))
        << "main did not take its exception road\n" << Log();
    const std::vector<std::string> late = {"road-late-1", "road-late-2", "road-late-3"};
    for (const std::string& marker : late) ASSERT_TRUE(m_client.Send(e2e::MarkerMessage(marker)));

    ASSERT_TRUE(m_agent.Wait(60s)) << "the agent did not end";
    EXPECT_EQ(m_agent.exitCode(), 0);
    m_service.SetMode("ok");
    const e2e::Standin::Received received = m_service.Uploads();
    const std::map<std::string, int> stored = e2e::StoredMarkers(m_setup.store);
    auto arrived = [&](const std::string& marker) {
        const auto in = [&](const std::map<std::string, int>& m) { return m.count(marker) ? m.at(marker) : 0; };
        return in(received.accepted) + in(stored);
    };
    EXPECT_EQ(arrived("main-first"), 1);
    EXPECT_EQ(arrived("road-held"), 1) << "a record taken before the failure was lost";
    for (const std::string& marker : late) {
        EXPECT_EQ(arrived(marker), 0) << marker << " was taken after the shutdown began";
        EXPECT_EQ(received.rejected.count(marker), 0u) << marker;
    }
}

// The configured port is kept as a 32-bit number and the listener binds its low 16 bits.
TEST(AgentListenerPort, BindsTheLow16BitsOfTheConfiguredPort) {
    e2e::FixedNamesLock lock;
    e2e::Standin service;
    ASSERT_TRUE(service.Start());
    const int free = e2e::FreeLoopbackPort();
    ASSERT_GT(free, 0);
    for (int configured : {free + 65536, free - 65536}) {
        SCOPED_TRACE(configured);
        e2e::TempFolder dir("agent_port.");
        ASSERT_TRUE(dir.ok());
        e2e::AgentSetup setup;
        setup.folder = dir.path();
        setup.serviceBase = service.base();
        setup.zmqPort = configured;
        setup.Write();
        e2e::ClearBlock(e2e::kPullAddressBlockName);
        AgentChild agent;
        ASSERT_TRUE(agent.Start(setup, ""));
        const std::string address = "tcp://127.0.0.1:" + std::to_string(free);
        EXPECT_TRUE(e2e::WaitFor([&] { return !e2e::ReadBlock(e2e::kPullAddressBlockName).empty(); }, 15s));
        EXPECT_EQ(e2e::ReadBlock(e2e::kPullAddressBlockName), address);
        ASSERT_TRUE(agent.Wait(30s));
        EXPECT_NE(e2e::ReadFile(setup.LogPath()).find("INFO zmq bind port :" + address + "\n"), std::string::npos)
            << e2e::ReadFile(setup.LogPath());
    }
}

}  // namespace
