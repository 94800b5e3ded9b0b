// The crash-report key masked in what is printed of a crash request: its text as it arrived and
// its value as far as the reader read it.
#include <gtest/gtest.h>

#include <string>

#include <json/json.h>

#include "trevassel/agentmain.h"
#include "trevassel/crash/requestmask.h"

namespace {

// `value` with every member named sentrykey, at any depth and of any type, set to "***".
Json::Value Masked(Json::Value value) {
    if (value.isArray()) {
        for (Json::Value& element : value) element = Masked(element);
    } else if (value.isObject()) {
        for (const std::string& name : value.getMemberNames()) {
            value[name] = name == "sentrykey" ? Json::Value("***") : Masked(value[name]);
        }
    }
    return value;
}

// The key is masked by the name and value the request's reader reads, whatever their spelling
// and whatever the value's type: escapes, blanks and comments, any depth, duplicates, a text cut
// short, text after a complete object. Nothing else of a request the reader takes changes.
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
        // Values of every other type: the whole value, brackets in strings and comments too.
        {R"({"appname":"A","sentrykey":123456789})", R"({"appname":"A","sentrykey":"***"})"},
        {R"({"sentrykey":-1.5e3,"b":1})", R"({"sentrykey":"***","b":1})"},
        {R"({"sentrykey":{"k":"secret","n":[1,{"x":"}]"}]},"b":1})", R"({"sentrykey":"***","b":1})"},
        {R"({"sentrykey":["secret",/* ] */{"a":"]"}] ,"b":1})", R"({"sentrykey":"***" ,"b":1})"},
        {R"({"sentrykey":{"sentrykey":"x"},"k":5})", R"({"sentrykey":"***","k":5})"},
        {R"([{"sentrykey":true},{"sentrykey":false},{"sentrykey":null}])",
         R"([{"sentrykey":"***"},{"sentrykey":"***"},{"sentrykey":"***"}])"},
        {"{\"sentrykey\" : /* c */ null /* d */ }", "{\"sentrykey\" : /* c */ \"***\" }"},
        // Cut short or broken: masked as far as the text goes.
        {R"({"sentry\u006bey":"sec)", R"({"sentry\u006bey":"***")"},
        {R"({"sentrykey":"unterminated)", R"({"sentrykey":"***")"},
        {R"({"a":1,,"sentrykey":"secret"})", R"({"a":1,,"sentrykey":"***"})"},
        {R"({"sentry\key":"secret"})", R"({"sentry\key":"***"})"},
        {R"({"sentrykey":{"a":"secret")", R"({"sentrykey":"***")"},
        {R"({"sentrykey":123456789 "time":"T"})", R"({"sentrykey":"***"})"},
        {R"({"sentrykey":sec"ret,"b":1})", R"({"sentrykey":"***","b":1})"},
        {R"({"sentrykey":"sec"ret",x})", R"({"sentrykey":"***",x})"},
        // Not JSON at all: single quotes, bare names, strings that do not pair.
        {R"({'appname':'A','sentrykey':'secret'})", R"({'appname':'A','sentrykey':'***'})"},
        {R"({'sentrykey':12345})", R"({'sentrykey':"***"})"},
        {"{appname:A, sentrykey: secret value\n, time:T}", "{appname:A, sentrykey: \"***\"\n, time:T}"},
        {R"({"a":"x,"sentrykey":"secret"})", R"({"a":"x,"sentrykey":"***"})"},
        {R"({'a':'"','sentrykey':'secret','b':'"'})", R"({'a':'"','sentrykey':'***','b':'"'})"},
        // A complete object with text after it, which the reader stops before: masked all the
        // same, and so is a key in a comment.
        {R"({"appname":"a"} 'sentrykey':'secret')", R"({"appname":"a"} 'sentrykey':'***')"},
        {R"({"appname":"a"} sentrykey: secret)", R"({"appname":"a"} sentrykey: "***")"},
        {R"({"appname":"a"} {'sentrykey':'secret'})", R"({"appname":"a"} {'sentrykey':'***'})"},
        {R"({"appname":"a"} {"sentrykey":"secret"})", R"({"appname":"a"} {"sentrykey":"***"})"},
        {R"({"appname":"a"} // 'sentrykey':'secret')", R"({"appname":"a"} // 'sentrykey':'***')"},
        {R"("a" sentrykey: secret)", R"("a" sentrykey: "***")"},
        // Not the key, or no value after it: as it arrived.
        {R"({"sentrykey":)", R"({"sentrykey":)"},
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
        {R"({"n":5,"sentrykey":123456789,"a":{"sentrykey":{"x":"secret"}},)", R"("n" : 5)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Json::Value value;
        ASSERT_FALSE(ParseJsonText(c.text, &value));
        ASSERT_NE(value.toStyledString().find("secret"), std::string::npos) << "the case no longer reads the key";
        const std::string printed = RedactCrashRequestValue(value).toStyledString();
        EXPECT_EQ(printed.find("secret"), std::string::npos) << printed;
        EXPECT_EQ(printed.find("123456789"), std::string::npos) << printed;
        EXPECT_NE(printed.find(R"("***")"), std::string::npos) << printed;
        EXPECT_NE(printed.find(c.kept), std::string::npos) << printed;
    }
    EXPECT_EQ(RedactCrashRequestValue(Json::Value()), Json::Value());
}

}  // namespace
