// A sample client program: finds the agent's listener address (shared memory, or given on the
// command line), PUSHes well-formed messages of the chosen type codes at a chosen rate, and
// stays connected for a while so the agent keeps running. Used by the demo and the load driver.
//
//   sample_client [--address tcp://127.0.0.1:PORT] [--codes 2,3,5] [--count N] [--rate PER_SEC]
//                 [--stay SECONDS] [--app APPID] [--log-dir DIR]
//                 [--crash-dump FILE --crash-url URL [--crash-key KEY]]
//
// --count is the number of messages in all (spread round-robin over the codes, default 10);
// --rate 0 sends as fast as possible (default 0); --stay keeps the connection open that many
// seconds after the last message (default 0). Prints one summary line to standard output.
// --log-dir first sends the application's log settings (code "100": the newest files named
// APPID* in DIR, last 20 lines). --crash-dump then plays a client that crashed: after its
// messages it writes a crash-report request for FILE, to be posted to URL, into the agent's
// dump mailbox, and leaves (with --stay, after that many seconds).
#include <zmq.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <json/json.h>

#include "baselib/zmq/zmqlistener.h"
#include "trevassel/logtypes.h"
#include "trevassel/sharedmemory.h"
#include "trevassel/textutil.h"

namespace {

struct Options {
    std::string address;
    std::vector<std::string> codes{"2"};
    long long count = 10;
    double rate = 0;
    double stay = 0;
    std::string app = "sampleApp";
    std::string logDir;
    std::string crashDump;
    std::string crashUrl;
    std::string crashKey;
};

const char* const kDumpMailboxBlock = "sarvetic.vant.drusk.dump.content";
constexpr uint32_t kDumpMailboxBlockSize = 10240;

void Usage() {
    std::cerr << "usage: sample_client [--address tcp://127.0.0.1:PORT] [--codes 2,3,5] [--count N]"
                 " [--rate PER_SEC] [--stay SECONDS] [--app APPID] [--log-dir DIR]"
                 " [--crash-dump FILE --crash-url URL [--crash-key KEY]]\n";
}

bool ParseNumber(const std::string& text, double* out) {
    try {
        size_t used = 0;
        const double value = std::stod(text, &used);
        if (used != text.size() || value < 0) {
            return false;
        }
        *out = value;
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool ParseOptions(int argc, char** argv, Options* options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) {
            std::cerr << "missing value for " << arg << "\n";
            return false;
        }
        const std::string value = argv[++i];
        double number = 0;
        if (arg == "--address") {
            options->address = value;
        } else if (arg == "--codes") {
            options->codes = SplitString(value, ",");
            if (options->codes.empty()) {
                std::cerr << "no codes given\n";
                return false;
            }
        } else if (arg == "--count" && ParseNumber(value, &number)) {
            options->count = static_cast<long long>(number);
        } else if (arg == "--rate" && ParseNumber(value, &number)) {
            options->rate = number;
        } else if (arg == "--stay" && ParseNumber(value, &number)) {
            options->stay = number;
        } else if (arg == "--app" && !value.empty()) {
            options->app = value;
        } else if (arg == "--log-dir" && !value.empty()) {
            options->logDir = value;
        } else if (arg == "--crash-dump" && !value.empty()) {
            options->crashDump = value;
        } else if (arg == "--crash-url" && !value.empty()) {
            options->crashUrl = value;
        } else if (arg == "--crash-key") {
            options->crashKey = value;
        } else {
            std::cerr << "bad option " << arg << " " << value << "\n";
            return false;
        }
    }
    if (!options->crashDump.empty() && options->crashUrl.empty()) {
        std::cerr << "--crash-dump needs --crash-url\n";
        return false;
    }
    return true;
}

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Fields joined by the separator, then the count of fields before it.
std::string JoinFields(const std::vector<std::string>& fields) {
    std::string text;
    for (const std::string& field : fields) {
        text += field;
        text += kFieldSeparator;
    }
    text += std::to_string(fields.size());
    return text;
}

// One well-formed message of `code`: the fields, then the count of fields before it.
std::string BuildMessage(const std::string& code, const std::string& app, long long seq) {
    const std::string n = std::to_string(seq);
    const std::string time = std::to_string(NowMs());
    std::vector<std::string> fields;
    if (code == kCodeSdelay || code == kCodeSloss) {
        const std::string value = code == kCodeSdelay ? std::to_string(300 + (seq % 5) * 100) : std::to_string(seq % 20);
        fields = {code, app, "session_id", "session" + std::to_string(seq % 3), "rdevice_id", "remote1", "protocol_type",
                  "udp", code == kCodeSdelay ? "delay" : "loss", value, "package_size", "1200", "device_type", "pc",
                  "seq", n, "spare", time};
    } else if (code == kCodePerformanceStat) {
        fields = {code, app, "session_id", "session1", "method_name", "login", "time", std::to_string(20 + seq % 50),
                  "device_type", "pc", "seq", n, "spare", time};
    } else if (code == kCodeConfig) {
        fields = {code, app, "appname", app, "config", R"([{"filePrefix":"sample","path":"/tmp","rowNum":50}])"};
    } else {
        fields = {code, app, "level", "info", "seq", n, "spare", time};
    }
    return JoinFields(fields);
}

// The code "100" message with the application's log settings.
std::string LogSettingsMessage(const Options& options) {
    Json::Value element(Json::objectValue);
    element["filePrefix"] = options.app;
    element["path"] = options.logDir;
    element["rowNum"] = 20;
    Json::Value settings(Json::arrayValue);
    settings.append(element);
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    return JoinFields({kCodeConfig, options.app, "appname", options.app, "config", Json::writeString(writer, settings)});
}

// The request a crashed client leaves in the dump mailbox.
std::string CrashRequest(const Options& options) {
    Json::Value request(Json::objectValue);
    request["appname"] = options.app;
    request["time"] = std::to_string(NowMs());
    request["type"] = "EXE";
    request["filepath"] = options.crashDump;
    request["params"]["sentry[release]"] = "1.0.0";
    request["params"]["sentry[tags][source]"] = "sample_client";
    request["sentrykey"] = options.crashKey;
    request["sentryurl"] = options.crashUrl;
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    return Json::writeString(writer, request);
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!ParseOptions(argc, argv, &options)) {
        Usage();
        return 2;
    }
    if (options.address.empty()) {
        if (CreateSharedMemory(kPullAddressBlock, kPullAddressBlockSize) != 0 ||
            ReadSharedMemory(kPullAddressBlock, &options.address) != 0 || options.address.empty()) {
            std::cerr << "no listener address in shared memory block " << kPullAddressBlock << "\n";
            return 1;
        }
    }

