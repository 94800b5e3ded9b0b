// The agent's reactions to what the listener delivers: the message dispatcher (records,
// statistics, per-application log settings), the connection-event handler that keeps the
// client count, and the heartbeat tick. All handlers are static; there is no object.
//
// OnMessage and ProcessMessage run on the listener thread, one message at a time; OnEvent,
// EventName and Heartbeat on the socket-monitor thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

class Log;

// Shared-memory block holding the agent's last heartbeat (milliseconds since 1970, decimal).
extern const char* const kHeartbeatBlock;
constexpr uint32_t kHeartbeatBlockSize = 256;

// Per-application log-collection settings (message code "100"): application name to the JSON
// text of its settings. Entries are only added or replaced. Written on the listener thread,
// read by the dump worker. REQUIRES: g_appLogConfigsMutex held for every access.
extern std::unordered_map<std::string, std::string> g_appLogConfigs;
extern std::mutex g_appLogConfigsMutex;

// Copies the settings of `appName` into *config under g_appLogConfigsMutex; false (config
// untouched) when the application has none. Any thread.
bool GetAppLogConfig(const std::string& appName, std::string* config);

class ZmqHandler {
public:
    // The message callback: the frame's first `length` bytes go to ProcessMessage.
    static void OnMessage(char* data, int& length);

    // Splits one client message into fields, checks it and dispatches it by its type code.
    static void ProcessMessage(const std::string& message);

    // The event callback: logs the event and keeps g_clientCount (32 accepted: +1;
    // 512 disconnected: -1, never below 0).
    static void OnEvent(uint16_t event);

    // "ZMQ_EVENT_ACCEPTED" and so on; "ZMQ_EVENT_" + number for an unnamed event.
    static std::string EventName(uint16_t event);

    // The tick callback: rewrites the heartbeat block with the current time.
    static void Heartbeat();

    // Where finished records go. Defaults to PostLog; tests install a recording sink before
    // any message is dispatched (it is read on the listener thread without a lock).
    using PostLogFn = int (*)(std::shared_ptr<Log>);
    static PostLogFn s_postLog;
};
