// A client's crash request as it arrives in the mailbox, through the parse and the whole
// request (work folder, dump move, tails, zip, upload) in the sandbox. Paths that would leave the
// sandbox are pointed back into it and every upload goes to a local port that refuses, so a run
// never touches the machine's files or the network; a file outside the work folder that the
// request names through a link must come out unchanged.
#include <filesystem>
#include <fstream>
#include <string>

#include <json/json.h>

#include "fuzzsupport.h"
#include "trevassel/crash/dumphandler.h"
#include "trevassel/httptools/libcurl_http.h"
#include "trevassel/zmqhandler.h"

namespace {

namespace fs = std::filesystem;

const char* const kRefusingAddress = "http://127.0.0.1:1/api/1/minidump/";

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Keeps "filepath" inside the sandbox's client folder, with the name the input gave it.
void Confine(Json::Value& request) {
    const std::string client = fuzzsupport::Sandbox() + "client/";
    Json::Value& filepath = request["filepath"];
    if (filepath.isString()) {
        const std::string path = filepath.asString();
        if (path.compare(0, client.size(), client) != 0 || path.find("..") != std::string::npos) {
            const size_t slash = path.rfind('/');
            filepath = client + (slash == std::string::npos ? path : path.substr(slash + 1));
        }
    }
    Json::Value& url = request["sentryurl"];
    if (url.isString() && url.asString().rfind("http", 0) == 0) url = kRefusingAddress;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const std::string& sandbox = fuzzsupport::Sandbox();
    Libcurl_Global_Init();
    fs::create_directories(sandbox + "agent");
    fs::create_directories(sandbox + "client");
    fs::create_directories(sandbox + "logs");
    fs::create_directories(sandbox + "outside");
    std::ofstream(sandbox + "logs/app_1.log") << "one\ntwo\n";
    std::ofstream(sandbox + "logs/app_2.log") << "three\r\n";
    std::ofstream(sandbox + "outside/victim") << "victim";
    fs::create_symlink(sandbox + "outside/victim", sandbox + "client/link.dmp");
    std::lock_guard<std::mutex> lock(g_appLogConfigsMutex);
    g_appLogConfigs["A"] = R"([{"filePrefix": "app_", "path": ")" + sandbox + R"(logs", "rowNum": 3}, 5])";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& sandbox = fuzzsupport::Sandbox();
    std::ofstream(sandbox + "client/x.dmp", std::ios::binary) << "MDMP dump";

    Json::Value request;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    const std::string text = fuzzsupport::AsString(data, size);
    std::string errors;
    if (!reader->parse(text.data(), text.data() + text.size(), &request, &errors)) request = Json::Value();
    if (request.isObject()) Confine(request);

    ServeCrashRequest(request, sandbox + "agent", 1);

    FUZZ_CHECK(ReadAll(sandbox + "outside/victim") == "victim");
    // The client's dump is never lost: where it left, a complete copy arrived.
    if (!fs::exists(sandbox + "client/x.dmp")) {
        bool found = false;
        std::error_code walk;
        for (fs::recursive_directory_iterator it(sandbox + "agent", walk), end; !walk && it != end; it.increment(walk)) {
            if (it->path().filename() == "x.dmp" && ReadAll(it->path().string()) == "MDMP dump") found = true;
        }
        FUZZ_CHECK(found);
    }
    std::error_code ec;
    fs::remove_all(sandbox + "agent/dump", ec);
    return 0;
}
