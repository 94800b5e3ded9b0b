// Stands in for the WLAN API (WlanOpenHandle, WlanEnumInterfaces, WlanRegisterNotification,
// WlanScan, WlanQueryInterface, WlanGetAvailableNetworkList, WlanGetNetworkBssList): the
// machine's Wi-Fi interfaces, their current association and scans. Interfaces are named by their
// interface name, the same id the network-interface table uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Error codes the operations return; the values are those the WLAN API reports for the same
// conditions, so log lines read the same on every system.
constexpr uint32_t kWlanErrorAccessDenied = 5;         // the system refused the request
constexpr uint32_t kWlanErrorNotEnoughMemory = 8;
constexpr uint32_t kWlanErrorGenFailure = 31;          // any other failure of the system
constexpr uint32_t kWlanErrorBusy = 170;               // a scan is already running
constexpr uint32_t kWlanErrorServiceNotActive = 1062;  // no Wi-Fi on this machine
constexpr uint32_t kWlanErrorNotFound = 1168;          // no such interface
constexpr uint32_t kWlanErrorTimeout = 1460;           // the system did not answer in time

// Notification sources and codes.
constexpr uint32_t kWlanNotificationSourceAcm = 8;
constexpr uint32_t kWlanNotificationAcmScanComplete = 7;
constexpr uint32_t kWlanNotificationAcmScanFail = 8;
constexpr uint32_t kWlanNotificationAcmScanListRefresh = 26;

// Interface states.
enum WlanInterfaceState : uint32_t {
    kWlanStateNotReady = 0,
    kWlanStateConnected = 1,
    kWlanStateAdHocNetworkFormed = 2,
    kWlanStateDisconnecting = 3,
    kWlanStateDisconnected = 4,
    kWlanStateAssociating = 5,
    kWlanStateDiscovering = 6,
    kWlanStateAuthenticating = 7,
};

struct WlanInterfaceInfo {
    std::string id;  // the interface name
    uint32_t state = kWlanStateNotReady;
};

constexpr size_t kWlanSsidMaxLength = 32;

// An SSID as the system reports it: `length` bytes of `bytes` are meant. A producer never
// reports more than kWlanSsidMaxLength; a consumer still reads at most that many.
struct WlanSsid {
    uint32_t length = 0;
    uint8_t bytes[kWlanSsidMaxLength] = {};
};

// The current connection of one interface.
struct WlanConnection {
    uint32_t state = kWlanStateNotReady;
    WlanSsid ssid;
    uint8_t bssid[6] = {};
    uint32_t signalQuality = 0;  // 0..100
    uint64_t rxRate = 0;         // kbit/s
    uint64_t txRate = 0;         // kbit/s
    bool securityEnabled = false;
};

// One BSS seen by the last scan.
struct WlanBssEntry {
    uint8_t bssid[6] = {};
    uint32_t centerFrequencyKhz = 0;
    WlanSsid ssid;
};

struct WlanNotification {
    uint32_t source = 0;
    uint32_t code = 0;
    std::string interfaceId;
};

// Called on a thread of the client's own; `data` is valid for the call only.
using WlanNotificationCallback = void (*)(const WlanNotification* data, void* context);

// An open WLAN client. Methods return 0 or a non-zero error code, as the WLAN API does. The
// request methods may be called from any thread; the client serialises them itself.
class WlanClient {
public:
    // Ends the notifications first (see UnregisterNotification).
    virtual ~WlanClient() = default;

    // The WLAN interfaces in the system's order, with their states.
    virtual uint32_t EnumInterfaces(std::vector<WlanInterfaceInfo>* out) = 0;

    // Starts calling `callback` for the notifications of `source` (only the ACM source is
    // known), replacing an earlier registration.
    virtual uint32_t RegisterNotification(uint32_t source, bool ignoreDuplicate, WlanNotificationCallback callback,
                                          void* context) = 0;
    // Ends the notifications: when it returns, no callback runs and none will start. Never
    // call it from the callback itself.
    virtual void UnregisterNotification() = 0;

    // Asks the interface to scan for networks; results arrive later as a scan-list refresh.
    virtual uint32_t Scan(const std::string& interfaceId) = 0;

    // The number of networks (distinct SSIDs) the last scan of the interface saw.
    virtual uint32_t GetAvailableNetworkCount(const std::string& interfaceId, uint32_t* count) = 0;

    // The interface's current connection. An interface without one answers 0 with a state
    // other than kWlanStateConnected.
    virtual uint32_t QueryCurrentConnection(const std::string& interfaceId, WlanConnection* out) = 0;

    // Every BSS the last scan of the interface saw, in the system's order. `securityEnabled`
    // only narrows a search by SSID, which this call never makes; it is kept for callers that
    // pass the connection's security flag.
    virtual uint32_t GetNetworkBssList(const std::string& interfaceId, bool securityEnabled,
                                       std::vector<WlanBssEntry>* out) = 0;

    // The error code the last call left behind (GetLastError); 0 when none.
    virtual uint32_t LastError() const = 0;
};

// Opens the machine's WLAN client (nl80211). kWlanErrorServiceNotActive when the machine has
// no Wi-Fi at all.
uint32_t WlanOpenClient(std::unique_ptr<WlanClient>* out);

using WlanOpenFunction = uint32_t (*)(std::unique_ptr<WlanClient>* out);
