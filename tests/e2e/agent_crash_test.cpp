// The agent's own crash, as a real process: with crash reports on, a fatal signal leaves one
// minidump in the dump folder of its temp folder and posts it to the crash-report endpoint
// before the agent ends; with them off, nothing is written or posted.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/agentrunner.h"
#include "support/minidumpreader.h"
#include "trevassel/crash/crashhandler.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int kSigSegv = 11;

std::vector<fs::path> FilesIn(const fs::path& folder) {
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) files.push_back(entry.path());
    return files;
}

TEST(AgentCrash, FatalSignalIsDumpedOnlyWithCrashReportsOn) {
    e2e::FixedNamesLock lock;
    for (bool dumpIsOpen : {true, false}) {
        SCOPED_TRACE(dumpIsOpen ? "dump_isopen true" : "dump_isopen false");
        e2e::TempFolder dir("agent_crash.");
        ASSERT_TRUE(dir.ok());
        e2e::Standin service;
        ASSERT_TRUE(service.Start());
        e2e::AgentSetup setup;
        setup.folder = dir.path();
        setup.serviceBase = service.base();
        setup.controlExtra = {{"dump_isopen", dumpIsOpen}};
        setup.Write();
        e2e::ClearBlock(e2e::kPullAddressBlockName);

        e2e::AgentProcess agent;
        ASSERT_TRUE(agent.Start(setup));
        // The listener starts after the crash handler is installed.
        ASSERT_FALSE(e2e::WaitForPublishedAddress(20s).empty()) << e2e::ReadFile(setup.OutputPath());

        int killer = 0, killerExit = -1;
        ASSERT_EQ(SpawnProcess({"/bin/sh", "-c", "kill -SEGV " + std::to_string(agent.pid())}, 0, &killer), 0);
        ASSERT_EQ(WaitProcessExit(killer, 30000, &killerExit), 0);
        ASSERT_TRUE(agent.Wait(120s));
        EXPECT_EQ(agent.exitCode(), 128 + kSigSegv);

        const fs::path folder = fs::path(dir.path()) / "vant_col_temp";
        EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
        const std::vector<fs::path> files = FilesIn(folder);
        const auto posts = service.Minidumps();
        if (!dumpIsOpen) {
            EXPECT_TRUE(files.empty());
            EXPECT_TRUE(posts.empty());
            continue;
        }
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(files[0].extension(), ".dmp");
        EXPECT_EQ(files[0].stem().string().size(), 36u);
        EXPECT_EQ(fs::status(files[0]).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

        testutil::MinidumpReader dump;
        ASSERT_TRUE(dump.Parse(e2e::ReadFile(files[0].string())));
        auto info = dump.At<HandlerInfo>(dump.StreamRva(kHandlerInfoStream));
        auto ex = dump.At<MinidumpExceptionStream>(dump.StreamRva(kExceptionStream));
        EXPECT_EQ(info.validity, 3u);
        EXPECT_EQ(ex.threadId, info.requestingThreadId);
        EXPECT_EQ(ex.exceptionRecord.exceptionCode, static_cast<uint32_t>(kSigSegv));
        auto misc = dump.At<MinidumpMiscInfo>(dump.StreamRva(kMiscInfoStream));
        EXPECT_EQ(misc.processId, static_cast<uint32_t>(agent.pid()));

        // Posted by the dump callback while the faulting thread waited: the form's text fields in
        // name order, then the dump itself.
        ASSERT_EQ(posts.size(), 1u) << e2e::ReadFile(setup.OutputPath());
        EXPECT_EQ(posts[0].target.rfind("/api/1/minidump/?sentry_key=", 0), 0u) << posts[0].target;
        std::vector<std::string> names;
        for (const auto& part : posts[0].parts) names.push_back(part.name);
        EXPECT_EQ(names, (std::vector<std::string>{"sentry[release]", "sentry[tags][_device_id]",
                                                   "sentry[tags][user_name]", "upload_file_minidump"}));
        ASSERT_FALSE(posts[0].parts.empty());
        EXPECT_EQ(posts[0].parts[0].content, "1.0.3.3");
        EXPECT_EQ(posts[0].parts.back().filename, files[0].filename().string());
        EXPECT_EQ(posts[0].parts.back().content, e2e::ReadFile(files[0].string()));
    }
}

// The helper that faults on its second thread, with the agent's callback and a context pointed
// at the stand-in: the dump is posted with the exact form before the process ends.
TEST(AgentCrash, FaultOnASecondThreadPostsTheDumpWithTheForm) {
    e2e::TempFolder dir("crash_child_upload.");
    ASSERT_TRUE(dir.ok());
    e2e::Standin service;
    ASSERT_TRUE(service.Start());
    const std::string folder = dir.path() + "/dumps";
    ASSERT_TRUE(fs::create_directory(folder));

    int pid = 0, exitCode = -1;
    ASSERT_EQ(SpawnProcessWithOutput({TRV_TOOLS_DIR "/crash_child", "agent", folder + "/",
                                      service.base() + "/api/7/minidump/", "child key&more"},
                                     dir.path() + "/child.out", &pid),
              0);
    ASSERT_EQ(WaitProcessExit(pid, 120000, &exitCode), 0);
    EXPECT_EQ(exitCode, 128 + kSigSegv);

    const std::vector<fs::path> files = FilesIn(folder);
    ASSERT_EQ(files.size(), 1u);
    const auto posts = service.Minidumps();
    ASSERT_EQ(posts.size(), 1u) << e2e::ReadFile(dir.path() + "/child.out");
    EXPECT_EQ(posts[0].target, "/api/7/minidump/?sentry_key=child%20key%26more");
    EXPECT_EQ(posts[0].sentryKey, "child key&more");
    std::vector<std::string> names;
    for (const auto& part : posts[0].parts) names.push_back(part.name);
    ASSERT_EQ(names, (std::vector<std::string>{"sentry[release]", "sentry[tags][_device_id]",
                                               "sentry[tags][user_name]", "upload_file_minidump"}));
    EXPECT_EQ(posts[0].parts[0].content, "1.0.3.3");
    EXPECT_EQ(posts[0].parts[1].content, "child-device");
    EXPECT_EQ(posts[0].parts[3].filename, files[0].filename().string());
    const std::string bytes = e2e::ReadFile(files[0].string());
    EXPECT_EQ(posts[0].parts[3].content, bytes);
    EXPECT_EQ(bytes.substr(0, 4), "MDMP");
}

}  // namespace
