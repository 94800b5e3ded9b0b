// What the control service (or, in local mode, the local control file) tells the agent: queue
// and threshold settings, the log, time and crash-report addresses, and one rule per log type
// saying whether it is collected, stored and sent, and in which daily windows it may be sent.
// Also the control and time requests that fetch those answers and the server clock offset.
//
// Locking: m_mutex guards every setting, address and rule. It is held only for a find, a copy
// or a write of a member (or one pass over the rules), and never while calling out of this class
// (no logging, no HTTP, no JSON parsing under it).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <json/value.h>

// The crash-report address and key as the crash path reads them (platform/crashpath/dumpcontext.h).
struct DumpTarget;

// The rule of one log type (keyed by `logtype` in StrategyCenter::m_rules).
struct StrategyRule {
    std::string logtype;
    // 0: messages asked about under this key are not collected.
    int32_t is_collect = 1;
    // 0: records of the type are never written to the local store.
    int32_t storage = 1;
    // The type may be sent at this moment; recomputed every 60 s from send_time.
    bool send_now = true;
    // Most stored rows of the type that survive a trim of the store.
    int32_t storage_size = 300;
    // Daily windows (start, end) in minutes of the day, bounds inclusive, in answer order.
    // A window whose start is after its end spans midnight.
    std::vector<std::pair<int32_t, int32_t>> send_time;
};

// Facts sent in the control request, in body order.
struct ControlRequestFacts {
    std::string appid;
    std::string sys_version;
    std::string free_mem_size;
    std::string device_type;
    std::string client_version;
    std::string sdk_version;
    std::string device_id;
};

class StrategyCenter {
public:
    StrategyCenter() = default;
    StrategyCenter(const StrategyCenter&) = delete;
    StrategyCenter& operator=(const StrategyCenter&) = delete;

    // ---- Applying answers (any thread; takes m_mutex briefly) --------------------------------

    // Parses a control text as JSON and applies it. An unreadable text is logged (without its
    // content, which may carry keys) and applied as far as it was read; an empty text applies
    // every default.
    void ParseControl(const std::string& text);

    // Applies one answer over the current state. A root that is not an object is treated like
    // an empty answer. Never throws on any JSON value.
    void ApplyControl(const Json::Value& root);

    // Fills `rule` (which starts with the StrategyRule defaults) from one element of "rules";
    // false when the element is not an object or has no text "logtype".
    static bool ParseRule(const Json::Value& element, StrategyRule& rule);

    // Scheme and host (with any port) of g_config.biz_url, or the default base address when
    // biz_url does not start with "http://" or "https://" followed by a host.
    static std::string GetBaseUrl();
    // The same for a given control address (pure).
    static std::string GetBaseUrl(const std::string& bizUrl);

    // ---- Lookups (any thread) -----------------------------------------------------------------

    // True when no rule is kept under `key`, else whether its is_collect is non-zero.
    bool IsCollect(const std::string& key);
    // True when the type has no rule, else its send_now.
    bool CanSend(const std::string& type);
    // True when the type has no rule, else whether its storage is non-zero.
    bool CanStore(const std::string& type);
    // 300 when the type has no rule, else its storage_size.
    int StorageSize(const std::string& type);
    // A copy of the rule kept under `type`; false when there is none.
    bool GetRule(const std::string& type, StrategyRule& rule);

    // Recomputes every rule's send_now for the given minute of the day (0..1439): true when some
    // window contains it, false for a rule without windows.
    void UpdateSendWindows(int minuteOfDay);

    // ---- Settings, copied under m_mutex --------------------------------------------------------

    int32_t GetQueueSize();
    int32_t GetFrequency();
    // frequency in milliseconds for the comm-stat timer, saturated to the uint32_t range.
    uint32_t GetFrequencyMs();
    float GetLoss();
    int32_t GetDelay();
    std::string GetSentryAddr();
    std::string GetSentryKey();
    std::string GetSentryLogAddr();
    bool GetDumpIsOpen();
    std::string GetTimeAddr();
    std::string GetLogAddr();

