#include "platform/stopsignal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <future>
#include <string>
#include <vector>

#include <pthread.h>
#include <unistd.h>

#include "support/testutil.h"

namespace {

// One program, one installation: the requests count up across the steps, so they are one test.
TEST(StopSignal, stopSignalsBecomeRequestsAndWakeAWaiter) {
    // A test runner started as a background job hands SIGINT and SIGQUIT over ignored, which the
    // installation would keep; SIGTERM comes blocked, which it must undo. SIGHUP comes ignored
    // (nohup) and must stay so.
    signal(SIGINT, SIG_DFL);
    signal(SIGQUIT, SIG_DFL);
    signal(SIGHUP, SIG_IGN);
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &term, nullptr), 0);
    const std::vector<int> faultSignals = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP};
    std::vector<struct sigaction> faultActions(faultSignals.size());
    for (size_t i = 0; i < faultSignals.size(); ++i) sigaction(faultSignals[i], nullptr, &faultActions[i]);
    InstallStopSignals();
    InstallStopSignals();  // a second installation changes nothing
    EXPECT_EQ(WaitForStopRequest(0), 0);
    EXPECT_EQ(LastStopSignal(), 0);
    EXPECT_EQ(FirstStopRequestTime().time_since_epoch().count(), 0);

    // A waiter on another thread wakes when the signal comes (a missed wake-up runs out the
    // minute and returns 0); the process itself goes on.
    auto waiter = std::async(std::launch::async, [] { return WaitForStopRequest(60000); });
    const auto beforeFirst = std::chrono::steady_clock::now();
    ASSERT_EQ(kill(getpid(), SIGTERM), 0);
    EXPECT_EQ(waiter.get(), 1);
    const auto afterFirst = std::chrono::steady_clock::now();
    EXPECT_EQ(LastStopSignal(), SIGTERM);
    // The handler took the moment the request came, on the clock the agent's bounds use.
    const auto first = FirstStopRequestTime();
    EXPECT_GE(first, beforeFirst);
    EXPECT_LE(first, afterFirst);

    // Every later stop signal counts once more (raise delivers it before it returns); a wait
    // after a request returns at once. The SIGHUP ignored at start is still ignored.
    int expected = 1;
    for (const int sig : {SIGINT, SIGQUIT, SIGXCPU, SIGPWR, SIGHUP}) {
        SCOPED_TRACE("signal " + std::to_string(sig));
        ASSERT_EQ(raise(sig), 0);
        if (sig != SIGHUP) {
            ++expected;
            EXPECT_EQ(LastStopSignal(), sig);
        }
        EXPECT_EQ(StopRequestCount(), expected);
    }
    EXPECT_EQ(WaitForStopRequest(60000), expected);
    EXPECT_EQ(FirstStopRequestTime(), first) << "a later request moved the first one's time";

    // The signals with no meaning for the agent are caught and dropped: the process lives on
    // and no request is counted. kill, not raise: the C library refuses to raise its own two.
    std::vector<int> ignored = {SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGPOLL,
                                SIGSTKFLT, SIGSYS, SIGPIPE, SIGXFSZ, 32, 33};
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) ignored.push_back(sig);
    for (const int sig : ignored) {
        SCOPED_TRACE("signal " + std::to_string(sig));
        EXPECT_EQ(StopSignalRole(sig), SignalRole::kIgnored);
        ASSERT_EQ(kill(getpid(), sig), 0);
    }
    // Each was delivered before its kill returned (this is the only thread now) or is handled
    // before the stop signal sent after it; any of them would have ended the test.
    ASSERT_EQ(kill(getpid(), SIGTERM), 0);
    EXPECT_TRUE(testutil::WaitFor([&] { return StopRequestCount() == expected + 1; }));
    EXPECT_EQ(LastStopSignal(), SIGTERM);

    // The fault signals stay the crash handler's: the installation left them as they were.
    for (size_t i = 0; i < faultSignals.size(); ++i) {
        struct sigaction now {};
        sigaction(faultSignals[i], nullptr, &now);
        EXPECT_EQ(now.sa_handler, faultActions[i].sa_handler) << faultSignals[i];
    }
}

}  // namespace
