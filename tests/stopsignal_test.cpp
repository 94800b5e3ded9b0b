#include "platform/stopsignal.h"

#include <gtest/gtest.h>

#include <csignal>
#include <future>

#include <pthread.h>
#include <unistd.h>

#include "support/testutil.h"

namespace {

// One program, one installation: the requests count up across the steps, so they are one test.
TEST(StopSignal, termAndInterruptBecomeRequestsAndWakeAWaiter) {
    // A test runner started as a background job hands SIGINT over ignored, which the
    // installation would keep; SIGTERM comes blocked, which it must undo.
    signal(SIGINT, SIG_DFL);
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &term, nullptr), 0);
    InstallStopSignals();
    InstallStopSignals();  // a second installation changes nothing
    EXPECT_EQ(WaitForStopRequest(0), 0);
    EXPECT_EQ(LastStopSignal(), 0);

    // A waiter on another thread wakes when the signal comes (a missed wake-up runs out the
    // minute and returns 0); the process itself goes on.
    auto waiter = std::async(std::launch::async, [] { return WaitForStopRequest(60000); });
    ASSERT_EQ(kill(getpid(), SIGTERM), 0);
    EXPECT_EQ(waiter.get(), 1);
    EXPECT_EQ(LastStopSignal(), SIGTERM);

    // Every later signal counts once more; a wait after a request returns at once.
    ASSERT_EQ(kill(getpid(), SIGINT), 0);
    EXPECT_TRUE(testutil::WaitFor([] { return StopRequestCount() == 2; }));
    EXPECT_EQ(WaitForStopRequest(60000), 2);
    EXPECT_EQ(LastStopSignal(), SIGINT);
}

}  // namespace
