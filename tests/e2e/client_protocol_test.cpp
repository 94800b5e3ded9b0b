// Every message type a client program can send, through the real agent to the stand-in log
// service: which uploads each one turns into (log type, application id, entries in order),
// which ones it must not turn into any upload at all, and the statistics records that the
// measurements of codes "5", "6" and "9" add up to in the agent's last flush.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "support/agentrunner.h"

namespace {

using namespace std::chrono_literals;

const std::string kTime = "1700000000000";
// Stands for "time" (the client's time stamp plus the server offset) and for values that depend
// on the machine.
const std::string kAnyTime = "<time>";
const std::string kAny = "<any>";

using Entries = std::vector<std::pair<std::string, std::string>>;

struct Expected {
    std::string type;
    std::string app;
    Entries entries;
};

// A delay (code "5") or loss (code "6") message in the field layout clients use: the value
// sits in field 9 and the device type in field count - 6.
std::vector<std::string> MeasureFields(const std::string& code, const std::string& app, const std::string& value,
                                       const std::string& marker) {
    return {code, app, "session_id", "s1", "rdevice_id", "r1", code == "5" ? "protocol_type" : "source_type", "udp",
            code == "5" ? "delay" : "loss", value, "package_size", "1200", "device_type", "pc", "marker", marker,
            "spare", kTime};
}

Entries MeasureEntries(const std::string& code, const std::string& value, const std::string& marker) {
    return {{"session_id", "s1"}, {"rdevice_id", "r1"}, {code == "5" ? "protocol_type" : "source_type", "udp"},
            {code == "5" ? "delay" : "loss", value}, {"package_size", "1200"}, {"device_type", "pc"},
            {"marker", marker}, {"time", kAnyTime}, {"device_id", kAny}};
}

bool IsStatisticsType(const std::string& type) {
    return type.size() > 9 && type.compare(type.size() - 9, 9, "_stat_log") == 0;
}

long long NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

TEST(ClientProtocol, EachMessageTypeBecomesItsUploadOrNone) {
    e2e::FixedNamesLock lock;
    e2e::TempFolder dir("client_protocol.");
    ASSERT_TRUE(dir.ok());
    e2e::Standin service;
    ASSERT_TRUE(service.Start());
    e2e::AgentSetup setup;
    setup.folder = dir.path();
    setup.serviceBase = service.base();
    setup.Write();
    e2e::ClearBlock(e2e::kPullAddressBlockName);

    e2e::AgentProcess agent;
    ASSERT_TRUE(agent.Start(setup));
    const std::string address = e2e::WaitForPublishedAddress(10s);
    ASSERT_FALSE(address.empty()) << e2e::ReadFile(setup.OutputPath());
    e2e::PushClient client;
    ASSERT_TRUE(client.Connect(address));

    // Sent in this order; uploads keep the order of their messages (one listener, one upload
    // worker). The thresholds are the defaults: delay 500, loss 10.0.
    const std::vector<std::vector<std::string>> messages = {
        {"1", "appBase", "k", "v", "spare", kTime},
        {"2", "appEss", "level", "high", "spare", kTime},
        // Even count: field count - 3 serves as the value of the last pair.
        {"3", "appErr", "a", "1", "b", "2", kTime},
        {"4", "appCrash", "reason", "segv", "spare", kTime},
        MeasureFields("5", "appDelay", "600", "d600"),
        MeasureFields("5", "appDelay", "499", "d499"),
        MeasureFields("5", "appDelay", "500", "d500"),
        MeasureFields("6", "appLoss", "10.0", "l10.0"),
        MeasureFields("6", "appLoss", "9.99", "l9.99"),
        MeasureFields("6", "appLoss", "10", "l10"),
        // Too short for a measurement: nothing, also no statistics.
        {"5", "appDelay", "delay", "900", "spare", kTime},
        {"7", "appQuiet", "marker", "m7", "spare", kTime},
        {"8", "appQuiet", "marker", "m8", "spare", kTime},
        {"9", "appPerf", "session_id", "s1", "method_name", "login", "time", "35", "device_type", "pc", "marker",
         "m9", "spare", kTime},
        {"100", "appCfg", "appname", "appCfg", "config", R"([{"filePrefix":"app","path":"/tmp","rowNum":10}])"},
        // Codes are whole texts: none of these is code "1" or any other.
        {"x", "appQuiet", "marker", "mx", "spare", kTime},
        {"01", "appQuiet", "marker", "m01", "spare", kTime},
        {"A", "appQuiet", "marker", "mA", "spare", kTime},
        {"101", "appQuiet", "marker", "m101", "spare", kTime},
    };
    for (const auto& fields : messages) ASSERT_TRUE(client.Send(e2e::ClientMessage(fields)));
    // A count that does not match is rejected; empty fields vanish, so a message with an empty
    // value is one of those.
    ASSERT_TRUE(client.Send(e2e::ClientMessage({"2", "appBad", "marker", "bad", "spare", kTime}) + "0"));
    ASSERT_TRUE(client.Send(e2e::ClientMessage({"2", "appBad", "marker", "", "spare", kTime})));
    // Separators: any of the three bytes, or a run of them, separates like the whole sequence.
    ASSERT_TRUE(client.Send("2\x03" "appSep\x02\x03\x04\x02\x03\x04" "marker\x04" "sep\x02" "spare\x03" + kTime + "\x03" "6"));
    ASSERT_TRUE(client.Send(e2e::ClientMessage({"2", "appEnd", "marker", "end", "spare", kTime})));

    const std::vector<Expected> expected = {
        {"sarvetic_base_log",
         "appBase",
         {{"k", "v"}, {"time", kAnyTime}, {"win_version", kAny}, {"cpu_model", kAny}, {"pc_account", kAny},
          {"memory_size", kAny}, {"hard_disk_size", kAny}, {"cpu_core", kAny}, {"ip", kAny}, {"device_id", kAny},
          {"mac_id", kAny}, {"network_type", kAny}}},
        {"sarvetic_essential_log", "appEss", {{"level", "high"}, {"time", kAnyTime}, {"device_id", kAny}}},
        {"sarvetic_err_log", "appErr", {{"a", "1"}, {"b", "2"}, {"time", kAnyTime}, {"device_id", kAny}}},
        {"sarvetic_crash_log", "appCrash", {{"reason", "segv"}, {"time", kAnyTime}, {"device_id", kAny}}},
        {"sarvetic_sdelay_log", "appDelay", MeasureEntries("5", "600", "d600")},
        {"sarvetic_sdelay_log", "appDelay", MeasureEntries("5", "500", "d500")},
        {"sarvetic_sloss_log", "appLoss", MeasureEntries("6", "10.0", "l10.0")},
        {"sarvetic_sloss_log", "appLoss", MeasureEntries("6", "10", "l10")},
        {"sarvetic_essential_log", "appSep", {{"marker", "sep"}, {"time", kAnyTime}, {"device_id", kAny}}},
        {"sarvetic_essential_log", "appEnd", {{"marker", "end"}, {"time", kAnyTime}, {"device_id", kAny}}},
    };

    // The records of the messages; the statistics records go their own way (every 60 s and
    // at exit) and are not part of this order.
    std::vector<e2e::Standin::Record> records;
    auto messageRecords = [&] {
        records.clear();
        for (auto& r : service.Records()) {
            if (!IsStatisticsType(r.request.base().logtype())) records.push_back(std::move(r));
        }
        return records;
    };
    ASSERT_TRUE(e2e::WaitFor(
        [&] {
            messageRecords();
            for (const auto& r : records) {
                if (e2e::EntryOf(r.request, "marker") == "end") return true;
            }
            return false;
        },
        30s))
        << records.size() << " uploads, none of the last message";

    client.Close();
    ASSERT_TRUE(agent.Wait(30s)) << "the agent did not end after its client left";
    EXPECT_EQ(agent.exitCode(), 0);
    messageRecords();

    std::string arrived;
    for (const auto& r : records) {
        arrived += r.request.base().logtype() + " " + r.request.base().appid() + " " +
                   e2e::EntryOf(r.request, "marker") + "\n";
    }
    ASSERT_EQ(records.size(), expected.size()) << "arrived:\n" << arrived;
    const std::string deviceId = e2e::EntryOf(records[0].request, "device_id");
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const Expected& want = expected[i];
        const auto& got = records[i];
        SCOPED_TRACE("upload " + std::to_string(i) + ": " + want.type + " of " + want.app);
        ASSERT_TRUE(got.decoded);
        EXPECT_TRUE(got.accepted);
        EXPECT_EQ(got.contentType, "application/protobuf");
        EXPECT_EQ(got.request.base().logtype(), want.type);
        EXPECT_EQ(got.request.base().appid(), want.app);
        const auto& extras = got.request.base().extras();
        ASSERT_EQ(static_cast<std::size_t>(extras.size()), want.entries.size());
        for (int e = 0; e < extras.size(); ++e) {
            const auto& [key, value] = want.entries[static_cast<std::size_t>(e)];
            EXPECT_EQ(extras[e].key(), key) << "entry " << e;
            if (value == kAnyTime) {
                // The client's time stamp plus the offset of the stand-in's clock, which is this
                // machine's clock: a few milliseconds at most.
                EXPECT_LT(std::llabs(std::atoll(extras[e].value().c_str()) - std::atoll(kTime.c_str())), 60000)
                    << extras[e].value();
            } else if (key == "device_id") {
                EXPECT_EQ(extras[e].value(), deviceId) << "every record carries the same device id";
            } else if (value != kAny) {
                EXPECT_EQ(extras[e].value(), value) << "entry " << key;
            }
        }
    }
    // The system-information record's facts of this machine.
    const DataModel::UpLogRequest& base = records[0].request;
    EXPECT_EQ(e2e::EntryOf(base, "cpu_core"), std::to_string(sysconf(_SC_NPROCESSORS_ONLN)));
    EXPECT_NE(e2e::EntryOf(base, "pc_account"), "");
    EXPECT_EQ(e2e::CountOf(e2e::EntryOf(base, "mac_id"), ","), e2e::CountOf(e2e::EntryOf(base, "network_type"), ","));

