// The dispatcher, the connection-event handler and the heartbeat; at the end the whole intake
// with a real ZeroMQ PUSH client feeding the listener wired to the handlers.
//
// Uses the fixed heartbeat block, so this program is listed in locked-tests.txt.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zmq.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "DataModel.pb.h"
#include "baselib/log/log4chelper.h"
#include "baselib/zmq/zmqlistener.h"
#include "support/logcapture.h"
#include "support/logwire.h"
#include "support/stats.h"
#include "trevassel/agentconfig.h"
#include "trevassel/agentstate.h"
#include "trevassel/logrecord.h"
#include "trevassel/machineinfo.h"
#include "trevassel/sharedmemory.h"
#include "trevassel/statisticcenter.h"
#include "trevassel/strategycenter.h"
#include "trevassel/zmqhandler.h"

namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAreArray;
using testutil::CaptureAllLines;
using testutil::CaptureAppender;
using testutil::CollectAll;
using testutil::Decode;
using testutil::Entries;
using testutil::EntriesOf;
using testutil::WaitFor;

// The recording sink that stands in for PostLog.
std::mutex g_sinkMutex;
// Written by the handlers and read by the tests, under the mutex above; SetUp empties it, so a
// test sees its own records.
std::vector<std::shared_ptr<Log>> g_posted;

int RecordingSink(std::shared_ptr<Log> record) {
    std::lock_guard<std::mutex> lock(g_sinkMutex);
    g_posted.push_back(std::move(record));
    return 0;
}

std::vector<std::shared_ptr<Log>> Posted() {
    std::lock_guard<std::mutex> lock(g_sinkMutex);
    return g_posted;
}

// Joins fields with the full separator and appends the count of fields as the last field.
std::string Msg(const std::vector<std::string>& fields, int count = -1) {
    // For example, {"2", "app"} gives 2, separator, app, separator, 2. The count leaves itself
    // out, so a message has one field more than its number says. A `count` of zero or more is
    // written instead, which is how the wrong counts are made.
    std::string text;
    for (const std::string& f : fields) {
        text += f;
        text += "\x02\x03\x04";
    }
    text += std::to_string(count < 0 ? static_cast<int>(fields.size()) : count);
    return text;
}

// Code 5/6 fields before the count: value at 9, package size at 11, device type at n-6.
std::vector<std::string> DelayBody(const std::string& code, const std::string& value) {
    // With the count appended there are n = 19 fields, so n - 6 is 13, the place of "pc". The last
    // value, 1000, is the time.
    return {code, "app", "session_id", "s1", "rdevice_id", "r1", "protocol_type", "udp", "value", value,
            "size", "100", "device_type", "pc", "extra", "x", "spare", "1000"};
}

// Collecting also empties the statistics, so a second call sees only what was measured since the
// first.
std::vector<std::unique_ptr<Stat>> TakeStats() { return CollectAll(*g_statisticCenter); }

// Adds up the samples of one statistic type and skips the others. Each type names its counter
// differently, so each has a branch of its own; the branches compile for every T, and is_same lets
// only the matching one count.
template <typename T>
uint64_t SampleCount(const std::vector<std::unique_ptr<Stat>>& stats) {
    uint64_t n = 0;
    for (const auto& s : stats) {
        if (auto d = dynamic_cast<const SDelayStat*>(s.get()); d && std::is_same<T, SDelayStat>::value) {
            n += d->delay.count;
        }
        if (auto l = dynamic_cast<const SPacketLossStat*>(s.get()); l && std::is_same<T, SPacketLossStat>::value) {
            n += l->packet_loss.count;
        }
        if (auto p = dynamic_cast<const PerformanceStat*>(s.get()); p && std::is_same<T, PerformanceStat>::value) {
            n += p->method_time.count;
        }
    }
    return n;
}

class ZmqHandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_log = CaptureAllLines();
        m_savedPost = ZmqHandler::s_postLog;
        ZmqHandler::s_postLog = &RecordingSink;
        {
            std::lock_guard<std::mutex> lock(g_sinkMutex);
            g_posted.clear();
        }
        // These globals outlive a test, so each test starts from the same known values. The device
        // id and the two thresholds below are the ones the tests expect in records and compare
        // against.
        g_collecting = true;
        g_clientCount = 0;
        g_serverTimeOffset = 0;
        g_machineInfo.device_id = "AA-BB-CC-DD-EE-FF";
        g_strategyCenter.ParseControl(R"({"delay": 500, "loss": 10.0})");
        TakeStats();
        // Comes last, so that lines written during the setup don't spoil the tests that expect an
        // empty log.
        m_log->Clear();
    }
    void TearDown() override {
        ZmqHandler::s_postLog = m_savedPost;
        g_collecting = true;
    }

    CaptureAppender* m_log = nullptr;
    ZmqHandler::PostLogFn m_savedPost = nullptr;
};