    // The crash-report address and key in force, for the crash path: a record that is never
    // changed or freed (it outlives the centre); an answer that changes either makes a new one
    // and publishes it for the crash path as well (PublishDumpTarget). Null before the first
    // answer. Takes no lock and copies nothing: async-signal-safe.
    const DumpTarget* PublishedDumpTarget() const { return m_dumpTarget.load(std::memory_order_acquire); }

    // ---- Control and time requests (controlrequest.cpp) ---------------------------------------

    // One POST of `body` to `url` with a 5 s time-out. 0 with the response body in `out` on
    // HTTP 200; 1 on another status; -1 when the request failed or threw. `out` is written only
    // on 0. Logs on "file_log" with its own location; URLs are logged without user information.
    static int HttpPost(const std::string& url, const std::string& body, std::string& out);

    // One GET of `url` with a 5 s time-out; the same results as HttpPost. Logs nothing.
    static int HttpGet(const std::string& url, std::string& out);

    // Posts the control request body to g_config.biz_url. 0 with a non-empty answer in `out`,
    // else -1 with `out` untouched.
    static int PullControl(std::string& out);

    // The pull-and-apply step. keepOnFail false (start-up): a failed pull applies the empty
    // answer and the time is still asked. keepOnFail true (main loop retry): a failed pull
    // changes nothing. A successful pull sets g_controlLoaded, applies the answer and asks the
    // time. Main thread.
    void UpdateControl(bool keepOnFail);

    // The daily re-pull: on a successful pull sets g_controlLoaded and applies the answer.
    // Never touches g_serverTimeOffset. Timer-queue thread.
    void RefreshControl();

    // Local mode at start-up: sets g_controlLoaded, applies `text` (the local control file, may
    // be empty) and asks the time. Main thread.
    void LoadLocalControl(const std::string& text);

    // GET of time_addr; on an answer sets g_serverTimeOffset by OffsetFromTimeAnswer, on a
    // failed request leaves it as it was.
    void UpdateServerTime();

private:
    // REQUIRES: m_mutex held.
    StrategyRule* FindRule(const std::string& key);

    // Settings; every read and write holds m_mutex.
    int32_t queue_size = 500;
    int32_t frequency = 5;
    float loss = 10.0f;
    int32_t delay = 500;
    std::mutex m_mutex;
    std::unordered_map<std::string, StrategyRule> m_rules;
    std::string sentry_addr;
    std::string sentry_key;
    std::string sentry_log_addr;
    bool dump_isopen = true;
    std::string time_addr;
    std::string log_addr;
    // The newest dump target published; one more per change of the address or key, never freed.
    std::atomic<const DumpTarget*> m_dumpTarget{nullptr};
};

// The process-wide instance, constructed before main runs.
extern StrategyCenter g_strategyCenter;

// Timer-queue callback: recomputes the send windows of g_strategyCenter from the local clock.
void OnSendWindowTimer();

// Minute of the day (0..1439) of the local wall clock.
int LocalMinuteOfDay();

// Whether a window contains the minute: start <= minute <= end, or, for a window whose start is
// after its end (across midnight), minute >= start or minute <= end.
bool WindowContains(const std::pair<int32_t, int32_t>& window, int minuteOfDay);

// ---- Pure pieces of the control and time requests ----------------------------------------------

// The facts of the control request as they are now (g_config, g_machineInfo, free memory).
ControlRequestFacts CollectControlFacts();

// The form body: "appid=...&sys_version=...&free_mem_size=...&device_type=...&client_version=
// ...&sdk_version=...&device_id=...", each value percent-encoded (letters, digits and ".-_~"
// stay as they are), so no value can add or change a field.
std::string BuildControlBody(const ControlRequestFacts& facts);

// Server time answer to offset: the answer read as a signed decimal (leading blanks and a sign
// allowed, saturating); when greater than 0, answer - localMs (saturating), else 0.
int64_t OffsetFromTimeAnswer(const std::string& answer, int64_t localMs);

// `url` without its user information ("http://user:pass@host/x" gives "http://host/x"), for
// log lines.
std::string UrlForLog(const std::string& url);
