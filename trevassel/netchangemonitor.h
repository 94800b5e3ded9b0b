// Tells the log service when a network interface gets a new IPv4 address: a thread of its own
// waits for address changes and, on each, OnAddressChanged compares every interface's address
// with the one known for it and posts one "sarvetic_baselog_update" record naming every
// interface whose address differs.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "platform/addrchange.h"

class Log;
struct NetInterface;
template <typename V>
class MacOrderMap;

namespace vantrel {

class NetWorkChangeMonitor {
public:
    using Callback = void (*)();

    // How long the thread rests after a refused request and between failed waits. Each rest
    // ends early when the stop event is set; tests shorten them.
    struct Pauses {
        int afterRefusedRequestMs = 5000;
        int betweenFailedWaitsMs = 5000;
    };

    // The thread body: requests a notification, waits for it and calls `callback` (when not
    // null) for each address change, until m_running is false. Returns at once without
    // m_overlapped.
    void run(Callback callback) { run(callback, Pauses()); }
    void run(Callback callback, const Pauses& pauses);

    // The outstanding address-change request and its stop event; set before the thread
    // starts and kept until it has been joined.
    std::unique_ptr<platform::AddrChangeNotifier> m_overlapped;
    // The loop flag: set before the thread starts, cleared to stop it.
    std::atomic<bool> m_running{false};
};

}  // namespace vantrel

extern vantrel::NetWorkChangeMonitor g_netChangeMonitor;

// One comparison of the current interfaces with the known addresses (g_netInterfaceAddrs) and
// at most one record, handed to PostLog. Runs on the monitor thread.
void OnAddressChanged();

// main's start of the monitor: sets m_running, makes the notifier and starts the thread that
// runs g_netChangeMonitor with OnAddressChanged. Main thread.
void StartNetChangeMonitor();
// Clears m_running, sets the stop event and joins the thread. Safe to repeat and without a
// start. Main thread.
void StopNetChangeMonitor();

// ---- Pieces exposed for tests ------------------------------------------------------------------

// One interface whose address differs from the known one: MAC text, known and current address
// (the known address is empty for an interface met for the first time).
struct AddressChange {
    std::string mac;
    std::string known;
    std::string current;
};

// The comparison: for each current interface in order, a known one whose address now differs
// (and is neither empty nor "0.0.0.0") gives a change, its stored entry untouched; an unknown
// one is inserted and gives a change when it has a usable address.
// REQUIRES: g_netInterfaceMutex held when `known` is g_netInterfaceAddrs.
std::vector<AddressChange> CompareWithKnownAddresses(const std::vector<NetInterface>& current,
                                                     MacOrderMap<NetInterface>* known);

// "ip_info": each change's three texts, each followed by ",".
std::string FormatIpInfo(const std::vector<AddressChange>& changes);

// Where OnAddressChanged hands its record. Defaults to PostLog; tests install a recording sink
// while the monitor is not running.
using AddressChangePostFn = int (*)(std::shared_ptr<Log>);
void SetAddressChangePost(AddressChangePostFn post);
