// The control and time requests against an in-process stand-in control/time service on
// 127.0.0.1 (ephemeral port), and the pure pieces they are built from.
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "baselib/log/log4chelper.h"
#include "buildsettings.h"
#include "support/httpstandin.h"
#include "support/logcapture.h"
#include "trevassel/agentconfig.h"
#include "trevassel/agentmain.h"
#include "trevassel/agentstate.h"
#include "trevassel/machineinfo.h"
#include "trevassel/strategycenter.h"

namespace {

// A port on the loopback address that nothing listens on: connections are refused at once.
const char kRefusedBase[] = "http://127.0.0.1:1";

struct Reply {
    int status = 200;
    std::string body;
};

struct SeenRequest {
    std::string method, path, body, contentType;
};

// The control service answers POST /control from a script (then a default reply); the time
// service answers GET /time with whatever its current time function gives. /status/<n> answers
// status n to GET and POST with the body "s<n>".
class ControlTimeService {
public:
    ControlTimeService() {
        testutil::PrepareServer(m_server);
        m_server.Post("/control", [this](const httplib::Request& req, httplib::Response& res) {
            Reply reply;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_controlRequests.push_back({req.method, req.path, req.body,
                                             req.get_header_value("Content-Type")});
                if (!m_controlScript.empty()) {
                    reply = m_controlScript.front();
                    m_controlScript.pop_front();
                } else {
                    reply = m_controlDefault;
                }
            }
            res.status = reply.status;
            res.set_content(reply.body, "application/json");
        });
        m_server.Get("/time", [this](const httplib::Request&, httplib::Response& res) {
            std::function<Reply()> answer;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                ++m_timeRequests;
                answer = m_timeAnswer;
            }
            const Reply reply = answer();
            res.status = reply.status;
            res.set_content(reply.body, "text/plain");
        });
        auto status = [](const httplib::Request& req, httplib::Response& res) {
            res.status = std::stoi(req.matches[1]);
            res.set_content("s" + req.matches[1].str(), "text/plain");
        };
        m_server.Get(R"(/status/(\d+))", status);
        m_server.Post(R"(/status/(\d+))", status);

        m_port = testutil::StartServer(m_server, m_thread);
    }

    ~ControlTimeService() { testutil::StopServer(m_server, m_thread); }

    bool Running() { return m_port > 0 && m_server.is_running(); }
    std::string Url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(m_port) + path;
    }

    void ScriptControl(std::deque<Reply> replies, Reply fallback) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_controlScript = std::move(replies);
        m_controlDefault = std::move(fallback);
    }
    void SetTime(std::function<Reply()> answer) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_timeAnswer = std::move(answer);
    }
    // The server's clock runs `offsetMs` ahead of ours.
    void SetTimeOffset(int64_t offsetMs, const std::string& suffix = "") {
        SetTime([=] { return Reply{200, std::to_string(CurrentTimeMs() + offsetMs) + suffix}; });
    }

    std::vector<SeenRequest> ControlRequests() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_controlRequests;
    }
    int TimeRequests() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_timeRequests;
    }

private:
    httplib::Server m_server;
    int m_port = -1;
    std::thread m_thread;
    std::mutex m_mutex;
    std::deque<Reply> m_controlScript;
    Reply m_controlDefault{200, "{}"};
    std::vector<SeenRequest> m_controlRequests;
    std::function<Reply()> m_timeAnswer = [] { return Reply{200, std::to_string(CurrentTimeMs())}; };
    int m_timeRequests = 0;
};

using testutil::CaptureAppender;

// The facade, once per program, with every "file_log" line captured.
CaptureAppender* LogCapture() {
    static CaptureAppender* capture = testutil::InstallLogCapture("DEBUG", {"file_log"});
    return capture;
}

// Fixed machine facts and configuration for the request body; restores what it changed.
class controlrequest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_service.Running());
        m_savedConfig = g_config;
        m_savedMachine = g_machineInfo;
        g_config.biz_url = m_service.Url("/control");
        g_config.appid = "testAppId";
        g_config.soft_version = "";
        g_config.on_line = true;
        g_machineInfo.win_version = "unknown";
        g_machineInfo.device_id = "00-11-22-33-44-55";
        MachineFactsSource source = SystemMachineFactsSource();
        source.memoryStatus = [](platform::MemoryStatus* status) {
            status->totalBytes = 16ull << 30;
            status->availableBytes = (7ull << 30) + 12345;
            return true;
        };
        SetMachineFactsSource(source);
        g_controlLoaded = false;
        g_serverTimeOffset = 0;
    }
    void TearDown() override {
        g_config = m_savedConfig;
        g_machineInfo = m_savedMachine;
        SetMachineFactsSource(SystemMachineFactsSource());
        g_controlLoaded = false;
        g_serverTimeOffset = 0;
    }

    ControlTimeService m_service;
    StrategyCenter m_center;

