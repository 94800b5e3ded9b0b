// The agent's entry point: start-up, the one-second loop and the shutdown order.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <json/json.h>
#include <zmq.h>

#include "baselib/log/log4chelper.h"
#include "baselib/log/protobuflog.h"
#include "baselib/zmq/zmqlistener.h"
#include "platform/crashpath/crashsupport.h"
#include "platform/crashpath/faultfilter.h"
#include "platform/multibyte.h"
#include "platform/paths.h"
#include "platform/stopsignal.h"
#include "platform/timerqueue.h"
#include "trevassel/agentconfig.h"
#include "trevassel/agentmain.h"
#include "trevassel/agentstate.h"
#include "trevassel/commstat.h"
#include "trevassel/crash/crashinstall.h"
#include "trevassel/crash/dumphandler.h"
#include "trevassel/crash/uploadprocess.h"
#include "trevassel/httptools/libcurl_http.h"
#include "trevassel/localstore.h"
#include "trevassel/logtypes.h"
#include "trevassel/lossledger.h"
#include "trevassel/machineinfo.h"
#include "trevassel/netchangemonitor.h"
#include "trevassel/redolog.h"
#include "trevassel/sharedmemory.h"
#include "trevassel/statisticcenter.h"
#include "trevassel/statisticrecords.h"
#include "trevassel/strategycenter.h"
#include "trevassel/threadpool.h"
#include "trevassel/uploadtask.h"
#include "trevassel/wifihelper.h"
#include "trevassel/zmqhandler.h"

namespace {

const char* const kHeartbeatBlockName = "sarvetic.vant.drusk.zmq.heartbeat";
const char* const kDumpMailboxBlock = "sarvetic.vant.drusk.dump.content";
constexpr uint32_t kDumpMailboxSize = 10240;

// The pause before the first client-count test, and the loop turns between re-upload runs.
// Only a test-only build of this file (tests/CMakeLists.txt) sets them shorter.
#ifndef TRV_STARTUP_PAUSE_MS
#define TRV_STARTUP_PAUSE_MS 5000
#endif
#ifndef TRV_REDO_LOG_TURNS
#define TRV_REDO_LOG_TURNS 20
#endif
// Listener turns between two heartbeats; 0 keeps the shipped cadence (about 15 s).
#ifndef TRV_HEARTBEAT_TICK_TURNS
#define TRV_HEARTBEAT_TICK_TURNS 0
#endif
constexpr int kStartupPauseMs = TRV_STARTUP_PAUSE_MS;
constexpr int kRedoLogTurns = TRV_REDO_LOG_TURNS;
constexpr int kHeartbeatTickTurns = TRV_HEARTBEAT_TICK_TURNS;
// How often the shutdown looks for a further stop request while the upload queue drains.
constexpr unsigned kDrainLookMs = 200;

using Clock = std::chrono::steady_clock;
// After the first stop request the queued uploads (and the crash-report jobs) go on as usual
// for this long; then what is still queued is stored for the next run. A service manager waits
// about 90 s before its SIGKILL, which would lose the whole queue.
constexpr auto kStopDrainTime = std::chrono::seconds(15);
// Records that cannot be stored are still posted, but no post starts so late that it could
// end after this bound (counted from the first stop request).
constexpr auto kStopPostBound = std::chrono::seconds(50);
// The stop's last store writes give up waiting for another connection's lock at this bound
// (from the first stop request), so the agent ends within a minute of it whatever holds the
// store.
constexpr auto kStopStoreBound = std::chrono::seconds(55);
// How long a leaving agent that was not asked to stop waits, once, for the store's lock.
constexpr auto kLeavingStoreWait = std::chrono::seconds(30);

// Set while the one-second loop runs: from then on a client count below 1 means the agent is
// leaving.
std::atomic<bool> g_loopRunning{false};

// The main thread's requests (the control retry, the re-upload run) give way at once when the
// agent must end: a stop request, or the last client gone.
bool MainThreadMustLeave() { return StopRequestCount() > 0 || (g_loopRunning.load() && g_clientCount < 1); }

// The daily control re-pull: applies a new answer but never touches the server time offset.
void OnControlTimer() { g_strategyCenter.RefreshControl(); }

// The records lost since the last report, one WARN line per cause (LossLedger::TakeReport);
// nothing when none was.
void ReportLosses() {
    for (const std::string& line : g_lossLedger.TakeReport()) Log4CHelper::warn(line);
}

// Every 60 s: the period's statistics become records, and the minute's losses are reported.
void OnStatisticTimer() {
    FlushStatistics();
    ReportLosses();
}

// Every comm-stat period: one machine sample.
void OnCommStatTimer() { SampleCommStat(); }

// Everything main started, so that the normal road and the exception road stop the same
// things in the same order, each exactly once.
struct AgentRun {
    TimerQueue* timers = nullptr;
    TimerQueue::TimerId statisticTimer = 0;
    TimerQueue::TimerId commStatTimer = 0;
    TimerQueue::TimerId healthTimer = 0;
    TimerQueue::TimerId sendWindowTimer = 0;
    TimerQueue::TimerId controlTimer = 0;
    bool uploadPoolCreated = false;
    std::optional<ZmqListener> listener;
    // When the first stop request (SIGTERM, SIGINT) arrived (its signal handler took the
    // time, so the stop's bounds hold however late it is noticed), and how many had come when it
    // was noticed: a later one hurries the shutdown.
    std::optional<Clock::time_point> stopAsked;
    int stopRequestsAnswered = 0;

