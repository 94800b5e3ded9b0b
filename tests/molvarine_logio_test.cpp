// The file logger's lower layer: the file object, time stamps, backup names and path helpers.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "molvarine_testutil.h"
#include "service/molvarine/logger/log_impl.h"
#include "service/molvarine/logger/log_io.h"

namespace {

using molvarine_test::ReadFile;
using molvarine_test::TempDir;
using molvarine_test::WriteFile;

// The third argument of open picks the mode: 0 appends and first ends an unfinished last line, 1
// appends the bytes as they come, 2 empties the file. Each object is destroyed with its block,
// before the file is read back.
TEST(LogIoFile, AppendTextModeCompletesALastLine) {
    TempDir dir;
    std::string path = dir / "a.log";
    WriteFile(path, "no line feed");
    {
        Log_IO_FILE io;
        ASSERT_EQ(io.open(path.c_str(), nullptr, 0, nullptr), 0);
        io.write_a("next\n");
    }
    EXPECT_EQ(ReadFile(path), "no line feed\nnext\n");

    WriteFile(path, "binary");
    {
        Log_IO_FILE io;
        ASSERT_EQ(io.open(path.c_str(), nullptr, 1, nullptr), 0);
        io.write_a("+");
    }
    EXPECT_EQ(ReadFile(path), "binary+");

    WriteFile(path, "old content");
    {
        Log_IO_FILE io;
        ASSERT_EQ(io.open(path.c_str(), nullptr, 2, nullptr), 0);
        EXPECT_EQ(io.size(), 0);
    }
}

TEST(LogIoFile, WideTextIsWrittenAsUtf8) {
    TempDir dir;
    std::string path = dir / "w.log";
    Log_IO_FILE io;
    ASSERT_EQ(io.open(path.c_str(), nullptr, 0, nullptr), 0);
    EXPECT_GE(io.write_w(L"caf\u00E9 \u4E2D\U0001F600\n"), 0);
    io.write_a("narrow\n");
    // With 0 as its second argument fwide only asks. A stream once turned wide stays so until it
    // is reopened, and narrow writes to it would fail.
    EXPECT_LE(fwide(io.handle(), 0), 0) << "the stream must never become wide-oriented";
    // Bytes are counted, not characters: 3 for "caf", 2 for U+00E9, 1 for the blank, 3 for U+4E2D,
    // 4 for U+1F600 and 1 for the line feed make 14; the narrow line adds 7.
    EXPECT_EQ(io.size(), 21);
    EXPECT_EQ(ReadFile(path), "caf\xC3\xA9 \xE4\xB8\xAD\xF0\x9F\x98\x80\nnarrow\n");
}

// A backup copies the log under the new name, then empties the same open file, so the object goes
// on writing without a second open. Emptying may only follow a successful copy: the refused calls
// at the end must lose nothing.
TEST(LogIoFile, BackupCopiesIntoANewFileThenEmpties) {
    TempDir dir;
    std::string path = dir / "b.log";
    Log_IO_FILE io;
    ASSERT_EQ(io.open(path.c_str(), nullptr, 0, nullptr), 0);
    io.write_a("first\n");
    EXPECT_EQ(io.backup((dir / "b_1.log").c_str()), 0);
    EXPECT_EQ(ReadFile(dir / "b_1.log"), "first\n");
    EXPECT_EQ(io.size(), 0);
    io.write_a("second\n");
    EXPECT_EQ(ReadFile(path), "second\n");

    // Its own name in other letters: only emptied.
    std::string upper = dir / "B.LOG";
    // The call succeeds although no copy is made, so "second" is lost here. The next check needs a
    // file system that tells letter case apart.
    EXPECT_EQ(io.backup(upper.c_str()), 0);
    EXPECT_FALSE(std::filesystem::exists(upper));
    EXPECT_EQ(ReadFile(path), "");

    // A name taken by anything, a dangling link included, is left alone and the file kept.
    io.write_a("kept\n");
    WriteFile(dir / "b_2.log", "someone's");
    // The link's target does not exist, so a copy that followed the link would create "elsewhere".
    std::filesystem::create_symlink(dir / "elsewhere", dir / "b_3.log");
    EXPECT_EQ(io.backup((dir / "b_2.log").c_str()), EEXIST);
    EXPECT_EQ(io.backup((dir / "b_3.log").c_str()), EEXIST);
    EXPECT_EQ(ReadFile(dir / "b_2.log"), "someone's");
    EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere"));
    // So is a copy into another folder.
    EXPECT_NE(io.backup((dir / "missing/x.log").c_str()), 0);
    EXPECT_EQ(ReadFile(path), "kept\n");
}

// Whatever the name stands for by the time of a rotation, the file that was opened is the one
// copied and emptied.
TEST(LogIoFile, BackupTakesTheOpenedFileNotWhatItsNameNowNames) {
    TempDir dir;
    std::string path = dir / "b.log";
    WriteFile(dir / "secret", "another user's file\n");
    Log_IO_FILE io;
    ASSERT_EQ(io.open(path.c_str(), nullptr, 0, nullptr), 0);
    io.write_a("ours\n");
    // Renaming does not disturb the open stream, which now belongs to moved.log, while the old
    // name leads to "secret". A backup that opened the name again would copy and empty the wrong
    // file.
    std::filesystem::rename(path, dir / "moved.log");
    std::filesystem::create_symlink(dir / "secret", path);
    EXPECT_EQ(io.backup((dir / "b_1.log").c_str()), 0);
    EXPECT_EQ(ReadFile(dir / "b_1.log"), "ours\n");
    EXPECT_EQ(ReadFile(dir / "moved.log"), "");
    EXPECT_EQ(ReadFile(dir / "secret"), "another user's file\n");
}

// A regular file stands where a folder is needed, so open fails. Later calls must cope without a
// stream: writes and size give 0, truncate gives -1.
TEST(LogIoFile, WithoutAStreamNothingHappens) {
    TempDir dir;
    WriteFile(dir / "file", "a file where the folder should be");
    Log_IO_FILE io;
    EXPECT_NE(io.open((dir / "file/sub/x.log").c_str(), nullptr, 0, nullptr), 0);
    EXPECT_EQ(io.open_error(), "its folder cannot be opened: Not a directory");
    EXPECT_EQ(io.handle(), nullptr);
    EXPECT_EQ(io.write_a("x"), 0);
    EXPECT_EQ(io.write("x", 1), 0);
    EXPECT_EQ(io.size(), 0);
    EXPECT_EQ(io.truncate(), -1);
}

// The expected texts are in UTC, so each test runs in that zone and the former one is put back
// afterwards. tzset follows each change of TZ so that the C library takes it over.
class LogTime : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        // Copied, because the setenv below may invalidate the pointer that getenv returned.
        m_oldTz = tz != nullptr ? tz : "";
        m_hadTz = tz != nullptr;
        setenv("TZ", "UTC", 1);
        tzset();
    }
    void TearDown() override {
        // An unset TZ and an empty one mean different things, so a variable that was not there is
        // removed, not set to "".
        if (m_hadTz) {
            setenv("TZ", m_oldTz.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    std::string At(bool fileForm, bool shortForm, int64_t start, uint32_t startTick, int64_t now, uint32_t tick) {
        char buffer[128];
        return FormatLogTimeAt(buffer, sizeof(buffer), fileForm, shortForm, start, startTick, now, tick);
    }
    std::string m_oldTz;
    bool m_hadTz = false;
};

// Ticks are milliseconds. In the row with t + 9, 3500 - 1000 = 2500 ms have passed since the
// start, so the seconds read 05, where the clock alone would give 12.
TEST_F(LogTime, FormsAndTickArithmetic) {
    const int64_t t = 1797321903;  // 2026-12-15 08:05:03 UTC
    // Without a start tick: the clock's seconds, the tick's milliseconds.
    EXPECT_EQ(At(false, false, 0, 0, t, 5042), "26/12/15-08:05:03 042");
    EXPECT_EQ(At(false, true, 0, 0, t, 5042), "08:05:03 042");
    EXPECT_EQ(At(true, false, 0, 0, t, 5042), "2026-12-15_08-05-03");
    // With a start: seconds advance with the tick counter.
    EXPECT_EQ(At(false, false, t, 1000, t + 9, 3500), "26/12/15-08:05:05 500");
    // Clock before the start: the clock again.
    EXPECT_EQ(At(false, false, t, 1000, t - 60, 1999), "26/12/15-08:04:03 999");
    // Across a wrap of the 32-bit counter (about 49.7 days later) the time stays right.
    const int64_t later = t + 4294967 + 100;
    // 4295067 s are 4295067000 ms; less one full turn of 4294967296 that leaves 99704, so the
    // counter stands at 100704 and seems to be under 100 s past the start. Only the clock can show
    // the missing turn.
    const uint32_t tickLater = 1000u + static_cast<uint32_t>((4294967ull + 100) * 1000 % 4294967296ull);
    char expected[128];
    FormatLogTimeAt(expected, sizeof(expected), false, false, 0, 0, later, 0);
    std::string got = At(false, false, t, 1000, later, tickLater);
    // The first 17 characters end with the seconds. Milliseconds are left out because the expected
    // text was made with tick 0.
    EXPECT_EQ(got.substr(0, 17), std::string(expected).substr(0, 17));
}

// The stamp goes before the last extension only, so "x.tar" stays together, and the dot in the
// folder v1.2 does not count as one. Counter 0 adds no suffix, 12 adds "_012".
TEST(LogBackupName, PureNameTable) {
    struct Case {
        const char* file;
        int counter;
        const char* expected;
    } cases[] = {
        {"/app/log/Vant_Orvalis.log", 0, "/app/log/Vant_Orvalis_2026-12-15_08-05-03.log"},
        {"/app/log/Vant_Orvalis.log", 1, "/app/log/Vant_Orvalis_2026-12-15_08-05-03_001.log"},
        {"/app/log/Vant_Orvalis.log", 12, "/app/log/Vant_Orvalis_2026-12-15_08-05-03_012.log"},
        {"C:/app/log/x.tar.log", 0, "C:/app/log/x.tar_2026-12-15_08-05-03.log"},
        {"/app/log/noext", 0, "/app/log/noext_2026-12-15_08-05-03.log"},
        {"/app/v1.2/noext", 0, "/app/v1.2/noext_2026-12-15_08-05-03.log"},
        {"x.log", 0, "x_2026-12-15_08-05-03.log"},
    };
    for (const Case& c : cases) EXPECT_EQ(LogBackupName(c.file, "2026-12-15_08-05-03", c.counter), c.expected);
    // A second backup within one second sorts after the first and before the next second,
    // and matches the pruning pattern.
    std::string first = LogBackupName("l/v.log", "2026-12-15_08-05-03", 0);
    std::string second = LogBackupName("l/v.log", "2026-12-15_08-05-03", 1);
    std::string next = LogBackupName("l/v.log", "2026-12-15_08-05-04", 0);
    // Behind the common "08-05-03" the first name has '.' (0x2E) and the second '_' (0x5F); the
    // third already differs at "04".
    EXPECT_LT(first, second);
    EXPECT_LT(second, next);
    EXPECT_TRUE(WildcardMatch("v_*.log", NameOfPath(second).c_str()));
}

TEST(LogPaths, NormalizeJoinAndCut) {
    struct Case {
        const char* in;
        const char* out;
        // The length of the result without a leading pair of backslashes: \\srv/share/x has 13
        // characters and gives 11.
        size_t rest;
    } cases[] = {
        {"C:\\\\app/\\log\\x.log", "C:/app/log/x.log", 16},
        {"\\\\srv\\\\share\\x", "\\\\srv/share/x", 11},
        {"//a//b", "/a/b", 4},
        {"", "", 0},
    };
    for (const Case& c : cases) {
        std::string s = c.in;
        EXPECT_EQ(NormalizeSlashes(s), c.rest) << c.in;
        EXPECT_EQ(s, c.out) << c.in;
    }
    std::string folder = "/app/";
    // The slashes on both sides of the joint become one; an empty folder adds none, so the name
    // stays relative.
    EXPECT_TRUE(JoinPath(folder, "/log/x.log"));
    EXPECT_EQ(folder, "/app/log/x.log");
    folder = "";
    EXPECT_TRUE(JoinPath(folder, "log\\x.log"));
    EXPECT_EQ(folder, "log/x.log");
    folder = "/app/";
    EXPECT_FALSE(JoinPath(folder, std::string(5000, 'x')));
    EXPECT_EQ(folder, "/app/");
    EXPECT_EQ(FolderOfPath("C:\\app\\log\\x.log"), "C:/app/log/");
    EXPECT_EQ(FolderOfPath("x.log"), "");
    EXPECT_EQ(NameOfPath("C:\\app\\log\\x.log"), "x.log");
    EXPECT_EQ(NameOfPath("x.log"), "x.log");
    std::string module = ModuleFolder(kLogThisModule);
    ASSERT_FALSE(module.empty());
    EXPECT_EQ(module.back(), '/');
    EXPECT_EQ(FileVersionOf(nullptr), "");
}

TEST(LogPaths, PrefixesAndFolderCreation) {
    std::vector<std::string> list;
    // Shortest first, so each folder comes after its parent and can be made in that order. The
    // drive and the root are not listed.
    EXPECT_EQ(PathPrefixes("C:/app/log/", list), 0);
    EXPECT_EQ(list, (std::vector<std::string>{"C:/app", "C:/app/log"}));
    list.clear();
    EXPECT_EQ(PathPrefixes("/app/log/x", list), 0);
    EXPECT_EQ(list, (std::vector<std::string>{"/app", "/app/log", "/app/log/x"}));
    list.clear();
    EXPECT_EQ(PathPrefixes("", list), -1);

    TempDir dir;
    EXPECT_EQ(CreateFolders(dir / "a/b/c/"), 0);
    EXPECT_TRUE(std::filesystem::is_directory(dir / "a/b/c"));
    EXPECT_EQ(CreateFolders(dir / "a/b"), 0);
    WriteFile(dir / "file", "x");
    EXPECT_NE(CreateFolders(dir / "file/sub"), 0);
}

TEST(LogText, SplitListTrimAndLower) {
    std::vector<std::string> list;
    // A separator inside quotes does not split, and the quotes stay on the item. Blanks around
    // items and the empty item are dropped.
    SplitList("a, 'b;c' ,,d", list, ";,");
    EXPECT_EQ(list, (std::vector<std::string>{"a", "'b;c'", "d"}));
    list.clear();
    SplitList("\"open;quote", list, ";");
    EXPECT_EQ(list, std::vector<std::string>{"\"open;quote"});
    list.clear();
    SplitList(nullptr, list, ";");
    SplitList("", list, ";");
    EXPECT_TRUE(list.empty());
    std::string s = "\t x y \n";
    EXPECT_EQ(TrimBlanks(s), 3u);
    EXPECT_EQ(s, "x y");
    s = "AbC-Z";
    ToLowerAscii(s);
    EXPECT_EQ(s, "abc-z");
    EXPECT_EQ(MbToWide("\xC3\xA9"), L"\u00E9");
    EXPECT_EQ(WideToMb(L"\u00E9"), "\xC3\xA9");
}

TEST(LogFiles, WildcardsAndSearch) {
    EXPECT_TRUE(WildcardMatch("v_*.log", "v_2026.log"));
    EXPECT_TRUE(WildcardMatch("v_*.log", "v_.log"));
    EXPECT_FALSE(WildcardMatch("v_*.log", "v.log"));
    EXPECT_FALSE(WildcardMatch("v_*.log", "v_1.log.bak"));
    EXPECT_TRUE(WildcardMatch("a?c*", "abcdef"));

    TempDir dir;
    WriteFile(dir / "v_1.log", "");
    WriteFile(dir / "v_2.log", "");
    WriteFile(dir / "v.log", "");
    WriteFile(dir / "other_1.log", "");
    // The folder's own name fits the pattern too, but only files may be reported: three with
    // subfolders, two without.
    WriteFile(dir / "v_sub.log/v_3.log", "");
    std::vector<std::string> found;
    EXPECT_EQ(FindFiles(dir.path() + "/", "v_*.log", found, true), 0);
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<std::string>{dir / "v_1.log", dir / "v_2.log", dir / "v_sub.log/v_3.log"}));
    found.clear();
    EXPECT_EQ(FindFiles(dir.path(), "v_*.log", found, false), 0);
    EXPECT_EQ(found.size(), 2u);
    found.clear();
    // Finding nothing gives a non-zero result, just as a missing folder does.
    EXPECT_NE(FindFiles(dir.path(), "z_*.log", found, true), 0);
    EXPECT_NE(FindFiles(dir / "none", "*", found, true), 0);
}

}  // namespace
