/*
 * Feeds control answers, as JSON text or parsed values, to a StrategyCenter and checks the
 * settings, addresses, rules and crash-report target that result. Numeric settings and rules carry
 * over from one answer to the next, while addresses, key and dump switch are worked out anew each
 * time from the answer, g_config and the built-in hosts. Sending also depends on time: an applied
 * rule may send until UpdateSendWindows compares its windows with a minute of the day. The centre
 * is shared between threads, so the last test runs lookups while answers are applied.
 */
#include "trevassel/strategycenter.h"

#include <atomic>
#include <cfloat>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "buildsettings.h"
#include "platform/crashpath/dumpcontext.h"
#include "trevassel/agentconfig.h"

namespace {

using Window = std::pair<int32_t, int32_t>;
using Windows = std::vector<Window>;

// What GetBaseUrl falls back to when the configured address is unusable. It is the pre-release
// host even though the fixture sets on_line to true.
const std::string kDefaultBase = std::string("https://") + TRV_PRERELEASE_CONTROL_HOST;
const std::string kProdDumpAddr =
    std::string("http://") + TRV_PROD_DUMP_HOST + "/dump_service/api/3/minidump/";
const std::string kProdDsn = std::string("http://") + TRV_PROD_SENTRY_PUBLIC_KEY + ":" +
                             TRV_PROD_SENTRY_SECRET_KEY + "@" + TRV_PROD_DUMP_HOST + "/3";
// Has no scheme, because the pre-release address is expected with "http" in some cases and with
// "https" in others; the tests put it in front.
const std::string kPreDumpPath =
    std::string(TRV_PRERELEASE_DUMP_HOST) + "/dump_service/api/11/minidump/";
const std::string kPreDsn = std::string("http://") + TRV_PRERELEASE_SENTRY_PUBLIC_KEY + ":" +
                            TRV_PRERELEASE_SENTRY_SECRET_KEY + "@" + TRV_PRERELEASE_DUMP_HOST + "/11";

// A parse error is reported as a non-fatal failure, so the test goes on with whatever value was
// read up to that point.
Json::Value ParseJson(const std::string& text) {
    Json::Value root;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &root, &errors))
        << text << ": " << errors;
    return root;
}

// Every test works on its own centre and restores the two configuration values it may change.
class strategycenter : public ::testing::Test {
protected:
    void SetUp() override {
        m_savedBizUrl = g_config.biz_url;
        m_savedOnLine = g_config.on_line;
        g_config.biz_url = "https://control.example.test/control";
        g_config.on_line = true;
    }
    void TearDown() override {
        g_config.biz_url = m_savedBizUrl;
        g_config.on_line = m_savedOnLine;
    }

    // For tests that apply answers one after another. Tests with a case table build a local centre
    // in each pass instead, since settings and rules would carry over from one case to the next.
    StrategyCenter m_center;

private:
    std::string m_savedBizUrl;
    bool m_savedOnLine = true;
};

// What a centre holds before any answer has changed it. The queue size here, 500, differs from the
// 300 used for a zero or negative value, so the tests can tell "kept" from "replaced".
void ExpectInitialSettings(StrategyCenter& c) {
    EXPECT_EQ(c.GetQueueSize(), 500);
    EXPECT_EQ(c.GetFrequency(), 5);
    EXPECT_FLOAT_EQ(c.GetLoss(), 10.0f);
    EXPECT_EQ(c.GetDelay(), 500);
}

