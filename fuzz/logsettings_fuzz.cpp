// The per-application log settings (message code "100") as the crash-report worker reads them:
// the text is parsed and every element feeds CollectLogSource, then the tails are zipped. Folders
// outside the sandbox are pointed back into it (a run only ever reads the sandbox's logs). Every
// tail made must be a regular file named after the application, and the archive must exist.
#include <filesystem>
#include <fstream>
#include <string>

#include <json/json.h>

#include "fuzzsupport.h"
#include "trevassel/crash/dumphandler.h"
#include "trevassel/zmqhandler.h"

namespace {

namespace fs = std::filesystem;

// Relative folders stay (they resolve in the sandbox); others are the sandbox's log folder.
void Confine(Json::Value& settings) {
    if (!settings.isArray()) return;
    for (Json::Value& element : settings) {
        if (!element.isObject() || !element["path"].isString()) continue;
        const std::string path = element["path"].asString();
        if (path.empty() || path[0] == '/' || path.find("..") != std::string::npos) {
            element["path"] = fuzzsupport::Sandbox() + "logs";
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const std::string& sandbox = fuzzsupport::Sandbox();
    fs::create_directories(sandbox + "agent");
    fs::create_directories(sandbox + "logs/sub");
    std::ofstream(sandbox + "logs/app_1.log") << "one\ntwo\nthree\n";
    std::ofstream(sandbox + "logs/app_2.log") << "four\r\nfive";
    std::ofstream(sandbox + "logs/srv.log") << std::string(300, 'x') << "\n";
    std::ofstream(sandbox + "logs/sub/app_3.log") << "six\n";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& sandbox = fuzzsupport::Sandbox();
    std::string text = fuzzsupport::AsString(data, size);
    Json::Value settings;
    Json::Reader reader;
    bool parsed = false;
    try {
        parsed = reader.parse(text, settings);
    } catch (const std::exception&) {
    }
    if (parsed) {
        Confine(settings);
        text = Json::FastWriter().write(settings);
    }
    {
        std::lock_guard<std::mutex> lock(g_appLogConfigsMutex);
        g_appLogConfigs["fuzzApp"] = text;
    }

    Json::Value request(Json::objectValue);
    request["appname"] = "fuzzApp";
    request["time"] = "T";
    ServeCrashRequest(request, sandbox + "agent", 1);

    const std::string work = sandbox + "agent/dump/fuzzApp/T";
    FUZZ_CHECK(fs::is_regular_file(work + "/log.rar"));
    for (const auto& entry : fs::directory_iterator(work + "/log")) {
        FUZZ_CHECK(fs::is_regular_file(fs::symlink_status(entry.path())));
        FUZZ_CHECK(entry.path().filename().string().rfind("fuzzApp-", 0) == 0);
    }
    std::error_code ec;
    fs::remove_all(sandbox + "agent/dump", ec);
    return 0;
}
