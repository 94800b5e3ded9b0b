// Statistics end to end: the real agent, the stand-in log service and a real PUSH client. The
// client reports three call delays and stays a few seconds, so the comm-stat sampler runs at
// least once; when it leaves, the agent's last flush uploads the delay statistics record and the
// machine record before the agent ends. (The 60-second timer itself is not waited for.)
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <cstdint>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "DataModel.pb.h"
#include "support/agentrunner.h"
#include "tools/standinservice.h"
#include "trevassel/agentmain.h"
#include "trevassel/machineinfo.h"

namespace {

using namespace std::chrono_literals;

struct Record {
    std::string appId;
    std::vector<std::pair<std::string, std::string>> entries;
    std::string Value(const std::string& key) const {
        for (const auto& e : entries) {
            if (e.first == key) return e.second;
        }
        return "<missing " + key + ">";
    }
};

// Accepted uploads of one log type.
std::vector<Record> UploadsOfType(const standin::Service& service, const std::string& logType) {
    std::vector<Record> out;
    for (const standin::Upload& upload : service.uploads()) {
        DataModel::UpLogRequest request;
        if (!upload.accepted || !request.ParseFromString(upload.body) || request.base().logtype() != logType) continue;
        Record record{request.base().appid(), {}};
        for (const auto& e : request.base().extras()) record.entries.emplace_back(e.key(), e.value());
        out.push_back(std::move(record));
    }
    return out;
}

// A code-5 message of session call-1 with the given delay and package size.
std::string DelayMessage(int delay, int size) {
    const std::vector<std::string> fields = {
        "5",     "e2eCaller", "session_id", "call-1", "rdevice_id", "peer-9", "protocol_type", "udp", "delay",
        std::to_string(delay), "size", std::to_string(size), "device_type", "pc", "extra", "x", "spare",
        std::to_string(CurrentTimeMs()), "18"};
    std::string text;
    for (std::size_t i = 0; i < fields.size(); ++i) text += (i ? e2e::kFieldSeparatorText : "") + fields[i];
    return text;
}

std::vector<std::string> Split(const std::string& text, char by) {
    std::vector<std::string> out;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, by)) out.push_back(part);
    return out;
}

// "max,min,avg" of whole percents in 0..100 with max >= avg >= min.
void ExpectPercentTriple(const std::string& text) {
    const std::vector<std::string> parts = Split(text, ',');
    ASSERT_EQ(parts.size(), 3u) << text;
    std::vector<long> v;
    for (const std::string& p : parts) {
        ASSERT_FALSE(p.empty()) << text;
        ASSERT_EQ(p.find_first_not_of("0123456789"), std::string::npos) << text;
        v.push_back(std::stol(p));
    }
    EXPECT_LE(v[0], 100) << text;
    EXPECT_GE(v[0], v[2]) << text;
    EXPECT_GE(v[2], v[1]) << text;
}

// One agent run with the stand-in service: a client connects, reports delays 100, 300 and 200
// (package sizes 10, 10, 40), stays past the first comm-stat run and leaves; the agent ends.
class StatisticsE2E : public ::testing::Test {
protected:
    void RunAgentWithClient(const nlohmann::json& controlExtra = nlohmann::json::object()) {
        ASSERT_TRUE(m_folder.ok());
        ASSERT_TRUE(m_service.Start());
        e2e::AgentSetup setup;
        setup.folder = m_folder.path();
        setup.serviceBase = m_service.baseUrl();
        setup.controlExtra = controlExtra;
        setup.Write();
        // The machine record goes out under the configured application id.
        nlohmann::json config = nlohmann::json::parse(e2e::ReadFile(m_folder.path() + "/config.json"));
        config["appid"] = "statsE2EApp";
        e2e::WriteFile(m_folder.path() + "/config.json", config.dump());

        e2e::FixedNamesLock fixedNames;
        e2e::ClearBlock(e2e::kPullAddressBlockName);
        m_startedMs = CurrentTimeMs();
        e2e::AgentProcess agent;
        ASSERT_TRUE(agent.Start(setup));
        const std::string address = e2e::WaitForPublishedAddress(30s);
        ASSERT_FALSE(address.empty()) << e2e::ReadFile(setup.OutputPath());
        {
            e2e::PushClient client;
            ASSERT_TRUE(client.Connect(address));
            ASSERT_TRUE(client.Send(DelayMessage(100, 10)));
            ASSERT_TRUE(client.Send(DelayMessage(300, 10)));
            ASSERT_TRUE(client.Send(DelayMessage(200, 40)));
            // The scenario: a client that stays connected past the first comm-stat run, which
            // comes 5 s after the timers are armed (right after the address is published).
            std::this_thread::sleep_for(9s);
        }
        ASSERT_TRUE(agent.Wait(60s)) << "the agent did not end after its client left";
        EXPECT_EQ(agent.exitCode(), 0);
        m_endedMs = CurrentTimeMs();
        m_log = e2e::ReadFile(setup.LogPath());
        EXPECT_EQ(m_log.find("statistic data"), std::string::npos) << m_log;
    }