TEST_F(ZmqHandlerTest, ProcessMessage_codes1To4PostOneParsedRecordOfTheirType) {
    // Added to the time of the record: 1000 in the message becomes 1250 in the entries.
    g_serverTimeOffset = 250;
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"1", "sarvetic_base_log"}, {"2", "sarvetic_essential_log"}, {"3", "sarvetic_err_log"}, {"4", "sarvetic_crash_log"}};
    for (const auto& [code, type] : cases) {
        ZmqHandler::ProcessMessage(Msg({code, "app", "level", "high", "time", "1000"}));
    }
    const auto posted = Posted();
    ASSERT_EQ(posted.size(), 4u);
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].first);
        EXPECT_EQ(posted[i]->m_logType, cases[i].second);
        EXPECT_EQ(posted[i]->m_appId, "app");
        const DataModel::UpLogRequest request = Decode(*posted[i]);
        EXPECT_EQ(request.base().logtype(), cases[i].second);
        const Entries entries = EntriesOf(request);
        // What follows level and time depends on the code, so only a least size is asked here; for
        // code 2 it is the device id and nothing else.
        ASSERT_GE(entries.size(), 3u);
        EXPECT_EQ(entries[0], (std::pair<std::string, std::string>("level", "high")));
        EXPECT_EQ(entries[1], (std::pair<std::string, std::string>("time", "1250")));
    }
    EXPECT_THAT(EntriesOf(Decode(*posted[1])),
                ElementsAreArray(Entries{{"level", "high"}, {"time", "1250"}, {"device_id", "AA-BB-CC-DD-EE-FF"}}));
    EXPECT_EQ(EntriesOf(Decode(*posted[0]))[2].first, "win_version");  // the machine facts follow
    EXPECT_TRUE(m_log->Lines().empty());
}

TEST_F(ZmqHandlerTest, ProcessMessage_aCountThatDoesNotMatchIsLoggedAndDropped) {
    const std::vector<std::string> body = {"2", "app", "level", "high", "time", "1000"};
    ZmqHandler::ProcessMessage(Msg(body, 5));
    ZmqHandler::ProcessMessage(Msg(body, 7));
    // An empty value vanishes, so the sender's count no longer matches.
    ZmqHandler::ProcessMessage(Msg({"2", "app", "level", "", "time", "1000"}, 6));
    // Cuts off the one-digit count 6 and puts the largest int in its place, a value to which
    // nothing can be added without overflow.
    ZmqHandler::ProcessMessage(Msg(body, -1).substr(0, Msg(body).size() - 1) + "2147483647");
    EXPECT_TRUE(Posted().empty());
    EXPECT_EQ(m_log->Count("file_log ERROR msg  parse error !!"), 4u);
}

// Unlike a wrong count, these leave no trace in the log. The code is compared as exact text, so
// "01" and "1 " are unknown. The eleven-field messages have a value over the threshold in field 9
// but lack the package size in field 11, and they give neither a record nor a sample. In the NUL
// case the text ends after "app", which leaves two fields.
TEST_F(ZmqHandlerTest, ProcessMessage_dropsWithoutALogLine) {
    const struct {
        const char* name;
        std::string message;
    } cases[] = {
        {"empty", ""},
        {"two fields", Msg({"2"})},
        {"NUL before the third field", std::string("2\x02" "app\0\x02" "2", 9)},
        {"code 7", Msg({"7", "app", "k", "v", "x", "1"})},
        {"code 8", Msg({"8", "app", "k", "v", "x", "1"})},
        {"unknown code", Msg({"x", "app", "k", "v", "x", "1"})},
        {"upper-case A", Msg({"A", "app", "k", "v", "x", "1"})},
        {"01 is not 1", Msg({"01", "app", "k", "v", "x", "1"})},
        {"1 and a blank is not 1", Msg({"1 ", "app", "k", "v", "x", "1"})},
        {"code 5 with eleven fields", Msg({"5", "app", "s", "s1", "r", "r1", "p", "udp", "d", "900"})},
        {"code 6 with eleven fields", Msg({"6", "app", "s", "s1", "r", "r1", "p", "udp", "d", "90"})},
    };
    for (const auto& c : cases) {
        ZmqHandler::ProcessMessage(c.message);
        EXPECT_TRUE(Posted().empty()) << c.name;
    }
    // While the agent is stopping even a bad count passes silently.
    g_collecting = false;
    ZmqHandler::ProcessMessage(Msg({"2", "app", "k", "v", "x", "1"}));
    // The right count would be 6; with collecting on, this message would be logged as an error.
    ZmqHandler::ProcessMessage(Msg({"2", "app", "k", "v", "x", "1"}, 9));
    g_collecting = true;
    EXPECT_TRUE(Posted().empty());
    EXPECT_TRUE(m_log->Lines().empty());
    EXPECT_TRUE(TakeStats().empty());
}

