// The launcher's file logger: lines, banners, rotation, pruning, the process logger and the
// stream facade, and two processes sharing one file.
#include <algorithm>
#include <thread>
#include <stdexcept>
#include <memory>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <regex>
#include <string>
#include <pthread.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "molvarine_testutil.h"
#include "platform/namedmutex.h"
#include "platform/process.h"
#include "service/molvarine/logger/log_impl.h"
#include "service/molvarine/logstream.h"

namespace {

namespace fs = std::filesystem;
using molvarine_test::ReadFile;
using molvarine_test::SplitLines;
using molvarine_test::TempDir;
using molvarine_test::WriteFile;

::testing::Environment* const g_folders = ::testing::AddGlobalTestEnvironment(new molvarine_test::PrivateUserFolders);

// The line that frames the banners. It is compared as a whole line, and the two-process test also
// uses it to skip banners.
const char kRule[] = "=============================================================";

// Pads to at least four digits and grows beyond that, as the banners and prefixes do: 66 gives
// "0042" and 70000 gives "11170". The buffer has room for the eight digits of a 32-bit value.
std::string Hex4(int v) {
    char b[16];
    std::snprintf(b, sizeof(b), "%04x", static_cast<unsigned>(v));
    return b;
}

// Fixture with a folder of its own and a logger title made from the running test's name. The lock
// name is derived from the title, so separate tests do not wait for each other's lock. m_file is
// initialized from m_dir and must stay declared after it.
class Logger : public ::testing::Test {
protected:
    // A configuration for m_file with the coded defaults apart from the level. The default
    // argument sets every bit of the mask, so tests that are not about levels need not care about
    // them.
    Log_Config Config(uint32_t level = 0xFFFFFFFF) {
        Log_Config cfg(m_file.c_str(), m_title.c_str());
        cfg.m_level = level;
        return cfg;
    }
    std::vector<std::string> Lines() { return SplitLines(ReadFile(m_file)); }
    // The paths of whatever else lies in the log folder besides the live file, including files
    // that do not belong to the logger; the pruning test counts on that. Backup names carry the
    // date from year down to second, so sorting by name puts plain time-stamped names in order of
    // age.
    std::vector<std::string> Backups() {
        std::vector<std::string> list;
        for (const auto& e : fs::directory_iterator(m_dir / "log")) {
            std::string name = e.path().filename().string();
            if (name != "v.log") list.push_back(e.path().string());
        }
        std::sort(list.begin(), list.end());
        return list;
    }

