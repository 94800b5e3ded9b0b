/*
 * Runs each timer on its own thread, which sleeps on the timer's condition variable until the due
 * time or cancellation. The queue's mutex guards the map of timers, and each timer's mutex guards
 * its cancelled flag. Deleting takes the timer out of the map, sets the flag, wakes the thread and
 * then joins it with neither mutex held.
 */
#include "platform/timerqueue.h"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <thread>
#include <vector>

struct TimerQueue::Timer {
    Callback callback;
    std::chrono::milliseconds period{0};
    std::chrono::steady_clock::time_point due;
    std::mutex mutex;  // guards cancelled
    std::condition_variable wake;
    bool cancelled = false;
    std::thread thread;
};

TimerQueue::TimerQueue(ErrorHook onError) : m_onError(std::move(onError)) {}

TimerQueue::~TimerQueue() {
    std::vector<TimerId> ids;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& entry : m_timers) ids.push_back(entry.first);
    }
    // Done without m_mutex, which DeleteTimer locks itself.
    for (TimerId id : ids) DeleteTimer(id);
}

TimerQueue::TimerId TimerQueue::CreateTimer(Callback callback, uint32_t dueMs, uint32_t periodMs) {
    auto timer = std::make_shared<Timer>();
    timer->callback = std::move(callback);
    timer->period = std::chrono::milliseconds(periodMs);
    timer->due = std::chrono::steady_clock::now() + std::chrono::milliseconds(dueMs);

    // Held until the timer is in the map, so DeleteTimer cannot find one whose thread member is
    // not yet set.
    std::lock_guard<std::mutex> lock(m_mutex);
    TimerId id = m_nextId++;
    // The thread holds its own reference, so a timer outlives a racing DeleteTimer call.
    timer->thread = std::thread(&TimerQueue::Run, timer, m_onError);
    m_timers.emplace(id, std::move(timer));
    return id;
}

bool TimerQueue::DeleteTimer(TimerId id) {
    std::shared_ptr<Timer> timer;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_timers.find(id);
        if (it == m_timers.end()) return false;
        timer = std::move(it->second);
        // Removing the entry under the lock leaves a single caller to join or detach the thread.
        m_timers.erase(it);
    }
    {
        std::lock_guard<std::mutex> lock(timer->mutex);
        timer->cancelled = true;
    }
    timer->wake.notify_all();
    if (timer->thread.get_id() == std::this_thread::get_id()) {
        timer->thread.detach();  // deleted from its own callback: it ends after the callback
    } else if (timer->thread.joinable()) {
        timer->thread.join();
    }
    return true;
}

void TimerQueue::Run(const std::shared_ptr<Timer>& timer, const ErrorHook& onError) {
    std::unique_lock<std::mutex> lock(timer->mutex);
    for (;;) {
        if (timer->wake.wait_until(lock, timer->due, [&] { return timer->cancelled; })) return;
        // Unlocked during the callback, so that DeleteTimer can set the flag meanwhile, even from
        // the callback itself.
        lock.unlock();
        try {
            timer->callback();
        } catch (const std::exception& e) {
            if (onError) onError(std::string("timer callback failed: ") + e.what());
        } catch (...) {
            if (onError) onError("timer callback failed: unknown exception");
        }
        lock.lock();
        if (timer->period.count() == 0) return;
        auto now = std::chrono::steady_clock::now();
        timer->due += timer->period;
        // With a period of 100 ms, due at 1000 and returning at 1350, the next due time 1100 has
        // passed and becomes 1350; returning at 1030 keeps 1100, so short delays do not add up.
        if (timer->due < now) timer->due = now;
    }
}
