// Address changes end to end: the real agent in network and mount namespaces of the test's own,
// the stand-in log service, and a made-up hardware interface. The interface is a veth, which
// the kernel shows as virtual; a private /sys/class/net (a folder of the test's, mounted over the
// system's) lists it with a `device` link, as a network card is listed. The addresses are real:
// `ip` changes them and the agent's watch hears it from the kernel.
//
// An address added gives exactly one "sarvetic_baselog_update" record with the exact "ip_info";
// a refresh that only renews the lifetimes gives none.
#include <gtest/gtest.h>

#include <net/if.h>
#include <sys/mount.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "DataModel.pb.h"
#include "support/agentrunner.h"
#include "support/nettest.h"
#include "trevassel/agentmain.h"
#include "trevassel/machineinfo.h"

namespace {

using namespace std::chrono_literals;
using testutil::Ip;

const std::string kType = "sarvetic_baselog_update";

// A folder standing in for /sys/class/net: one sub-folder per interface with the attributes
// the agent reads. Interfaces added later appear at once (the folder itself is mounted).
class InterfaceView {
public:
    explicit InterfaceView(std::string folder) : m_folder(std::move(folder)) {}

    // Lists `name` (which must exist in this namespace) with MAC `mac` ("02:00:..."): as a
    // network card when `hardware`, else as a virtual interface. Loopback when `loopback`.
    bool Add(const std::string& name, const std::string& mac, bool hardware, bool loopback = false) {
        const unsigned index = if_nametoindex(name.c_str());
        if (index == 0) return false;
        const std::filesystem::path dir = std::filesystem::path(m_folder) / name;
        std::error_code ec;
        std::filesystem::create_directories(dir / "statistics", ec);
        if (ec) return false;
        e2e::WriteFile(dir / "ifindex", std::to_string(index) + "\n");
        e2e::WriteFile(dir / "address", mac + "\n");
        e2e::WriteFile(dir / "flags", loopback ? "0x9\n" : "0x1002\n");
        e2e::WriteFile(dir / "type", loopback ? "772\n" : "1\n");
        e2e::WriteFile(dir / "operstate", "down\n");
        e2e::WriteFile(dir / "statistics" / "rx_bytes", "0\n");
        e2e::WriteFile(dir / "statistics" / "tx_bytes", "0\n");
        if (hardware) std::filesystem::create_directory_symlink("/sys/devices", dir / "device", ec);
        return !ec;
    }

private:
    std::string m_folder;
};

// "02:00:00:00:0a:01" -> "02-00-00-00-0A-01", the agent's MAC text.
std::string MacText(std::string mac) {
    for (char& c : mac) c = c == ':' ? '-' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return mac;
}

using Record = DataModel::UpLogRequest;

// The accepted address-change records, in arrival order.
std::vector<Record> AddressRecords(e2e::Standin& service) {
    std::vector<Record> out;
    for (e2e::Standin::Record& r : service.Records()) {
        if (r.accepted && r.decoded && r.request.base().logtype() == kType) out.push_back(std::move(r.request));
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> EntriesOf(const Record& record) {
    std::vector<std::pair<std::string, std::string>> entries;
    for (const DataModel::Entry& e : record.base().extras()) entries.emplace_back(e.key(), e.value());
    return entries;
}

// True once a process of this network namespace listens to IPv4 address changes on a route
// socket (the agent's watch): /proc/net/netlink lists protocol 0 with the group in its mask.
bool SomeoneWatchesAddresses() {
    std::ifstream in("/proc/net/netlink");
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string sk, groups;
        int protocol = -1;
        unsigned long port = 0;
        if (!(fields >> sk >> protocol >> port >> groups)) continue;
        if (protocol == 0 && port != 0 && (std::stoul(groups, nullptr, 16) & 0x10) != 0) return true;
    }
    return false;
}

class AddressChangeE2E : public ::testing::Test {
protected:
    // A veth pair `name`/`name`p with the given MACs, listed in the view: `name` as hardware.
    // False when the system makes no veth interfaces.
    bool AddInterface(const std::string& name, const std::string& mac) {
        const std::string peer = name + "p";
        const std::string peerMac = "02:00:00:00:ff:" + mac.substr(mac.size() - 2);
        if (Ip({"link", "add", name, "address", mac, "type", "veth", "peer", "name", peer, "address", peerMac}) != 0) {
            return false;
        }
        EXPECT_TRUE(m_view->Add(name, mac, true));
        EXPECT_TRUE(m_view->Add(peer, peerMac, false));
        return true;
    }

    // Records that arrive until one holds `mac` in its ip_info, or `limit` passes.
    std::vector<Record> RecordsUntil(const std::string& mac, std::chrono::milliseconds limit) {
        std::vector<Record> seen;
        e2e::WaitFor(
            [&] {
                seen = AddressRecords(m_service);
                seen.erase(seen.begin(), seen.begin() + std::min(seen.size(), m_consumed));
                for (const Record& r : seen) {
                    if (e2e::EntryOf(r, "ip_info").find(mac) != std::string::npos) return true;
                }
                return false;
            },
            limit);
        m_consumed += seen.size();
        return seen;
    }

    e2e::TempFolder m_folder{"address-change-e2e-"};
    std::unique_ptr<InterfaceView> m_view;
    e2e::Standin m_service;
    size_t m_consumed = 0;
};

TEST_F(AddressChangeE2E, AnAddedAddressGivesOneRecordAndALifetimeRefreshNone) {
    if (!testutil::InOwnNetworkNamespace()) return testutil::RunInOwnNetworkNamespace(240000);
    ASSERT_TRUE(m_folder.ok());
    ASSERT_EQ(Ip({"link", "set", "lo", "up"}), 0);

    // The private /sys/class/net: the loopback and one network card, trv0, without an address.
    const std::string viewFolder = m_folder.path() + "/class-net";
    ASSERT_TRUE(std::filesystem::create_directory(viewFolder));
    m_view = std::make_unique<InterfaceView>(viewFolder);
    ASSERT_TRUE(m_view->Add("lo", "00:00:00:00:00:00", false, true));
    const std::string card = "02:00:00:00:0a:01";
    if (!AddInterface("trv0", card)) GTEST_SKIP() << "no veth interfaces can be made here";
    if (mount(viewFolder.c_str(), "/sys/class/net", nullptr, MS_BIND, nullptr) != 0) {
        GTEST_SKIP() << "cannot mount a private /sys/class/net: " << std::strerror(errno);
    }
    // The agent's own interface code sees the card, with no address yet.
    std::vector<NetInterface> seen;
    GetNetInterfaces(&seen);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].mac, MacText(card));
    EXPECT_EQ(seen[0].ip, "0.0.0.0");

