// Watches the connection events of the listener's PULL socket through an in-process PAIR
// socket and drives the agent's heartbeat tick. ZmqListener derives from it and runs
// ZmqMonitor::monitor on a thread of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

// The cadence of the monitor and of the idle receive turn. The shipped values are the
// defaults; tests pass shorter ones through the constructors.
struct ZmqTimings {
    int turnMs = 200;        // wait of an idle receive turn and of every monitor turn
    int turnsPerTick = 75;   // monitor turns per heartbeat tick (about 15 s)
};

// Event number delivered once more when the monitor thread ends.
constexpr uint16_t kZmqEventMonitorStopped = 1024;

class ZmqMonitor {
public:
    explicit ZmqMonitor(const ZmqTimings& timings = ZmqTimings());
    ZmqMonitor(const ZmqMonitor&) = delete;
    ZmqMonitor& operator=(const ZmqMonitor&) = delete;

    // Called on the monitor thread with each event number read, and with 1024 when the monitor
    // ends (not when it could not connect). Set before the monitor starts; empty = skipped.
    std::function<void(uint16_t)> on_event;
    // Called on the monitor thread every `turnsPerTick` turns. Set before start; empty = skipped.
    std::function<void()> on_tick;
    // The monitor loop runs while true; cleared only by ZmqListener::stop.
    std::atomic<bool> monitor_running{true};

    // Body of the monitor thread: connects a PAIR socket of `context` to `address`, then works
    // off every pending event each turn, sleeps one turn and ticks every `turnsPerTick` turns
    // until monitor_running is cleared and the owner of the watched socket has called
    // watchedSocketDone. The PAIR socket is created, used and closed here only.
    void monitor(void* context, const char* address);

    // Reads at most one event from `socket` without waiting and hands it to on_event:
    // 0 an event was delivered, 1 nothing pending, -1 an error (logged). Monitor thread only.
    int read_msg(void* socket);

protected:
    // The owner of the watched socket says it sends no more events: its monitoring was stopped
    // or it never began. Until then the monitor keeps reading, also once monitor_running is
    // cleared, because an event sent with nobody reading blocks its sender (a bind, an unbind)
    // for good. Any thread.
    void watchedSocketDone() { m_watchedSocketDone.store(true); }

    const ZmqTimings m_timings;

private:
    void deliverEvent(uint16_t event);
    // Whether another turn is due: while running, and after that until the watched socket is
    // done (see watchedSocketDone).
    bool keepWatching() const { return monitor_running.load() || !m_watchedSocketDone.load(); }

    std::atomic<bool> m_watchedSocketDone{false};
};
