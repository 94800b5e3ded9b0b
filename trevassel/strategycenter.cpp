#include "trevassel/strategycenter.h"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>

#include <json/reader.h>

#include "baselib/log/log4chelper.h"
#include "buildsettings.h"
#include "platform/crashpath/dumpcontext.h"
#include "trevassel/agentconfig.h"
#include "trevassel/textutil.h"

StrategyCenter g_strategyCenter;

namespace {

const int32_t kQueueSizeFallback = 300;
const int32_t kFrequencyFallback = 5;
const float kLossFallback = 10.0f;
const int32_t kDelayFallback = 500;
const int32_t kStorageSizeDefault = 300;

// A read that never inserts and never throws: null unless `obj` is an object holding `key`.
const Json::Value* Member(const Json::Value& obj, const char* key) {
    if (!obj.isObject()) return nullptr;
    return obj.find(key, key + std::strlen(key));
}

// Integral: a JSON number with a whole value inside the int32 range (5 and 5.0, not 5.5, "5"
// or true). isInt() checks exactly that, including the range, so asInt() cannot overflow.
bool ReadIntegral(const Json::Value* v, int32_t* out) {
    if (v == nullptr || !v->isInt()) return false;
    *out = v->asInt();
    return true;
}

const Json::Value* TextMember(const Json::Value& obj, const char* key) {
    const Json::Value* v = Member(obj, key);
    return (v != nullptr && v->isString()) ? v : nullptr;
}

// The built-in crash-report address, Sentry DSN and crash-report key of the environment that
// g_config.on_line selects. The pre-release crash-report address is "https" when the answer
// had an "addrs" object, "http" when it had none.
struct EnvironmentDefaults {
    std::string sentryAddr;
    std::string sentryLogAddr;
    std::string sentryKey;
};

EnvironmentDefaults DefaultsFor(bool online, bool addrsObject) {
    EnvironmentDefaults d;
    if (online) {
        d.sentryAddr = std::string("http://") + TRV_PROD_DUMP_HOST + "/dump_service/api/3/minidump/";
        d.sentryLogAddr = std::string("http://") + TRV_PROD_SENTRY_PUBLIC_KEY + ":" +
                          TRV_PROD_SENTRY_SECRET_KEY + "@" + TRV_PROD_DUMP_HOST + "/3";
        d.sentryKey = TRV_PROD_SENTRY_PUBLIC_KEY;
    } else {
        d.sentryAddr = std::string(addrsObject ? "https://" : "http://") + TRV_PRERELEASE_DUMP_HOST +
                       "/dump_service/api/11/minidump/";
        d.sentryLogAddr = std::string("http://") + TRV_PRERELEASE_SENTRY_PUBLIC_KEY + ":" +
                          TRV_PRERELEASE_SENTRY_SECRET_KEY + "@" + TRV_PRERELEASE_DUMP_HOST + "/11";
        d.sentryKey = TRV_PRERELEASE_SENTRY_PUBLIC_KEY;
    }
    return d;
}

int32_t SaturateToInt32(int64_t v) {
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(v);
}

// "HH:MM" pieces as the C library's decimal conversion reads them (blanks and a sign allowed,
// stops at the first other character, 0 without digits), saturating instead of overflowing.
bool ParseClock(const std::string& text, int32_t* minuteOfDay) {
    const std::vector<std::string> parts = SplitString(text, ":");
    if (parts.size() != 2) return false;
    const int64_t hours = ParseIntSaturating(parts[0]);
    const int64_t minutes = ParseIntSaturating(parts[1]);
    *minuteOfDay = SaturateToInt32(hours * 60 + minutes);
    return true;
}

bool ParseWindow(const std::string& text, std::pair<int32_t, int32_t>* window) {
    const std::vector<std::string> bounds = SplitString(text, "-");
    if (bounds.size() != 2) return false;
    return ParseClock(bounds[0], &window->first) && ParseClock(bounds[1], &window->second);
}

// A control answer may carry keys, so a text that does not parse is reported by the reader's
// error positions only, on one line.
std::string OneLine(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    for (char& c : text) {
        if (c == '\n') c = ' ';
    }
    return text;
}

}  // namespace

void StrategyCenter::ParseControl(const std::string& text) {
    Json::Value root;
    bool ok = false;
    std::string errors;
    try {
        Json::CharReaderBuilder builder;
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        ok = reader->parse(text.data(), text.data() + text.size(), &root, &errors);
    } catch (const std::exception& e) {
        // The reader throws on nesting beyond its depth limit; what it built so far is not to
        // be trusted, so the answer counts as empty.
        root = Json::Value();
        errors = e.what();
    }
    if (!ok) {
        Log4CHelper::error("control content parse json error : " + OneLine(errors) + " (" +
                           std::to_string(text.size()) + " bytes)");
    }
    ApplyControl(root);
}

