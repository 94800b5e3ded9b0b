/*
 * Checks that a mutex which spins before it parks its waiters admits one holder at a time, refuses
 * try_lock while it is held, and wakes every parked thread. Contending threads take it through
 * std::lock_guard, other steps call it directly. The parked waiter count tells the last test when
 * its threads are asleep, so it needs no guessed delay.
 */
#include "baselib/log/spinfirstmutex.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Polls `done` until it holds or a generous deadline passes.
template <typename Done>
bool WaitUntil(Done done) {
    // The steady clock is not moved by changes of the system time. Running out of time returns
    // false, so a lost wake-up is reported instead of polled for without end.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace

TEST(SpinFirstMutex, KeepsOneHolderAtATimeUnderContention) {
    SpinFirstMutex mutex;
    long counter = 0;  // plain: only the mutex keeps the increments apart
    std::atomic<int> inside{0};
    std::atomic<bool> overlap{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                std::lock_guard<SpinFirstMutex> lock(mutex);
                // A holder must find 0 here; finding 1 proves an overlap even if the counter comes
                // out right by luck.
                if (inside.fetch_add(1) != 0) overlap = true;
                ++counter;
                if (i % 1000 == 0) std::this_thread::yield();  // now and then a long hold
                inside.fetch_sub(1);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(counter, 4 * 20000);
    EXPECT_FALSE(overlap.load());
}

TEST(SpinFirstMutex, TryLockFailsOnlyWhileHeld) {
    SpinFirstMutex mutex;
    ASSERT_TRUE(mutex.try_lock());
    bool other = true;
    // The join comes before the check, so the plain bool is not read while the other thread writes
    // it.
    std::thread([&] { other = mutex.try_lock(); }).join();
    EXPECT_FALSE(other);
    mutex.unlock();
    std::thread([&] {
        other = mutex.try_lock();
        if (other) mutex.unlock();
    }).join();
    EXPECT_TRUE(other);
}

// Waiters that outlast the spin sleep; every one of them is woken in turn, none is lost.
TEST(SpinFirstMutex, ParkedWaitersAreAllWokenWhenTheHolderLeaves) {
    SpinFirstMutex mutex;
    mutex.lock();
    std::atomic<int> got{0};
    std::vector<std::thread> waiters;
    for (int t = 0; t < 3; ++t) {
        waiters.emplace_back([&] {
            std::lock_guard<SpinFirstMutex> lock(mutex);
            ++got;
        });
    }
    // Unlocking earlier could let a thread take the mutex while still spinning, and its wake-up
    // would go untested.
    ASSERT_TRUE(WaitUntil([&] { return mutex.parkedWaiters() == 3; }));
    EXPECT_EQ(got.load(), 0);
    mutex.unlock();
    ASSERT_TRUE(WaitUntil([&] { return got.load() == 3; }));
    for (std::thread& t : waiters) t.join();
    EXPECT_EQ(mutex.parkedWaiters(), 0);
    EXPECT_TRUE(mutex.try_lock());
    mutex.unlock();
}
