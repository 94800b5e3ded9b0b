// The agent's view of the machine's Wi-Fi: connected WLAN interfaces, the number of visible
// networks and one record per connected interface. Static state only.
//
// Threads: init and Stop run on the main thread (init before the timers start, Stop after they
// are deleted); OnNotification runs on the WLAN client's own thread; the comm-stat sampler
// uses the state from the timer threads. Everyone holds s_mutex for the state, and s_mutex is
// never held together with another lock of the agent.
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
    // Null when Wi-Fi is unavailable. Owned here; open from init until Stop.
    // REQUIRES: s_mutex held to use it after start-up.
    static WlanClient* s_clientHandle;
    // REQUIRES: s_mutex held for the members below (s_networkCount excepted).
    static std::vector<std::string> s_interfaces;
    static bool s_connected;
    static std::vector<WifiRecord> s_records;
    // Also read without the lock by the statistics flush.
    static std::atomic<int32_t> s_networkCount;
    static std::mutex s_mutex;

    // Opens the client, enumerates, registers OnNotification and asks the first interface for a
    // scan. False only when the client cannot be opened. Main thread, once, before the timers;
    // `open` exists so tests can hand in a scripted client.
    static bool init(WlanOpenFunction open = WlanOpenClient);

    // The notification callback: a scan-list refresh of the ACM source recounts the visible
    // networks and rebuilds s_records; everything else is ignored. Takes s_mutex.
    static void OnNotification(const WlanNotification* data, void* context);

    // Rebuilds s_interfaces from the connected WLAN interfaces and sets s_connected when it
    // found one; nothing without a client. REQUIRES: s_mutex held (after start-up).
    static void EnumInterfaces();

    // Appends one record per connected interface of s_interfaces. REQUIRES: s_mutex held.
    static void QueryConnection();

    // Ends the notifications (waiting for a running callback), closes the client and clears
    // the state, so nothing touches it once the agent's globals go away. Safe to repeat and
    // without init. Call after the comm-stat timer is deleted; never from the callback.
    static void Stop();
};

// ---- Pure rules, exposed for tests ----------------------------------------------------------

// The SSID bytes, at most the reported length (and never more than 32), cut at the first NUL.
std::string WifiSsidText(const WlanSsid& ssid);

// "%02X-%02X-%02X-%02X-%02X-%02X".
std::string WifiBssidText(const uint8_t (&bssid)[6]);

// Band and channel from a centre frequency in kHz: above 5000 MHz "5G", (MHz - 5000) / 5;
// above 2000 MHz "2.4G", (MHz - 2407) / 5; else "unknown", 0. Unsigned 32-bit arithmetic.
void WifiBandAndChannel(uint32_t centerFrequencyKhz, std::string* band, int32_t* channel);
