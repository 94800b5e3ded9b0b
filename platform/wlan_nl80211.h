// Stands in for the inside of the WLAN API: the nl80211 client behind WlanOpenClient, and the
// nl80211 messages it reads, turned into plain values (exposed so tests can feed canned messages).
//
// What callers of the WLAN API relied on and the client keeps: only the system answers and
// notifies (what a privileged local process sends to the client's sockets is dropped; others
// cannot send to them at all), and a BSS list that changed while it was read is read again
// rather than failing the query.
//
// Every parser takes one whole netlink message (header included) of `length` bytes and checks
// every length it reads: a message shorter than its header claims, an attribute running past
// its container, an attribute shorter than its type needs or a string without its NUL makes
// the parser answer false (or, for a trailing truncated attribute, leaves that attribute out).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/wlan.h"

namespace platform {

// Opens the WLAN client of the nl80211 family that answers at netlink port `peerPort`, and reads
// only what that port sends. WlanOpenClient opens it at the kernel's port (kKernelNetlinkPort);
// tests put a stand-in family at a port of their own. kWlanErrorServiceNotActive when the family
// cannot be found or reports no wireless device.
uint32_t OpenNl80211Client(uint32_t peerPort, std::unique_ptr<WlanClient>* out);

// An answer to the interface query (NL80211_CMD_NEW_INTERFACE).
struct Nl80211Interface {
    uint32_t ifindex = 0;
    std::string name;
    uint32_t type = 0;  // nl80211 interface type; 0 when not given
};

// One scan result (NL80211_CMD_NEW_SCAN_RESULTS with its BSS).
struct Nl80211Bss {
    uint32_t ifindex = 0;
    uint8_t bssid[6] = {};
    uint32_t frequencyKhz = 0;
    bool privacy = false;  // the capability's privacy bit
    int status = -1;       // 0 authenticated, 1 associated, 2 ad hoc joined; -1 none
    WlanSsid ssid;         // from the information elements (probe answer, else beacon)
};

// A station's link figures (NL80211_CMD_NEW_STATION).
struct Nl80211Station {
    bool hasSignal = false;
    int signalDbm = 0;
    uint64_t rxRateKbps = 0;
    uint64_t txRateKbps = 0;
};

// False when the message is not a well-formed answer of that kind (wrong command, malformed,
// or a required attribute missing: the interface's index and name, the BSS and its BSSID).
bool ParseNl80211Interface(const void* message, size_t length, Nl80211Interface* out);
bool ParseNl80211Bss(const void* message, size_t length, Nl80211Bss* out);
bool ParseNl80211Station(const void* message, size_t length, Nl80211Station* out);

// The SSID element of a run of information elements (id, length, bytes); at most 32 bytes are
// taken. Empty when there is none or the run is cut short before it.
WlanSsid SsidFromInformationElements(const uint8_t* ies, size_t length);

// Signal quality 0..100 from dBm: -100 dBm and below is 0, -50 dBm and above is 100, linear
// between.
uint32_t SignalQualityFromDbm(int dbm);

}  // namespace platform
