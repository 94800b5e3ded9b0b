/*
 * Runs WifiHelper against a fake WLAN client, without a real adapter. The fixture's Init hands the
 * prepared fake to WifiHelper::init, which lists the connected interfaces and starts a scan on the
 * first. Records appear only when a scan-list refresh is delivered: the helper then queries its
 * interfaces and rebuilds s_records and s_networkCount. The helper's state is static and shared by
 * the tests, so Stop() runs before and after each one to empty it. The tests read that state
 * directly and look for log lines on the failure paths.
 */
#include "trevassel/wifihelper.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fakewlan.h"
#include "support/logcapture.h"
#include "support/testutil.h"

namespace {

using testutil::FakeWlanClient;

const uint8_t kBssA[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
// kBssB and kBssOther differ in the last byte alone, so an address match has to compare the whole
// six bytes.
const uint8_t kBssB[6] = {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0x01};
const uint8_t kBssOther[6] = {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0x02};

class wifihelper : public ::testing::Test {
protected:
    void SetUp() override {
        m_log = testutil::CaptureAllLines();
        WifiHelper::Stop();
        m_log->Clear();
    }
    void TearDown() override { WifiHelper::Stop(); }

    // Opens the helper on `client`; returns the client, still owned by the helper.
    FakeWlanClient* Init(std::unique_ptr<FakeWlanClient> client) {
        // Taken before the move; it stays valid until Stop() destroys the fake.
        FakeWlanClient* raw = client.get();
        // Prepare must come first: Open hands out the prepared client, and with none prepared init
        // fails.
        FakeWlanClient::Prepare(std::move(client));
        EXPECT_TRUE(WifiHelper::init(FakeWlanClient::Open));
        return raw;
    }
    static void Refresh(FakeWlanClient* client) {
        // The tests read the state right after this, so they count on Deliver finishing the
        // rebuild before it returns.
        client->Deliver(kWlanNotificationSourceAcm, kWlanNotificationAcmScanListRefresh);
    }
    static std::vector<WifiRecord> Records() {
        // The copy is made under the lock; a caller must not already hold s_mutex, which is not
        // recursive.
        std::lock_guard<std::mutex> lock(WifiHelper::s_mutex);
        return WifiHelper::s_records;
    }

    testutil::CaptureAppender* m_log = nullptr;
};

TEST_F(wifihelper, BandAndChannel_FromCentreFrequency) {
    // The expected channels follow (MHz - 2407) / 5 in the 2.4G rows and (MHz - 5000) / 5 in the
    // 5G rows, rounded down: 2437 gives 6, 2484 gives 15, 5180 gives 36. The lower limits are
    // exclusive: 2000000 is still unknown, and 5000000 still counts as 2.4G, where 2593 / 5 gives
    // 518.
    struct Case {
        uint32_t khz;
        const char* band;
        int32_t channel;
    } cases[] = {
        {2412000, "2.4G", 1},   {2437000, "2.4G", 6},  {2484000, "2.4G", 15}, {2412999, "2.4G", 1},
        {5180000, "5G", 36},    {5745000, "5G", 149},  {5955000, "5G", 191},  {5000000, "2.4G", 518},
        {900000, "unknown", 0}, {2000000, "unknown", 0}, {0, "unknown", 0},
    };
    for (const Case& c : cases) {
        // Neither start value is an expected result, so the unknown rows also prove that both
        // outputs are written.
        std::string band = "stale";
        int32_t channel = -1;
        WifiBandAndChannel(c.khz, &band, &channel);
        EXPECT_EQ(band, c.band) << c.khz;
        EXPECT_EQ(channel, c.channel) << c.khz;
    }
}

TEST_F(wifihelper, SsidAndBssidTexts) {
    // Fills the array to the end and leaves no room for a NUL, so the length alone must stop the
    // read.
    const std::string thirtyTwo = "0123456789abcdef0123456789ABCDEF";
    struct Case {
        const char* name;
        // The NUL row passes an explicit size, as a plain literal would end at "ho".
        std::string bytes;  // what the array holds (at most 32)
        uint32_t length;    // what the system reports
        std::string expected;
    } cases[] = {
        {"empty", "", 0, ""},
        {"length 0 ignores the bytes", "home", 0, ""},
        {"exactly 32 bytes", thirtyTwo, 32, thirtyTwo},
        {"a length beyond 32 reads 32", thirtyTwo, 40, thirtyTwo},
        {"shorter length cuts", "home-net", 4, "home"},
        {"cut at the first NUL", std::string("ho\0me", 5), 5, "ho"},
        {"bytes kept as they are", "caf\xc3\xa9", 5, "caf\xc3\xa9"},
    };
    for (const Case& c : cases) {
        WlanSsid ssid;
        std::copy(c.bytes.begin(), c.bytes.end(), ssid.bytes);
        ssid.length = c.length;
        EXPECT_EQ(WifiSsidText(ssid), c.expected) << c.name;
    }
    // Upper-case hex pairs with leading zeros kept: 0x00 gives 00 and 0x1a gives 1A.
    EXPECT_EQ(WifiBssidText(kBssA), "00-1A-2B-3C-4D-5E");
}

TEST_F(wifihelper, Init_WithoutWifiLogsAndLeavesEverythingEmpty) {
    EXPECT_FALSE(WifiHelper::init(FakeWlanClient::Open));  // nothing prepared: no Wi-Fi
    EXPECT_TRUE(m_log->Has("file_log ERROR WlanOpenHandle failed with error 1062"));
    EXPECT_EQ(WifiHelper::s_clientHandle, nullptr);
    EXPECT_EQ(WifiHelper::s_networkCount, 0);
    WlanNotification refresh{kWlanNotificationSourceAcm, kWlanNotificationAcmScanListRefresh, ""};
    WifiHelper::OnNotification(&refresh, nullptr);  // a stray call changes nothing
    // Called directly with no client open; both must return and leave the lists empty.
    WifiHelper::EnumInterfaces();
    WifiHelper::QueryConnection();
    EXPECT_TRUE(Records().empty());
    EXPECT_TRUE(WifiHelper::s_interfaces.empty());
}

TEST_F(wifihelper, Init_ListsConnectedInterfacesAndScansTheFirst) {
    auto client = std::make_unique<FakeWlanClient>();
    FakeWlanClient::Interface down;
    down.id = "wlan9";
    // Listed first but not connected, so it must be left out and the scan must go to wlan0.
    down.state = kWlanStateDisconnected;
    client->interfaces = {down, FakeWlanClient::Connected("wlan0", "a", kBssA),
                          FakeWlanClient::Connected("wlan1", "b", kBssB)};
    FakeWlanClient* fake = Init(std::move(client));

    EXPECT_EQ(WifiHelper::s_interfaces, (std::vector<std::string>{"wlan0", "wlan1"}));
    EXPECT_TRUE(WifiHelper::s_connected);
    EXPECT_TRUE(fake->registered);
    EXPECT_EQ(fake->scans, std::vector<std::string>{"wlan0"});
    EXPECT_TRUE(Records().empty());  // records come with the first refresh
}

TEST_F(wifihelper, Init_RegistrationAndEnumerationFailuresAreLoggedAndStartUpGoesOn) {
    auto client = std::make_unique<FakeWlanClient>();
    client->interfaces = {FakeWlanClient::Connected("wlan0", "a", kBssA)};
    // Two different numbers, so the log line shows which is which: the registration's error 5
    // first, then the last error 1062.
    client->registerError = 5;
    client->lastError = 1062;
    FakeWlanClient* fake = Init(std::move(client));
    EXPECT_TRUE(m_log->Has("file_log ERROR WlanRegisterNotification 5 info: 1062"));
    EXPECT_EQ(fake->scans, std::vector<std::string>{"wlan0"});

    // A failed enumeration keeps the list it had.
    fake->enumError = 31;
    // With the fake's list empty, wlan0 can only come from the earlier enumeration.
    fake->interfaces.clear();
    {
        // EnumInterfaces does not take s_mutex itself; the caller holds it, and a second lock on
        // this thread would deadlock.
        std::lock_guard<std::mutex> lock(WifiHelper::s_mutex);
        WifiHelper::EnumInterfaces();
    }
    EXPECT_TRUE(m_log->Has("file_log ERROR WlanEnumInterfaces failed with error 31"));
    EXPECT_EQ(WifiHelper::s_interfaces, std::vector<std::string>{"wlan0"});
}

TEST_F(wifihelper, OnNotification_OnlyScanListRefreshOfTheAcmSourceRebuilds) {
    auto client = std::make_unique<FakeWlanClient>();
    client->interfaces = {FakeWlanClient::Connected("wlan0", "a", kBssA)};
    client->networkCount = 4;
    FakeWlanClient* fake = Init(std::move(client));

    fake->Deliver(nullptr);
    fake->Deliver(2, kWlanNotificationAcmScanListRefresh);  // another source
    fake->Deliver(kWlanNotificationSourceAcm, kWlanNotificationAcmScanComplete);
    fake->Deliver(kWlanNotificationSourceAcm, 25);
    // None of the four deliveries above caused a query, so nothing was rebuilt.
    EXPECT_EQ(fake->connectionQueries, 0);
    EXPECT_TRUE(fake->networkCountQueries.empty());
    EXPECT_EQ(WifiHelper::s_networkCount, 0);

    Refresh(fake);
    EXPECT_EQ(fake->connectionQueries, 1);
    EXPECT_EQ(WifiHelper::s_networkCount, 4);
    EXPECT_EQ(Records().size(), 1u);

    // Each refresh replaces the records; it does not add to them.
    Refresh(fake);
    EXPECT_EQ(Records().size(), 1u);
}

TEST_F(wifihelper, Refresh_BuildsOneRecordPerConnectedInterface) {
    auto client = std::make_unique<FakeWlanClient>();
    FakeWlanClient::Interface first = FakeWlanClient::Connected("wlan0", "office", kBssA);
    first.connection.signalQuality = 87;
    first.connection.rxRate = 866700;
    first.connection.txRate = 390000;
    // The associated BSS is not the first entry of the list.
    first.bss = {FakeWlanClient::Bss(kBssOther, 2412000), FakeWlanClient::Bss(kBssA, 5180000),
                 FakeWlanClient::Bss(kBssA, 2437000)};
    FakeWlanClient::Interface second = FakeWlanClient::Connected("wlan1", "lab", kBssB);
    second.bss = {FakeWlanClient::Bss(kBssOther, 2437000)};  // no entry for its BSSID
    client->interfaces = {first, second};
    client->networkCount = 7;
    FakeWlanClient* fake = Init(std::move(client));

    Refresh(fake);
    const std::vector<WifiRecord> records = Records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].interface_guid, "wlan0");
    EXPECT_EQ(records[0].ssid, "office");
    EXPECT_EQ(records[0].signal_quality, 87u);
    EXPECT_EQ(records[0].rx_rate, 866700u);
    EXPECT_EQ(records[0].tx_rate, 390000u);
    // The first entry with a matching BSSID wins: 5180000 gives 5G and 36, while the later 2437000
    // would give 2.4G and 6.
    EXPECT_EQ(records[0].band, "5G");
    EXPECT_EQ(records[0].channel, 36);
    EXPECT_EQ(records[1].interface_guid, "wlan1");
    EXPECT_EQ(records[1].band, "");
    EXPECT_EQ(records[1].channel, 0);
    // The network count comes from the first interface only.
    EXPECT_EQ(fake->networkCountQueries, std::vector<std::string>{"wlan0"});
    EXPECT_EQ(WifiHelper::s_networkCount, 7);
    EXPECT_TRUE(WifiHelper::s_connected);
}

