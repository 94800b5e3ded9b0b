// Log tails, the folder listing behind them, the zip archive and the file checks of the upload.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <json/json.h>

#include "platform/process.h"
#include "platform/processusage.h"
#include "support/testutil.h"
#include "support/zipread.h"
#include "trevassel/crash/logsource.h"

namespace fs = std::filesystem;
using testutil::ReadFile;
using testutil::TempDir;
using testutil::WriteFile;

namespace {

// Sets a file's write time to a fixed hour of a fixed day, so the order is the test's own.
void SetHour(const std::string& path, int hour, int second = 0) {
    static const auto base = std::chrono::time_point_cast<std::chrono::seconds>(fs::file_time_type::clock::now()) -
                             std::chrono::hours(48);
    fs::last_write_time(path, base + std::chrono::hours(hour) + std::chrono::seconds(second));
}

std::string Lines(int from, int to, const std::string& stem, const std::string& end = "\n") {
    std::string text;
    for (int i = from; i <= to; ++i) text += stem + std::to_string(i) + end;
    return text;
}

void MakeFifo(const std::string& path) { ASSERT_EQ(std::system(("mkfifo '" + path + "'").c_str()), 0); }

fs::perms Mode(const std::string& path) { return fs::symlink_status(path).permissions() & fs::perms::all; }

Json::Value Element(const std::string& prefix, const std::string& path, const Json::Value& rowNum) {
    Json::Value element(Json::objectValue);
    element["filePrefix"] = prefix;
    element["path"] = path;
    element["rowNum"] = rowNum;
    return element;
}

class LogSourceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(m_dir.path().empty());
        m_logs = m_dir / "logs";
        m_work = m_dir / "work";
        fs::create_directories(m_logs);
        fs::create_directories(m_work + "/log");
    }
    TempDir m_dir{"logsource-"};
    std::string m_logs;
    std::string m_work;
};