    TempDir m_dir;
    std::string m_file = m_dir / "log/v.log";
    std::string m_title = "Test " + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
};

TEST_F(Logger, BannersFrameTheFileAndLinesCarryTheirPrefix) {
    Log_Impl logger(Config());
    // Three null pointers leave the logger with the configuration from its constructor. Opening
    // and closing without a line still writes a header and a trailer, which make up the first
    // eleven lines of the file.
    ASSERT_EQ(logger.open(nullptr, nullptr, nullptr), 0) << "a configuration given at construction is enough";
    logger.close();
    // 15 is 1 + 2 + 4 + 8, which lets both the information and the warning line through.
    Log_Config cfg = Config(15);
    ASSERT_EQ(logger.open(&cfg, nullptr, nullptr), 0);
    logger.log(kLogInfo, "narrow line");
    // The text brings its own line feed. The line count below holds only if no second one is
    // added.
    logger.log_w(kLogWarning, L"wide \u00E9 line\n");
    logger.close();

    const int pid = CurrentProcessId();
    const std::string time = R"(\d\d/\d\d/\d\d-\d\d:\d\d:\d\d \d{3})";
    std::vector<std::string> lines = Lines();
    // Header and trailer of the first session, then the second session with two lines.
    ASSERT_EQ(lines.size(), 7u + 4u + 7u + 2u + 4u) << ReadFile(m_file);
    // Indexes into the 24 lines: 0 to 6 are the first header, 7 to 10 its trailer, 11 to 17 the
    // second header, 18 and 19 the logged lines, 20 to 23 the last trailer. The second session
    // appended to the file instead of replacing it.
    EXPECT_EQ(lines[0], kRule);
    EXPECT_EQ(lines[1], "\tVantrel log file");
    EXPECT_EQ(lines[2], "\tSubject:\t" + m_title);
    EXPECT_TRUE(std::regex_match(lines[3], std::regex("\tCreated-Time:\t" + time))) << lines[3];
    EXPECT_EQ(lines[4], "\tApplication:\t" + CurrentProgramPath());
    // The version is empty for this program, so the expected line ends in a blank.
    EXPECT_EQ(lines[5], "\tPID: " + std::to_string(pid) + " (0x" + Hex4(pid) + ") Version: ");
    EXPECT_EQ(lines[6], kRule);
    EXPECT_EQ(lines[7], kRule);
    EXPECT_TRUE(std::regex_match(lines[8], std::regex("\t" + m_title + " End-Time: " + time))) << lines[8];
    EXPECT_EQ(lines[9], "\tPID: " + std::to_string(pid) + " (0x" + Hex4(pid) + ")");
    EXPECT_EQ(lines[10], kRule);
    EXPECT_EQ(lines[11], kRule);
    EXPECT_TRUE(std::regex_match(lines[14], std::regex("\tCreated-Time:\t" + time))) << lines[14];
    // The order of the prefix parts is time, level, process and thread. The thread id is given as
    // four or more hexadecimal digits because its length varies.
    const std::string prefix = R"(\[)" + time + R"(\]\[(INF|WAN)\]\[Px)" + Hex4(pid) + R"(\]\[Tx[0-9a-f]{4,}\] )";
    EXPECT_TRUE(std::regex_match(lines[18], std::regex(prefix + "narrow line"))) << lines[18];
    EXPECT_NE(lines[18].find("[INF]"), std::string::npos);
    // The wide character comes back as its two UTF-8 bytes C3 A9.
    EXPECT_TRUE(std::regex_match(lines[19], std::regex(prefix + "wide \xC3\xA9 line"))) << lines[19];
    EXPECT_NE(lines[19].find("[WAN]"), std::string::npos);
    EXPECT_EQ(lines[20], kRule);
    EXPECT_TRUE(std::regex_match(lines[21], std::regex("\t" + m_title + " End-Time: " + time))) << lines[21];
    EXPECT_EQ(lines[23], kRule);
}

TEST_F(Logger, LevelsAndTheirNames) {
    // The mask 7 has no bit 8, which is why the information line below is dropped.
    Log_Config cfg = Config(7);
    Log_Impl logger(cfg);
    ASSERT_EQ(logger.open(&cfg, nullptr, nullptr), 0);
    // A style passed with the call replaces the configured one; here it leaves just the level tag
    // and the line feed, so the expected lines have no time or ids.
    const uint32_t style = kLogStyleLevel | kLogStyleNewline;
    logger.log_msg_i(nullptr, kLogInfo, style, "info is off");
    logger.log_msg_i(nullptr, 0, style, "level 0 never");
    logger.log_msg_i(nullptr, kLogError, style, "err");
    // Changes made through cfg() apply to the open logger from the next line on. Level 0 has no
    // bit that a mask could match, so even the full mask does not let it through.
    logger.cfg().m_level = 0xFFFFFFFF;
    logger.log_msg_i(nullptr, 0, style, "level 0 still never");
    logger.log_msg_i(nullptr, 256, style, "spk");
    logger.log_msg_i(nullptr, 512, style, "unk");
    // Switched off between open and close: the header is already in the file and the trailer is
    // not written, which leaves 7 + 3 lines.
    logger.cfg().m_head = false;
    logger.close();
    std::vector<std::string> lines = Lines();
    ASSERT_EQ(lines.size(), 7u + 3u);
    EXPECT_EQ(lines[7], "[ERR] err");
    EXPECT_EQ(lines[8], "[SPK] spk");
    EXPECT_EQ(lines[9], "[UNK] unk");

    // A value between two bits takes the name of the higher one: 3 reads as WAN, 5 as INF and 9 as
    // VBS. Above 256 the name is UNK. 0 has a name although such lines are not written.
    const std::pair<uint32_t, const char*> names[] = {{0, "CRT"}, {1, "CRT"},  {2, "ERR"},   {3, "WAN"},
                                                      {4, "WAN"}, {5, "INF"},  {8, "INF"},   {9, "VBS"},
                                                      {32, "DBG"}, {64, "PRF"}, {128, "TRC"}, {256, "SPK"}, {257, "UNK"}};
    for (const auto& n : names) EXPECT_STREQ(logger.level_name(n.first), n.second) << n.first;
}

TEST_F(Logger, StylesShapeTheLine) {
    Log_Config cfg = Config();
    cfg.m_head = false;
    Log_Impl logger(cfg);
    ASSERT_EQ(logger.open(&cfg, nullptr, nullptr), 0);
    // With this style a line gets neither prefix nor line feed, so the first three calls end up in
    // one line, "bare| wide". The blank before "wide" comes from the wide path, which puts one
    // after its prefix even when that is empty.
    logger.log_msg_i(nullptr, kLogInfo, kLogStyleNone, "bare");
    logger.log_msg_i(nullptr, kLogInfo, kLogStyleNone, "|");
    logger.log_msg_i_w(nullptr, kLogInfo, kLogStyleNone, L"wide\n");
    logger.log_msg_i(nullptr, kLogInfo, kLogStyleNewline, "no prefix");
    logger.log_msg_i(nullptr, kLogInfo, kLogStyleLevel | kLogStyleNewline, "ends in CR\r");
    // The subject field is eight characters wide: "subject-too-long" is cut to "subject-", and
    // "sub" below is filled up with five blanks.
    logger.log_msg_i("subject-too-long", kLogInfo, kLogStyleSubject | kLogStyleNewline, "cut");
    logger.log_msg_i("sub", kLogInfo, kLogStyleSubject | kLogStyleNewline, "padded");
    logger.log_msg_i_w(L"wsub", kLogInfo, kLogStyleSubject | kLogStyleNewline, L"wide padded");
    // With a null subject the brackets are left out altogether, although the style asks for them.
    logger.log_msg_i(nullptr, kLogInfo, kLogStyleSubject | kLogStyleNewline, "no subject given");
    logger.log_msg_i(nullptr, kLogInfo, kLogStyleShortTime | kLogStyleNewline, "short");
    logger.close();
    std::string content = ReadFile(m_file);
    std::vector<std::string> lines = SplitLines(content);
    // Ten calls give seven lines: the first three share one, and the text ending in a carriage
    // return shares another with the line after it.
    ASSERT_EQ(lines.size(), 7u) << content;
    EXPECT_EQ(lines[0], "bare| wide");
    EXPECT_EQ(lines[1], "no prefix");
    // A text ending in a carriage return gets no line feed of its own.
    EXPECT_EQ(lines[2], "[INF] ends in CR\r[subject-] cut");
    EXPECT_EQ(lines[3], "[sub     ] padded");
    EXPECT_EQ(lines[4], "[wsub    ] wide padded");
    EXPECT_EQ(lines[5], "no subject given");
    EXPECT_TRUE(std::regex_match(lines[6], std::regex(R"(\[\d\d:\d\d:\d\d \d{3}\] short)"))) << lines[6];
}

TEST_F(Logger, ExcludeWinsOverIncludeForNarrowLinesOnly) {
    Log_Config cfg = Config();
    cfg.m_head = false;
    // Calls that pass style 0 fall back to this configured style, as the two log_msg_i lines below
    // do. That differs from kLogStyleNone, which suppresses prefix and line feed.
    cfg.m_style = kLogStyleNewline;
    cfg.m_include = {"keep"};
    cfg.m_exclude = {"secret", "subj"};
    Log_Impl logger(cfg);
    ASSERT_EQ(logger.open(&cfg, nullptr, nullptr), 0);
    logger.log(kLogInfo, "keep this");
    logger.log(kLogInfo, "keep this secret");
    logger.log(kLogInfo, "other");
    // The filters look at the subject as well as the text. This line contains "keep" but is
    // dropped because its subject matches the exclude list; the next one has no "keep" in its text
    // and passes by its subject.
    logger.log_msg_i("subj", kLogInfo, 0, "keep by subject");
    logger.log_msg_i("keep", kLogInfo, 0, "included by its tag");
    logger.log_w(kLogInfo, L"wide secret other");
    logger.close();
    // Three of the six lines remain. The wide one holds an excluded word and no included one, and
    // is written all the same.
    EXPECT_EQ(ReadFile(m_file), "keep this\nincluded by its tag\n wide secret other\n");
}

TEST_F(Logger, RotationHappensBeforeTheLineThatWouldOverflow) {
    Log_Config cfg = Config();
    // The smallest size the settings reader lets through, which keeps the filler short.
    cfg.m_maxsize = 81920;
    // With a count of 0 no backups are pruned.
    cfg.m_maxcount = 0;
    Log_Impl logger(cfg);
    ASSERT_EQ(logger.open(&cfg, nullptr, nullptr), 0);
    int64_t size = logger.io()->size();
    // Fills the file, header included, to 60 bytes below the limit. The line feed is part of the
    // filler length, hence the extra -1 for the run of x.
    ASSERT_EQ(logger.write_raw(std::string(81920 - 60 - size - 1, 'x').append("\n").data(), 81920 - 60 - size), 81920 - 60 - size);
    ASSERT_EQ(logger.io()->size(), 81920 - 60);
    // 99 characters and a line feed make 100 bytes, but 60 are left. The logger must rotate first,
    // so that the line lands whole in the new file.
    logger.log_msg_i(nullptr, kLogInfo, kLogStyleNewline, std::string(99, 'y').c_str());
    logger.close();

    std::vector<std::string> backups = Backups();
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_TRUE(std::regex_match(fs::path(backups[0]).filename().string(),
                                 std::regex(R"(v_\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d\.log)")))
        << backups[0];
    std::vector<std::string> old = SplitLines(ReadFile(backups[0]));
    // Guards the index below: with fewer than three lines the unsigned subtraction would wrap
    // around.
    ASSERT_GE(old.size(), 4u);
    // The trailer is four lines long, so the third from the end holds its time. It says
    // "Continue-Time" here because the log goes on in another file; the new header says
    // "Continued-Time" to match.
    EXPECT_NE(old[old.size() - 3].find(m_title + " Continue-Time: "), std::string::npos);
    std::vector<std::string> now = Lines();
    ASSERT_EQ(now.size(), 7u + 1u + 4u);
    EXPECT_NE(now[3].find("\tContinued-Time:\t"), std::string::npos);
    EXPECT_EQ(now[7], std::string(99, 'y'));
    EXPECT_NE(now[9].find(" End-Time: "), std::string::npos);
}

TEST_F(Logger, TwoRotationsInOneSecondKeepBothBackups) {
    Log_Config cfg = Config();
    cfg.m_maxcount = 0;
    cfg.m_head = false;
    Log_Impl logger(cfg);
    ASSERT_EQ(logger.open(&cfg, nullptr, nullptr), 0);
    for (const char* text : {"first\n", "second\n", "third\n"}) {
        logger.write_raw(text, std::strlen(text));
        // rotate is called directly here, so the test takes the file lock around it itself. The
        // argument -1 waits without a time limit.
        logger.lock(-1);
        EXPECT_EQ(logger.rotate(), 0);
        logger.unlock();
    }
    logger.close();
    std::vector<std::string> backups = Backups();
    // Backup names are exact to the second and the three rotations normally fall within one. A
    // clash of names must not replace an earlier backup.
    ASSERT_EQ(backups.size(), 3u);
    std::vector<std::string> contents;
    for (const std::string& b : backups) contents.push_back(ReadFile(b));
    // The contents are sorted because names made within the same second need not sort in the order
    // they were written.
    std::sort(contents.begin(), contents.end());
    EXPECT_EQ(contents, (std::vector<std::string>{"first\n", "second\n", "third\n"}));
}

TEST_F(Logger, PruningDropsTheSecondOldestBackup) {
    // Twenty backups dated 2020, with the loop index as the seconds, so their age follows from
    // their names whatever the files' own times are.
    for (int i = 0; i < 20; ++i) {
        char name[64];
        std::snprintf(name, sizeof(name), "log/v_2020-01-01_00-00-%02d.log", i);
        WriteFile(m_dir / name, "old");
    }
    // Same folder and date but another base name. Pruning must neither delete it nor count it.
    WriteFile(m_dir / "log/other_2020-01-01_00-00-00.log", "not ours");
    Log_Config cfg = Config();
    // The rotation below adds a backup to the twenty, which makes 21 against a limit of 20, so
    // exactly one has to go.
    cfg.m_maxcount = 20;
    Log_Impl logger(cfg);
    ASSERT_EQ(logger.open(&cfg, nullptr, nullptr), 0);
    logger.lock(-1);
    logger.rotate();
    logger.unlock();
    logger.close();
    std::vector<std::string> backups = Backups();
    ASSERT_EQ(backups.size(), 21u);  // 20 of ours and the foreign one
    EXPECT_TRUE(fs::exists(m_dir / "log/v_2020-01-01_00-00-00.log")) << "the oldest always stays";
    // The name ending in 01 is the second oldest and the one expected to be removed.
    EXPECT_FALSE(fs::exists(m_dir / "log/v_2020-01-01_00-00-01.log"));
    EXPECT_TRUE(fs::exists(m_dir / "log/v_2020-01-01_00-00-02.log"));
    EXPECT_TRUE(fs::exists(m_dir / "log/other_2020-01-01_00-00-00.log"));
}

TEST_F(Logger, OverwriteOnlyEmptiesTheFile) {
    Log_Config cfg = Config();
    // In this mode a rotation empties the file in place and makes no backup.
    cfg.m_overwrite = true;
    // With banners on, the file would not be empty after the rotation and the close.
    cfg.m_head = false;
    Log_Impl logger(cfg);
    ASSERT_EQ(logger.open(&cfg, nullptr, nullptr), 0);
    logger.write_raw("gone\n", 5);
    logger.lock(-1);
    logger.rotate();
    logger.unlock();
    logger.close();
    EXPECT_TRUE(Backups().empty());
    EXPECT_EQ(ReadFile(m_file), "");
}

TEST_F(Logger, SettingsFileChangesReachARunningLogger) {
    std::string ini = m_dir / "logger.ini";
    WriteFile(ini, "[logger]\nlevel=warning\n");
    Log_Config cfg = Config();
    cfg.m_head = false;
    cfg.m_style = kLogStyleNewline;
    // Loaded after the full mask from Config, so "warning" (7) takes effect. The file has no style
    // key, so the style set above stays.
    LoadLogConfig(cfg, ini.c_str());
    Log_Impl logger(cfg);
    ASSERT_EQ(logger.open(&cfg, nullptr, nullptr), 0);
    // With -1 no waiting time stands between two checks of the settings file, so the next line
    // already sees a change.
    logger.set_config_check_interval(-1);
    // Debug is bit 32, which the mask 7 lacks, so this line is dropped.
    logger.log(kLogDebug, "before");
    WriteFile(ini, "[logger]\nlevel=debug\nstyle=none\n");
    // Changes are detected by modification time. Pushing it 10 seconds ahead makes sure that the
    // rewrite is noticed even when both writes fall into one clock tick.
    fs::last_write_time(ini, fs::last_write_time(ini) + std::chrono::seconds(10));
    logger.log(kLogDebug, "after");
    logger.close();
    // No line feed at the end: the new style "none" applied to the same line that picked up the
    // new level.
    EXPECT_EQ(ReadFile(m_file), "after");
    // The reloaded level also reaches the console level, since the file has no console_level key.
    EXPECT_EQ(logger.cfg().console_level(), 63u);
}

TEST_F(Logger, LockNameComesFromTheTitle) {
    Log_Config cfg("log/x.log", "Quembar Logging File!");
    // The path passed to the constructor is relative to the program; it is replaced so that the
    // test writes into its own folder.
    cfg.m_file = m_file;
    cfg.m_head = false;
    Log_Impl logger(cfg);
    ASSERT_EQ(logger.open(&cfg, nullptr, nullptr), 0);
    int error = 0;
    // Blanks in the title become underscores and the exclamation mark stays. Opening by name
    // succeeds while the logger has the mutex, so this must come before close.
    EXPECT_NE(NamedMutex::Open("Vant_Logger_Mutex_Quembar_Logging_File!", &error), nullptr);
    logger.close();
}

TEST_F(Logger, WorksWithoutALockAndSaysSo) {
    // Copied into a string because the setenv below may invalidate the pointer from getenv. The
    // variable must be set at this point, since a string cannot be built from null.
    std::string saved = std::getenv("XDG_RUNTIME_DIR");
    std::string open = m_dir / "open";
    fs::create_directories(open + "/vantrel");
    // Permissions for other users on the lock folder make the lock code refuse it, which shows as
    // EPERM in the message expected below.
    fs::permissions(open + "/vantrel", fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    setenv("XDG_RUNTIME_DIR", open.c_str(), 1);
    Log_Config cfg = Config();
    cfg.m_head = false;
    cfg.m_style = kLogStyleNewline;
    Log_Impl logger(cfg);
    testing::internal::CaptureStdout();
    int rc = logger.open(&cfg, nullptr, nullptr);
    std::string printed = testing::internal::GetCapturedStdout();
    // Restored before the first ASSERT: a failed one leaves the test at once, and later tests
    // would inherit the wrong runtime folder.
    setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(printed, "Log_Impl_T::open open lock name Vant_Logger_Mutex_" + std::regex_replace(m_title, std::regex(" "), "_") +
                           " failed, error = " + std::to_string(EPERM) + ".\n");
    logger.log(kLogInfo, "still logged");
    logger.close();
    EXPECT_EQ(ReadFile(m_file), "still logged\n");
}

TEST_F(Logger, FileOpenFailureLeavesOtherOutputsWorking) {
    // The log folder cannot be created where a file of that name exists, so opening the log file
    // fails.
    WriteFile(m_dir / "log", "a file where the folder should be");
    Log_Config cfg = Config();
    cfg.m_output = kLogOutputFile | kLogOutputConsole;
    cfg.m_console_level = kLogInfo;
    cfg.m_style = kLogStyleNewline;
    Log_Impl logger(cfg);
    // open reports the failure, yet the logger stays usable for its console output.
    EXPECT_NE(logger.open(&cfg, nullptr, nullptr), 0);
    testing::internal::CaptureStdout();
    logger.log(kLogInfo, "to the console");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "to the console\n");
}

// The printf-style entries and the line builders keep nothing of line size on the stack: a
// thread whose stack is smaller than two wide line buffers (2 x 320 KB) logs every kind of line.
// Runs in a child process, so an overflow shows as a failed exit rather than ending the tests.
TEST_F(Logger, LinesFitOnASmallThreadStack) {
    Log_Config cfg = Config();
    cfg.m_head = false;
    // Opened before the fork, so the child logs through the inherited logger and the parent can
    // read the same file afterwards.
    Log_Impl logger(cfg);
    ASSERT_EQ(logger.open(&cfg, nullptr, nullptr), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        // 256 KB, less than even one 320 KB wide line buffer would take.
        pthread_attr_setstacksize(&attr, 256 * 1024);
        pthread_t thread;
        // The lambda captures nothing, so it converts to the plain function pointer that
        // pthread_create expects; the logger comes in through the argument.
        auto body = [](void* arg) -> void* {
            Log_Impl* log = static_cast<Log_Impl*>(arg);
            log_info_w(log, L"wide %ls %d", L"formatted", 1);
            log_info(log, "narrow %s %d", "formatted", 2);
            log->log_w(kLogInfo, L"wide plain 3");
            log->log(kLogInfo, "narrow plain 4");
            return nullptr;
        };
        // _exit ends the child without running exit handlers or flushing buffers copied from the
        // parent, which would repeat the parent's output. Code 3 sets a thread that could not be
        // started apart from a crash.
        if (pthread_create(&thread, &attr, body, &logger) != 0) _exit(3);
        pthread_join(thread, nullptr);
        _exit(0);
    }
    int code = -1;
    // An ended child has to be collected before its exit code counts; 60000 ms bounds the wait if
    // the logging thread hangs.
    ASSERT_EQ(WaitProcessExit(static_cast<int>(pid), 60000, &code), 0);
    EXPECT_EQ(code, 0) << "the logging thread overflowed its stack";
    logger.close();
    const std::string content = ReadFile(m_file);
    // Each text starts with the end of the prefix and finishes with the line feed, so a truncated
    // line would not match.
    for (const char* text : {"] wide formatted 1\n", "] narrow formatted 2\n", "] wide plain 3\n", "] narrow plain 4\n"}) {
        EXPECT_NE(content.find(text), std::string::npos) << text;
    }
}

// A file output whose writes throw.
class ThrowingIo : public Log_Uni_Type<Log_IO_FILE, __LOG_TOK_Log_IO_FILE_Quembar_LoggerLog_IO_FILE__> {
public:
    // Just the two text writers are replaced. Opening still goes through the base class and
    // succeeds, so the exception arises while a line is being logged and the file lock is held.
    int write_w(const wchar_t*) override { throw std::runtime_error("write_w failed"); }
    int write_a(const char*) override { throw std::runtime_error("write_a failed"); }
};

// An exception in the file part of a line is reported on standard output, the file lock is
// released, and the line still reaches the console.
TEST_F(Logger, ExceptionInTheFilePartIsReportedAndTheLockReleased) {
    Log_Config cfg = Config();
    cfg.m_head = false;
    cfg.m_style = kLogStyleNewline;
    cfg.m_output = kLogOutputFile | kLogOutputConsole;
    cfg.m_console_level = 0xFFFFFFFF;
    // Declared before the logger, which works with a pointer to it, so that it is destroyed after
    // the logger.
    ThrowingIo io;
    Log_Impl logger(cfg);
    ASSERT_EQ(logger.open(&cfg, &io, nullptr), 0);
    const std::string lockName = "Vant_Logger_Mutex_" + std::regex_replace(m_title, std::regex(" "), "_");
    // The attempt is made from a second thread, so that a lock still owned by the logging thread
    // cannot be taken again and look free. Lock(0) does not wait, and a lock obtained is given
    // back at once.
    auto lockIsFree = [&] {
        bool free = false;
        std::thread other([&] {
            int error = 0;
            std::unique_ptr<NamedMutex> m = NamedMutex::Open(lockName, &error);
            free = m != nullptr && m->Lock(0) == 0;
            if (free) m->Unlock();
        });
        other.join();
        return free;
    };
    struct Case {
        bool wide;
        const char* printed;
    } cases[] = {
        {false, "\nLog_Impl_T<IO, LOCK, CFG>::log_msg_i catch exception CATCHED.\nnarrow line\n"},
        // A wide line always has the blank after its (here empty) prefix.
        {true, "\nLog_Impl_T<IO, LOCK, CFG>::log_msg_i_w catch exception CATCHED.\n wide line\n"},
    };
    // The second round also shows that the logger still works after the exception in the first.
    // The expected text has the message first and the console line after it.
    for (const Case& c : cases) {
        testing::internal::CaptureStdout();
        if (c.wide) {
            logger.log_w(kLogInfo, L"wide line");
        } else {
            logger.log(kLogInfo, "narrow line");
        }
        // Pushes out what the C library still buffers before the captured text is read.
        std::fflush(stdout);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
        EXPECT_TRUE(lockIsFree()) << (c.wide ? "wide" : "narrow");
    }
    logger.close();
}

// ---- two processes, one file ----

constexpr int kLinesPerWriter = 1500;

// Builds the text of one line from the writer and sequence numbers alone, so the checking loop can
// build it again and compare. For writer 1, seq 3 the padding is 20 + (111 + 11) % 150 = 142
// letters "b". Every fiftieth line, starting with 0, has 6000. The letter differs per writer,
// which makes mixed lines easy to recognize.
std::string PayloadFor(int writer, int seq) {
    // Lengths vary from short to longer than a stdio buffer, so a line split by buffering shows.
    size_t pad = (seq % 50 == 0) ? 6000 : 20 + (seq * 37 + writer * 11) % 150;
    return "writer=" + std::to_string(writer) + " seq=" + std::to_string(seq) + " pad=" + std::to_string(pad) + " " +
           std::string(pad, static_cast<char>('a' + writer)) + " end";
}

// Writes the lines of `writer`; false when the logger could not be opened.
bool RunWriter(const std::string& file, const std::string& title, int writer) {
    Log_Config cfg(file.c_str(), title.c_str());
    cfg.m_level = 0xFFFFFFFF;
    // The small size makes the writers rotate often while they share the file, and the count of 0
    // below keeps every backup. With pruning, lines would be missing from the final count.
    cfg.m_maxsize = 81920;
    cfg.m_maxcount = 0;
    Log_Impl logger(cfg);
    if (logger.open(&cfg, nullptr, nullptr) != 0) return false;
    for (int seq = 0; seq < kLinesPerWriter; ++seq) {
        // Even lines take the narrow path and odd ones the wide path, so both are exercised under
        // contention.
        if (seq % 2 == 0) {
            logger.log(kLogInfo, PayloadFor(writer, seq).c_str());
        } else {
            std::string p = PayloadFor(writer, seq);
            // Widening byte by byte is correct here because the payload is plain ASCII.
            logger.log_w(kLogInfo, std::wstring(p.begin(), p.end()).c_str());
        }
    }
    logger.close();
    return true;
}

// The value of "--<name>=" among the program's arguments; empty when absent.
std::string ArgumentValue(const std::string& name) {
    // The equals sign is part of the prefix, so a name that merely begins the same way does not
    // match.
    const std::string prefix = "--" + name + "=";
    for (const std::string& arg : ::testing::internal::GetArgvs()) {
        if (arg.compare(0, prefix.size(), prefix) == 0) return arg.substr(prefix.size());
    }
    return "";
}

// The second and third writers are this test program started again (a fresh process, not a
// fork of this one with its threads) running only the test below, told what to write by its
// arguments. It does nothing in an ordinary run.
TEST(LoggerWriter, DISABLED_WritesItsLinesWhenStartedAsAWriter) {
    const std::string file = ArgumentValue("writer-file");
    // An ordinary run with disabled tests switched on also gets here; without the file argument
    // there is nothing to write.
    if (file.empty()) GTEST_SKIP() << "started as a writer only";
    // The logger's lock lives in the runtime folder: it must be the first process's.
    setenv("XDG_RUNTIME_DIR", ArgumentValue("writer-runtime").c_str(), 1);
    ASSERT_TRUE(RunWriter(file, ArgumentValue("writer-title"), std::stoi(ArgumentValue("writer-index"))));
}

// Started writer processes, ended and reaped however the test leaves.
class Writers {
public:
    // Covers a test that leaves early through a failed ASSERT: the writers still listed are
    // terminated and then waited for, so that no zombie remains. After Wait the list is empty and
    // this does nothing.
    ~Writers() {
        for (int pid : m_pids) {
            TerminateProcessById(pid);
            int ignored = 0;
            WaitProcessExit(pid, 20000, &ignored);
        }
    }
    // The id is recorded only after a successful start, so the destructor has no process to end
    // that was not started here.
    bool Start(const std::vector<std::string>& argv, const std::string& outputPath) {
        int pid = 0;
        if (SpawnProcessWithOutput(argv, outputPath, &pid) != 0) return false;
        m_pids.push_back(pid);
        return true;
    }
    // Waits for every writer; their exit codes in order, -1 for one that did not end in time.
    std::vector<int> Wait(int timeoutMs) {
        // The timeout applies to one process at a time, so the total wait can be the timeout
        // multiplied by the number of writers.
        std::vector<int> codes;
        for (int pid : m_pids) {
            int code = -1;
            codes.push_back(WaitProcessExit(pid, timeoutMs, &code) == 0 ? code : -1);
        }
        // The system may give the id of a collected process to a new one, so the destructor must
        // not find these ids.
        m_pids.clear();
        return codes;
    }

private:
    std::vector<int> m_pids;
};

TEST_F(Logger, TwoProcessesWritingOneFileKeepEveryLineIntact) {
    const std::string self = CurrentProgramPath();
    ASSERT_FALSE(self.empty());
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    ASSERT_NE(runtime, nullptr);
    Writers writers;
    // Writers 0 and 1 are child processes; this process is writer 2 and writes at the same time.
    // All of them need the same file, title and runtime folder, because the shared lock is found
    // by title and folder.
    for (int writer = 0; writer < 2; ++writer) {
        // Their output goes to files, never to the pipe the test runner reads.
        ASSERT_TRUE(writers.Start({self, "--gtest_filter=LoggerWriter.*", "--gtest_also_run_disabled_tests",
                                   "--writer-file=" + m_file, "--writer-title=" + m_title,
                                   "--writer-runtime=" + std::string(runtime),
                                   "--writer-index=" + std::to_string(writer)},
                                  m_dir / ("writer" + std::to_string(writer) + ".out")));
    }
    ASSERT_TRUE(RunWriter(m_file, m_title, 2));
    const std::vector<int> codes = writers.Wait(120000);
    // Prints what a failed writer wrote before the ASSERT below ends the test.
    for (std::size_t i = 0; i < codes.size(); ++i) {
        EXPECT_EQ(codes[i], 0) << "writer " << i << ":\n" << ReadFile(m_dir / ("writer" + std::to_string(i) + ".out"));
    }
    ASSERT_EQ(codes, std::vector<int>(2, 0));

    // Time, level, process and thread, up to the last bracket. Two prefixes run together would not
    // match as a whole.
    const std::regex prefix(R"(\[[^\]]+\]\[INF\]\[Px[0-9a-f]+\]\[Tx[0-9a-f]+\])");
    // Counts how often each pair of writer and sequence number was found, over the live file and
    // its backups.
    std::map<std::pair<int, int>, int> seen;
    size_t files = 0;
    for (const auto& e : fs::directory_iterator(m_dir / "log")) {
        ++files;
        for (const std::string& text : SplitLines(ReadFile(e.path().string()))) {
            if (text == kRule || (!text.empty() && text[0] == '\t')) continue;  // banners
            // The bracket closing the prefix directly before the payload. From here, body + 1 ends
            // the prefix and body + 2 skips the bracket and the blank.
            size_t body = text.find("] writer=");
            ASSERT_NE(body, std::string::npos) << "broken line in " << e.path() << ": " << text.substr(0, 200);
            ASSERT_TRUE(std::regex_match(text.substr(0, body + 1), prefix)) << text.substr(0, 200);
            int writer = -1, seq = -1;
            ASSERT_EQ(std::sscanf(text.c_str() + body + 2, "writer=%d seq=%d", &writer, &seq), 2) << text.substr(0, 200);
            // Compared inside ASSERT_TRUE rather than ASSERT_EQ, so that a failure does not print
            // two texts of up to 6000 characters; the message cuts the line at 200.
            ASSERT_TRUE(text.substr(body + 2) == PayloadFor(writer, seq))
                << "broken line in " << e.path() << ": " << text.substr(0, 200);
            ++seen[{writer, seq}];
        }
    }
    // Each writer has 30 lines with 6000 letters of padding, which makes 540000 bytes for the
    // three. At 81920 bytes a file, that alone fills more than six.
    EXPECT_GT(files, 5u) << "the writers rotated the file while sharing it";
    EXPECT_EQ(seen.size(), 3u * kLinesPerWriter);
    // With 4500 different pairs found, a count of 1 for each means that no line was lost or
    // written twice, even across a rotation.
    for (const auto& s : seen) EXPECT_EQ(s.second, 1) << "writer " << s.first.first << " seq " << s.first.second;
}

// ---- the process logger and the stream facade ----

class ProcessLogger : public Logger {
protected:
    // The sinks and the process logger are global and would outlive a test that stops early. The
    // sinks are detached first, then references are released until the logger is gone, so the next
    // test starts from nothing.
    void TearDown() override {
        GetLogSink().wide = nullptr;
        GetLogSink().narrow = nullptr;
        while (g_logSingleton != nullptr) ReleaseLogger();
    }
};

TEST_F(ProcessLogger, OpenOnceReleaseEnds) {
    Log_Config cfg = Config(15);
    ASSERT_EQ(OpenLoggerWithConfig(&cfg), 0);
    Log_Impl* first = g_logSingleton;
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(g_logSingletonRefs, 1);
    // A second open with another file succeeds but changes nothing: the first logger stays and the
    // other file is not created.
    Log_Config other = Config(15);
    other.m_file = m_dir / "elsewhere.log";
    EXPECT_EQ(OpenLogger(other), 0);
    EXPECT_EQ(g_logSingleton, first);
    EXPECT_FALSE(fs::exists(m_dir / "elsewhere.log"));
    log_info(g_logSingleton, "%s=%d", "value", 42);
    // One release ends the logger although it was opened twice, so the second open did not add a
    // reference. The trailer checked below shows that the file was closed properly.
    EXPECT_EQ(ReleaseLogger(), 0);
    EXPECT_EQ(g_logSingleton, nullptr);
    std::vector<std::string> lines = Lines();
    ASSERT_EQ(lines.size(), 7u + 1u + 4u);
    EXPECT_NE(lines[7].find("] value=42"), std::string::npos);
    EXPECT_NE(lines[9].find(" End-Time: "), std::string::npos);
}

TEST_F(ProcessLogger, SinksLogAndEchoEveryLevel) {
    Log_Config cfg = Config(15);
    ASSERT_EQ(OpenLoggerWithConfig(&cfg), 0);
    // Without a sink the line is dropped: it must show up neither in the file nor, later, in the
    // echo.
    LogLine<wchar_t>(GetLogSink(), kLogLineInfo) << L"before the sink is set" << std::endl;
    GetLogSink().wide = OnLogLineW;
    GetLogSink().narrow = OnLogLineA;

    testing::internal::CaptureStdout();
    LogLine<wchar_t>(GetLogSink(), kLogLineInfo) << L"start ui " << 42 << std::endl;
    LogLine<char>(GetLogSink(), 2) << "an error" << std::endl;
    // Level 1 is echoed but does not reach the file, although the mask 15 contains bit 1. Just the
    // information and the error line are expected there.
    LogLine<char>(GetLogSink(), 1) << "level one" << std::endl;
    LogLine<wchar_t>(GetLogSink(), 64) << L"level 64" << std::endl;
    LogLine<char>(GetLogSink(), 16) << "verbose is not in the mask" << std::endl;
    // The echo goes through std::cout, whose buffer has to be emptied before the captured text is
    // read.
    std::cout.flush();
    std::string echoed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(echoed, "start ui 42\nan error\nlevel one\nlevel 64\nverbose is not in the mask\n");

    ReleaseLogger();
    testing::internal::CaptureStdout();
    // The sinks are still set but the logger is gone. The line is echoed and must not bring the
    // file back to life.
    LogLine<char>(GetLogSink(), kLogLineInfo) << "after release" << std::endl;
    std::cout.flush();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "after release\n");

