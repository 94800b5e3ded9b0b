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

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// One test per source, so the cases (each runs the agent for its whole start-up pause) run side
// by side.
class AgentStartupSource : public ::testing::TestWithParam<Case> {};

TEST_P(AgentStartupSource, AppliesConfigurationFromEachSource) {
    const Case& c = GetParam();
    e2e::TempFolder dir("agent_startup.");
    const std::string& folder = dir.path();
    ASSERT_FALSE(folder.empty());
    if (c.configFile != nullptr) e2e::WriteFile(folder + "/config.json", c.configFile);

    e2e::AgentResult r = e2e::RunAgent(folder, c.args);

    EXPECT_EQ(r.exitCode, 0);
    // The first client-count test comes about 6 s after start: the agent's own run time, which
    // a slow machine can only make longer.
    EXPECT_GE(r.seconds, 5.0);
    EXPECT_EQ(r.out.find("parse config from sdk\n") != std::string::npos, c.fromArgument) << r.out;
    if (c.configFile == nullptr && !c.fromArgument) {
        EXPECT_EQ(r.err, "error 2 open file :config.json\n");
    }
    EXPECT_NE(r.log.find(std::string("control post info :appid=") + c.appid + "&"), std::string::npos) << r.log;
    EXPECT_NE(r.log.find(std::string("&client_version=") + c.clientVersion + "&sdk_version=1.0.3.3&"),
              std::string::npos);
    EXPECT_NE(r.log.find("no client connect exiting !"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    AgentStartup, AgentStartupSource,
    ::testing::Values(
        Case{"base64_argument", kConfigBase64, nullptr, true, "e2eApp", "9.8.7"},
        Case{"quoted_base64_argument", e2e::ShellQuote(std::string("\"") + kConfigBase64 + "\""), nullptr, true,
             "e2eApp", "9.8.7"},
        Case{"config_json", "", kConfigJson, false, "e2eApp", "9.8.7"},
        Case{"neither", "", nullptr, false, "testAppId", ""}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(AgentStartup, ConfigurationThatIsNotJsonIsReportedAndDefaultsApply) {
    e2e::TempFolder dir("agent_startup.");
    const std::string& folder = dir.path();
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
        e2e::TempFolder dir("agent_startup.");
        const std::string& folder = dir.path();
        e2e::WriteFile(folder + "/config.json", text);
        e2e::AgentResult r = e2e::RunAgent(folder, "");
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_NE(r.out.find("parse config :" + text + " error \n"), std::string::npos) << r.out.substr(0, 200);
        EXPECT_NE(r.log.find("control post info :appid=partApp&"), std::string::npos) << r.log.substr(0, 2000);
        EXPECT_NE(r.log.find("no client connect exiting !"), std::string::npos);
    }
}

// "Ends at once" is told by what the agent did, not by a clock: it ends with exit code 0
// having logged nothing (the logger does not exist yet) and bound nothing (no listener address
// published), where an agent that ran on logs its start-up and publishes its address.
TEST(AgentStartup, NonObjectConfigurationEndsAtOnceWithExitCodeZero) {
    e2e::TempFolder dir("agent_startup.");
    const std::string& folder = dir.path();
    ASSERT_FALSE(folder.empty());
    e2e::WriteFile(folder + "/config.json", "[1,2]");
    e2e::ClearBlock(e2e::kPullAddressBlockName);
    e2e::AgentResult r = e2e::RunAgent(folder, "");
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_NE(r.err.find("configuration rejected"), std::string::npos) << r.err;
    EXPECT_EQ(r.log, "");
    EXPECT_FALSE(std::filesystem::exists(folder + "/log"));
    EXPECT_EQ(e2e::ReadBlock(e2e::kPullAddressBlockName), "") << "the agent bound its listener";
}

}  // namespace
