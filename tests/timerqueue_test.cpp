/*
 * Checks TimerQueue against real time. CreateTimer takes a callback, a delay and a period in
 * milliseconds and returns an id, with which DeleteTimer removes the timer. Callbacks run on
 * another thread, so the tests share atomics with them and poll through WaitFor.
 */
#include "platform/timerqueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "support/testutil.h"

namespace {

using testutil::WaitFor;

TEST(TimerQueue, DueZeroFiresAtOnceAndRepeats) {
    TimerQueue queue;
    std::atomic<int> calls{0};
    auto id = queue.CreateTimer([&] { ++calls; }, 0, 1);
    EXPECT_TRUE(WaitFor([&] { return calls.load() >= 3; }));
    EXPECT_TRUE(queue.DeleteTimer(id));
}

TEST(TimerQueue, OneShotRunsOnce) {
    TimerQueue queue;
    std::atomic<int> calls{0};
    queue.CreateTimer([&] { ++calls; }, 0, 0);
    EXPECT_TRUE(WaitFor([&] { return calls.load() == 1; }));
}

TEST(TimerQueue, DeleteWaitsForRunningCallback) {
    TimerQueue queue;
    std::atomic<bool> entered{false};
    std::atomic<bool> release{false};
    std::atomic<bool> finished{false};
    // Holds the callback open until release is set; the 60 s period keeps a second run out of the
    // way.
    auto id = queue.CreateTimer(
        [&] {
            entered = true;
            while (!release) std::this_thread::yield();
            finished = true;
        },
        0, 60000);
    ASSERT_TRUE(WaitFor([&] { return entered.load(); }));

    auto deleting = std::async(std::launch::async, [&] { return queue.DeleteTimer(id); });
    // The delete must still be waiting while the callback runs.
    EXPECT_EQ(deleting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    release = true;
    EXPECT_TRUE(deleting.get());
    // The callback sets finished after it sees release, so it is sure to be true here only if the
    // delete waited.
    EXPECT_TRUE(finished.load());
}

TEST(TimerQueue, DeleteOfFarTimerReturnsAtOnce) {
    TimerQueue queue;
    std::atomic<int> calls{0};
    // First due in about 15 hours, so a delete that waited for the timer would miss the 5 s limit
    // below.
    auto id = queue.CreateTimer([&] { ++calls; }, 54044000, 86400000);
    auto deleting = std::async(std::launch::async, [&] { return queue.DeleteTimer(id); });
    ASSERT_EQ(deleting.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_TRUE(deleting.get());
    EXPECT_EQ(calls.load(), 0);
    EXPECT_FALSE(queue.DeleteTimer(id));
}

TEST(TimerQueue, ThrowingCallbackIsReportedAndKeepsRunning) {
    std::atomic<int> errors{0};
    TimerQueue queue([&](const std::string& text) {
        if (text.find("boom") != std::string::npos) ++errors;
    });
    std::atomic<int> calls{0};
    queue.CreateTimer(
        [&] {
            ++calls;
            throw std::runtime_error("boom");
        },
        0, 1);
    // A second report shows that the timer fired again after a throw.
    EXPECT_TRUE(WaitFor([&] { return calls.load() >= 2 && errors.load() >= 2; }));
}

TEST(TimerQueue, CallbackMayDeleteItsOwnTimer) {
    TimerQueue queue;
    std::atomic<TimerQueue::TimerId> self{0};
    std::atomic<int> calls{0};
    std::atomic<bool> deleted{false};
    // The callback can start before CreateTimer has returned the id, so it spins while self is 0.
    self = queue.CreateTimer(
        [&] {
            while (self.load() == 0) std::this_thread::yield();
            ++calls;
            // Waiting here for the running callback would be waiting for itself, so the delete
            // must return from inside it.
            deleted = queue.DeleteTimer(self.load());
        },
        0, 1);
    EXPECT_TRUE(WaitFor([&] { return deleted.load(); }));
    EXPECT_EQ(calls.load(), 1);
}

}  // namespace
