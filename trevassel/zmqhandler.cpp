#include "trevassel/zmqhandler.h"

#include <chrono>
#include <string_view>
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

// The listener thread's working lists, kept from one message to the next so that steady
// traffic splits and copies fields without allocating.
struct FieldBuffers {
    std::vector<std::string_view> views;
    std::vector<std::string> fields;
    bool inUse = false;
};

// Beyond these, a list is given back after the message rather than kept for the next.
const std::size_t kKeptFieldCount = 256;
const std::size_t kKeptFieldBytes = 1024;

// The fields as strings, for the record and statistics interfaces: copies of the views into
// the strings of the previous message (their storage is reused).
const std::vector<std::string>& Materialize(FieldBuffers& buffers) {
    buffers.fields.resize(buffers.views.size());
    for (std::size_t i = 0; i < buffers.views.size(); ++i) {
        buffers.fields[i].assign(buffers.views[i].data(), buffers.views[i].size());
    }
    return buffers.fields;
}

// Marks the buffers free again and drops what an unusually large message left in them.
struct FieldBuffersRelease {
    FieldBuffers& buffers;
    ~FieldBuffersRelease() {
        buffers.inUse = false;
        if (buffers.views.capacity() > kKeptFieldCount) std::vector<std::string_view>().swap(buffers.views);
        if (buffers.fields.size() > kKeptFieldCount) {
            std::vector<std::string>().swap(buffers.fields);
            return;
        }
        for (std::string& field : buffers.fields) {
            if (field.capacity() > kKeptFieldBytes) std::string().swap(field);
        }
    }
};

void Dispatch(std::string_view message, FieldBuffers& buffers) {
    std::vector<std::string_view>& views = buffers.views;
    SplitFields(message, kFieldSeparator, &views);
    const size_t count = views.size();
    if (count < 3 || !g_collecting.load()) {
        return;
    }
    // 64-bit, so a count field at the int limit cannot overflow the comparison.
    const int64_t declared = ParseIntSaturating(views[count - 1]);
    if (declared + 1 != static_cast<int64_t>(count)) {
        Log4CHelper::error("msg  parse error !!");
        return;
    }
    const std::string_view code = views[0];
    if (!g_strategyCenter.IsCollect(std::string(code))) {
        return;
    }

    std::shared_ptr<Log> record;
    if (code == kCodeBase) {
        const auto& fields = Materialize(buffers);
        record = MakeParsed(new vantrel::BaseLog(fields[1], kTypeBase), fields);
    } else if (code == kCodeEssential) {
        const auto& fields = Materialize(buffers);
        record = MakeParsed(new vantrel::GeneralLog(fields[1], kTypeEssential), fields);
    } else if (code == kCodeErr) {
        const auto& fields = Materialize(buffers);
        record = MakeParsed(new vantrel::GeneralLog(fields[1], kTypeErr), fields);
    } else if (code == kCodeCrash) {
        const auto& fields = Materialize(buffers);
        record = MakeParsed(new vantrel::GeneralLog(fields[1], kTypeCrash), fields);
    } else if (code == kCodeSdelay) {
        if (count >= 12) {
            if (ParseIntSaturating(views[9]) >= g_strategyCenter.GetDelay()) {
                const auto& fields = Materialize(buffers);
                record = MakeParsed(new vantrel::GeneralLog(fields[1], kTypeSdelay), fields);
            }
            g_statisticCenter->AddDelay(views);
        }
    } else if (code == kCodeSloss) {
        if (count >= 12) {
            // NaN compares false, so a value that is not a number never passes.
            if (FieldToDouble(views[9]) >= static_cast<double>(g_strategyCenter.GetLoss())) {
                const auto& fields = Materialize(buffers);
                record = MakeParsed(new vantrel::GeneralLog(fields[1], kTypeSloss), fields);
            }
            g_statisticCenter->AddLoss(views);
        }
    } else if (code == kCodeDelay || code == kCodeLoss) {
        // Accepted and ignored.
    } else if (code == kCodePerformanceStat) {
        if (count >= 8) {
            g_statisticCenter->AddPerformance(views);
        }
    } else if (code == kCodeConfig) {
        if (count >= 6) {
            std::string name(views[3]);
            std::string config(views[5]);
            std::lock_guard<std::mutex> lock(g_appLogConfigsMutex);
            g_appLogConfigs[std::move(name)] = std::move(config);
        }
    }

    if (record && ZmqHandler::s_postLog != nullptr) {
        ZmqHandler::s_postLog(std::move(record));
    }
}

// One message on the calling thread's buffers (fresh ones when a dispatch on this thread is
// already using them).
void DispatchOnThisThread(std::string_view message) {
    thread_local FieldBuffers buffers;
    if (buffers.inUse) {
        FieldBuffers nested;
        Dispatch(message, nested);
        return;
    }
    buffers.inUse = true;
    FieldBuffersRelease release{buffers};
    Dispatch(message, buffers);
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
    // Split straight from the listener's copy of the frame: no second copy of the message.
    DispatchOnThisThread(std::string_view(data, static_cast<size_t>(length)));
}

void ZmqHandler::ProcessMessage(const std::string& message) {
    DispatchOnThisThread(message);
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
