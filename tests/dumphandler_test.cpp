// Client crash requests: the work folder, the dump move, the tails from the client's log
// settings, the archive and the upload; hostile paths and wrong shapes; the mailbox helpers.
#include <gtest/gtest.h>

#include <json/json.h>
#include <minizip/unzip.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include "platform/fileio.h"
#include "platform/process.h"
#include "support/testutil.h"
#include "tools/standinservice.h"
#include "trevassel/agentmain.h"
#include "trevassel/crash/dumphandler.h"
#include "trevassel/crash/logsource.h"
#include "trevassel/httptools/libcurl_http.h"
#include "trevassel/sharedmemory.h"
#include "trevassel/threadpool.h"
#include "trevassel/zmqhandler.h"

namespace fs = std::filesystem;
using testutil::ReadFile;
using testutil::TempDir;
using testutil::WriteFile;

namespace {

const fs::perms kOwnerRw = fs::perms::owner_read | fs::perms::owner_write;
const fs::perms kOwnerAll = fs::perms::owner_all;
// A zip without entries: its end record alone.
const std::string kEmptyZip = std::string("PK\x05\x06", 4) + std::string(18, '\0');

fs::perms Mode(const std::string& path) { return fs::symlink_status(path).permissions() & fs::perms::all; }

Json::Value Parse(const std::string& text) {
    Json::Value value;
    Json::Reader reader;
    EXPECT_TRUE(reader.parse(text, value)) << text;
    return value;
}

// The entries of an archive in their order, with their sizes, without reading them.
std::vector<std::pair<std::string, uint64_t>> ZipEntries(const std::string& path) {
    std::vector<std::pair<std::string, uint64_t>> entries;
    unzFile zip = unzOpen64(path.c_str());
    if (zip == nullptr) return {{"<not a zip>", 0}};
    for (int rc = unzGoToFirstFile(zip); rc == UNZ_OK; rc = unzGoToNextFile(zip)) {
        char name[512];
        unz_file_info64 info;
        unzGetCurrentFileInfo64(zip, &info, name, sizeof name, nullptr, 0, nullptr, 0);
        entries.emplace_back(name, info.uncompressed_size);
    }
    unzClose(zip);
    return entries;
}

std::vector<std::string> ZipNames(const std::string& path) {
    std::vector<std::string> names;
    for (const auto& entry : ZipEntries(path)) names.push_back(entry.first);
    return names;
}

std::vector<std::string> Names(const std::vector<standin::FormPart>& parts) {
    std::vector<std::string> names;
    for (const auto& part : parts) names.push_back(part.name);
    return names;
}

void SetLogSettings(const std::string& app, const std::string& text) {
    std::lock_guard<std::mutex> lock(g_appLogConfigsMutex);
    g_appLogConfigs[app] = text;
}

// Runs one request with a bound on its time: a FIFO or device must never hold the worker. When
// it does not finish, `unblock` frees it so the test can fail instead of hanging.
bool ServeWithin(const Json::Value& request, const std::string& base, const std::function<void()>& unblock = {}) {
    auto done = std::async(std::launch::async, [&] { ServeCrashRequest(request, base, 30); });
    if (done.wait_for(std::chrono::seconds(20)) == std::future_status::ready) return true;
    if (unblock) unblock();
    return false;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers reserve terabytes of address space: no limit on it can be set under them.
constexpr bool kAddressLimitWorks = false;
#else
constexpr bool kAddressLimitWorks = true;
#endif

// The address space the calling process has mapped now, in bytes.
uint64_t MappedBytes() {
    std::ifstream statm("/proc/self/statm");
    uint64_t pages = 0;
    statm >> pages;
    return pages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

// Serves `request` as an agent short of memory would: in a child process whose address space
// may grow by `headroom` bytes beyond what it holds at the start. True when the child ended
// normally within the time allowed.
bool ServeShortOfMemory(const Json::Value& request, const std::string& base, uint64_t headroom) {
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        const rlimit limit{MappedBytes() + headroom, RLIM_INFINITY};
        if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(2);
        ServeCrashRequest(request, base, 30);
        _exit(0);
    }
    int code = -1;
    if (WaitProcessExit(static_cast<int>(pid), 60000, &code) != 0) {
        TerminateProcessById(static_cast<int>(pid));
        WaitProcessExit(static_cast<int>(pid), 60000, &code);
        return false;
    }
    return code == 0;
}

class DumpHandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        Libcurl_Global_Init();
        ASSERT_TRUE(m_service.Start());
        ASSERT_FALSE(m_dir.path().empty());
        m_base = m_dir / "agent";
        m_client = m_dir / "client";
        m_logs = m_dir / "logs";
        for (const std::string& d : {m_base, m_client, m_logs}) fs::create_directories(d);
        m_dumpBytes = std::string("MDMP\0client dump", 16);
        WriteFile(m_client + "/x.dmp", m_dumpBytes);
    }
    void TearDown() override {
        std::lock_guard<std::mutex> lock(g_appLogConfigsMutex);
        g_appLogConfigs.clear();
    }