    void NoteStopRequests() {
        if (stopAsked) return;
        const int requests = StopRequestCount();
        if (requests == 0) return;
        stopAsked = FirstStopRequestTime();
        stopRequestsAnswered = requests;
        g_lossLedger.NoteStopAsked();
        PostWhatCannotBeStored(*stopAsked + kStopPostBound - std::chrono::seconds(kUploadTimeoutSeconds));
    }

    // The stop may not wait for the services any longer: its drain time is over, or the
    // operator asked once more.
    bool MustHurry() {
        NoteStopRequests();
        return stopAsked && (Clock::now() >= *stopAsked + kStopDrainTime || StopRequestCount() > stopRequestsAnswered);
    }

    // The agent stops advertising itself: collecting ends (the dispatcher drops every message
    // from now on), the heartbeat is no longer refreshed and the listener is closed, so a
    // client that arrives now finds no agent and can start a new one on the published address
    // instead of sending into one that drops everything. A record the listener thread was
    // still building is posted before its thread is joined. Safe to repeat.
    void StopAdvertising() {
        g_lossLedger.BeginLeaving();
        g_collecting = false;
        if (listener) listener->stop();
    }

    // A leaving agent waits for its upload queue (the health breaker bounds that wait on a
    // failing service). Once a stop was asked, the queue drains as usual for kStopDrainTime or
    // until a further request, then the rest goes to the store; what cannot be stored is still
    // posted within kStopPostBound, and what even that leaves is reported.
    void DrainUploads() {
        bool storing = false;
        while (!DrainUploadPool(kDrainLookMs)) {
            if (storing || !MustHurry()) continue;
            Log4CHelper::info(StopRequestCount() > stopRequestsAnswered
                                  ? "stop requested again: the queued records are stored, not sent"
                                  : "stop: the upload queue did not drain in time, the queued records are stored, not sent");
            StoreUploadsFromNowOn();
            storing = true;
        }
    }

    // The last writes to the store, once no upload job runs any more: what the leaving agent
    // could not write at once, and the deletion of rows that were delivered but not deleted,
    // in one transaction with one bounded wait for a lock. Then every record that ended
    // neither uploaded nor stored since the last minute's report is reported by its cause.
    void FinishStore() {
        NoteStopRequests();
        const Clock::time_point deadline = stopAsked ? *stopAsked + kStopStoreBound : Clock::now() + kLeavingStoreWait;
        std::string deleteError;
        std::uint64_t generation = kAnyStoreGeneration;
        const std::vector<std::int64_t> delivered = TakeDeliveredNotDeleted(&generation);
        for (const std::int64_t id : StoreWhatIsLeft(delivered, generation, deadline, &deleteError)) {
            Log4CHelper::warn("stop: row " + std::to_string(id) + " was delivered but could not be deleted (" +
                              deleteError + "); the next start sends it again");
        }
        ReportLosses();
    }

