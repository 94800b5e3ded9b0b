// Local mode end to end: the agent takes its control settings from the file named by
// "local_config" and never asks the control service, asks the time service once at start, and
// stamps every record with the client's time shifted by server time minus local time.
//
// The stand-in's clock runs a day ahead of this machine's, so a shifted time stamp cannot be
// mistaken for an unshifted one.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/agentrunner.h"

namespace {

using namespace std::chrono_literals;

const long long kServerAheadMs = 86400000;
const std::string kTime = "1700000000000";

// A code "5" message with the given delay, carrying marker=<marker>.
std::string DelayMessage(const std::string& delay, const std::string& marker) {
    return e2e::ClientMessage({"5", "e2eApp", "session_id", "s1", "rdevice_id", "r1", "protocol_type", "udp", "delay",
                               delay, "package_size", "1200", "device_type", "pc", "marker", marker, "spare", kTime});
}

std::string CodeMessage(const std::string& code, const std::string& marker) {
    return e2e::ClientMessage({code, "e2eApp", "marker", marker, "spare", kTime});
}

// The record's "time" minus the client's time stamp: the offset the agent applied.
long long AppliedOffset(const DataModel::UpLogRequest& request) {
    return std::atoll(e2e::EntryOf(request, "time").c_str()) - std::atoll(kTime.c_str());
}

// The offset is server time minus local time, measured once: within a minute of the day the
// stand-in's clock is ahead by, however slow the machine.
void ExpectShiftedByServerClock(const DataModel::UpLogRequest& request) {
    EXPECT_LT(std::llabs(AppliedOffset(request) - kServerAheadMs), 60000) << e2e::EntryOf(request, "time");
}

// Markers of the uploads that carry one (the records of client messages), in arrival order.
std::vector<std::string> UploadedMarkers(e2e::Standin& service, std::vector<e2e::Standin::Record>* records = nullptr) {
    std::vector<std::string> markers;
    for (auto& r : service.Records()) {
        const std::string marker = e2e::EntryOf(r.request, "marker");
        if (marker.empty()) continue;
        markers.push_back(marker);
        if (records != nullptr) records->push_back(std::move(r));
    }
    return markers;
}

struct LocalRun {
    e2e::TempFolder dir{"local_mode."};
    e2e::Standin service;
    e2e::AgentSetup setup;
    e2e::AgentProcess agent;
    e2e::PushClient client;

    // Starts the stand-in (a day ahead), writes the agent's files with `controlExtra` in the
    // local control file, starts the agent and connects a client to it.
    void Start(const nlohmann::json& controlExtra) {
        ASSERT_TRUE(dir.ok());
        ASSERT_TRUE(service.Start("--time-offset-ms " + std::to_string(kServerAheadMs)));
        setup.folder = dir.path();
        setup.serviceBase = service.base();
        setup.controlExtra = controlExtra;
        setup.Write();
        e2e::ClearBlock(e2e::kPullAddressBlockName);
    }
    void StartAgentAndConnect() {
        ASSERT_TRUE(agent.Start(setup));
        const std::string address = e2e::WaitForPublishedAddress(10s);
        ASSERT_FALSE(address.empty()) << e2e::ReadFile(setup.OutputPath());
        ASSERT_TRUE(client.Connect(address));
    }
    // The client leaves; the agent must end by itself with exit code 0.
    void Finish() {
        client.Close();
        ASSERT_TRUE(agent.Wait(30s)) << "the agent did not end after its client left";
        EXPECT_EQ(agent.exitCode(), 0);
    }
};

TEST(LocalMode, RulesOfTheFileApplyTimeIsShiftedAndTheControlServiceIsNeverAsked) {
    e2e::FixedNamesLock lock;
    LocalRun run;
    // The file lowers the delay threshold and governs three types: code "2" is not collected,
    // error records are kept in the store (no send window), crash records are neither sent nor
    // stored.
    run.Start({{"delay", 100},
               {"rules",
                {{{"logtype", "2"}, {"is_collect", 0}},
                 {{"logtype", "sarvetic_err_log"}, {"send_time", nlohmann::json::array()}},
                 {{"logtype", "sarvetic_crash_log"}, {"storage", 0}, {"send_time", nlohmann::json::array()}}}}});
    ASSERT_NO_FATAL_FAILURE(run.StartAgentAndConnect());

    // A delay of 300 makes a record only under the file's threshold of 100.
    ASSERT_TRUE(run.client.Send(DelayMessage("300", "probe")));
    ASSERT_TRUE(e2e::WaitFor([&] { return !UploadedMarkers(run.service).empty(); }, 30s))
        << "no record under the file's delay threshold";
    // By now the send windows were applied (right after start-up, before any upload).
    for (const std::string code : {"2", "3", "4"}) ASSERT_TRUE(run.client.Send(CodeMessage(code, "m" + code)));
    ASSERT_TRUE(run.client.Send(DelayMessage("300", "last")));

    // One listener and one upload worker: once "last" is uploaded, the three before it were
    // dealt with.
    std::vector<e2e::Standin::Record> records;
    ASSERT_TRUE(e2e::WaitFor(
        [&] {
            records.clear();
            const auto markers = UploadedMarkers(run.service, &records);
            return !markers.empty() && markers.back() == "last";
        },
        30s));
    ASSERT_NO_FATAL_FAILURE(run.Finish());

    records.clear();
    EXPECT_EQ(UploadedMarkers(run.service, &records), (std::vector<std::string>{"probe", "last"}));
    for (const auto& r : records) {
        EXPECT_EQ(r.request.base().logtype(), "sarvetic_sdelay_log");
        ExpectShiftedByServerClock(r.request);
    }
    // The error record waits in the store, shifted like the uploaded ones; the crash record is
    // gone, the code "2" message never made one.
    const auto stored = e2e::StoredRecords(run.setup.store);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].first, "sarvetic_err_log");
    EXPECT_EQ(e2e::EntryOf(stored[0].second, "marker"), "m3");
    ExpectShiftedByServerClock(stored[0].second);

    // Every loop turn retries the pull while no control is loaded; the agent ran at least
    // one turn (the one that found no client), and none of them asked the service.
    const e2e::Standin::Received received = run.service.Uploads();
    ASSERT_TRUE(received.ok);
    EXPECT_EQ(received.controlRequests, 0);
    const std::string log = e2e::ReadFile(run.setup.LogPath());
    EXPECT_EQ(log.find("control post info"), std::string::npos) << log;
}

TEST(LocalMode, MissingControlFileAppliesDefaultsAndStillNeverAsksTheControlService) {
    e2e::FixedNamesLock lock;
    LocalRun run;
    run.Start(nlohmann::json::object());
    std::filesystem::remove(run.setup.folder + "/control.json");
    ASSERT_NO_FATAL_FAILURE(run.StartAgentAndConnect());

    // Defaults: the log and time addresses come from biz_url, which is the stand-in.
    ASSERT_TRUE(run.client.Send(CodeMessage("2", "m2")));
    std::vector<e2e::Standin::Record> records;
    ASSERT_TRUE(e2e::WaitFor([&] { return !UploadedMarkers(run.service, &records).empty(); }, 30s));
    ASSERT_NO_FATAL_FAILURE(run.Finish());

    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].request.base().logtype(), "sarvetic_essential_log");
    ExpectShiftedByServerClock(records[0].request);
    EXPECT_EQ(run.service.Uploads().controlRequests, 0);
    const std::string out = e2e::ReadFile(run.setup.OutputPath());
    EXPECT_NE(out.find(" open file :" + run.setup.folder + "/control.json\n"), std::string::npos) << out;
}

}  // namespace
