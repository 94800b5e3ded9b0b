// The agent's main loop end to end: the crash-report mailbox it serves once a second, and the
// control it never pulls from the service in local mode.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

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

// Runs the agent in local mode with one connected client whose first record has arrived.
class AgentMain : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_dir.ok());
        ASSERT_TRUE(m_service.Start());
        m_setup.folder = m_dir.path();
        m_setup.serviceBase = m_service.base();
        m_setup.Write();
        // No address of an earlier run to bind again: the agent takes the configured port.
        e2e::ClearBlock(e2e::kPullAddressBlockName);
        ASSERT_TRUE(m_agent.Start(m_setup));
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
    e2e::AgentProcess m_agent;
    e2e::PushClient m_client;
};

TEST_F(AgentMain, MailboxRequestsAreLoggedClearedAndNeverEndTheAgent) {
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

}  // namespace
