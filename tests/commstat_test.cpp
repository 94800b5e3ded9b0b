// Comm-stat sampling: the CPU ring filled from canned /proc/stat readings, the sampler thread's
// start and stop, and what one sampling run feeds the statistics centre (Wi-Fi scans, traffic
// deltas from the interface maps, memory load, CPU slots).
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/fakewlan.h"
#include "support/logcapture.h"
#include "support/testutil.h"
#include "trevassel/commstat.h"
#include "trevassel/machineinfo.h"
#include "trevassel/statisticcenter.h"
#include "trevassel/wifihelper.h"

namespace {

std::string CpuLine(uint64_t busy, uint64_t idle) {
    return "cpu  " + std::to_string(busy) + " 0 0 " + std::to_string(idle) + " 0 0 0 0 0 0\n";
}

// /proc/stat readings handed out one per collection; when they run out the last one repeats
// (no tick passes, so no sample).
class CannedStat {
public:
    explicit CannedStat(std::vector<std::string> texts) : m_texts(texts.begin(), texts.end()) {}
    platform::ProcStatReader Reader() {
        return [this](std::string* text) {
            std::lock_guard<std::mutex> lock(m_mutex);
            *text = m_texts.front();
            if (m_texts.size() > 1) m_texts.pop_front();
            return true;
        };
    }

private:
    std::mutex m_mutex;
    std::deque<std::string> m_texts;
};

// Opens the query over `stat` and adds the counter; everything goes again at the end.
class CpuSamplerFixture : public ::testing::Test {
protected:
    void Open(CannedStat& stat) {
        ASSERT_EQ(OpenCpuQuery(stat.Reader()), 0);
        ASSERT_EQ(AddCpuCounters(), 0);
    }
    void TearDown() override {
        StopCpuSampler();
        CloseCpuQuery();
        g_cpuSamplerRunning = true;
    }
};

using CpuSamplerTest = CpuSamplerFixture;

TEST_F(CpuSamplerTest, Ring_holdsTruncatedSamplesInSlotOrderAndARunFeedsThem) {
    // Busy shares 37.9 %, 50 % and 99.99 %, then 10 %, 20 %, 30 % and 40 %.
    CannedStat stat({CpuLine(0, 0), CpuLine(379, 621), CpuLine(879, 1121), CpuLine(10878, 1122),
                     CpuLine(10879, 1131), CpuLine(10881, 1139), CpuLine(10884, 1146), CpuLine(10888, 1152)});
    Open(stat);
    ASSERT_EQ(g_pdhQuery->Collect(), 0);  // the first collection, as StartCpuSampler makes it
    EXPECT_EQ(CpuSamples(), (std::vector<int32_t>{-1, -1, -1, -1, -1}));

    for (int i = 0; i < 3; ++i) CpuSampleOnce();
    EXPECT_EQ(CpuSamples(), (std::vector<int32_t>{37, 50, 99, -1, -1}));

    StatisticCenter center;
    SampleCommStat(&center);
    std::unique_ptr<SystemPerformance> snap(center.TakeSystemPerformance());
    EXPECT_EQ(snap->cpu.count, 3u);
    EXPECT_EQ(snap->cpu.sum, 37 + 50 + 99);

    // Four more: the ring wraps and slot 0 and 1 are overwritten.
    for (int i = 0; i < 4; ++i) CpuSampleOnce();
    EXPECT_EQ(CpuSamples(), (std::vector<int32_t>{30, 40, 99, 10, 20}));

    // A reading without a passed tick keeps the ring as it was.
    CpuSampleOnce();
    EXPECT_EQ(CpuSamples(), (std::vector<int32_t>{30, 40, 99, 10, 20}));
}

TEST_F(CpuSamplerTest, Failures_areLoggedAndLeaveNoThreadOrSample) {
    testutil::CaptureAppender* log = testutil::CaptureAllLines();
    log->Clear();

    // No query: the counter cannot be added and the sampler does not start.
    EXPECT_EQ(AddCpuCounters(), -1);
    EXPECT_EQ(StartCpuSampler(), -1);
    EXPECT_FALSE(g_cpuSamplerThread.joinable());
    EXPECT_TRUE(CpuSamples().empty());
    EXPECT_TRUE(log->HasPrefix("file_log ERROR PdhAddCounter failed with status -"));
    EXPECT_TRUE(log->HasPrefix("file_log ERROR PdhCollectQueryData failed with status -"));

    // An unreadable /proc/stat: no first collection, no thread, the ring stays empty.
    ASSERT_EQ(OpenCpuQuery([](std::string*) { return false; }), 0);
    ASSERT_EQ(AddCpuCounters(), 0);
    log->Clear();
    EXPECT_EQ(StartCpuSampler(), -1);
    EXPECT_FALSE(g_cpuSamplerThread.joinable());
    EXPECT_EQ(log->Count("file_log ERROR PdhCollectQueryData failed with status " +
                         std::to_string(platform::kCpuStatusNoData)),
              1u);
    EXPECT_EQ(CpuSamples(), (std::vector<int32_t>{-1, -1, -1, -1, -1}));
}

TEST_F(CpuSamplerTest, Thread_samplesUntilStoppedAndStopDoesNotWaitOutThePause) {
    CannedStat stat({CpuLine(0, 0), CpuLine(10, 90), CpuLine(30, 170)});
    Open(stat);
    ASSERT_EQ(StartCpuSampler(5), 0);
    ASSERT_TRUE(g_cpuSamplerThread.joinable());
    ASSERT_TRUE(testutil::WaitFor([] { return CpuSamples()[1] != -1; }));
    EXPECT_EQ(CpuSamples()[0], 10);
    EXPECT_EQ(CpuSamples()[1], 20);
    StopCpuSampler();
    EXPECT_FALSE(g_cpuSamplerThread.joinable());

    // An hour-long pause still ends at once when the sampler is stopped; a stop that waited for
    // the pause would hold the test until its time-out.
    g_cpuSamplerRunning = true;
    ASSERT_EQ(StartCpuSampler(3600 * 1000), 0);
    StopCpuSampler();
    EXPECT_FALSE(g_cpuSamplerThread.joinable());

    // Stopped before the thread ever ran: it returns at once.
    ASSERT_EQ(StartCpuSampler(3600 * 1000), 0);
    StopCpuSampler();
    EXPECT_FALSE(g_cpuSamplerThread.joinable());
}

// ---- One sampling run ---------------------------------------------------------------------------

std::vector<uint8_t> Mac(uint8_t last) { return {0x02, 0, 0, 0, 0, last}; }
std::string MacText(uint8_t last) { return FormatMac(Mac(last)); }

platform::IfTableRow Row(const std::string& name, uint8_t mac, uint64_t in, uint64_t out, bool wireless = false) {
    platform::IfTableRow row;
    row.name = name;
    row.mac = Mac(mac);
    row.hardware = true;
    row.adminUp = row.operUp = row.mediaConnected = true;
    row.inOctets = in;
    row.outOctets = out;
    row.wireless = wireless;
    return row;
}

NetInterface Known(const std::string& name, uint8_t mac, uint64_t received, uint64_t sent, int wireless = 0) {
    NetInterface ni;
    ni.name = name;
    ni.mac = MacText(mac);
    ni.bytes_received = received;
    ni.bytes_sent = sent;
    ni.is_wireless = wireless;
    return ni;
}

// Installs a machine of fixed interface rows and memory, interface maps, and no Wi-Fi; puts
// everything back at the end.
class SampleCommStatTest : public ::testing::Test {
protected:
    void SetUp() override {
        MachineFactsSource source = SystemMachineFactsSource();
        source.ifTable = [this](std::vector<platform::IfTableRow>* out) {
            if (!m_tableReadable) return false;
            *out = m_rows;
            return true;
        };
        source.memoryStatus = [this](platform::MemoryStatus* out) {
            out->totalBytes = 1000;
            out->availableBytes = 370;
            return m_memoryReadable;
        };
        SetMachineFactsSource(source);
        std::lock_guard<std::mutex> lock(g_netInterfaceMutex);
        m_savedInterfaces = g_netInterfaces;
        m_savedAddrs = g_netInterfaceAddrs;
        g_netInterfaces.clear();
        g_netInterfaceAddrs.clear();
    }
    void TearDown() override {
        SetMachineFactsSource(SystemMachineFactsSource());
        {
            std::lock_guard<std::mutex> lock(g_netInterfaceMutex);
            g_netInterfaces = m_savedInterfaces;
            g_netInterfaceAddrs = m_savedAddrs;
        }
        std::lock_guard<std::mutex> lock(WifiHelper::s_mutex);
        WifiHelper::s_clientHandle = nullptr;
        WifiHelper::s_interfaces.clear();
        WifiHelper::s_records.clear();
        WifiHelper::s_connected = false;
        g_wlanScanCounter = 0;
    }