private:
    AgentConfig m_savedConfig;
    MachineInfo m_savedMachine;
};

// An offset taken against a server clock `aheadMs` ahead of ours lies between aheadMs minus the
// time the request took and aheadMs.
void ExpectOffsetNear(int64_t aheadMs) {
    const int64_t offset = g_serverTimeOffset.load();
    EXPECT_LE(offset, aheadMs);
    EXPECT_GE(offset, aheadMs - 1000);
}

TEST_F(controlrequest, BuildControlBody_PercentEncodesEveryValue) {
    struct Case {
        ControlRequestFacts facts;
        std::string body;
    };
    const Case cases[] = {
        {{"testAppId", "win10_48", "7", "", "", "1.0.3.3", "AA-BB-CC-DD-EE-FF"},
         "appid=testAppId&sys_version=win10_48&free_mem_size=7&device_type=&client_version="
         "&sdk_version=1.0.3.3&device_id=AA-BB-CC-DD-EE-FF"},
        // "&" and "=" in a value must not add a field.
        {{"a&device_id=evil", "x=y", "0", "", "1 2+3", "1.0.3.3", ""},
         "appid=a%26device_id%3Devil&sys_version=x%3Dy&free_mem_size=0&device_type="
         "&client_version=1%202%2B3&sdk_version=1.0.3.3&device_id="},
        {{"Az09.-_~", "\xC3\xA9/?#%", "", "", "", "", ""},
         "appid=Az09.-_~&sys_version=%C3%A9%2F%3F%23%25&free_mem_size=&device_type="
         "&client_version=&sdk_version=&device_id="},
        {{std::string("a\0b", 3), "", "", "", "", "", ""},
         "appid=a%00b&sys_version=&free_mem_size=&device_type=&client_version=&sdk_version="
         "&device_id="},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(BuildControlBody(c.facts), c.body);
    }
}

TEST_F(controlrequest, OffsetFromTimeAnswer_Table) {
    const int64_t local = 1700000000000;
    struct Case {
        std::string answer;
        int64_t localMs, offset;
    };
    const Case cases[] = {
        {"1700000004000", local, 4000},
        {"1699999996000", local, -4000},
        {"1700000004000\n", local, 4000},
        {"  +1700000004000xyz", local, 4000},
        {"abc", local, 0},
        {"0", local, 0},
        {"-5", local, 0},
        {"", local, 0},
        {"1", local, 1 - local},
        {"99999999999999999999999", local, INT64_MAX - local},
        {"9223372036854775807", -5, INT64_MAX},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(OffsetFromTimeAnswer(c.answer, c.localMs), c.offset) << c.answer;
    }
}

TEST_F(controlrequest, UrlForLog_DropsUserInformation) {
    struct Case {
        std::string url, shown;
    };
    const Case cases[] = {
        {"http://pub:secret@host:9000/3", "http://host:9000/3"},
        {"https://user@host/x?y=a@b", "https://host/x?y=a@b"},
        {"https://host/x?y=a@b", "https://host/x?y=a@b"},
        {"http://a@b@host", "http://host"},
        {"no scheme@host", "no scheme@host"},
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(UrlForLog(c.url), c.shown) << c.url;
    }
}

TEST_F(controlrequest, PullControl_PostsTheExactFormBody) {
    g_config.appid = "app&id=1 x";
    g_config.soft_version = "2.0.1";
    m_service.ScriptControl({}, {200, R"({"queue_size": 42})"});
    std::string answer;
    ASSERT_EQ(StrategyCenter::PullControl(answer), 0);
    EXPECT_EQ(answer, R"({"queue_size": 42})");

    const std::vector<SeenRequest> seen = m_service.ControlRequests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].path, "/control");
    EXPECT_EQ(seen[0].contentType, "application/x-www-form-urlencoded");
    EXPECT_EQ(seen[0].body,
              "appid=app%26id%3D1%20x&sys_version=unknown&free_mem_size=7&device_type="
              "&client_version=2.0.1&sdk_version=1.0.3.3&device_id=00-11-22-33-44-55");
}

