/*
 * Gathers facts about the host through a replaceable set of provider functions and turns them into
 * the texts of g_machineInfo and the entries of the two interface maps. The queries work on a copy
 * of the providers taken under a lock, and pure functions format the raw values. Network data come
 * from two lists, the adapters for the IPv4 address and the interface table for name, counters and
 * connection state, joined on the MAC text. CollectMachineInfo runs the whole sequence; the device
 * id is read from the filled map, so it has to come after the merge.
 */
#include "trevassel/machineinfo.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "baselib/log/log4chelper.h"

MachineInfo g_machineInfo;
NetInterfaceMap g_netInterfaces;
NetInterfaceMap g_netInterfaceAddrs;
std::mutex g_netInterfaceMutex;

namespace {

std::mutex& SourceMutex() {
  static std::mutex m;
  return m;
}

MachineFactsSource& SourceSlot() {
  // A function-local static is built on the first call, so the slot is ready even if another
  // file's global initialiser gets here first.
  static MachineFactsSource source = SystemMachineFactsSource();
  return source;
}

// A copy, so a query never races a test swapping the source.
MachineFactsSource CurrentSource() {
  std::lock_guard<std::mutex> lock(SourceMutex());
  return SourceSlot();
}

}  // namespace

MachineFactsSource SystemMachineFactsSource() {
  MachineFactsSource s;
  s.osVersion = [](platform::OsVersionInfo* out) { return platform::QueryOsVersion(out); };
  s.cpuBrand = [](char (&out)[platform::kCpuBrandBytes]) { platform::QueryCpuBrand(out); };
  s.cpuCount = [] { return platform::LogicalProcessorCount(); };
  s.userName = [] { return platform::CurrentUserName(); };
  s.memoryStatus = [](platform::MemoryStatus* out) { return platform::QueryMemoryStatus(out); };
  s.fixedDiskRoots = [](std::vector<std::string>* out) { return platform::ListFixedDiskRoots(out); };
  s.diskSpace = [](const std::string& root, uint64_t* total, uint64_t* freeBytes) {
    return platform::QueryDiskSpace(root, total, freeBytes);
  };
  s.ifTable = [](std::vector<platform::IfTableRow>* out) { return platform::ReadIfTable(out); };
  s.adapters = [](std::vector<platform::AdapterEntry>* out) { return platform::ReadAdapters(out); };
  return s;
}

void SetMachineFactsSource(const MachineFactsSource& source) {
  std::lock_guard<std::mutex> lock(SourceMutex());
  SourceSlot() = source;
}

// ---- Pure functions ------------------------------------------------------------------

std::string OsVersionName(bool available, uint32_t major, uint32_t minor, uint32_t productType) {
  // An unavailable version yields the bare word, without a product type. A version that was read
  // but is not in the table keeps the suffix: 6.0 with product type 1 gives "unknown_1", while
  // 10.0 with 48 gives "win10_48".
  if (!available) return "unknown";
  std::string name = "unknown";
  if (major == 5) {
    name = "win_xp";
  } else if (major == 6) {
    if (minor == 1) name = "win7";
    else if (minor == 2) name = "win8";
    else if (minor == 3) name = "win8.1";
  } else if (major == 10) {
    name = "win10";
  }
  return name + "_" + std::to_string(productType);
}

std::string FormatMac(const std::vector<uint8_t>& bytes) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string text;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) text += '-';
    // The high nibble goes first and both digits are written, so 0x0A becomes "0A". The text is
    // the key of the interface maps and of the merge, so changing its form changes the hash order
    // and with it the device id.
    text += kHex[bytes[i] >> 4];
    text += kHex[bytes[i] & 0x0F];
  }
  return text;
}

std::string CpuBrandText(const char (&brand)[platform::kCpuBrandBytes]) {
  // The length is bounded because a brand that fills the whole buffer has no terminating NUL.
  return std::string(brand, strnlen(brand, platform::kCpuBrandBytes));
}