    void KnowAtStart(const NetInterface& ni) {
        std::lock_guard<std::mutex> lock(g_netInterfaceMutex);
        g_netInterfaces.insert(ni.mac, ni);
        g_netInterfaceAddrs.insert(ni.mac, ni);
    }

    // One run into a fresh centre; returns what it fed.
    std::unique_ptr<SystemPerformance> Run() {
        StatisticCenter center;
        SampleCommStat(&center);
        return std::unique_ptr<SystemPerformance>(center.TakeSystemPerformance());
    }

    std::vector<platform::IfTableRow> m_rows;
    bool m_tableReadable = true;
    bool m_memoryReadable = true;
    NetInterfaceMap m_savedInterfaces;
    NetInterfaceMap m_savedAddrs;
};

TEST_F(SampleCommStatTest, Traffic_deltasFromTheStoredCountersWithNewAndResetInterfaces) {
    testutil::CaptureAppender* log = testutil::CaptureAllLines();
    KnowAtStart(Known("eth0", 1, 5000, 1000));
    KnowAtStart(Known("eth1", 2, 800, 900));
    {
        // eth2 appeared after start-up and was met by the address-change monitor.
        std::lock_guard<std::mutex> lock(g_netInterfaceMutex);
        g_netInterfaceAddrs.insert(MacText(3), Known("eth2", 3, 0, 0));
    }
    struct Expect {
        uint8_t mac;
        uint64_t received;
        uint64_t sent;
    };
    const struct {
        const char* name;
        std::vector<platform::IfTableRow> rows;
        std::vector<Expect> samples;
        size_t warnings;
    } runs[] = {
        {"first run",
         {Row("eth0", 1, 6000, 1500), Row("eth1", 2, 100, 950), Row("eth2", 3, 300, 200), Row("eth9", 9, 7, 7)},
         {{1, 1000, 500}, {2, 100, 950}, {3, 300, 200}},
         2},
        {"second run", {Row("eth0", 1, 6000, 1600), Row("eth1", 2, 150, 960), Row("eth2", 3, 310, 230)},
         {{1, 0, 100}, {2, 50, 10}, {3, 10, 30}}, 0},
        {"sent fell alone", {Row("eth0", 1, 7000, 5)}, {{1, 7000, 5}}, 1},
        {"after the reset", {Row("eth0", 1, 7100, 15)}, {{1, 100, 10}}, 0},
    };
    for (const auto& run : runs) {
        SCOPED_TRACE(run.name);
        m_rows = run.rows;
        log->Clear();
        std::unique_ptr<SystemPerformance> fed = Run();
        EXPECT_EQ(log->Count("file_log WARN net work status changed !!"), run.warnings);
        size_t sampled = 0;
        for (const auto& entry : fed->interfaces) sampled += entry.second.received.count;
        EXPECT_EQ(sampled, run.samples.size());
        for (const Expect& e : run.samples) {
            ASSERT_EQ(fed->interfaces.count(MacText(e.mac)), 1u) << MacText(e.mac);
            const InterfaceStat& stat = fed->interfaces.at(MacText(e.mac));
            EXPECT_EQ(stat.received.sum, static_cast<int64_t>(e.received)) << stat.mac;
            EXPECT_EQ(stat.sent.sum, static_cast<int64_t>(e.sent)) << stat.mac;
            EXPECT_EQ(stat.is_wireless, 0);
        }
    }
    std::lock_guard<std::mutex> lock(g_netInterfaceMutex);
    EXPECT_TRUE(g_netInterfaces.contains(MacText(3)));   // the new interface is known now
    EXPECT_FALSE(g_netInterfaces.contains(MacText(9)));  // the stranger is not
}

TEST_F(SampleCommStatTest, MemoryAndTable_unreadableSourcesOnlyDropTheirOwnSamples) {
    KnowAtStart(Known("eth0", 1, 0, 0));
    m_rows = {Row("eth0", 1, 10, 20)};

    std::unique_ptr<SystemPerformance> fed = Run();
    EXPECT_EQ(fed->memory.count, 1u);
    EXPECT_EQ(fed->memory.sum, 63);
    EXPECT_EQ(fed->interfaces.size(), 1u);

    m_memoryReadable = false;
    fed = Run();
    EXPECT_EQ(fed->memory.count, 0u);
    EXPECT_EQ(fed->interfaces.at(MacText(1)).received.count, 1u);

    m_memoryReadable = true;
    m_tableReadable = false;
    fed = Run();
    EXPECT_EQ(fed->memory.count, 1u);
    EXPECT_TRUE(fed->interfaces.empty());
}

TEST_F(SampleCommStatTest, Wifi_scansOnTheFirstAndEveryFourthRunAndCopiesTheRecord) {
    KnowAtStart(Known("eth0", 1, 0, 0));
    KnowAtStart(Known("wlan0", 2, 0, 0, 1));
    KnowAtStart(Known("wlan1", 3, 0, 0, 1));
    m_rows = {Row("eth0", 1, 10, 10), Row("wlan0", 2, 10, 10, true), Row("wlan1", 3, 10, 10, true)};

    uint8_t bssid[6] = {2, 0, 0, 0, 0, 0xAA};
    testutil::FakeWlanClient client;
    client.interfaces = {testutil::FakeWlanClient::Connected("wlan0", "office", bssid)};
    {
        std::lock_guard<std::mutex> lock(WifiHelper::s_mutex);
        WifiHelper::s_clientHandle = &client;
        WifiHelper::s_connected = true;
        WifiHelper::s_interfaces = {"wlan0"};
        WifiRecord record;
        record.ssid = "office";
        record.interface_guid = "wlan0";
        record.signal_quality = 77;
        record.rx_rate = 866000;
        record.tx_rate = 433000;
        record.band = "5G";
        record.channel = 36;
        WifiHelper::s_records = {record};
    }

    std::vector<size_t> scansAfterRun;
    std::unique_ptr<SystemPerformance> fed;
    for (int run = 0; run < 6; ++run) {
        fed = Run();
        scansAfterRun.push_back(client.scans.size());
    }
    EXPECT_EQ(scansAfterRun, (std::vector<size_t>{1, 1, 1, 1, 2, 2}));
    EXPECT_EQ(client.scans.front(), "wlan0");

    const InterfaceStat& wlan0 = fed->interfaces.at(MacText(2));
    EXPECT_EQ(wlan0.is_wireless, 1);
    EXPECT_EQ(wlan0.ssid, "office");
    EXPECT_EQ(wlan0.band, "5G");
    EXPECT_EQ(wlan0.channel, 36);
    EXPECT_EQ(wlan0.signal_quality.sum, 77);
    EXPECT_EQ(wlan0.rx_rate.sum, 866000);
    EXPECT_EQ(wlan0.tx_rate.sum, 433000);
    // A wireless interface without a record, and a wired one, carry no Wi-Fi figures.
    for (uint8_t mac : {1, 3}) {
        const InterfaceStat& other = fed->interfaces.at(MacText(mac));
        EXPECT_EQ(other.is_wireless, mac == 3 ? 1 : 0);
        EXPECT_TRUE(other.ssid.empty());
        EXPECT_EQ(other.signal_quality.count, 0u);
    }

    // No connected interface known: the run enumerates again and counts as run 0, so it scans
    // when an interface is listed.
    {
        std::lock_guard<std::mutex> lock(WifiHelper::s_mutex);
        WifiHelper::s_connected = false;
        g_wlanScanCounter = 2;
    }
    Run();
    EXPECT_EQ(client.scans.size(), 3u);

    // Without a WLAN client nothing is scanned and no interface gets Wi-Fi figures.
    {
        std::lock_guard<std::mutex> lock(WifiHelper::s_mutex);
        WifiHelper::s_clientHandle = nullptr;
        WifiHelper::s_connected = true;
        g_wlanScanCounter = 0;
    }
    fed = Run();
    EXPECT_EQ(client.scans.size(), 3u);
    EXPECT_EQ(fed->interfaces.at(MacText(2)).signal_quality.count, 0u);
    EXPECT_EQ(fed->interfaces.at(MacText(2)).received.count, 1u);
}

}  // namespace
