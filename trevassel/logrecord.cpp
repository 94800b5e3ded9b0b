#include "trevassel/logrecord.h"

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <locale.h>
#include <new>

#include "trevassel/agentstate.h"
#include "trevassel/machineinfo.h"
#include "trevassel/textutil.h"

Log::Log(const std::string& appId, const std::string& logType) : m_appId(appId), m_logType(logType) {}

Log::~Log() = default;

namespace vantrel {

GeneralLog::GeneralLog(const std::string& appId, const std::string& logType) : Log(appId, logType) {
    DataModel::CommonRequest* base = m_request.mutable_base();
    base->set_appid(appId);
    base->set_logtype(logType);
}

GeneralLog::~GeneralLog() = default;

void GeneralLog::AddEntry(const std::string& key, const std::string& value) {
    DataModel::Entry* entry = m_request.mutable_base()->add_extras();
    entry->set_key(key);
    entry->set_value(value);
}

void GeneralLog::ParsePairsAndTime(const std::vector<std::string>& fields) {
    // Signed arithmetic on purpose: with few fields count - 3 is negative and no pair is taken.
    const long long count = static_cast<long long>(fields.size());
    for (long long i = 2; i < count - 3; i += 2) {
        AddEntry(fields[static_cast<size_t>(i)], fields[static_cast<size_t>(i + 1)]);
    }
    // The dispatcher never passes fewer than three fields; a shorter list has no time field
    // and reads as a time without digits.
    int64_t time = 0;
    if (count >= 2) {
        time = ParseInt64Saturating(fields[static_cast<size_t>(count - 2)]);
    }
    AddEntry("time", std::to_string(SaturatingAdd(time, g_serverTimeOffset.load())));
}

void GeneralLog::Parse(const std::vector<std::string>& fields) {
    ParsePairsAndTime(fields);
    AddEntry("device_id", g_machineInfo.device_id);
}

std::string GeneralLog::SerializeToString() {
    std::string out;
    m_request.SerializeToString(&out);
    return out;
}

bool GeneralLog::SerializeToArray(void** buffer, int* length) {
    const size_t size = m_request.ByteSizeLong();
    if (size > static_cast<size_t>(std::numeric_limits<int>::max())) {
        *buffer = nullptr;
        *length = 0;
        return false;
    }
    const int size32 = static_cast<int>(size);
    // At least one byte, so the caller always gets a buffer it can delete[].
    unsigned char* bytes = new unsigned char[size == 0 ? 1 : size];
    *buffer = bytes;
    *length = size32;
    // The size was just computed: encoding with it saves the second walk over the request
    // that SerializeToArray would make to size it again.
    return m_request.SerializeWithCachedSizesToArray(bytes) == bytes + size;
}

BaseLog::BaseLog(const std::string& appId, const std::string& logType) : GeneralLog(appId, logType) {}

void BaseLog::Parse(const std::vector<std::string>& fields) {
    ParsePairsAndTime(fields);

    AddEntry("win_version", g_machineInfo.win_version);
    AddEntry("cpu_model", g_machineInfo.cpu_model);
    AddEntry("pc_account", g_machineInfo.pc_account);
    AddEntry("memory_size", g_machineInfo.memory_size);
    AddEntry("hard_disk_size", g_machineInfo.hard_disk_size);
    AddEntry("cpu_core", g_machineInfo.cpu_core);

    std::vector<NetInterface> interfaces;
    GetNetInterfaces(&interfaces);
    std::string ips;
    std::string macs;
    std::string types;
    for (const NetInterface& itf : interfaces) {
        ips += itf.ip;
        ips += ",";
        macs += itf.mac;
        macs += ",";
        types += std::to_string(itf.is_wireless);
        types += ",";
    }
    AddEntry("ip", ips);
    AddEntry("device_id", g_machineInfo.device_id);
    AddEntry("mac_id", macs);
    AddEntry("network_type", types);
}

StatisticLog::StatisticLog(const std::string& appId, const std::string& logType) : GeneralLog(appId, logType) {}

void StatisticLog::Parse(const std::vector<std::string>&) {}

}  // namespace vantrel

namespace {

// One "C" locale for the whole process, so number parsing does not follow setlocale().
locale_t CLocale() {
    static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return loc;
}

}  // namespace

double FieldToDouble(std::string_view text) {
    const locale_t loc = CLocale();
    if (loc == static_cast<locale_t>(nullptr)) {
        return 0.0;
    }
    // strtod needs a terminated text; c_str() of the copy also stops at the first NUL, like
    // the C function would. Fields are short, so the copy stays in the string itself.
    const std::string terminated(text);
    return strtod_l(terminated.c_str(), nullptr, loc);
}

int32_t TruncateToInt32(double value) {
    if (std::isnan(value)) {
        return 0;
    }
    if (value >= 2147483647.0) {
        return std::numeric_limits<int32_t>::max();
    }
    if (value <= -2147483648.0) {
        return std::numeric_limits<int32_t>::min();
    }
    return static_cast<int32_t>(value);
}

int64_t SaturatingAdd(int64_t a, int64_t b) {
    int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) {
        return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    }
    return sum;
}
