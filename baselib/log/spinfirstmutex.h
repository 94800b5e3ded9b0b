// A mutex for very short critical sections that several threads enter at a high rate (the
// agent's log file: one formatted line and one write per hold).
//
// A thread that finds it held first spins for a short, bounded time, watching the lock
// without writing to it, and only then parks on a condition variable. When holds are a few
// microseconds long, the waiter usually gets the lock while spinning, and neither side pays
// for a sleep, a wake-up system call and a context switch, which cost more than the hold.
// When the holder is descheduled (a loaded machine), the spin ends after kSpinBudget and the
// waiter sleeps like on any mutex.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

class SpinFirstMutex {
public:
    // Longest a waiter spins before it parks.
    static constexpr std::chrono::microseconds kSpinBudget{50};

    SpinFirstMutex() = default;
    SpinFirstMutex(const SpinFirstMutex&) = delete;
    SpinFirstMutex& operator=(const SpinFirstMutex&) = delete;

    void lock();
    bool try_lock() {
        bool expected = false;
        return !m_locked.load(std::memory_order_relaxed) &&
               m_locked.compare_exchange_strong(expected, true, std::memory_order_seq_cst);
    }
    void unlock();

    // Waiters asleep on the lock right now (tests observe the parking road with it).
    int parkedWaiters() const { return m_parked.load(); }

private:
    // Waits until the lock looks free (true) or `deadline` has passed (false).
    bool spinWhileHeld(std::chrono::steady_clock::time_point deadline) const;

    std::atomic<bool> m_locked{false};
    // Waiters that are parked or about to park. A parker raises it before its last attempt
    // to take the lock, and unlock clears m_locked before reading it; both in sequentially
    // consistent order, so either the parker's attempt succeeds or unlock sees it and wakes.
    std::atomic<int> m_parked{0};
    std::mutex m_parkMutex;
    std::condition_variable m_parkCv;
};