TEST_F(controlrequest, HttpRequests_ResultCodes) {
    struct Case {
        std::string url;
        int result;
        std::string out;
    };
    const Case cases[] = {
        {m_service.Url("/status/200"), 0, "s200"},
        {m_service.Url("/status/404"), 1, "untouched"},
        {m_service.Url("/status/500"), 1, "untouched"},
        {std::string(kRefusedBase) + "/x", -1, "untouched"},
        {"ftp://127.0.0.1:1/x", -1, "untouched"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        std::string out = "untouched";
        EXPECT_EQ(StrategyCenter::HttpGet(c.url, out), c.result);
        EXPECT_EQ(out, c.out);
        out = "untouched";
        EXPECT_EQ(StrategyCenter::HttpPost(c.url, "a=b", out), c.result);
        EXPECT_EQ(out, c.out);
    }
}

TEST_F(controlrequest, PullControl_FailsOnAnotherStatusAnEmptyBodyOrNoService) {
    m_service.ScriptControl({{500, "{}"}, {200, ""}}, {200, "{}"});
    std::string answer;
    EXPECT_EQ(StrategyCenter::PullControl(answer), -1);
    EXPECT_EQ(StrategyCenter::PullControl(answer), -1);
    EXPECT_TRUE(answer.empty());
    g_config.biz_url = std::string(kRefusedBase) + "/control";
    EXPECT_EQ(StrategyCenter::PullControl(answer), -1);
    EXPECT_TRUE(answer.empty());
}

// Start-up with a control service that fails: the empty answer gives every address its
// default, and the time is still asked.
TEST_F(controlrequest, UpdateControl_StartupFailureAppliesEmptyAnswerAndSetsOffset) {
    m_service.ScriptControl({}, {503, "{\"queue_size\": 1}"});
    m_service.SetTimeOffset(4000);
    m_center.UpdateControl(false);
    EXPECT_FALSE(g_controlLoaded);
    EXPECT_EQ(m_center.GetQueueSize(), 500);
    EXPECT_EQ(m_center.GetTimeAddr(), m_service.Url("/time"));
    EXPECT_EQ(m_center.GetLogAddr(), m_service.Url("/do?c=1002&v=3.1"));
    EXPECT_EQ(m_service.TimeRequests(), 1);
    ExpectOffsetNear(4000);
}

TEST_F(controlrequest, UpdateControl_ServerTimeOffsetTable) {
    struct Case {
        const char* name;
        std::function<Reply()> time;
        std::string addrs;  // control answer "addrs", to point the time request elsewhere
        bool changes;
        int64_t offset;  // expected, when it changes (approximate for the clock cases)
        bool approximate;
    };
    const auto ahead = [](int64_t ms, std::string suffix) {
        return [=] { return Reply{200, std::to_string(CurrentTimeMs() + ms) + suffix}; };
    };
    const auto fixed = [](int status, std::string body) { return [=] { return Reply{status, body}; }; };
    const Case cases[] = {
        {"positive", ahead(4000, ""), "{}", true, 4000, true},
        {"negative", ahead(-4000, ""), "{}", true, -4000, true},
        {"line end", ahead(4000, "\n"), "{}", true, 4000, true},
        {"zero", fixed(200, "0"), "{}", true, 0, false},
        {"below zero", fixed(200, "-5"), "{}", true, 0, false},
        {"text", fixed(200, "abc"), "{}", true, 0, false},
        {"status 500", fixed(500, "1700000000000"), "{}", false, 0, false},
        {"refused", fixed(200, "1"),
         std::string(R"({"time_addr": ")") + kRefusedBase + R"(/time"})", false, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_serverTimeOffset = 777;
        g_controlLoaded = false;
        m_service.SetTime(c.time);
        m_service.ScriptControl({}, {200, std::string(R"({"addrs": )") + c.addrs + "}"});
        StrategyCenter center;
        center.UpdateControl(false);
        EXPECT_TRUE(g_controlLoaded);
        if (!c.changes) {
            EXPECT_EQ(g_serverTimeOffset.load(), 777);
        } else if (c.approximate) {
            ExpectOffsetNear(c.offset);
        } else {
            EXPECT_EQ(g_serverTimeOffset.load(), c.offset);
        }
    }
}

// main's loop retries once a turn while no answer is loaded; a failed retry changes nothing,
// the successful one applies the answer and sets the offset again, and then pulls stop.
TEST_F(controlrequest, UpdateControl_RetriedEachTurnUntilAnAnswerArrives) {
    m_service.ScriptControl({{500, ""}, {200, ""}, {200, R"({"queue_size": 42})"}},
                            {200, R"({"queue_size": 43})"});
    m_service.SetTimeOffset(4000);
    m_center.UpdateControl(false);
    EXPECT_FALSE(g_controlLoaded);
    EXPECT_EQ(m_service.TimeRequests(), 1);
    ExpectOffsetNear(4000);

    m_service.SetTimeOffset(9000);
    const int turns = 6;
    std::vector<int> controlHitsAfterTurn;
    for (int turn = 1; turn <= turns; ++turn) {
        if (!g_controlLoaded) m_center.UpdateControl(true);
        controlHitsAfterTurn.push_back(static_cast<int>(m_service.ControlRequests().size()));
        if (turn == 1) {
            // A failed retry applies nothing and asks no time.
            EXPECT_EQ(m_center.GetQueueSize(), 500);
            EXPECT_EQ(m_service.TimeRequests(), 1);
            ExpectOffsetNear(4000);
        }
    }
    EXPECT_EQ(controlHitsAfterTurn, (std::vector<int>{2, 3, 3, 3, 3, 3}));
    EXPECT_TRUE(g_controlLoaded);
    EXPECT_EQ(m_center.GetQueueSize(), 42);
    EXPECT_EQ(m_service.TimeRequests(), 2);
    ExpectOffsetNear(9000);
}

TEST_F(controlrequest, RefreshControl_AppliesNewAddressesButNeverTouchesTheOffset) {
    g_serverTimeOffset = 12345;
    m_service.ScriptControl({{500, "{}"}},
                            {200, R"({"addrs": {"time_addr": "http://t.invalid/time",
                                                 "log_addr": "http://l.invalid/do"}})"});
    m_center.RefreshControl();
    EXPECT_FALSE(g_controlLoaded);
    EXPECT_TRUE(m_center.GetTimeAddr().empty());

    m_center.RefreshControl();
    EXPECT_TRUE(g_controlLoaded);
    EXPECT_EQ(m_center.GetTimeAddr(), "http://t.invalid/time");
    EXPECT_EQ(m_center.GetLogAddr(), "http://l.invalid/do");
    EXPECT_EQ(g_serverTimeOffset.load(), 12345);
    EXPECT_EQ(m_service.TimeRequests(), 0);
}

TEST_F(controlrequest, LoadLocalControl_AppliesTheFileTextAndSetsOffset) {
    m_service.SetTimeOffset(4000);
    m_center.LoadLocalControl(R"({"queue_size": 12})");
    EXPECT_TRUE(g_controlLoaded);
    EXPECT_EQ(m_center.GetQueueSize(), 12);
    EXPECT_TRUE(m_service.ControlRequests().empty());
    ExpectOffsetNear(4000);

    // A missing local file gives the empty text: still loaded, defaults applied.
    StrategyCenter center;
    g_controlLoaded = false;
    center.LoadLocalControl("");
    EXPECT_TRUE(g_controlLoaded);
    EXPECT_EQ(center.GetTimeAddr(), m_service.Url("/time"));
}

TEST_F(controlrequest, UpdateControl_NonObjectAnswerIsTheEmptyAnswer) {
    m_service.ScriptControl({}, {200, "[1, 2, {\"queue_size\": 3}]"});
    m_service.SetTimeOffset(4000);
    EXPECT_NO_THROW(m_center.UpdateControl(false));
    EXPECT_TRUE(g_controlLoaded);
    EXPECT_EQ(m_center.GetQueueSize(), 500);
    EXPECT_EQ(m_center.GetTimeAddr(), m_service.Url("/time"));
    ExpectOffsetNear(4000);
}

TEST_F(controlrequest, Logging_LinesCarryNoKeys) {
    CaptureAppender* capture = LogCapture();
    const std::string secret = "5ecre75ecre75ecre75ecre75ecre7aa";
    std::string out;
    EXPECT_EQ(StrategyCenter::HttpPost(std::string("http://pub:") + secret + "@127.0.0.1:1/control",
                                       "a=b", out),
              -1);
    const std::string statusUrl = m_service.Url("/status/404");
    const std::string withUser = "http://pub:" + secret + "@" + statusUrl.substr(7);
    EXPECT_EQ(StrategyCenter::HttpPost(withUser, "a=b", out), 1);
    m_center.ParseControl(std::string(R"({"sentry_key": ")") + secret + R"(", "addrs": )");
    m_center.ParseControl("");
    m_center.UpdateControl(false);

    const std::string text = capture->Text();
    EXPECT_NE(text.find("pull control url = http://127.0.0.1:1/control\n"), std::string::npos);
    EXPECT_NE(text.find("pull control error url = http://127.0.0.1:1/control\n"), std::string::npos);
    EXPECT_NE(text.find("pull control error retcode 404 url = " + statusUrl + "\n"), std::string::npos);
    EXPECT_NE(text.find("control content parse json error : "), std::string::npos);
    EXPECT_NE(text.find("control post info :appid=testAppId&sys_version=unknown"), std::string::npos);
    EXPECT_NE(text.find("pull control success\n"), std::string::npos);
    EXPECT_EQ(text.find(secret), std::string::npos);
    // Nor the built-in keys, which the empty answer put into the centre.
    EXPECT_EQ(text.find(TRV_PROD_SENTRY_SECRET_KEY ":"), std::string::npos);
    EXPECT_EQ(text.find(std::string(":") + TRV_PROD_SENTRY_SECRET_KEY), std::string::npos);
}

}  // namespace
