// A client's crash report end to end: the real agent, a real PUSH client and the stand-in
// service. The client sends its log settings (code "100"), writes a crash request into the
// mailbox block and leaves at once, so the agent's loop may end before it has read the request.
// Before the agent exits, the client's dump must be moved into the agent's work folder, the
// tails of the client's newest logs zipped, and both posted to the crash-report endpoint.
// Also the roads where that goes wrong: a log of one huge line, a report folder on a full disk,
// and requests whose JSON breaks after the key (which must never be printed).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/agentrunner.h"
#include "support/smalldisk.h"
#include "support/testutil.h"
#include "support/zipread.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string Frame(const std::vector<std::string>& fields) {
    std::string text;
    for (std::size_t i = 0; i < fields.size(); ++i) text += (i ? e2e::kFieldSeparatorText : "") + fields[i];
    return text;
}

std::vector<std::string> PartNames(const e2e::Standin::MinidumpPost& post) {
    std::vector<std::string> names;
    for (const auto& part : post.parts) names.push_back(part.name);
    return names;
}

// `bytes` random bytes without a line end: text that deflate cannot shrink.
std::string RandomLine(std::size_t bytes, unsigned seed) {
    std::mt19937 random(seed);
    std::string text(bytes, '\0');
    for (char& c : text) {
        c = static_cast<char>(random());
        if (c == '\n') c = 'n';
    }
    return text;
}

// The agent, the stand-in service and the client's folders of one test.
class CrashReportE2E : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_dir.ok());
        ASSERT_TRUE(m_service.Start());
        m_setup.folder = m_dir.path();
        m_setup.serviceBase = m_service.base();
        m_logs = m_dir.path() + "/client/logs";
        fs::create_directories(m_logs);
        m_dumpSource = m_dir.path() + "/client/crash.dmp";
        e2e::WriteFile(m_dumpSource, m_dumpBytes);
    }

    // Starts the agent and connects the client; the settings of application crashApp are in
    // place when it returns.
    void StartWithSettings(const nlohmann::json& settings) {
        m_setup.Write();
        e2e::ClearBlock(e2e::kPullAddressBlockName);
        e2e::ClearBlock(e2e::kDumpMailboxBlockName);
        ASSERT_TRUE(m_agent.Start(m_setup));
        const std::string address = e2e::WaitForPublishedAddress(10s);
        ASSERT_FALSE(address.empty()) << Output();
        ASSERT_TRUE(m_client.Connect(address));
        ASSERT_TRUE(m_client.Send(Frame({"100", "crashApp", "name", "crashApp", "cfg", settings.dump(), "1700000000000", "7"})));
        // Frames of one client are handled in order: once this record is delivered, the
        // settings before it are in place.
        ASSERT_TRUE(m_client.Send(e2e::MarkerMessage("settings-sent")));
        ASSERT_TRUE(e2e::WaitFor([&] { return m_service.Uploads().accepted.count("settings-sent") == 1; }, 30s))
            << e2e::ReadFile(m_setup.LogPath());
    }

    nlohmann::json Request(const std::string& time) const {
        return {{"appname", "crashApp"},
                {"time", time},
                {"type", "EXE"},
                {"filepath", m_dumpSource},
                {"params", {{"sentry[tags][room]", "e2e"}}},
                {"sentrykey", "e2e-secret-key"},
                {"sentryurl", m_service.base() + "/api/5/minidump/"}};
    }

    // Writes the request and leaves at once; the agent must end on its own afterwards.
    void WriteRequestAndLeave(const std::string& text) {
        ASSERT_TRUE(e2e::WriteBlock(e2e::kDumpMailboxBlockName, text));
        m_client.Close();
        ASSERT_TRUE(m_agent.Wait(180s)) << "the agent did not end";
        EXPECT_EQ(m_agent.exitCode(), 0) << Output();
    }

    std::string Output() const { return e2e::ReadFile(m_setup.OutputPath()); }
    std::string Work(const std::string& time) const { return m_dir.path() + "/dump/crashApp/" + time; }

    e2e::FixedNamesLock m_lock;
    e2e::TempFolder m_dir{"crashreport_e2e."};
    e2e::Standin m_service;
    e2e::AgentSetup m_setup;
    e2e::AgentProcess m_agent;
    e2e::PushClient m_client;
    std::string m_logs;
    std::string m_dumpSource;
    const std::string m_dumpBytes{"MDMP\0\x93\xa7 client crash", 19};
};

