// Stand-in log/control/time/Sentry service for end-to-end tests, benchmarks and the demo.
//
//   standin_service [--port N] [--admin-port N] [--control FILE] [--record-dir DIR] [--mode NAME]
//                   [--time-offset-ms N]
//
// --time-offset-ms: GET /time answers the local clock plus N milliseconds (N may be negative).
// Prints "port <service> admin <admin>" on the first line of standard output once both
// listen (ports 0 or absent: ephemeral). The admin server, also on 127.0.0.1, switches the
// failure modes while the service runs (the service port may be closed for "refuse"):
//   POST /admin/mode?set=ok|refuse|500|404|garbage|empty|retcode|noretcode|slow|hang[&delay_ms=N]
//   POST /admin/reject?marker=TEXT   uploads whose body holds TEXT get 500 (empty: off)
//   POST /admin/control      body = the new control answer
//   GET  /admin/received     {"requests":N,"accepted":M,"control_requests":C,
//                             "uploads":[{"accepted":b,"content_type":t,"body_hex":h}]}
//   GET  /admin/sentry       {"events":[...event bodies...]}
//   GET  /admin/minidumps    {"posts":[{"target":t,"sentry_key":k,"status":s,
//                             "parts":[{"name":n,"filename":f,"content_type":c,"content_hex":h}]}],
//                             "held":H}   (H: posts received and not answered yet)
//   POST /admin/minidump?status=N[&delay_ms=N]   how the crash-report endpoint answers (an
//                             answer without delay_ms also releases the posts held by a delay)
//   POST /admin/clear        forgets what was received
//   POST /admin/quit         ends the program
// An admin POST needs no body (`curl -X POST URL` is enough) and is answered at once.
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "standinservice.h"

namespace {

std::string Hex(const std::string& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}

bool ParsePort(const char* text, int* port) {
    char* end = nullptr;
    long value = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || value < 0 || value > 65535) return false;
    *port = static_cast<int>(value);
    return true;
}

bool ParseOffset(const char* text, long long* offset) {
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(text, &end, 10);
    if (end == text || *end != '\0' || errno == ERANGE) return false;
    *offset = value;
    return true;
}

// Registers an admin POST; `handler(req, body, res)` gets the request's body. A request that
// declares neither Content-Length nor Transfer-Encoding has no body (RFC 9112 6.3), as
// `curl -X POST` without data sends it; httplib's plain POST handler would read such a request
// until the client closes the connection, which a client waiting for its answer never does, and
// answer 400 after its 5-s read time-out. So the body is read only when it is declared.
template <typename Handler>
void AdminPost(httplib::Server& admin, const std::string& path, Handler handler) {
    admin.Post(path, [handler](const httplib::Request& req, httplib::Response& res,
                               const httplib::ContentReader& reader) {
        std::string body;
        if (req.has_header("Content-Length") || req.has_header("Transfer-Encoding")) {
            const auto append = [&body](const char* data, size_t size) {
                body.append(data, size);
                return true;
            };
            // A form is read through and its parts ignored: no admin request takes one.
            const bool read = req.is_multipart_form_data()
                                  ? reader([](const httplib::MultipartFormData&) { return true; }, append)
                                  : reader(append);
            if (!read) {
                res.status = 400;
                return;
            }
        }
        handler(req, body, res);
    });
}