TEST_F(LogSourceTest, CollectLogSource_NewestFileFirstThenSecondNewest) {
    WriteFile(m_logs + "/app_1.log", Lines(0, 5, "one-"));
    WriteFile(m_logs + "/app_2.log", Lines(0, 2, "two-"));
    WriteFile(m_logs + "/app_3.log", Lines(0, 9, "three-"));
    WriteFile(m_logs + "/other.log", Lines(0, 9, "other-"));
    SetHour(m_logs + "/app_1.log", 10);
    SetHour(m_logs + "/app_2.log", 11);
    SetHour(m_logs + "/app_3.log", 9);
    SetHour(m_logs + "/other.log", 12);
    // Newer than all, but no log files: a FIFO, a folder and a link are never chosen or opened.
    MakeFifo(m_logs + "/app_fifo.log");
    fs::create_directory(m_logs + "/app_dir");
    fs::create_symlink(m_logs + "/app_3.log", m_logs + "/app_link.log");
    SetHour(m_logs + "/app_fifo.log", 13);
    SetHour(m_logs + "/app_dir", 14);

    std::string tail;
    ASSERT_TRUE(CollectLogSource(m_work, tail, Element("app_", m_logs, 5), "A", 0));
    EXPECT_EQ(tail, m_work + "/log/A-0-app_2.log");
    EXPECT_EQ(ReadFile(tail), "two-0\r\ntwo-1\r\ntwo-2\r\none-4\r\none-5\r\n");
    EXPECT_EQ(Mode(tail), fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(LogSourceTest, CollectLogSource_SettingsTable) {
    WriteFile(m_logs + "/app_old.log", "old\n");
    WriteFile(m_logs + "/app_new.log", Lines(0, 99, "n-"));
    SetHour(m_logs + "/app_old.log", 1);
    SetHour(m_logs + "/app_new.log", 2);
    const std::string tailPath = m_work + "/log/A-3-app_new.log";
    struct Case {
        const char* what;
        Json::Value element;
        std::string app;
        bool matched;
        std::string tail;  // content; "-" when no tail file is made
    };
    Json::Value noPath(Json::objectValue);
    noPath["filePrefix"] = "app_";
    noPath["rowNum"] = 5;
    Json::Value pathNumber = Element("app_", m_logs, 5);
    pathNumber["path"] = 7;
    const Case cases[] = {
        {"last 10 of 100 lines, second file not read", Element("app_", m_logs, 10), "A", true, Lines(90, 99, "n-", "\r\n")},
        {"a real number without fraction counts", Element("app_", m_logs, 2.0), "A", true, Lines(98, 99, "n-", "\r\n")},
        {"a fraction gives 0", Element("app_", m_logs, 2.5), "A", true, "-"},
        {"rowNum as text gives 0", Element("app_", m_logs, "5"), "A", true, "-"},
        {"rowNum 0", Element("app_", m_logs, 0), "A", true, "-"},
        {"negative rowNum", Element("app_", m_logs, -3), "A", true, "-"},
        {"beyond 32 bits gives 0", Element("app_", m_logs, Json::Value(Json::Int64(1) << 40)), "A", true, "-"},
        {"more lines asked than both files hold", Element("app_", m_logs, 500), "A", true,
         Lines(0, 99, "n-", "\r\n") + "old\r\n"},
        {"no prefix match", Element("zzz", m_logs, 5), "A", false, "-"},
        {"no path finds nothing (never the root)", noPath, "A", false, "-"},
        {"path not a text", pathNumber, "A", false, "-"},
        {"missing folder", Element("app_", m_logs + "/none", 5), "A", false, "-"},
        {"element not an object", Json::Value(5), "A", false, "-"},
        {"app name that is a path", Element("app_", m_logs, 5), "../A", false, "-"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(tailPath);
        std::string tail = "untouched";
        EXPECT_EQ(CollectLogSource(m_work, tail, c.element, c.app, 3), c.matched);
        if (!c.matched) {
            EXPECT_EQ(tail, "untouched");
        }
        if (c.tail == "-") {
            EXPECT_FALSE(fs::exists(tailPath));
        } else {
            EXPECT_EQ(ReadFile(tailPath), c.tail);
        }
    }
}

TEST_F(LogSourceTest, CopyTailLines_LineEndsAndAppend) {
    // CR LF sources are not doubled, a last line without its end is still a line, NUL bytes stay.
    WriteFile(m_logs + "/crlf.log", std::string("a\r\nb\r\nc\0d\nlast", 14));
    EXPECT_EQ(CountLines(m_logs + "/crlf.log"), 4);
    int copied = -1;
    ASSERT_EQ(CopyTailLines(m_logs + "/crlf.log", m_work + "/t", copied, 3, 0), 0);
    EXPECT_EQ(copied, 3);
    EXPECT_EQ(ReadFile(m_work + "/t"), std::string("b\r\nc\0d\r\nlast\r\n", 14));
    ASSERT_EQ(CopyTailLines(m_logs + "/crlf.log", m_work + "/t", copied, 1, 1), 0);
    EXPECT_EQ(ReadFile(m_work + "/t"), std::string("b\r\nc\0d\r\nlast\r\nlast\r\n", 20));

    // Line ends that fall on the edge of a read piece (64 KiB): a CR LF split over two pieces
    // stays one line end; a CR alone is text, also at the end of the file.
    const std::string wide(65535, 'w');
    const struct {
        std::string source;
        int rows;
        std::string tail;
    } edges[] = {
        {wide + "\r\nb\r\n", 2, wide + "\r\nb\r\n"},
        {wide + "\r\nb\r\n", 1, "b\r\n"},
        {wide + "\nb\n", 2, wide + "\r\nb\r\n"},
        {wide + "x\n\n", 1, "\r\n"},
        {"a\rb\nc\r", 2, "a\rb\r\nc\r\r\n"},
    };
    for (const auto& edge : edges) {
        SCOPED_TRACE(edge.tail.substr(0, 8));
        WriteFile(m_logs + "/edge.log", edge.source);
        ASSERT_EQ(CopyTailLines(m_logs + "/edge.log", m_work + "/t", copied, edge.rows, 0), 0);
        EXPECT_EQ(copied, edge.rows);
        EXPECT_TRUE(ReadFile(m_work + "/t") == edge.tail);
    }
    // The tail is found from the file's end backwards, a block at a time: line ends on either
    // side of a block's edge are all counted.
    for (size_t length = 65532; length <= 65538; ++length) {
        SCOPED_TRACE(length);
        const std::string line(length, 'w');
        WriteFile(m_logs + "/edge.log", "a\n" + line + "\nb\n");
        ASSERT_EQ(CopyTailLines(m_logs + "/edge.log", m_work + "/t", copied, 2, 0), 0);
        EXPECT_EQ(copied, 2);
        EXPECT_TRUE(ReadFile(m_work + "/t") == line + "\r\nb\r\n");
        ASSERT_EQ(CopyTailLines(m_logs + "/edge.log", m_work + "/t", copied, 3, 0), 0);
        EXPECT_EQ(copied, 3);
        EXPECT_TRUE(ReadFile(m_work + "/t") == "a\r\n" + line + "\r\nb\r\n");
    }

    WriteFile(m_logs + "/empty.log", "");
    EXPECT_EQ(CountLines(m_logs + "/empty.log"), 0);
    EXPECT_EQ(CountLines(m_logs + "/missing.log"), 0);
    EXPECT_EQ(CopyTailLines(m_logs + "/missing.log", m_work + "/u", copied, 3, 0), -1);

    // A link at the destination is not written through.
    WriteFile(m_dir / "victim", "keep");
    fs::create_symlink(m_dir / "victim", m_work + "/link");
    EXPECT_EQ(CopyTailLines(m_logs + "/crlf.log", m_work + "/link", copied, 3, 0), -1);
    EXPECT_EQ(ReadFile(m_dir / "victim"), "keep");
}

// A log of one line of 256 MiB without a line end (a sparse file: no disk space for the
// source) is copied whole, in memory that does not grow with the line. The copy runs in a child
// process, whose peak resident size is measured before and after it.
TEST_F(LogSourceTest, CopyTailLines_OneVeryLongLineInBoundedMemory) {
    constexpr int64_t kLineBytes = int64_t(256) << 20;
    constexpr uint64_t kGrowthLimit = uint64_t(16) << 20;
    const std::string log = m_logs + "/long.log";
    const std::string tail = m_work + "/log/long-tail.log";
    WriteFile(log, "first\n");
    fs::resize_file(log, 6 + kLineBytes);
    const std::string figures = m_dir / "figures";
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ProcessUsage before, after;
        if (ReadProcessUsage(getpid(), &before) != 0) _exit(2);
        int copied = -1;
        const int rc = CopyTailLines(log, tail, copied, 1, 0);
        if (ReadProcessUsage(getpid(), &after) != 0) _exit(2);
        std::ofstream(figures) << rc << ' ' << copied << ' ' << before.peakRssBytes << ' ' << after.peakRssBytes;
        _exit(0);
    }
    int code = -1;
    ASSERT_EQ(WaitProcessExit(static_cast<int>(pid), 120000, &code), 0);
    ASSERT_EQ(code, 0);
    std::istringstream in(ReadFile(figures));
    int rc = -1, copied = -1;
    uint64_t peakBefore = 0, peakAfter = 0;
    in >> rc >> copied >> peakBefore >> peakAfter;
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(copied, 1);
    EXPECT_LT(peakAfter - peakBefore, kGrowthLimit)
        << "peak resident size grew from " << (peakBefore >> 20) << " MiB to " << (peakAfter >> 20) << " MiB";
    // The line is all there, with its line end, and nothing of the line before it.
    ASSERT_EQ(static_cast<int64_t>(fs::file_size(tail)), kLineBytes + 2);
    std::ifstream copy(tail, std::ios::binary);
    char head[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    copy.read(head, sizeof head);
    EXPECT_EQ(std::string(head, sizeof head), std::string(sizeof head, '\0'));
    copy.seekg(kLineBytes);
    char end[2] = {};
    copy.read(end, 2);
    EXPECT_EQ(std::string(end, 2), "\r\n");
    copy.close();
    fs::remove(tail);
}

// The bytes a tail may take: lines that fit are copied whole and their bytes taken from the
// budget; lines longer together keep their last bytes (the first of them then starts within a
// line); a budget already spent copies nothing and makes no file.
TEST_F(LogSourceTest, CopyTailLines_BudgetKeepsTheLastBytes) {
    WriteFile(m_logs + "/app.log", "a\nbb\nccc\n");
    const struct {
        int rows;
        int64_t budget;
        std::string tail;  // "-": no file
        int copied;
        int64_t left;
    } cases[] = {
        {2, 100, "bb\r\nccc\r\n", 2, 93},
        {5, 9, "a\r\nbb\r\nccc\r\n", 3, 0},
        {2, 6, "b\r\nccc\r\n", 2, 0},
        {1, 2, "c\r\n", 1, 0},
        {2, 0, "-", -1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.budget);
        fs::remove(m_work + "/t");
        int copied = -1;
        int64_t budget = c.budget;
        ASSERT_EQ(CopyTailLines(m_logs + "/app.log", m_work + "/t", copied, c.rows, 0, &budget), 0);
        EXPECT_EQ(copied, c.copied);
        EXPECT_EQ(budget, c.left);
        if (c.tail == "-") {
            EXPECT_FALSE(fs::exists(m_work + "/t"));
        } else {
            EXPECT_EQ(ReadFile(m_work + "/t"), c.tail);
        }
    }

    // One budget for the sources of a request: the newest file's lines take what they need, the
    // second-newest file is read only while some is left, the next source gets the rest.
    WriteFile(m_logs + "/x_1.log", "old-0\nold-1\n");
    WriteFile(m_logs + "/x_2.log", "new-0\nnew-1\n");
    SetHour(m_logs + "/x_1.log", 1);
    SetHour(m_logs + "/x_2.log", 2);
    int64_t budget = 16;
    std::string tail;
    ASSERT_TRUE(CollectLogSource(m_work, tail, Element("x_", m_logs, 3), "A", 0, &budget));
    EXPECT_EQ(ReadFile(tail), "new-0\r\nnew-1\r\nd-1\r\n");
    EXPECT_EQ(budget, 0);
    ASSERT_TRUE(CollectLogSource(m_work, tail, Element("app", m_logs, 3), "A", 1, &budget));
    EXPECT_FALSE(fs::exists(m_work + "/log/A-1-app.log"));
    budget = 13;
    ASSERT_TRUE(CollectLogSource(m_work, tail, Element("x_", m_logs, 3), "A", 2, &budget));
    EXPECT_EQ(ReadFile(tail), "new-0\r\nnew-1\r\n\r\n");
}

// A tail within its budget costs what it holds, not what the log holds: of a sparse log of one
// line of 256 MiB, a tail of 1 MiB reads little more than that 1 MiB.
TEST_F(LogSourceTest, CopyTailLines_BudgetReadsOnlyTheEndOfAHugeLine) {
    constexpr int64_t kLineBytes = int64_t(256) << 20;
    constexpr int64_t kBudget = int64_t(1) << 20;
    const std::string log = m_logs + "/long.log";
    WriteFile(log, "first\n");
    fs::resize_file(log, 6 + kLineBytes);
    auto bytesRead = [] {
        std::ifstream io("/proc/self/io");
        std::string name;
        uint64_t value = 0;
        while (io >> name >> value) {
            if (name == "rchar:") return value;
        }
        return uint64_t(0);
    };
    const uint64_t before = bytesRead();
    ASSERT_GT(before, 0u) << "/proc/self/io cannot be read here";
    int copied = -1;
    int64_t budget = kBudget;
    ASSERT_EQ(CopyTailLines(log, m_work + "/t", copied, 1, 0, &budget), 0);
    const uint64_t read = bytesRead() - before;
    EXPECT_EQ(copied, 1);
    EXPECT_EQ(budget, 0);
    EXPECT_EQ(static_cast<int64_t>(fs::file_size(m_work + "/t")), kBudget + 2);
    EXPECT_LT(read, uint64_t(4) << 20) << "bytes read for a tail of 1 MiB";
}

// A log that its program appends to while the tail is taken: the tail is the last rowNum lines
// of the file as it was when the copy began, whole lines, none added after.
TEST_F(LogSourceTest, CopyTailLines_LogAppendedWhileReadGivesAtMostRowNum) {
    const std::string log = m_logs + "/busy.log";
    constexpr int kFirstLines = 200000;
    WriteFile(log, Lines(0, kFirstLines - 1, "line-"));
    std::atomic<bool> stop{false};
    std::atomic<int> written{0};
    std::thread writer([&] {
        std::FILE* file = std::fopen(log.c_str(), "ab");
        if (file == nullptr) return;
        std::setvbuf(file, nullptr, _IONBF, 0);  // one write per line
        for (int i = kFirstLines; !stop.load(); ++i) {
            const std::string line = "line-" + std::to_string(i) + "\n";
            std::fwrite(line.data(), 1, line.size(), file);
            ++written;
        }
        std::fclose(file);
    });
    const bool appending = testutil::WaitFor([&] { return written.load() > 100; });
    int copied = -1;
    const int rc = CopyTailLines(log, m_work + "/t", copied, 20, 0);
    stop = true;
    writer.join();
    ASSERT_TRUE(appending);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(copied, 20);
    std::istringstream tail(ReadFile(m_work + "/t"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(tail, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 20u) << "first " << lines.front() << ", last " << lines.back();
    // Twenty whole lines in a row.
    const int first = std::stoi(lines[0].substr(5));
    for (int i = 0; i < 20; ++i) EXPECT_EQ(lines[i], "line-" + std::to_string(first + i) + "\r");
}

TEST_F(LogSourceTest, ListNewestFiles_OrderTiesAndLimit) {
    for (const char* name : {"b.log", "a.log", "c.log", "d.log"}) WriteFile(m_logs + "/" + name, "x\n");
    SetHour(m_logs + "/a.log", 5);
    SetHour(m_logs + "/b.log", 5);  // same time as a.log: a.log comes first in the listing
    SetHour(m_logs + "/c.log", 3);
    SetHour(m_logs + "/d.log", 4);
    std::vector<FolderEntry> list;
    ListNewestFiles(m_logs, list, "", 3);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].name, "a.log");
    EXPECT_EQ(list[1].name, "b.log");
    EXPECT_EQ(list[2].name, "d.log");

    testing::internal::CaptureStdout();
    std::vector<FolderEntry> none;
    ListNewestFiles(m_logs + "/missing", none, "", 2);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Failed to find first file!\n");
    EXPECT_TRUE(none.empty());
}

TEST_F(LogSourceTest, ZipFolder_EntriesReadBackIdentical) {
    const std::string log = m_work + "/log";
    WriteFile(log + "/A-0-app_2.log", "two-0\r\ntwo-1\r\n");
    fs::create_directory(log + "/x");
    WriteFile(log + "/x/y.log", "inner\r\n");
    // More than one 102400-byte piece, and poorly compressible.
    std::string big(350000, '\0');
    std::mt19937 random(7);
    for (char& c : big) c = static_cast<char>(random());
    WriteFile(log + "/big.bin", big);
    fs::create_symlink("/etc/hostname", log + "/link");  // never followed into the archive

    const std::string archive = m_work + "/" + kLogArchiveName;
    ASSERT_TRUE(ZipFolder(log + "/", archive, "T"));
    EXPECT_EQ(Mode(archive), fs::perms::owner_read | fs::perms::owner_write);
    const std::map<std::string, std::string> expected = {
        {"T\\A-0-app_2.log", "two-0\r\ntwo-1\r\n"}, {"T\\big.bin", big}, {"T\\x\\", ""}, {"T\\x\\y.log", "inner\r\n"}};
    EXPECT_EQ(testzip::ReadZip(archive), expected);
    // The archive tool itself finds every entry sound.
    const std::string test = "unzip -t '" + archive + "' >'" + m_dir.path() + "/unzip.txt' 2>&1";
    const int status = std::system(test.c_str());
    const std::string report = ReadFile(m_dir / "unzip.txt");
    EXPECT_NE(report.find("No errors detected"), std::string::npos) << report;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << report;

    // A second collection adds to the archive that is there.
    WriteFile(m_dir / "single.log", "again\r\n");
    ASSERT_TRUE(ZipFolder(m_dir / "single.log", archive, "U"));
    auto entries = testzip::ReadZip(archive);
    EXPECT_EQ(entries.size(), 5u);
    EXPECT_EQ(entries["U\\single.log"], "again\r\n");
    EXPECT_EQ(entries["T\\big.bin"], big);

    // An empty folder still makes a valid, empty archive.
    fs::create_directory(m_dir / "emptylog");
    ASSERT_TRUE(ZipFolder(m_dir / "emptylog/", m_dir / "empty.rar", "T"));
    EXPECT_EQ(ReadFile(m_dir / "empty.rar"), std::string("PK\x05\x06", 4) + std::string(18, '\0'));

    testing::internal::CaptureStdout();
    std::string broken;
    EXPECT_FALSE(ZipFolder(log, m_dir / "nofolder/x.rar", "T", &broken));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "create zip file failed.\n");
    EXPECT_EQ(broken, "it cannot be made: No such file or directory");
}

// The archive stays below its limit or is not kept: one that would reach it stops there and is
// removed, with the reason; one that was being added to stays as it was. One that fits is the
// same archive as without a limit. Nothing is left under the name it is written as.
TEST_F(LogSourceTest, ZipFolder_ArchiveThatWouldReachItsLimitIsRemoved) {
    const std::string log = m_work + "/log";
    std::string noise(300000, '\0');
    std::mt19937 random(11);
    for (char& c : noise) c = static_cast<char>(random());
    WriteFile(log + "/a.bin", noise);
    WriteFile(log + "/b.log", "b\r\n");
    const std::string whole = m_dir / "whole.rar";
    ASSERT_TRUE(ZipFolder(log + "/", whole, "T"));
    const int64_t size = static_cast<int64_t>(fs::file_size(whole));

    const std::string archive = m_dir / "limited.rar";
    std::string broken;
    ASSERT_TRUE(ZipFolder(log + "/", archive, "T", &broken, size + 1));
    EXPECT_EQ(broken, "");
    EXPECT_TRUE(ReadFile(archive) == ReadFile(whole));

    fs::remove(archive);
    for (const int64_t limit : {size, int64_t(100000), int64_t(1)}) {
        SCOPED_TRACE(limit);
        EXPECT_FALSE(ZipFolder(log + "/", archive, "T", &broken, limit));
        EXPECT_EQ(broken, "it would reach " + std::to_string(limit) + " bytes");
        EXPECT_EQ(testutil::NamesIn(m_dir.path()), (std::set<std::string>{"logs", "whole.rar", "work"}));
    }

    // Added to: the archive that was there stays whole.
    broken.clear();
    ASSERT_TRUE(ZipFolder(log + "/b.log", archive, "U", &broken, size));
    const std::string before = ReadFile(archive);
    ASSERT_EQ(testzip::ReadZip(archive).size(), 1u);
    EXPECT_FALSE(ZipFolder(log + "/", archive, "T", &broken, size));
    EXPECT_EQ(broken, "it would reach " + std::to_string(size) + " bytes");
    EXPECT_TRUE(ReadFile(archive) == before);
    EXPECT_EQ(testutil::NamesIn(m_dir.path()), (std::set<std::string>{"limited.rar", "logs", "whole.rar", "work"}));
}

// An archive an exit cut short while it was written (a kill, a stop that ran out) left only its
// partial file, never the archive's name; the next archive written there replaces it.
TEST_F(LogSourceTest, ZipFolder_PartialArchiveOfAnEarlierExitIsReplaced) {
    const std::string log = m_work + "/log";
    WriteFile(log + "/a.log", "a\r\n");
    const std::string archive = m_work + "/" + kLogArchiveName;
    WriteFile(archive + kPartialArchiveSuffix, "PK\x03\x04 cut short");
    ASSERT_TRUE(ZipFolder(log + "/", archive, "T"));
    EXPECT_EQ(testzip::ReadZip(archive), (std::map<std::string, std::string>{{"T\\a.log", "a\r\n"}}));
    EXPECT_EQ(testutil::NamesIn(m_work), (std::set<std::string>{"log", kLogArchiveName}));
    // Also when the partial one is a link: it is removed, never written through.
    fs::create_symlink(m_dir / "elsewhere", archive + kPartialArchiveSuffix);
    ASSERT_TRUE(ZipFolder(log + "/", archive, "U"));
    EXPECT_EQ(testzip::ReadZip(archive).size(), 2u);
    EXPECT_FALSE(fs::exists(m_dir / "elsewhere"));
    EXPECT_EQ(testutil::NamesIn(m_work), (std::set<std::string>{"log", kLogArchiveName}));
}

TEST_F(LogSourceTest, FileChecks_RegularFilesOnly64BitSizes) {
    WriteFile(m_dir / "small", "12345");
    EXPECT_TRUE(FileExists((m_dir / "small").c_str()));
    EXPECT_EQ(FileSizeOf((m_dir / "small").c_str()), 5);
    EXPECT_FALSE(FileExists((m_dir / "missing").c_str()));
    EXPECT_EQ(FileSizeOf((m_dir / "missing").c_str()), -1);
    // A FIFO nobody writes to must not hang the check; a folder or device is no file either.
    MakeFifo(m_dir / "fifo");
    for (const std::string& path : {m_dir / "fifo", m_dir.path(), std::string("/dev/null")}) {
        SCOPED_TRACE(path);
        EXPECT_FALSE(FileExists(path.c_str()));
        EXPECT_EQ(FileSizeOf(path.c_str()), -1);
    }
    // Sizes past 4 GiB stay exact (a sparse file takes no space).
    fs::resize_file(m_dir / "small", (int64_t(1) << 32) + 7);
    EXPECT_EQ(FileSizeOf((m_dir / "small").c_str()), (int64_t(1) << 32) + 7);
}

TEST(LogSourceNames, IsPlainName) {
    for (const char* good : {"A", "app-1", "2024-01-01 10_00_00", "x..y"}) EXPECT_TRUE(IsPlainName(good)) << good;
    for (const std::string& bad : {std::string(""), std::string("."), std::string(".."), std::string("a/b"),
                                  std::string("a\\b"), std::string("c:"), std::string("a\0b", 3)}) {
        EXPECT_FALSE(IsPlainName(bad)) << bad;
    }
}

}  // namespace
