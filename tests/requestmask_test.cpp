// The crash-report key masked in what is printed of a crash request: its text as it arrived and
// its value as far as the reader read it.
#include <gtest/gtest.h>

#include <string>

#include <json/json.h>

#include "trevassel/agentmain.h"
#include "trevassel/crash/requestmask.h"

namespace {

// `value` with every string member named sentrykey, at any depth, set to "***".
Json::Value Masked(Json::Value value) {
    if (value.isArray()) {
        for (Json::Value& element : value) element = Masked(element);
    } else if (value.isObject()) {
        for (const std::string& name : value.getMemberNames()) {
            value[name] = name == "sentrykey" && value[name].isString() ? Json::Value("***") : Masked(value[name]);
        }
    }
    return value;
}

// The key is masked by the name and value the request's reader reads, whatever their spelling:
// escapes, blanks and comments, any depth, duplicates, a text cut short. Nothing else changes.
TEST(RequestMask, TextMasksTheKeyHoweverSpelled) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {R"({"appname":"A","sentrykey":"secret","time":"T"})", R"({"appname":"A","sentrykey":"***","time":"T"})"},
        {R"({"sentry\u006bey":"secret"})", R"({"sentry\u006bey":"***"})"},
        {R"({"\u0073\u0065\u006E\u0074\u0072\u0079\u006B\u0065\u0079":"secret"})",
         R"({"\u0073\u0065\u006E\u0074\u0072\u0079\u006B\u0065\u0079":"***"})"},
        {R"({"sentrykey":"s\u0065cr\"et\\","b":1})", R"({"sentrykey":"***","b":1})"},
        {"{\"sentrykey\" :\n \"se\\\"cret\"}", "{\"sentrykey\" :\n \"***\"}"},
        {"{\"sentrykey\": /* \" */ \"secret\" // \"\n}", "{\"sentrykey\": /* \" */ \"***\" // \"\n}"},
        {R"(/* " */ {"sentrykey":"secret"})", R"(/* " */ {"sentrykey":"***"})"},
        {R"({"p":{"sentrykey":"a","x":[{"sentr\u0079key":"b"}]},"sentrykey":"c","sentrykey":"d"})",
         R"({"p":{"sentrykey":"***","x":[{"sentr\u0079key":"***"}]},"sentrykey":"***","sentrykey":"***"})"},
        {R"([{"sentrykey":"a"},{"sentrykey":"b"}])", R"([{"sentrykey":"***"},{"sentrykey":"***"}])"},
        {R"({"sentrykey":{"sentrykey":"x"},"k":5})", R"({"sentrykey":{"sentrykey":"***"},"k":5})"},
        // Cut short or broken: masked as far as the text goes.
        {R"({"sentry\u006bey":"sec)", R"({"sentry\u006bey":"***")"},
        {R"({"sentrykey":"unterminated)", R"({"sentrykey":"***")"},
        {R"({"a":1,,"sentrykey":"secret"})", R"({"a":1,,"sentrykey":"***"})"},
        {R"({"sentry\key":"secret"})", R"({"sentry\key":"***"})"},
        // Not the key, or no key the request could use: as it arrived.
        {R"({"sentrykey":)", R"({"sentrykey":)"},
        {R"({"sentrykey":5})", R"({"sentrykey":5})"},
        {R"({"a":"sentrykey","b":1})", R"({"a":"sentrykey","b":1})"},
        {R"({"a":"\"sentrykey\":\"x\""})", R"({"a":"\"sentrykey\":\"x\""})"},
        {R"({"sentrykeys":"x","SENTRYKEY":"y","sentry\\key":"z","se\ntrykey":"w","sentry\u006b":"v"})",
         R"({"sentrykeys":"x","SENTRYKEY":"y","sentry\\key":"z","se\ntrykey":"w","sentry\u006b":"v"})"},
        {"not json at all", "not json at all"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        const std::string out = RedactCrashRequest(c.in);
        EXPECT_EQ(out, c.out);
        // What the reader makes of it: the same request with the key masked.
        Json::Value in;
        if (!ParseJsonText(c.in, &in)) continue;
        Json::Value masked;
        ASSERT_TRUE(ParseJsonText(out, &masked));
        EXPECT_EQ(masked, Masked(in));
    }
}

// A request whose JSON breaks after the key is read in part, key included: what is printed of
// that value shows the key masked, at any depth, and everything else as it was read.
TEST(RequestMask, PartlyReadValueMasksTheKey) {
    const struct {
        const char* text;
        const char* kept;  // a member read before the break, printed as it is
    } cases[] = {
        {R"({"appname":"A","sentrykey":"secret" "time":"T"})", R"("appname" : "A")"},
        {R"({"appname":"A","sentrykey":"secret","time":"T\q"})", R"("appname" : "A")"},
        {R"({"sentry\u006bey":"s\u0065cret","n":5,"x":tru})", R"("n" : 5)"},
        {R"({"params":{"sentrykey":"secret","k":[{"sentrykey":"secret"}]},"time":})", R"("k" :)"},
        {R"({"sentrykey":5,"a":{"sentrykey":"secret"},)", R"("sentrykey" : 5)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Json::Value value;
        ASSERT_FALSE(ParseJsonText(c.text, &value));
        ASSERT_NE(value.toStyledString().find("secret"), std::string::npos) << "the case no longer reads the key";
        const std::string printed = RedactCrashRequestValue(value).toStyledString();
        EXPECT_EQ(printed.find("secret"), std::string::npos) << printed;
        EXPECT_NE(printed.find(R"("***")"), std::string::npos) << printed;
        EXPECT_NE(printed.find(c.kept), std::string::npos) << printed;
    }
    EXPECT_EQ(RedactCrashRequestValue(Json::Value()), Json::Value());
}

}  // namespace