TEST_F(CrashReportE2E, ClientLeavingAtOnce_DumpAndTailsPostedBeforeAgentExits) {
    // Slower than a loop turn: the agent must wait for the answer rather than end under the job.
    ASSERT_TRUE(m_service.SetMinidumpAnswer(200, 2000));
    // Two log files (the newer one short), and one that does not match.
    e2e::WriteFile(m_logs + "/app_1.log", "old-0\nold-1\nold-2\n");
    e2e::WriteFile(m_logs + "/app_2.log", "new-0\nnew-1\n");
    e2e::WriteFile(m_logs + "/unrelated.log", "x\n");
    const auto now = fs::file_time_type::clock::now();
    fs::last_write_time(m_logs + "/app_1.log", now - 2h);
    fs::last_write_time(m_logs + "/app_2.log", now - 1h);
    ASSERT_NO_FATAL_FAILURE(StartWithSettings(nlohmann::json::array({{{"filePrefix", "app_"}, {"path", m_logs}, {"rowNum", 3}}})));

    // The key's name and value spelled with escapes: the agent reads them as "sentrykey" and
    // "e2e-secret-key", and the log must show neither spelling.
    std::string text = Request("20240102-030405").dump();
    const std::string plainKey = R"("sentrykey":"e2e-secret-key")";
    const size_t key = text.find(plainKey);
    ASSERT_NE(key, std::string::npos) << text;
    text.replace(key, plainKey.size(), R"("sentry\u006bey":"e2e-secret-\u006bey")");
    ASSERT_NO_FATAL_FAILURE(WriteRequestAndLeave(text));

    // Posted before the exit: nothing is waited for here.
    const auto posts = m_service.Minidumps();
    ASSERT_EQ(posts.size(), 1u) << Output();
    EXPECT_EQ(posts[0].target, "/api/5/minidump/?sentry_key=e2e-secret-key");
    ASSERT_EQ(PartNames(posts[0]), (std::vector<std::string>{"sentry[tags][room]", "upload_file_minidump", "db_log"}));
    EXPECT_EQ(posts[0].parts[0].content, "e2e");
    EXPECT_EQ(posts[0].parts[1].filename, "crash.dmp");
    EXPECT_EQ(posts[0].parts[1].content, m_dumpBytes);
    EXPECT_EQ(posts[0].parts[2].filename, "log.rar");

    // The dump was moved, the tails collected (newest file first) and zipped under the time.
    const std::string work = Work("20240102-030405");
    EXPECT_FALSE(fs::exists(m_dumpSource));
    EXPECT_EQ(e2e::ReadFile(work + "/crash.dmp"), m_dumpBytes);
    const std::string tail = "new-0\r\nnew-1\r\nold-2\r\n";
    EXPECT_EQ(e2e::ReadFile(work + "/log/crashApp-0-app_2.log"), tail);
    EXPECT_EQ(posts[0].parts[2].content, e2e::ReadFile(work + "/log.rar"));
    const std::map<std::string, std::string> expected = {{"20240102-030405\\crashApp-0-app_2.log", tail}};
    EXPECT_EQ(testzip::ReadZip(work + "/log.rar"), expected);

    // The request was served once and cleared; its key never reached the log.
    EXPECT_EQ(e2e::ReadBlock(e2e::kDumpMailboxBlockName), "");
    const std::string log = e2e::ReadFile(m_setup.LogPath());
    EXPECT_NE(log.find(R"("sentry\u006bey":"***")"), std::string::npos) << log;
    EXPECT_EQ(log.find("e2e-secret-"), std::string::npos) << log;
}

