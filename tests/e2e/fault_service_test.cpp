// The log service misbehaving, end to end: the real agent, a real PUSH client and the stand-in
// service in one failure mode for the whole run. The client sends its records and leaves at
// once, so the agent shuts down with upload jobs still queued. Whatever the service does, every
// record ends either delivered (answered as a success) or in the local store, exactly once,
// never both; the agent says why in its log (protobuf's own lines included, never on the
// console), and ends with exit code 0 without waiting out one time-out per queued record.
#include <gtest/gtest.h>

#include <string>

#include "support/agentrunner.h"

namespace {

using namespace std::chrono_literals;

struct ServiceCase {
    const char* name;
    const char* mode;       // the stand-in's mode for the whole run
    int delayMs;            // for "slow"; -1 otherwise
    int records;            // how many the client sends
    bool delivered;         // true: every record is delivered; false: every record is stored
    const char* logLine;    // the agent's reason, in its log
    double exitWithinS;     // from the client leaving to the agent's exit
    // Every answer makes protobuf complain (a missing required field): one WARN line each.
    bool protobufLinePerAnswer = false;
};

void PrintTo(const ServiceCase& c, std::ostream* os) { *os << c.name; }

class ServiceFault : public ::testing::TestWithParam<ServiceCase> {};

TEST_P(ServiceFault, Agent_keepsEveryRecordExactlyOnceAndEndsPromptly) {
    const ServiceCase& c = GetParam();
    e2e::FixedNamesLock lock;
    e2e::TempFolder dir("fault_service.");
    ASSERT_TRUE(dir.ok());
    e2e::Standin service;
    ASSERT_TRUE(service.Start());
    ASSERT_TRUE(service.SetMode(c.mode, c.delayMs));

    e2e::AgentSetup setup;
    setup.folder = dir.path();
    setup.serviceBase = service.base();
    setup.Write();
    e2e::ClearBlock(e2e::kPullAddressBlockName);

    e2e::AgentProcess agent;
    ASSERT_TRUE(agent.Start(setup));
    const std::string address = e2e::WaitForPublishedAddress(10s);
    ASSERT_FALSE(address.empty()) << e2e::ReadFile(setup.OutputPath());

    std::vector<std::string> markers;
    {
        e2e::PushClient client;
        ASSERT_TRUE(client.Connect(address));
        for (int i = 0; i < c.records; ++i) {
            markers.push_back(std::string(c.name) + "-" + std::to_string(i));
            ASSERT_TRUE(client.Send(e2e::MarkerMessage(markers.back())));
        }
    }  // the client leaves once its frames are handed over
    const auto left = e2e::Clock::now();

    const bool ended = agent.Wait(std::chrono::milliseconds(static_cast<int>((c.exitWithinS + 10) * 1000)));
    const double afterLeaving = e2e::SecondsSince(left);
    ASSERT_TRUE(ended) << "the agent did not end";
    std::cout << c.name << ": agent ended " << afterLeaving << " s after its client left\n";
    EXPECT_EQ(agent.exitCode(), 0) << e2e::ReadFile(setup.OutputPath());
    EXPECT_LT(afterLeaving, c.exitWithinS);

    bool readable = false;
    const std::map<std::string, int> stored = e2e::StoredMarkers(setup.store, &readable);
    ASSERT_TRUE(readable) << "the store cannot be read after the run";
    const e2e::Standin::Received received = service.Uploads();
    ASSERT_TRUE(received.ok);
    for (const std::string& m : markers) {
        const int inStore = stored.count(m) ? stored.at(m) : 0;
        const int delivered = received.accepted.count(m) ? received.accepted.at(m) : 0;
        EXPECT_EQ(inStore + delivered, 1) << m << ": stored " << inStore << " times, delivered " << delivered;
        EXPECT_EQ(delivered, c.delivered ? 1 : 0) << m;
    }
    EXPECT_EQ(e2e::Total(stored) + e2e::Total(received.accepted), c.records) << "records the client never sent";

    const std::string log = e2e::ReadFile(setup.LogPath());
    EXPECT_NE(log.find(c.logLine), std::string::npos) << "missing \"" << c.logLine << "\" in\n" << log;
    if (!c.delivered) {
        EXPECT_GE(e2e::CountOf(log, "INFO save local sqlite3"), c.records);
    }
    EXPECT_EQ(log.find("insert log error"), std::string::npos) << log;

    // protobuf's own lines go to the log at WARN, never to the console.
    const std::string out = e2e::ReadFile(setup.OutputPath());
    EXPECT_EQ(out.find("libprotobuf"), std::string::npos) << out;
    EXPECT_EQ(e2e::CountOf(log, "[libprotobuf "), e2e::CountOf(log, "\nWARN [libprotobuf ")) << log;
    if (c.protobufLinePerAnswer) {
        EXPECT_EQ(e2e::CountOf(log, "\nWARN [libprotobuf ERROR "), received.requests) << log;
        EXPECT_EQ(e2e::CountOf(log, "Can't parse message of type \"DataModel.UpLogResponse\""), received.requests);
    }
}

// The agent's upload time-out is 5 s: "slow" stays below it, "hang" never answers.
INSTANTIATE_TEST_SUITE_P(
    Modes, ServiceFault,
    ::testing::Values(
        ServiceCase{"refuse", "refuse", -1, 20, false, "ERROR upload log   [ sarvetic_err_log ] error ret code ", 15},
        ServiceCase{"hang", "hang", -1, 20, false, "ERROR upload log   [ sarvetic_err_log ] error ret code ", 35},
        ServiceCase{"garbage", "garbage", -1, 20, false, "ERROR upload log   [ sarvetic_err_log ] error \n", 15},
        ServiceCase{"empty", "empty", -1, 20, false, "ERROR upload log   [ sarvetic_err_log ] error \n", 15, true},
        ServiceCase{"slow", "slow", 1500, 8, true, "no client connect exiting ! #", 25}),
    [](const ::testing::TestParamInfo<ServiceCase>& info) { return std::string(info.param.name); });

}  // namespace

