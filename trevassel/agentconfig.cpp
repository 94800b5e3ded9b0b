#include "trevassel/agentconfig.h"

#include <filesystem>
#include <fstream>
#include <system_error>

#include "buildsettings.h"

const char* const kSdkVersion = "1.0.3.3";

namespace {

const char kDefaultDbName[] = "vantrellocallog.db";
const char kDefaultPropertiesName[] = "log4cplus.properties";
const char kDefaultCaName[] = "cacert.pem";

// A read that never inserts the key (operator[] on a non-const value would).
const Json::Value* Member(const Json::Value& root, const char* key) {
    return root.find(key, key + std::char_traits<char>::length(key));
}

void ReadString(const Json::Value& root, const char* key, std::string* field) {
    const Json::Value* v = Member(root, key);
    if (v != nullptr && v->isString()) *field = v->asString();
}

void ReadStringOrDefault(const Json::Value& root, const char* key, std::string* field,
                         const std::string& fallback) {
    const Json::Value* v = Member(root, key);
    *field = (v != nullptr && v->isString()) ? v->asString() : fallback;
}

void ReadBool(const Json::Value& root, const char* key, bool* field) {
    const Json::Value* v = Member(root, key);
    if (v != nullptr && v->isBool()) *field = v->asBool();
}

int ReadPort(const Json::Value& root) {
    const Json::Value* v = Member(root, "zmq_port");
    // isInt() accepts signed and unsigned integers and integral reals within the int range.
    // The number is stored as it is; the listener takes its low 16 bits (70000 binds 4464), and
    // a port it cannot bind goes through the listener's own fallback to a free port.
    if (v == nullptr || !v->isInt()) return kDefaultZmqPort;
    return v->asInt();
}

// The CA bundle is handed to libcurl as a file; a name that cannot be opened, or a folder,
// would make every HTTPS request fail, so such a name is dropped and curl's own store is used.
bool CanOpenFileForReading(const std::string& path) {
    if (path.empty()) return false;
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) return false;
    std::ifstream in(path, std::ios::in | std::ios::binary);
    return in.is_open();
}

}  // namespace

AgentConfig::AgentConfig()
    : biz_url("https://" TRV_PRERELEASE_CONTROL_HOST "/control"),
      memory_db(kDefaultDbName),
      log4cplus_properties(kDefaultPropertiesName),
      ca_info_path(kDefaultCaName) {}

AgentConfig g_config;

void LoadConfig(const Json::Value& root) {
    if (!root.isNull() && !root.isObject()) {
        // Same text as the JSON library's own member lookup on such a value.
        Json::throwLogicError("in Json::Value::find(begin, end): requires objectValue or nullValue");
    }
    AgentConfig& c = g_config;
    c.zmq_port = ReadPort(root);
    ReadString(root, "biz_url", &c.biz_url);
    ReadStringOrDefault(root, "memory_db", &c.memory_db, c.module_dir + kDefaultDbName);
    ReadStringOrDefault(root, "log4cplus_properties", &c.log4cplus_properties,
                        c.module_dir + kDefaultPropertiesName);
    ReadString(root, "appid", &c.appid);
    ReadString(root, "soft_version", &c.soft_version);
    ReadBool(root, "local_model", &c.local_model);
    ReadBool(root, "on_line", &c.on_line);
    ReadString(root, "local_config", &c.local_config);
    ReadStringOrDefault(root, "ca_info_path", &c.ca_info_path, c.module_dir + kDefaultCaName);

    if (!CanOpenFileForReading(c.ca_info_path)) c.ca_info_path.clear();
}
