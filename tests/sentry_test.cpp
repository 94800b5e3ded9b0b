// Our Sentry client: DSN parsing, the store request it builds, and, against an in-process
// stand-in Sentry service, what the "sentry_log" logger delivers and how a hung service is
// survived.
#include "support/httplibfull.h"  // first: it turns on compression in <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <zlib.h>

#include "baselib/log/log4chelper.h"
#include "baselib/sentry/sentryclient.h"
#include "baselib/sentry/sentrydsn.h"
#include "baselib/sentry/sentryevent.h"
#include "support/httpstandin.h"
#include "support/testutil.h"
#include "trevassel/agentconfig.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string Gunzip(const std::string& data) {
    z_stream zs{};
    if (inflateInit2(&zs, 15 + 16) != Z_OK) {
        return {};
    }
    std::string out;
    char buffer[16384];
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    int rc = Z_OK;
    while (rc == Z_OK) {
        zs.next_out = reinterpret_cast<Bytef*>(buffer);
        zs.avail_out = sizeof(buffer);
        rc = inflate(&zs, Z_NO_FLUSH);
        out.append(buffer, sizeof(buffer) - zs.avail_out);
    }
    inflateEnd(&zs);
    return rc == Z_STREAM_END ? out : std::string();
}

// "Sentry k1=v1, k2=v2" into its pairs; empty when the prefix is missing.
std::map<std::string, std::string> ParseAuth(const std::string& header) {
    std::map<std::string, std::string> pairs;
    if (header.rfind("Sentry ", 0) != 0) {
        return pairs;
    }
    size_t pos = 7;
    while (pos < header.size()) {
        size_t end = header.find(", ", pos);
        if (end == std::string::npos) end = header.size();
        const std::string item = header.substr(pos, end - pos);
        const size_t eq = item.find('=');
        if (eq != std::string::npos) pairs[item.substr(0, eq)] = item.substr(eq + 1);
        pos = end + 2;
    }
    return pairs;
}

// A stand-in Sentry service on 127.0.0.1: keeps every store request; in hang mode it holds
// each request until released.
class StandinSentry {
public:
    struct Request {
        std::string path;
        std::string auth;
        std::string contentEncoding;
        std::string contentType;
        bool arrivedGzipped = false;
        nlohmann::json event;
    };

    explicit StandinSentry(bool hang = false) : m_hang(hang) {
        testutil::PrepareServer(m_server);
        m_server.Post(R"(/api/([^/]+)/store/)", [this](const httplib::Request& req,
                                                       httplib::Response& res) {
            Request got;
            got.path = req.path;
            got.auth = req.get_header_value("X-Sentry-Auth");
            got.contentEncoding = req.get_header_value("Content-Encoding");
            got.contentType = req.get_header_value("Content-Type");
            // The library may already have inflated the body; take it either way.
            got.arrivedGzipped = req.body.size() >= 2 && req.body[0] == '\x1f' && req.body[1] == '\x8b';
            got.event = nlohmann::json::parse(got.arrivedGzipped ? Gunzip(req.body) : req.body,
                                              nullptr, false);
            std::unique_lock<std::mutex> lock(m_mutex);
            m_requests.push_back(std::move(got));
            m_changed.notify_all();
            if (m_hang) {
                m_changed.wait(lock, [this] { return m_released; });
            }
            res.set_content(R"({"id":"0"})", "application/json");
        });
        m_port = testutil::StartServer(m_server, m_thread);
    }

    ~StandinSentry() {
        Release();
        testutil::StopServer(m_server, m_thread);
    }

    int port() const { return m_port; }

    std::string Dsn(const std::string& project = "42") const {
        return "http://pubkey77:seckey88@127.0.0.1:" + std::to_string(m_port) + "/" + project;
    }

    void Release() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_released = true;
        m_changed.notify_all();
    }

    size_t Count() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_requests.size();
    }

    bool WaitForCount(size_t count, std::chrono::seconds timeout = 10s) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] { return m_requests.size() >= count; });
    }

    // The request whose event message is `message`, waiting for it up to 10 s.
    bool WaitForMessage(const std::string& message, Request* out) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, 10s, [&] {
            for (const Request& r : m_requests) {
                if (r.event.is_object() && r.event.value("/message/formatted"_json_pointer, "") == message) {
                    *out = r;
                    return true;
                }
            }
            return false;
        });
    }

    std::vector<Request> Requests() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_requests;
    }

private:
    httplib::Server m_server;
    std::thread m_thread;
    int m_port = -1;
    bool m_hang;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_released = false;
    std::vector<Request> m_requests;
};

// The facade of this process with "sentry_log" open at every level and no appender of its own,
// its Sentry client posting to `service`.
struct FacadeWithSentry {
    std::string dir;
    ~FacadeWithSentry() { testutil::RemoveTree(dir); }
};

