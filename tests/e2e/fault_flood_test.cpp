// Clients that flood the agent, one before and one during its shutdown, end to end.
//
// The first client floods far beyond the upload queue (queue_size 500) against a service that
// takes 30 ms per upload, and leaves: the agent starts its shutdown with a full upload queue.
// While the agent drains that queue, a second client connects, floods as fast as it can and
// drops its connection without waiting. The agent must not crash, must end with exit code 0,
// and must keep what it accepted: the records it made from the first client's messages are a
// gap-free prefix of them, each delivered or stored exactly once, and every record it set out
// to store is in the store. Messages that reach it once it is stopping are dropped, so none of
// the second client's messages becomes a record.
#include <gtest/gtest.h>

#include <string>

#include "support/agentrunner.h"

namespace {

using namespace std::chrono_literals;

int CountIn(const std::map<std::string, int>& counts, const std::string& key) {
    auto it = counts.find(key);
    return it == counts.end() ? 0 : it->second;
}

TEST(FloodFault, Agent_floodedAcrossItsShutdownKeepsEveryAcceptedRecordAndExitsCleanly) {
    e2e::FixedNamesLock lock;
    e2e::TempFolder dir("fault_flood.");
    ASSERT_TRUE(dir.ok());
    e2e::Standin service;
    ASSERT_TRUE(service.Start());
    ASSERT_TRUE(service.SetMode("slow", 30));
    e2e::AgentSetup setup;
    setup.folder = dir.path();
    setup.serviceBase = service.base();
    setup.Write();
    e2e::ClearBlock(e2e::kPullAddressBlockName);

    e2e::AgentProcess agent;
    ASSERT_TRUE(agent.Start(setup));
    const std::string address = e2e::WaitForPublishedAddress(10s);
    ASSERT_FALSE(address.empty()) << e2e::ReadFile(setup.OutputPath());

    constexpr int kFirst = 5000;
    {
        e2e::PushClient first;
        ASSERT_TRUE(first.Connect(address, 10000));
        for (int i = 0; i < kFirst; ++i) ASSERT_TRUE(first.Send(e2e::MarkerMessage("first-" + std::to_string(i))));
    }  // leaves once its frames are handed over

    // The agent's shutdown has begun once it logs its exit line; it is then draining the
    // upload queue, which takes a while at 30 ms per record.
    ASSERT_TRUE(e2e::WaitFor([&] { return e2e::ReadFile(setup.LogPath()).find("no client connect exiting !") !=
                                          std::string::npos; },
                             20s));
    ASSERT_TRUE(agent.Running()) << "the upload queue was empty before the second client came";
    int secondSent = 0;
    {
        e2e::PushClient second;
        ASSERT_TRUE(second.Connect(address, 0));  // leaves without handing over what is queued
        const auto until = e2e::Clock::now() + 2s;
        for (int i = 0; e2e::Clock::now() < until && i < 200000; ++i) {
            if (second.Send(e2e::MarkerMessage("second-" + std::to_string(i)), /*dontWait=*/true)) ++secondSent;
        }
    }
    const auto left = e2e::Clock::now();
    ASSERT_TRUE(agent.Wait(60s)) << "the agent did not end";
    std::cout << "agent ended " << e2e::SecondsSince(left) << " s after the second client left\n";
    EXPECT_EQ(agent.exitCode(), 0) << e2e::ReadFile(setup.OutputPath());

    bool readable = false;
    const std::map<std::string, int> stored = e2e::StoredMarkers(setup.store, &readable);
    ASSERT_TRUE(readable);
    const std::map<std::string, int> delivered = service.Uploads().accepted;
    int accepted = 0;
    for (int i = 0; i < kFirst; ++i) {
        const std::string m = "first-" + std::to_string(i);
        const int n = CountIn(stored, m) + CountIn(delivered, m);
        EXPECT_LE(n, 1) << m << " kept " << n << " times";
        if (n == 0) break;
        ++accepted;
    }
    int afterGap = 0;
    for (int i = accepted; i < kFirst; ++i) {
        const std::string m = "first-" + std::to_string(i);
        afterGap += CountIn(stored, m) + CountIn(delivered, m);
    }
    EXPECT_EQ(afterGap, 0) << "records kept after first-" << accepted << ", which was lost";
    EXPECT_GT(accepted, 0);
    int secondKept = 0;
    for (const auto& [m, n] : stored) secondKept += m.rfind("second-", 0) == 0 ? n : 0;
    for (const auto& [m, n] : delivered) secondKept += m.rfind("second-", 0) == 0 ? n : 0;
    EXPECT_EQ(secondKept, 0) << "messages that came during the shutdown became records";

    const std::string log = e2e::ReadFile(setup.LogPath());
    // Every record that took the store way (the queue was full, or the pool already gone) is
    // in the store: nothing was dropped on the way by the shutdown.
    EXPECT_EQ(e2e::CountOf(log, "INFO save local sqlite3"), e2e::Total(stored));
    EXPECT_GT(e2e::Total(stored), 0) << "the flood never went beyond the upload queue";
    EXPECT_EQ(log.find("msg  parse error"), std::string::npos);
    EXPECT_EQ(log.find("insert log error"), std::string::npos);
    std::cout << "first client: " << kFirst << " sent, " << accepted << " accepted (" << e2e::Total(delivered)
              << " delivered, " << e2e::Total(stored) << " stored); second client: " << secondSent
              << " sent during the shutdown, none kept\n";
}

}  // namespace