std::string FormatMemorySize(uint64_t totalBytes) {
  char text[32];
  // The shift drops the fraction and the added one makes up for memory missing from the installed
  // size: 17,000,000,000 bytes shift to 15 and read "16 GB".
  std::snprintf(text, sizeof(text), "%llu GB",
                static_cast<unsigned long long>((totalBytes >> 30) + 1));
  return text;
}

int8_t MemoryLoadPercent(uint64_t totalBytes, uint64_t availableBytes) {
  if (totalBytes == 0) return -1;
  // More available than total would wrap below zero; it can only mean nothing is used.
  if (availableBytes >= totalBytes) return 0;
  // a * 100 may not fit 64 bits for absurd sizes; dividing first keeps the floor close enough.
  const uint64_t freeShare = availableBytes <= UINT64_MAX / 100
                                 ? availableBytes * 100 / totalBytes
                                 : availableBytes / (totalBytes / 100);
  // The free share is rounded down, so the used share is rounded up: with 1 of 3 bytes available,
  // 100 / 3 gives 33 and the result is 67. The guards above keep the value within 0..100, which
  // fits int8_t.
  return static_cast<int8_t>(100 - freeShare);
}

std::string JoinDiskSizes(const std::vector<int>& sizes) {
  std::string text;
  for (size_t i = 0; i < sizes.size(); ++i) {
    if (i > 0) text += ",";
    text += std::to_string(sizes[i]);
  }
  return text;
}

// Adapters are taken by value because the matching one is overwritten in place before it is copied
// out. Its ip and is_wireless survive from the adapter list; the output follows the order of the
// table.
void MergeNetInterfaces(std::vector<NetInterface> adapters, const std::vector<NetInterface>& table,
                        std::vector<NetInterface>* out) {
  for (const NetInterface& row : table) {
    for (NetInterface& adapter : adapters) {
      if (adapter.mac != row.mac) continue;
      adapter.name = row.name;
      adapter.bytes_sent = row.bytes_sent;
      adapter.bytes_received = row.bytes_received;
      adapter.connected = row.connected;
      out->push_back(adapter);
      // Only the first adapter with this MAC is used. A second table row with the same MAC matches
      // that adapter again and emits another record with its own name and counters.
      break;
    }
  }
}

// ---- Operations ----------------------------------------------------------------------------

std::string GetOsVersionName() {
  platform::OsVersionInfo v;
  const bool ok = CurrentSource().osVersion(&v);
  return OsVersionName(ok, v.major, v.minor, v.productType);
}

int QueryIfTable(std::vector<NetInterface>* out, bool connectedOnly) {
  std::vector<platform::IfTableRow> rows;
  // On failure out is left untouched, so a caller that ignores the result sees an empty addition.
  if (!CurrentSource().ifTable(&rows)) return 1;
  for (const auto& row : rows) {
    if (!row.hardware || row.loopback) continue;
    if (connectedOnly && !(row.adminUp && row.operUp)) continue;
    NetInterface ni;
    ni.name = row.name;
    ni.mac = FormatMac(row.mac);
    // Octets are counted from this machine's side: out is sent, in is received.
    ni.bytes_sent = row.outOctets;
    ni.bytes_received = row.inOctets;
    ni.is_wireless = row.wireless ? 1 : 0;
    ni.connected = row.mediaConnected ? 1 : 0;
    out->push_back(std::move(ni));
  }
  return 0;
}

int QueryAdaptersInfo(std::vector<NetInterface>* out) {
  std::vector<platform::AdapterEntry> adapters;
  // An unreadable adapter list looks the same to the caller as a machine without adapters; the
  // merge then emits nothing, whatever the table holds.
  if (!CurrentSource().adapters(&adapters)) return 0;
  for (const auto& adapter : adapters) {
    NetInterface ni;
    ni.mac = FormatMac(adapter.mac);
    ni.is_wireless = adapter.wireless ? 1 : 0;
    ni.ip = adapter.ipv4.empty() ? std::string("0.0.0.0") : adapter.ipv4.back();
    out->push_back(std::move(ni));
  }
  return 0;
}

