/*
 * Reads network interface facts from sysfs and IPv4 addresses from getifaddrs. ReadInterfaces
 * gathers and sorts one record per interface folder; ReadIfTable hands out its rows as they are,
 * while ReadAdapters leaves out loopback and joins the rest with addresses by interface name. An
 * attribute that cannot be read does not fail the call but leaves a neutral value such as 0, false
 * or an empty address. The public functions append to *out and do not clear it.
 */
#include "platform/netif.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace fs = std::filesystem;

namespace platform {

namespace {

// Bits of the sysfs `flags` value and a value of the `type` attribute, tested in ReadInterfaces.
constexpr unsigned long kIffUp = 0x1;
constexpr unsigned long kIffLoopback = 0x8;
constexpr long kArphrdLoopback = 772;

// First line of a sysfs attribute, without its line end; empty when unreadable (some
// attributes, such as carrier of a down interface, refuse to be read).
std::string ReadAttribute(const fs::path& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return std::string();
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) {
    line.pop_back();
  }
  return line;
}

// Accepts text only if the whole of it is one number in range; *value is left alone otherwise, so
// callers preset their default. The test for '-' is needed because strtoull accepts "-1" and wraps
// it to the largest value.
bool ParseUnsigned(const std::string& text, int base, unsigned long long* value) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text.c_str(), &end, base);
  if (errno != 0 || end == text.c_str() || *end != '\0' || text[0] == '-') return false;
  *value = v;
  return true;
}

// An unreadable or malformed counter counts as 0, which a caller cannot tell from an interface
// without traffic.
uint64_t ReadCounter(const fs::path& path) {
  unsigned long long v = 0;
  return ParseUnsigned(ReadAttribute(path), 10, &v) ? v : 0;
}

// "aa:bb:cc" -> bytes; empty when the text is empty or not colon-separated hex pairs.
std::vector<uint8_t> ParseHardwareAddress(const std::string& text) {
  std::vector<uint8_t> bytes;
  size_t i = 0;
  while (i < text.size()) {
    // Needs two characters from i on, so a lone digit as in "aa:b" rejects the whole text. Both
    // are checked as hex digits first, which keeps std::stoul below from throwing.
    if (i + 2 > text.size() || !isxdigit(static_cast<unsigned char>(text[i])) ||
        !isxdigit(static_cast<unsigned char>(text[i + 1]))) {
      return {};
    }
    bytes.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    i += 2;
    if (i < text.size()) {
      if (text[i] != ':') return {};
      ++i;
      // A colon must be followed by another pair: "aa:" gives an empty result, not one byte.
      if (i == text.size()) return {};
    }
  }
  return bytes;
}

// Looks at the entry itself without following a link, so a symlink whose target is gone still
// counts as present. An entry that cannot be examined counts as absent.
bool Exists(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

struct SysInterface {
  // The preset maximum sorts an interface without a readable ifindex behind those that have one.
  unsigned long long index = ULLONG_MAX;
  IfTableRow row;
};

// Every interface folder under sysClassNet, in ifindex order (name order on ties).
bool ReadInterfaces(std::vector<SysInterface>* out, const std::string& sysClassNet) {
  std::error_code ec;
  fs::directory_iterator it(sysClassNet, ec);
  if (ec) return false;
  std::vector<SysInterface> found;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return false;
    const fs::path dir = it->path();
    std::error_code dirEc;
    // Plain files can sit beside the interface links, such as bonding_masters, and are passed
    // over.
    if (!fs::is_directory(dir, dirEc)) continue;  // follows the sysfs symlinks
    SysInterface iface;
    IfTableRow& row = iface.row;
    row.name = dir.filename().string();
    unsigned long long v = 0;
    if (ParseUnsigned(ReadAttribute(dir / "ifindex"), 10, &v)) iface.index = v;
    unsigned long long flags = 0;
    // Base 0 lets strtoull take the "0x" prefix. "0x1003" has bit 0x1 but not 0x8, so it reads as
    // up and not loopback; "0x9" has both. A failed parse leaves 0, hence neither.
    ParseUnsigned(ReadAttribute(dir / "flags"), 0, &flags);
    unsigned long long type = 0;
    ParseUnsigned(ReadAttribute(dir / "type"), 10, &type);
    row.mac = ParseHardwareAddress(ReadAttribute(dir / "address"));
    row.hardware = Exists(dir / "device");
    row.loopback = (flags & kIffLoopback) != 0 || type == kArphrdLoopback;
    row.wireless = Exists(dir / "wireless") || Exists(dir / "phy80211");
    row.adminUp = (flags & kIffUp) != 0;
    const std::string carrier = ReadAttribute(dir / "carrier");
    // Empty text, as from an interface that is down and refuses the read, compares unequal and
    // means not connected.
    row.mediaConnected = carrier == "1";
    const std::string operstate = ReadAttribute(dir / "operstate");
    // Drivers without operational-state support report "unknown"; carrier then tells.
    row.operUp = operstate == "up" || (operstate == "unknown" && row.adminUp && row.mediaConnected);
    row.inOctets = ReadCounter(dir / "statistics" / "rx_bytes");
    row.outOctets = ReadCounter(dir / "statistics" / "tx_bytes");
    found.push_back(std::move(iface));
  }
  // Indexes are compared as numbers, so 2 comes before 10. Names break ties, which keeps the order
  // independent of the order in which the directory was read.
  std::stable_sort(found.begin(), found.end(), [](const SysInterface& a, const SysInterface& b) {
    if (a.index != b.index) return a.index < b.index;
    return a.row.name < b.row.name;
  });
  *out = std::move(found);
  return true;
}

}  // namespace

