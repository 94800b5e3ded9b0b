/*
 * Keeps a snapshot of the connected WLAN interfaces and their current connections, refreshed by
 * notifications rather than by polling. init opens the client, lists the interfaces, registers the
 * callback and asks for a scan. When a scan-list refresh arrives, the callback recounts the
 * visible networks and rebuilds the records from the interfaces listed earlier. Stop ends the
 * notifications before it clears the shared state and deletes the client.
 */
#include "trevassel/wifihelper.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <memory>

#include "baselib/log/log4chelper.h"

WlanClient* WifiHelper::s_clientHandle = nullptr;
std::vector<std::string> WifiHelper::s_interfaces;
bool WifiHelper::s_connected = false;
std::vector<WifiRecord> WifiHelper::s_records;
std::atomic<int32_t> WifiHelper::s_networkCount{0};
std::mutex WifiHelper::s_mutex;

std::string WifiSsidText(const WlanSsid& ssid) {
    // A reported length of 40 is clamped to 32, so the search below stays inside the byte array.
    const size_t length = std::min<size_t>(ssid.length, kWlanSsidMaxLength);
    const auto* begin = ssid.bytes;
    const auto* end = std::find(begin, begin + length, 0);
    return std::string(begin, end);
}

std::string WifiBssidText(const uint8_t (&bssid)[6]) {
    // Six pairs of hex digits, five dashes and the terminating NUL: 12 + 5 + 1 = 18.
    char text[18];
    std::snprintf(text, sizeof text, "%02X-%02X-%02X-%02X-%02X-%02X", bssid[0], bssid[1], bssid[2], bssid[3],
                  bssid[4], bssid[5]);
    return text;
}

// Integer division drops the remainder: 2437000 kHz gives 2437 MHz and channel (2437 - 2407) / 5 =
// 6, and 5180000 kHz gives channel 180 / 5 = 36.
void WifiBandAndChannel(uint32_t centerFrequencyKhz, std::string* band, int32_t* channel) {
    const uint32_t mhz = centerFrequencyKhz / 1000;
    if (mhz > 5000) {
        *band = "5G";
        *channel = static_cast<int32_t>((mhz - 5000u) / 5u);
    } else if (mhz > 2000) {
        *band = "2.4G";
        *channel = static_cast<int32_t>((mhz - 2407u) / 5u);
    } else {
        *band = "unknown";
        *channel = 0;
    }
}

bool WifiHelper::init(WlanOpenFunction open) {
    std::unique_ptr<WlanClient> client;
    const uint32_t opened = open != nullptr ? open(&client) : kWlanErrorServiceNotActive;
    // A zero result without a client also counts as failure; s_clientHandle then stays null, which
    // turns the other methods into no-ops.
    if (opened != 0 || client == nullptr) {
        Log4CHelper::error("WlanOpenHandle failed with error " + std::to_string(opened));
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        // Ownership passes to the static pointer here; Stop deletes the client.
        s_clientHandle = client.release();
        EnumInterfaces();
    }
    // Registered without s_mutex: the first notification may arrive at once and takes it.
    const uint32_t registered =
        s_clientHandle->RegisterNotification(kWlanNotificationSourceAcm, true, &WifiHelper::OnNotification, nullptr);
    // A failed registration is only logged: init still asks for the scan and returns true.
    if (registered != 0) {
        LOG4CHELPER_FILE_LOG(ERROR, "WlanRegisterNotification " + std::to_string(registered) + " info: " +
                                        std::to_string(s_clientHandle->LastError()));
    }
    std::lock_guard<std::mutex> lock(s_mutex);
    if (!s_interfaces.empty()) s_clientHandle->Scan(s_interfaces.front());
    return true;
}

void WifiHelper::OnNotification(const WlanNotification* data, void* /*context*/) {
    if (data == nullptr || data->source != kWlanNotificationSourceAcm) return;
    std::lock_guard<std::mutex> lock(s_mutex);
    // The empty check also makes front() below valid.
    if (s_clientHandle == nullptr || s_interfaces.empty() || data->code != kWlanNotificationAcmScanListRefresh) {
        return;
    }
    uint32_t count = 0;
    // When the count query fails, the previous count stays in place.
    if (s_clientHandle->GetAvailableNetworkCount(s_interfaces.front(), &count) == 0) {
        s_networkCount = static_cast<int32_t>(std::min<uint32_t>(count, INT32_MAX));
    }
    // QueryConnection only appends, so without this each refresh would duplicate the records.
    s_records.clear();
    QueryConnection();
}

void WifiHelper::EnumInterfaces() {
    if (s_clientHandle == nullptr) return;
    std::vector<WlanInterfaceInfo> listed;
    const uint32_t rc = s_clientHandle->EnumInterfaces(&listed);
    // On failure the previous interface list is kept.
    if (rc != 0) {
        Log4CHelper::error("WlanEnumInterfaces failed with error " + std::to_string(rc));
        return;
    }
    s_interfaces.clear();
    for (const WlanInterfaceInfo& info : listed) {
        if (info.state != kWlanStateConnected) continue;
        // Only raised here; QueryConnection and Stop lower it.
        s_connected = true;
        s_interfaces.push_back(info.id);
    }
}

void WifiHelper::QueryConnection() {
    if (s_clientHandle == nullptr) return;
    for (const std::string& id : s_interfaces) {
        WlanConnection connection;
        const uint32_t rc = s_clientHandle->QueryCurrentConnection(id, &connection);
        if (rc != 0) {
            Log4CHelper::error("WlanQueryInterface failed with error:" + std::to_string(rc));
            s_connected = false;
            continue;
        }
        if (connection.state != kWlanStateConnected) {
            Log4CHelper::debug("wifi disconnected!");
            s_connected = false;
            continue;
        }
        WifiRecord record;
        record.interface_guid = id;
        const std::string bssid = WifiBssidText(connection.bssid);
        record.ssid = WifiSsidText(connection.ssid);
        record.signal_quality = connection.signalQuality;
        record.rx_rate = connection.rxRate;
        record.tx_rate = connection.txRate;

        std::vector<WlanBssEntry> bssList;
        // The band and channel are optional: if this query fails or no entry matches, the record
        // is still stored with an empty band and channel 0.
        if (s_clientHandle->GetNetworkBssList(id, connection.securityEnabled, &bssList) == 0) {
            if (bssList.empty()) {
                Log4CHelper::warn("query wifi channel failed error code : " +
                                  std::to_string(s_clientHandle->LastError()));
            }
            for (const WlanBssEntry& entry : bssList) {
                // Compared by BSSID, since several access points can share one SSID.
                if (WifiBssidText(entry.bssid) == bssid) {
                    WifiBandAndChannel(entry.centerFrequencyKhz, &record.band, &record.channel);
                    break;
                }
            }
        }
        s_records.push_back(std::move(record));
    }
}

void WifiHelper::Stop() {
    WlanClient* client = nullptr;
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        // Only copied, not cleared yet, so a callback already running still finds its client.
        client = s_clientHandle;
    }
    if (client == nullptr) return;
    // Outside s_mutex: a running callback may be waiting for it, and this waits for the callback.
    client->UnregisterNotification();
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        s_clientHandle = nullptr;
        s_interfaces.clear();
        s_connected = false;
        s_records.clear();
    }
    s_networkCount = 0;
    // Deleted only after the pointer was cleared under the lock, so code that takes s_mutex later
    // finds null instead of a destroyed client.
    delete client;
}
