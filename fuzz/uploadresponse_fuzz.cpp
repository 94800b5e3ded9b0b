// The log service's answer to an upload: a stand-in service on loopback answers each request
// with a status and a body chosen by the input, and the real upload request (libcurl client,
// response buffer, UpLogResponse parse and the success rule) reads it. The rule is checked
// against an independent reading of the same answer: success is HTTP 200 with a complete
// UpLogResponse whose retCode is "000000", and nothing else.
#include <mutex>
#include <string>
#include <thread>

#include <httplib.h>

#include "DataModel.pb.h"
#include "fuzzsupport.h"
#include "trevassel/strategycenter.h"
#include "trevassel/uploadtask.h"

namespace {

httplib::Server* g_server = nullptr;
std::mutex g_answerMutex;
int g_status = 200;
std::string g_body;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzsupport::Sandbox();
    g_server = new httplib::Server();  // lives as long as the process
    g_server->set_tcp_nodelay(true);
    g_server->Post("/do", [](const httplib::Request&, httplib::Response& res) {
        std::lock_guard<std::mutex> lock(g_answerMutex);
        res.status = g_status;
        res.set_content(g_body, "application/protobuf");
    });
    const int port = g_server->bind_to_any_port("127.0.0.1");
    if (port <= 0) {
        std::perror("stand-in log service");
        std::abort();
    }
    std::thread([] { g_server->listen_after_bind(); }).detach();
    while (!g_server->is_running()) std::this_thread::yield();
    g_strategyCenter.ParseControl("{\"addrs\":{\"log_addr\":\"http://127.0.0.1:" + std::to_string(port) +
                                  "/do?c=1002&v=3.1\"}}");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // First byte: the status (mostly 200, sometimes another code the service might send).
    static const int kStatuses[] = {200, 200, 200, 200, 200, 200, 204, 500};
    const int status = size > 0 ? kStatuses[data[0] % 8] : 200;
    const std::string body = size > 0 ? fuzzsupport::AsString(data + 1, size - 1) : std::string();
    {
        std::lock_guard<std::mutex> lock(g_answerMutex);
        g_status = status;
        g_body = body;
    }

    static const std::string request = [] {
        DataModel::UpLogRequest r;
        r.mutable_base()->set_appid("fuzz");
        r.mutable_base()->set_logtype("sarvetic_essential_log");
        return r.SerializeAsString();
    }();
    const UploadAttempt attempt = PostUpLogRequest(request.data(), static_cast<int>(request.size()), 5);

    FUZZ_CHECK(attempt.failure == UploadAttempt::Failure::None);
    FUZZ_CHECK(attempt.status == status);
    DataModel::UpLogResponse expected;
    const bool accept = status == 200 && expected.ParseFromString(body) && expected.base().retcode() == "000000";
    FUZZ_CHECK(attempt.accepted == accept);
    return 0;
}
