// The agent's message intake: one ZeroMQ PULL socket on the loopback interface. The listener
// thread binds it (again to the address of the previous run when it can), publishes the bound
// address in shared memory for the clients, and hands every received frame to on_message;
// the inherited monitor watches connection events on a second thread.
//
// Threads: the owner constructs, wires, starts, stops and destroys the object; ZmqListener::work
// runs on work_thread; ZmqMonitor::monitor on monitor_thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "baselib/zmq/zmqmonitor.h"

// Shared-memory block where clients look up the listener's address.
extern const char* const kPullAddressBlock;
constexpr uint32_t kPullAddressBlockSize = 256;
// Address of the inproc monitor socket.
extern const char* const kMonitorAddress;
// The previous-address pattern, matched against the whole text of the block.
extern const char* const kPullAddressPattern;

class ZmqListener : public ZmqMonitor {
public:
    // endpoint = "tcp://127.0.0.1:" + port. addressBlock names the shared-memory block of the
    // published address (tests give their own; the agent the default).
    explicit ZmqListener(uint16_t port, const ZmqTimings& timings = ZmqTimings(),
                         const std::string& addressBlock = kPullAddressBlock);
    // stop().
    ~ZmqListener();

    // Creates work_thread running work(); a second call does nothing. REQUIRES: callbacks and
    // context set.
    void start();

    // Body of the listener thread: monitor set-up, bind, publish, receive loop.
    void work();

    // Stops both threads, closes the socket and terminates the context. Safe to call any
    // number of times, from the owner's thread.
    void stop();

    // Whether the previous-address text may be bound again: it matches kPullAddressPattern and
    // names a port 1..65535 in canonical form, so the bind lands exactly where it says.
    static bool IsReusableAddress(const std::string& address);

    std::unique_ptr<std::thread> monitor_thread;
    // Created by the owner (or start()) to run work().
    std::unique_ptr<std::thread> work_thread;
    // Set by the owner from zmq_ctx_new before the work thread starts; terminated by stop().
    void* context = nullptr;
    // The address the PULL socket is (to be) bound to; replaced by the address actually bound.
    // Written by the listener thread, read by the owner only after the join.
    std::string endpoint;
    // The receive loop runs while true; cleared only by stop().
    std::atomic<bool> running{true};
    void* pull_socket = nullptr;
    // Called on the listener thread with a heap copy of each frame followed by one NUL byte
    // and the frame's length without it (never 0); the copy is reused or freed after the
    // call, so the callback must copy what it keeps.
    std::function<void(char*, int&)> on_message;
    // Asked on the listener thread right before a freshly bound address is published; false
    // leaves the block as it is (the owner is leaving, so no client should look for it here).
    // Empty: always published. Set before start(), like the other callbacks.
    std::function<bool()> may_publish;

private:
    // Binds (rebind, configured, free port) and publishes. False when no bind succeeded.
    bool bindAndPublish();
    void receiveLoop();
    // Receives and delivers the frames that are waiting, until none is left or stop().
    void receiveWaiting();
    void deliverFrame(void* frame);

    // Frames shorter than this are copied into m_copy, which lives as long as the listener
    // (listener thread only); longer ones get a buffer of their own.
    static constexpr size_t kKeptCopyBytes = 4096;
    std::unique_ptr<char[]> m_copy;

    const std::string m_addressBlock;
    std::mutex m_stopMutex;
};