// A log of one line of 1200 MiB that hardly compresses, and a client that leaves at once: the
// leaving agent allows the job its upload time-out and a margin for the file work. The tail and
// the archive cost what the report can carry, not what the log holds, so the dump is posted
// within that bound, with an archive of the line's last bytes.
TEST_F(CrashReportE2E, ClientLeavingAtOnce_OneHugeLineLog_DumpPosted) {
    constexpr int kBlocks = 1200;
    const std::string block = RandomLine(std::size_t(1) << 20, 27);
    {
        // Blocks further apart than deflate looks back: the whole line stays incompressible.
        std::ofstream log(m_logs + "/huge.log", std::ios::binary);
        for (int i = 0; i < kBlocks && log; ++i) log.write(block.data(), static_cast<std::streamsize>(block.size()));
        ASSERT_TRUE(log.flush()) << "no room for the log";
    }
    ASSERT_NO_FATAL_FAILURE(StartWithSettings(nlohmann::json::array({{{"filePrefix", "huge"}, {"path", m_logs}, {"rowNum", 5}}})));
    ASSERT_NO_FATAL_FAILURE(WriteRequestAndLeave(Request("huge").dump()));
    fs::remove(m_logs + "/huge.log");

    const auto posts = m_service.Minidumps();
    ASSERT_EQ(posts.size(), 1u) << Output();
    ASSERT_GE(posts[0].parts.size(), 2u);
    EXPECT_EQ(posts[0].parts[1].name, "upload_file_minidump");
    EXPECT_EQ(posts[0].parts[1].content, m_dumpBytes);
    // The tail is the line's last 16 MiB (the tails' share of the archive limit), so its archive
    // fits the limit and goes with the dump.
    constexpr std::size_t kTailBytes = std::size_t(16) << 20;
    ASSERT_EQ(PartNames(posts[0]), (std::vector<std::string>{"sentry[tags][room]", "upload_file_minidump", "db_log"}));
    EXPECT_LT(posts[0].parts[2].content.size(), std::size_t(20971520));
    const auto entries = testzip::ReadZip(Work("huge") + "/log.rar");
    ASSERT_EQ(entries.size(), 1u);
    const std::string& tail = entries.begin()->second;
    ASSERT_EQ(tail.size(), kTailBytes + 2);
    // The line ends in whole blocks: the tail is the last of them, then the line end.
    for (std::size_t at = 0; at < kTailBytes; at += block.size()) {
        ASSERT_EQ(tail.compare(at, block.size(), block), 0) << "at byte " << at;
    }
    EXPECT_EQ(tail.substr(kTailBytes), "\r\n");
}

// The report's folder on a file system of 1 MiB, and 700 KB of log tails that hardly compress:
// the tails fit, their archive does not. The archive that could not be written whole is
// removed and the dump goes alone, with the reason on the console; no broken archive is posted.
TEST_F(CrashReportE2E, ArchiveCannotBeWrittenWhole_DumpPostedWithoutIt) {
    e2e::SmallDisk disk(m_dir.path() + "/dump", "1m");
    if (!disk.mounted()) GTEST_SKIP() << e2e::kMountRefused;
    std::string log;
    for (unsigned i = 0; log.size() < 700000; ++i) log += RandomLine(999, i) + "\n";
    e2e::WriteFile(m_logs + "/app.log", log);
    ASSERT_NO_FATAL_FAILURE(StartWithSettings(nlohmann::json::array({{{"filePrefix", "app"}, {"path", m_logs}, {"rowNum", 100000}}})));
    ASSERT_NO_FATAL_FAILURE(WriteRequestAndLeave(Request("full").dump()));

    const auto posts = m_service.Minidumps();
    ASSERT_EQ(posts.size(), 1u) << Output();
    EXPECT_EQ(PartNames(posts[0]), (std::vector<std::string>{"sentry[tags][room]", "upload_file_minidump"}));
    EXPECT_EQ(posts[0].parts[1].content, m_dumpBytes);
    // The tails were made; the broken archive is gone.
    EXPECT_GT(fs::file_size(Work("full") + "/log/crashApp-0-app.log"), 700000u);
    EXPECT_FALSE(fs::exists(Work("full") + "/log.rar"));
    const std::string out = Output();
    const std::string line = e2e::LineWith(out, "log archive not sent");
    EXPECT_NE(line, "") << out;
    std::cout << "the agent on the full disk: \"" << line << "\"" << std::endl;
}

