// Machine facts (OS version, processor, user, memory, disks, device id) and the merged view
// of the network interfaces, keyed by MAC text.
//
// g_machineInfo is written once by CollectMachineInfo on the main thread during start-up,
// before any other thread runs, and only read afterwards (no lock). The two interface maps
// are shared by the comm-stat timer and the address-change thread: every lookup, insertion,
// update and read of a found entry holds g_netInterfaceMutex, which is never held while the
// system is queried.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/netif.h"
#include "platform/sysinfo.h"
#include "trevassel/macordermap.h"

struct MachineInfo {
  std::string win_version;     // e.g. "win10_48"; "unknown" when the version cannot be had
  std::string cpu_model;       // processor brand string, leading blanks kept
  std::string cpu_core;        // logical processors, decimal
  std::string pc_account;      // user name; empty when unreadable
  std::string memory_size;     // "%llu GB"; empty when memory cannot be read
  std::string hard_disk_size;  // total,free GiB per fixed disk, joined by ","
  std::string device_id;       // MAC text of the first entry of g_netInterfaces; may be empty
};

extern MachineInfo g_machineInfo;

// One network interface; fields in record order.
struct NetInterface {
  std::string name;  // interface id (the interface name on Linux); empty from the adapter list
  std::string ip;    // last IPv4 address, "0.0.0.0" when none; empty from the table alone
  std::string mac;   // "AA-BB-CC-DD-EE-FF"
  uint64_t bytes_sent = 0;
  uint64_t bytes_received = 0;
  int is_wireless = 0;
  int connected = 0;
};

using NetInterfaceMap = MacOrderMap<NetInterface>;

// Start-up snapshot, later extended and updated by the comm-stat sampler.
// REQUIRES: g_netInterfaceMutex held for every access.
extern NetInterfaceMap g_netInterfaces;
// Known interfaces with the address first seen for each, extended by the address-change monitor.
// REQUIRES: g_netInterfaceMutex held for every access.
extern NetInterfaceMap g_netInterfaceAddrs;
extern std::mutex g_netInterfaceMutex;

// Fills every field of g_machineInfo and both interface maps. Main thread, once, after the
// logging facade exists. Logs "query network interface error" when device_id stays empty.
void CollectMachineInfo();

// Appends the current merged records, in interface-table order. Any thread.
void GetNetInterfaces(std::vector<NetInterface>* out);

// Appends one record per hardware, non-loopback interface-table row (with connectedOnly, only
// rows administratively and operationally up). 0, or 1 when the table cannot be read.
int QueryIfTable(std::vector<NetInterface>* out, bool connectedOnly);

// Appends one record per IPv4 adapter. Always 0.
int QueryAdaptersInfo(std::vector<NetInterface>* out);

// The win_version text.
std::string GetOsVersionName();

// Appends total GiB and free GiB per fixed disk. Always 0.
int GetDiskSizes(std::vector<int>* out);

// Writes memory_size of g_machineInfo. Always 0.
int QueryTotalMemory();

// Used memory in percent (0..100); -1 when memory cannot be read or its total is 0.
int8_t GetMemoryLoad();

// out receives the available physical memory in whole GiB as decimal ("0" when memory cannot
// be read). Always 0.
int GetFreeMemoryGB(std::string* out);

// ---- Pure functions, exposed for tests ----------------------------------------------

// OS name from the version table plus "_" and the product type; "unknown" alone when the
// version is not available.
std::string OsVersionName(bool available, uint32_t major, uint32_t minor, uint32_t productType);

// Bytes as upper-case hex pairs joined by "-"; empty for no bytes.
std::string FormatMac(const std::vector<uint8_t>& bytes);

// The brand text: the buffer up to its first NUL, at most 48 bytes.
std::string CpuBrandText(const char (&brand)[platform::kCpuBrandBytes]);

// "%llu GB" of (total >> 30) + 1.
std::string FormatMemorySize(uint64_t totalBytes);

// 100 - floor(available * 100 / total), within 0..100; -1 when total is 0.
int8_t MemoryLoadPercent(uint64_t totalBytes, uint64_t availableBytes);

// Values as signed decimal joined by ",".
std::string JoinDiskSizes(const std::vector<int>& sizes);

// The merge: for each table row in order, the first adapter with the same mac takes the row's
// name, counters and connected state and is emitted. Unmatched rows and adapters drop out.
void MergeNetInterfaces(std::vector<NetInterface> adapters, const std::vector<NetInterface>& table,
                        std::vector<NetInterface>* out);

// ---- Where the facts come from ------------------------------------------------------------

// The providers behind the operations above. Defaults to the running system; tests install
// fixed facts with SetMachineFactsSource before calling the operations (not thread-safe with
// respect to running queries).
struct MachineFactsSource {
  std::function<bool(platform::OsVersionInfo*)> osVersion;
  std::function<void(char (&)[platform::kCpuBrandBytes])> cpuBrand;
  std::function<int()> cpuCount;
  std::function<std::string()> userName;
  std::function<bool(platform::MemoryStatus*)> memoryStatus;
  std::function<bool(std::vector<std::string>*)> fixedDiskRoots;
  std::function<bool(const std::string&, uint64_t*, uint64_t*)> diskSpace;
  std::function<bool(std::vector<platform::IfTableRow>*)> ifTable;
  std::function<bool(std::vector<platform::AdapterEntry>*)> adapters;
};

// The running system's providers.
MachineFactsSource SystemMachineFactsSource();
void SetMachineFactsSource(const MachineFactsSource& source);
