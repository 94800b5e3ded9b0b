// End to end: the real agent in a temporary folder, real ZeroMQ clients (the sample client).
//
// What it expects of the agent (main wired as shipped):
//  - it publishes its listener address in the block "sarvetic.vant.drusk.zmq.pull.address";
//  - it stays alive while a client is connected, also past its first client-count test
//    (about six seconds after start);
//  - it ends within about two seconds of the last client leaving (one loop turn, then the
//    shutdown), and after about six seconds when no client ever connects;
//  - its log shows the accepted connection, the disconnection and the exit line.
// All traffic stays on loopback: the control file points every service at 127.0.0.1:1.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "support/agentrunner.h"
#include "trevassel/sharedmemory.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const char* const kAddressBlock = "sarvetic.vant.drusk.zmq.pull.address";

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!done()) {
        if (Clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs one program through the shell on a thread of its own and notes when it ended.
class Program {
public:
    explicit Program(const std::string& command) {
        m_thread = std::thread([this, command] {
            m_status = std::system(command.c_str());
            m_ended = Clock::now();
            m_done = true;
        });
    }
    ~Program() {
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }
    bool Done() const { return m_done.load(); }
    Clock::time_point Ended() const { return m_ended; }

private:
    std::thread m_thread;
    std::atomic<bool> m_done{false};
    int m_status = -1;
    Clock::time_point m_ended;
};

class IntakeE2E : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "intake-e2e-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
        std::ofstream(m_dir + "/control.json")
            << R"({"addrs": {"log_addr": "http://127.0.0.1:1/do?c=1002&v=3.1", "time_addr": "http://127.0.0.1:1/time",
                             "sentry_addr": "http://127.0.0.1:1/minidump", "sentry_log_addr": "http://k@127.0.0.1:1/1"},
                  "dump_isopen": false})";
        std::ofstream(m_dir + "/log4cplus.properties")
            << "log4cplus.rootLogger=TRACE, NULL\n"
               "log4cplus.appender.NULL=log4cplus::NullAppender\n"
               "log4cplus.logger.file_log=TRACE, FILE\n"
               "log4cplus.appender.FILE=log4cplus::FileAppender\n"
               "log4cplus.appender.FILE.File=" + m_dir + "/agent.log\n"
               "log4cplus.appender.FILE.layout=log4cplus::PatternLayout\n"
               "log4cplus.appender.FILE.layout.ConversionPattern=%p %m%n\n";
        // Port 0: the listener takes a free port and publishes it.
        std::ofstream(m_dir + "/config.json")
            << R"({"zmq_port": 0, "local_model": true, "local_config": ")" << m_dir << R"(/control.json",
                  "memory_db": ")" << m_dir << R"(/store.db", "log4cplus_properties": ")" << m_dir
            << R"(/log4cplus.properties"})";
        // A stale address of an earlier run must not be mistaken for this run's.
        ASSERT_EQ(CreateSharedMemory(kAddressBlock, 256), 0);
        ASSERT_EQ(WriteSharedMemory(kAddressBlock, ""), 0);
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }

    std::string AgentCommand() const {
        return "cd '" + m_dir + "' && TMPDIR='" + m_dir + "' timeout 60 '" TRV_BINARY_DIR "/trevassel/trevassel' > '" +
               m_dir + "/agent.out' 2>&1";
    }

    std::string PublishedAddress() {
        std::string address;
        ReadSharedMemory(kAddressBlock, &address);
        return address;
    }

    std::string m_dir;
};

TEST_F(IntakeE2E, Agent_staysWhileAClientIsConnectedAndEndsSoonAfterItLeaves) {
    e2e::FixedNamesLock fixedNames;  // other build folders use the same shared-memory names
    const auto started = Clock::now();
    Program agent(AgentCommand());
    ASSERT_TRUE(WaitFor([&] { return !PublishedAddress().empty(); }, 10s)) << ReadFile(m_dir + "/agent.out");
    const std::string address = PublishedAddress();

    // Connected well past the agent's first client-count test (about 6 s after start).
    Program client("'" TRV_TOOLS_DIR "/sample_client' --address '" + address +
                   "' --codes 1,2,3,4,5,6,7,8,9,100 --count 50 --stay 9 > '" + m_dir + "/client.out' 2>&1");
    ASSERT_TRUE(WaitFor([&] { return client.Done(); }, 30s));
    const auto left = client.Ended();

    ASSERT_TRUE(WaitFor([&] { return agent.Done(); }, 30s));
    const double afterLeaving = std::chrono::duration<double>(agent.Ended() - left).count();
    std::cout << "agent ended " << afterLeaving << " s after the last client left ("
              << std::chrono::duration<double>(agent.Ended() - started).count() << " s after start)\n";
    // About a second to notice, then the shutdown; the margin is for a loaded 2-core machine,
    // still far below the 60 s after which the agent would be killed.
    EXPECT_LT(afterLeaving, 8.0);

    const std::string log = ReadFile(m_dir + "/agent.log");
    EXPECT_NE(log.find("INFO zmq bind port :" + address), std::string::npos) << log;
    EXPECT_NE(log.find("INFO state code :[ 32 ] info:  ZMQ_EVENT_ACCEPTED"), std::string::npos);
    EXPECT_NE(log.find("INFO state code :[ 512 ] info:  ZMQ_EVENT_DISCONNECTED"), std::string::npos);
    EXPECT_NE(log.find("INFO #################### no client connect exiting ! ##################"),
              std::string::npos);
    // The agent noticed the client leave before it decided to end, whenever the client's own
    // process got to its end (a loaded machine may be late with that).
    EXPECT_LT(log.find("ZMQ_EVENT_DISCONNECTED"), log.find("no client connect exiting"))
        << "the agent ended while a client was connected\n" << log;
    EXPECT_EQ(log.find("msg  parse error !!"), std::string::npos);
}

TEST_F(IntakeE2E, Agent_withoutAnyClientEndsAfterItsFirstClientCountTest) {
    e2e::FixedNamesLock fixedNames;  // other build folders use the same shared-memory names
    const auto started = Clock::now();
    Program agent(AgentCommand());
    ASSERT_TRUE(WaitFor([&] { return agent.Done(); }, 40s));
    const double lifetime = std::chrono::duration<double>(agent.Ended() - started).count();
    std::cout << "agent without clients ran " << lifetime << " s\n";
    EXPECT_GT(lifetime, 5.0);
    // It ended by itself (the exit line below), not by the 60 s time-out; the margin is for a
    // loaded 2-core machine.
    EXPECT_LT(lifetime, 25.0);
    EXPECT_NE(ReadFile(m_dir + "/agent.log").find("no client connect exiting !"), std::string::npos);
}

}  // namespace