// The agent killed while it writes a report's archive (16 MiB of tails that deflate cannot
// shrink, so the writing takes a while): whatever the report's folder holds under the name
// log.rar afterwards is a whole archive, and the next report in that folder leaves nothing of
// the cut one behind.
TEST_F(CrashReportE2E, ArchiveCutByAKill_NeverLeftAsLogRar) {
    e2e::WriteFile(m_logs + "/app.log", RandomLine(std::size_t(17) << 20, 5));
    const nlohmann::json settings = nlohmann::json::array({{{"filePrefix", "app"}, {"path", m_logs}, {"rowNum", 5}}});
    m_setup.quickAgent = true;
    ASSERT_NO_FATAL_FAILURE(StartWithSettings(settings));
    ASSERT_TRUE(e2e::WriteBlock(e2e::kDumpMailboxBlockName, Request("killed").dump()));
    m_client.Close();
    const std::string work = Work("killed");
    const auto writing = [&] {
        for (const fs::path& entry : e2e::FilesIn(work)) {
            if (entry.filename().string().rfind("log.rar", 0) == 0) return true;
        }
        return false;
    };
    // Looked at closely: the kill must come while the archive is being written.
    const auto deadline = e2e::Clock::now() + 60s;
    while (!writing() && e2e::Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(writing()) << "the archive was never written\n" << Output();
    ASSERT_TRUE(m_agent.Kill());
    if (fs::exists(work + "/log.rar")) {
        const std::string check = "unzip -tq " + e2e::ShellQuote(work + "/log.rar") + " >/dev/null 2>&1";
        EXPECT_EQ(std::system(check.c_str()), 0) << "a cut archive is left as log.rar";
    }

    e2e::WriteFile(m_dumpSource, m_dumpBytes);
    ASSERT_NO_FATAL_FAILURE(StartWithSettings(settings));
    ASSERT_NO_FATAL_FAILURE(WriteRequestAndLeave(Request("killed").dump()));
    EXPECT_EQ(testutil::NamesIn(work), (std::set<std::string>{"crash.dmp", "log", "log.rar"}));
    const auto entries = testzip::ReadZip(work + "/log.rar");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries.begin()->second.size(), (std::size_t(16) << 20) + 2);
}

// Requests whose JSON breaks after the key, in several spellings: the agent prints the request
// as far as it read it, and logs it, with the key masked in both. Each request carries a key
// of its own, so a leak names its spelling.
TEST_F(CrashReportE2E, RequestBrokenAfterTheKey_KeyNeverPrinted) {
    m_setup.quickAgent = true;
    ASSERT_NO_FATAL_FAILURE(StartWithSettings(nlohmann::json::array()));
    const struct {
        const char* secret;  // in every spelling of the key
        std::string text;
    } requests[] = {
        {"leak-comma", R"({"appname":"crashApp","sentrykey":"leak-comma" "time":"T1"})"},
        {"leak-escape", R"({"appname":"crashApp","sentrykey":"leak-escape","time":"T\q"})"},
        {"leak-unicode", R"({"sentrykey":"leak-unicode","time":"\u12G4"})"},
        {"leak-spel", R"({"sentry\u006bey":"leak-spel\u006ced","x":tru})"},
        {"leak-nested", R"({"params":{"sentrykey":"leak-nested"},"time":})"},
        {"leak-colon", R"({"sentrykey":"leak-colon","time" "T"})"},
        {"leak-open", R"({"sentrykey":"leak-open","time":"T)"},
        {"leak-close", R"({"sentrykey":"leak-close","params":{"a":1]})"},
        {"leak-comment", "{\"sentrykey\" /* c */ : \"leak-comment\" , , }"},
        {"leak-twice", R"({"sentrykey":"x","sentrykey":"leak-twice","t":nul})"},
    };
    for (const auto& r : requests) {
        ASSERT_TRUE(e2e::WriteBlock(e2e::kDumpMailboxBlockName, r.text));
        ASSERT_TRUE(e2e::WaitFor([] { return e2e::ReadBlock(e2e::kDumpMailboxBlockName).empty(); }, 30s)) << r.text;
    }
    m_client.Close();
    ASSERT_TRUE(m_agent.Wait(120s)) << "the agent did not end";

    const std::string out = Output();
    const std::string log = e2e::ReadFile(m_setup.LogPath());
    // Each request was printed and logged.
    EXPECT_EQ(e2e::CountOf(out, "dump json :"), static_cast<int>(std::size(requests))) << out;
    for (const auto& r : requests) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(out.find(r.secret), std::string::npos) << out;
        EXPECT_EQ(log.find(r.secret), std::string::npos) << log;
    }
}

