// Stands in for the Windows timer queue (CreateTimerQueue / CreateTimerQueueTimer /
// DeleteTimerQueueTimer with INVALID_HANDLE_VALUE / DeleteTimerQueue).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

// A set of timers, each running on a thread of its own on the steady clock.
// - A timer never overlaps itself: the next due time is computed after its callback returns
//   (a late callback makes the next call come at once, not twice).
// - DeleteTimer waits for a running callback and returns at once otherwise.
// - An exception escaping a callback is caught and handed to the error hook; the timer goes on.
// Thread-safe: any thread may create and delete timers. A callback may delete its own timer
// (it then does not wait for itself).
class TimerQueue {
public:
    using Callback = std::function<void()>;
    using ErrorHook = std::function<void(const std::string&)>;
    using TimerId = uint64_t;

    explicit TimerQueue(ErrorHook onError = nullptr);
    // Deletes every timer still armed, waiting for running callbacks.
    ~TimerQueue();

    TimerQueue(const TimerQueue&) = delete;
    TimerQueue& operator=(const TimerQueue&) = delete;

    // Arms a timer whose callback first runs dueMs after now and then every periodMs
    // (periodMs 0: once). Returns its id (never 0).
    TimerId CreateTimer(Callback callback, uint32_t dueMs, uint32_t periodMs);

    // Disarms a timer and waits for its running callback. False when the id is unknown.
    bool DeleteTimer(TimerId id);

private:
    struct Timer;
    static void Run(const std::shared_ptr<Timer>& timer, const ErrorHook& onError);

    ErrorHook m_onError;
    std::mutex m_mutex;  // guards m_timers and m_nextId
    std::map<TimerId, std::shared_ptr<Timer>> m_timers;
    TimerId m_nextId = 1;
};
