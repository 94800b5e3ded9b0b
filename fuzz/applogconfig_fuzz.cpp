// The per-application log settings a client sends with message code "100": an application name
// and a settings text (a JSON array of "filePrefix", "path", "rowNum" objects) inside an
// otherwise well-formed frame, through the dispatcher into the settings store, and read back the
// way the crash-report worker reads them. The text must come back exactly as sent. (The worker's
// own reading of the JSON is fuzzed by logsettings_fuzz.)
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "fuzzsupport.h"
#include "trevassel/agentstate.h"
#include "trevassel/logtypes.h"
#include "trevassel/zmqhandler.h"

namespace {

// A field cannot hold a separator byte or a NUL: the frame would be cut there.
std::string AsField(std::string text) {
    std::string out;
    for (char c : text) {
        if (c != '\0' && kFieldSeparator.find(c) == std::string::npos) out += c;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzsupport::Sandbox();
    g_collecting = true;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider provider(data, size);
    const std::string app = AsField(provider.ConsumeRandomLengthString(256));
    const std::string settings = AsField(provider.ConsumeRemainingBytesAsString());
    if (app.empty() || settings.empty()) return 0;

    // 100, app id, "name", <app>, "cfg", <settings>, time, count
    const std::string sep(1, kFieldSeparator[0]);
    const std::string frame = "100" + sep + "clientapp" + sep + "name" + sep + app + sep + "cfg" + sep + settings +
                              sep + "1700000000000" + sep + "7";
    ZmqHandler::ProcessMessage(frame);

    std::string stored;
    FUZZ_CHECK(GetAppLogConfig(app, &stored));
    FUZZ_CHECK(stored == settings);
    {
        std::lock_guard<std::mutex> lock(g_appLogConfigsMutex);
        g_appLogConfigs.clear();
    }
    return 0;
}
