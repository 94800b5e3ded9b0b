// The nl80211 answers the WLAN client reads, fed as canned messages; and the client itself over
// real netlink sockets, against a stand-in family and another (privileged) local sender.
#include "platform/wlan_nl80211.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fakenl80211.h"
#include "support/testutil.h"

namespace {

using platform::Nl80211Bss;
using platform::Nl80211Interface;
using platform::Nl80211Station;

// Kernel numbers of the commands and attributes the canned messages use.
constexpr uint8_t kCmdNewInterface = 7;
constexpr uint8_t kCmdNewStation = 19;
constexpr uint8_t kCmdNewScanResults = 34;
constexpr uint16_t kAttrIfindex = 3;
constexpr uint16_t kAttrIfname = 4;
constexpr uint16_t kAttrIftype = 5;
constexpr uint16_t kAttrStaInfo = 21;
constexpr uint16_t kAttrBss = 47;
// These numbers count only inside a BSS nest, as the station and rate numbers below count only
// inside theirs: 1 is the BSSID here and the 16-bit rate in a rate nest.
constexpr uint16_t kBssBssid = 1;
constexpr uint16_t kBssFrequency = 2;
constexpr uint16_t kBssCapability = 5;
constexpr uint16_t kBssInformationElements = 6;
constexpr uint16_t kBssStatus = 9;
constexpr uint16_t kBssBeaconIes = 11;
constexpr uint16_t kBssFrequencyOffset = 20;
constexpr uint16_t kStaSignal = 7;
constexpr uint16_t kStaTxBitrate = 8;
constexpr uint16_t kStaRxBitrate = 14;
constexpr uint16_t kRateBitrate = 1;
constexpr uint16_t kRateBitrate32 = 5;

using Bytes = std::vector<uint8_t>;

// Attributes in netlink form: length (header included, padding not), type, payload, padding.
class Attrs {
public:
    // Appends one attribute and returns the object, so calls chain. The padding keeps the next
    // attribute on a four-byte boundary: a six-byte BSSID gets length 10 but takes 12 bytes.
    Attrs& Raw(uint16_t type, const Bytes& payload) {
        const uint16_t length = static_cast<uint16_t>(4 + payload.size());
        m_bytes.push_back(length & 0xff);
        m_bytes.push_back(length >> 8);
        m_bytes.push_back(type & 0xff);
        m_bytes.push_back(type >> 8);
        m_bytes.insert(m_bytes.end(), payload.begin(), payload.end());
        while (m_bytes.size() % 4 != 0) m_bytes.push_back(0);
        return *this;
    }
    Attrs& U8(uint16_t type, uint8_t v) { return Raw(type, {v}); }
    Attrs& U16(uint16_t type, uint16_t v) { return Raw(type, Le(v, 2)); }
    Attrs& U32(uint16_t type, uint32_t v) { return Raw(type, Le(v, 4)); }
    Attrs& String(uint16_t type, const std::string& s) {
        Bytes payload(s.begin(), s.end());
        payload.push_back(0);
        return Raw(type, payload);
    }
    // Copies the inner attributes as they are now, so later changes to the inner object don't
    // reach the nest. They are already padded, and the nest's own length counts their padding.
    Attrs& Nest(uint16_t type, const Attrs& inner) { return Raw(type, inner.m_bytes); }
    // An attribute whose length claims `claimed` payload bytes while only `payload` follow.
    Attrs& Truncated(uint16_t type, uint16_t claimed, const Bytes& payload) {
        Raw(type, payload);
        // Steps back from the end over the padded size of the attribute just written to reach its
        // header. One payload byte gives (4 + 1 + 3) / 4 * 4 = 8, so with `claimed` 8 the length
        // there turns from 5 into 12 while only 8 bytes are present.
        const size_t at = m_bytes.size() - ((4 + payload.size() + 3) / 4 * 4);
        m_bytes[at] = static_cast<uint8_t>((4 + claimed) & 0xff);
        m_bytes[at + 1] = static_cast<uint8_t>((4 + claimed) >> 8);
        return *this;
    }
    const Bytes& bytes() const { return m_bytes; }

private:
    // Low byte first: 5180 (0x143c) with n = 2 gives 3c 14. Netlink uses the host's byte order, so
    // this form matches a little-endian host.
    static Bytes Le(uint32_t v, int n) {
        Bytes out;
        for (int i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
        return out;
    }
    Bytes m_bytes;
};

// One generic-netlink message: nlmsghdr (16 bytes), genlmsghdr (4 bytes), attributes.
Bytes Message(uint8_t command, const Attrs& attrs) {
    Bytes out(20, 0);
    const uint32_t length = static_cast<uint32_t>(20 + attrs.bytes().size());
    std::memcpy(out.data(), &length, 4);
    out[4] = 0x1c;  // the family id the kernel gave nl80211 (any value will do)
    out[16] = command;
    out[17] = 1;
    out.insert(out.end(), attrs.bytes().begin(), attrs.bytes().end());
    return out;
}

const Bytes kBssid = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};

Bytes Ies(const std::vector<Bytes>& elements) {
    Bytes out;
    for (const Bytes& e : elements) out.insert(out.end(), e.begin(), e.end());
    return out;
}
// Element id 0 is the SSID. The text is not checked, so a name over the standard's 32 bytes can be
// built too; the single length byte holds sizes up to 255.
Bytes SsidElement(const std::string& ssid) {
    Bytes e = {0, static_cast<uint8_t>(ssid.size())};
    for (char c : ssid) e.push_back(static_cast<uint8_t>(c));
    return e;
}
const Bytes kRatesElement = {1, 4, 0x82, 0x84, 0x8b, 0x96};

std::string SsidOf(const Nl80211Bss& bss) {
    return std::string(reinterpret_cast<const char*>(bss.ssid.bytes), bss.ssid.length);
}

// A complete scan result of 88 bytes: 20 of headers, 8 for the interface index and 60 for the BSS
// nest. The malformed-message test cuts it at each of these bytes.
Bytes FullBss() {
    return Message(kCmdNewScanResults,
                   Attrs().U32(kAttrIfindex, 3).Nest(
                       kAttrBss, Attrs()
                                     .Raw(kBssBssid, kBssid)
                                     .U32(kBssFrequency, 5180)
                                     .U16(kBssCapability, 0x0411)
                                     .Raw(kBssInformationElements, Ies({SsidElement("office"), kRatesElement}))
                                     .U32(kBssStatus, 1)));
}

TEST(wlan_nl80211, Bss_ReadsEveryField) {
    const Bytes msg = FullBss();
    Nl80211Bss bss;
    ASSERT_TRUE(platform::ParseNl80211Bss(msg.data(), msg.size(), &bss));
    EXPECT_EQ(bss.ifindex, 3u);
    EXPECT_EQ(Bytes(bss.bssid, bss.bssid + 6), kBssid);
    EXPECT_EQ(bss.frequencyKhz, 5180000u);
    // The privacy bit of the capability field is 0x0010, and 0x0411 has it set.
    EXPECT_TRUE(bss.privacy);
    EXPECT_EQ(bss.status, 1);
    EXPECT_EQ(SsidOf(bss), "office");
}

// Only the BSSID is required: without a frequency, SSID or status the parser still succeeds and
// reports 0 kHz, an empty name and -1. A BSSID or frequency of the wrong size refuses the whole
// message, while an attribute that overruns the nest ends the reading and keeps what came before
// it, here status 1. The frequency offset is added in kHz: 2412 * 1000 + 500 = 2412500.
TEST(wlan_nl80211, Bss_Variants) {
    const std::string long40(40, 'x');
    struct Case {
        const char* name;
        Attrs bss;
        bool ok;
        uint32_t khz;
        std::string ssid;
        int status;
    } cases[] = {
        {"frequency offset in kHz", Attrs().Raw(kBssBssid, kBssid).U32(kBssFrequency, 2412).U32(kBssFrequencyOffset, 500),
         true, 2412500, "", -1},
        {"SSID from the beacon when there is no probe answer",
         Attrs().Raw(kBssBssid, kBssid).Raw(kBssBeaconIes, Ies({kRatesElement, SsidElement("beacon")})), true, 0,
         "beacon", -1},
        {"an SSID element longer than 32 gives 32 bytes",
         Attrs().Raw(kBssBssid, kBssid).Raw(kBssInformationElements, SsidElement(long40)), true, 0, long40.substr(0, 32),
         -1},
        {"an element run cut short gives no SSID",
         Attrs().Raw(kBssBssid, kBssid).Raw(kBssInformationElements, Bytes{0, 10, 'a', 'b', 'c'}), true, 0, "", -1},
        {"an unknown status is none", Attrs().Raw(kBssBssid, kBssid).U32(kBssStatus, 7), true, 0, "", -1},
        {"a truncated trailing attribute is left out",
         Attrs().Raw(kBssBssid, kBssid).U32(kBssStatus, 1).Truncated(kBssFrequency, 8, {0x9c}), true, 0, "", 1},
        {"no BSSID", Attrs().U32(kBssFrequency, 2412), false, 0, "", -1},
        {"a five-byte BSSID", Attrs().Raw(kBssBssid, Bytes(kBssid.begin(), kBssid.end() - 1)), false, 0, "", -1},
        {"a seven-byte BSSID", Attrs().Raw(kBssBssid, Bytes{1, 2, 3, 4, 5, 6, 7}), false, 0, "", -1},
        {"a two-byte frequency", Attrs().Raw(kBssBssid, kBssid).U16(kBssFrequency, 2412), false, 0, "", -1},
    };
    for (const Case& c : cases) {
        const Bytes msg = Message(kCmdNewScanResults, Attrs().Nest(kAttrBss, c.bss));
        Nl80211Bss bss;
        ASSERT_EQ(platform::ParseNl80211Bss(msg.data(), msg.size(), &bss), c.ok) << c.name;
        if (!c.ok) continue;
        EXPECT_EQ(bss.frequencyKhz, c.khz) << c.name;
        EXPECT_EQ(SsidOf(bss), c.ssid) << c.name;
        EXPECT_EQ(bss.status, c.status) << c.name;
    }
}

TEST(wlan_nl80211, Bss_MalformedMessagesAreRefused) {
    const Bytes good = FullBss();
    Nl80211Bss bss;
    // Every cut of the bytes while the header still claims the whole message.
    for (size_t cut = 0; cut < good.size(); ++cut) {
        // The header says 88 bytes while only 0 to 87 are passed. Below 20 not even the two
        // headers are complete, so the size has to be checked before they are read.
        EXPECT_FALSE(platform::ParseNl80211Bss(good.data(), cut, &bss)) << cut;
    }
    // Every cut with a header that agrees: never read past the end, and never a BSS without
    // its BSSID.
    for (size_t cut = 20; cut <= good.size(); ++cut) {
        // A copy of just this many bytes, so that a read past the cut leaves the buffer and a
        // memory checker can catch it. The loop starts at 20, the least size with both headers.
        Bytes shorter(good.begin(), good.begin() + static_cast<long>(cut));
        const uint32_t length = static_cast<uint32_t>(cut);
        std::memcpy(shorter.data(), &length, 4);
        // Either answer is accepted, since the last round passes the whole message; what matters
        // is that a success carries the right BSSID.
        if (platform::ParseNl80211Bss(shorter.data(), shorter.size(), &bss)) {
            EXPECT_EQ(Bytes(bss.bssid, bss.bssid + 6), kBssid) << cut;
        }
    }
    // The BSS attribute claims more than the message holds.
    const Bytes overlong = Message(kCmdNewScanResults, Attrs().Truncated(kAttrBss, 200, Attrs().Raw(kBssBssid, kBssid).bytes()));
    // The nest says 200 bytes but has 12, so it is not read at all, although the BSSID in it is
    // complete.
    EXPECT_FALSE(platform::ParseNl80211Bss(overlong.data(), overlong.size(), &bss));
    // Another command's answer.
    const Bytes other = Message(kCmdNewStation, Attrs().Nest(kAttrBss, Attrs().Raw(kBssBssid, kBssid)));
    EXPECT_FALSE(platform::ParseNl80211Bss(other.data(), other.size(), &bss));
    EXPECT_FALSE(platform::ParseNl80211Bss(nullptr, 0, &bss));
}

// The index and the name are both required. The unterminated case ends the message right after the
// four letters, with no padding zero that could end the string by chance. The long name has 22
// characters, over the 16 bytes Linux allows with the NUL.
TEST(wlan_nl80211, Interface_NeedsIndexAndTerminatedName) {
    struct Case {
        const char* name;
        Attrs attrs;
        bool ok;
    } cases[] = {
        {"complete", Attrs().U32(kAttrIfindex, 4).String(kAttrIfname, "wlan0").U32(kAttrIftype, 2), true},
        {"no index", Attrs().String(kAttrIfname, "wlan0"), false},
        {"no name", Attrs().U32(kAttrIfindex, 4), false},
        {"name without its NUL", Attrs().U32(kAttrIfindex, 4).Raw(kAttrIfname, Bytes{'w', 'l', 'a', 'n'}), false},
        {"name longer than an interface name",
         Attrs().U32(kAttrIfindex, 4).String(kAttrIfname, "a-name-of-twenty-chars"), false},
    };
    for (const Case& c : cases) {
        const Bytes msg = Message(kCmdNewInterface, c.attrs);
        Nl80211Interface info;
        ASSERT_EQ(platform::ParseNl80211Interface(msg.data(), msg.size(), &info), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(info.ifindex, 4u);
            EXPECT_EQ(info.name, "wlan0");
            EXPECT_EQ(info.type, 2u);
        }
    }
}

// Rates come in units of 100 kbit/s: 8667 gives 866700 kbit/s and 390 gives 39000. The signal is
// one signed byte, so -60 travels as 196 and has to be read back as signed.
TEST(wlan_nl80211, Station_SignalAndRates) {
    const Bytes msg = Message(
        kCmdNewStation,
        Attrs().U32(kAttrIfindex, 4).Nest(kAttrStaInfo, Attrs()
                                                            .U8(kStaSignal, static_cast<uint8_t>(-60))
                                                            .Nest(kStaRxBitrate, Attrs().U16(kRateBitrate, 65535).U32(kRateBitrate32, 8667))
                                                            .Nest(kStaTxBitrate, Attrs().U16(kRateBitrate, 390))));
    Nl80211Station station;
    ASSERT_TRUE(platform::ParseNl80211Station(msg.data(), msg.size(), &station));
    EXPECT_TRUE(station.hasSignal);
    EXPECT_EQ(station.signalDbm, -60);
    EXPECT_EQ(station.rxRateKbps, 866700u);  // the 32-bit rate wins
    EXPECT_EQ(station.txRateKbps, 39000u);

    // A rate nest with a short value gives no rate, not a misread one.
    const Bytes shortRate = Message(
        kCmdNewStation, Attrs().Nest(kAttrStaInfo, Attrs().Nest(kStaRxBitrate, Attrs().Raw(kRateBitrate32, Bytes{1, 2}))));
    // The result object is used again: it still holds the signal and the rates of the first
    // message, so the parser must reset it for the next two checks to hold.
    ASSERT_TRUE(platform::ParseNl80211Station(shortRate.data(), shortRate.size(), &station));
    EXPECT_FALSE(station.hasSignal);
    EXPECT_EQ(station.rxRateKbps, 0u);

    // The quality is 2 * (dBm + 100) held within 0 to 100: -75 gives 50, -51 gives 98, and -50
    // already gives the full 100.
    const int dbm[] = {-120, -100, -75, -51, -50, -20};
    const uint32_t quality[] = {0, 0, 50, 98, 100, 100};
    for (size_t i = 0; i < sizeof dbm / sizeof dbm[0]; ++i) {
        EXPECT_EQ(platform::SignalQualityFromDbm(dbm[i]), quality[i]) << dbm[i];
    }
}

// ---- The client over real sockets ----------------------------------------------------------------

using testutil::FakeNl80211;

const FakeNl80211::Bss kHome = {{0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}, 5180, "home", true};
const FakeNl80211::Bss kCafe = {{0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5f}, 2437, "cafe", false};
const FakeNl80211::Bss kForged = {{0x66, 0x66, 0x66, 0x66, 0x66, 0x66}, 2412, "forged", true};

// Shortens each address to its first and last byte in decimal, which is enough to tell the three
// networks above apart: "0:94", "0:95" and "102:102". The order of the list is kept.
std::vector<std::string> BssidsOf(const std::vector<WlanBssEntry>& list) {
    std::vector<std::string> out;
    for (const WlanBssEntry& e : list) out.push_back(std::to_string(e.bssid[0]) + ":" + std::to_string(e.bssid[5]));
    return out;
}
std::string BssidOf(const FakeNl80211::Bss& bss) {
    return std::to_string(bss.bssid[0]) + ":" + std::to_string(bss.bssid[5]);
}

// The notifications a client delivered, in order.
struct Delivered {
    std::mutex mutex;
    std::vector<uint32_t> codes;