TEST_F(wifihelper, Refresh_PerInterfaceFailures) {
    auto client = std::make_unique<FakeWlanClient>();
    FakeWlanClient::Interface failing = FakeWlanClient::Connected("wlan0", "a", kBssA);
    failing.queryError = 1168;
    FakeWlanClient::Interface emptyList = FakeWlanClient::Connected("wlan1", "b", kBssB);
    FakeWlanClient::Interface listError = FakeWlanClient::Connected("wlan2", "c", kBssOther);
    listError.bssError = 31;
    client->interfaces = {failing, emptyList, listError};
    client->networkCount = 3;
    // The channel warning expected below prints this last error, 2.
    client->lastError = 2;
    FakeWlanClient* fake = Init(std::move(client));
    Refresh(fake);

    // The first interface's failure clears s_connected and skips it; the others still count.
    EXPECT_TRUE(m_log->Has("file_log ERROR WlanQueryInterface failed with error:1168"));
    EXPECT_FALSE(WifiHelper::s_connected);
    EXPECT_TRUE(m_log->Has("file_log WARN query wifi channel failed error code : 2"));
    std::vector<WifiRecord> records = Records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].interface_guid, "wlan1");
    EXPECT_EQ(records[1].interface_guid, "wlan2");
    // A failed or empty BSS list costs the band and channel, not the record.
    for (const WifiRecord& r : records) {
        EXPECT_EQ(r.band, "");
        EXPECT_EQ(r.channel, 0);
    }

    // A failed network count keeps the previous value; records are still rebuilt. An interface
    // that dropped its connection gives "wifi disconnected!" and no record.
    fake->networkCountError = 31;
    // Index 1 is wlan1, and wlan0 still fails its query, so wlan2 is the one record left.
    fake->interfaces[1].connection.state = kWlanStateDisconnected;
    Refresh(fake);
    EXPECT_EQ(WifiHelper::s_networkCount, 3);
    EXPECT_TRUE(m_log->Has("file_log DEBUG wifi disconnected!"));
    records = Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].interface_guid, "wlan2");
}

TEST_F(wifihelper, Stop_EndsNotificationsBeforeClosingTheClient) {
    // Lives outside the fake, which cannot be asked once it is gone.
    std::atomic<bool> destroyed{false};
    auto client = std::make_unique<FakeWlanClient>();
    client->interfaces = {FakeWlanClient::Connected("wlan0", "a", kBssA)};
    client->destroyed = &destroyed;
    FakeWlanClient* fake = Init(std::move(client));
    fake->StartRefreshing();
    // Waits until a refresh has reached the client, so Stop() is tried after notifications have
    // begun.
    ASSERT_TRUE(testutil::WaitFor([&] { return fake->connectionQueries > 0; }));

    WifiHelper::Stop();
    // The fake is gone from here on, so its pointer must not be used any more.
    EXPECT_TRUE(destroyed);
    EXPECT_EQ(WifiHelper::s_clientHandle, nullptr);
    EXPECT_TRUE(Records().empty());
    EXPECT_TRUE(WifiHelper::s_interfaces.empty());
    WifiHelper::Stop();  // again: nothing left to stop
}

}  // namespace
