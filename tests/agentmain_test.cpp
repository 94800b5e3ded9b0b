#include "trevassel/agentmain.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

std::string TempFile(const std::string& content) {
    char path[] = "/tmp/agentmain_testXXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    close(fd);
    std::ofstream(path, std::ios::binary) << content;
    return path;
}

TEST(ReadTextFile, JoinsLinesWithoutSeparator) {
    struct Case {
        const char* content;
        const char* expected;
    } cases[] = {
        {"{\"a\":\n1}\n", "{\"a\":1}"},
        {"last line without end", "last line without end"},
        {"one\r\ntwo\r\n", "onetwo"},
        {"", ""},
        {"\n\n", ""},
    };
    for (const auto& c : cases) {
        std::string path = TempFile(c.content);
        EXPECT_EQ(ReadTextFile(path.c_str()), c.expected) << c.content;
        std::remove(path.c_str());
    }
}

// A file that cannot be read, whatever the reason, gives the error line and no text: a folder
// opens on Linux, so only its read fails.
TEST(ReadTextFile, UnreadablePathReportsErrnoAndPath) {
    char folder[] = "/tmp/agentmain_folderXXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    struct Case {
        std::string path;
        int error;
    } cases[] = {
        {"/nonexistent-folder/config.json", 2},  // ENOENT
        {folder, 21},                            // EISDIR
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStderr();
        std::string text = ReadTextFile(c.path.c_str());
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(text, "") << c.path;
        EXPECT_EQ(err, "error " + std::to_string(c.error) + " open file :" + c.path + "\n");
    }
    rmdir(folder);
}

TEST(ConfigTextFromArgument, StripsOnlyAnEnclosingPairOfQuotes) {
    // "eyJhIjoxfQ==" is {"a":1}
    struct Case {
        std::string argument;
        std::string expected;
    } cases[] = {
        {"eyJhIjoxfQ==", "{\"a\":1}"},
        {"\"eyJhIjoxfQ==\"", "{\"a\":1}"},
        {"\"\"", ""},              // two characters are never stripped; '"' stops the decoder
        {"\"", ""},
        {"\"eyJhIjoxfQ", ""},       // no closing quote: decoding stops at the first '"'
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(ConfigTextFromArgument(c.argument), c.expected) << c.argument;
}

std::string Repeat(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

// The reader gives up on nesting deeper than 1000 levels by throwing; that must read as a text
// that does not parse, with what was read before the failure kept.
TEST(ParseJsonText, FailsWithoutThrowingAndKeepsWhatWasRead) {
    struct Case {
        const char* name;
        std::string text;
        bool parses;
        const char* keptAppid;  // "appid" of the value afterwards, or null for none
    } cases[] = {
        {"object", R"({"appid":"a1","n":[1,{"m":2}]})", true, "a1"},
        {"1000 levels", std::string(1000, '[') + std::string(1000, ']'), true, nullptr},
        {"1001 open arrays", std::string(1001, '['), false, nullptr},
        {"1001 closed arrays", std::string(1001, '[') + std::string(1001, ']'), false, nullptr},
        {"1001 objects", Repeat("{\"a\":", 1001), false, nullptr},
        {"deep member after a good one", R"({"appid":"deep","x":)" + std::string(1001, '['), false, "deep"},
        {"truncated", R"({"appid":"cut","soft_version":)", false, "cut"},
        {"not JSON", "not json at all", false, nullptr},
    };
    for (const auto& c : cases) {
        Json::Value value;
        bool parsed = true;
        EXPECT_NO_THROW(parsed = ParseJsonText(c.text, &value)) << c.name;
        EXPECT_EQ(parsed, c.parses) << c.name;
        if (c.keptAppid != nullptr) {
            ASSERT_TRUE(value.isObject()) << c.name;
            EXPECT_EQ(value["appid"].asString(), c.keptAppid) << c.name;
        }
    }
}

// Each configuration text that does not parse is reported with the whole text, and start-up
// goes on with what was read.
TEST(ParseConfigText, ReportsTextsThatDoNotParseAndKeepsWhatWasRead) {
    struct Case {
        const char* name;
        std::string text;
        bool reported;
        Json::ValueType type;
        const char* appid;  // kept "appid", or null
    } cases[] = {
        {"empty", "", false, Json::nullValue, nullptr},
        {"object", R"({"appid":"ok"})", false, Json::objectValue, "ok"},
        {"not JSON", "not json at all", true, Json::nullValue, nullptr},
        {"truncated", R"({"appid":"cut","zmq_port":)", true, Json::objectValue, "cut"},
        {"nested too deep", R"({"appid":"deep","x":)" + std::string(1001, '[') + "1" + std::string(1001, ']') + "}",
         true, Json::objectValue, "deep"},
        // Parses; LoadConfig refuses it later.
        {"not an object", "[1,2]", false, Json::arrayValue, nullptr},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStdout();
        Json::Value value;
        EXPECT_NO_THROW(value = ParseConfigText(c.text)) << c.name;
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out, c.reported ? "parse config :" + c.text + " error \n" : std::string()) << c.name;
        EXPECT_EQ(value.type(), c.type) << c.name;
        if (c.appid != nullptr) {
            EXPECT_EQ(value["appid"].asString(), c.appid) << c.name;
        }
    }
}

TEST(ControlPullFirstDueMs, FifteenHoursAndFortyFourSeconds) {
    EXPECT_EQ(ControlPullFirstDueMs(), 54044000u);
}

}  // namespace
