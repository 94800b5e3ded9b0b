// One ZeroMQ frame as a client pushes it: through the listener's message callback into the
// dispatcher (split, count check, collect rule), the records it builds, the statistics it feeds
// and the per-application log settings (code "100"). Records are serialized the way the upload
// does and then dropped; every so often the statistics are collected as the 60 s flush does, so
// the run measures the code and not an ever-growing map.
#include <memory>
#include <vector>

#include "fuzzsupport.h"
#include "trevassel/agentstate.h"
#include "trevassel/logrecord.h"
#include "trevassel/statisticcenter.h"
#include "trevassel/strategycenter.h"
#include "trevassel/zmqhandler.h"

namespace {

size_t g_records = 0;

int SerializeAndDrop(std::shared_ptr<Log> record) {
    FUZZ_CHECK(record != nullptr);
    ++g_records;
    const std::string wire = record->SerializeToString();
    void* buffer = nullptr;
    int length = 0;
    const bool ok = record->SerializeToArray(&buffer, &length);
    if (ok) {
        FUZZ_CHECK(buffer != nullptr);
        FUZZ_CHECK(static_cast<size_t>(length) == wire.size());
    }
    delete[] static_cast<char*>(buffer);
    return 0;
}

void CollectStatistics() {
    std::vector<Stat*> stats;
    g_statisticCenter->Collect(stats);
    for (Stat* s : stats) delete s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzsupport::Sandbox();
    ZmqHandler::s_postLog = &SerializeAndDrop;
    g_collecting = true;
    // A few rules so the collect test has something to refuse ("8" and "x" are not collected)
    // and the thresholds are low enough that both statistic codes also make records.
    g_strategyCenter.ParseControl(
        R"({"delay":100,"loss":1.5,"rules":[{"logtype":"8","is_collect":0},{"logtype":"x","is_collect":0}]})");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static size_t runs = 0;
    // The listener hands over a writable copy with a NUL after the frame.
    std::vector<char> frame(data, data + size);
    frame.push_back('\0');
    int length = static_cast<int>(size);
    ZmqHandler::OnMessage(frame.data(), length);
    FUZZ_CHECK(length == static_cast<int>(size));
    if (++runs % 256 == 0) {
        CollectStatistics();
        std::lock_guard<std::mutex> lock(g_appLogConfigsMutex);
        g_appLogConfigs.clear();
    }
    return 0;
}