TEST_F(ZmqHandlerTest, ProcessMessage_aRuleForTheCodeTextDecidesCollection) {
    g_strategyCenter.ParseControl(R"({"rules": [{"logtype": "4", "is_collect": 0},
                                                {"logtype": "sarvetic_err_log", "is_collect": 0}]})");
    // The rule is looked up by the code text "4", so this message is dropped.
    ZmqHandler::ProcessMessage(Msg({"4", "app", "k", "v", "x", "1"}));
    ZmqHandler::ProcessMessage(Msg({"3", "app", "k", "v", "x", "1"}));  // a type-name rule does not apply
    // Rules stay in the global strategy centre, and SetUp sets only the thresholds, so collecting
    // is switched on again for later tests.
    g_strategyCenter.ParseControl(R"({"rules": [{"logtype": "4", "is_collect": 1},
                                                {"logtype": "sarvetic_err_log", "is_collect": 1}]})");
    const auto posted = Posted();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0]->m_logType, "sarvetic_err_log");
    EXPECT_TRUE(m_log->Lines().empty());
}

// Every message here gives one sample, posted or not, even when the value is no number; the record
// depends on the threshold of 500 from SetUp, with 500 itself included.
TEST_F(ZmqHandlerTest, ProcessMessage_delayFeedsStatisticsAndPostsAtOrAboveTheThreshold) {
    const struct {
        const char* delay;
        bool record;
    } cases[] = {{"600", true}, {"499", false}, {"500", true}, {"abc", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.delay);
        ZmqHandler::ProcessMessage(Msg(DelayBody("5", c.delay)));
        const auto posted = Posted();
        ASSERT_EQ(posted.size(), c.record ? 1u : 0u);
        if (c.record) {
            EXPECT_EQ(posted[0]->m_logType, "sarvetic_sdelay_log");
        }
        EXPECT_EQ(SampleCount<SDelayStat>(TakeStats()), 1u);
        std::lock_guard<std::mutex> lock(g_sinkMutex);
        g_posted.clear();
    }
    // A new threshold applies from the next message on.
    g_strategyCenter.ParseControl(R"({"delay": 700})");
    // 600 was posted under the threshold of 500 and is not under 700. SetUp puts 500 back for the
    // next test.
    ZmqHandler::ProcessMessage(Msg(DelayBody("5", "600")));
    EXPECT_TRUE(Posted().empty());
}

// The loss is compared as a number, so "10" equals 10.0. "nan" makes no record, as it is not at or
// above any threshold, yet it counts as a sample like the others.
TEST_F(ZmqHandlerTest, ProcessMessage_lossFeedsStatisticsAndPostsAtOrAboveTheThreshold) {
    const struct {
        const char* loss;
        bool record;
    } cases[] = {{"10.0", true}, {"10", true}, {"9.99", false}, {"abc", false}, {"nan", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.loss);
        ZmqHandler::ProcessMessage(Msg(DelayBody("6", c.loss)));
        const auto posted = Posted();
        ASSERT_EQ(posted.size(), c.record ? 1u : 0u);
        if (c.record) {
            EXPECT_EQ(posted[0]->m_logType, "sarvetic_sloss_log");
        }
        EXPECT_EQ(SampleCount<SPacketLossStat>(TakeStats()), 1u);
        std::lock_guard<std::mutex> lock(g_sinkMutex);
        g_posted.clear();
    }
}