TEST_F(strategycenter, EmptyAnswer_FillsEveryAddressAndKeepsInitialSettings) {
    struct Case {
        bool onLine;
        std::string sentryAddr, dsn, key;
    };
    const Case cases[] = {
        {true, kProdDumpAddr, kProdDsn, TRV_PROD_SENTRY_PUBLIC_KEY},
        // Without an "addrs" object the pre-release crash-report address is the "http" form.
        {false, "http://" + kPreDumpPath, kPreDsn, TRV_PRERELEASE_SENTRY_PUBLIC_KEY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.onLine ? "production" : "pre-release");
        // Has to be set before ParseControl, which picks the production or pre-release defaults
        // while it applies the answer.
        g_config.on_line = c.onLine;
        StrategyCenter center;
        // The addresses are not there from the start: the log address is empty until an answer,
        // even an empty one, has been applied.
        EXPECT_TRUE(center.GetLogAddr().empty());
        center.ParseControl("");
        ExpectInitialSettings(center);
        EXPECT_TRUE(center.GetDumpIsOpen());
        EXPECT_EQ(center.GetLogAddr(), "https://control.example.test/do?c=1002&v=3.1");
        EXPECT_EQ(center.GetTimeAddr(), "https://control.example.test/time");
        EXPECT_EQ(center.GetSentryAddr(), c.sentryAddr);
        EXPECT_EQ(center.GetSentryLogAddr(), c.dsn);
        EXPECT_EQ(center.GetSentryKey(), c.key);
        // The published record must carry the same address and key as the getters, since the crash
        // path reads the record and not the centre.
        const DumpTarget* target = center.PublishedDumpTarget();
        ASSERT_NE(target, nullptr);
        EXPECT_EQ(target->addr, c.sentryAddr);
        EXPECT_EQ(target->key, c.key);
        // With no rule for a log type the lookups give permissive answers: collect, send and store
        // are all true and the size is 300.
        StrategyRule rule;
        EXPECT_FALSE(center.GetRule("sarvetic_base_log", rule));
        EXPECT_TRUE(center.IsCollect("sarvetic_comm_stat_log"));
        EXPECT_TRUE(center.CanSend("sarvetic_base_log"));
        EXPECT_TRUE(center.CanStore("sarvetic_base_log"));
        EXPECT_EQ(center.StorageSize("sarvetic_base_log"), 300);
    }
}

TEST_F(strategycenter, ParseControl_UnreadableTextKeepsWhatWasReadBeforeTheError) {
    // The text ends where the value of "delay" should be. The members read before that point are
    // still applied, so the queue size becomes 42, delay stays at 500 and the addresses are filled
    // in as usual.
    m_center.ParseControl(R"({"queue_size": 42, "delay": )");
    EXPECT_EQ(m_center.GetQueueSize(), 42);
    EXPECT_EQ(m_center.GetDelay(), 500);
    EXPECT_EQ(m_center.GetTimeAddr(), "https://control.example.test/time");
}

// An answer whose top level is not an object must never throw (it would end the agent from a
// timer thread): it is applied like the empty answer, over the current state.
TEST_F(strategycenter, NonObjectAnswer_IsAppliedLikeTheEmptyAnswer) {
    // Five thousand open brackets go past the default nesting limit of JsonCpp's reader, which
    // throws at that point instead of returning false, so the exception must be caught inside
    // ParseControl.
    const std::string nested = std::string(5000, '[') + std::string(5000, ']');
    const std::string texts[] = {"[]", "[{\"queue_size\": 1}]", "\"text\"", "42", "true",
                                 "null", nested, "{\"rules\": 5}", "{\"addrs\": []}"};
    for (const std::string& text : texts) {
        SCOPED_TRACE(text.substr(0, 40));
        StrategyCenter center;
        // The first answer moves everything away from its defaults, so the checks below can tell
        // what the second one keeps from what it resets.
        center.ParseControl(R"({"queue_size": 800, "sentry_key": "k1",
            "addrs": {"log_addr": "L", "time_addr": "T"},
            "rules": [{"logtype": "t", "is_collect": 0}]})");
        ASSERT_EQ(center.GetLogAddr(), "L");
        EXPECT_NO_THROW(center.ParseControl(text));
        // The queue size and the rule for "t" survive, while both addresses and the key return to
        // their defaults. The last two texts are objects with one member of the wrong type and
        // must give the same result.
        EXPECT_EQ(center.GetQueueSize(), 800);
        EXPECT_EQ(center.GetLogAddr(), "https://control.example.test/do?c=1002&v=3.1");
        EXPECT_EQ(center.GetTimeAddr(), "https://control.example.test/time");
        EXPECT_EQ(center.GetSentryKey(), TRV_PROD_SENTRY_PUBLIC_KEY);
        EXPECT_FALSE(center.IsCollect("t"));
    }
    // The same values handed over already parsed.
    for (const Json::Value& v : {Json::Value(Json::arrayValue), Json::Value("x"), Json::Value(3.5)}) {
        StrategyCenter center;
        // Goes past the parser, so ApplyControl has to cope with a value that is not an object by
        // itself.
        EXPECT_NO_THROW(center.ApplyControl(v));
        EXPECT_EQ(center.GetTimeAddr(), "https://control.example.test/time");
    }
}

