#include "trevassel/zmqhandler.h"

#include <chrono>
#include <vector>

#include "baselib/log/log4chelper.h"
#include "trevassel/agentstate.h"
#include "trevassel/logrecord.h"
#include "trevassel/logtypes.h"
#include "trevassel/sharedmemory.h"
#include "trevassel/statisticcenter.h"
#include "trevassel/strategycenter.h"
#include "trevassel/textutil.h"
#include "trevassel/uploadtask.h"

const char* const kHeartbeatBlock = "sarvetic.vant.drusk.zmq.heartbeat";

std::unordered_map<std::string, std::string> g_appLogConfigs;
std::mutex g_appLogConfigsMutex;

ZmqHandler::PostLogFn ZmqHandler::s_postLog = &PostLog;

namespace {

const uint16_t kEventAccepted = 32;
const uint16_t kEventDisconnected = 512;

std::shared_ptr<Log> MakeParsed(Log* record, const std::vector<std::string>& fields) {
    std::shared_ptr<Log> holder(record);
    holder->Parse(fields);
    return holder;
}

}  // namespace

bool GetAppLogConfig(const std::string& appName, std::string* config) {
    std::lock_guard<std::mutex> lock(g_appLogConfigsMutex);
    auto found = g_appLogConfigs.find(appName);
    if (found == g_appLogConfigs.end()) {
        return false;
    }
    *config = found->second;
    return true;
}

void ZmqHandler::OnMessage(char* data, int& length) {
    if (data == nullptr || length <= 0) {
        return;
    }
    ProcessMessage(std::string(data, static_cast<size_t>(length)));
}

void ZmqHandler::ProcessMessage(const std::string& message) {
    const std::vector<std::string> fields = SplitString(message, kFieldSeparator);
    const size_t count = fields.size();
    if (count < 3 || !g_collecting.load()) {
        return;
    }
    // 64-bit, so a count field at the int limit cannot overflow the comparison.
    const int64_t declared = ParseIntSaturating(fields[count - 1]);
    if (declared + 1 != static_cast<int64_t>(count)) {
        Log4CHelper::error("msg  parse error !!");
        return;
    }
    const std::string& code = fields[0];
    if (!g_strategyCenter.IsCollect(code)) {
        return;
    }

    std::shared_ptr<Log> record;
    if (code == kCodeBase) {
        record = MakeParsed(new vantrel::BaseLog(fields[1], kTypeBase), fields);
    } else if (code == kCodeEssential) {
        record = MakeParsed(new vantrel::GeneralLog(fields[1], kTypeEssential), fields);
    } else if (code == kCodeErr) {
        record = MakeParsed(new vantrel::GeneralLog(fields[1], kTypeErr), fields);
    } else if (code == kCodeCrash) {
        record = MakeParsed(new vantrel::GeneralLog(fields[1], kTypeCrash), fields);
    } else if (code == kCodeSdelay) {
        if (count >= 12) {
            if (ParseIntSaturating(fields[9]) >= g_strategyCenter.GetDelay()) {
                record = MakeParsed(new vantrel::GeneralLog(fields[1], kTypeSdelay), fields);
            }
            g_statisticCenter->AddDelay(fields);
        }
    } else if (code == kCodeSloss) {
        if (count >= 12) {
            // NaN compares false, so a value that is not a number never passes.
            if (FieldToDouble(fields[9]) >= static_cast<double>(g_strategyCenter.GetLoss())) {
                record = MakeParsed(new vantrel::GeneralLog(fields[1], kTypeSloss), fields);
            }
            g_statisticCenter->AddLoss(fields);
        }
    } else if (code == kCodeDelay || code == kCodeLoss) {
        // Accepted and ignored.
    } else if (code == kCodePerformanceStat) {
        if (count >= 8) {
            g_statisticCenter->AddPerformance(fields);
        }
    } else if (code == kCodeConfig) {
        if (count >= 6) {
            std::lock_guard<std::mutex> lock(g_appLogConfigsMutex);
            g_appLogConfigs[fields[3]] = fields[5];
        }
    }

    if (record && s_postLog != nullptr) {
        s_postLog(std::move(record));
    }
}

std::string ZmqHandler::EventName(uint16_t event) {
    switch (event) {
        case 1:
            return "ZMQ_EVENT_CONNECTED";
        case 2:
            return "ZMQ_EVENT_CONNECT_DELAYED";
        case 4:
            return "ZMQ_EVENT_CONNECT_RETRIED";
        case 8:
            return "ZMQ_EVENT_LISTENING";
        case 16:
            return "ZMQ_EVENT_BIND_FAILED";
        case 32:
            return "ZMQ_EVENT_ACCEPTED";
        case 64:
            return "ZMQ_EVENT_ACCEPT_FAILED";
        case 128:
            return "ZMQ_EVENT_CLOSED";
        case 256:
            return "ZMQ_EVENT_CLOSE_FAILED";
        case 512:
            return "ZMQ_EVENT_DISCONNECTED";
        case 1024:
            return "ZMQ_EVENT_MONITOR_STOPPED";
        default:
            return "ZMQ_EVENT_" + std::to_string(event);
    }
}

void ZmqHandler::OnEvent(uint16_t event) {
    Log4CHelper::info("state code :[ " + std::to_string(event) + " ] info:  " + EventName(event));
    if (event == kEventAccepted) {
        g_clientCount.fetch_add(1);
    } else if (event == kEventDisconnected) {
        int current = g_clientCount.load();
        while (current > 0 && !g_clientCount.compare_exchange_weak(current, current - 1)) {
        }
    }
}

void ZmqHandler::Heartbeat() {
    LOG4CHELPER_FILE_LOG(DEBUG, "heart_beat");
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const int64_t millis = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
    WriteSharedMemory(kHeartbeatBlock, std::to_string(millis));
}