int Usage(const std::string& problem) {
    std::cerr << "standin_service: " << problem << "\n"
              << "usage: standin_service [--port N] [--admin-port N] [--control FILE] [--record-dir DIR] [--mode NAME]"
                 " [--time-offset-ms N]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    int port = 0;
    int adminPort = 0;
    std::string control = "{}";
    std::string recordDir;
    standin::Mode initialMode = standin::Mode::Ok;
    long long timeOffsetMs = 0;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (i + 1 >= argc) return Usage("missing value after " + arg);
        const char* value = argv[++i];
        if (arg == "--port") {
            if (!ParsePort(value, &port)) return Usage(std::string("bad port ") + value);
        } else if (arg == "--admin-port") {
            if (!ParsePort(value, &adminPort)) return Usage(std::string("bad admin port ") + value);
        } else if (arg == "--control") {
            std::ifstream in(value, std::ios::binary);
            if (!in) return Usage(std::string("cannot read control file ") + value);
            std::ostringstream text;
            text << in.rdbuf();
            control = text.str();
        } else if (arg == "--record-dir") {
            recordDir = value;
        } else if (arg == "--time-offset-ms") {
            if (!ParseOffset(value, &timeOffsetMs)) return Usage(std::string("bad time offset ") + value);
        } else if (arg == "--mode") {
            if (!standin::ParseMode(value, &initialMode)) return Usage(std::string("unknown mode ") + value);
        } else {
            return Usage("unknown option " + arg);
        }
    }

    standin::Service service(control, recordDir);
    if (!service.Start(port)) return Usage("cannot listen on 127.0.0.1:" + std::to_string(port));
    service.SetMode(initialMode);
    service.SetTimeOffset(timeOffsetMs);

    httplib::Server admin;
    admin.set_tcp_nodelay(true);
    admin.set_expect_100_continue_handler([](const httplib::Request&, httplib::Response&) { return 100; });
    std::mutex quitMutex;
    std::condition_variable quitCv;
    bool quit = false;

    AdminPost(admin, "/admin/mode", [&](const httplib::Request& req, const std::string&, httplib::Response& res) {
        standin::Mode mode;
        if (!standin::ParseMode(req.get_param_value("set"), &mode)) {
            res.status = 400;
            res.set_content("unknown mode\n", "text/plain");
            return;
        }
        int delayMs = 6000;
        if (req.has_param("delay_ms")) delayMs = std::atoi(req.get_param_value("delay_ms").c_str());
        service.SetMode(mode, delayMs);
        res.set_content(std::string(standin::ModeName(mode)) + "\n", "text/plain");
    });
    AdminPost(admin, "/admin/reject", [&](const httplib::Request& req, const std::string&, httplib::Response& res) {
        service.SetRejectMarker(req.get_param_value("marker"));
        res.set_content("ok\n", "text/plain");
    });
    AdminPost(admin, "/admin/control", [&](const httplib::Request&, const std::string& body, httplib::Response& res) {
        service.SetControlAnswer(body);
        res.set_content("ok\n", "text/plain");
    });
    admin.Get("/admin/received", [&](const httplib::Request&, httplib::Response& res) {
        nlohmann::json uploads = nlohmann::json::array();
        std::size_t accepted = 0;
        auto all = service.uploads();
        for (const standin::Upload& u : all) {
            accepted += u.accepted ? 1 : 0;
            uploads.push_back({{"accepted", u.accepted}, {"content_type", u.contentType}, {"body_hex", Hex(u.body)}});
        }
        nlohmann::json answer = {{"requests", all.size()},
                                 {"accepted", accepted},
                                 {"control_requests", service.controlRequests()},
                                 {"uploads", uploads}};
        res.set_content(answer.dump(), "application/json");
    });
    admin.Get("/admin/sentry", [&](const httplib::Request&, httplib::Response& res) {
        nlohmann::json events = nlohmann::json::array();
        for (const std::string& e : service.sentryEvents()) events.push_back(e);
        res.set_content(nlohmann::json({{"events", events}}).dump(), "application/json");
    });
    admin.Get("/admin/minidumps", [&](const httplib::Request&, httplib::Response& res) {
        nlohmann::json posts = nlohmann::json::array();
        for (const standin::MinidumpPost& post : service.minidumps()) {
            nlohmann::json parts = nlohmann::json::array();
            for (const standin::FormPart& part : post.parts) {
                parts.push_back({{"name", part.name},
                                 {"filename", part.filename},
                                 {"content_type", part.contentType},
                                 {"content_hex", Hex(part.content)}});
            }
            posts.push_back(
                {{"target", post.target}, {"sentry_key", post.sentryKey}, {"status", post.status}, {"parts", parts}});
        }
        res.set_content(nlohmann::json({{"posts", posts}, {"held", service.minidumpsHeld()}})
                            .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                        "application/json");
    });
    AdminPost(admin, "/admin/minidump", [&](const httplib::Request& req, const std::string&, httplib::Response& res) {
        const int status = req.has_param("status") ? std::atoi(req.get_param_value("status").c_str()) : 200;
        const int delayMs = req.has_param("delay_ms") ? std::atoi(req.get_param_value("delay_ms").c_str()) : 0;
        service.SetMinidumpAnswer(status, delayMs);
        res.set_content("ok\n", "text/plain");
    });
    AdminPost(admin, "/admin/clear", [&](const httplib::Request&, const std::string&, httplib::Response& res) {
        service.ClearRecords();
        res.set_content("ok\n", "text/plain");
    });
    AdminPost(admin, "/admin/quit", [&](const httplib::Request&, const std::string&, httplib::Response& res) {
        res.set_content("bye\n", "text/plain");
        std::lock_guard<std::mutex> lock(quitMutex);
        quit = true;
        quitCv.notify_all();
    });

    int boundAdmin = adminPort > 0 ? (admin.bind_to_port("127.0.0.1", adminPort) ? adminPort : -1)
                                   : admin.bind_to_any_port("127.0.0.1");
    if (boundAdmin <= 0) return Usage("cannot listen on admin port " + std::to_string(adminPort));
    std::thread adminThread([&] { admin.listen_after_bind(); });
    while (!admin.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    std::cout << "port " << service.port() << " admin " << boundAdmin << std::endl;

    {
        std::unique_lock<std::mutex> lock(quitMutex);
        quitCv.wait(lock, [&] { return quit; });
    }
    service.Stop();
    admin.stop();
    adminThread.join();
    return 0;
}