void GetNetInterfaces(std::vector<NetInterface>* out) {
  std::vector<NetInterface> adapters;
  QueryAdaptersInfo(&adapters);
  std::vector<NetInterface> table;
  // Disconnected interfaces are asked for too; their state travels in the connected field instead
  // of removing them.
  QueryIfTable(&table, false);
  MergeNetInterfaces(std::move(adapters), table, out);
}

int GetDiskSizes(std::vector<int>* out) {
  // One copy serves the whole function, so the drive list and the sizes come from the same
  // providers.
  const MachineFactsSource source = CurrentSource();
  std::vector<std::string> roots;
  if (!source.fixedDiskRoots(&roots)) return 0;  // no drive list: no drive
  for (const std::string& root : roots) {
    uint64_t total = 0;
    uint64_t freeBytes = 0;
    if (source.diskSpace(root, &total, &freeBytes)) {
      // Sizes are whole GiB, rounded down: 500,107,862,016 bytes give 465. Both numbers are added
      // together or not at all, so the list stays in total,free pairs even when a drive is
      // skipped.
      out->push_back(static_cast<int32_t>(total >> 30));
      out->push_back(static_cast<int32_t>(freeBytes >> 30));
    } else {
      std::cout << " device not ready" << std::endl;
    }
  }
  return 0;
}

int QueryTotalMemory() {
  platform::MemoryStatus status;
  // Unreadable memory leaves the size empty rather than claiming "1 GB".
  if (CurrentSource().memoryStatus(&status) && status.totalBytes > 0) {
    g_machineInfo.memory_size = FormatMemorySize(status.totalBytes);
  } else {
    g_machineInfo.memory_size.clear();
  }
  return 0;
}

int8_t GetMemoryLoad() {
  platform::MemoryStatus status;
  if (!CurrentSource().memoryStatus(&status)) return -1;
  return MemoryLoadPercent(status.totalBytes, status.availableBytes);
}

int GetFreeMemoryGB(std::string* out) {
  platform::MemoryStatus status;
  if (!CurrentSource().memoryStatus(&status)) {
    *out = "0";
    return 0;
  }
  *out = std::to_string(static_cast<int32_t>(status.availableBytes >> 30));
  return 0;
}

void CollectMachineInfo() {
  const MachineFactsSource source = CurrentSource();
  g_machineInfo.win_version = GetOsVersionName();

  char brand[platform::kCpuBrandBytes];
  // Zeroed first so that a provider that writes nothing leaves an empty brand text instead of
  // stack contents.
  std::memset(brand, 0, sizeof(brand));
  source.cpuBrand(brand);
  g_machineInfo.cpu_model = CpuBrandText(brand);

  g_machineInfo.cpu_core = std::to_string(source.cpuCount());
  g_machineInfo.pc_account = source.userName();

  QueryTotalMemory();

  std::vector<NetInterface> merged;
  GetNetInterfaces(&merged);
  {
    // Taken only now, after the system has been queried, so the lock is never held during a slow
    // call.
    std::lock_guard<std::mutex> lock(g_netInterfaceMutex);
    // For a repeated MAC, insert keeps the entry already stored, so the first merged record wins.
    for (const NetInterface& ni : merged) g_netInterfaces.insert(ni.mac, ni);
    for (const NetInterface& ni : merged) g_netInterfaceAddrs.insert(ni.mac, ni);
    // The first entry follows the map's bucket order, not the order of the interface table.
    g_machineInfo.device_id = g_netInterfaces.empty() ? std::string() : g_netInterfaces.begin()->first;
  }
  if (g_machineInfo.device_id.empty()) Log4CHelper::error("query network interface error");

  std::vector<int> sizes;
  GetDiskSizes(&sizes);
  g_machineInfo.hard_disk_size = JoinDiskSizes(sizes);
}
