// The agent's start-up configuration: one process-wide record holding the values passed to the
// agent as a JSON object (Base64 on the command line or "config.json") with their defaults.
#pragma once

#include <string>

#include <json/json.h>

// Listener port used when the configuration gives none or no integer of the signed 32-bit range.
constexpr int kDefaultZmqPort = 23233;
// The agent's own version: sent as a Sentry tag and as the crash-report release.
extern const char* const kSdkVersion;

struct AgentConfig {
    // Listener port as configured; the listener is given its low 16 bits.
    int zmq_port = kDefaultZmqPort;
    // Control address; the built-in value is the pre-release control service.
    std::string biz_url;
    // SQLite store path; an empty value makes the store open "logdb" in the current folder.
    std::string memory_db;
    std::string log4cplus_properties;
    std::string appid = "testAppId";
    std::string soft_version;
    // Take the control settings from `local_config` instead of the control service.
    bool local_model = false;
    // true selects the production endpoints, false the pre-release ones.
    bool on_line = true;
    std::string local_config;
    // CA bundle for HTTPS; empty when the file could not be opened at start-up.
    std::string ca_info_path;

    // Not settable from JSON.
    // Folder of the executable with its trailing separator; set by main before LoadConfig.
    std::string module_dir;
    std::string sdk_version = kSdkVersion;
    // Nothing sets it; sent as "device_type=" in the control request.
    std::string device_type;

    AgentConfig();
};

// Written only by main during start-up (before any other agent thread exists), read-only after.
extern AgentConfig g_config;

// Applies a parsed configuration to g_config: keys of the expected JSON type are taken, every
// other key (absent, null, wrong type) falls back silently to its default or keeps its value.
// Default paths are built from g_config.module_dir, so main sets that first. Afterwards the CA
// file is probed: when `ca_info_path` cannot be opened for reading as a file it becomes empty.
//
// A null value applies every fallback. A value that is neither null nor an object throws
// Json::LogicError ("... requires objectValue ...", a std::exception) before anything changes;
// the caller decides how the agent ends.
//
// Not thread-safe: call once, on the main thread, during start-up.
void LoadConfig(const Json::Value& root);
