// Stands in for NotifyAddrChange in overlapped mode and its Winsock event (WSACreateEvent,
// WSASetEvent, WaitForSingleObject): a NETLINK_ROUTE socket on IPv4 address events, reporting
// only when the set of the machine's IPv4 addresses really changed (Linux repeats an address
// event on every lease refresh), and an eventfd that stops the wait.
#pragma once

#include <cstdint>
#include <memory>

namespace platform {

class AddrChangeNotifier {
public:
    enum class WaitResult {
        kChanged,   // the set of IPv4 addresses differs from the one last reported
        kStopped,   // Stop was called
        kTimedOut,  // nothing within the time given
        kFailed,    // the notification socket failed; the next Request or Wait opens a new one
    };

    virtual ~AddrChangeNotifier() = default;

    // Starts watching when not watching yet, taking the current set of addresses as the one
    // changes are measured against. 0, or the error code (errno) that kept it from watching.
    virtual uint32_t Request() = 0;

    // Waits until the set of IPv4 addresses differs from the set at Request or at the last
    // kChanged, or until Stop. timeoutMs < 0 waits without limit, 0 only looks. Without a
    // watch it makes one first (kFailed when it cannot). One waiting thread at a time.
    virtual WaitResult Wait(int timeoutMs) = 0;

    // Sets the stop event for good: a running or later Wait answers kStopped and a running or
    // later Pause returns at once. Any thread.
    virtual void Stop() = 0;

    // Waits `ms` milliseconds, or less when the stop event is set. True when it is set.
    virtual bool Pause(int ms) = 0;
};

// The system's notifier, not watching yet. Null when the stop event cannot be made.
std::unique_ptr<AddrChangeNotifier> CreateAddrChangeNotifier();

}  // namespace platform