TEST_F(ZmqHandlerTest, ProcessMessage_performanceFeedsStatisticsOnly) {
    ZmqHandler::ProcessMessage(Msg({"9", "app", "session_id", "s1", "method", "login", "time", "12.5", "device_type",
                                    "pc", "extra", "x", "spare", "1000"}));
    // The count of 6 is right, but the message ends before the field with the time, so no sample
    // comes of it; that leaves the one from the first message.
    ZmqHandler::ProcessMessage(Msg({"9", "app", "s", "s1", "m", "login"}));  // seven fields
    EXPECT_TRUE(Posted().empty());
    EXPECT_EQ(SampleCount<PerformanceStat>(TakeStats()), 1u);
}

// The name is field 3 and the settings text field 5. The text is kept as sent, under that name,
// and a later message replaces it whole.
TEST_F(ZmqHandlerTest, ProcessMessage_code100StoresAndReplacesTheApplicationsSettings) {
    const std::string first = R"([{"filePrefix":"app","path":"C:/logs","rowNum":100}])";
    const std::string second = R"([{"filePrefix":"b","path":"/var/log","rowNum":5}])";
    ZmqHandler::ProcessMessage(Msg({"100", "app", "name", "MyApp", "cfg", first}));
    std::string text;
    ASSERT_TRUE(GetAppLogConfig("MyApp", &text));
    EXPECT_EQ(text, first);
    ZmqHandler::ProcessMessage(Msg({"100", "app", "name", "MyApp", "cfg", second}));
    ZmqHandler::ProcessMessage(Msg({"100", "app", "name", "MyApp"}));  // five fields: no change
    ASSERT_TRUE(GetAppLogConfig("MyApp", &text));
    EXPECT_EQ(text, second);
    EXPECT_FALSE(GetAppLogConfig("Other", &text));
    EXPECT_TRUE(Posted().empty());
}

TEST_F(ZmqHandlerTest, OnMessage_usesTheTextUpToTheFirstNul) {
    // The explicit 9 takes in the NUL and the eight letters after it; without it the string would
    // stop at the NUL and be empty.
    std::string frame = Msg({"2", "app", "k", "v", "x", "5"}) + std::string("\0trailing", 9);
    int length = static_cast<int>(frame.size());
    ZmqHandler::OnMessage(frame.data(), length);
    EXPECT_EQ(length, static_cast<int>(frame.size()));
    ASSERT_EQ(Posted().size(), 1u);
}

// Only 32 and 512 move the count: up by one and down by one, but not below 0, as the third 512
// shows. 4096 and 8 are logged without changing it.
TEST_F(ZmqHandlerTest, OnEvent_countsAcceptedAndDisconnectedNeverBelowZero) {
    const struct {
        uint16_t event;
        int count;
    } steps[] = {{32, 1}, {4096, 1}, {32, 2}, {512, 1}, {512, 0}, {512, 0}, {8, 0}};
    for (const auto& s : steps) {
        ZmqHandler::OnEvent(s.event);
        EXPECT_EQ(g_clientCount.load(), s.count) << s.event;
    }
    EXPECT_EQ(m_log->Count("file_log INFO state code :[ 32 ] info:  ZMQ_EVENT_ACCEPTED"), 2u);
    EXPECT_EQ(m_log->Count("file_log INFO state code :[ 4096 ] info:  ZMQ_EVENT_4096"), 1u);
    EXPECT_EQ(m_log->Count("file_log INFO state code :[ 512 ] info:  ZMQ_EVENT_DISCONNECTED"), 3u);
    EXPECT_EQ(m_log->Lines().size(), 7u);
}

// The name depends on the whole number, not on its bits: 3 is 1 and 2 together and still gets the
// numbered form.
TEST(ZmqHandlerNames, EventName_namesEveryLibraryEventAndNumbersTheRest) {
    const std::vector<std::pair<uint16_t, std::string>> names = {
        {1, "ZMQ_EVENT_CONNECTED"},       {2, "ZMQ_EVENT_CONNECT_DELAYED"}, {4, "ZMQ_EVENT_CONNECT_RETRIED"},
        {8, "ZMQ_EVENT_LISTENING"},       {16, "ZMQ_EVENT_BIND_FAILED"},    {32, "ZMQ_EVENT_ACCEPTED"},
        {64, "ZMQ_EVENT_ACCEPT_FAILED"},  {128, "ZMQ_EVENT_CLOSED"},        {256, "ZMQ_EVENT_CLOSE_FAILED"},
        {512, "ZMQ_EVENT_DISCONNECTED"},  {1024, "ZMQ_EVENT_MONITOR_STOPPED"}, {4096, "ZMQ_EVENT_4096"},
        {0, "ZMQ_EVENT_0"},               {3, "ZMQ_EVENT_3"},
    };
    for (const auto& [event, name] : names) {
        EXPECT_EQ(ZmqHandler::EventName(event), name);
    }
}