    const std::string log = e2e::ReadFile(setup.LogPath());
    EXPECT_EQ(e2e::CountOf(log, "ERROR msg  parse error !!\n"), 2) << log;
    // Nothing was kept back: every record went out at once.
    EXPECT_TRUE(e2e::StoredRecords(setup.store).empty());

    // The last flush at exit: one record per measured key, in the order delay, loss, method
    // time, each stamped with the agent's clock (plus the offset, a few milliseconds here).
    // Maximum, minimum and average of the three delays 600, 499 and 500; the losses 10.0, 9.99
    // and 10 in whole units, truncated.
    const std::vector<Expected> statistics = {
        {"sarvetic_sdelay_stat_log",
         "appDelay",
         {{"session_id", "s1"}, {"device_id", kAny}, {"rdevice_id", "r1"}, {"device_type", "pc"},
          {"protocol_type", "udp"}, {"count", "3"}, {"max_delay_time", "600"}, {"min_delay_time", "499"},
          {"avg_delay_time", "533"}, {"max_package_size", "1200"}, {"min_package_size", "1200"},
          {"avg_package_size", "1200"}, {"time", kAnyTime}}},
        {"sarvetic_sloss_stat_log",
         "appLoss",
         {{"session_id", "s1"}, {"device_id", kAny}, {"rdevice_id", "r1"}, {"source_type", "udp"},
          {"device_type", "pc"}, {"count", "3"}, {"max_packet_loss", "10"}, {"min_packet_loss", "9"},
          {"avg_packet_loss", "9"}, {"time", kAnyTime}}},
        {"sarvetic_performance_stat_log",
         "appPerf",
         {{"session_id", "s1"}, {"device_id", kAny}, {"method_nmae", "login"}, {"device_type", "pc"},
          {"count", "1"}, {"max_time", "35"}, {"min_time", "35"}, {"avg_time", "35"}, {"time", kAnyTime}}},
    };
    std::vector<e2e::Standin::Record> flushed;
    for (auto& r : service.Records()) {
        const std::string type = r.request.base().logtype();
        // The machine record (type "sarvetic_comm_stat_log") depends on the sampler's timing.
        if (IsStatisticsType(type) && type != "sarvetic_comm_stat_log") flushed.push_back(std::move(r));
    }
    ASSERT_EQ(flushed.size(), statistics.size());
    const long long now = NowMs();
    for (std::size_t i = 0; i < statistics.size(); ++i) {
        const Expected& want = statistics[i];
        const auto& got = flushed[i].request;
        SCOPED_TRACE("statistics record " + std::to_string(i) + ": " + want.type);
        EXPECT_TRUE(flushed[i].accepted);
        EXPECT_EQ(got.base().logtype(), want.type);
        EXPECT_EQ(got.base().appid(), want.app);
        ASSERT_EQ(static_cast<std::size_t>(got.base().extras().size()), want.entries.size());
        for (int e = 0; e < got.base().extras().size(); ++e) {
            const auto& entry = got.base().extras(e);
            const auto& [key, value] = want.entries[static_cast<std::size_t>(e)];
            EXPECT_EQ(entry.key(), key) << "entry " << e;
            if (value == kAnyTime) {
                EXPECT_LT(std::llabs(std::atoll(entry.value().c_str()) - now), 600000) << entry.value();
            } else if (key == "device_id") {
                EXPECT_EQ(entry.value(), deviceId);
            } else {
                EXPECT_EQ(entry.value(), value) << "entry " << key;
            }
        }
    }
}

}  // namespace