bool ReadIfTable(std::vector<IfTableRow>* out, const std::string& sysClassNet) {
  std::vector<SysInterface> interfaces;
  if (!ReadInterfaces(&interfaces, sysClassNet)) return false;
  for (auto& iface : interfaces) out->push_back(std::move(iface.row));
  return true;
}

bool ListInterfaceAddresses(std::vector<InterfaceAddress>* out) {
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  for (struct ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    // An entry may have no address at all, so the null test has to come before the family is read.
    // Other families are skipped; an interface with several IPv4 addresses yields several entries.
    if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_INET || ifa->ifa_name == nullptr) {
      continue;
    }
    char text[INET_ADDRSTRLEN] = {0};
    const auto* sin = reinterpret_cast<const struct sockaddr_in*>(ifa->ifa_addr);
    if (inet_ntop(AF_INET, &sin->sin_addr, text, sizeof(text)) == nullptr) continue;
    // Both texts are copied into strings here, since ifa_name belongs to the list released below.
    out->push_back(InterfaceAddress{ifa->ifa_name, text});
  }
  freeifaddrs(list);
  return true;
}

bool ReadAdapters(std::vector<AdapterEntry>* out, const std::vector<InterfaceAddress>& addresses,
                  const std::string& sysClassNet) {
  std::vector<SysInterface> interfaces;
  if (!ReadInterfaces(&interfaces, sysClassNet)) return false;
  for (const auto& iface : interfaces) {
    // Loopback is dropped here and not in ReadInterfaces, because ReadIfTable reports it.
    if (iface.row.loopback) continue;
    AdapterEntry entry;
    entry.name = iface.row.name;
    entry.mac = iface.row.mac;
    entry.wireless = iface.row.wireless;
    for (const auto& a : addresses) {
      // Addresses with a label ("eth0:1") belong to their interface too.
      const bool labelled = a.ifName.size() > entry.name.size() &&
                            a.ifName.compare(0, entry.name.size(), entry.name) == 0 &&
                            a.ifName[entry.name.size()] == ':';
      // For "eth0", the name "eth0:1" matches because position 4 holds the colon; "eth01" has '1'
      // there and is left to its own interface. Addresses keep the order of the input list.
      if (a.ifName == entry.name || labelled) entry.ipv4.push_back(a.address);
    }
    out->push_back(std::move(entry));
  }
  return true;
}

bool ReadAdapters(std::vector<AdapterEntry>* out, const std::string& sysClassNet) {
  std::vector<InterfaceAddress> addresses;
  ListInterfaceAddresses(&addresses);  // no addresses: every adapter reports none
  return ReadAdapters(out, addresses, sysClassNet);
}

}  // namespace platform
