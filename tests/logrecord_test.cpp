// Log records: entries and their order as Parse builds them, the time stamp with the server
// offset, the machine facts of the system-information record, and the wire encoding.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "DataModel.pb.h"
#include "support/logwire.h"
#include "trevassel/agentstate.h"
#include "trevassel/logrecord.h"
#include "trevassel/machineinfo.h"

namespace {

using ::testing::ElementsAreArray;
using testutil::Decode;
using testutil::Entries;
using testutil::EntriesOf;

class OffsetGuard {
public:
    explicit OffsetGuard(int64_t offset) : m_saved(g_serverTimeOffset.load()) { g_serverTimeOffset = offset; }
    ~OffsetGuard() { g_serverTimeOffset = m_saved; }

private:
    int64_t m_saved;
};

class LogRecordTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_savedInfo = g_machineInfo;
        g_machineInfo.device_id = "AA-BB-CC-DD-EE-01";
    }
    void TearDown() override { g_machineInfo = m_savedInfo; }

    MachineInfo m_savedInfo;
};

struct ParseCase {
    const char* name;
    std::vector<std::string> fields;
    int64_t offset;
    Entries expected;  // before "device_id"
};

TEST_F(LogRecordTest, GeneralLogParse_buildsPairsTimeAndDeviceIdInOrder) {
    const std::string max = std::to_string(std::numeric_limits<int64_t>::max());
    const std::string min = std::to_string(std::numeric_limits<int64_t>::min());
    const std::vector<ParseCase> cases = {
        {"odd count skips the spare field", {"3", "app", "level", "high", "spare", "500", "6"}, 250,
         {{"level", "high"}, {"time", "750"}}},
        {"even count takes field count-3 as the last value", {"2", "app", "a", "1", "b", "2", "500", "7"}, 0,
         {{"a", "1"}, {"b", "2"}, {"time", "500"}}},
        {"five fields give no pair", {"2", "app", "spare", "500", "4"}, 0, {{"time", "500"}}},
        {"three fields read the time from the application id", {"2", "app", "2"}, 7, {{"time", "7"}}},
        {"time without digits is the offset alone", {"2", "app", "k", "v", "x", "abc", "6"}, -30,
         {{"k", "v"}, {"time", "-30"}}},
        {"leading blank, digits, then letters", {"2", "app", " 42xyz", "3"}, 8, {{"time", "50"}}},
        {"negative time", {"2", "app", "-5", "3"}, 0, {{"time", "-5"}}},
        {"twenty nines saturate", {"2", "app", "99999999999999999999", "3"}, 0, {{"time", max}}},
        {"offset on the upper limit saturates", {"2", "app", max, "3"}, 1000, {{"time", max}}},
        {"offset on the lower limit saturates", {"2", "app", min, "3"}, -1000, {{"time", min}}},
        {"client time and device_id pairs stay beside the added ones",
         {"2", "app", "time", "1", "device_id", "mine", "spare", "100", "8"}, 0,
         {{"time", "1"}, {"device_id", "mine"}, {"time", "100"}}},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.name);
        OffsetGuard offset(c.offset);
        vantrel::GeneralLog record("app", "sarvetic_err_log");
        record.Parse(c.fields);
        Entries expected = c.expected;
        expected.emplace_back("device_id", "AA-BB-CC-DD-EE-01");
        const DataModel::UpLogRequest request = Decode(record);
        EXPECT_EQ(request.base().appid(), "app");
        EXPECT_EQ(request.base().logtype(), "sarvetic_err_log");
        EXPECT_THAT(EntriesOf(request), ElementsAreArray(expected));
    }
}

TEST_F(LogRecordTest, SerializeToArray_recordWithoutEntriesDecodesToItsBase) {
    vantrel::GeneralLog record("myApp", "sarvetic_essential_log");
    void* buffer = nullptr;
    int length = 0;
    ASSERT_TRUE(record.SerializeToArray(&buffer, &length));
    std::unique_ptr<unsigned char[]> owned(static_cast<unsigned char*>(buffer));
    EXPECT_GT(length, 0);
    DataModel::UpLogRequest request;
    ASSERT_TRUE(request.ParseFromArray(buffer, length));
    EXPECT_EQ(request.base().appid(), "myApp");
    EXPECT_EQ(request.base().logtype(), "sarvetic_essential_log");
    EXPECT_EQ(request.base().extras_size(), 0);
    // Both serializations give the same bytes.
    EXPECT_EQ(record.SerializeToString(), std::string(static_cast<char*>(buffer), static_cast<size_t>(length)));
}

TEST_F(LogRecordTest, StatisticLog_parseAddsNothingAndBuildersAppendInOrder) {
    std::shared_ptr<Log> record = std::make_shared<vantrel::StatisticLog>("app", "sarvetic_sdelay_stat_log");
    record->Parse({"2", "app", "k", "v", "1", "5"});
    auto* stat = static_cast<vantrel::StatisticLog*>(record.get());
    stat->AddEntry("session_id", "s1");
    stat->AddEntry("count", "");
    EXPECT_THAT(EntriesOf(Decode(*record)), ElementsAreArray(Entries{{"session_id", "s1"}, {"count", ""}}));
    EXPECT_EQ(record->m_logType, "sarvetic_sdelay_stat_log");
    EXPECT_EQ(record->m_appId, "app");
}

// Interfaces the system-information record reports, given through the machine-facts source.
class BaseLogTest : public LogRecordTest {
protected:
    void SetUp() override {
        LogRecordTest::SetUp();
        g_machineInfo.win_version = "unknown";
        g_machineInfo.cpu_model = " Brand CPU";
        g_machineInfo.pc_account = "user";
        g_machineInfo.memory_size = "16 GB";
        g_machineInfo.hard_disk_size = "100,50";
        g_machineInfo.cpu_core = "8";
    }
    void TearDown() override {
        SetMachineFactsSource(SystemMachineFactsSource());
        LogRecordTest::TearDown();
    }