void StrategyCenter::ApplyControl(const Json::Value& answer) {
    // Settings are read only from an object; anything else is applied like the empty answer.
    static const Json::Value kNull;
    const Json::Value& root = answer.isObject() ? answer : kNull;

    // Everything is worked out first, so the lock is never held while calling out of here.
    int32_t newQueueSize = 0, newFrequency = 0, newDelay = 0;
    const bool hasQueueSize = ReadIntegral(Member(root, "queue_size"), &newQueueSize);
    const bool hasFrequency = ReadIntegral(Member(root, "frequency"), &newFrequency);
    const bool hasDelay = ReadIntegral(Member(root, "delay"), &newDelay);
    if (hasQueueSize && newQueueSize < 1) newQueueSize = kQueueSizeFallback;
    if (hasFrequency && newFrequency < 1) newFrequency = kFrequencyFallback;
    if (hasDelay && newDelay < 0) newDelay = kDelayFallback;

    bool hasLoss = false;
    float newLoss = kLossFallback;
    const Json::Value* lossValue = Member(root, "loss");
    if (lossValue != nullptr && lossValue->isNumeric()) {
        hasLoss = true;
        const double d = lossValue->asDouble();
        // Converting a double outside the float range is undefined, so clamp first.
        if (std::isnan(d)) {
            newLoss = kLossFallback;
        } else {
            newLoss = static_cast<float>(d > FLT_MAX ? FLT_MAX : (d < -FLT_MAX ? -FLT_MAX : d));
        }
        if (newLoss < 0) newLoss = kLossFallback;
    }

    const Json::Value* addrs = Member(root, "addrs");
    const bool addrsObject = addrs != nullptr && addrs->isObject();
    const EnvironmentDefaults env = DefaultsFor(g_config.on_line, addrsObject);
    const std::string base = GetBaseUrl();
    std::string newLogAddr = base + "/do?c=1002&v=3.1";
    std::string newTimeAddr = base + "/time";
    std::string newSentryAddr = env.sentryAddr;
    std::string newSentryLogAddr = env.sentryLogAddr;
    if (addrsObject) {
        if (const Json::Value* v = TextMember(*addrs, "log_addr")) newLogAddr = v->asString();
        if (const Json::Value* v = TextMember(*addrs, "time_addr")) newTimeAddr = v->asString();
        if (const Json::Value* v = TextMember(*addrs, "sentry_addr")) newSentryAddr = v->asString();
        if (const Json::Value* v = TextMember(*addrs, "sentry_log_addr")) {
            newSentryLogAddr = v->asString();
        }
    }

    std::string newSentryKey = env.sentryKey;
    if (const Json::Value* v = TextMember(root, "sentry_key")) newSentryKey = v->asString();

    bool newDumpIsOpen = true;
    const Json::Value* dumpValue = Member(root, "dump_isopen");
    if (dumpValue != nullptr && dumpValue->isBool()) newDumpIsOpen = dumpValue->asBool();

    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Published only when the address or key change; never freed, since the crash path may
        // read any target published, until the process has ended.
        const DumpTarget* current = m_dumpTarget.load(std::memory_order_relaxed);
        if (current == nullptr || !current->Holds(newSentryAddr, newSentryKey)) {
            const DumpTarget* target = DumpTarget::Make(newSentryAddr, newSentryKey);
            m_dumpTarget.store(target, std::memory_order_release);
            PublishDumpTarget(target);
        }
        if (hasQueueSize) queue_size = newQueueSize;
        if (hasFrequency) frequency = newFrequency;
        if (hasLoss) loss = newLoss;
        if (hasDelay) delay = newDelay;
        log_addr = std::move(newLogAddr);
        time_addr = std::move(newTimeAddr);
        sentry_addr = std::move(newSentryAddr);
        sentry_log_addr = std::move(newSentryLogAddr);
        sentry_key = std::move(newSentryKey);
        dump_isopen = newDumpIsOpen;
    }

    // Rules are only added or overwritten, never removed; "thread_num", "num_per_min",
    // "http_time_out", "version" and any other member change nothing.
    const Json::Value* rules = Member(root, "rules");
    if (rules == nullptr || !rules->isArray()) return;
    for (Json::ArrayIndex i = 0; i < rules->size(); ++i) {
        StrategyRule rule;
        if (!ParseRule((*rules)[i], rule)) continue;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_rules[rule.logtype] = std::move(rule);
    }
}