    std::string Url() const { return m_service.baseUrl() + "/api/3/minidump/"; }
    std::string Work(const std::string& app = "A", const std::string& time = "T") const {
        return m_base + "/dump/" + app + "/" + time;
    }
    Json::Value Request(const std::string& app = "A") const {
        Json::Value request(Json::objectValue);
        request["appname"] = app;
        request["time"] = "T";
        request["type"] = "EXE";
        request["filepath"] = m_client + "/x.dmp";
        request["sentrykey"] = "k&1";
        request["sentryurl"] = Url();
        return request;
    }

    standin::Service m_service;
    TempDir m_dir{"dumphandler-"};
    std::string m_base;
    std::string m_client;
    std::string m_logs;
    std::string m_dumpBytes;
};

TEST_F(DumpHandlerTest, Request_MovesDumpCollectsTailsZipsAndPosts) {
    WriteFile(m_logs + "/app_1.log", "a0\na1\n");
    WriteFile(m_logs + "/srv.log", "s0\ns1\ns2\n");
    SetLogSettings("A", R"([{"filePrefix": "app_", "path": ")" + m_logs + R"(", "rowNum": 5},
                           {"filePrefix": "srv", "path": ")" + m_logs + R"(", "rowNum": 2}])");
    Json::Value request = Request();
    request["params"] = Parse(R"({"sentry[tags][x]": "1", "b": true, "a": null, "n": 5, "arr": [1], "o": {}})");
    ASSERT_TRUE(ServeWithin(request, m_base));

    const std::string work = Work();
    for (const std::string& folder : {m_base + "/dump", m_base + "/dump/A", work, work + "/log"}) {
        EXPECT_EQ(Mode(folder), kOwnerAll) << folder;
    }
    EXPECT_FALSE(fs::exists(m_client + "/x.dmp"));
    EXPECT_EQ(ReadFile(work + "/x.dmp"), m_dumpBytes);
    EXPECT_EQ(Mode(work + "/x.dmp"), kOwnerRw);
    EXPECT_EQ(ReadFile(work + "/log/A-0-app_1.log"), "a0\r\na1\r\n");
    EXPECT_EQ(ReadFile(work + "/log/A-1-srv.log"), "s1\r\ns2\r\n");
    EXPECT_EQ(Mode(work + "/log.rar"), kOwnerRw);
    EXPECT_EQ(ZipNames(work + "/log.rar"), (std::vector<std::string>{"T\\A-0-app_1.log", "T\\A-1-srv.log"}));

    const auto posts = m_service.minidumps();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].target, "/api/3/minidump/?sentry_key=k%261");
    // Members that have no text form (array, object) are left out; the rest go in byte order.
    ASSERT_EQ(Names(posts[0].parts),
              (std::vector<std::string>{"a", "b", "n", "sentry[tags][x]", "upload_file_minidump", "db_log"}));
    EXPECT_EQ(posts[0].parts[0].content, "");
    EXPECT_EQ(posts[0].parts[1].content, "true");
    EXPECT_EQ(posts[0].parts[2].content, "5");
    EXPECT_EQ(posts[0].parts[3].content, "1");
    EXPECT_EQ(posts[0].parts[4].content, m_dumpBytes);
    EXPECT_EQ(posts[0].parts[5].content, ReadFile(work + "/log.rar"));

    // The same request again: no source any more, but the moved dump goes up once more and the
    // tails are added to the archive a second time. What an exit in the middle of a dump move
    // and of an archive left in the folder is gone afterwards.
    WriteFile(work + "/" + kMoveCopyPrefix + "Ab12Cd", "cut dump copy");
    WriteFile(work + "/log.rar" + kPartialArchiveSuffix, "cut archive");
    ASSERT_TRUE(ServeWithin(request, m_base));
    ASSERT_EQ(m_service.minidumpCount(), 2u);
    EXPECT_EQ(m_service.minidumps()[1].parts[4].content, m_dumpBytes);
    EXPECT_EQ(ZipNames(work + "/log.rar").size(), 4u);
    EXPECT_EQ(testutil::NamesIn(work), (std::set<std::string>{"log", "log.rar", "x.dmp"}));
}

