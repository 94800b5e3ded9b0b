#include "trevassel/wifihelper.h"

WlanClient* WifiHelper::s_clientHandle = nullptr;
std::vector<std::string> WifiHelper::s_interfaces;
bool WifiHelper::s_connected = false;
std::vector<WifiRecord> WifiHelper::s_records;
std::atomic<int32_t> WifiHelper::s_networkCount{0};
std::mutex WifiHelper::s_mutex;

void WifiHelper::EnumInterfaces() {
    // No WLAN client is opened yet, so there is nothing to enumerate.
    if (s_clientHandle == nullptr) return;
}