TEST_F(ZmqHandlerTest, Heartbeat_writesTheCurrentTimeInMillisecondsAndLogsAtDebug) {
    ASSERT_EQ(CreateSharedMemory(kHeartbeatBlock, kHeartbeatBlockSize), 0);
    const int64_t before = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
    ZmqHandler::Heartbeat();
    std::string first;
    ASSERT_EQ(ReadSharedMemory(kHeartbeatBlock, &first), 0);
    // Milliseconds since 1970 have 13 digits for present dates; seconds would have 10.
    EXPECT_EQ(first.size(), 13u);
    EXPECT_EQ(first.find_first_not_of("0123456789"), std::string::npos);
    EXPECT_GE(std::stoll(first), before);
    std::this_thread::sleep_for(2ms);  // so the next tick has a later time to write
    ZmqHandler::Heartbeat();
    std::string second;
    ASSERT_EQ(ReadSharedMemory(kHeartbeatBlock, &second), 0);
    EXPECT_GT(std::stoll(second), std::stoll(first));
    EXPECT_EQ(m_log->Count("file_log DEBUG heart_beat"), 2u);
}

// ---- The whole intake: a real PUSH client, the listener and the handlers ------------------

class IntakeTest : public ZmqHandlerTest {
protected:
    void SetUp() override {
        // The recording sink and the log capture must be in place before the listener starts to
        // call the handlers.
        ZmqHandlerTest::SetUp();
        m_block = "trvtest." + std::to_string(getpid()) + ".intake.pull.address";
        ZmqTimings fast;
        fast.turnMs = 10;
        fast.turnsPerTick = 5;
        // The test doesn't know the address beforehand; the listener writes it into the block
        // named by `m_block`, where it is read back below.
        m_listener = std::make_unique<ZmqListener>(0, fast, m_block);
        // The callbacks and the context are set before start(), after which the listener may use
        // them at any time.
        m_listener->on_event = &ZmqHandler::OnEvent;
        m_listener->on_message = &ZmqHandler::OnMessage;
        m_listener->on_tick = &ZmqHandler::Heartbeat;
        m_listener->context = zmq_ctx_new();
        m_listener->start();
        // Polls until the block has an address. The comma expression stores it and yields true, so
        // `m_address` is set only once a non-empty text was read.
        ASSERT_TRUE(WaitFor([&] {
            std::string address;
            return ReadSharedMemory(m_block, &address) == 0 && !address.empty() && (m_address = address, true);
        }));
        m_clientContext = zmq_ctx_new();
    }
    void TearDown() override {
        // Stopped first, so that no handler is called any more when the base class puts back the
        // real sink.
        m_listener->stop();
        // Waits until every socket of this context is closed, so a test must close what Connect
        // gave it.
        zmq_ctx_term(m_clientContext);
        std::error_code ignored;
        std::filesystem::remove("/dev/shm/" + m_block, ignored);
        ZmqHandlerTest::TearDown();
    }

    void* Connect() {
        void* push = zmq_socket(m_clientContext, ZMQ_PUSH);
        // After closing, unsent messages are kept for at most two seconds; this also bounds the
        // wait in TearDown.
        int linger = 2000;
        zmq_setsockopt(push, ZMQ_LINGER, &linger, sizeof(linger));
        EXPECT_EQ(zmq_connect(push, m_address.c_str()), 0);
        return push;
    }
    static void Send(void* push, const std::string& text) { zmq_send(push, text.data(), text.size(), 0); }

    std::string m_block;
    std::string m_address;
    std::unique_ptr<ZmqListener> m_listener;
    void* m_clientContext = nullptr;
};