    // A plain function pointer carries no object, so `context` brings the Delivered instance back;
    // that instance has to stay alive until the client is unregistered. Only the code is kept, not
    // the pointer to the notification.
    static void Callback(const WlanNotification* n, void* context) {
        auto* self = static_cast<Delivered*>(context);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->codes.push_back(n->code);
    }
    std::vector<uint32_t> Codes() {
        std::lock_guard<std::mutex> lock(mutex);
        return codes;
    }
};

class wlan_nl80211_client : public ::testing::Test {
protected:
    void SetUp() override {
        if (!m_fake.ok()) GTEST_SKIP() << "no generic netlink sockets here";
        m_fake.SetBss({kHome, kCafe});
        ASSERT_EQ(platform::OpenNl80211Client(m_fake.port(), &m_client), 0u);
    }

    // Declared before the client, so the client is destroyed first, while the family it talks to
    // still exists.
    FakeNl80211 m_fake;
    std::unique_ptr<WlanClient> m_client;
};

TEST_F(wlan_nl80211_client, ReadsInterfacesScansAndTheConnection) {
    std::vector<WlanInterfaceInfo> interfaces;
    ASSERT_EQ(m_client->EnumInterfaces(&interfaces), 0u);
    ASSERT_EQ(interfaces.size(), 1u);
    EXPECT_EQ(interfaces[0].id, m_fake.interfaceName());
    EXPECT_EQ(interfaces[0].state, kWlanStateConnected);

    WlanConnection connection;
    ASSERT_EQ(m_client->QueryCurrentConnection(m_fake.interfaceName(), &connection), 0u);
    EXPECT_EQ(connection.state, kWlanStateConnected);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(connection.ssid.bytes), connection.ssid.length), "home");
    EXPECT_EQ(connection.signalQuality, 80u);  // -60 dBm

    std::vector<WlanBssEntry> list;
    ASSERT_EQ(m_client->GetNetworkBssList(m_fake.interfaceName(), false, &list), 0u);
    EXPECT_EQ(BssidsOf(list), (std::vector<std::string>{BssidOf(kHome), BssidOf(kCafe)}));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].centerFrequencyKhz, 5180000u);
    EXPECT_EQ(m_client->Scan(m_fake.interfaceName()), 0u);
}