void StartFacade(FacadeWithSentry* facade, const std::string& dsn) {
    facade->dir = testutil::MakeTempDirOrAbort("sentry_test.");
    const fs::path properties = fs::path(facade->dir) / "log4cplus.properties";
    std::ofstream(properties) << "log4cplus.rootLogger=OFF\n"
                                 "log4cplus.logger.file_log=TRACE, F\n"
                                 "log4cplus.additivity.file_log=false\n"
                                 "log4cplus.logger.sentry_log=TRACE\n"
                                 "log4cplus.additivity.sentry_log=false\n"
                                 "log4cplus.appender.F=log4cplus::FileAppender\n"
                                 "log4cplus.appender.F.File="
                              << (fs::path(facade->dir) / "file.log").string()
                              << "\nlog4cplus.appender.F.layout=log4cplus::PatternLayout\n"
                                 "log4cplus.appender.F.layout.ConversionPattern=%p %m%n\n";
    g_config.log4cplus_properties = properties.string();
    if (Log4CHelper::getInstance() == nullptr) {
        std::abort();
    }
    Log4CHelper::initSentry(dsn, "AA-BB-CC-DD-EE-01");
}

StandinSentry& SharedService() {
    static StandinSentry* service = new StandinSentry();  // lives as long as the facade's client
    return *service;
}

void EnsureFacade() {
    static FacadeWithSentry facade;
    static const bool started = (StartFacade(&facade, SharedService().Dsn()), true);
    (void)started;
}

}  // namespace

