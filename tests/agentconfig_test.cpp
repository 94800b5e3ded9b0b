/*
 * Checks how LoadConfig fills the global g_config from JSON. Each table case resets g_config,
 * points module_dir at a temporary folder, loads one JSON text and compares the result with what
 * is expected. Most tests flatten the configuration into a map of strings with Snapshot and
 * compare it with Defaults plus the fields that should differ, so an unintended change to another
 * listed field fails too. Because g_config is shared by the whole process, the fixture resets it
 * before and after each test.
 */
#include "trevassel/agentconfig.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <json/json.h>

#include "buildsettings.h"
#include "support/testutil.h"

namespace {

// The macro must expand to a string literal, since adjacent literals are joined at compile time;
// the expected URL thus follows the build settings.
const std::string kBuiltInControlUrl = "https://" TRV_PRERELEASE_CONTROL_HOST "/control";

Json::Value ParseJson(const std::string& text) {
    // The builder's default settings accept any value at the root, which the test that passes "5"
    // or "true" as the whole text relies on.
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    // A parse error marks the test as failed but does not stop it: the caller still gets whatever
    // root holds.
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &root, &errors))
        << text << ": " << errors;
    return root;
}

using Fields = std::map<std::string, std::string>;

// Turning each field into text lets one map comparison cover them all, and a failure prints the
// field names with their values. A field added to AgentConfig goes unchecked until it is listed
// both here and in Defaults.
Fields Snapshot(const AgentConfig& c) {
    return {
        {"zmq_port", std::to_string(c.zmq_port)},
        {"biz_url", c.biz_url},
        {"memory_db", c.memory_db},
        {"log4cplus_properties", c.log4cplus_properties},
        {"appid", c.appid},
        {"soft_version", c.soft_version},
        {"local_model", c.local_model ? "true" : "false"},
        {"on_line", c.on_line ? "true" : "false"},
        {"local_config", c.local_config},
        {"ca_info_path", c.ca_info_path},
        {"module_dir", c.module_dir},
        {"sdk_version", c.sdk_version},
        {"device_type", c.device_type},
    };
}

class AgentConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string dir = testutil::MakeTempDir("agentconfig_test.");
        ASSERT_FALSE(dir.empty());
        // The trailing slash matters: file paths are built by plain concatenation, as in m_dir +
        // "cacert.pem".
        m_dir = dir + "/";
        g_config = AgentConfig();
        g_config.module_dir = m_dir;
    }
    void TearDown() override {
        testutil::RemoveTree(m_dir);
        // Keeps later tests in the same process from seeing a module_dir that has just been
        // deleted.
        g_config = AgentConfig();
    }

    // The temporary stream is closed at the end of the statement, so the file is complete before
    // LoadConfig looks for it. The content is no real certificate; these tests depend only on the
    // file opening.
    void WriteFile(const std::string& path) { std::ofstream(path) << "certificate"; }

    // What an empty configuration yields in a module folder without "cacert.pem".
    Fields Defaults() const {
        // Holds only if g_config.module_dir was set to m_dir before the load, because the database
        // and log4cplus paths are derived from it.
        return {
            {"zmq_port", "23233"},
            {"biz_url", kBuiltInControlUrl},
            {"memory_db", m_dir + "vantrellocallog.db"},
            {"log4cplus_properties", m_dir + "log4cplus.properties"},
            {"appid", "testAppId"},
            {"soft_version", ""},
            {"local_model", "false"},
            {"on_line", "true"},
            {"local_config", ""},
            {"ca_info_path", ""},
            {"module_dir", m_dir},
            {"sdk_version", "1.0.3.3"},
            {"device_type", ""},
        };
    }

    std::string m_dir;
};

// ctest selects tests by the component name.
using agentconfig = AgentConfigTest;

TEST_F(agentconfig, LoadConfig_emptyObjectAndNullGiveDefaults) {
    // A null value must behave like an empty object, unlike the other non-object roots, which
    // throw.
    for (const Json::Value& root : {ParseJson("{}"), Json::Value()}) {
        g_config = AgentConfig();
        g_config.module_dir = m_dir;
        LoadConfig(root);
        EXPECT_EQ(Snapshot(g_config), Defaults()) << root.toStyledString();
    }
}