    ASSERT_TRUE(m_service.Start());
    e2e::AgentSetup setup;
    setup.folder = m_folder.path();
    setup.serviceBase = m_service.base();
    setup.quickAgent = true;
    setup.Write();
    nlohmann::json config = nlohmann::json::parse(e2e::ReadFile(setup.folder + "/config.json"));
    config["appid"] = "addressE2EApp";
    e2e::WriteFile(setup.folder + "/config.json", config.dump());
    e2e::FixedNamesLock fixedNames;
    e2e::ClearBlock(e2e::kPullAddressBlockName);
    const int64_t startedMs = CurrentTimeMs();
    e2e::AgentProcess agent;
    ASSERT_TRUE(agent.Start(setup));
    const std::string address = e2e::WaitForPublishedAddress(30s);
    ASSERT_FALSE(address.empty()) << e2e::ReadFile(setup.OutputPath());
    e2e::PushClient client;  // keeps the agent running
    ASSERT_TRUE(client.Connect(address));
    ASSERT_TRUE(e2e::WaitFor(SomeoneWatchesAddresses, 30s)) << "the agent never watched address changes";

    // The watch reads its first set of addresses just after it subscribes; a change in between
    // would be taken as the starting point. Interfaces new to the agent settle that: each one
    // that gets an address is reported once and then known with that address, so the first that
    // is reported shows the watch stands (a second is made only when the first went unheard).
    bool watching = false;
    for (int probe = 1; probe <= 3 && !watching; ++probe) {
        const std::string name = "trvp" + std::to_string(probe);
        const std::string mac = "02:00:00:00:0b:0" + std::to_string(probe);
        ASSERT_TRUE(AddInterface(name, mac));
        ASSERT_EQ(Ip({"addr", "add", "10.99." + std::to_string(probe) + ".1/24", "dev", name}), 0);
        const std::vector<Record> records = RecordsUntil(MacText(mac), 20s);
        watching = !records.empty();
    }
    ASSERT_TRUE(watching) << "no address change was reported\n" << e2e::ReadFile(setup.LogPath());

    // An address added to the card: exactly one record, against the start-up "0.0.0.0".
    ASSERT_EQ(Ip({"addr", "add", "10.20.0.1/24", "dev", "trv0"}), 0);
    std::vector<Record> records = RecordsUntil(MacText(card), 30s);
    ASSERT_EQ(records.size(), 1u) << e2e::ReadFile(setup.LogPath());
    EXPECT_EQ(records[0].base().appid(), "addressE2EApp");
    const auto entries = EntriesOf(records[0]);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0], (std::pair<std::string, std::string>{"device_id", MacText(card)}));
    EXPECT_EQ(entries[1], (std::pair<std::string, std::string>{"ip_info", MacText(card) + ",0.0.0.0,10.20.0.1,"}));
    EXPECT_EQ(entries[2].first, "time");
    const int64_t time = std::stoll(entries[2].second);
    EXPECT_GE(time, startedMs - 5000);
    EXPECT_LE(time, CurrentTimeMs() + 5000);

    // A lease refresh renews the lifetimes only: no record. A last new interface then gives a
    // record that closes the run; had the refresh counted, a record would stand before it (the
    // agent handles changes one after the other and uploads them in order).
    ASSERT_EQ(Ip({"addr", "change", "10.20.0.1/24", "dev", "trv0", "valid_lft", "200", "preferred_lft", "200"}), 0);
    const std::string last = "02:00:00:00:0c:01";
    ASSERT_TRUE(AddInterface("trvq", last));
    ASSERT_EQ(Ip({"addr", "add", "10.98.0.1/24", "dev", "trvq"}), 0);
    records = RecordsUntil(MacText(last), 30s);
    ASSERT_EQ(records.size(), 1u) << e2e::ReadFile(setup.LogPath());
    // The card is listed again (its address still differs from the start-up one), then the newcomer.
    EXPECT_EQ(e2e::EntryOf(records[0], "ip_info"),
              MacText(card) + ",0.0.0.0,10.20.0.1," + MacText(last) + ",,10.98.0.1,");

    client.Close();
    EXPECT_TRUE(agent.Wait(60s)) << "the agent did not end after its client left";
    EXPECT_EQ(agent.exitCode(), 0);
}

}  // namespace
