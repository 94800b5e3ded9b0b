// Stands in for the WLAN API (WlanOpenHandle, WlanEnumInterfaces, WlanScan, ...): the machine's
// Wi-Fi interfaces, their current association and scans. Interfaces are named by their
// interface name, the same id the network-interface table uses.
#pragma once

#include <cstdint>
#include <string>

// An open WLAN client. Methods return 0 or a non-zero error code, as the WLAN API does.
class WlanClient {
public:
    virtual ~WlanClient() = default;
    // Asks the interface to scan for networks; results arrive later as a scan-list refresh.
    virtual uint32_t Scan(const std::string& interfaceId) = 0;
};
