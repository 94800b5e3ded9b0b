// The agent's entry point: start-up, the one-second loop and the shutdown order.
#include <chrono>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <json/json.h>
#include <zmq.h>

#include "baselib/log/log4chelper.h"
#include "baselib/zmq/zmqlistener.h"
#include "platform/faultfilter.h"
#include "platform/paths.h"
#include "platform/timerqueue.h"
#include "trevassel/agentconfig.h"
#include "trevassel/agentmain.h"
#include "trevassel/agentstate.h"
#include "trevassel/httptools/libcurl_http.h"
#include "trevassel/localstore.h"
#include "trevassel/logtypes.h"
#include "trevassel/machineinfo.h"
#include "trevassel/redolog.h"
#include "trevassel/sharedmemory.h"
#include "trevassel/strategycenter.h"
#include "trevassel/threadpool.h"
#include "trevassel/uploadtask.h"
#include "trevassel/zmqhandler.h"

namespace {

const char* const kHeartbeatBlockName = "sarvetic.vant.drusk.zmq.heartbeat";
const char* const kDumpMailboxBlock = "sarvetic.vant.drusk.dump.content";

// The pause before the first client-count test, and the loop turns between re-upload runs.
// Only a test-only build of this file (tests/CMakeLists.txt) sets them shorter.
#ifndef TRV_STARTUP_PAUSE_MS
#define TRV_STARTUP_PAUSE_MS 5000
#endif
#ifndef TRV_REDO_LOG_TURNS
#define TRV_REDO_LOG_TURNS 20
#endif
constexpr int kStartupPauseMs = TRV_STARTUP_PAUSE_MS;
constexpr int kRedoLogTurns = TRV_REDO_LOG_TURNS;

// The daily control re-pull: applies a new answer but never touches the server time offset.
void OnControlTimer() { g_strategyCenter.RefreshControl(); }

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

    void Shutdown() {
        // Nothing posts records once the loop has ended: the dispatcher drops messages while
        // g_collecting is clear. The health timer keeps running until the upload queue has
        // drained, so a hung log service trips the breaker and the rest is stored instead of
        // each job waiting out its time-out.
        if (uploadPoolCreated) DrainUploadPool();
        if (timers != nullptr) {
            for (TimerQueue::TimerId id : {statisticTimer, commStatTimer, healthTimer, sendWindowTimer, controlTimer}) {
                if (id != 0) timers->DeleteTimer(id);
            }
            delete timers;
            timers = nullptr;
        }
        if (uploadPoolCreated) {
            DestroyUploadPool();
            uploadPoolCreated = false;
        }
        CloseLocalStore();
        if (listener) listener->stop();
    }
};

void LogTimerError(const std::string& text) { Log4CHelper::error(text); }

// Serves one turn's crash-report mailbox: the request is logged, the block cleared, and one
// job queued for it (also when it does not parse).
void ServeDumpMailbox() {
    std::string request;
    if (ReadSharedMemory(kDumpMailboxBlock, &request) != 0 || request.empty()) return;
    Log4CHelper::error(request);
    WriteSharedMemory(kDumpMailboxBlock, "");
    Json::Value value;
    Json::Reader reader;
    if (!reader.parse(request, value)) {
        std::cout << "dump json :" << value.toStyledString() << " error " << std::endl;
    }
    // Client crash reports are not served by this build: the request is logged and cleared.
}

}  // namespace

int main(int argc, char** argv) {
    AgentRun run;
    try {
        // 1. No pop-ups: a fatal fault ends the process silently; SIGPIPE is ignored.
        InstallFaultFilter(nullptr);
        Libcurl_Global_Init();

        // 2. Presence: the heartbeat block with the current time.
        CreateSharedMemory(kHeartbeatBlockName, 256);
        WriteSharedMemory(kHeartbeatBlockName, std::to_string(CurrentTimeMs()));
        // 3. An empty crash-report mailbox.
        if (CreateSharedMemory(kDumpMailboxBlock, 10240) == 0) WriteSharedMemory(kDumpMailboxBlock, "");

        // 4. The executable's folder.
        g_config.module_dir = GetModuleFolder();

        // 5. The dump folder in the user's temp folder, else in the executable's folder.
        std::string tempFolder = GetTempFolder();
        std::string dumpFolder = tempFolder.empty() ? std::string() : tempFolder + "vant_col_temp/";
        if (dumpFolder.empty() || !EnsurePrivateFolder(dumpFolder)) {
            dumpFolder = g_config.module_dir + "vant_col_temp/";
            EnsurePrivateFolder(dumpFolder);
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
        Json::Value configRoot;
        if (!configText.empty()) {
            Json::Reader reader;
            if (!reader.parse(configText, configRoot)) {
                std::cout << "parse config :" << configText << " error " << std::endl;
            }
        }
        try {
            LoadConfig(configRoot);
        } catch (const std::exception&) {
            std::cerr << "configuration rejected: its top level is neither null nor a JSON object" << std::endl;
            return 0;
        }

        // 8. Logging.
        Log4CHelper::getInstance();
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

        // 12. Crash reports of the agent itself are not written by this build (dump folder
        //     prepared above for them).
        // 13. Wi-Fi notifications are not collected by this build.

        // 14. The local store.
        const std::string dbPath = g_config.memory_db.empty() ? std::string("logdb") : g_config.memory_db;
        // Opening also creates the tables.
        if (OpenLocalStore(dbPath) != 0) Log4CHelper::error("open db error");

        // 15. The upload pool, one worker.
        CreateUploadPool();
        run.uploadPoolCreated = true;

        // 16. CPU load for the comm-stat records is not sampled by this build.

        // 17. The listener on its own thread.
        ZmqListener& listener = run.listener.emplace(static_cast<uint16_t>(g_config.zmq_port));
        listener.on_event = ZmqHandler::OnEvent;
        listener.on_message = ZmqHandler::OnMessage;
        listener.on_tick = ZmqHandler::Heartbeat;
        listener.context = zmq_ctx_new();
        listener.start();

        // 18. The address-change monitor is not run by this build.

        // 19. The timers.
        run.timers = new TimerQueue(LogTimerError);
        // Statistics flush (every 60 s) and comm-stat sampling are not part of this build.
        run.healthTimer = run.timers->CreateTimer([] { OnHealthTimer(); }, 0, 5000);
        run.sendWindowTimer = run.timers->CreateTimer(OnSendWindowTimer, 0, 60000);
        run.controlTimer = run.timers->CreateTimer(OnControlTimer, ControlPullFirstDueMs(), 86400000);

        // 21. Clients get about six seconds to connect before the first client-count test.
        std::this_thread::sleep_for(std::chrono::milliseconds(kStartupPauseMs));

        int turn = 0;
        while (g_collecting) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            ServeDumpMailbox();
            if (g_clientCount < 1) {
                g_collecting = false;
                Log4CHelper::info("#################### no client connect exiting ! ##################");
            }
            if (++turn >= kRedoLogTurns) {
                ProcessRedoLog();
                turn = 0;
            }
            if (!g_controlLoaded) g_strategyCenter.UpdateControl(true);
        }

        run.Shutdown();
    } catch (const std::exception& e) {
        LOG4CHELPER_REPORT(e.what());
        // Stop what was started, so no thread runs on over globals destroyed at exit.
        run.Shutdown();
    }
    return 0;
}
