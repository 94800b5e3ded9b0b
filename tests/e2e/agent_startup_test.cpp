// The agent's start-up with each source of configuration, run as a real process. With no
// client connecting, the agent ends after its first loop turn with exit code 0.
#include "support/agentrunner.h"
#include "trevassel/agentconfig.h"

#include <gtest/gtest.h>

namespace {

// Base64 of {"appid":"e2eApp","soft_version":"9.8.7","biz_url":"http://127.0.0.1:9/control"}
const char* const kConfigBase64 =
    "eyJhcHBpZCI6ImUyZUFwcCIsInNvZnRfdmVyc2lvbiI6IjkuOC43IiwiYml6X3VybCI6Imh0dHA6Ly8xMjcuMC4wLjE6OS9jb250cm9sIn0=";
const char* const kConfigJson =
    "{\"appid\":\"e2eApp\",\n\"soft_version\":\"9.8.7\",\n\"biz_url\":\"http://127.0.0.1:9/control\"}\n";

struct Case {
    const char* name;
    std::string args;
    const char* configFile;  // written as config.json when not null
    bool fromArgument;
    const char* appid;
    const char* clientVersion;
};

TEST(AgentStartup, AppliesConfigurationFromEachSource) {
    const Case cases[] = {
        {"base64 argument", kConfigBase64, nullptr, true, "e2eApp", "9.8.7"},
        {"quoted base64 argument", e2e::ShellQuote(std::string("\"") + kConfigBase64 + "\""), nullptr, true,
         "e2eApp", "9.8.7"},
        {"config.json", "", kConfigJson, false, "e2eApp", "9.8.7"},
        {"neither", "", nullptr, false, "testAppId", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string folder = e2e::MakeTempFolder("agent_startup");
        ASSERT_FALSE(folder.empty());
        if (c.configFile != nullptr) e2e::WriteFile(folder + "/config.json", c.configFile);

        auto started = std::chrono::steady_clock::now();
        e2e::AgentResult r = e2e::RunAgent(folder, c.args);
        auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);

        EXPECT_EQ(r.exitCode, 0);
        EXPECT_GE(seconds.count(), 5);  // the first client-count test comes about 6 s after start
        EXPECT_EQ(r.out.find("parse config from sdk\n") != std::string::npos, c.fromArgument) << r.out;
        if (c.configFile == nullptr && !c.fromArgument) {
            EXPECT_EQ(r.err, "error 2 open file :config.json\n");
        }
        EXPECT_NE(r.log.find(std::string("control post info :appid=") + c.appid + "&"), std::string::npos) << r.log;
        EXPECT_NE(r.log.find(std::string("&client_version=") + c.clientVersion + "&sdk_version=1.0.3.3&"),
                  std::string::npos);
        EXPECT_NE(r.log.find("no client connect exiting !"), std::string::npos);
    }
}

TEST(AgentStartup, ConfigurationThatIsNotJsonIsReportedAndDefaultsApply) {
    std::string folder = e2e::MakeTempFolder("agent_startup");
    e2e::WriteFile(folder + "/config.json", "not json at all");
    e2e::AgentResult r = e2e::RunAgent(folder, "");
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_NE(r.out.find("parse config :not json at all error \n"), std::string::npos) << r.out;
    EXPECT_NE(r.log.find("control post info :appid=testAppId&"), std::string::npos);
}

// Texts that parse only in part: the failure line, and the members read before it apply.
TEST(AgentStartup, ConfigurationThatParsesInPartIsReportedAndWhatWasReadApplies) {
    const std::string texts[] = {
        R"({"appid":"partApp","soft_version":)",
        R"({"appid":"partApp","deep":)" + std::string(1001, '[') + std::string(1001, ']') + "}",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text.substr(0, 40));
        std::string folder = e2e::MakeTempFolder("agent_startup");
        e2e::WriteFile(folder + "/config.json", text);
        e2e::AgentResult r = e2e::RunAgent(folder, "");
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_NE(r.out.find("parse config :" + text + " error \n"), std::string::npos) << r.out.substr(0, 200);
        EXPECT_NE(r.log.find("control post info :appid=partApp&"), std::string::npos) << r.log.substr(0, 2000);
        EXPECT_NE(r.log.find("no client connect exiting !"), std::string::npos);
    }
}

TEST(AgentStartup, NonObjectConfigurationEndsAtOnceWithExitCodeZero) {
    std::string folder = e2e::MakeTempFolder("agent_startup");
    e2e::WriteFile(folder + "/config.json", "[1,2]");
    auto started = std::chrono::steady_clock::now();
    e2e::AgentResult r = e2e::RunAgent(folder, "");
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_NE(r.err.find("configuration rejected"), std::string::npos) << r.err;
    EXPECT_EQ(r.log, "");  // nothing is logged: the logger does not exist yet
}

}  // namespace