    void Shutdown() {
        // First on both roads (the exception road comes here with the listener still open).
        StopAdvertising();
        // 1. The address-change monitor: its stop event ends a wait or a rest at once.
        StopNetChangeMonitor();
        // The statistics of the last period are flushed once, after the statistics and
        // comm-stat timers and the sampler have stopped, so they are uploaded or stored rather
        // than lost on every exit.
        const bool flushStatistics = statisticTimer != 0;
        if (timers != nullptr) {
            for (TimerQueue::TimerId* id : {&statisticTimer, &commStatTimer}) {
                if (*id != 0) timers->DeleteTimer(*id);
                *id = 0;
            }
        }
        StopCpuSampler();
        CloseCpuQuery();
        if (flushStatistics) FlushStatistics();
        // The health timer keeps running until the upload queue has drained, so a hung log
        // service trips the breaker and the rest is stored instead of each job waiting out its
        // time-out.
        if (uploadPoolCreated) DrainUploads();
        if (timers != nullptr) {
            for (TimerQueue::TimerId id : {healthTimer, sendWindowTimer, controlTimer}) {
                if (id != 0) timers->DeleteTimer(id);
            }
            delete timers;
            timers = nullptr;
        }
        if (uploadPoolCreated) {
            DestroyUploadPool();
            uploadPoolCreated = false;
        }
        FinishStore();
        CloseLocalStore();
        // The Wi-Fi notifications end before the process's globals go away; no timer uses the
        // client any more.
        WifiHelper::Stop();
    }
};

void LogTimerError(const std::string& text) { Log4CHelper::error(text); }

// The agent's crash-report record, when crash reports are on: it lives as long as the process,
// since the crash handler may use it until the very end.
DumpContext* g_dumpContext = nullptr;

// Serves one turn's crash-report mailbox: the request is logged (its key masked), the block
// cleared, and one job queued for it (also when it does not parse).
void ServeDumpMailbox(DumpHandler* dumpHandler) {
    std::string request;
    if (ReadSharedMemory(kDumpMailboxBlock, &request) != 0 || request.empty()) return;
    const std::string masked = RedactCrashRequest(request);
    Log4CHelper::error(masked);
    // A request a client wrote after this read stays for the next turn.
    ClearSharedMemoryIfEqual(kDumpMailboxBlock, request);
    Json::Value value;
    if (!ParseJsonText(request, &value)) {
        // The reader may have read the key before the text broke: it is masked here as well.
        std::cout << "dump json :" << RedactCrashRequestValue(value).toStyledString() << " error " << std::endl;
    }
    if (g_dumpThreadPool != nullptr && dumpHandler != nullptr) {
        QueueCrashRequest(g_dumpThreadPool, dumpHandler, value, masked);
    }
}

// Every way out of main goes through here, with the exit code main would return. A fault
// being served (on a thread main never joins, or one that came during the shutdown) ends the
// process itself once its report is written and posted: the agent waits for that instead of
// ending first with 0. (What the crash report reads is never freed, so a fault that comes while
// the static destructors run is reported as well.) A client crash-report job still running or
// queued (the dump pool's worker is never joined) uses the configuration, the strategy centre
// and other globals that the exit's destructors would destroy under it: then each unfinished
// request is logged at WARN, the log is flushed and closed, and the process leaves without
// running destructors. The store is closed before this.
int LeaveMain(int exitCode) {
    WaitWhileFaultIsServed();
    if (LogUnfinishedCrashRequests() == 0) return exitCode;
    Log4CHelper::shutdown();
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    WaitWhileFaultIsServed();
    std::_Exit(exitCode);
}

// The stop signals are answered from the program's first moment: a service manager may send
// SIGTERM at any time, and static initialisation already starts threads (the crash-report
// pool), which inherit the mask in force. The pre-initialisation step runs after the loader has
// mapped and linked the program and its libraries and before any of their initialisers. The
// upload role, a helper of a crashed agent, keeps the default actions: its parent ends it.
void InstallStopSignalsFirst(int argc, char** argv, char** /*environment*/) {
    if (argc == 3 && std::strcmp(argv[1], kCrashUploadRole) == 0) return;
    InstallStopSignals();
}
__attribute__((section(".preinit_array"), used)) void (*const g_installStopSignalsFirst)(int, char**, char**) =
    InstallStopSignalsFirst;

}  // namespace

