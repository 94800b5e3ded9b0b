/*
 * Tests how facts about the machine (OS, CPU, memory, disks, network interfaces) are gathered and
 * turned into text, and how the device id follows from the interfaces. The provider tests install
 * a MachineFactsSource built by FakeSource, whose network readers are the platform's own, pointed
 * at a temporary sysfs-like tree, and then call single queries or CollectMachineInfo. Results land
 * partly in out parameters and partly in the globals g_machineInfo, g_netInterfaces and
 * g_netInterfaceAddrs, so the fixture resets these before each test and puts the system source
 * back afterwards. The closing tests run on the system source and compare with facts read
 * separately from the running machine.
 */
#include "trevassel/machineinfo.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <log4cplus/loglevel.h>

#include "baselib/log/log4chelper.h"
#include "support/logcapture.h"
#include "support/testutil.h"
#include "trevassel/agentconfig.h"

namespace fs = std::filesystem;

namespace {

// ---- Helpers ---------------------------------------------------------------------------------

using testutil::CaptureAppender;
using testutil::WriteFile;

// The facade configured once for the whole program, with a capture on "file_log".
CaptureAppender* LogCapture() {
  // A function-local static, so the capture is installed on the first call and later calls return
  // the same appender.
  static CaptureAppender* capture = testutil::InstallLogCapture("DEBUG", {"file_log"});
  return capture;
}

// Level and text must both match exactly: the same words logged at another level, or as part of a
// longer message, do not count.
bool LoggedError(const std::vector<std::pair<int, std::string>>& records, const std::string& text) {
  return std::any_of(records.begin(), records.end(), [&](const auto& r) {
    return r.first == log4cplus::ERROR_LOG_LEVEL && r.second == text;
  });
}

// One interface folder of a fake /sys/class/net.
struct FakeInterface {
  std::string name;
  int ifindex;
  std::string address;  // "aa:bb:cc:dd:ee:ff"
  std::string flags;    // "0x1003" up, "0x1002" down, "0x9" loopback
  std::string operstate;
  std::string carrier;  // empty: unreadable, as for a down interface
  bool hardware;
  std::string wirelessEntry;  // "", "wireless" or "phy80211"
  uint64_t rxBytes;
  uint64_t txBytes;
  int type = 1;
};

// The folder root/net must exist before the call, because creating the link at the end does not
// create its parent. A name can be used once per root, since the second link would fail on the
// existing one.
void WriteInterface(const fs::path& root, const FakeInterface& f) {
  // Real sysfs lists interfaces as links into /sys/devices; do the same.
  const fs::path real = root / ".devices" / f.name;
  fs::create_directories(real / "statistics");
  WriteFile(real / "ifindex", std::to_string(f.ifindex) + "\n");
  WriteFile(real / "address", f.address + "\n");
  WriteFile(real / "flags", f.flags + "\n");
  WriteFile(real / "type", std::to_string(f.type) + "\n");
  WriteFile(real / "operstate", f.operstate + "\n");
  if (!f.carrier.empty()) WriteFile(real / "carrier", f.carrier + "\n");
  WriteFile(real / "statistics" / "rx_bytes", std::to_string(f.rxBytes) + "\n");
  WriteFile(real / "statistics" / "tx_bytes", std::to_string(f.txBytes) + "\n");
  // Hardware is marked solely by the presence of a "device" entry. It points to an empty folder,
  // which is enough for a reader that checks existence.
  if (f.hardware) {
    fs::create_directories(root / ".devices" / ("pci-" + f.name));
    fs::create_directory_symlink(root / ".devices" / ("pci-" + f.name), real / "device");
  }
  if (!f.wirelessEntry.empty()) fs::create_directories(real / f.wirelessEntry);
  // The link stores its target as given, so root has to be an absolute path; a relative one would
  // be resolved from inside net and lead nowhere.
  fs::create_directory_symlink(real, root / "net" / f.name);
}

// Sources that read a fake tree and a fixed address list, with fixed other facts.
MachineFactsSource FakeSource(const std::string& sysClassNet,
                              const std::vector<platform::InterfaceAddress>& addresses) {
  MachineFactsSource s;
  // A failed version query makes the OS name plain "unknown", without a type suffix, which the
  // collection test expects.
  s.osVersion = [](platform::OsVersionInfo*) { return false; };
  s.cpuBrand = [](char (&out)[platform::kCpuBrandBytes]) {
    // The terminating NUL is left out of the copy, so 21 bytes are written and the text ends only
    // if the caller's buffer holds zero after them.
    const char brand[] = "   Test CPU @ 2.00GHz";
    std::copy(brand, brand + sizeof(brand) - 1, out);
  };
  s.cpuCount = [] { return 12; };
  s.userName = [] { return std::string("tester"); };
  s.memoryStatus = [](platform::MemoryStatus* m) {
    // This is about 7.87 GB in units of 1 << 30. The size text takes the whole units and adds one,
    // so it reads "8 GB".
    m->totalBytes = 8451059712ull;
    m->availableBytes = 3ull << 30;
    return true;
  };
  s.fixedDiskRoots = [](std::vector<std::string>* roots) {
    roots->push_back("C:\\");
    roots->push_back("D:\\");
    return true;
  };
  // Every root other than C: gets the D: figures, so a test that needs a failing drive has to wrap
  // this function. The extra 12345 bytes check that free space is cut down to whole GB: C: still
  // reports 120.
  s.diskSpace = [](const std::string& root, uint64_t* total, uint64_t* freeBytes) {
    *total = (root == "C:\\" ? 237ull : 931ull) << 30;
    *freeBytes = ((root == "C:\\" ? 120ull : 500ull) << 30) + 12345;
    return true;
  };
  // The path and the address list are captured by value, because the source is used after
  // FakeSource and its reference parameters are gone.
  s.ifTable = [sysClassNet](std::vector<platform::IfTableRow>* out) {
    return platform::ReadIfTable(out, sysClassNet);
  };
  s.adapters = [sysClassNet, addresses](std::vector<platform::AdapterEntry>* out) {
    return platform::ReadAdapters(out, addresses, sysClassNet);
  };
  return s;
}

// Holds what the tests share: clean globals, a temporary folder created on demand, and a standard
// interface tree with matching addresses.
class machineinfo : public ::testing::Test {
 protected:
  // Also called by hand between the cases of a table-driven test, so it must stay repeatable. It
  // leaves m_dir alone, which lets such cases share one temporary folder.
  void SetUp() override {
    LogCapture()->Take();
    g_machineInfo = MachineInfo();
    // One mutex covers both interface maps, so they are cleared under a single lock and no other
    // holder sees one emptied without the other.
    std::lock_guard<std::mutex> lock(g_netInterfaceMutex);
    g_netInterfaces.clear();
    g_netInterfaceAddrs.clear();
  }
  void TearDown() override {
    // Without this, the machine tests at the end would read the fake facts of whichever test ran
    // before them.
    SetMachineFactsSource(SystemMachineFactsSource());
    if (!m_dir.empty()) fs::remove_all(m_dir);
  }
  fs::path TempDir() {
    // The folder is made on first use and reused within the test; an empty m_dir also tells
    // TearDown that there is nothing to remove.
    if (m_dir.empty()) m_dir = testutil::MakeTempDir("machineinfo_test.");
    return m_dir;
  }
  // A tree with loopback, a wired and a wireless hardware interface, a virtual bridge and a
  // down hardware interface without IPv4 address, listed out of ifindex order on purpose.
  std::string StandardTree() {
    const fs::path root = TempDir() / "sys";
    fs::create_directories(root / "net");
    // The address ending in 0b is chosen with care: it falls into the same bucket as eth0's ...55
    // in an eight-bucket MacOrderMap, which decides the device id below.
    WriteInterface(root, {"wlan0", 3, "00:11:22:33:44:0b", "0x1003", "up", "1", true, "phy80211", 500, 600});
    WriteInterface(root, {"lo", 1, "00:00:00:00:00:00", "0x9", "unknown", "1", false, "", 7, 7, 772});
    WriteInterface(root, {"eth0", 2, "00:11:22:33:44:55", "0x1003", "up", "1", true, "", 1000, 2000});
    WriteInterface(root, {"br0", 4, "aa:bb:cc:dd:ee:ff", "0x1003", "up", "1", false, "", 1, 1});
    // With an empty carrier no file is written at all, and the interface is found wireless through
    // a "wireless" folder, where wlan0 uses "phy80211".
    WriteInterface(root, {"eth1", 5, "aa:bb:cc:dd:ee:01", "0x1002", "down", "", true, "wireless", 0, 0});
    return (root / "net").string();
  }
  // The label eth0:1 gives eth0 a second address, and eth1 has none, which covers both the choice
  // among several addresses and the all-zero fallback.
  std::vector<platform::InterfaceAddress> StandardAddresses() {
    return {{"lo", "127.0.0.1"},
            {"eth0", "192.168.1.10"},
            {"wlan0", "10.0.0.5"},
            {"eth0:1", "192.168.1.11"},
            {"br0", "172.17.0.1"}};
  }