    void* context = zmq_ctx_new();
    void* push = zmq_socket(context, ZMQ_PUSH);
    int linger = 10000;  // let queued messages reach the agent before the socket goes
    zmq_setsockopt(push, ZMQ_LINGER, &linger, sizeof(linger));
    if (zmq_connect(push, options.address.c_str()) != 0) {
        std::cerr << "connect " << options.address << " failed: " << zmq_strerror(zmq_errno()) << "\n";
        zmq_close(push);
        zmq_ctx_term(context);
        return 1;
    }

    if (!options.logDir.empty()) {
        const std::string settings = LogSettingsMessage(options);
        if (zmq_send(push, settings.data(), settings.size(), 0) < 0) {
            std::cerr << "send failed: " << zmq_strerror(zmq_errno()) << "\n";
        }
    }

    const auto start = std::chrono::steady_clock::now();
    long long sent = 0;
    for (long long i = 0; i < options.count; ++i) {
        if (options.rate > 0) {
            const auto due = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                         std::chrono::duration<double>(static_cast<double>(i) / options.rate));
            std::this_thread::sleep_until(due);
        }
        const std::string& code = options.codes[static_cast<size_t>(i) % options.codes.size()];
        const std::string message = BuildMessage(code, options.app, i);
        if (zmq_send(push, message.data(), message.size(), 0) < 0) {
            std::cerr << "send failed: " << zmq_strerror(zmq_errno()) << "\n";
            break;
        }
        ++sent;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("sample_client: sent %lld messages to %s in %.3f s\n", sent, options.address.c_str(), seconds);
    std::fflush(stdout);

    bool requested = true;
    if (!options.crashDump.empty()) {
        const std::string request = CrashRequest(options);
        requested = CreateSharedMemory(kDumpMailboxBlock, kDumpMailboxBlockSize) == 0 &&
                    WriteSharedMemory(kDumpMailboxBlock, request) == 0;
        if (requested) {
            std::printf("sample_client: crash request for %s written to %s\n", options.crashDump.c_str(),
                        kDumpMailboxBlock);
        } else {
            std::fprintf(stderr, "sample_client: the crash request could not be written to %s\n", kDumpMailboxBlock);
        }
        std::fflush(stdout);
    }

    if (options.stay > 0) {
        std::this_thread::sleep_for(std::chrono::duration<double>(options.stay));
    }
    zmq_close(push);
    zmq_ctx_term(context);
    return sent == options.count && requested ? 0 : 1;
}
