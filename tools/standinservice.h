// A stand-in for the log, control, time and Sentry services the agent talks to, on
// 127.0.0.1 only. Header-only so the standin_service program, unit tests and benchmarks run
// the same service: tests in process, end-to-end tests and the demo as a separate program.
//
// Time: GET /time answers the local clock plus a settable offset, so a test can give the
// agent a server clock that differs from its own by a known amount.
// Control: POST /control answers the settable control text; the requests are counted.
//
// Log upload: POST /do answers a DataModel::UpLogResponse with retCode "000000" unless a
// failure mode is switched on (SetMode, any thread, takes effect for the next request).
// Every upload body is kept with whether it was answered as a success.
//
// Crash reports: POST /api/<project>/minidump/ takes a multipart form and keeps every part in
// the order it arrived, with the request target and its "sentry_key" value; it answers 200
// unless SetMinidumpAnswer says otherwise.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "DataModel.pb.h"

namespace standin {

enum class Mode {
    Ok,            // 200 + retCode "000000"
    Refuse,        // the port is closed: connections are refused
    Status500,     // 500 with a success body
    Status404,     // 404
    Garbage,       // 200 with bytes that are no UpLogResponse
    Empty,         // 200 with an empty body
    OtherRetCode,  // 200 + retCode "000001"
    NoRetCode,     // 200 + a response whose base lacks retCode
    Slow,          // waits delayMs, then answers as Ok
    Hang,          // holds the request until the mode changes or the service stops, then 503
};

// The "marker" entry of a serialized UpLogRequest (the load driver and the tests tag their
// messages with one); empty when there is none or the bytes are no request.
inline std::string MarkerOf(const std::string& bytes) {
    DataModel::UpLogRequest request;
    if (!request.ParseFromString(bytes)) return "";
    for (const DataModel::Entry& e : request.base().extras()) {
        if (e.key() == "marker") return e.value();
    }
    return "";
}

inline const char* ModeName(Mode m) {
    switch (m) {
        case Mode::Ok: return "ok";
        case Mode::Refuse: return "refuse";
        case Mode::Status500: return "500";
        case Mode::Status404: return "404";
        case Mode::Garbage: return "garbage";
        case Mode::Empty: return "empty";
        case Mode::OtherRetCode: return "retcode";
        case Mode::NoRetCode: return "noretcode";
        case Mode::Slow: return "slow";
        case Mode::Hang: return "hang";
    }
    return "?";
}

inline bool ParseMode(const std::string& name, Mode* mode) {
    for (Mode m : {Mode::Ok, Mode::Refuse, Mode::Status500, Mode::Status404, Mode::Garbage, Mode::Empty,
                   Mode::OtherRetCode, Mode::NoRetCode, Mode::Slow, Mode::Hang}) {
        if (name == ModeName(m)) {
            *mode = m;
            return true;
        }
    }
    return false;
}

inline std::string UpLogResponseBody(const std::string& retCode) {
    DataModel::UpLogResponse response;
    response.mutable_base()->set_retcode(retCode);
    response.mutable_base()->set_desc("stand-in");
    return response.SerializeAsString();
}

inline std::string ResponseWithoutRetCode() {
    DataModel::UpLogResponse response;
    response.mutable_base()->set_desc("no retCode");
    return response.SerializePartialAsString();
}

inline std::int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

struct Upload {
    std::string body;
    std::string contentType;
    bool accepted = false;  // answered 200 + "000000"
};

// One part of a multipart form as it arrived.
struct FormPart {
    std::string name;
    std::string filename;
    std::string contentType;
    std::string content;
};

struct MinidumpPost {
    std::string target;     // path and query as sent
    std::string sentryKey;  // the decoded "sentry_key" query value
    std::vector<FormPart> parts;
    int status = 200;       // what it was answered
};

class Service {
public:
    // controlAnswer: the body of POST /control. recordDir: when not empty, every upload body
    // is also written to <recordDir>/<sequence>-<accepted|rejected>.bin.
    explicit Service(std::string controlAnswer = "{}", std::string recordDir = "")
        : m_control(std::move(controlAnswer)), m_recordDir(std::move(recordDir)) {}
    ~Service() { Stop(); }
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // Listens on 127.0.0.1:port (0: an ephemeral port). Returns false when it cannot bind.
    bool Start(int port = 0) {
        std::lock_guard<std::mutex> lock(m_lifecycle);
        m_port = port;
        return Listen();
    }