// A privileged local process (without CAP_NET_ADMIN the kernel refuses the send) can send to
// the client's ports: neither a forged answer within a dump nor a forged notification may count.
TEST_F(wlan_nl80211_client, DropsWhatAnotherLocalSenderForges) {
    // A second socket with a port of its own. Its messages differ from the family's in where they
    // come from, not in the sequence number, so the number alone can't decide what counts.
    testutil::GenlPort other;
    ASSERT_TRUE(other.ok());

    // A forged scan result and end of dump, sent between the request and the family's answer with
    // the request's own sequence number.
    m_fake.OnScanDump([&](uint32_t port, uint32_t seq) {
        other.SendTo(port, m_fake.ScanResult(kForged, seq));
        other.SendTo(port, FakeNl80211::Done(seq));
    });
    std::vector<WlanBssEntry> list;
    EXPECT_EQ(m_client->GetNetworkBssList(m_fake.interfaceName(), false, &list), 0u);
    EXPECT_EQ(BssidsOf(list), (std::vector<std::string>{BssidOf(kHome), BssidOf(kCafe)}));
    // The hook refers to `other`, which ends with this function, before the fixture's family does.
    m_fake.OnScanDump(nullptr);

    // A forged scan notification, then one scan failure from the family: only the failure is
    // delivered (the forged one would have come first, on the same socket).
    Delivered delivered;
    ASSERT_EQ(m_client->RegisterNotification(kWlanNotificationSourceAcm, true, &Delivered::Callback, &delivered), 0u);
    // Each socket the client opens looks the family up once: the first at opening, the second at
    // registration. The second port is therefore the one that receives notifications.
    ASSERT_EQ(m_fake.lookupPorts().size(), 2u);
    const uint32_t notificationPort = m_fake.lookupPorts()[1];
    // The send itself must succeed, or the test would pass without a forged message having
    // arrived.
    ASSERT_TRUE(other.SendTo(notificationPort, m_fake.Notification(NL80211_CMD_NEW_SCAN_RESULTS)));
    ASSERT_TRUE(m_fake.Notify(notificationPort, NL80211_CMD_SCAN_ABORTED));
    ASSERT_TRUE(testutil::WaitFor([&] { return !delivered.Codes().empty(); }));
    EXPECT_EQ(delivered.Codes(), (std::vector<uint32_t>{kWlanNotificationAcmScanFail}));
    // The family's own scan results are delivered as before.
    ASSERT_TRUE(m_fake.Notify(notificationPort, NL80211_CMD_NEW_SCAN_RESULTS));
    // One more message, two more codes: the scan results give both a completion and a list
    // refresh, after the one failure from before.
    ASSERT_TRUE(testutil::WaitFor([&] { return delivered.Codes().size() == 3; }));
    EXPECT_EQ(delivered.Codes(), (std::vector<uint32_t>{kWlanNotificationAcmScanFail, kWlanNotificationAcmScanComplete,
                                                        kWlanNotificationAcmScanListRefresh}));
    // The client outlives this function, so it must let go of `delivered` before that local is
    // destroyed.
    m_client->UnregisterNotification();
}