TEST_F(strategycenter, ApplyControl_NumericSettingsTakeIntegralValuesWithFallbacks) {
    struct Case {
        std::string answer;
        int32_t queueSize, frequency;
        float loss;
        int32_t delay;
    };
    // Two different outcomes show for queue_size: an integer of 0 or less becomes 300, while a
    // value of another type, with a fraction or beyond int32_t leaves the current 500. 800.0
    // counts as the integer 800. For delay 0 is a valid value, and for frequency it is not. A loss
    // of 1e300 ends at FLT_MAX.
    const Case cases[] = {
        {R"({"queue_size": 0})", 300, 5, 10.0f, 500},
        {R"({"queue_size": -7})", 300, 5, 10.0f, 500},
        {R"({"queue_size": "800"})", 500, 5, 10.0f, 500},
        {R"({"queue_size": 800.0})", 800, 5, 10.0f, 500},
        {R"({"queue_size": 800.5})", 500, 5, 10.0f, 500},
        {R"({"queue_size": true})", 500, 5, 10.0f, 500},
        {R"({"queue_size": 3000000000})", 500, 5, 10.0f, 500},
        {R"({"queue_size": null})", 500, 5, 10.0f, 500},
        {R"({"frequency": 0})", 500, 5, 10.0f, 500},
        {R"({"frequency": 12})", 500, 12, 10.0f, 500},
        {R"({"delay": 0})", 500, 5, 10.0f, 0},
        {R"({"delay": -1})", 500, 5, 10.0f, 500},
        {R"({"delay": 2147483647})", 500, 5, 10.0f, 2147483647},
        {R"({"loss": -1})", 500, 5, 10.0f, 500},
        {R"({"loss": 2})", 500, 5, 2.0f, 500},
        {R"({"loss": 0.25})", 500, 5, 0.25f, 500},
        {R"({"loss": "3"})", 500, 5, 10.0f, 500},
        {R"({"loss": false})", 500, 5, 10.0f, 500},
        // Far outside the float range: clamped, not converted blindly.
        {R"({"loss": 1e300})", 500, 5, FLT_MAX, 500},
        {R"({"loss": -1e300})", 500, 5, 10.0f, 500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        // A fresh centre for each case, so a setting that the answer does not touch must show its
        // initial value.
        StrategyCenter center;
        center.ParseControl(c.answer);
        EXPECT_EQ(center.GetQueueSize(), c.queueSize);
        EXPECT_EQ(center.GetFrequency(), c.frequency);
        EXPECT_FLOAT_EQ(center.GetLoss(), c.loss);
        EXPECT_EQ(center.GetDelay(), c.delay);
    }
}

TEST_F(strategycenter, ApplyControl_AbsentSettingsKeepTheirCurrentValue) {
    // None of these four numbers is an initial value or a fallback, so a setting that was reset
    // instead of kept would show. In the next answer queue_size has the wrong type and the other
    // three are absent; both must leave the old value.
    m_center.ParseControl(R"({"queue_size": 9, "frequency": 7, "loss": 1.5, "delay": 3})");
    m_center.ParseControl(R"({"queue_size": "x"})");
    EXPECT_EQ(m_center.GetQueueSize(), 9);
    EXPECT_EQ(m_center.GetFrequency(), 7);
    EXPECT_FLOAT_EQ(m_center.GetLoss(), 1.5f);
    EXPECT_EQ(m_center.GetDelay(), 3);
}

TEST_F(strategycenter, GetFrequencyMs_NeverOverflows) {
    m_center.ParseControl(R"({"frequency": 5})");
    EXPECT_EQ(m_center.GetFrequencyMs(), 5000u);
    // The largest frequency whose milliseconds fit in uint32_t: 4294967 * 1000 = 4294967000, just
    // under 4294967295. One more would wrap round to a tiny interval, so larger values must stop
    // at UINT32_MAX.
    m_center.ParseControl(R"({"frequency": 4294967})");
    EXPECT_EQ(m_center.GetFrequencyMs(), 4294967000u);
    m_center.ParseControl(R"({"frequency": 2147483647})");
    EXPECT_EQ(m_center.GetFrequencyMs(), UINT32_MAX);
}

TEST_F(strategycenter, ApplyControl_AddressesTextsOrEnvironmentDefaults) {
    struct Case {
        bool onLine;
        std::string answer;
        std::string logAddr, timeAddr, sentryAddr, dsn;
    };
    const std::string base = "https://control.example.test";
    // What selects "https" for the pre-release crash-report address is that "addrs" is an object,
    // not that its members are usable: {"sentry_addr": 5} gives "https", while a text in place of
    // the object gives "http". Production uses "http" in either case. An address given as text is
    // taken as it is, even "x".
    const Case cases[] = {
        // Only "log_addr": the others from the base and the environment ("https" pre-release).
        {false, R"({"addrs": {"log_addr": "x"}})", "x", base + "/time", "https://" + kPreDumpPath,
         kPreDsn},
        {true, R"({"addrs": {"log_addr": "x"}})", "x", base + "/time", kProdDumpAddr, kProdDsn},
        {false, R"({"addrs": "not an object"})", base + "/do?c=1002&v=3.1", base + "/time",
         "http://" + kPreDumpPath, kPreDsn},
        {false, R"({"addrs": {"sentry_addr": 5, "time_addr": null}})", base + "/do?c=1002&v=3.1",
         base + "/time", "https://" + kPreDumpPath, kPreDsn},
        {true,
         R"({"addrs": {"log_addr": "l", "time_addr": "t", "sentry_addr": "s", "sentry_log_addr": "d"}})",
         "l", "t", "s", "d"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        // The expected defaults depend on this flag, so it is set before the answer is applied.
        g_config.on_line = c.onLine;
        StrategyCenter center;
        center.ParseControl(c.answer);
        EXPECT_EQ(center.GetLogAddr(), c.logAddr);
        EXPECT_EQ(center.GetTimeAddr(), c.timeAddr);
        EXPECT_EQ(center.GetSentryAddr(), c.sentryAddr);
        EXPECT_EQ(center.GetSentryLogAddr(), c.dsn);
    }
}

TEST_F(strategycenter, ApplyControl_KeyAndDumpSwitchTakeOnlyTheirOwnType) {
    struct Case {
        std::string answer;
        std::string key;
        bool dumpIsOpen;
    };
    // Only a real boolean sets the switch: 0 and "false" both leave it open. A key that is absent
    // or not a text gives the environment's public key.
    const Case cases[] = {
        {R"({"sentry_key": "abc", "dump_isopen": false})", "abc", false},
        {R"({"sentry_key": 12, "dump_isopen": "false"})", TRV_PROD_SENTRY_PUBLIC_KEY, true},
        {R"({"dump_isopen": 0})", TRV_PROD_SENTRY_PUBLIC_KEY, true},
        {R"({"dump_isopen": true})", TRV_PROD_SENTRY_PUBLIC_KEY, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        StrategyCenter center;
        // Starts from values that are not the defaults. A key or switch that the second answer
        // lacks must therefore go back to its default, and not stay "old" or false as a numeric
        // setting would stay.
        center.ParseControl(R"({"sentry_key": "old", "dump_isopen": false})");
        center.ParseControl(c.answer);
        EXPECT_EQ(center.GetSentryKey(), c.key);
        EXPECT_EQ(center.GetDumpIsOpen(), c.dumpIsOpen);
    }
}

// The crash path reads the address and key without the lock: an answer that changes either
// publishes a new record and leaves the old one as it was; one that changes neither
// publishes nothing.
TEST_F(strategycenter, PublishedDumpTarget_NewRecordPerChangeOldOnesUntouched) {
    StrategyCenter center;
    // Nothing is published before the first answer, so a reader must be ready for null.
    EXPECT_EQ(center.PublishedDumpTarget(), nullptr);
    center.ParseControl(R"({"addrs": {"sentry_addr": "http://a/"}, "sentry_key": "k1"})");
    const DumpTarget* first = center.PublishedDumpTarget();
    ASSERT_NE(first, nullptr);
    center.ParseControl(R"({"addrs": {"sentry_addr": "http://a/"}, "sentry_key": "k1", "queue_size": 7})");
    // Compares the pointers, not the contents: the queue size is not part of the record, so the
    // second answer must not publish another one.
    EXPECT_EQ(center.PublishedDumpTarget(), first);
    center.ParseControl(R"({"addrs": {"sentry_addr": "http://a/"}, "sentry_key": "k2"})");
    const DumpTarget* second = center.PublishedDumpTarget();
    ASSERT_NE(second, first);
    EXPECT_STREQ(second->addr, "http://a/");
    EXPECT_STREQ(second->key, "k2");
    center.ParseControl(R"({"addrs": {"sentry_addr": "http://b/"}, "sentry_key": "k2"})");
    EXPECT_STREQ(center.PublishedDumpTarget()->addr, "http://b/");
    // Both earlier records are read again after later ones were published. A crash may be using an
    // old pointer at that moment, so a record must be neither overwritten nor freed while the
    // centre lives.
    EXPECT_STREQ(first->addr, "http://a/");
    EXPECT_STREQ(first->key, "k1");
    EXPECT_STREQ(second->key, "k2");
    // Handed down to the crash path as well.
    EXPECT_EQ(::PublishedDumpTarget(), center.PublishedDumpTarget());

    // A key with a NUL byte in it (the answer's own bytes) is compared whole: the same answer
    // again publishes nothing new, and a key that differs only after the NUL is a change.
    const std::string withNul = std::string(R"({"addrs": {"sentry_addr": "http://b/"}, "sentry_key": "k3)") +
                                std::string(1, '\0') + "x\"}";
    // The NUL had to be added as a string of length 1, because a C string literal converted to
    // std::string would end at it.
    center.ParseControl(withNul);
    const DumpTarget* third = center.PublishedDumpTarget();
    ASSERT_NE(third, nullptr);
    // The explicit length 4 keeps the bytes after the NUL. A comparison as C strings, like
    // EXPECT_STREQ above, would see only "k3".
    EXPECT_TRUE(third->Holds("http://b/", std::string("k3\0x", 4)));
    center.ParseControl(withNul);
    EXPECT_EQ(center.PublishedDumpTarget(), third);
    std::string other = withNul;
    // The text ends in x, a quote and a brace, so size() - 3 is the x: the last byte of the key,
    // behind the NUL.
    other[other.size() - 3] = 'y';
    center.ParseControl(other);
    EXPECT_NE(center.PublishedDumpTarget(), third);
}

TEST_F(strategycenter, ParseRule_FieldsAndFallbacks) {
    struct Case {
        std::string element;
        bool ok;
        int32_t isCollect, storage, storageSize;
    };
    // Values other than 0 for is_collect and storage end up as 1, whether they are 5, -2, "0" or
    // false; 0.0 counts as 0. A storage_size of 0 is kept, but a negative or fractional one
    // becomes 300. Without a text "logtype" there is no rule at all.
    const Case cases[] = {
        {R"({"logtype": "t"})", true, 1, 1, 300},
        {R"({"logtype": "t", "is_collect": 0, "storage": 0, "storage_size": 50})", true, 0, 0, 50},
        {R"({"logtype": "t", "is_collect": 5, "storage": -2, "storage_size": 0})", true, 1, 1, 0},
        {R"({"logtype": "t", "is_collect": "0", "storage": false, "storage_size": -1})", true, 1, 1,
         300},
        {R"({"logtype": "t", "is_collect": 0.0, "storage_size": 50.5})", true, 0, 1, 300},
        {R"({"logtype": 1})", false, 0, 0, 0},
        {R"({"is_collect": 0})", false, 0, 0, 0},
        {R"(["logtype", "t"])", false, 0, 0, 0},
        {R"("t")", false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.element);
        StrategyRule rule;
        ASSERT_EQ(StrategyCenter::ParseRule(ParseJson(c.element), rule), c.ok);
        // For a rejected element only the return value is defined by this test; what the rule then
        // holds is not checked.
        if (!c.ok) continue;
        EXPECT_EQ(rule.logtype, "t");
        EXPECT_EQ(rule.is_collect, c.isCollect);
        EXPECT_EQ(rule.storage, c.storage);
        EXPECT_EQ(rule.storage_size, c.storageSize);
        // A parsed rule starts as sendable, whatever its windows are; only a later window update
        // can change that.
        EXPECT_TRUE(rule.send_now);
    }
}

TEST_F(strategycenter, ParseRule_SendTimeWindows) {
    struct Case {
        std::string sendTime;
        Windows windows;
    };
    // Times become minutes of the day: 13:30 is 13 * 60 + 30 = 810. The windows keep their order,
    // so "22:00-02:00" stays {1320, 120}. Empty parts between dashes are skipped, but three parts,
    // or a time with no colon or with two, drop the entry. Numbers are read leniently: " 8:5" is
    // 485, "+9:07x" is 547, letters give 0, and an hour that is too large stops at INT32_MAX.
    const Case cases[] = {
        {R"(["08:00-12:00", "13:30-18:00"])", {{480, 720}, {810, 1080}}},
        {R"(["22:00-02:00"])", {{1320, 120}}},
        {R"(["8-12", 480, "08:00", null, ["08:00-09:00"]])", {}},
        {R"(["--08:00--12:00"])", {{480, 720}}},
        {R"([" 8:5-+9:07x"])", {{485, 547}}},
        {R"(["08:00-09:00-10:00", "08:00:00-09:00", "a:b-c:d"])", {{0, 0}}},
        {R"(["99999999999:00-1:00"])", {{INT32_MAX, 60}}},
        {R"("08:00-12:00")", {}},
        {R"([])", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sendTime);
        StrategyRule rule;
        // A bad window never makes the whole rule fail: ParseRule still succeeds, and the rule is
        // left with the windows that could be read, possibly none.
        ASSERT_TRUE(StrategyCenter::ParseRule(
            ParseJson(R"({"logtype": "t", "send_time": )" + c.sendTime + "}"), rule));
        EXPECT_EQ(rule.send_time, c.windows);
    }
}

TEST_F(strategycenter, WindowContains_BoundsInclusiveAndAcrossMidnight) {
    struct Case {
        Window window;
        int minute;
        bool inside;
    };
    // A start later than the end means that the window runs past midnight, so a minute is inside
    // if it is at or after the start or at or before the end: {1320, 120} holds 1439 and 0 but not
    // 720. With equal bounds exactly one minute is inside.
    const Case cases[] = {
        {{480, 720}, 479, false}, {{480, 720}, 480, true},   {{480, 720}, 720, true},
        {{480, 720}, 721, false}, {{0, 1439}, 0, true},      {{0, 1439}, 1439, true},
        {{600, 600}, 600, true},  {{600, 600}, 601, false},
        // "22:00-02:00"
        {{1320, 120}, 1319, false}, {{1320, 120}, 1320, true}, {{1320, 120}, 1439, true},
        {{1320, 120}, 0, true},     {{1320, 120}, 120, true},  {{1320, 120}, 121, false},
        {{1320, 120}, 720, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(WindowContains(c.window, c.minute), c.inside)
            << c.window.first << "-" << c.window.second << " at " << c.minute;
    }
}

TEST_F(strategycenter, SendWindows_DecideCanSendPerMinute) {
    m_center.ParseControl(R"({"rules": [
        {"logtype": "day", "send_time": ["08:00-12:00", "13:30-18:00"]},
        {"logtype": "night", "send_time": ["22:00-02:00"]},
        {"logtype": "never"}]})");
    // Right after an answer every rule may send, also one without windows.
    EXPECT_TRUE(m_center.CanSend("day"));
    // This rule has no send_time, yet it may send for now because no window update has run since
    // the answer.
    EXPECT_TRUE(m_center.CanSend("never"));

    struct Case {
        int minute;
        bool day, night;
    };
    // Minute 720 is the last one of the first day window and 721 is already in the gap before 810.
    // 1380 is 23:00 and 60 is 01:00, one on each side of midnight in the night window.
    const Case cases[] = {
        {720, true, false},  {721, false, false}, {810, true, false}, {1380, false, true},
        {60, false, true},   {479, false, false}, {480, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.minute);
        // CanSend takes no time of its own; it reports what the latest update decided, so the
        // update has to come first.
        m_center.UpdateSendWindows(c.minute);
        EXPECT_EQ(m_center.CanSend("day"), c.day);
        EXPECT_EQ(m_center.CanSend("night"), c.night);
        EXPECT_FALSE(m_center.CanSend("never"));
        // An update touches only log types that have a rule; one without a rule may send at every
        // minute, unlike a rule without windows.
        EXPECT_TRUE(m_center.CanSend("no rule"));
    }

    // Applying the rule again makes it sendable until the next window update.
    m_center.ParseControl(R"({"rules": [{"logtype": "never", "storage_size": 10}]})");
    EXPECT_TRUE(m_center.CanSend("never"));
    // With no windows the rule is outside at any minute, so the choice of 700 does not matter.
    m_center.UpdateSendWindows(700);
    EXPECT_FALSE(m_center.CanSend("never"));
}

TEST_F(strategycenter, Rules_LaterWinsAndAreNeverRemoved) {
    // The second rule for "a" replaces the first as a whole instead of being merged into it: it
    // does not mention storage, so storage goes from 0 back to the default 1. The last two
    // elements are not valid rules and are skipped without affecting those before them.
    m_center.ParseControl(R"({"rules": [
        {"logtype": "a", "storage": 0, "storage_size": 10},
        {"logtype": "a", "storage_size": 20},
        {"logtype": "b", "is_collect": 0},
        {"no": "logtype"}, 7]})");
    EXPECT_TRUE(m_center.CanStore("a"));
    EXPECT_EQ(m_center.StorageSize("a"), 20);
    EXPECT_FALSE(m_center.IsCollect("b"));

    // An answer without "rules", and then one with a rule for another type, must leave the rules
    // for "a" and "b" in force. Rules can be replaced, but leaving one out does not remove it.
    m_center.ParseControl(R"({"queue_size": 3})");
    m_center.ParseControl(R"({"rules": [{"logtype": "c", "storage": 0}]})");
    EXPECT_EQ(m_center.StorageSize("a"), 20);
    EXPECT_FALSE(m_center.IsCollect("b"));
    EXPECT_FALSE(m_center.CanStore("c"));
    EXPECT_TRUE(m_center.CanStore("d"));
    EXPECT_EQ(m_center.StorageSize("d"), 300);
}

TEST_F(strategycenter, IsCollect_AppliesOnlyToTheKeyThatEqualsTheLogtype) {
    // A rule is found by its exact text. Blocking "sarvetic_base_log" says nothing about the key
    // "1", which needs a rule of its own, as the next two answers show.
    m_center.ParseControl(R"({"rules": [{"logtype": "sarvetic_base_log", "is_collect": 0}]})");
    EXPECT_TRUE(m_center.IsCollect("1"));
    EXPECT_FALSE(m_center.IsCollect("sarvetic_base_log"));
    m_center.ParseControl(R"({"rules": [{"logtype": "1", "is_collect": 0}]})");
    EXPECT_FALSE(m_center.IsCollect("1"));
    m_center.ParseControl(R"({"rules": [{"logtype": "1", "is_collect": 1}]})");
    EXPECT_TRUE(m_center.IsCollect("1"));
}

TEST_F(strategycenter, GetBaseUrl_SchemeAndHostOrTheDefault) {
    struct Case {
        std::string bizUrl, base;
    };
    // The base ends at the first slash or question mark after the host, so a second address inside
    // the query is not mistaken for it; port and user part stay. The scheme must be lower-case
    // "http" or "https" at the very first character, which is why a leading space, "xhttp" and
    // "HTTPS" give the default. So does an empty host.
    const Case cases[] = {
        {"https://control.example.test/control", "https://control.example.test"},
        {"http://10.0.0.1:8080", "http://10.0.0.1:8080"},
        {"http://user:pw@host:81/x", "http://user:pw@host:81"},
        {"https://host/p?u=http://other/x", "https://host"},
        {"https://host?u=http://other/x", "https://host"},
        {"ftp://host/x", kDefaultBase},
        {"", kDefaultBase},
        {"http://", kDefaultBase},
        {"https://", kDefaultBase},
        {"http:///x", kDefaultBase},
        {"xhttp://host/x", kDefaultBase},
        {" https://host/x", kDefaultBase},
        {"HTTPS://host/x", kDefaultBase},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(StrategyCenter::GetBaseUrl(c.bizUrl), c.base) << c.bizUrl;
    }
}

TEST_F(strategycenter, GetBaseUrl_ReadsTheConfiguredControlAddress) {
    // The overload without an argument reads g_config at the time of the call, so a changed
    // address takes effect with the next answer and needs no new centre.
    g_config.biz_url = "http://127.0.0.1:9/control";
    EXPECT_EQ(StrategyCenter::GetBaseUrl(), "http://127.0.0.1:9");
    m_center.ParseControl("{}");
    EXPECT_EQ(m_center.GetTimeAddr(), "http://127.0.0.1:9/time");
    EXPECT_EQ(m_center.GetLogAddr(), "http://127.0.0.1:9/do?c=1002&v=3.1");
}

TEST_F(strategycenter, OnSendWindowTimer_UpdatesTheProcessWideCentre) {
    // The timer function works on the global centre, not on m_center. The fixture does not restore
    // that centre, and rules are not removed, so these two stay in it for the rest of the program.
    g_strategyCenter.ParseControl(R"({"rules": [
        {"logtype": "whole day", "send_time": ["00:00-23:59"]},
        {"logtype": "no window"}]})");
    // Uses the real local time. The first window covers minutes 0 to 23 * 60 + 59 = 1439, the
    // whole day, and the second rule has none, so both results hold whenever the test runs.
    OnSendWindowTimer();
    EXPECT_TRUE(g_strategyCenter.CanSend("whole day"));
    EXPECT_FALSE(g_strategyCenter.CanSend("no window"));
    const int minute = LocalMinuteOfDay();
    EXPECT_GE(minute, 0);
    EXPECT_LE(minute, 1439);
}

// Answers applied on one thread while others look up rules and copy addresses: the lookups
// always see a whole value (run under TSan in the sanitizer build).
TEST_F(strategycenter, Concurrency_LookupsDuringApply) {
    std::atomic<bool> stop{false};
    // The readers only count bad values, and the main thread checks the total once after they have
    // been joined.
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&] {
            while (!stop) {
                const std::string addr = m_center.GetLogAddr();
                // Empty is allowed, because a reader may run before the first answer is applied.
                // Anything else but "A" or "B" would be a torn copy.
                if (!addr.empty() && addr != "A" && addr != "B") ++bad;
                // The results of these three lookups depend on timing and are not checked; the
                // calls are there to run against the writer.
                m_center.IsCollect("t");
                m_center.CanSend("t");
                m_center.StorageSize("t");
            }
        });
    }
    for (int i = 0; i < 2000; ++i) {
        // The answers alternate, so both the address and the windows of the rule for "t" change on
        // every pass and the readers meet real writes, not repeats of the same value.
        m_center.ParseControl(i % 2 ? R"({"addrs": {"log_addr": "A"}, "rules": [{"logtype": "t"}]})"
                                    : R"({"addrs": {"log_addr": "B"}, "rules": [{"logtype": "t",
                                          "send_time": ["00:00-01:00"]}]})");
        // The remainder keeps the argument within the minutes of a day, 0 to 1439.
        m_center.UpdateSendWindows(i % 1440);
    }
    stop = true;
    // The readers hold references to stop, bad and the fixture's centre, so they must end before
    // any of these goes away.
    for (auto& t : readers) t.join();
    EXPECT_EQ(bad.load(), 0);
}

}  // namespace