TEST_F(DumpHandlerTest, Request_WithoutSettingsSendsAnEmptyArchive) {
    ASSERT_TRUE(ServeWithin(Request("NoSettings"), m_base));
    EXPECT_EQ(ReadFile(Work("NoSettings") + "/log.rar"), kEmptyZip);
    const auto posts = m_service.minidumps();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(Names(posts[0].parts), (std::vector<std::string>{"upload_file_minidump", "db_log"}));
}

// A log source or the archive that fails ends only its own step: the dump is still posted,
// with the archive of what was collected, or without one when there is no archive. Memory that
// runs out counts as such a failure, and a log of one huge line does not make it run out.
TEST_F(DumpHandlerTest, TailOrArchiveFailing_DumpStillPosted) {
    constexpr uint64_t kHeadroom = uint64_t(64) << 20;
    constexpr int64_t kLongLine = int64_t(128) << 20;  // twice the memory left
    constexpr uint64_t kTailBudget = uint64_t(16) << 20;  // the tails keep the last 16 MiB of it
    auto settingsFor = [this](const std::string& prefix) {
        return R"([{"filePrefix": ")" + prefix + R"(", "path": ")" + m_logs + R"(", "rowNum": 3}])";
    };
    struct Case {
        const char* what;
        std::function<void()> prepare;  // the client's logs and settings, the work folder
        uint64_t headroom;              // memory the request may take; 0: no limit
        bool archiveSent;
        std::vector<std::pair<std::string, uint64_t>> entries;  // archive entry names and sizes; none: empty
    };
    const Case cases[] = {
        {"a log of one line longer than the memory left", [&] {
             WriteFile(m_logs + "/long.log", "before\n");
             fs::resize_file(m_logs + "/long.log", 7 + kLongLine);  // sparse, no line end
             SetLogSettings("A", settingsFor("long"));
         }, kHeadroom, true, {{"T\\A-0-long.log", kTailBudget + 2}}},
        {"settings larger than the memory left", [&] {
             std::string settings = "[";
             settings.append(kHeadroom + (uint64_t(32) << 20), ' ');
             settings += "]";
             std::lock_guard<std::mutex> lock(g_appLogConfigsMutex);
             g_appLogConfigs["A"] = std::move(settings);
         }, kHeadroom, true, {}},
        {"the archive cannot be made", [&] {
             WriteFile(m_logs + "/app.log", "a0\na1\n");
             SetLogSettings("A", settingsFor("app"));
             fs::create_directories(Work() + "/log.rar");
         }, 0, false, {}},
        {"a tail file taken by a link", [&] {
             WriteFile(m_logs + "/app.log", "a0\na1\n");
             WriteFile(m_logs + "/srv.log", "s0\n");
             SetLogSettings("A", R"([{"filePrefix": "app", "path": ")" + m_logs + R"(", "rowNum": 3},
                                    {"filePrefix": "srv", "path": ")" + m_logs + R"(", "rowNum": 3}])");
             fs::create_directories(Work() + "/log");
             fs::create_symlink(m_dir / "elsewhere", Work() + "/log/A-0-app.log");
         }, 0, true, {{"T\\A-1-srv.log", 4}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.headroom != 0 && !kAddressLimitWorks) continue;
        fs::remove_all(m_base + "/dump");
        fs::remove_all(m_logs);
        fs::create_directories(m_logs);
        m_service.ClearRecords();
        WriteFile(m_client + "/x.dmp", m_dumpBytes);
        {
            std::lock_guard<std::mutex> lock(g_appLogConfigsMutex);
            g_appLogConfigs.clear();
        }
        c.prepare();
        testing::internal::CaptureStdout();
        const bool served = c.headroom != 0 ? ServeShortOfMemory(Request(), m_base, c.headroom) : ServeWithin(Request(), m_base);
        testing::internal::GetCapturedStdout();
        ASSERT_TRUE(served);

        const auto posts = m_service.minidumps();
        ASSERT_EQ(posts.size(), 1u);
        EXPECT_EQ(posts[0].parts[0].content, m_dumpBytes);
        if (c.archiveSent) {
            ASSERT_EQ(Names(posts[0].parts), (std::vector<std::string>{"upload_file_minidump", "db_log"}));
            EXPECT_TRUE(posts[0].parts[1].content == ReadFile(Work() + "/log.rar"));
            if (c.entries.empty()) {
                EXPECT_EQ(posts[0].parts[1].content, kEmptyZip);
            } else {
                EXPECT_EQ(ZipEntries(Work() + "/log.rar"), c.entries);
            }
        } else {
            EXPECT_EQ(Names(posts[0].parts), (std::vector<std::string>{"upload_file_minidump"}));
        }
    }
    fs::remove_all(m_base + "/dump");
    std::lock_guard<std::mutex> lock(g_appLogConfigsMutex);
    g_appLogConfigs.clear();
}