// A request a client left in the mailbox while no agent ran, written as the README shows (the
// shell's truncating printf into the block): the next agent serves it from its first read, once,
// although no client ever connects.
TEST_F(CrashReportE2E, RequestWrittenBeforeTheAgentStarts_PostedOnce) {
    m_setup.quickAgent = true;
    m_setup.Write();
    e2e::ClearBlock(e2e::kPullAddressBlockName);
    const std::string mailbox = e2e::BlockPath(e2e::kDumpMailboxBlockName);
    fs::remove(mailbox);
    e2e::WriteFile(mailbox, Request("before-start").dump());
    fs::permissions(mailbox, fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_TRUE(m_agent.Start(m_setup));
    ASSERT_TRUE(m_agent.Wait(120s)) << "the agent did not end";
    EXPECT_EQ(m_agent.exitCode(), 0) << Output();

    const auto posts = m_service.Minidumps();
    ASSERT_EQ(posts.size(), 1u) << Output() << e2e::ReadFile(m_setup.LogPath());
    EXPECT_EQ(posts[0].target, "/api/5/minidump/?sentry_key=e2e-secret-key");
    ASSERT_EQ(PartNames(posts[0]), (std::vector<std::string>{"sentry[tags][room]", "upload_file_minidump", "db_log"}));
    EXPECT_EQ(posts[0].parts[1].content, m_dumpBytes);
    EXPECT_EQ(e2e::ReadFile(Work("before-start") + "/crash.dmp"), m_dumpBytes);
    // Taken out of the block: no later agent serves it again.
    EXPECT_EQ(e2e::ReadBlock(e2e::kDumpMailboxBlockName), "");
}

// Keys that are no text, requests that are no JSON, and text after a complete request: the
// request's line in the log shows each key as "***", and no key reaches the log or the console.
TEST_F(CrashReportE2E, KeyOfAnyType_NeverPrinted) {
    m_setup.quickAgent = true;
    ASSERT_NO_FATAL_FAILURE(StartWithSettings(nlohmann::json::array()));
    const struct {
        const char* app;  // names the request's line
        std::string text;
        std::string logged;
    } requests[] = {
        {"shape-num", R"({"appname":"shape-num","sentrykey":123456789})", R"({"appname":"shape-num","sentrykey":"***"})"},
        {"shape-obj", R"({"appname":"shape-obj","sentrykey":{"k":"leak-object"}})", R"({"appname":"shape-obj","sentrykey":"***"})"},
        {"shape-arr", R"({"appname":"shape-arr","sentrykey":["leak-array",7]})", R"({"appname":"shape-arr","sentrykey":"***"})"},
        {"shape-true", R"({"appname":"shape-true","sentrykey":true})", R"({"appname":"shape-true","sentrykey":"***"})"},
        {"shape-null", R"({"sentrykey":null,"appname":"shape-null"})", R"({"sentrykey":"***","appname":"shape-null"})"},
        {"shape-bare", R"({"appname":"shape-bare","sentrykey":leak-bare})", R"({"appname":"shape-bare","sentrykey":"***"})"},
        {"shape-cut", R"({"appname":"shape-cut","sentrykey":987654321 "time":"T"})", R"({"appname":"shape-cut","sentrykey":"***"})"},
        {"shape-single", R"({'appname':'shape-single','sentrykey':'leak-single'})", R"({'appname':'shape-single','sentrykey':'***'})"},
        {"shape-single-num", R"({'sentrykey':135792468,'appname':'shape-single-num'})", R"({'sentrykey':"***",'appname':'shape-single-num'})"},
        // A complete object, then text the reader never reads.
        {"after-single", R"({"appname":"after-single"} 'sentrykey':'leak-after-single')", R"({"appname":"after-single"} 'sentrykey':'***')"},
        {"after-bare", R"({"appname":"after-bare"} sentrykey: leak-after-bare)", R"({"appname":"after-bare"} sentrykey: "***")"},
        {"after-object", R"({"appname":"after-object"} {'sentrykey':'leak-after-object'})", R"({"appname":"after-object"} {'sentrykey':'***'})"},
    };
    for (const auto& r : requests) {
        ASSERT_TRUE(e2e::WriteBlock(e2e::kDumpMailboxBlockName, r.text));
        ASSERT_TRUE(e2e::WaitFor([] { return e2e::ReadBlock(e2e::kDumpMailboxBlockName).empty(); }, 30s)) << r.text;
    }
    m_client.Close();
    ASSERT_TRUE(m_agent.Wait(120s)) << "the agent did not end";

    const std::string out = Output();
    const std::string log = e2e::ReadFile(m_setup.LogPath());
    for (const auto& r : requests) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(e2e::LineWith(log, std::string(r.app) + (r.text[1] == '\'' ? "'" : "\"")), "ERROR " + r.logged) << log;
    }
    for (const char* secret : {"leak-", "123456789", "987654321", "135792468"}) {
        EXPECT_EQ(out.find(secret), std::string::npos) << secret << " in\n" << out;
        EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in\n" << log;
    }
}

}  // namespace
