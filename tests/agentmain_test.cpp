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

TEST(ReadTextFile, MissingFileReportsErrnoAndPath) {
    testing::internal::CaptureStderr();
    std::string text = ReadTextFile("/nonexistent-folder/config.json");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(text, "");
    EXPECT_EQ(err, "error 2 open file :/nonexistent-folder/config.json\n");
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

TEST(ControlPullFirstDueMs, FifteenHoursAndFortyFourSeconds) {
    EXPECT_EQ(ControlPullFirstDueMs(), 54044000u);
}

}  // namespace
