// A client's crash report end to end: the real agent, a real PUSH client and the stand-in
// service. The client sends its log settings (code "100"), writes a crash request into the
// mailbox block and leaves at once, so the agent's loop may end before it has read the request.
// Before the agent exits, the client's dump must be moved into the agent's work folder, the
// tails of the client's newest logs zipped, and both posted to the crash-report endpoint, which
// answers slowly on purpose. The request spells its key with escapes; the log shows it masked.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/agentrunner.h"
#include "support/zipread.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string Frame(const std::vector<std::string>& fields) {
    std::string text;
    for (std::size_t i = 0; i < fields.size(); ++i) text += (i ? e2e::kFieldSeparatorText : "") + fields[i];
    return text;
}

TEST(CrashReportE2E, ClientLeavingAtOnce_DumpAndTailsPostedBeforeAgentExits) {
    e2e::FixedNamesLock lock;
    e2e::TempFolder dir("crashreport_e2e.");
    ASSERT_TRUE(dir.ok());
    e2e::Standin service;
    ASSERT_TRUE(service.Start());
    // Slower than a loop turn: the agent must wait for the answer rather than end under the job.
    ASSERT_TRUE(service.SetMinidumpAnswer(200, 2000));

    e2e::AgentSetup setup;
    setup.folder = dir.path();
    setup.serviceBase = service.base();
    setup.Write();

    // The client's side: two log files (the newer one short) and its dump.
    const std::string logs = dir.path() + "/client/logs";
    fs::create_directories(logs);
    e2e::WriteFile(logs + "/app_1.log", "old-0\nold-1\nold-2\n");
    e2e::WriteFile(logs + "/app_2.log", "new-0\nnew-1\n");
    e2e::WriteFile(logs + "/unrelated.log", "x\n");
    const auto now = fs::file_time_type::clock::now();
    fs::last_write_time(logs + "/app_1.log", now - 2h);
    fs::last_write_time(logs + "/app_2.log", now - 1h);
    const std::string dumpBytes("MDMP\0\x93\xa7 client crash", 19);
    const std::string dumpSource = dir.path() + "/client/crash.dmp";
    e2e::WriteFile(dumpSource, dumpBytes);

    e2e::ClearBlock(e2e::kPullAddressBlockName);
    e2e::ClearBlock(e2e::kDumpMailboxBlockName);
    e2e::AgentProcess agent;
    ASSERT_TRUE(agent.Start(setup));
    const std::string address = e2e::WaitForPublishedAddress(10s);
    ASSERT_FALSE(address.empty()) << e2e::ReadFile(setup.OutputPath());

    const nlohmann::json settings = nlohmann::json::array({{{"filePrefix", "app_"}, {"path", logs}, {"rowNum", 3}}});
    const nlohmann::json request = {{"appname", "crashApp"},
                                    {"time", "20240102-030405"},
                                    {"type", "EXE"},
                                    {"filepath", dumpSource},
                                    {"params", {{"sentry[tags][room]", "e2e"}}},
                                    {"sentrykey", "e2e-secret-key"},
                                    {"sentryurl", service.base() + "/api/5/minidump/"}};
    {
        e2e::PushClient client;
        ASSERT_TRUE(client.Connect(address));
        ASSERT_TRUE(client.Send(Frame({"100", "crashApp", "name", "crashApp", "cfg", settings.dump(), "1700000000000", "7"})));
        // Frames of one client are handled in order: once this record is delivered, the
        // settings before it are in place.
        ASSERT_TRUE(client.Send(e2e::MarkerMessage("settings-sent")));
        ASSERT_TRUE(e2e::WaitFor([&] { return service.Uploads().accepted.count("settings-sent") == 1; }, 30s))
            << e2e::ReadFile(setup.LogPath());
        // The key's name and value spelled with escapes: the agent reads them as
        // "sentrykey" and "e2e-secret-key", and the log must show neither spelling.
        std::string text = request.dump();
        const std::string plainKey = R"("sentrykey":"e2e-secret-key")";
        const size_t key = text.find(plainKey);
        ASSERT_NE(key, std::string::npos) << text;
        text.replace(key, plainKey.size(), R"("sentry\u006bey":"e2e-secret-\u006bey")");
        ASSERT_TRUE(e2e::WriteBlock(e2e::kDumpMailboxBlockName, text));
    }  // and leaves at once

    ASSERT_TRUE(agent.Wait(120s)) << "the agent did not end";
    EXPECT_EQ(agent.exitCode(), 0) << e2e::ReadFile(setup.OutputPath());

    // Posted before the exit: nothing is waited for here.
    const auto posts = service.Minidumps();
    ASSERT_EQ(posts.size(), 1u) << e2e::ReadFile(setup.OutputPath());
    EXPECT_EQ(posts[0].target, "/api/5/minidump/?sentry_key=e2e-secret-key");
    std::vector<std::string> names;
    for (const auto& part : posts[0].parts) names.push_back(part.name);
    ASSERT_EQ(names, (std::vector<std::string>{"sentry[tags][room]", "upload_file_minidump", "db_log"}));
    EXPECT_EQ(posts[0].parts[0].content, "e2e");
    EXPECT_EQ(posts[0].parts[1].filename, "crash.dmp");
    EXPECT_EQ(posts[0].parts[1].content, dumpBytes);
    EXPECT_EQ(posts[0].parts[2].filename, "log.rar");

    // The dump was moved, the tails collected (newest file first) and zipped under the time.
    const std::string work = dir.path() + "/dump/crashApp/20240102-030405";
    EXPECT_FALSE(fs::exists(dumpSource));
    EXPECT_EQ(e2e::ReadFile(work + "/crash.dmp"), dumpBytes);
    const std::string tail = "new-0\r\nnew-1\r\nold-2\r\n";
    EXPECT_EQ(e2e::ReadFile(work + "/log/crashApp-0-app_2.log"), tail);
    EXPECT_EQ(posts[0].parts[2].content, e2e::ReadFile(work + "/log.rar"));
    const std::map<std::string, std::string> expected = {{"20240102-030405\\crashApp-0-app_2.log", tail}};
    EXPECT_EQ(testzip::ReadZip(work + "/log.rar"), expected);

    // The request was served once and cleared; its key never reached the log.
    EXPECT_EQ(e2e::ReadBlock(e2e::kDumpMailboxBlockName), "");
    const std::string log = e2e::ReadFile(setup.LogPath());
    EXPECT_NE(log.find(R"("sentry\u006bey":"***")"), std::string::npos) << log;
    EXPECT_EQ(log.find("e2e-secret-"), std::string::npos) << log;
}

}  // namespace