TEST_F(IntakeTest, PushClient_everyTypeCodeReachesRecordsStatisticsAndSettings) {
    void* push = Connect();
    ASSERT_TRUE(WaitFor([] { return g_clientCount.load() == 1; }));

    Send(push, Msg({"1", "app", "ver", "3", "spare", "1000"}));
    Send(push, Msg({"2", "app", "level", "high", "spare", "1001"}));
    Send(push, Msg({"2", "app", "level", "high", "spare", "1001"}, 9));  // bad count
    Send(push, Msg({"3", "app", "err", "e1", "spare", "1002"}));
    Send(push, Msg({"4", "app", "crash", "c1", "spare", "1003"}));
    // 900 and 20.5 are over the thresholds of 500 and 10 from SetUp, so both leave a record as
    // well as a sample.
    Send(push, Msg(DelayBody("5", "900")));
    Send(push, Msg(DelayBody("6", "20.5")));
    Send(push, Msg({"7", "app", "k", "v", "spare", "1"}));
    Send(push, Msg({"8", "app", "k", "v", "spare", "1"}));
    Send(push, Msg({"9", "app", "session_id", "s1", "method", "m", "time", "40", "device_type", "pc", "e", "x",
                    "spare", "1"}));
    Send(push, Msg({"100", "app", "name", "IntakeApp", "cfg", "[]"}));
    Send(push, Msg({"3", "app", "after", "bad", "spare", "1004"}));  // later messages still work

    // Seven records: one each for codes 1 to 6 and one for the last code 3. The wrong count and
    // codes 7, 8, 9 and 100 post none.
    ASSERT_TRUE(WaitFor([] { return Posted().size() == 7; }));
    std::string settings;
    ASSERT_TRUE(WaitFor([&] { return GetAppLogConfig("IntakeApp", &settings); }));
    EXPECT_EQ(settings, "[]");

    const auto posted = Posted();
    const std::vector<std::string> types = {"sarvetic_base_log",  "sarvetic_essential_log", "sarvetic_err_log",
                                            "sarvetic_crash_log", "sarvetic_sdelay_log",    "sarvetic_sloss_log",
                                            "sarvetic_err_log"};
    // One PUSH socket delivers in the order of sending, so the index gives the expected type.
    for (size_t i = 0; i < types.size(); ++i) {
        EXPECT_EQ(Decode(*posted[i]).base().logtype(), types[i]);
    }
    // The last value comes out under the name "time" although the key sent was "spare". The offset
    // is 0 here, so the value itself is unchanged.
    EXPECT_THAT(EntriesOf(Decode(*posted[1])),
                ElementsAreArray(Entries{{"level", "high"}, {"time", "1001"}, {"device_id", "AA-BB-CC-DD-EE-FF"}}));
    EXPECT_THAT(EntriesOf(Decode(*posted[6])),
                ElementsAreArray(Entries{{"after", "bad"}, {"time", "1004"}, {"device_id", "AA-BB-CC-DD-EE-FF"}}));
    EXPECT_EQ(m_log->Count("file_log ERROR msg  parse error !!"), 1u);

    const auto stats = TakeStats();
    EXPECT_EQ(SampleCount<SDelayStat>(stats), 1u);
    EXPECT_EQ(SampleCount<SPacketLossStat>(stats), 1u);
    EXPECT_EQ(SampleCount<PerformanceStat>(stats), 1u);

    // The connection events move the count: accepted (32), handshake (4096), disconnected (512).
    zmq_close(push);
    ASSERT_TRUE(WaitFor([] { return g_clientCount.load() == 0; }));
    EXPECT_EQ(m_log->Count("file_log INFO state code :[ 32 ] info:  ZMQ_EVENT_ACCEPTED"), 1u);
    EXPECT_EQ(m_log->Count("file_log INFO state code :[ 4096 ] info:  ZMQ_EVENT_4096"), 1u);
    EXPECT_EQ(m_log->Count("file_log INFO state code :[ 512 ] info:  ZMQ_EVENT_DISCONNECTED"), 1u);
}

TEST_F(IntakeTest, Clients_comingAndGoingLeaveTheCountAtZero) {
    std::vector<void*> pushes;
    for (int i = 0; i < 3; ++i) {
        pushes.push_back(Connect());
        // Code 7 is dropped by the dispatcher, so this is traffic without records.
        Send(pushes.back(), Msg({"7", "app", "k", "v", "x", "1"}));
    }
    ASSERT_TRUE(WaitFor([] { return g_clientCount.load() == 3; }));
    for (void* push : pushes) {
        zmq_close(push);
    }
    // Each disconnect takes off one, so reaching 0 needs all three.
    ASSERT_TRUE(WaitFor([] { return g_clientCount.load() == 0; }));
}

}  // namespace
