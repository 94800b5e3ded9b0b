#include "trevassel/netchangemonitor.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "baselib/log/log4chelper.h"
#include "support/logcapture.h"
#include "support/logwire.h"
#include "support/nettest.h"
#include "support/testutil.h"
#include "trevassel/agentconfig.h"
#include "trevassel/agentmain.h"
#include "trevassel/agentstate.h"
#include "trevassel/logrecord.h"
#include "trevassel/machineinfo.h"

namespace {

using Result = platform::AddrChangeNotifier::WaitResult;
using testutil::Entries;

// ---- Interfaces as the system would list them -------------------------------------------------

struct Iface {
    std::string mac;  // "AA-BB-CC-DD-EE-FF"
    std::string ip;   // "" for an adapter without an IPv4 address (listed as "0.0.0.0")
};

std::vector<uint8_t> MacBytes(const std::string& text) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < text.size(); i += 3) bytes.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    return bytes;
}

// Makes GetNetInterfaces answer `ifaces`, in that order.
void ListInterfaces(const std::vector<Iface>& ifaces) {
    MachineFactsSource source = SystemMachineFactsSource();
    source.ifTable = [ifaces](std::vector<platform::IfTableRow>* out) {
        for (size_t i = 0; i < ifaces.size(); ++i) {
            platform::IfTableRow row;
            row.name = "eth" + std::to_string(i);
            row.mac = MacBytes(ifaces[i].mac);
            row.hardware = true;
            out->push_back(row);
        }
        return true;
    };
    source.adapters = [ifaces](std::vector<platform::AdapterEntry>* out) {
        for (const Iface& iface : ifaces) {
            platform::AdapterEntry adapter;
            adapter.mac = MacBytes(iface.mac);
            if (!iface.ip.empty()) adapter.ipv4 = {iface.ip};
            out->push_back(adapter);
        }
        return true;
    };
    SetMachineFactsSource(source);
}

std::mutex g_postedMutex;
std::vector<std::shared_ptr<Log>> g_posted;

int RecordPost(std::shared_ptr<Log> record) {
    std::lock_guard<std::mutex> lock(g_postedMutex);
    g_posted.push_back(std::move(record));
    return 0;
}

std::vector<std::shared_ptr<Log>> TakePosted() {
    std::lock_guard<std::mutex> lock(g_postedMutex);
    std::vector<std::shared_ptr<Log>> out;
    out.swap(g_posted);
    return out;
}

class netchangemonitor : public ::testing::Test {
protected:
    void SetUp() override {
        m_log = testutil::CaptureAllLines();
        m_log->Clear();
        SetAddressChangePost(RecordPost);
        TakePosted();
        std::lock_guard<std::mutex> lock(g_netInterfaceMutex);
        g_netInterfaceAddrs.clear();
    }
    void TearDown() override {
        SetAddressChangePost(nullptr);
        SetMachineFactsSource(SystemMachineFactsSource());
        g_serverTimeOffset = 0;
    }
    static void Know(const std::string& mac, const std::string& ip) {
        NetInterface ni;
        ni.mac = mac;
        ni.ip = ip;
        std::lock_guard<std::mutex> lock(g_netInterfaceMutex);
        g_netInterfaceAddrs.insert(mac, ni);
    }
    static std::string KnownIp(const std::string& mac) {
        std::lock_guard<std::mutex> lock(g_netInterfaceMutex);
        auto it = g_netInterfaceAddrs.find(mac);
        return it == g_netInterfaceAddrs.end() ? "<none>" : it->second.ip;
    }

    testutil::CaptureAppender* m_log = nullptr;
};

const std::string kA = "AA-BB-CC-DD-EE-FF";
const std::string kB = "00-11-22-33-44-55";
const std::string kC = "02-00-00-00-00-0C";
const std::string kD = "02-00-00-00-00-0D";