bool StrategyCenter::ParseRule(const Json::Value& element, StrategyRule& rule) {
    const Json::Value* logtype = TextMember(element, "logtype");
    if (logtype == nullptr) return false;
    rule.logtype = logtype->asString();

    int32_t v = 0;
    rule.is_collect = ReadIntegral(Member(element, "is_collect"), &v) ? (v != 0 ? 1 : 0) : 1;
    rule.storage = ReadIntegral(Member(element, "storage"), &v) ? (v != 0 ? 1 : 0) : 1;
    rule.storage_size = kStorageSizeDefault;
    if (ReadIntegral(Member(element, "storage_size"), &v) && v >= 0) rule.storage_size = v;

    const Json::Value* sendTime = Member(element, "send_time");
    if (sendTime != nullptr && sendTime->isArray()) {
        for (Json::ArrayIndex i = 0; i < sendTime->size(); ++i) {
            const Json::Value& item = (*sendTime)[i];
            std::pair<int32_t, int32_t> window;
            if (item.isString() && ParseWindow(item.asString(), &window)) {
                rule.send_time.push_back(window);
            }
        }
    }
    return true;
}

std::string StrategyCenter::GetBaseUrl() { return GetBaseUrl(g_config.biz_url); }

std::string StrategyCenter::GetBaseUrl(const std::string& bizUrl) {
    static const std::string kDefaultBase = std::string("https://") + TRV_PRERELEASE_CONTROL_HOST;
    // The scheme must open the address: "http://" further in (say in a query) names no host.
    size_t prefix = 0;
    if (bizUrl.compare(0, 7, "http://") == 0) {
        prefix = 7;
    } else if (bizUrl.compare(0, 8, "https://") == 0) {
        prefix = 8;
    } else {
        return kDefaultBase;
    }
    // The authority ends at the path, the query or the fragment; a port or user part stays.
    const size_t end = bizUrl.find_first_of("/?#", prefix);
    const size_t hostEnd = (end == std::string::npos) ? bizUrl.size() : end;
    if (hostEnd <= prefix) return kDefaultBase;
    return bizUrl.substr(0, hostEnd);
}

StrategyRule* StrategyCenter::FindRule(const std::string& key) {
    auto it = m_rules.find(key);
    return it == m_rules.end() ? nullptr : &it->second;
}

bool StrategyCenter::IsCollect(const std::string& key) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const StrategyRule* rule = FindRule(key);
    return rule == nullptr || rule->is_collect != 0;
}

bool StrategyCenter::CanSend(const std::string& type) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const StrategyRule* rule = FindRule(type);
    return rule == nullptr || rule->send_now;
}

bool StrategyCenter::CanStore(const std::string& type) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const StrategyRule* rule = FindRule(type);
    return rule == nullptr || rule->storage != 0;
}

int StrategyCenter::StorageSize(const std::string& type) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const StrategyRule* rule = FindRule(type);
    return rule == nullptr ? kStorageSizeDefault : rule->storage_size;
}

bool StrategyCenter::GetRule(const std::string& type, StrategyRule& rule) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const StrategyRule* found = FindRule(type);
    if (found == nullptr) return false;
    rule = *found;
    return true;
}

void StrategyCenter::UpdateSendWindows(int minuteOfDay) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto& entry : m_rules) {
        StrategyRule& rule = entry.second;
        rule.send_now = false;
        for (const auto& window : rule.send_time) {
            if (WindowContains(window, minuteOfDay)) {
                rule.send_now = true;
                break;
            }
        }
    }
}

int32_t StrategyCenter::GetQueueSize() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return queue_size;
}

int32_t StrategyCenter::GetFrequency() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return frequency;
}

uint32_t StrategyCenter::GetFrequencyMs() {
    const int64_t ms = static_cast<int64_t>(GetFrequency()) * 1000;
    if (ms < 0) return 0;
    return ms > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(ms);
}

float StrategyCenter::GetLoss() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return loss;
}

int32_t StrategyCenter::GetDelay() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return delay;
}

std::string StrategyCenter::GetSentryAddr() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return sentry_addr;
}

std::string StrategyCenter::GetSentryKey() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return sentry_key;
}

std::string StrategyCenter::GetSentryLogAddr() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return sentry_log_addr;
}

bool StrategyCenter::GetDumpIsOpen() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return dump_isopen;
}

std::string StrategyCenter::GetTimeAddr() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return time_addr;
}

std::string StrategyCenter::GetLogAddr() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return log_addr;
}

bool WindowContains(const std::pair<int32_t, int32_t>& window, int minuteOfDay) {
    if (window.first <= window.second) {
        return window.first <= minuteOfDay && minuteOfDay <= window.second;
    }
    // "22:00-02:00": from the start to the end of the day, and from midnight to the end.
    return minuteOfDay >= window.first || minuteOfDay <= window.second;
}

int LocalMinuteOfDay() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (localtime_r(&now, &local) == nullptr) return 0;
    return local.tm_hour * 60 + local.tm_min;
}

void OnSendWindowTimer() { g_strategyCenter.UpdateSendWindows(LocalMinuteOfDay()); }
