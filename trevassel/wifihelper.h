// The agent's view of the machine's Wi-Fi: connected WLAN interfaces, the number of visible
// networks and one record per connected interface. Static state only.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/wlan.h"

struct WifiRecord {
    std::string ssid;
    std::string interface_guid;  // the interface id; matched against NetInterface::name
    uint32_t signal_quality = 0;
    uint64_t rx_rate = 0;  // kbit/s
    uint64_t tx_rate = 0;  // kbit/s
    std::string band;      // "5G", "2.4G", "unknown", or empty
    int32_t channel = 0;
};

class WifiHelper {
public:
    // Null when Wi-Fi is unavailable. Never closed while the agent runs.
    static WlanClient* s_clientHandle;
    // REQUIRES: s_mutex held for the members below (s_networkCount excepted).
    static std::vector<std::string> s_interfaces;
    static bool s_connected;
    static std::vector<WifiRecord> s_records;
    static std::atomic<int32_t> s_networkCount;
    static std::mutex s_mutex;

    // Rebuilds s_interfaces from the connected WLAN interfaces; nothing without a client.
    // REQUIRES: s_mutex held (after start-up).
    static void EnumInterfaces();
};
