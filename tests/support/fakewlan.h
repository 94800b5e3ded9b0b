// A scripted WLAN client for tests: interfaces, connections, BSS lists and errors are set by
// the test; notifications are delivered when the test says so, on the test's thread or on a
// service thread of the fake's own. Records what it was asked.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/wlan.h"

namespace testutil {

class FakeWlanClient : public WlanClient {
public:
    struct Interface {
        std::string id;
        uint32_t state = kWlanStateConnected;  // what EnumInterfaces lists
        uint32_t queryError = 0;               // QueryCurrentConnection's answer
        WlanConnection connection;
        uint32_t bssError = 0;                 // GetNetworkBssList's answer
        std::vector<WlanBssEntry> bss;
    };

    // ---- The script (set before use; not changed while a service thread delivers) ----
    uint32_t enumError = 0;
    std::vector<Interface> interfaces;
    uint32_t registerError = 0;
    uint32_t networkCountError = 0;
    uint32_t networkCount = 0;
    uint32_t lastError = 0;

    // ---- What was asked ----
    std::vector<std::string> scans;
    std::vector<std::string> networkCountQueries;
    std::atomic<int> connectionQueries{0};
    std::atomic<bool> registered{false};
    // Set by the destructor, so a test sees the client was closed.
    std::atomic<bool>* destroyed = nullptr;

    ~FakeWlanClient() override {
        UnregisterNotification();
        if (destroyed != nullptr) *destroyed = true;
    }

    // A connected interface on `bssid` with the given SSID text.
    static Interface Connected(const std::string& id, const std::string& ssid, const uint8_t (&bssid)[6]) {
        Interface i;
        i.id = id;
        i.connection.state = kWlanStateConnected;
        i.connection.ssid = Ssid(ssid);
        std::memcpy(i.connection.bssid, bssid, 6);
        return i;
    }
    static WlanSsid Ssid(const std::string& text) {
        WlanSsid s;
        s.length = static_cast<uint32_t>(text.size() < kWlanSsidMaxLength ? text.size() : kWlanSsidMaxLength);
        std::memcpy(s.bytes, text.data(), s.length);
        return s;
    }
    static WlanBssEntry Bss(const uint8_t (&bssid)[6], uint32_t centerFrequencyKhz) {
        WlanBssEntry e;
        std::memcpy(e.bssid, bssid, 6);
        e.centerFrequencyKhz = centerFrequencyKhz;
        return e;
    }

    // The open function WifiHelper::init takes: hands over the client prepared with Prepare,
    // or fails with kWlanErrorServiceNotActive when there is none.
    static void Prepare(std::unique_ptr<FakeWlanClient> client) { Pending() = std::move(client); }
    static uint32_t Open(std::unique_ptr<WlanClient>* out) {
        if (Pending() == nullptr) return kWlanErrorServiceNotActive;
        *out = std::move(Pending());
        return 0;
    }

    // Calls the registered callback on this thread, as the system's thread would.
    void Deliver(const WlanNotification* data) {
        std::lock_guard<std::mutex> lock(m_callbackMutex);
        if (m_callback != nullptr) m_callback(data, m_context);
    }
    void Deliver(uint32_t source, uint32_t code, const std::string& id = "") {
        WlanNotification n;
        n.source = source;
        n.code = code;
        n.interfaceId = id;
        Deliver(&n);
    }
    // Delivers scan-list refreshes over and over from a thread of the fake's own until the
    // notifications are ended.
    void StartRefreshing() {
        m_stopRefreshing = false;
        m_service = std::thread([this] {
            while (!m_stopRefreshing) Deliver(kWlanNotificationSourceAcm, kWlanNotificationAcmScanListRefresh);
        });
    }

    uint32_t EnumInterfaces(std::vector<WlanInterfaceInfo>* out) override {
        if (enumError != 0) return enumError;
        for (const Interface& i : interfaces) out->push_back({i.id, i.state});
        return 0;
    }
    uint32_t RegisterNotification(uint32_t /*source*/, bool /*ignoreDuplicate*/, WlanNotificationCallback callback,
                                  void* context) override {
        if (registerError != 0) return registerError;
        std::lock_guard<std::mutex> lock(m_callbackMutex);
        m_callback = callback;
        m_context = context;
        registered = true;
        return 0;
    }
    void UnregisterNotification() override {
        m_stopRefreshing = true;
        if (m_service.joinable()) m_service.join();
        std::lock_guard<std::mutex> lock(m_callbackMutex);
        m_callback = nullptr;
        registered = false;
    }
    uint32_t Scan(const std::string& interfaceId) override {
        scans.push_back(interfaceId);
        return 0;
    }
    uint32_t GetAvailableNetworkCount(const std::string& interfaceId, uint32_t* count) override {
        networkCountQueries.push_back(interfaceId);
        if (networkCountError != 0) return networkCountError;
        *count = networkCount;
        return 0;
    }
    uint32_t QueryCurrentConnection(const std::string& interfaceId, WlanConnection* out) override {
        ++connectionQueries;
        const Interface* i = Find(interfaceId);
        if (i == nullptr) return kWlanErrorNotFound;
        if (i->queryError != 0) return i->queryError;
        *out = i->connection;
        return 0;
    }
    uint32_t GetNetworkBssList(const std::string& interfaceId, bool /*securityEnabled*/,
                               std::vector<WlanBssEntry>* out) override {
        const Interface* i = Find(interfaceId);
        if (i == nullptr) return kWlanErrorNotFound;
        if (i->bssError != 0) return i->bssError;
        *out = i->bss;
        return 0;
    }
    uint32_t LastError() const override { return lastError; }

private:
    static std::unique_ptr<FakeWlanClient>& Pending() {
        static std::unique_ptr<FakeWlanClient> pending;
        return pending;
    }
    const Interface* Find(const std::string& id) const {
        for (const Interface& i : interfaces) {
            if (i.id == id) return &i;
        }
        return nullptr;
    }

    std::mutex m_callbackMutex;
    WlanNotificationCallback m_callback = nullptr;
    void* m_context = nullptr;
    std::thread m_service;
    std::atomic<bool> m_stopRefreshing{false};
};

}  // namespace testutil