TEST_F(netchangemonitor, OnAddressChanged_ComparesWithTheFirstKnownAddress) {
    Know(kA, "192.168.1.5");
    Know(kB, "172.16.0.1");
    struct Step {
        const char* name;
        std::vector<Iface> now;
        std::string ipInfo;  // empty: no record
    } steps[] = {
        {"a new address", {{kA, "10.0.0.7"}, {kB, "172.16.0.1"}}, kA + ",192.168.1.5,10.0.0.7,"},
        {"the known address stays the start-up one", {{kA, "10.0.0.9"}, {kB, "172.16.0.1"}},
         kA + ",192.168.1.5,10.0.0.9,"},
        {"another interface's change lists both, in list order", {{kA, "10.0.0.9"}, {kB, "172.16.0.2"}},
         kA + ",192.168.1.5,10.0.0.9," + kB + ",172.16.0.1,172.16.0.2,"},
        {"back to the known addresses", {{kA, "192.168.1.5"}, {kB, "172.16.0.1"}}, ""},
        {"no address is no change", {{kA, ""}, {kB, "172.16.0.1"}}, ""},
        {"a new interface with an address", {{kA, "192.168.1.5"}, {kC, "10.1.1.1"}}, kC + ",,10.1.1.1,"},
        {"a new interface without one", {{kD, ""}}, ""},
        {"it is then known with 0.0.0.0", {{kD, "10.2.2.2"}, {kA, "10.3.3.3"}},
         kD + ",0.0.0.0,10.2.2.2," + kA + ",192.168.1.5,10.3.3.3,"},
        {"no interfaces at all", {}, ""},
    };
    g_machineInfo.device_id = kB;
    g_serverTimeOffset = 3600000;
    for (const Step& step : steps) {
        ListInterfaces(step.now);
        const int64_t before = CurrentTimeMs();
        OnAddressChanged();
        const int64_t after = CurrentTimeMs();
        EXPECT_TRUE(m_log->Has("file_log INFO addr changed !!!")) << step.name;
        m_log->Clear();
        const auto posted = TakePosted();
        if (step.ipInfo.empty()) {
            EXPECT_TRUE(posted.empty()) << step.name;
            continue;
        }
        ASSERT_EQ(posted.size(), 1u) << step.name;
        EXPECT_EQ(posted[0]->m_logType, "sarvetic_baselog_update");
        EXPECT_EQ(posted[0]->m_appId, g_config.appid);
        const Entries entries = testutil::EntriesOf(testutil::Decode(*posted[0]));
        ASSERT_EQ(entries.size(), 3u) << step.name;
        EXPECT_EQ(entries[0], (std::pair<std::string, std::string>{"device_id", kB}));
        EXPECT_EQ(entries[1], (std::pair<std::string, std::string>{"ip_info", step.ipInfo})) << step.name;
        EXPECT_EQ(entries[2].first, "time");
        const int64_t time = std::stoll(entries[2].second);
        EXPECT_GE(time, before + 3600000);
        EXPECT_LE(time, after + 3600000);
    }
    // Stored addresses were never replaced; newcomers were added with what they had.
    EXPECT_EQ(KnownIp(kA), "192.168.1.5");
    EXPECT_EQ(KnownIp(kB), "172.16.0.1");
    EXPECT_EQ(KnownIp(kC), "10.1.1.1");
    EXPECT_EQ(KnownIp(kD), "0.0.0.0");
}

TEST_F(netchangemonitor, Compare_EmptyAddressesNeverCount) {
    NetInterfaceMap known;
    NetInterface stored;
    stored.mac = kA;
    stored.ip = "";
    known.insert(kA, stored);
    NetInterface nowEmpty;
    nowEmpty.mac = kB;
    EXPECT_TRUE(CompareWithKnownAddresses({nowEmpty}, &known).empty());
    EXPECT_TRUE(known.contains(kB));
    NetInterface usable = stored;
    usable.ip = "10.0.0.1";
    const auto changes = CompareWithKnownAddresses({usable}, &known);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(FormatIpInfo(changes), kA + ",,10.0.0.1,");
}

// ---- The thread body over a scripted notifier -----------------------------------------------------

// Answers Request and Wait from a script; once the wait script is used up, Wait blocks until
// Stop. Pause only records its length and reports the stop event.
class ScriptedNotifier : public platform::AddrChangeNotifier {
public:
    std::deque<uint32_t> requests;  // results of Request; 0 once used up
    std::deque<Result> waits;

    uint32_t Request() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_requestCount;
        if (requests.empty()) return 0;
        const uint32_t rc = requests.front();
        requests.pop_front();
        return rc;
    }
    Result Wait(int) override {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!waits.empty()) {
            const Result r = waits.front();
            waits.pop_front();
            return r;
        }
        m_blocked = true;
        m_cv.notify_all();
        m_cv.wait(lock, [&] { return m_stopped; });
        return Result::kStopped;
    }
    void Stop() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopped = true;
        m_cv.notify_all();
    }
    bool Pause(int ms) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_pauses.push_back(ms);
        return m_stopped;
    }

    // True once Wait has run out of script and blocks.
    bool Blocked() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_blocked;
    }
    std::vector<int> Pauses() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_pauses;
    }
    int RequestCount() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_requestCount;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_stopped = false;
    bool m_blocked = false;
    std::vector<int> m_pauses;
    int m_requestCount = 0;
};

std::atomic<int> g_calls{0};
void CountCall() { ++g_calls; }

// Runs `monitor` on a thread until the script is used up, then stops it as main does.
struct RunningMonitor {
    vantrel::NetWorkChangeMonitor monitor;
    ScriptedNotifier* notifier = nullptr;
    std::thread thread;
    std::atomic<bool> ended{false};