    // The one delay statistics record of the run, with the exact values of the three reports.
    Record DelayRecord() {
        const std::vector<Record> delays = UploadsOfType(m_service, "sarvetic_sdelay_stat_log");
        EXPECT_EQ(delays.size(), 1u) << m_log;
        if (delays.empty()) return Record();
        const Record& delay = delays[0];
        EXPECT_EQ(delay.appId, "e2eCaller");
        const std::vector<std::string> keys = {"session_id", "device_id", "rdevice_id", "device_type", "protocol_type",
                                               "count", "max_delay_time", "min_delay_time", "avg_delay_time",
                                               "max_package_size", "min_package_size", "avg_package_size", "time"};
        std::vector<std::string> seenKeys;
        for (const auto& e : delay.entries) seenKeys.push_back(e.first);
        EXPECT_EQ(seenKeys, keys);
        const std::map<std::string, std::string> values = {
            {"session_id", "call-1"},   {"rdevice_id", "peer-9"},  {"device_type", "pc"},
            {"protocol_type", "udp"},   {"count", "3"},            {"max_delay_time", "300"},
            {"min_delay_time", "100"},  {"avg_delay_time", "200"}, {"max_package_size", "40"},
            {"min_package_size", "10"}, {"avg_package_size", "20"},
        };
        for (const auto& v : values) EXPECT_EQ(delay.Value(v.first), v.second) << v.first;
        // The stand-in's clock is this machine's, so the server offset is about 0.
        const int64_t time = std::stoll(delay.Value("time"));
        EXPECT_GE(time, m_startedMs - 5000);
        EXPECT_LE(time, m_endedMs + 5000);
        return delay;
    }

    e2e::TempFolder m_folder{"statistics-e2e-"};
    standin::Service m_service;
    int64_t m_startedMs = 0;
    int64_t m_endedMs = 0;
    std::string m_log;
};

TEST_F(StatisticsE2E, LastFlush_uploadsTheDelayStatisticsAndTheMachineRecord) {
    RunAgentWithClient();
    if (HasFatalFailure()) return;
    const Record delay = DelayRecord();

    const std::vector<Record> machine = UploadsOfType(m_service, "sarvetic_comm_stat_log");
    ASSERT_EQ(machine.size(), 1u) << m_log;
    const Record& comm = machine[0];
    EXPECT_EQ(comm.appId, "statsE2EApp");
    std::cout << "comm-stat record: cpu_rate " << comm.Value("cpu_rate") << ", memory_rate "
              << comm.Value("memory_rate") << ", net_info " << comm.Value("net_info") << "\n";
    EXPECT_EQ(comm.Value("device_id"), delay.Value("device_id"));
    ExpectPercentTriple(comm.Value("cpu_rate"));
    ExpectPercentTriple(comm.Value("memory_rate"));
    EXPECT_NE(Split(comm.Value("memory_rate"), ',')[0], "0") << "a machine uses some memory";
    EXPECT_EQ(comm.Value("wifi_count").find_first_not_of("0123456789"), std::string::npos);

    // net_info: every connected hardware interface of this machine, each "4,0,MAC,rx,tx," for a
    // wired one or twelve fields for a wireless one.
    std::vector<NetInterface> rows;
    ASSERT_EQ(QueryIfTable(&rows, true), 0);
    std::set<std::string> expectedMacs;
    for (const NetInterface& row : rows) expectedMacs.insert(row.mac);
    const std::string netInfo = comm.Value("net_info");
    std::vector<std::string> fields = Split(netInfo, ',');
    EXPECT_TRUE(netInfo.empty() || netInfo.back() == ',') << netInfo;
    std::set<std::string> seenMacs;
    for (std::size_t at = 0; at < fields.size();) {
        const std::string count = fields[at];
        ASSERT_TRUE(count == "4" || count == "12") << netInfo;
        const std::size_t n = std::stoul(count);
        ASSERT_LE(at + 1 + n, fields.size()) << netInfo;
        EXPECT_EQ(fields[at + 1], n == 12 ? "1" : "0") << netInfo;
        seenMacs.insert(fields[at + 2]);
        for (std::size_t i : {3, 4}) {
            EXPECT_EQ(fields[at + i].find_first_not_of("0123456789"), std::string::npos) << netInfo;
        }
        at += 1 + n;
    }
    EXPECT_EQ(seenMacs, expectedMacs) << netInfo;
}

// Not collected: no CPU query, sampler or comm-stat timer, so no machine record; the client
// measurements are flushed as before.
TEST_F(StatisticsE2E, CommStatNotCollected_noMachineRecordButTheDelayStatistics) {
    RunAgentWithClient({{"rules", {{{"logtype", "sarvetic_comm_stat_log"}, {"is_collect", 0}}}}});
    if (HasFatalFailure()) return;
    DelayRecord();
    EXPECT_TRUE(UploadsOfType(m_service, "sarvetic_comm_stat_log").empty());
}

}  // namespace