TEST(sentrydsn, parse_acceptsTheDsnForms) {
    struct Case {
        const char* dsn;
        const char* publicKey;
        const char* secretKey;
        const char* host;
        const char* port;
        const char* path;
        const char* project;
        const char* storeUrl;
    };
    const Case cases[] = {
        {"http://pub:sec@dump.example.invalid/3", "pub", "sec", "dump.example.invalid", "", "", "3",
         "http://dump.example.invalid/api/3/store/"},
        {"https://pub@127.0.0.1:9000/11", "pub", "", "127.0.0.1", "9000", "", "11",
         "https://127.0.0.1:9000/api/11/store/"},
        {"HTTPS://pub:sec@host/prefix/sub/7", "pub", "sec", "host", "", "/prefix/sub", "7",
         "https://host/prefix/sub/api/7/store/"},
        {"http://pub:sec@[::1]:8080/5", "pub", "sec", "[::1]", "8080", "", "5",
         "http://[::1]:8080/api/5/store/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dsn);
        const SentryDsn dsn = ParseSentryDsn(c.dsn);
        EXPECT_EQ(dsn.publicKey, c.publicKey);
        EXPECT_EQ(dsn.secretKey, c.secretKey);
        EXPECT_EQ(dsn.host, c.host);
        EXPECT_EQ(dsn.port, c.port);
        EXPECT_EQ(dsn.path, c.path);
        EXPECT_EQ(dsn.projectId, c.project);
        EXPECT_EQ(dsn.StoreUrl(), c.storeUrl);
    }
}

TEST(sentrydsn, parse_rejectsBadFormsWithoutEchoingKeys) {
    const char* bad[] = {
        "",
        "KEYAAAA:KEYBBBB@host/1",                  // no scheme
        "file://KEYAAAA:KEYBBBB@host/1",           // not http(s)
        "http://host/1",                           // no public key
        "http://:KEYBBBB@host/1",                  // empty public key
        "http://KEYAAAA:KEYBBBB@/1",               // no host
        "http://KEYAAAA:KEYBBBB@host",             // no project
        "http://KEYAAAA:KEYBBBB@host/",            // empty project
        "http://KEYAAAA:KEYBBBB@host:0/1",         // port out of range
        "http://KEYAAAA:KEYBBBB@host:99999/1",
        "http://KEYAAAA:KEYBBBB@host:8x/1",
        "http://KEYAAAA:KEYBBBB@host/1?x=KEYCCCC",  // query
        "http://KEYAAAA:KEYBBBB@ho st/1",          // blank
        "http://KEYAAAA:KEYBBBB@host/../1",        // path escape
        "http://KEYAAAA:KEY\"BBBB@host/1",         // quote in a key (would break the header)
        "http://KEYAAAA:KEYBBBB@evil@host/1",
    };
    for (const char* dsn : bad) {
        SCOPED_TRACE(dsn);
        try {
            ParseSentryDsn(dsn);
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            const std::string what = e.what();
            EXPECT_EQ(what.rfind("invalid sentry dsn: ", 0), 0u) << what;
            for (const char* key : {"KEYAAAA", "KEYBBBB", "KEYCCCC", "BBBB"}) {
                EXPECT_EQ(what.find(key), std::string::npos) << what;
            }
        }
    }
}

TEST(sentryevent, json_carriesLevelLoggerMessageLocationTagsAndBreadcrumbs) {
    SentryEvent event;
    event.eventId = "0123456789abcdef0123456789abcdef";
    event.timestamp = 1700000000.5;
    event.level = "fatal";
    event.logger = "sentry_log";
    event.message = std::string("bad byte \xff here");
    event.file = "baselib/zmq/zmqlistener.cpp";
    event.line = 120;
    event.function = "void ZmqListener::work()";
    event.tags = {{"_device_id", "AA-BB-CC-DD-EE-FF"}, {"_sdk_version", "1.0.3.3"}};
    event.breadcrumbs = {{1699999999.25, "warning", "sentry_log", "earlier"}};

    const nlohmann::json body = nlohmann::json::parse(BuildSentryEventJson(event));
    const nlohmann::json expected = {
        {"event_id", "0123456789abcdef0123456789abcdef"},
        {"timestamp", 1700000000.5},
        {"platform", "native"},
        {"level", "fatal"},
        {"logger", "sentry_log"},
        {"message", {{"formatted", "bad byte \xEF\xBF\xBD here"}}},
        {"culprit", "void ZmqListener::work()"},
        {"extra",
         {{"file", "baselib/zmq/zmqlistener.cpp"}, {"line", 120}, {"function", "void ZmqListener::work()"}}},
        {"tags", {{"_device_id", "AA-BB-CC-DD-EE-FF"}, {"_sdk_version", "1.0.3.3"}}},
        {"breadcrumbs",
         {{"values",
           {{{"timestamp", 1699999999.25},
             {"type", "default"},
             {"level", "warning"},
             {"category", "sentry_log"},
             {"message", "earlier"}}}}}},
        {"sdk", {{"name", kSentryClientName}, {"version", kSentryClientVersion}}},
    };
    EXPECT_EQ(body, expected) << body.dump(2);
}

TEST(sentryevent, authHeaderAndGzip_formTheStoreRequest) {
    const std::string client = std::string(kSentryClientName) + "/" + kSentryClientVersion;
    EXPECT_EQ(BuildSentryAuthHeader(ParseSentryDsn("http://pub:sec@h/1"), 1700000000),
              "Sentry sentry_version=7, sentry_client=" + client +
                  ", sentry_timestamp=1700000000, sentry_key=pub, sentry_secret=sec");
    EXPECT_EQ(BuildSentryAuthHeader(ParseSentryDsn("http://pub@h/1"), 5),
              "Sentry sentry_version=7, sentry_client=" + client +
                  ", sentry_timestamp=5, sentry_key=pub");

    for (const std::string& text : {std::string(), std::string("{\"a\":1}"), std::string(200000, 'x')}) {
        std::string zipped;
        ASSERT_TRUE(GzipCompress(text, &zipped));
        ASSERT_GE(zipped.size(), 2u);
        EXPECT_EQ(zipped.substr(0, 2), "\x1f\x8b");
        EXPECT_EQ(Gunzip(zipped), text);
    }
    EXPECT_EQ(NewSentryEventId().size(), 32u);
    EXPECT_NE(NewSentryEventId(), NewSentryEventId());
}

TEST(sentryfacade, sentryLogRecord_postsOneGzipJsonEventWithAuthTagsAndBreadcrumbs) {
    EnsureFacade();
    StandinSentry& service = SharedService();
    struct Case {
        const char* tag;
        void (*log)(const std::string&);
        const char* level;
    };
    const Case cases[] = {
        {"fatal", [](const std::string& t) { LOG4CHELPER_SENTRY_LOG(FATAL, t); }, "fatal"},
        {"error", [](const std::string& t) { LOG4CHELPER_SENTRY_LOG(ERROR, t); }, "error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tag);
        const std::string marker = std::string("record-") + c.tag;
        LOG4CHELPER_SENTRY_LOG(WARN, marker + "-crumb-warn");
        LOG4CHELPER_SENTRY_LOG(INFO, marker + "-crumb-info");
        LOG4CHELPER_SENTRY_LOG(DEBUG, marker + "-crumb-debug");
        LOG4CHELPER_SENTRY_LOG(TRACE, marker + "-crumb-trace");
        Log4CHelper::error(marker + "-file-log-only");
        c.log(marker);

        StandinSentry::Request got;
        ASSERT_TRUE(service.WaitForMessage(marker, &got));
        EXPECT_EQ(got.path, "/api/42/store/");
        EXPECT_EQ(got.contentEncoding, "gzip");
        EXPECT_EQ(got.contentType, "application/json");
        const std::map<std::string, std::string> auth = ParseAuth(got.auth);
        EXPECT_EQ(auth.count("sentry_version") ? auth.at("sentry_version") : "", "7") << got.auth;
        EXPECT_EQ(auth.count("sentry_key") ? auth.at("sentry_key") : "", "pubkey77") << got.auth;
        EXPECT_EQ(auth.count("sentry_secret") ? auth.at("sentry_secret") : "", "seckey88") << got.auth;
        ASSERT_EQ(auth.count("sentry_timestamp"), 1u) << got.auth;
        EXPECT_LT(std::abs(std::stoll(auth.at("sentry_timestamp")) - std::time(nullptr)), 3600);

        const nlohmann::json& e = got.event;
        EXPECT_EQ(e.value("level", ""), c.level);
        EXPECT_EQ(e.value("logger", ""), "sentry_log");
        EXPECT_EQ(e["tags"].value("_device_id", ""), "AA-BB-CC-DD-EE-01");
        EXPECT_EQ(e["tags"].value("_sdk_version", ""), g_config.sdk_version);
        EXPECT_NE(e["extra"].value("file", "").find("tests/sentry_test.cpp"), std::string::npos);
        EXPECT_GT(e["extra"].value("line", 0), 0);
        EXPECT_EQ(e.value("event_id", "").size(), 32u);

        std::map<std::string, std::string> crumbs;  // message -> level
        for (const nlohmann::json& crumb : e["breadcrumbs"]["values"]) {
            crumbs[crumb.value("message", "")] = crumb.value("level", "");
        }
        EXPECT_EQ(crumbs[marker + "-crumb-warn"], "warning");
        EXPECT_EQ(crumbs[marker + "-crumb-info"], "info");
        EXPECT_EQ(crumbs[marker + "-crumb-debug"], "debug");
        EXPECT_EQ(crumbs[marker + "-crumb-trace"], "debug");
        EXPECT_EQ(crumbs.count(marker + "-file-log-only"), 0u);
    }
    // Exactly one event per record, and none for the lower levels or for "file_log".
    std::map<std::string, int> perMessage;
    for (const StandinSentry::Request& r : service.Requests()) {
        ASSERT_TRUE(r.event.is_object());
        ++perMessage[r.event.value("/message/formatted"_json_pointer, "")];
    }
    EXPECT_EQ(perMessage["record-fatal"], 1);
    EXPECT_EQ(perMessage["record-error"], 1);
    for (const auto& [message, count] : perMessage) {
        EXPECT_EQ(message.find("crumb"), std::string::npos) << message;
        EXPECT_EQ(message.find("file-log-only"), std::string::npos) << message;
    }
}

TEST(sentryclient, hungService_neitherBlocksCapturesNorHoldsTeardown) {
    StandinSentry service(/*hang=*/true);
    SentryClientOptions options;
    options.queueCapacity = 4;
    options.shutdownWait = 200ms;
    auto client = std::make_unique<SentryClient>(service.Dsn(), options);

    SentryEvent first;
    first.level = "fatal";
    first.message = "first";
    ASSERT_TRUE(client->capture(first));
    ASSERT_TRUE(service.WaitForCount(1));  // the service now holds the posting thread

    // Every capture returns while the service still holds the first post: none waits on it.
    int accepted = 0;
    for (int i = 0; i < 50; ++i) {
        SentryEvent event;
        event.level = "error";
        event.message = "queued " + std::to_string(i);
        accepted += client->capture(event) ? 1 : 0;
    }
    EXPECT_EQ(accepted, 4);
    EXPECT_EQ(client->stats().dropped, 46u);
    EXPECT_EQ(service.Count(), 1u);

    auto teardown = std::async(std::launch::async, [&] { client.reset(); });
    const bool ended = teardown.wait_for(20s) == std::future_status::ready;
    service.Release();
    EXPECT_TRUE(ended) << "the client's teardown waited on the hung service";
    teardown.wait();
}

TEST(sentryfacade, hungService_processStillExitsAfterFatalRecords) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EXIT(
        {
            // Never destroyed: its handler threads stay blocked until the process ends.
            auto* service = new StandinSentry(/*hang=*/true);
            auto* facade = new FacadeWithSentry();
            StartFacade(facade, service->Dsn());
            LOG4CHELPER_SENTRY_LOG(FATAL, "hung-1");
            if (!service->WaitForCount(1)) std::_Exit(2);
            for (int i = 0; i < 200; ++i) {
                LOG4CHELPER_SENTRY_LOG(FATAL, "hung-more");
            }
            if (service->Count() != 1) std::_Exit(3);
            testutil::RemoveTree(facade->dir);
            std::exit(0);  // runs the facade's at-exit teardown
        },
        testing::ExitedWithCode(0), "");
    // Generous bound: the teardown gives queued events two seconds, then cuts the transfer.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}
