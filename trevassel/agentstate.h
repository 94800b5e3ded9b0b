// Process-wide run state of the agent, shared between main, the listener, the dispatcher,
// the control requests and the record builders. Each value is written on one thread and read
// on others without a lock, so each is an atomic.
#pragma once

#include <atomic>
#include <cstdint>

// The agent's running flag: cleared by main when no client is connected; the dispatcher drops
// every message while it is false.
extern std::atomic<bool> g_collecting;
// Clients connected to the listener; written by the socket-monitor thread, read by main.
extern std::atomic<int> g_clientCount;
// A control answer has been loaded; while false, main retries the control pull every turn.
extern std::atomic<bool> g_controlLoaded;
// Server time minus local time in milliseconds, added to every record's time stamp.
extern std::atomic<int64_t> g_serverTimeOffset;