int main(int argc, char** argv) {
    // Started again by its own crash handler to post the crash dump (crashupload.h).
    if (const int uploaded = CrashUploadMain(argc, argv); uploaded >= 0) return uploaded;
    AgentRun run;
    try {
        // 1. No pop-ups: a fatal fault ends the process silently; SIGPIPE is ignored.
        InstallFaultFilter(SilentExceptionFilter);
        // The stop signals ask for the orderly shutdown below (InstallStopSignalsFirst).
        Libcurl_Global_Init();
        SetRequestCancelCheck(MainThreadMustLeave);
        // Its store calls, too, give up waiting for another program's lock when it must leave.
        SetStoreWaitCheck(MainThreadMustLeave);

        // 2. Presence: the heartbeat block with the current time.
        CreateSharedMemory(kHeartbeatBlockName, 256);
        WriteSharedMemory(kHeartbeatBlockName, std::to_string(CurrentTimeMs()));
        // 3. The crash-report mailbox, emptied unless it holds a complete request: the block
        //    outlives every process, and a request a client wrote while no agent ran is served.
        if (CreateSharedMemory(kDumpMailboxBlock, kDumpMailboxSize) == 0) {
            ClearMailboxUnlessComplete(kDumpMailboxBlock, kDumpMailboxSize);
        }

        // 4. The executable's folder.
        g_config.module_dir = GetModuleFolder();

        // 5. The dump folders, in the order a crash dump tries them: in $TMPDIR, in /tmp, in
        //    the executable's folder; each made (0700) now when missing. The crash handler
        //    refuses one that is not the agent's to use (OpenPrivateFolder).
        std::vector<std::wstring> dumpFolders;
        for (const std::string& folder : DumpFolderCandidates(std::getenv("TMPDIR"), g_config.module_dir)) {
            CloseFileDescriptor(OpenPrivateFolder(folder.c_str()));
            dumpFolders.push_back(Utf8ToWide(folder));
        }

        // 6. The configuration text.
        std::string configText;
        if (argc > 1) {
            std::cout << "parse config from sdk" << std::endl;
            configText = ConfigTextFromArgument(argv[1]);
        } else {
            configText = ReadTextFile("config.json");
        }

        // 7. Parse and apply; members read before a syntax error still count.
        Json::Value configRoot = ParseConfigText(configText);
        try {
            LoadConfig(configRoot);
        } catch (const std::exception&) {
            std::cerr << "configuration rejected: its top level is neither null nor a JSON object" << std::endl;
            return LeaveMain(0);
        }

        // The machine record goes out under the configured application id.
        g_statisticCenter->SetSystemAppId(g_config.appid);

        // 8. Logging.
        Log4CHelper::getInstance();
        SendProtobufLogToFileLog();
        // 9. Machine facts and the device id.
        CollectMachineInfo();

        // 10. Control settings and the server time.
        if (g_config.local_model) {
            g_strategyCenter.LoadLocalControl(ReadTextFile(g_config.local_config.c_str()));
        } else {
            g_strategyCenter.UpdateControl(false);
        }

        // 11. Sentry reporting of the agent's own log events.
        Log4CHelper::initSentry(g_strategyCenter.GetSentryLogAddr());

        // 12. Crash reports of the agent itself: the context the dump callback uploads with, and
        // the crash handler on the dump folder. The context lives as long as the process: the
        // crash handler may use it until the very end.
        if (g_strategyCenter.GetDumpIsOpen()) {
            g_dumpContext = CreateDumpContext(g_strategyCenter.GetSentryKey(), g_strategyCenter.GetSentryAddr(),
                                              g_config.sdk_version, g_machineInfo.device_id);
            InstallCrashHandler(dumpFolders, g_dumpContext);
        }
        // 13. Wi-Fi notifications; a machine without Wi-Fi goes on without them.
        WifiHelper::init();

        // 14. The local store.
        const std::string dbPath = g_config.memory_db.empty() ? std::string("logdb") : g_config.memory_db;
        // Opening also creates the tables.
        if (OpenLocalStore(dbPath) != 0) Log4CHelper::error("open db error");

        // 15. The upload pool, one worker.
        CreateUploadPool();
        run.uploadPoolCreated = true;

        // 16. CPU load for the comm-stat records, only when they are collected. The sampler
        //     thread runs only when its first collection succeeds.
        if (g_strategyCenter.IsCollect(kTypeCommStat)) {
            const int32_t status = OpenCpuQuery();
            if (status != 0) Log4CHelper::error("PdhOpenQuery failed with status " + std::to_string(status));
            AddCpuCounters();
            StartCpuSampler();
        }

        // 17. The listener on its own thread.
        ZmqTimings listenerTimings;
        if (kHeartbeatTickTurns > 0) listenerTimings.turnsPerTick = kHeartbeatTickTurns;
        ZmqListener& listener = run.listener.emplace(static_cast<uint16_t>(g_config.zmq_port), listenerTimings);
        listener.on_event = ZmqHandler::OnEvent;
        listener.on_message = ZmqHandler::OnMessage;
        listener.on_tick = ZmqHandler::Heartbeat;
        // A stop asked before the bind: no client is sent to an agent that is leaving.
        listener.may_publish = [] { return StopRequestCount() == 0; };
        listener.context = zmq_ctx_new();
        listener.start();

        // 18. The address-change monitor on its own thread.
        StartNetChangeMonitor();

        // 19. The timers.
        run.timers = new TimerQueue(LogTimerError);
        run.statisticTimer = run.timers->CreateTimer(OnStatisticTimer, 0, 60000);
        if (g_strategyCenter.IsCollect(kTypeCommStat)) {
            run.commStatTimer = run.timers->CreateTimer(OnCommStatTimer, 5000, g_strategyCenter.GetFrequencyMs());
        }
        run.healthTimer = run.timers->CreateTimer([] { OnHealthTimer(); }, 0, 5000);
        run.sendWindowTimer = run.timers->CreateTimer(OnSendWindowTimer, 0, 60000);
        run.controlTimer = run.timers->CreateTimer(OnControlTimer, ControlPullFirstDueMs(), 86400000);

        // 20. The one handler of client crash requests (never freed: queued jobs hold it).
        static DumpHandler* const dumpHandler = new DumpHandler();

        // 21. Clients get about six seconds to connect before the first client-count test. A
        //     stop request ends the pause, and the loop, at once.
        WaitForStopRequest(kStartupPauseMs);

        // The re-upload run and the control retry give way to a stop between their requests
        // and in the middle of one (MainThreadMustLeave), so a stop is noticed within about a
        // second wherever a turn is.
        g_loopRunning = true;
        int turn = 0;
        while (g_collecting) {
            if (WaitForStopRequest(1000) > 0) {
                run.NoteStopRequests();
                g_collecting = false;
                Log4CHelper::info("#################### stop signal " + std::to_string(LastStopSignal()) +
                                  " exiting ! ##################");
                break;
            }
            ServeDumpMailbox(dumpHandler);
            if (g_clientCount < 1) {
                g_collecting = false;
                Log4CHelper::info("#################### no client connect exiting ! ##################");
            }
            if (++turn >= kRedoLogTurns) {
                ProcessRedoLog();
                turn = 0;
            }
            if (!g_controlLoaded && !RequestCancelled()) g_strategyCenter.UpdateControl(true);
        }

        // The agent is leaving: it stops advertising itself before it finishes its last
        // reports. A client that wrote its crash request and left at once ended the loop before
        // the request was read: serve it now, and let the dump worker finish (each job bounded
        // by the upload time-out) before the process ends under it; after a stop request no
        // longer than the stop's drain time.
        run.StopAdvertising();
        ServeDumpMailbox(dumpHandler);
        if (!FinishDumpJobs(g_dumpThreadPool, kCrashUploadTimeoutSeconds, [&run] { return run.MustHurry(); })) {
            // The requests still queued are not started any more; LeaveMain names them.
            AbandonCrashRequests();
        }

        run.Shutdown();
    } catch (const std::exception& e) {
        LOG4CHELPER_REPORT(e.what());
        // Stop what was started, so no thread runs on over globals destroyed at exit.
        run.Shutdown();
    }
    return LeaveMain(0);
}
