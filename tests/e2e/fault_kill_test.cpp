// The agent killed with SIGKILL in the middle of uploads, then started again.
//
// What can be claimed. The agent keeps a record either in its in-memory upload queue or, once
// an upload failed or was not allowed, as a committed row of its store. A record counts as
// accepted once it is durable: delivered (the service answered success) or committed to the
// store. For those:
//  - a kill loses none of them: each is delivered already or still stored afterwards, and a
//    restarted agent delivers every stored one and removes it from the store;
//  - each is delivered exactly once, except a row whose re-upload was answered but whose
//    deletion (done once per batch of 20, after the batch) had not run at the kill: that row
//    is delivered once more after the restart. So only rows delivered before the kill and
//    still stored at it can be delivered twice, and never more than once per run.
// Records still waiting in the in-memory queue at the kill are gone with the process; the test
// puts some there on purpose and reports how many.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "support/agentrunner.h"

namespace {

using namespace std::chrono_literals;

int CountIn(const std::map<std::string, int>& counts, const std::string& key) {
    auto it = counts.find(key);
    return it == counts.end() ? 0 : it->second;
}

int CountWithPrefix(const std::map<std::string, int>& counts, const std::string& prefix) {
    int n = 0;
    for (const auto& [marker, count] : counts) n += marker.rfind(prefix, 0) == 0 ? count : 0;
    return n;
}

TEST(KillFault, Agent_killedMidUploadLosesNoAcceptedRecordAndResendsOnlyTheUndeletedBatch) {
    e2e::FixedNamesLock lock;
    e2e::TempFolder dir("fault_kill.");
    ASSERT_TRUE(dir.ok());
    e2e::Standin service;
    ASSERT_TRUE(service.Start("--mode refuse"));
    e2e::AgentSetup setup;
    setup.folder = dir.path();
    setup.serviceBase = service.base();
    setup.Write();
    e2e::ClearBlock(e2e::kPullAddressBlockName);

    e2e::AgentProcess first;
    ASSERT_TRUE(first.Start(setup));
    const std::string address = e2e::WaitForPublishedAddress(10s);
    ASSERT_FALSE(address.empty()) << e2e::ReadFile(setup.OutputPath());
    // One client for both runs: ZeroMQ reconnects it to the restarted agent, which binds the
    // address it published before.
    e2e::PushClient client;
    ASSERT_TRUE(client.Connect(address));

    // The service is down: every record goes to the store.
    constexpr int kStored = 20;
    std::vector<std::string> storedMarkers;
    for (int i = 0; i < kStored; ++i) {
        storedMarkers.push_back("stored-" + std::to_string(i));
        ASSERT_TRUE(client.Send(e2e::MarkerMessage(storedMarkers.back())));
    }
    ASSERT_TRUE(e2e::WaitFor([&] { return e2e::Total(e2e::StoredMarkers(setup.store)) == kStored; }, 30s))
        << e2e::Total(e2e::StoredMarkers(setup.store)) << " of " << kStored << " stored";

    // The service comes back, slowly: the re-upload (every 20 s) works through the batch one
    // row a second. Once a few rows went out, live records join and the upload worker is busy
    // with them too.
    ASSERT_TRUE(service.SetMode("slow", 1000));
    ASSERT_TRUE(e2e::WaitFor([&] { return CountWithPrefix(service.Uploads().accepted, "stored-") >= 3; }, 45s))
        << "no re-upload started";
    constexpr int kLive = 5;
    for (int i = 0; i < kLive; ++i) ASSERT_TRUE(client.Send(e2e::MarkerMessage("live-" + std::to_string(i))));
    ASSERT_TRUE(e2e::WaitFor([&] { return CountWithPrefix(service.Uploads().accepted, "live-") >= 1; }, 15s));

    ASSERT_TRUE(first.Kill());
    EXPECT_EQ(first.exitCode(), 128 + 9);
    // Requests the service was still answering finish (the slow answer takes 1 s).
    std::map<std::string, int> deliveredAtKill;
    int stable = 0;
    ASSERT_TRUE(e2e::WaitFor(
        [&] {
            const auto now = service.Uploads().accepted;
            stable = now == deliveredAtKill ? stable + 1 : 0;
            deliveredAtKill = now;
            return stable >= 30;  // unchanged for 1.5 s
        },
        20s));
    bool readable = false;
    const std::map<std::string, int> storedAtKill = e2e::StoredMarkers(setup.store, &readable);
    ASSERT_TRUE(readable) << "the store is damaged after the kill";

    std::set<std::string> duplicatesExpected;
    for (const std::string& m : storedMarkers) {
        EXPECT_LE(CountIn(storedAtKill, m), 1) << m << " stored twice";
        EXPECT_LE(CountIn(deliveredAtKill, m), 1) << m << " delivered twice in one run";
        EXPECT_GE(CountIn(storedAtKill, m) + CountIn(deliveredAtKill, m), 1) << m << " lost by the kill";
        if (CountIn(storedAtKill, m) && CountIn(deliveredAtKill, m)) duplicatesExpected.insert(m);
    }
    EXPECT_LE(duplicatesExpected.size(), 20u) << "more than one batch re-sent";
    int liveLost = 0;
    for (int i = 0; i < kLive; ++i) {
        const std::string m = "live-" + std::to_string(i);
        EXPECT_LE(CountIn(storedAtKill, m) + CountIn(deliveredAtKill, m), 1) << m;
        liveLost += CountIn(storedAtKill, m) + CountIn(deliveredAtKill, m) == 0 ? 1 : 0;
    }

    // The restart: the service works again; the client is still there.
    ASSERT_TRUE(service.SetMode("ok"));
    e2e::AgentProcess second;
    ASSERT_TRUE(second.Start(setup));
    std::map<std::string, int> delivered;
    EXPECT_TRUE(e2e::WaitFor(
        [&] {
            delivered = service.Uploads().accepted;
            for (const auto& [m, n] : storedAtKill) {
                if (CountIn(delivered, m) < CountIn(deliveredAtKill, m) + 1) return false;
            }
            return e2e::StoredMarkers(setup.store).empty();
        },
        60s))
        << e2e::Total(e2e::StoredMarkers(setup.store)) << " rows still stored after the restart";
    client.Close();
    ASSERT_TRUE(second.Wait(30s)) << "the restarted agent did not end";
    EXPECT_EQ(second.exitCode(), 0);

    delivered = service.Uploads().accepted;
    EXPECT_TRUE(e2e::StoredMarkers(setup.store).empty());
    std::set<std::string> all(storedMarkers.begin(), storedMarkers.end());
    for (int i = 0; i < kLive; ++i) all.insert("live-" + std::to_string(i));
    for (const std::string& m : all) {
        const int afterRestart = CountIn(delivered, m) - CountIn(deliveredAtKill, m);
        // Everything stored at the kill goes out exactly once after it; nothing else does.
        EXPECT_EQ(afterRestart, CountIn(storedAtKill, m)) << m;
    }
    for (const std::string& m : storedMarkers) {
        EXPECT_EQ(CountIn(delivered, m), duplicatesExpected.count(m) ? 2 : 1) << m;
    }
    const std::string log = e2e::ReadFile(setup.LogPath());
    EXPECT_NE(log.find("INFO restar sucess : " + address), std::string::npos) << "the restart did not rebind";
    std::cout << "at the kill: " << e2e::Total(storedAtKill) << " stored, " << e2e::Total(deliveredAtKill)
              << " delivered; delivered twice (answered, not yet deleted): " << duplicatesExpected.size()
              << "; live records lost from the in-memory queue: " << liveLost << " of " << kLive << "\n";
}

}  // namespace
