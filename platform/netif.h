// Stands in for IP Helper: GetAdaptersInfo (the IPv4 adapter list) and GetIfTable2Ex (the
// interface table), read from getifaddrs and /sys/class/net/<if>/.
//
// On Linux the interface name is the interface's id (Windows uses a GUID). An interface is
// hardware when its `device` link exists, loopback by IFF_LOOPBACK or type 772, wireless when
// it has a `wireless/` or `phy80211/` entry. Interfaces are listed in ifindex order.
// Every function queries the system afresh, keeps no state and may run on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// One interface-table row.
struct IfTableRow {
  std::string name;
  std::vector<uint8_t> mac;
  bool hardware = false;
  bool loopback = false;
  bool wireless = false;
  bool adminUp = false;         // IFF_UP
  bool operUp = false;          // operstate "up" (or "unknown" with carrier)
  bool mediaConnected = false;  // carrier 1
  uint64_t inOctets = 0;        // statistics/rx_bytes
  uint64_t outOctets = 0;       // statistics/tx_bytes
};

// One IPv4 adapter (every interface but loopback), with its IPv4 addresses in system order.
struct AdapterEntry {
  std::string name;
  std::vector<uint8_t> mac;
  bool wireless = false;
  std::vector<std::string> ipv4;
};

// One IPv4 address of an interface, as dotted text.
struct InterfaceAddress {
  std::string ifName;
  std::string address;
};

// Reads every interface under sysClassNet. False when the folder cannot be read.
bool ReadIfTable(std::vector<IfTableRow>* out, const std::string& sysClassNet = "/sys/class/net");

// The IPv4 addresses of all interfaces (getifaddrs). False when they cannot be had.
bool ListInterfaceAddresses(std::vector<InterfaceAddress>* out);

// Builds the adapter list from sysClassNet and the given addresses. False when the folder
// cannot be read.
bool ReadAdapters(std::vector<AdapterEntry>* out, const std::vector<InterfaceAddress>& addresses,
                  const std::string& sysClassNet = "/sys/class/net");

// ReadAdapters with the system's own addresses.
bool ReadAdapters(std::vector<AdapterEntry>* out, const std::string& sysClassNet = "/sys/class/net");

}  // namespace platform
