#include "platform/processusage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/process.h"

TEST(ProcessUsage, ReadsOwnProcessAndCountsAnExtraThread) {
    ProcessUsage before;
    ASSERT_EQ(ReadProcessUsage(CurrentProcessId(), &before), 0);
    EXPECT_GE(before.threads, 1);
    EXPECT_GT(before.rssBytes, 0u);
    EXPECT_GE(before.peakRssBytes, before.rssBytes);

    std::atomic<bool> stop{false};
    std::thread spinner([&] {
        while (!stop.load()) {
        }
    });
    // The spinning thread's own clock must move; polled, with a generous deadline.
    ProcessUsage during;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    do {
        ASSERT_EQ(ReadProcessUsage(CurrentProcessId(), &during), 0);
    } while (during.liveThreadCpuSeconds <= before.liveThreadCpuSeconds &&
             std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(during.threads, before.threads + 1);
    EXPECT_GT(during.liveThreadCpuSeconds, before.liveThreadCpuSeconds);
    EXPECT_GE(during.cpuSeconds, before.cpuSeconds);
    EXPECT_GE(during.contextSwitches, before.contextSwitches);
    stop.store(true);
    spinner.join();
}

TEST(ProcessUsage, EndedProcessIsReported) {
    int pid = 0;
    ASSERT_EQ(SpawnProcess({"/bin/true"}, 0, &pid), 0);
    int code = -1;
    ASSERT_EQ(WaitProcessExit(pid, 30000, &code), 0);
    ProcessUsage usage;
    EXPECT_EQ(ReadProcessUsage(pid, &usage), ESRCH);
}