    void Stop() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stopping = true;
        }
        m_changed.notify_all();
        std::lock_guard<std::mutex> lock(m_lifecycle);
        Close();
    }

    int port() const { return m_port; }
    std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(m_port); }
    std::string logUrl() const { return baseUrl() + "/do?c=1002&v=3.1"; }

    // Refuse closes the listening port; any other mode opens it again on the same port.
    void SetMode(Mode mode, int delayMs = 6000) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_mode = mode;
            m_delayMs = delayMs;
        }
        m_changed.notify_all();
        std::lock_guard<std::mutex> lock(m_lifecycle);
        if (mode == Mode::Refuse) {
            Close();
        } else if (!m_server && m_port > 0) {
            Listen();
        }
    }

    Mode mode() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_mode;
    }

    // Uploads whose body contains `marker` are answered 500 whatever the mode (empty: off),
    // so one batch can mix deliveries and failures.
    void SetRejectMarker(std::string marker) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_rejectMarker = std::move(marker);
    }

    void SetControlAnswer(std::string answer) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_control = std::move(answer);
    }

    // What GET /time answers: the local clock plus `offsetMs`.
    void SetTimeOffset(std::int64_t offsetMs) { m_timeOffsetMs = offsetMs; }
    // How many POST /control requests came in.
    int controlRequests() const { return m_controlRequests.load(); }

    std::vector<Upload> uploads() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_uploads;
    }
    std::size_t uploadCount() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_uploads.size();
    }
    std::size_t acceptedCount() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::size_t n = 0;
        for (const Upload& u : m_uploads) n += u.accepted ? 1 : 0;
        return n;
    }
    std::vector<std::string> sentryEvents() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_sentry;
    }
    std::vector<MinidumpPost> minidumps() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_minidumps;
    }
    std::size_t minidumpCount() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_minidumps.size();
    }
    // The status the crash-report endpoint answers, after a delay of delayMs. An answer
    // without a delay also releases the posts held by an earlier one.
    void SetMinidumpAnswer(int status, int delayMs = 0) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_minidumpStatus = status;
            m_minidumpDelayMs = delayMs;
        }
        m_changed.notify_all();
    }
    // Posts received and not answered yet (held by the delay).
    std::size_t minidumpsHeld() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_minidumpsHeld;
    }
    void ClearRecords() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_uploads.clear();
        m_sentry.clear();
        m_minidumps.clear();
    }