    void UseInterfaces(std::vector<platform::IfTableRow> rows, std::vector<platform::AdapterEntry> adapters) {
        MachineFactsSource source = SystemMachineFactsSource();
        source.ifTable = [rows](std::vector<platform::IfTableRow>* out) {
            *out = rows;
            return true;
        };
        source.adapters = [adapters](std::vector<platform::AdapterEntry>* out) {
            *out = adapters;
            return true;
        };
        SetMachineFactsSource(source);
    }

    static platform::IfTableRow Row(const std::string& name, uint8_t last, bool wireless) {
        platform::IfTableRow row;
        row.name = name;
        row.mac = {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, last};
        row.hardware = true;
        row.wireless = wireless;
        return row;
    }
    static platform::AdapterEntry Adapter(const std::string& name, uint8_t last, bool wireless, const std::string& ip) {
        platform::AdapterEntry adapter;
        adapter.name = name;
        adapter.mac = {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, last};
        adapter.wireless = wireless;
        adapter.ipv4 = {ip};
        return adapter;
    }
};

TEST_F(BaseLogTest, Parse_addsMachineFactsAndInterfaceListsAfterTime) {
    UseInterfaces({Row("wlan0", 0x01, true), Row("eth0", 0x02, false)},
                  {Adapter("wlan0", 0x01, true, "192.168.1.5"), Adapter("eth0", 0x02, false, "10.0.0.7")});
    OffsetGuard offset(0);
    vantrel::BaseLog record("app", "sarvetic_base_log");
    record.Parse({"1", "app", "ver", "3.1", "spare", "1000", "6"});
    EXPECT_THAT(EntriesOf(Decode(record)), ElementsAreArray(Entries{
                                               {"ver", "3.1"},
                                               {"time", "1000"},
                                               {"win_version", "unknown"},
                                               {"cpu_model", " Brand CPU"},
                                               {"pc_account", "user"},
                                               {"memory_size", "16 GB"},
                                               {"hard_disk_size", "100,50"},
                                               {"cpu_core", "8"},
                                               {"ip", "192.168.1.5,10.0.0.7,"},
                                               {"device_id", "AA-BB-CC-DD-EE-01"},
                                               {"mac_id", "AA-BB-CC-DD-EE-01,AA-BB-CC-DD-EE-02,"},
                                               {"network_type", "1,0,"},
                                           }));
}

TEST_F(BaseLogTest, Parse_withoutInterfacesStillCarriesEmptyLists) {
    UseInterfaces({}, {});
    g_machineInfo.device_id.clear();
    vantrel::BaseLog record("app", "sarvetic_base_log");
    record.Parse({"1", "app", "5", "3"});
    const Entries entries = EntriesOf(Decode(record));
    ASSERT_EQ(entries.size(), 11u);
    EXPECT_EQ(entries[7], (std::pair<std::string, std::string>("ip", "")));
    EXPECT_EQ(entries[8], (std::pair<std::string, std::string>("device_id", "")));
    EXPECT_EQ(entries[9], (std::pair<std::string, std::string>("mac_id", "")));
    EXPECT_EQ(entries[10], (std::pair<std::string, std::string>("network_type", "")));
}

TEST(FieldNumbersTest, FieldToDouble_readsLikeAtofInTheCLocale) {
    const struct {
        const char* text;
        double expected;
    } cases[] = {
        {"12.5", 12.5}, {" -3.7x", -3.7}, {"+10", 10.0}, {"abc", 0.0}, {"", 0.0},
        {"0.0004", 0.0004}, {"1e3", 1000.0}, {"0x10", 16.0}, {"9.99", 9.99},
    };
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(FieldToDouble(c.text), c.expected) << c.text;
    }
    EXPECT_TRUE(std::isinf(FieldToDouble("1e400")));
    EXPECT_TRUE(std::isnan(FieldToDouble("nan")));

    // A locale with a decimal comma must not change what a client's "12.5" means.
    const char* previous = std::setlocale(LC_NUMERIC, nullptr);
    const std::string saved = previous ? previous : "C";
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8"}) {
        if (std::setlocale(LC_NUMERIC, name) != nullptr) {
            EXPECT_DOUBLE_EQ(FieldToDouble("12.5"), 12.5) << name;
            break;
        }
    }
    std::setlocale(LC_NUMERIC, saved.c_str());
}

TEST(FieldNumbersTest, TruncateToInt32AndSaturatingAdd_neverOverflow) {
    EXPECT_EQ(TruncateToInt32(99.9), 99);
    EXPECT_EQ(TruncateToInt32(-3.7), -3);
    EXPECT_EQ(TruncateToInt32(std::nan("")), 0);
    EXPECT_EQ(TruncateToInt32(1e12), std::numeric_limits<int32_t>::max());
    EXPECT_EQ(TruncateToInt32(-1e12), std::numeric_limits<int32_t>::min());
    EXPECT_EQ(TruncateToInt32(std::numeric_limits<double>::infinity()), std::numeric_limits<int32_t>::max());

    const int64_t max = std::numeric_limits<int64_t>::max();
    const int64_t min = std::numeric_limits<int64_t>::min();
    EXPECT_EQ(SaturatingAdd(5, -7), -2);
    EXPECT_EQ(SaturatingAdd(max, 1), max);
    EXPECT_EQ(SaturatingAdd(min, -1), min);
    EXPECT_EQ(SaturatingAdd(max, min), -1);
}

}  // namespace