    explicit RunningMonitor(std::unique_ptr<ScriptedNotifier> scripted) {
        notifier = scripted.get();
        monitor.m_overlapped = std::move(scripted);
        monitor.m_running = true;
        g_calls = 0;
        thread = std::thread([this] {
            monitor.run(CountCall);
            ended = true;
        });
    }
    // Clears the flag, sets the event and waits (bounded) for the thread to end.
    bool Stop() {
        monitor.m_running = false;
        monitor.m_overlapped->Stop();
        const bool ok = testutil::WaitFor([&] { return ended.load(); });
        if (ok) thread.join();
        return ok;
    }
    ~RunningMonitor() {
        if (thread.joinable()) {
            monitor.m_overlapped->Stop();
            thread.join();
        }
    }
};

TEST_F(netchangemonitor, Run_CallsBackOncePerChangeAndRestsAfterFailures) {
    struct Case {
        const char* name;
        std::deque<uint32_t> requests;
        std::deque<Result> waits;
        int calls;
        std::vector<int> pauses;
        int refusedLines;
        int requestCount;  // every turn requests; the last one's wait blocks
    } cases[] = {
        {"each change", {}, {Result::kChanged, Result::kChanged, Result::kChanged}, 3, {}, 0, 4},
        {"refused requests rest 5 s each", {50, 50}, {Result::kChanged}, 1, {5000, 5000}, 2, 4},
        {"failed waits rest 5 s and renew the watch", {}, {Result::kFailed, Result::kFailed, Result::kChanged}, 1,
         {5000, 5000}, 0, 4},
        {"a refused renewal after a failed wait is logged", {0, 50}, {Result::kFailed, Result::kChanged}, 1,
         {5000, 5000}, 1, 4},
    };
    for (const Case& c : cases) {
        m_log->Clear();
        auto scripted = std::make_unique<ScriptedNotifier>();
        scripted->requests = c.requests;
        scripted->waits = c.waits;
        RunningMonitor running(std::move(scripted));
        ASSERT_TRUE(testutil::WaitFor([&] { return running.notifier->Blocked(); })) << c.name;
        EXPECT_EQ(g_calls, c.calls) << c.name;
        EXPECT_EQ(running.notifier->Pauses(), c.pauses) << c.name;
        EXPECT_EQ(m_log->Count("file_log WARN NotifyAddrChange ret code :  50"), static_cast<size_t>(c.refusedLines))
            << c.name;
        EXPECT_EQ(running.notifier->RequestCount(), c.requestCount) << c.name;
        ASSERT_TRUE(running.Stop()) << c.name;
        EXPECT_EQ(g_calls, c.calls) << c.name;  // the stop is not a change
    }
}

