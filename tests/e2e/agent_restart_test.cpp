// The agent started and stopped many times in a row, as a launcher restarts it: each run must
// come up (Wi-Fi absent or not, address-change monitor running) and end cleanly by itself.
#include <gtest/gtest.h>

#include <string>

#include "support/agentrunner.h"

namespace {

using namespace std::chrono_literals;

TEST(AgentRestart, StartsAndStopsCleanlyTwentyTimesInARow) {
    e2e::FixedNamesLock lock;
    e2e::TempFolder dir("agent_restart.");
    ASSERT_TRUE(dir.ok());
    e2e::Standin service;
    ASSERT_TRUE(service.Start());
    e2e::AgentSetup setup;
    setup.folder = dir.path();
    setup.serviceBase = service.base();
    // Start and stop are what counts here, not the start-up pause: the test build of the agent
    // ends after 3 s instead of 6 (the start-up tests time the released one).
    setup.quickAgent = true;
    setup.Write();

    constexpr int kRuns = 20;
    bool noWifi = false;
    for (int run = 1; run <= kRuns; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        e2e::AgentProcess agent;
        ASSERT_TRUE(agent.Start(setup));
        // No client connects: the agent ends by itself after its first loop turn.
        ASSERT_TRUE(agent.Wait(120s)) << e2e::ReadFile(setup.OutputPath());
        ASSERT_EQ(agent.exitCode(), 0) << e2e::ReadFile(setup.OutputPath());

        const std::string log = e2e::ReadFile(setup.LogPath());
        ASSERT_EQ(e2e::CountOf(log, "no client connect exiting !"), run) << log;
        if (run == 1) noWifi = log.find("ERROR WlanOpenHandle failed with error ") != std::string::npos;
        if (noWifi) {
            // No Wi-Fi: the open fails with its line in every run and nothing else about Wi-Fi
            // appears.
            EXPECT_EQ(e2e::CountOf(log, "ERROR WlanOpenHandle failed with error 1062\n"), run) << log;
            EXPECT_EQ(e2e::CountOf(log, "Wlan"), run) << log;
        }
    }
    // Nothing went wrong on the way out: no terminate, no sanitizer report, no fatal line.
    const std::string output = e2e::ReadFile(setup.OutputPath());
    EXPECT_EQ(output.find("terminate"), std::string::npos) << output;
    EXPECT_EQ(output.find("Sanitizer"), std::string::npos) << output;
    EXPECT_EQ(e2e::ReadFile(setup.LogPath()).find("FATAL"), std::string::npos);
}

}  // namespace
