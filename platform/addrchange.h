// Stands in for NotifyAddrChange in overlapped mode and its Winsock event (WSACreateEvent,
// WSASetEvent, WaitForSingleObject): a NETLINK_ROUTE socket on IPv4 address events, reporting
// only when the set of the machine's IPv4 addresses really changed (Linux repeats an address
// event on every lease refresh), and an eventfd that stops the wait.
//
// What callers rely on, as with the system's notification: every change of the address set after
// the first Request is reported, also one made while the notification socket had failed and no
// watch stood (the set last known is kept across a new subscription and compared with); and only
// the kernel can raise a report (messages from other senders, which need CAP_NET_ADMIN to send
// at all, are dropped).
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
        kFailed,    // no watch stands, its socket failed or the addresses could not be read;
                    // the next Request renews what is gone
    };

    virtual ~AddrChangeNotifier() = default;

    // Starts watching when no watch stands (at first, or after kFailed); 0 while one stands.
    // The first watch takes the current set of addresses as the one changes are measured
    // against; a later one keeps the set last known, so the next Wait reports a change made
    // while no watch stood. 0, or the error code (errno) that kept it from watching.
    virtual uint32_t Request() = 0;

    // Waits until the set of IPv4 addresses differs from the set last known (at the first
    // Request or at the last kChanged), or until Stop. timeoutMs < 0 waits without limit, 0 only
    // looks. kFailed at once without a watch. One thread calls Request and Wait.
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