  std::string m_dir;
};

std::vector<std::string> Names(const std::vector<NetInterface>& list) {
  std::vector<std::string> names;
  for (const auto& n : list) names.push_back(n.name);
  return names;
}

// ---- Pure texts ------------------------------------------------------------------------------

TEST_F(machineinfo, OsVersionName_FollowsVersionTable) {
  struct Case {
    bool available;
    uint32_t major, minor, type;
    const char* expected;
  };
  // The suffix is the type number and is appended to unrecognised versions too: 6.4 with type 1
  // gives "unknown_1". The largest 32-bit value checks that the type is printed unsigned and does
  // not turn into -1.
  const Case cases[] = {
      {false, 10, 0, 48, "unknown"},  // version query failed: no suffix
      {true, 5, 1, 0, "win_xp_0"},    {true, 5, 2, 4, "win_xp_4"},
      {true, 6, 0, 6, "unknown_6"},   {true, 6, 1, 1, "win7_1"},
      {true, 6, 2, 48, "win8_48"},    {true, 6, 3, 101, "win8.1_101"},
      {true, 6, 4, 1, "unknown_1"},   {true, 10, 0, 48, "win10_48"},
      {true, 10, 0, 4294967295u, "win10_4294967295"},
      {true, 11, 0, 48, "unknown_48"}, {true, 4, 0, 0, "unknown_0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OsVersionName(c.available, c.major, c.minor, c.type), c.expected)
        << c.major << "." << c.minor;
  }
}

TEST_F(machineinfo, MemoryTexts_FormatAndLoad) {
  // The text is the whole number of 1 << 30 units plus one, even for exact multiples: 17179869184
  // is exactly 16 units and gives "17 GB", while one byte less than a unit gives 0 + 1.
  EXPECT_EQ(FormatMemorySize(8451059712ull), "8 GB");
  EXPECT_EQ(FormatMemorySize(17179869184ull), "17 GB");
  EXPECT_EQ(FormatMemorySize((1ull << 30) - 1), "1 GB");

  struct Load {
    uint64_t total, available;
    int expected;
  };
  // The load is 100 minus the available share cut to a whole percent: 1 of 3 is 33, so 67. A zero
  // total gives -1, and more available than total gives 0 instead of a negative load. In the last
  // case available * 100 does not fit in 64 bits; wrapped, it would give 98 instead of 50.
  const Load loads[] = {
      {100, 0, 100}, {100, 100, 0}, {3, 1, 67}, {3, 2, 34},  // the used share rounds up
      {0, 0, -1},    {0, 5, -1},    {100, 150, 0},
      {1ull << 62, 1ull << 61, 50},
  };
  for (const Load& l : loads) {
    EXPECT_EQ(MemoryLoadPercent(l.total, l.available), l.expected) << l.total << " " << l.available;
  }
}

TEST_F(machineinfo, Texts_MacBrandAndDisks) {
  // Each byte becomes two upper-case hex digits, so values below 0x10 keep their leading zero. The
  // length is not tied to six bytes: none, one and eight work as well.
  EXPECT_EQ(FormatMac({0x00, 0x1a, 0x2b, 0xfc, 0x0d, 0xef}), "00-1A-2B-FC-0D-EF");
  EXPECT_EQ(FormatMac({}), "");
  EXPECT_EQ(FormatMac({0xab}), "AB");
  EXPECT_EQ(FormatMac({1, 2, 3, 4, 5, 6, 7, 8}), "01-02-03-04-05-06-07-08");

  char brand[platform::kCpuBrandBytes] = {};
  EXPECT_EQ(CpuBrandText(brand), "");
  const std::string padded = "     Intel(R) Core(TM) i7";
  std::copy(padded.begin(), padded.end(), brand);
  EXPECT_EQ(CpuBrandText(brand), padded);  // leading blanks kept
  // Overwrites the whole buffer, including the zeros that ended the previous text, so only the
  // buffer size can stop the reader.
  std::fill(std::begin(brand), std::end(brand), 'x');
  EXPECT_EQ(CpuBrandText(brand), std::string(48, 'x'));  // no NUL: all 48 bytes, never more

  EXPECT_EQ(JoinDiskSizes({237, 120, 931, 500}), "237,120,931,500");
  EXPECT_EQ(JoinDiskSizes({}), "");
  // Values are joined as they are; a negative one is neither dropped nor replaced.
  EXPECT_EQ(JoinDiskSizes({-1, 0}), "-1,0");
}

TEST_F(machineinfo, Merge_TakesTableFieldsIntoMatchingAdapters) {
  // Adapter records carry no name and no counters. The merge takes the IP and the wireless mark
  // from here, and the name, byte counts and connected state from the table row with the same MAC.
  auto adapter = [](std::string mac, std::string ip, int wireless) {
    NetInterface n;
    n.mac = mac;
    n.ip = ip;
    n.is_wireless = wireless;
    return n;
  };
  auto row = [](std::string name, std::string mac, uint64_t sent, uint64_t received, int connected) {
    NetInterface n;
    n.name = name;
    n.mac = mac;
    n.bytes_sent = sent;
    n.bytes_received = received;
    n.is_wireless = 1;  // the adapter list's value wins
    n.connected = connected;
    return n;
  };
  const std::vector<NetInterface> adapters = {adapter("AA", "10.0.0.1", 0), adapter("BB", "0.0.0.0", 1),
                                              adapter("CC", "10.0.0.3", 0)};
  // The rows are deliberately in another order than the adapters, with one unknown MAC and one
  // repeated MAC, so the result shows which list drives the loop.
  const std::vector<NetInterface> table = {row("b", "BB", 1, 2, 1), row("z", "ZZ", 9, 9, 1),
                                           row("a", "AA", 3, 4, 0), row("a2", "AA", 5, 6, 1)};
  std::vector<NetInterface> out;
  MergeNetInterfaces(adapters, table, &out);
  // Table order; ZZ has no adapter and CC no row; AA matched twice is emitted twice.
  ASSERT_EQ(Names(out), (std::vector<std::string>{"b", "a", "a2"}));
  EXPECT_EQ(out[0].ip, "0.0.0.0");
  EXPECT_EQ(out[0].is_wireless, 1);
  EXPECT_EQ(out[0].connected, 1);
  EXPECT_EQ(out[1].ip, "10.0.0.1");
  EXPECT_EQ(out[1].is_wireless, 0);
  EXPECT_EQ(out[1].bytes_sent, 3u);
  EXPECT_EQ(out[1].bytes_received, 4u);
  EXPECT_EQ(out[1].connected, 0);
  EXPECT_EQ(out[2].bytes_sent, 5u);
  EXPECT_EQ(out[2].connected, 1);
}

// ---- Providers on a fake /sys/class/net -------------------------------------------------------

TEST_F(machineinfo, IfTable_KeepsHardwareNonLoopbackRowsInIndexOrder) {
  SetMachineFactsSource(FakeSource(StandardTree(), StandardAddresses()));
  std::vector<NetInterface> all;
  // The return value 0 means success. The second argument selects whether only interfaces that are
  // up are listed; false keeps the others too.
  ASSERT_EQ(QueryIfTable(&all, false), 0);
  // lo (loopback) and br0 (no device link) dropped; the down eth1 stays.
  ASSERT_EQ(Names(all), (std::vector<std::string>{"eth0", "wlan0", "eth1"}));
  EXPECT_EQ(all[0].mac, "00-11-22-33-44-55");
  // The counters are seen from this machine: rx_bytes becomes bytes_received and tx_bytes becomes
  // bytes_sent. The two differ in the tree, so a swap would show.
  EXPECT_EQ(all[0].bytes_received, 1000u);
  EXPECT_EQ(all[0].bytes_sent, 2000u);
  // The table holds no addresses; the IP comes in only when the adapters are merged.
  EXPECT_EQ(all[0].ip, "");
  EXPECT_EQ(all[0].is_wireless, 0);
  EXPECT_EQ(all[0].connected, 1);
  EXPECT_EQ(all[1].is_wireless, 1);  // phy80211
  EXPECT_EQ(all[2].is_wireless, 1);  // wireless/
  EXPECT_EQ(all[2].connected, 0);    // carrier unreadable when down

  std::vector<NetInterface> up;
  // eth1 is down by its flags and its operstate and has no carrier file, so it drops out here,
  // while the order of the remaining rows is unchanged.
  ASSERT_EQ(QueryIfTable(&up, true), 0);
  EXPECT_EQ(Names(up), (std::vector<std::string>{"eth0", "wlan0"}));
}

TEST_F(machineinfo, Adapters_TakeLastAddressOrZeros) {
  SetMachineFactsSource(FakeSource(StandardTree(), StandardAddresses()));
  std::vector<NetInterface> adapters;
  EXPECT_EQ(QueryAdaptersInfo(&adapters), 0);
  ASSERT_EQ(adapters.size(), 4u);  // every interface but loopback
  // The entries follow ifindex: eth0 is 2, wlan0 3, br0 4 and eth1 5. Unlike the interface table,
  // this list keeps the virtual br0; it disappears in the merge because no table row has its MAC.
  EXPECT_EQ(adapters[0].mac, "00-11-22-33-44-55");
  EXPECT_EQ(adapters[0].ip, "192.168.1.11");  // the labelled second address is the last
  // Adapters have no name of their own, so code that needs one has to use the merged list.
  EXPECT_EQ(adapters[0].name, "");
  EXPECT_EQ(adapters[1].ip, "10.0.0.5");
  EXPECT_EQ(adapters[1].is_wireless, 1);
  EXPECT_EQ(adapters[2].ip, "172.17.0.1");
  EXPECT_EQ(adapters[3].mac, "AA-BB-CC-DD-EE-01");
  EXPECT_EQ(adapters[3].ip, "0.0.0.0");
  EXPECT_EQ(adapters[3].bytes_sent + adapters[3].bytes_received, 0u);
}

TEST_F(machineinfo, Collect_FillsEveryFieldAndBothMapsInMapOrder) {
  SetMachineFactsSource(FakeSource(StandardTree(), StandardAddresses()));
  std::vector<NetInterface> merged;
  // The merged list is still in table order with eth0 first. Only storing it in the maps puts
  // wlan0 in front.
  GetNetInterfaces(&merged);
  ASSERT_EQ(Names(merged), (std::vector<std::string>{"eth0", "wlan0", "eth1"}));
  EXPECT_EQ(merged[0].ip, "192.168.1.11");
  EXPECT_EQ(merged[0].bytes_sent, 2000u);
  EXPECT_EQ(merged[2].ip, "0.0.0.0");

  CollectMachineInfo();
  EXPECT_EQ(g_machineInfo.win_version, "unknown");
  EXPECT_EQ(g_machineInfo.cpu_model, "   Test CPU @ 2.00GHz");
  EXPECT_EQ(g_machineInfo.cpu_core, "12");
  EXPECT_EQ(g_machineInfo.pc_account, "tester");
  EXPECT_EQ(g_machineInfo.memory_size, "8 GB");
  EXPECT_EQ(g_machineInfo.hard_disk_size, "237,120,931,500");
  // eth0 (...-55) came first, but wlan0 (...-0B) shares its bucket and came later.
  EXPECT_EQ(g_machineInfo.device_id, "00-11-22-33-44-0B");
  EXPECT_FALSE(LoggedError(LogCapture()->Take(), "query network interface error"));

  // Taken after CollectMachineInfo has returned: std::mutex is not recursive, so holding it around
  // a call that locks it too would block the thread for good.
  std::lock_guard<std::mutex> lock(g_netInterfaceMutex);
  std::vector<std::string> keys, addrKeys;
  for (const auto& e : g_netInterfaces) keys.push_back(e.first);
  for (const auto& e : g_netInterfaceAddrs) addrKeys.push_back(e.first);
  // The first key here is the device id checked above. Both maps are filled with the same keys in
  // the same sequence, so their orders have to agree.
  EXPECT_EQ(keys, (std::vector<std::string>{"00-11-22-33-44-0B", "00-11-22-33-44-55", "AA-BB-CC-DD-EE-01"}));
  EXPECT_EQ(addrKeys, keys);
  EXPECT_EQ(g_netInterfaceAddrs.find("00-11-22-33-44-55")->second.ip, "192.168.1.11");
  EXPECT_EQ(g_netInterfaces.find("00-11-22-33-44-0B")->second.name, "wlan0");
}

TEST_F(machineinfo, Collect_NoInterfaceLeavesDeviceIdEmptyAndLogsError) {
  struct Case {
    const char* name;
    bool createTree;
    std::vector<FakeInterface> interfaces;
  };
  // An existing but empty net folder is a readable table without rows, while a missing one makes
  // the read itself fail. In the last case lo falls out as loopback and veth0 for lack of a device
  // link. All three must end alike.
  const std::vector<Case> cases = {
      {"no interfaces at all", true, {}},
      {"table unreadable", false, {}},
      {"only loopback and virtual",
       true,
       {{"lo", 1, "00:00:00:00:00:00", "0x9", "unknown", "1", false, "", 0, 0, 772},
        {"veth0", 2, "aa:bb:cc:dd:ee:ff", "0x1003", "up", "1", false, "", 0, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // gtest runs SetUp once per test, not per case, so without this call a device id or log record
    // from one case could satisfy the next.
    SetUp();
    // Each case gets its own subfolder named after it, because the temporary folder is shared by
    // the whole loop.
    const fs::path root = TempDir() / c.name;
    if (c.createTree) fs::create_directories(root / "net");
    for (const auto& f : c.interfaces) WriteInterface(root, f);
    SetMachineFactsSource(FakeSource((root / "net").string(), {}));
    if (!c.createTree) {
      std::vector<NetInterface> rows;
      // A failed read is reported as 1 and leaves the output list empty.
      EXPECT_EQ(QueryIfTable(&rows, false), 1);
      EXPECT_TRUE(rows.empty());
    }
    CollectMachineInfo();
    EXPECT_EQ(g_machineInfo.device_id, "");
    EXPECT_TRUE(LoggedError(LogCapture()->Take(), "query network interface error"));
    EXPECT_EQ(g_machineInfo.memory_size, "8 GB");  // the rest of start-up goes on
    EXPECT_EQ(g_machineInfo.hard_disk_size, "237,120,931,500");
  }
}

TEST_F(machineinfo, Collect_RepeatedMacKeepsFirstStoredRecord) {
  // The path is never read, since both network readers are replaced below with rows built in
  // memory.
  MachineFactsSource s = FakeSource("/nonexistent", {});
  s.ifTable = [](std::vector<platform::IfTableRow>* out) {
    platform::IfTableRow a;
    a.name = "first";
    a.mac = {0, 0x11, 0x22, 0x33, 0x44, 0x55};
    // Rows not marked as hardware are dropped from the table, so this has to be set for the rows
    // to reach the merge.
    a.hardware = true;
    a.inOctets = 1;
    // Copies the MAC along with the rest, so the two rows differ only in name and received bytes.
    platform::IfTableRow b = a;
    b.name = "second";
    b.inOctets = 2;
    out->push_back(a);
    out->push_back(b);
    return true;
  };
  s.adapters = [](std::vector<platform::AdapterEntry>* out) {
    platform::AdapterEntry e;
    e.mac = {0, 0x11, 0x22, 0x33, 0x44, 0x55};
    out->push_back(e);
    return true;
  };
  SetMachineFactsSource(s);
  std::vector<NetInterface> merged;
  GetNetInterfaces(&merged);
  // The single adapter matches both rows, so the merge keeps both; the duplicate goes only when
  // records are stored by MAC.
  EXPECT_EQ(Names(merged), (std::vector<std::string>{"first", "second"}));

  CollectMachineInfo();
  EXPECT_EQ(g_machineInfo.device_id, "00-11-22-33-44-55");
  std::lock_guard<std::mutex> lock(g_netInterfaceMutex);
  // Inserting an existing key changes nothing, so "first" with its single received byte stays and
  // the later record is discarded.
  ASSERT_EQ(g_netInterfaces.size(), 1u);
  EXPECT_EQ(g_netInterfaces.begin()->second.name, "first");
  EXPECT_EQ(g_netInterfaces.begin()->second.bytes_received, 1u);
  EXPECT_EQ(g_netInterfaceAddrs.begin()->second.name, "first");
}

TEST_F(machineinfo, Collect_UnreadableDisksAndMemoryStayEmpty) {
  MachineFactsSource s = FakeSource("/nonexistent", {});
  s.fixedDiskRoots = [](std::vector<std::string>* roots) {
    roots->push_back("/broken");
    return true;
  };
  s.diskSpace = [](const std::string&, uint64_t*, uint64_t*) { return false; };
  s.memoryStatus = [](platform::MemoryStatus*) { return false; };
  SetMachineFactsSource(s);

  // The message for an unreadable drive goes to stdout, not to the log. The comparison is exact,
  // so anything else printed during collection would fail the test.
  testing::internal::CaptureStdout();
  CollectMachineInfo();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), " device not ready\n");
  EXPECT_EQ(g_machineInfo.hard_disk_size, "");
  EXPECT_EQ(g_machineInfo.memory_size, "");  // never a made-up "1 GB"
  // Starts with a marker to show that the text is overwritten even when the query fails: it
  // becomes "0", and the return value is still 0.
  std::string freeGb = "unset";
  EXPECT_EQ(GetFreeMemoryGB(&freeGb), 0);
  EXPECT_EQ(freeGb, "0");
  EXPECT_EQ(GetMemoryLoad(), -1);

  // A zero total is as unreadable as a failed query.
  s.memoryStatus = [](platform::MemoryStatus* m) {
    *m = platform::MemoryStatus();
    return true;
  };
  // No drive list at all: no drive.
  s.fixedDiskRoots = [](std::vector<std::string>*) { return false; };
  SetMachineFactsSource(s);
  // The old text must be cleared, not just left unwritten, or a failed query would keep showing an
  // earlier size.
  g_machineInfo.memory_size = "stale";
  QueryTotalMemory();
  EXPECT_EQ(g_machineInfo.memory_size, "");
  EXPECT_EQ(GetMemoryLoad(), -1);
  std::vector<int> sizes;
  // A missing drive list is not reported through the return value; the caller can only tell by the
  // empty list.
  EXPECT_EQ(GetDiskSizes(&sizes), 0);
  EXPECT_TRUE(sizes.empty());
}

TEST_F(machineinfo, DiskSizes_SkipUnreadableDriveAndFreeMemoryTruncates) {
  MachineFactsSource s = FakeSource("/nonexistent", {});
  s.fixedDiskRoots = [](std::vector<std::string>* roots) {
    *roots = {"C:\\", "E:\\", "D:\\"};
    return true;
  };
  // Keeps a copy of the fake function before s.diskSpace is replaced. The wrapper calls that copy;
  // calling s.diskSpace through a reference would make it call itself.
  const auto good = s.diskSpace;
  s.diskSpace = [good](const std::string& root, uint64_t* total, uint64_t* freeBytes) {
    return root != "E:\\" && good(root, total, freeBytes);
  };
  // Available memory is 5.5 units of 1 << 30, so cutting and rounding give different results: the
  // free text must be "5", not "6".
  s.memoryStatus = [](platform::MemoryStatus* m) {
    m->totalBytes = 16ull << 30;
    m->availableBytes = (5ull << 30) + (1ull << 29);
    return true;
  };
  SetMachineFactsSource(s);
  std::vector<int> sizes;
  testing::internal::CaptureStdout();
  GetDiskSizes(&sizes);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), " device not ready\n");
  // The unreadable E: between the others leaves no placeholder, and D: after it is still read. The
  // list is therefore total and free pairs of the readable drives only.
  EXPECT_EQ(JoinDiskSizes(sizes), "237,120,931,500");
  std::string freeGb;
  GetFreeMemoryGB(&freeGb);
  EXPECT_EQ(freeGb, "5");
  // 5.5 * 100 / 16 is 34.375, cut to 34, which leaves 66.
  EXPECT_EQ(GetMemoryLoad(), 66);  // 100 - floor(5.5 * 100 / 16)
  QueryTotalMemory();
  EXPECT_EQ(g_machineInfo.memory_size, "17 GB");
}

// ---- Platform readers ------------------------------------------------------------------------

TEST_F(machineinfo, ParseMemInfo_ReadsTotalAndAvailable) {
  struct Case {
    const char* text;
    bool ok;
    uint64_t total, available;
  };
  // Values count as kB and are multiplied by 1024. MemAvailable is preferred, MemFree stands in
  // when it is absent, and with neither the available amount is 0 while the parse still succeeds.
  // A total that is missing, not a number or in another unit fails the parse.
  const Case cases[] = {
      {"MemTotal:       24682120 kB\nMemFree:        24183644 kB\nMemAvailable:   24311148 kB\n", true,
       24682120ull * 1024, 24311148ull * 1024},
      {"MemTotal: 1000 kB\nMemFree: 200 kB\n", true, 1024000, 204800},  // older kernels
      {"MemTotal: 1000 kB\n", true, 1024000, 0},
      {"MemFree: 200 kB\nMemAvailable: 100 kB\n", false, 0, 0},
      {"MemTotal: lots\n", false, 0, 0},
      {"MemTotal: 5 MB\n", false, 0, 0},
      {"", false, 0, 0},
  };
  for (const Case& c : cases) {
    platform::MemoryStatus m;
    EXPECT_EQ(platform::ParseMemInfo(c.text, &m), c.ok) << c.text;
    // The output is compared only on success, so nothing is promised about its content after a
    // failed parse.
    if (c.ok) {
      EXPECT_EQ(m.totalBytes, c.total) << c.text;
      EXPECT_EQ(m.availableBytes, c.available) << c.text;
    }
  }
  platform::MemoryStatus m;
  EXPECT_FALSE(platform::QueryMemoryStatus(&m, "/nonexistent-proc"));
}

TEST_F(machineinfo, FixedDiskRoots_BlockDeviceMountsOncePerDevice) {
  const fs::path mounts = TempDir() / "mounts";
  // Only sources below /dev/ with a name after the slash count: tmpfs is dropped although its
  // mount point lies under /dev, and a bare "/dev/" is dropped too. The first mount of a device
  // wins, so /etc/hosts is not a second sda1. The sequence \040 is the octal escape for a space in
  // a mount point. Results keep file order.
  WriteFile(mounts,
            "proc /proc proc rw 0 0\n"
            "/dev/sda1 / ext4 rw 0 0\n"
            "tmpfs /dev/shm tmpfs rw 0 0\n"
            "/dev/sda1 /etc/hosts ext4 rw 0 0\n"
            "/dev/sdb1 /mnt/my\\040data ext4 rw 0 0\n"
            "garbage\n"
            "/dev/ /weird none rw 0 0\n"
            "/dev/mapper/vg-home /home xfs rw 0 0\n");
  std::vector<std::string> roots;
  ASSERT_TRUE(platform::ListFixedDiskRoots(&roots, mounts.string()));
  EXPECT_EQ(roots, (std::vector<std::string>{"/", "/mnt/my data", "/home"}));
  std::vector<std::string> none;
  // An unreadable mount table returns false and adds nothing, which differs from a readable one
  // without matching lines.
  EXPECT_FALSE(platform::ListFixedDiskRoots(&none, (TempDir() / "missing").string()));
  EXPECT_TRUE(none.empty());

  uint64_t total = 0, freeBytes = 0;
  std::string error;
  EXPECT_FALSE(platform::QueryDiskSpace((TempDir() / "missing").string(), &total, &freeBytes, &error));
  EXPECT_FALSE(error.empty());
}

// ---- The build machine itself ----------------------------------------------------------------

// MAC texts of this machine's hardware, non-loopback interfaces in ifindex order, read from
// sysfs independently of the platform reader.
std::vector<std::string> HardwareMacsInIndexOrder() {
  // Pairs of ifindex and address, so that sorting orders by index first. The index is a number, so
  // 10 comes after 9.
  std::vector<std::pair<long, std::string>> found;
  std::error_code ec;
  // The error-code forms are used so that a missing or failing directory ends the loop without
  // throwing; the list then stays short or empty.
  for (fs::directory_iterator it("/sys/class/net", ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path dir = it->path();
    std::error_code linkEc;
    // symlink_status looks at the link itself, so an interface counts as hardware even if the
    // target of its device link cannot be reached.
    if (fs::symlink_status(dir / "device", linkEc).type() == fs::file_type::not_found) continue;
    std::string flags, address, index;
    std::ifstream(dir / "flags") >> flags;
    std::ifstream(dir / "address") >> address;
    std::ifstream(dir / "ifindex") >> index;
    // Bit 0x8 marks loopback. Parsing with base 16 accepts the 0x prefix found in the file.
    if (std::stoul(flags, nullptr, 16) & 0x8) continue;
    // Brings the sysfs form into the one FormatMac produces, aa:bb to AA-BB; otherwise the keys
    // would hash into other buckets and the expected order would be wrong.
    std::replace(address.begin(), address.end(), ':', '-');
    std::transform(address.begin(), address.end(), address.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    found.emplace_back(std::stol(index), address);
  }
  std::sort(found.begin(), found.end());
  std::vector<std::string> macs;
  for (const auto& f : found) macs.push_back(f.second);
  return macs;
}

TEST_F(machineinfo, BuildMachine_DeviceIdIsFirstHardwareInterfaceInMapOrder) {
  const std::vector<std::string> macs = HardwareMacsInIndexOrder();
  if (macs.empty()) GTEST_SKIP() << "this machine has no hardware network interface";
  // The expected id comes from the same container type, filled in ifindex order; the int values
  // are unused. A plain "first interface" would be wrong whenever a later one shares the first
  // one's bucket.
  MacOrderMap<int> expected;
  for (const auto& mac : macs) expected.insert(mac, 0);

  CollectMachineInfo();
  EXPECT_EQ(g_machineInfo.device_id, expected.begin()->first);
  EXPECT_EQ(g_machineInfo.win_version, "unknown");
  EXPECT_EQ(g_machineInfo.cpu_core, std::to_string(std::thread::hardware_concurrency()));
  EXPECT_LE(g_machineInfo.cpu_model.size(), 48u);
  EXPECT_EQ(g_machineInfo.cpu_model.find('\0'), std::string::npos);
}

TEST_F(machineinfo, BuildMachine_MemoryAndDiskTextsMatchSystem) {
  CollectMachineInfo();
  const unsigned long long total =
      static_cast<unsigned long long>(sysconf(_SC_PHYS_PAGES)) * sysconf(_SC_PAGESIZE);
  // Physical pages times page size, with the same whole units plus one as in the formatting test.
  EXPECT_EQ(g_machineInfo.memory_size, std::to_string((total >> 30) + 1) + " GB");
  const int load = GetMemoryLoad();
  EXPECT_GE(load, 0);
  EXPECT_LE(load, 100);

  std::vector<std::string> roots;
  ASSERT_TRUE(platform::ListFixedDiskRoots(&roots));
  std::vector<int> expected;
  // Follows the provider's rule of skipping a root that cannot be queried, so that both lists hold
  // the same drives in the same order.
  for (const auto& root : roots) {
    std::error_code ec;
    const fs::space_info space = fs::space(root, ec);
    if (ec) continue;
    expected.push_back(static_cast<int>(space.capacity >> 30));
    // Uses the space available to ordinary users, not all free blocks, which can be more when the
    // file system reserves some.
    expected.push_back(static_cast<int>(space.available >> 30));
  }
  // The text itself, parsed back. Free space may move while the test runs; totals may not.
  std::vector<int> got;
  std::stringstream text(g_machineInfo.hard_disk_size);
  for (std::string value; std::getline(text, value, ',');) got.push_back(std::stoi(value));
  ASSERT_EQ(got.size(), expected.size()) << g_machineInfo.hard_disk_size;
  // Steps by two because each drive contributes a total followed by its free space. One GB of
  // tolerance covers free space that crosses a unit boundary between the two readings.
  for (size_t i = 0; i < got.size(); i += 2) {
    EXPECT_EQ(got[i], expected[i]) << roots[i / 2];
    EXPECT_NEAR(got[i + 1], expected[i + 1], 1) << roots[i / 2];
  }
}

}  // namespace