    std::string content = ReadFile(m_file);
    std::vector<std::string> lines = SplitLines(content);
    ASSERT_EQ(lines.size(), 7u + 2u + 4u) << content;
    EXPECT_TRUE(std::regex_match(lines[7], std::regex(R"(\[.*\]\[INF\]\[Px.*\]\[Tx.*\] start ui 42)"))) << lines[7];
    EXPECT_TRUE(std::regex_match(lines[8], std::regex(R"(\[.*\]\[ERR\]\[Px.*\]\[Tx.*\] an error)"))) << lines[8];
    EXPECT_EQ(content.find("before the sink"), std::string::npos);
    EXPECT_EQ(content.find("after release"), std::string::npos);
}

// Opening the process logger holds "Vant_Log_Singleton_Mutex" around the whole open, the file
// lock inside it, never the other way round.
TEST_F(ProcessLogger, OpeningHoldsTheSingletonMutexAroundTheFileLock) {
    int error = 0;
    // Created under the name the logger derives from its title, so this is the very lock that the
    // opener will need.
    std::unique_ptr<NamedMutex> fileLock =
        NamedMutex::Create("Vant_Logger_Mutex_" + std::regex_replace(m_title, std::regex(" "), "_"), &error);
    ASSERT_NE(fileLock, nullptr) << error;
    // Taken before the thread starts, so the opener is bound to stop halfway through its open,
    // where the test can look at what it holds.
    ASSERT_EQ(fileLock->Lock(-1), 0);
    Log_Config cfg = Config(15);
    std::atomic<bool> opened{false};
    std::thread opener([&] {
        OpenLoggerWithConfig(&cfg);
        opened = true;
    });
    // The opener waits for the file lock while it holds the singleton mutex.
    const bool heldByOpener = molvarine_test::PollUntil([&] {
        // Opening by name gives null until the opener has created the mutex, so the poll goes on.
        // A successful Lock(0) means that nobody holds it yet; it is returned at once so that the
        // opener is not kept out. A failed one is the state the test waits for.
        std::unique_ptr<NamedMutex> singleton = NamedMutex::Open("Vant_Log_Singleton_Mutex", &error);
        if (singleton == nullptr) return false;
        if (singleton->Lock(0) == 0) {
            singleton->Unlock();
            return false;
        }
        return true;
    });
    // EXPECT rather than ASSERT: leaving here would destroy a thread that has not been joined,
    // which ends the whole program.
    EXPECT_TRUE(heldByOpener);
    EXPECT_FALSE(opened);
    // Must come before the join, since the opener is waiting for this lock and the two threads
    // would otherwise wait for each other forever.
    fileLock->Unlock();
    opener.join();
    EXPECT_TRUE(opened);
    EXPECT_NE(g_logSingleton, nullptr);
    // Given up once the open is done: nobody holds it any more.
    EXPECT_EQ(NamedMutex::Open("Vant_Log_Singleton_Mutex", &error), nullptr);
}

}  // namespace
