/*
 * Watches for address changes on a thread of its own and posts a record of the interfaces whose
 * address differs from the one known. The thread alternates between requesting a notification and
 * waiting for it, and calls OnAddressChanged for a change. That function reads the interfaces
 * afresh, compares them with g_netInterfaceAddrs under the map mutex and posts only when something
 * differs. Starting and stopping share the global monitor and thread pointer without a lock, so
 * both belong to one thread.
 */
#include "trevassel/netchangemonitor.h"

#include <mutex>
#include <thread>

#include "baselib/log/log4chelper.h"
#include "trevassel/agentconfig.h"
#include "trevassel/agentmain.h"
#include "trevassel/agentstate.h"
#include "trevassel/logrecord.h"
#include "trevassel/logtypes.h"
#include "trevassel/machineinfo.h"
#include "trevassel/uploadtask.h"

vantrel::NetWorkChangeMonitor g_netChangeMonitor;

namespace {

std::atomic<AddressChangePostFn> g_post{&PostLog};
// The monitor's thread; only main starts and joins it.
std::unique_ptr<std::thread> g_netChangeThread;

bool Usable(const std::string& ip) { return !ip.empty() && ip != "0.0.0.0"; }

}  // namespace

namespace vantrel {

void NetWorkChangeMonitor::run(Callback callback, const Pauses& pauses) {
    using Result = platform::AddrChangeNotifier::WaitResult;
    if (m_overlapped == nullptr) return;
    while (m_running) {
        const uint32_t requested = m_overlapped->Request();
        if (requested != 0) {
            Log4CHelper::warn("NotifyAddrChange ret code :  " + std::to_string(requested));
            // A true result from Pause ends the run; otherwise the request is tried again after
            // the pause.
            if (m_overlapped->Pause(pauses.afterRefusedRequestMs)) return;
            continue;
        }
        const Result result = m_overlapped->Wait(-1);
        if (result == Result::kFailed) {
            // A failed wait can take the watch with it; the next turn's request renews it (and
            // does nothing while it stands), so a refusal is logged as any other.
            if (m_overlapped->Pause(pauses.betweenFailedWaitsMs)) return;
            continue;
        }
        // Stopped, or a change that came together with the stop: nothing more to do.
        if (result != Result::kChanged || !m_running) return;
        if (callback != nullptr) callback();
    }
}

}  // namespace vantrel

std::vector<AddressChange> CompareWithKnownAddresses(const std::vector<NetInterface>& current,
                                                     MacOrderMap<NetInterface>* known) {
    std::vector<AddressChange> changes;
    for (const NetInterface& c : current) {
        auto found = known->find(c.mac);
        if (found != known->end()) {
            // The stored address is not updated here, so it remains the reference. If A is stored
            // and the interface moves to B, each later notification reports A to B again until A
            // returns.
            const std::string& stored = found->second.ip;
            if (c.ip != stored && Usable(c.ip)) changes.push_back({c.mac, stored, c.ip});
        } else {
            // Stored even when the address is not usable, so a later usable one is reported
            // against that stored text.
            known->insert(c.mac, c);
            if (Usable(c.ip)) changes.push_back({c.mac, std::string(), c.ip});
        }
    }
    return changes;
}

std::string FormatIpInfo(const std::vector<AddressChange>& changes) {
    std::string text;
    for (const AddressChange& change : changes) {
        // Three fields per change, each followed by a comma, the last one too. A new interface has
        // an empty middle field, giving "mac,,current,".
        text += change.mac + "," + change.known + "," + change.current + ",";
    }
    return text;
}

void SetAddressChangePost(AddressChangePostFn post) { g_post = post != nullptr ? post : &PostLog; }

void OnAddressChanged() {
    Log4CHelper::info("addr changed !!!");
    std::vector<NetInterface> current;
    GetNetInterfaces(&current);
    std::vector<AddressChange> changes;
    {
        // Covers the comparison only; the system query above runs without it.
        std::lock_guard<std::mutex> lock(g_netInterfaceMutex);
        changes = CompareWithKnownAddresses(current, &g_netInterfaceAddrs);
    }
    if (changes.empty()) return;
    auto record = std::make_shared<vantrel::GeneralLog>(g_config.appid, kTypeBaselogUpdate);
    record->AddEntry("device_id", g_machineInfo.device_id);
    record->AddEntry("ip_info", FormatIpInfo(changes));
    record->AddEntry("time", std::to_string(SaturatingAdd(CurrentTimeMs(), g_serverTimeOffset.load())));
    g_post.load()(record);
}

void StartNetChangeMonitor() {
    if (g_netChangeThread != nullptr) return;
    g_netChangeMonitor.m_running = true;
    // Must be set before the thread starts, because run returns at once when there is no notifier.
    g_netChangeMonitor.m_overlapped = platform::CreateAddrChangeNotifier();
    g_netChangeThread = std::make_unique<std::thread>([] { g_netChangeMonitor.run(OnAddressChanged); });
}

void StopNetChangeMonitor() {
    g_netChangeMonitor.m_running = false;
    // The flag alone is not looked at during an unlimited wait, so the notifier is stopped as well
    // before the join.
    if (g_netChangeMonitor.m_overlapped != nullptr) g_netChangeMonitor.m_overlapped->Stop();
    if (g_netChangeThread != nullptr && g_netChangeThread->joinable()) g_netChangeThread->join();
    g_netChangeThread.reset();
    // Released only after the join, since run uses the notifier until it returns.
    g_netChangeMonitor.m_overlapped.reset();
}