// The BSS list changes while the kernel dumps it whenever a scan lands meanwhile: the dump is
// then marked as interrupted and read once more.
TEST_F(wlan_nl80211_client, ReadsAnInterruptedScanDumpOnceMore) {
    struct Case {
        const char* name;
        int interruptions;
        uint32_t result;
        size_t entries;
    } cases[] = {
        {"one interruption: read again, whole and once", 1, 0, 2},
        {"two in a row: a failure", 2, kWlanErrorGenFailure, 0},
        {"none", 0, 0, 2},
    };
    for (const Case& c : cases) {
        m_fake.InterruptScanDumps(c.interruptions);
        const int dumpsBefore = m_fake.scanDumps();
        std::vector<WlanBssEntry> list;
        EXPECT_EQ(m_client->GetNetworkBssList(m_fake.interfaceName(), false, &list), c.result) << c.name;
        // Two entries after a second reading mean that those of the interrupted one were thrown
        // away; keeping them could give more.
        EXPECT_EQ(list.size(), c.entries) << c.name;
        // There is one retry at most: two interruptions end with the failure after two dumps, not
        // with a third try.
        EXPECT_EQ(m_fake.scanDumps() - dumpsBefore, c.interruptions == 0 ? 1 : 2) << c.name;
    }
    // The failed query left the socket in step: the connection is still read.
    m_fake.InterruptScanDumps(1);
    WlanConnection connection;
    EXPECT_EQ(m_client->QueryCurrentConnection(m_fake.interfaceName(), &connection), 0u);
    EXPECT_EQ(connection.state, kWlanStateConnected);
}

}  // namespace
