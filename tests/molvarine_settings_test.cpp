// The launcher's JSON settings file: types, missing values and the parse-failure message.
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "molvarine_testutil.h"
#include "platform/multibyte.h"
#include "service/molvarine/settings.h"

namespace {

using molvarine_test::TempDir;
using molvarine_test::WriteFile;

class SettingsFile : public ::testing::Test {
protected:
    // The trailing slash belongs to what the lookups receive: the folder that holds `bin`, not the
    // path of the settings file.
    std::wstring Dir() const { return Utf8ToWide(m_dir.path() + "/"); }
    std::string SettingsPath() const { return m_dir / "bin/Molvarine.json"; }
    void Write(const std::string& content) { WriteFile(SettingsPath(), content); }

    // Runs `lookup` and returns what it printed on standard output.
    template <class F>
    std::string Printed(F lookup) {
        // Capture covers the whole lookup. GoogleTest reports failures on standard output too, so
        // a failed EXPECT inside `lookup` also ends up in the returned text and breaks a check for
        // silence.
        testing::internal::CaptureStdout();
        lookup();
        return testing::internal::GetCapturedStdout();
    }

    // GoogleTest builds a new fixture object for each test, so each one starts in an empty folder
    // with no settings file left by another.
    TempDir m_dir;
};

struct IntCase {
    const char* json;
    // Expected result of the lookup. 0 is also the answer for a missing or refused value, so no
    // case stores a valid 0.
    int32_t modle;
};

// Out-of-range numbers are neither clamped nor wrapped: 2147483647 is returned as it is, while
// 2147483648 gives 0. 2.0 and 2e0 equal 2 but are not written as integers, so they give 0 as well.
TEST_F(SettingsFile, ModleMustBeASigned32BitInteger) {
    const IntCase cases[] = {
        {R"({"UPLOAD_CONFIG":{"modle":2}})", 2},
        {R"({"UPLOAD_CONFIG":{"modle":-7}})", -7},
        {R"({"UPLOAD_CONFIG":{"modle":2147483647}})", 2147483647},
        {R"({"UPLOAD_CONFIG":{"modle":2147483648}})", 0},
        {R"({"UPLOAD_CONFIG":{"modle":-2147483649}})", 0},
        {R"({"UPLOAD_CONFIG":{"modle":"2"}})", 0},
        {R"({"UPLOAD_CONFIG":{"modle":2.0}})", 0},
        {R"({"UPLOAD_CONFIG":{"modle":2e0}})", 0},
        {R"({"UPLOAD_CONFIG":{"modle":true}})", 0},
        {R"({"UPLOAD_CONFIG":{"modle":null}})", 0},
        {R"({"UPLOAD_CONFIG":{"other":1}})", 0},
        {R"({"UPLOAD_CONFIG":[2]})", 0},
        {R"({"UPLOAD_CONFIG":{}})", 0},
        {R"({"UPLOAD_CONFIG":null})", 0},
        {R"({"UPLOAD_CONFIG":"x"})", 0},
        {R"({"modle":2})", 0},
        {R"([{"UPLOAD_CONFIG":{"modle":2}}])", 0},
    };
    for (const IntCase& c : cases) {
        Write(c.json);
        std::string printed = Printed([&] { EXPECT_EQ(GetUploadConfigInt("modle", Dir()), c.modle) << c.json; });
        // Each case is well-formed JSON, so a wrong type or shape must give the default without a
        // parse message.
        EXPECT_EQ(printed, "") << c.json;
    }
}

TEST_F(SettingsFile, StringsReadAsTheyAre) {
    Write(R"({"extra":1,"UPLOAD_CONFIG":{"ElectronBinPath":"ui/Vantui.exe","UIResoucePath":"res\u00e9/app","n":3}})");
    EXPECT_EQ(GetUploadConfigString("ElectronBinPath", Dir()), "ui/Vantui.exe");
    EXPECT_EQ(GetUploadConfigString("UIResoucePath", Dir()), "res\xC3\xA9/app");
    // A number is not turned into text: 3 reads as an empty string, just like a missing member.
    EXPECT_EQ(GetUploadConfigString("n", Dir()), "");
    EXPECT_EQ(GetUploadConfigString("missing", Dir()), "");
}

TEST_F(SettingsFile, MissingFileGivesDefaultsSilently) {
    std::string printed = Printed([&] {
        EXPECT_EQ(GetUploadConfigInt("modle", Dir()), 0);
        EXPECT_EQ(GetUploadConfigString("ElectronBinPath", Dir()), "");
        EXPECT_EQ(ReadStartInfo(Dir()), 1);
    });
    EXPECT_EQ(printed, "");
}

TEST_F(SettingsFile, UnparsableFilePrintsOneMessagePerLookup) {
    // 42 and "text" are here because a bare value is refused as the root of the file.
    const char* bad[] = {
        "// settings\n{\"UPLOAD_CONFIG\":{\"modle\":2}}",
        "{\"UPLOAD_CONFIG\":/* two */{\"modle\":2}}",
        "[1,]",
        "42",
        "\"text\"",
        "{\"UPLOAD_CONFIG\":{\"modle\":2,}}",
        "",
        // What the strict reader refuses although other readers take it.
        "\xEF\xBB\xBF{\"UPLOAD_CONFIG\":{\"modle\":2}}",
        "{\"UPLOAD_CONFIG\":{\"modle\":+2}}",
        "{\"UPLOAD_CONFIG\":{\"modle\":2},\"x\":+1}",
    };
    std::vector<std::string> contents(std::begin(bad), std::end(bad));
    // Nested past the reader's depth limit, open or closed, and behind a good member.
    contents.push_back(std::string(1001, '['));
    contents.push_back(std::string(1001, '[') + std::string(1001, ']'));
    // The good `modle` comes before the nesting that is too deep, yet the lookup must still give
    // 0: nothing is kept from a file that fails later on.
    contents.push_back("{\"UPLOAD_CONFIG\":{\"modle\":2},\"x\":" + std::string(1001, '[') + std::string(1001, ']') + "}");
    for (const std::string& content : contents) {
        Write(content);
        std::string printed = Printed([&] { EXPECT_EQ(GetUploadConfigInt("modle", Dir()), 0) << content; });
        const std::string head = "Failed to parse file:" + SettingsPath() + " err: ";
        EXPECT_EQ(printed.compare(0, head.size(), head), 0) << printed;
        // The 1 stands for the closing newline, so a head followed by an empty message fails.
        EXPECT_GT(printed.size(), head.size() + 1) << "the reader's messages follow: " << printed;
        EXPECT_EQ(printed.back(), '\n');
    }
}

TEST_F(SettingsFile, TextEndsAtItsFirstNulByte) {
    // The explicit length, 29 bytes of JSON, the NUL and 7 of garbage, keeps the constructor from
    // stopping at the NUL.
    Write(std::string("{\"UPLOAD_CONFIG\":{\"modle\":5}}\0garbage", 37));
    EXPECT_EQ(GetUploadConfigInt("modle", Dir()), 5);
    // Here the NUL cuts the text after the colon, leaving an unfinished object that must fail to
    // parse.
    Write(std::string("{\"UPLOAD_CONFIG\":\0{\"modle\":5}}", 30));
    std::string printed = Printed([&] { EXPECT_EQ(GetUploadConfigInt("modle", Dir()), 0); });
    EXPECT_NE(printed.find("Failed to parse file:"), std::string::npos);
}

TEST_F(SettingsFile, StartInfoIsParsedButNeverFails) {
    WriteFile(m_dir / "bin/startInfo.json", "{\"anything\":[1,2]}");
    EXPECT_EQ(Printed([&] { EXPECT_EQ(ReadStartInfo(Dir()), 1); }), "");
    WriteFile(m_dir / "bin/startInfo.json", "{broken");
    std::string printed = Printed([&] { EXPECT_EQ(ReadStartInfo(Dir()), 1); });
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(printed.rfind("Failed to parse file:" + (m_dir / "bin/startInfo.json") + " err: ", 0), 0u) << printed;
}

TEST_F(SettingsFile, AFolderInPlaceOfTheFileIsNoFile) {
    // An empty file prints a parse message, so silence here shows that the folder is not read as
    // empty text.
    std::filesystem::create_directories(SettingsPath());
    EXPECT_EQ(Printed([&] { EXPECT_EQ(GetUploadConfigInt("modle", Dir()), 0); }), "");
}

}  // namespace