TEST_F(agentconfig, LoadConfig_appliesTypesAndFallbacks) {
    struct Case {
        const char* json;
        // Empty means that the input is ignored or falls back. For example, 24000.0 has no
        // fraction and gives 24000, while 24000.5 leaves the default 23233.
        Fields changed;  // fields that differ from Defaults()
    };
    const Case cases[] = {
        // zmq_port: any integer of the signed 32-bit range, stored as it is.
        {R"({"zmq_port": 24000})", {{"zmq_port", "24000"}}},
        {R"({"zmq_port": 24000.0})", {{"zmq_port", "24000"}}},
        {R"({"zmq_port": 1})", {{"zmq_port", "1"}}},
        {R"({"zmq_port": 65535})", {{"zmq_port", "65535"}}},
        {R"({"zmq_port": "24000"})", {}},
        {R"({"zmq_port": 24000.5})", {}},
        {R"({"zmq_port": null})", {}},
        {R"({"zmq_port": true})", {}},
        // Beyond a TCP port but inside the 32-bit range: kept; the listener takes the low 16 bits.
        {R"({"zmq_port": 70000})", {{"zmq_port", "70000"}}},
        {R"({"zmq_port": 65536})", {{"zmq_port", "65536"}}},
        {R"({"zmq_port": 0})", {{"zmq_port", "0"}}},
        {R"({"zmq_port": -1})", {{"zmq_port", "-1"}}},
        {R"({"zmq_port": 2147483647})", {{"zmq_port", "2147483647"}}},
        {R"({"zmq_port": -2147483648})", {{"zmq_port", "-2147483648"}}},
        // Outside the 32-bit range: the default.
        {R"({"zmq_port": 2147483648})", {}},
        {R"({"zmq_port": -2147483649})", {}},
        {R"({"zmq_port": 4294967296})", {}},
        // Strings.
        {R"({"biz_url": "https://ctl.example/control"})", {{"biz_url", "https://ctl.example/control"}}},
        {R"({"biz_url": 5})", {}},
        {R"({"memory_db": ""})", {{"memory_db", ""}}},
        {R"({"memory_db": null})", {}},
        {R"({"log4cplus_properties": "conf/l4c.properties"})",
         {{"log4cplus_properties", "conf/l4c.properties"}}},
        {R"({"log4cplus_properties": ["x"]})", {}},
        {R"({"appid": "app-1", "soft_version": "2.3.4", "local_config": "ctl.json"})",
         {{"appid", "app-1"}, {"soft_version", "2.3.4"}, {"local_config", "ctl.json"}}},
        {R"({"appid": 7, "soft_version": {}, "local_config": false})", {}},
        // Booleans: only JSON true/false.
        {R"({"local_model": true})", {{"local_model", "true"}}},
        {R"({"local_model": 1})", {}},
        {R"({"local_model": "true"})", {}},
        {R"({"on_line": false})", {{"on_line", "false"}}},
        {R"({"on_line": 0})", {}},
        {R"({"on_line": "false"})", {}},
        // Keys the agent does not know, and keys it does not read from JSON.
        {R"({"thread_num": 4, "sdk_version": "9", "module_dir": "/x/", "device_type": "pc"})", {}},
        // A CA file that does not exist is dropped.
        {R"({"ca_info_path": "/nonexistent/cacert.pem"})", {}},
    };
    for (const Case& c : cases) {
        // Without this reset, values would leak between cases: "appid": 7 keeps the old value, so
        // it would still show "app-1" from the case before it.
        g_config = AgentConfig();
        g_config.module_dir = m_dir;
        LoadConfig(ParseJson(c.json));
        Fields expected = Defaults();
        // Overwrites the default of that name; a misspelled name would add an extra entry and fail
        // the comparison.
        for (const auto& [key, value] : c.changed) expected[key] = value;
        EXPECT_EQ(Snapshot(g_config), expected) << c.json;
    }
}

// Fields whose fallback is "unchanged" keep what they held; the others are reset.
TEST_F(agentconfig, LoadConfig_wrongTypesKeepOrResetAsSpecifiedPerField) {
    // Every value set here differs from its default, so a field that was kept can be told from one
    // that was reset.
    g_config.zmq_port = 30000;
    g_config.biz_url = "kept-url";
    g_config.memory_db = "old.db";
    g_config.log4cplus_properties = "old.properties";
    g_config.appid = "kept-app";
    g_config.soft_version = "kept-ver";
    g_config.local_model = true;
    g_config.on_line = false;
    g_config.local_config = "kept-local";
    g_config.ca_info_path = "old.pem";

    LoadConfig(ParseJson(R"({"zmq_port": "x", "biz_url": 1, "memory_db": 1,
        "log4cplus_properties": 1, "appid": 1, "soft_version": 1, "local_model": "yes",
        "on_line": "no", "local_config": 1, "ca_info_path": 1})"));

    // The fields not overridden below must be reset: zmq_port goes from 30000 back to 23233, the
    // two paths return to the module folder, and ca_info_path becomes empty as no "cacert.pem"
    // exists here.
    Fields expected = Defaults();
    expected["biz_url"] = "kept-url";
    expected["appid"] = "kept-app";
    expected["soft_version"] = "kept-ver";
    expected["local_model"] = "true";
    expected["on_line"] = "false";
    expected["local_config"] = "kept-local";
    EXPECT_EQ(Snapshot(g_config), expected);
}

TEST_F(agentconfig, LoadConfig_keepsCaFileOnlyWhenItOpens) {
    WriteFile(m_dir + "cacert.pem");
    WriteFile(m_dir + "other.pem");
    // Something exists at this path, yet it must be dropped: existence alone is not enough.
    std::filesystem::create_directory(m_dir + "folder.pem");
    struct Case {
        std::string json;
        std::string expected;
    };
    // The default "cacert.pem" applies only when the key is absent. A missing file or an explicit
    // "" gives an empty path, although "cacert.pem" is present in the folder.
    const Case cases[] = {
        {"{}", m_dir + "cacert.pem"},
        {R"({"ca_info_path": ")" + m_dir + R"(other.pem"})", m_dir + "other.pem"},
        {R"({"ca_info_path": ")" + m_dir + R"(missing.pem"})", ""},
        {R"({"ca_info_path": ")" + m_dir + R"(folder.pem"})", ""},
        {R"({"ca_info_path": ""})", ""},
    };
    for (const Case& c : cases) {
        g_config = AgentConfig();
        g_config.module_dir = m_dir;
        LoadConfig(ParseJson(c.json));
        EXPECT_EQ(g_config.ca_info_path, c.expected) << c.json;
    }
}

TEST_F(agentconfig, LoadConfig_nonObjectTopLevelThrowsAndChangesNothing) {
    for (const char* json : {"[]", "[1]", R"("text")", "5", "true"}) {
        g_config = AgentConfig();
        g_config.module_dir = m_dir;
        const Fields before = Snapshot(g_config);
        try {
            LoadConfig(ParseJson(json));
            // Reached only when LoadConfig returns without throwing.
            ADD_FAILURE() << json << " was accepted";
        } catch (const std::exception& e) {
            // Matches part of jsoncpp's own message, so an exception with another cause fails
            // here, and so would a change of that wording in the library.
            EXPECT_NE(std::string(e.what()).find("requires objectValue"), std::string::npos)
                << e.what();
        }
        // Shows that the exception comes before any listed field is written, so no half-applied
        // configuration is left behind.
        EXPECT_EQ(Snapshot(g_config), before) << json;
    }
}

TEST_F(agentconfig, AgentConfig_constructsWithBuiltInValues) {
    // A separate object, untouched by the fixture, shows what the constructor alone provides. Its
    // module_dir is empty, which is why the other tests set that field themselves before loading.
    const AgentConfig fresh;
    EXPECT_EQ(fresh.zmq_port, 23233);
    EXPECT_EQ(fresh.biz_url, kBuiltInControlUrl);
    EXPECT_EQ(fresh.appid, "testAppId");
    EXPECT_TRUE(fresh.on_line);
    EXPECT_FALSE(fresh.local_model);
    EXPECT_EQ(fresh.sdk_version, "1.0.3.3");
    EXPECT_TRUE(fresh.module_dir.empty());
}

}  // namespace
