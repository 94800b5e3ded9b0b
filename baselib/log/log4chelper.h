// The agent's logging facade over log4cplus: the loggers "file_log" (local log) and
// "sentry_log" (carries the Sentry appender), the Sentry client, and the teardown at exit.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include <log4cplus/configurator.h>
#include <log4cplus/initializer.h>
#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>
#include <log4cplus/tstring.h>

class SentryClient;

class Log4CHelper {
public:
    // Creates the facade once (log4cplus configured from g_config.log4cplus_properties) and
    // returns it; returns null after the teardown. Called by main after LoadConfig.
    // Thread-safe (takes s_mutex).
    static Log4CHelper* getInstance();

    // One record on "file_log" at INFO / WARN / ERROR / DEBUG, located at the facade itself.
    // No-ops before getInstance and after the teardown. Any thread.
    static void info(const std::string& message);
    static void warn(const std::string& message);
    static void error(const std::string& message);
    static void debug(const std::string& message);

    // Creates the Sentry client for `dsn`, tags it with "_device_id" and "_sdk_version" and adds
    // the "sentry appender" to "sentry_log". A rejected DSN is logged as " Invalid_argument ..."
    // (the text never holds the keys). Does nothing before getInstance or when a client exists.
    // Call once from main; must not race the teardown.
    static void initSentry(const std::string& dsn);

    // Same as initSentry, with the device id given by the caller instead of read from the
    // machine facts (tests, and callers that have not collected the facts).
    static void initSentry(const std::string& dsn, const std::string& deviceId);

    // The at-exit teardown (registered during static initialisation, safe to call earlier and
    // more than once): clears s_instance first, waits a bounded time for calls still inside the
    // facade, then removes the appenders of "sentry_log", frees the Sentry appender and client,
    // shuts log4cplus down and frees the instance. Later logging calls do nothing.
    static void shutdown();

    // Copies of the two loggers, for code that logs in place with its own location. Use them
    // only inside a Lease (or through the LOG4CHELPER_* macros below).
    log4cplus::Logger getFileLogger();
    log4cplus::Logger getSentryLogger();

    // The Sentry client, null until initSentry succeeded. Not owned by the caller.
    SentryClient* sentryClient() const { return m_sentryClient; }

    // Keeps the facade alive while held: a Lease taken before the teardown cleared s_instance
    // makes the teardown wait for it; one taken after sees null. Cheap; any thread; never held
    // across a blocking wait.
    class Lease {
    public:
        Lease();
        ~Lease();
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        explicit operator bool() const { return m_helper != nullptr; }
        Log4CHelper* operator->() const { return m_helper; }
        Log4CHelper* get() const { return m_helper; }

    private:
        Log4CHelper* m_helper;
    };

    // Held around each record written to "file_log", ahead of log4cplus' own appender locks.
    // The listener and the upload worker both write lines at a high rate when records are
    // stored; waiting threads spin briefly here (SpinFirstMutex) instead of sleeping in
    // log4cplus' mutex, which costs more than writing a line. Reentrant on one thread (a
    // nested write goes straight through). Never held across anything but one record.
    class FileWrite {
    public:
        FileWrite();
        ~FileWrite();
        FileWrite(const FileWrite&) = delete;
        FileWrite& operator=(const FileWrite&) = delete;

    private:
        bool m_held;
    };
    // For writes that need no such ordering (the Sentry logger).
    struct NoGate {};

    // The one instance; null before creation and after the teardown. Read it through a Lease.
    static std::atomic<Log4CHelper*> s_instance;
    // Held while the instance is created.
    static std::mutex s_mutex;

private:
    Log4CHelper();
    ~Log4CHelper();
    Log4CHelper(const Log4CHelper&) = delete;
    Log4CHelper& operator=(const Log4CHelper&) = delete;

    static void initSentryWith(const std::string& dsn, const std::string* deviceId);

    log4cplus::Initializer m_initializer;
    log4cplus::PropertyConfigurator m_configurator;
    log4cplus::Logger m_fileLogger;
    log4cplus::Logger m_sentryLogger;
    SentryClient* m_sentryClient;
    log4cplus::SharedAppenderPtr* m_sentryAppender;

    // Logging calls currently inside the facade (see Lease).
    static std::atomic<int> s_users;
};

// In-place logging with the caller's own file, line and function: writes `text` (a narrow
// std::string or C string) at LEVEL (TRACE, DEBUG, INFO, WARN, ERROR, FATAL) when the facade
// exists and the logger is enabled for it. GATE is Log4CHelper::FileWrite or ::NoGate.
#define LOG4CHELPER_LOG_TO(GETTER, GATE, LEVEL, text)                                        \
    do {                                                                                     \
        Log4CHelper::Lease log4chelper_lease_;                                               \
        if (log4chelper_lease_) {                                                            \
            log4cplus::Logger log4chelper_logger_ = log4chelper_lease_->GETTER();            \
            if (log4chelper_logger_.isEnabledFor(log4cplus::LEVEL##_LOG_LEVEL)) {            \
                Log4CHelper::GATE log4chelper_gate_;                                         \
                (void)log4chelper_gate_;                                                     \
                LOG4CPLUS_##LEVEL##_STR(log4chelper_logger_,                                 \
                                        LOG4CPLUS_STRING_TO_TSTRING(std::string(text)));     \
            }                                                                                \
        }                                                                                    \
    } while (0)

#define LOG4CHELPER_FILE_LOG(LEVEL, text) LOG4CHELPER_LOG_TO(getFileLogger, FileWrite, LEVEL, text)
#define LOG4CHELPER_SENTRY_LOG(LEVEL, text) LOG4CHELPER_LOG_TO(getSentryLogger, NoGate, LEVEL, text)
// A failure reported to Sentry: ERROR on "file_log", then FATAL on "sentry_log", both with
// the same text. `text` is evaluated once, so a text built from the library's current error
// number reads the same in both records.
#define LOG4CHELPER_REPORT(text)                                                             \
    do {                                                                                     \
        const std::string log4chelper_report_text_(text);                                    \
        LOG4CHELPER_FILE_LOG(ERROR, log4chelper_report_text_);                               \
        LOG4CHELPER_SENTRY_LOG(FATAL, log4chelper_report_text_);                             \
    } while (0)