TEST_F(DumpHandlerTest, HostileFilepaths_NothingFollowedNothingLost) {
    const std::string victim = m_dir / "victim";
    WriteFile(victim, "victim bytes");
    struct Case {
        const char* what;
        std::function<std::string()> prepare;  // makes the source, returns "filepath"
        bool moved;
    };
    const Case cases[] = {
        {"FIFO", [&] {
             EXPECT_EQ(std::system(("mkfifo '" + m_client + "/fifo.dmp'").c_str()), 0);
             return m_client + "/fifo.dmp";
         }, false},
        {"device", [] { return std::string("/dev/null"); }, false},
        {"directory", [&] {
             fs::create_directory(m_client + "/dir.dmp");
             return m_client + "/dir.dmp";
         }, false},
        {"symlink source", [&] {
             fs::create_symlink(victim, m_client + "/link.dmp");
             return m_client + "/link.dmp";
         }, false},
        {"symlink destination", [&] {
             fs::create_directories(Work() + "/log");
             fs::permissions(m_base + "/dump", kOwnerAll);
             fs::create_symlink(victim, Work() + "/x.dmp");
             return m_client + "/x.dmp";
         }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(m_base + "/dump");
        WriteFile(m_client + "/x.dmp", m_dumpBytes);
        const std::string source = c.prepare();
        const auto before = fs::symlink_status(source).type();
        Json::Value request = Request();
        request["filepath"] = source;
        request.removeMember("sentryurl");
        testing::internal::CaptureStdout();
        // A reader stuck on the FIFO is released by a writer.
        const bool finished = ServeWithin(request, m_base, [&] { std::ofstream(m_client + "/fifo.dmp") << "x"; });
        testing::internal::GetCapturedStdout();
        ASSERT_TRUE(finished) << "request did not finish";

        EXPECT_EQ(ReadFile(victim), "victim bytes");
        const std::string name = source.substr(source.rfind('/') + 1);
        const std::string moved = Work() + "/" + name;
        if (c.moved) {
            EXPECT_FALSE(fs::exists(source));
            EXPECT_EQ(fs::symlink_status(moved).type(), fs::file_type::regular);
            EXPECT_EQ(ReadFile(moved), m_dumpBytes);
            EXPECT_EQ(Mode(moved), kOwnerRw);
        } else {
            // The source is where and what it was, and nothing took its name in the work folder.
            EXPECT_EQ(fs::symlink_status(source).type(), before);
            EXPECT_FALSE(fs::exists(fs::symlink_status(moved)));
        }
        // Nothing half-copied is left behind.
        for (const auto& entry : fs::directory_iterator(Work())) {
            EXPECT_EQ(entry.path().filename().string().rfind(".dump-move", 0), std::string::npos);
        }
    }
}

TEST_F(DumpHandlerTest, WrongShapes_SkipOnlyWhatIsWrong) {
    WriteFile(m_logs + "/app.log", "l0\nl1\n");
    const std::string goodElement = R"({"filePrefix": "app", "path": ")" + m_logs + R"(", "rowNum": 1})";
    struct Case {
        const char* what;
        std::function<void(Json::Value&)> change;
        std::string settings;     // log settings of app "A" ("" none)
        bool workFolder;          // the work folder exists afterwards
        bool moved;
        int posts;
        std::vector<std::string> tails;  // files in the log folder
        std::string line;         // printed to standard output ("" any)
    };
    const Case cases[] = {
        {"appname a number", [](Json::Value& r) { r["appname"] = 5; }, "", false, false, 0, {}, ""},
        {"appname a path", [](Json::Value& r) { r["appname"] = "../A"; }, "", false, false, 0, {}, "appname is not a plain name"},
        {"appname with a colon", [](Json::Value& r) { r["appname"] = "c:"; }, "", false, false, 0, {}, "appname"},
        {"appname empty", [](Json::Value& r) { r["appname"] = ""; }, "", false, false, 0, {}, "appname"},
        {"time missing", [](Json::Value& r) { r.removeMember("time"); }, "", false, false, 0, {}, "time is not a plain name"},
        {"time ..", [](Json::Value& r) { r["time"] = ".."; }, "", false, false, 0, {}, "time"},
        {"time with NUL", [](Json::Value& r) { r["time"] = std::string("T\0x", 3); }, "", false, false, 0, {}, "time"},
        {"request an array", [](Json::Value& r) { r = Json::Value(Json::arrayValue); r.append("A"); }, "", false, false, 0, {}, ""},
        {"type in lower case", [](Json::Value& r) { r["type"] = "exe"; }, "", true, false, 0, {}, ""},
        {"no address", [](Json::Value& r) { r.removeMember("sentryurl"); }, "", true, true, 0, {}, ""},
        {"file address", [](Json::Value& r) { r["sentryurl"] = "file:///etc/passwd"; }, "", true, true, 0, {},
         "neither http nor https"},
        {"filepath without a folder", [](Json::Value& r) { r["filepath"] = "x.dmp"; }, "", true, false, 0, {}, ""},
        {"dump named like the archive", [this](Json::Value& r) {
             WriteFile(m_client + "/log.rar", m_dumpBytes);
             r["filepath"] = m_client + "/log.rar";
         }, "", true, false, 0, {}, "does not name a file"},
        {"dump named like the archive being written", [this](Json::Value& r) {
             WriteFile(m_client + "/log.rar.part", m_dumpBytes);
             r["filepath"] = m_client + "/log.rar.part";
         }, "", true, false, 0, {}, "does not name a file"},
        {"dump named like a cut move's copy", [this](Json::Value& r) {
             WriteFile(m_client + "/" + kMoveCopyPrefix + "x.dmp", m_dumpBytes);
             r["filepath"] = m_client + "/" + kMoveCopyPrefix + "x.dmp";
         }, "", true, false, 0, {}, "does not name a file"},
        {"params not an object", [](Json::Value& r) { r["params"] = "x"; }, "", true, true, 1, {}, ""},
        {"settings an object", [](Json::Value&) {}, goodElement, true, true, 1, {}, "not a list"},
        {"settings that do not parse", [](Json::Value&) {}, "[{", true, true, 1, {}, "log json :"},
        {"settings nested too deep", [](Json::Value&) {}, std::string(5000, '['), true, true, 1, {}, "log json :"},
        {"wrong elements skipped", [](Json::Value&) {}, "[5, null, [1], " + goodElement + "]", true, true, 1,
         {"A-3-app.log"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(m_base + "/dump");
        m_service.ClearRecords();
        WriteFile(m_client + "/x.dmp", m_dumpBytes);
        {
            std::lock_guard<std::mutex> lock(g_appLogConfigsMutex);
            g_appLogConfigs.clear();
        }
        if (!c.settings.empty()) SetLogSettings("A", c.settings);
        Json::Value request = Request();
        c.change(request);
        testing::internal::CaptureStdout();
        const bool finished = ServeWithin(request, m_base);
        const std::string out = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(finished);
        EXPECT_EQ(fs::exists(Work()), c.workFolder);
        if (!c.workFolder) {
            EXPECT_FALSE(fs::exists(m_base + "/dump"));
        }
        EXPECT_EQ(fs::exists(Work() + "/x.dmp"), c.moved);
        EXPECT_EQ(fs::exists(m_client + "/x.dmp"), !c.moved);
        EXPECT_EQ(m_service.minidumpCount(), static_cast<size_t>(c.posts));
        std::vector<std::string> tails;
        if (fs::exists(Work() + "/log")) {
            for (const auto& entry : fs::directory_iterator(Work() + "/log")) tails.push_back(entry.path().filename());
        }
        EXPECT_EQ(tails, c.tails);
        if (!c.line.empty()) {
            EXPECT_NE(out.find(c.line), std::string::npos) << out;
        }
    }
}

TEST(DumpMailbox, ClearsOnlyWhatWasRead) {
    const std::string name = "trevassel.test.mailbox." + std::to_string(getpid());
    ASSERT_EQ(CreateSharedMemory(name, 64), 0);
    ASSERT_EQ(WriteSharedMemory(name, "newer request"), 0);
    EXPECT_EQ(ClearSharedMemoryIfEqual(name, "older request"), 1);
    EXPECT_EQ(ClearSharedMemoryIfEqual(name, "newer"), 1);  // a prefix is not the same text
    std::string text;
    ASSERT_EQ(ReadSharedMemory(name, &text), 0);
    EXPECT_EQ(text, "newer request");
    EXPECT_EQ(ClearSharedMemoryIfEqual(name, "newer request"), 0);
    ASSERT_EQ(ReadSharedMemory(name, &text), 0);
    EXPECT_EQ(text, "");
    EXPECT_EQ(ClearSharedMemoryIfEqual("trevassel.test.not.registered", ""), -1);
    fs::remove("/dev/shm/" + name);
}

// At start the mailbox keeps a request a client finished writing while no agent ran, and clears
// anything else: a request cut short or half-written, garbage, JSON that is no object, and a
// text that fills the whole block (no NUL ends it there).
TEST(DumpMailbox, StartUpClearsAllButACompleteRequest) {
    constexpr uint32_t kSize = 64;
    const std::string name = "trevassel.test.mailbox.start." + std::to_string(getpid());
    ASSERT_EQ(CreateSharedMemory(name, kSize), 0);
    const std::string fills = R"({"appname":")" + std::string(kSize - 20, 'x') + R"(","t":1})";
    ASSERT_EQ(fills.size(), kSize);
    const struct {
        std::string text;
        bool kept;
    } cases[] = {
        {R"({"appname":"A","time":"T","sentrykey":"k"})", true},
        {" /* c */ {\"appname\":\"A\",\"params\":{}}\n", true},
        {R"({"appname":"A","params":{"a":1})", false},
        {R"({"appname":"A","ti)", false},
        {"garbage", false},
        {R"([{"appname":"A"}])", false},
        {R"("appname")", false},
        {"", false},
        {fills, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        {
            // In place, as a client writes it (the text that fills the block has no NUL).
            std::fstream block("/dev/shm/" + name, std::ios::in | std::ios::out | std::ios::binary);
            const std::string bytes = (c.text + std::string(kSize, '\0')).substr(0, kSize);
            ASSERT_TRUE(block.write(bytes.data(), kSize).flush());
        }
        EXPECT_EQ(ClearMailboxUnlessComplete(name, kSize), c.kept ? 1 : 0);
        std::string text;
        ASSERT_EQ(ReadSharedMemory(name, &text), 0);
        EXPECT_EQ(text, c.kept ? c.text : "");
    }
    EXPECT_EQ(ClearMailboxUnlessComplete("trevassel.test.not.registered", kSize), -1);
    fs::remove("/dev/shm/" + name);
}

TEST(DumpMailbox, FinishDumpJobsWaitsForEveryQueuedJob) {
    ThreadPool pool(1);
    std::atomic<int> ran{0};
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    pool.enqueue([&ran, released] {
        released.wait();
        ++ran;
    });
    pool.enqueue([&ran] { ++ran; });
    auto finishing = std::async(std::launch::async, [&pool] { return FinishDumpJobs(&pool, 30); });
    EXPECT_EQ(finishing.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    release.set_value();
    EXPECT_TRUE(finishing.get());
    EXPECT_EQ(ran.load(), 2);
    EXPECT_TRUE(FinishDumpJobs(nullptr, 30));
}

}  // namespace