// The real notifier: its socket fails (the kernel answers it with an error) while every
// descriptor of the process is taken, so the renewal is refused. The refusal is logged as any
// other; once descriptors are free again the watch stands anew.
TEST_F(netchangemonitor, Run_RealNotifierLogsARefusedRenewal) {
#if defined(__SANITIZE_THREAD__)
    // The test finds the monitor's socket through /proc and writes to it from its own thread:
    // an order the thread sanitizer cannot see, so it reports the socket as raced.
    GTEST_SKIP() << "uses the monitor's socket from outside, which the thread sanitizer reports as a race";
#endif
    struct Running {
        vantrel::NetWorkChangeMonitor monitor;
        std::atomic<bool> ended{false};
        std::thread thread;
        ~Running() {
            monitor.m_running = false;
            monitor.m_overlapped->Stop();
            if (!testutil::WaitFor([&] { return ended.load(); })) std::abort();  // cannot join a blocked thread
            thread.join();
        }
    };
    // The system's notifier, with a count of the monitor's waits: the descriptors are taken only
    // once the first watch stands and the monitor holds none of its own in hand (the first watch
    // reads the addresses through a socket it closes again; a descriptor freed that way after
    // the filling would let the renewal stand).
    class Observed : public platform::AddrChangeNotifier {
    public:
        explicit Observed(std::unique_ptr<platform::AddrChangeNotifier> real) : m_real(std::move(real)) {}
        uint32_t Request() override { return m_real->Request(); }
        WaitResult Wait(int timeoutMs) override {
            waits.fetch_add(1);
            return m_real->Wait(timeoutMs);
        }
        void Stop() override { m_real->Stop(); }
        bool Pause(int ms) override { return m_real->Pause(ms); }
        std::atomic<int> waits{0};

    private:
        std::unique_ptr<platform::AddrChangeNotifier> m_real;
    };
    std::unique_ptr<platform::AddrChangeNotifier> real = platform::CreateAddrChangeNotifier();
    ASSERT_NE(real, nullptr);
    auto observed = std::make_unique<Observed>(std::move(real));
    const std::atomic<int>& waits = observed->waits;
    Running running;
    running.monitor.m_overlapped = std::move(observed);
    running.monitor.m_running = true;
    running.thread = std::thread([&] {
        vantrel::NetWorkChangeMonitor::Pauses pauses;
        pauses.afterRefusedRequestMs = 20;
        pauses.betweenFailedWaitsMs = 20;
        running.monitor.run(nullptr, pauses);
        running.ended = true;
    });
    int watch = -1;
    ASSERT_TRUE(testutil::WaitFor([&] { return waits.load() > 0; })) << "the monitor never waited";
    ASSERT_GE(watch = testutil::FindAddressWatchSocket(), 0) << "the monitor waits without a watch";

    // The sanitizers check memory through a pipe unless they have seen the types before: a WARN
    // line logged now lets them answer the refusal's line from what they know.
    Log4CHelper::warn("before the descriptors run out");
    // Take every descriptor: the soft limit just above the highest one open, the rest filled.
    rlimit limit = {};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    int highest = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        highest = std::max(highest, std::atoi(entry.path().filename().c_str()));
    }
    rlimit tight = limit;
    tight.rlim_cur = static_cast<rlim_t>(highest) + 8;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    std::vector<int> fillers;
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
    const bool full = errno == EMFILE;

    const bool provoked = testutil::ProvokeKernelError(watch);
    const bool refused =
        provoked && testutil::WaitFor([&] { return m_log->HasPrefix("file_log WARN NotifyAddrChange ret code :  "); });
    for (int fd : fillers) close(fd);
    setrlimit(RLIMIT_NOFILE, &limit);
    EXPECT_TRUE(full);
    EXPECT_TRUE(provoked);
    EXPECT_TRUE(refused) << "no refusal logged";
    EXPECT_TRUE(m_log->Has("file_log WARN NotifyAddrChange ret code :  " + std::to_string(EMFILE)));
    EXPECT_TRUE(testutil::WaitFor([&] { return testutil::FindAddressWatchSocket() >= 0; })) << "no new watch";
}

TEST_F(netchangemonitor, Run_StopsDuringAPauseAndIgnoresAChangeAfterTheStop) {
    {
        // Every request refused: the thread rests until the stop event ends the rest.
        auto scripted = std::make_unique<ScriptedNotifier>();
        scripted->requests = std::deque<uint32_t>(1000, 50);
        RunningMonitor running(std::move(scripted));
        ASSERT_TRUE(testutil::WaitFor([&] { return running.notifier->Pauses().size() >= 3; }));
        ASSERT_TRUE(running.Stop());
    }
    {
        // A change that comes back after m_running was cleared (the stop raced the change)
        // does not call back.
        struct StopRacingChange : ScriptedNotifier {
            vantrel::NetWorkChangeMonitor* monitor = nullptr;
            Result Wait(int) override {
                monitor->m_running = false;
                return Result::kChanged;
            }
        };
        vantrel::NetWorkChangeMonitor monitor;
        auto scripted = std::make_unique<StopRacingChange>();
        scripted->monitor = &monitor;
        monitor.m_overlapped = std::move(scripted);
        monitor.m_running = true;
        g_calls = 0;
        monitor.run(CountCall);
        EXPECT_EQ(g_calls, 0);
    }
}

TEST_F(netchangemonitor, RealNotifier_StopEndsWaitsAndPausesAtOnce) {
    std::unique_ptr<platform::AddrChangeNotifier> notifier = platform::CreateAddrChangeNotifier();
    ASSERT_NE(notifier, nullptr);
    ASSERT_EQ(notifier->Request(), 0u);
    std::atomic<int> ended{0};
    std::atomic<Result> waited{Result::kFailed};
    std::thread pausing([&] {
        notifier->Pause(600000);
        ++ended;
    });
    std::thread waiting([&] {
        waited = notifier->Wait(-1);
        ++ended;
    });
    notifier->Stop();
    const bool ok = testutil::WaitFor([&] { return ended == 2; });
    if (!ok) std::abort();  // a thread still blocked cannot be joined; fail loudly
    pausing.join();
    waiting.join();
    EXPECT_EQ(waited, Result::kStopped);
    EXPECT_TRUE(notifier->Pause(600000));

    // main's start and stop around the real notifier: the stop does not wait for anything.
    StartNetChangeMonitor();
    EXPECT_TRUE(g_netChangeMonitor.m_running);
    StopNetChangeMonitor();
    EXPECT_FALSE(g_netChangeMonitor.m_running);
    EXPECT_EQ(g_netChangeMonitor.m_overlapped, nullptr);
    StopNetChangeMonitor();  // again: nothing to stop
}

}  // namespace
