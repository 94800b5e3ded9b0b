// A sample client program: finds the agent's listener address (shared memory, or given on the
// command line), PUSHes well-formed messages of the chosen type codes at a chosen rate, and
// stays connected for a while so the agent keeps running. Used by the demo and the load driver.
//
//   sample_client [--address tcp://127.0.0.1:PORT] [--codes 2,3,5] [--count N] [--rate PER_SEC]
//                 [--stay SECONDS] [--app APPID]
//
// --count is the number of messages in all (spread round-robin over the codes, default 10);
// --rate 0 sends as fast as possible (default 0); --stay keeps the connection open that many
// seconds after the last message (default 0). Prints one summary line to standard output.
#include <zmq.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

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
};

void Usage() {
    std::cerr << "usage: sample_client [--address tcp://127.0.0.1:PORT] [--codes 2,3,5] [--count N]"
                 " [--rate PER_SEC] [--stay SECONDS] [--app APPID]\n";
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
        } else {
            std::cerr << "bad option " << arg << " " << value << "\n";
            return false;
        }
    }
    return true;
}

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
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
    std::string text;
    for (const std::string& field : fields) {
        text += field;
        text += kFieldSeparator;
    }
    text += std::to_string(fields.size());
    return text;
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

    if (options.stay > 0) {
        std::this_thread::sleep_for(std::chrono::duration<double>(options.stay));
    }
    zmq_close(push);
    zmq_ctx_term(context);
    return sent == options.count ? 0 : 1;
}