private:
    // REQUIRES: m_lifecycle held.
    bool Listen() {
        auto server = std::make_unique<httplib::Server>();
        server->set_tcp_nodelay(true);
        server->set_expect_100_continue_handler([](const httplib::Request&, httplib::Response&) { return 100; });
        Routes(*server);
        const int wanted = m_port;
        int bound = wanted > 0 ? (server->bind_to_port("127.0.0.1", wanted) ? wanted : -1)
                               : server->bind_to_any_port("127.0.0.1");
        if (bound <= 0) return false;
        m_port = bound;
        httplib::Server* raw = server.get();
        m_thread = std::thread([raw] { raw->listen_after_bind(); });
        // stop() before the loop runs would be lost and leave it accepting forever.
        while (!raw->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        m_server = std::move(server);
        return true;
    }

    // REQUIRES: m_lifecycle held.
    void Close() {
        if (!m_server) return;
        m_server->stop();
        if (m_thread.joinable()) m_thread.join();
        m_server.reset();
    }

    void Routes(httplib::Server& server) {
        server.Post("/do", [this](const httplib::Request& req, httplib::Response& res) { OnUpload(req, res); });
        server.Post("/control", [this](const httplib::Request&, httplib::Response& res) {
            ++m_controlRequests;
            std::lock_guard<std::mutex> lock(m_mutex);
            res.set_content(m_control, "application/json");
        });
        server.Get("/time", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::to_string(NowMs() + m_timeOffsetMs.load()), "text/plain");
        });
        server.Post(R"(/api/([^/]+)/minidump/?)",
                    [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
                        OnMinidump(req, res, reader);
                    });
        server.Post(R"(/api/([^/]+)/store/)", [this](const httplib::Request& req, httplib::Response& res) {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_sentry.push_back(req.body);
            }
            res.set_content("{\"id\":\"00000000000000000000000000000000\"}", "application/json");
        });
    }

    void OnUpload(const httplib::Request& req, httplib::Response& res) {
        std::unique_lock<std::mutex> lock(m_mutex);
        Mode mode = m_mode;
        if (!m_rejectMarker.empty() && req.body.find(m_rejectMarker) != std::string::npos) mode = Mode::Status500;
        if (mode == Mode::Slow) {
            m_changed.wait_for(lock, std::chrono::milliseconds(m_delayMs), [this] { return m_stopping; });
        } else if (mode == Mode::Hang) {
            // Bounded so a forgotten hang never keeps a worker forever.
            m_changed.wait_for(lock, std::chrono::minutes(10), [this] { return m_stopping || m_mode != Mode::Hang; });
        }
        Upload upload;
        upload.body = req.body;
        upload.contentType = req.get_header_value("Content-Type");
        switch (mode) {
            case Mode::Hang:
                // The client has long given up; an answer now must not count as delivered.
                res.status = 503;
                break;
            case Mode::Ok:
            case Mode::Slow:
            case Mode::Refuse:  // a request that was already accepted before the port closed
                res.set_content(UpLogResponseBody("000000"), "application/protobuf");
                upload.accepted = true;
                break;
            case Mode::Status500:
                res.status = 500;
                res.set_content(UpLogResponseBody("000000"), "application/protobuf");
                break;
            case Mode::Status404:
                res.status = 404;
                res.set_content("not found", "text/plain");
                break;
            case Mode::Garbage:
                res.set_content(std::string("\xff\xff\xff garbage", 11), "application/protobuf");
                break;
            case Mode::Empty:
                res.set_content("", "application/protobuf");
                break;
            case Mode::OtherRetCode:
                res.set_content(UpLogResponseBody("000001"), "application/protobuf");
                break;
            case Mode::NoRetCode:
                res.set_content(ResponseWithoutRetCode(), "application/protobuf");
                break;
        }
        if (!m_recordDir.empty()) {
            char name[32];
            std::snprintf(name, sizeof name, "%06zu-%s.bin", m_uploads.size(), upload.accepted ? "accepted" : "rejected");
            std::ofstream(m_recordDir + "/" + name, std::ios::binary) << upload.body;
        }
        m_uploads.push_back(std::move(upload));
    }

    void OnMinidump(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
        MinidumpPost post;
        post.target = req.target;
        post.sentryKey = req.get_param_value("sentry_key");
        if (req.is_multipart_form_data()) {
            reader(
                [&post](const httplib::MultipartFormData& header) {
                    post.parts.push_back({header.name, header.filename, header.content_type, ""});
                    return true;
                },
                [&post](const char* data, std::size_t length) {
                    if (!post.parts.empty()) post.parts.back().content.append(data, length);
                    return true;
                });
        } else {
            reader([](const char*, std::size_t) { return true; });
        }
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_minidumpDelayMs > 0) {
            ++m_minidumpsHeld;
            m_changed.wait_for(lock, std::chrono::milliseconds(m_minidumpDelayMs),
                               [this] { return m_stopping || m_minidumpDelayMs == 0; });
            --m_minidumpsHeld;
        }
        post.status = m_minidumpStatus;
        res.status = m_minidumpStatus;
        res.set_content("{\"id\":\"00000000000000000000000000000000\"}", "application/json");
        m_minidumps.push_back(std::move(post));
    }

    mutable std::mutex m_mutex;  // guards everything below but the server
    std::condition_variable m_changed;
    std::string m_control;
    std::string m_recordDir;
    Mode m_mode = Mode::Ok;
    std::string m_rejectMarker;
    int m_delayMs = 6000;
    bool m_stopping = false;
    std::vector<Upload> m_uploads;
    std::vector<std::string> m_sentry;
    std::vector<MinidumpPost> m_minidumps;
    int m_minidumpStatus = 200;
    int m_minidumpDelayMs = 0;
    std::size_t m_minidumpsHeld = 0;
    std::atomic<std::int64_t> m_timeOffsetMs{0};
    std::atomic<int> m_controlRequests{0};

    std::mutex m_lifecycle;  // guards m_server, m_thread and m_port changes
    std::unique_ptr<httplib::Server> m_server;
    std::thread m_thread;
    std::atomic<int> m_port{0};  // read without the lock by port() and baseUrl()
};

}  // namespace standin
