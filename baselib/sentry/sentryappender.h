// The log4cplus appender ("sentry appender") that feeds a SentryClient: by default FATAL and
// ERROR records become events of level "fatal" / "error", lower records breadcrumbs.
#pragma once

#include <map>
#include <mutex>

#include <log4cplus/appender.h>
#include <log4cplus/loglevel.h>

class SentryClient;

enum class SentryLevelAction {
    Event,       // post the record as an event
    Breadcrumb,  // keep it to accompany later events
    Ignore,
};

class SentryAppender : public log4cplus::Appender {
public:
    // `client` is not owned and must outlive every append (remove the appender from its
    // loggers, or close it, before deleting the client). `actions` overrides the default
    // action of the levels it names.
    explicit SentryAppender(SentryClient* client,
                            std::map<log4cplus::LogLevel, SentryLevelAction> actions = {});
    ~SentryAppender() override;

    // After close, records are ignored and the client is no longer touched.
    void close() override;

    // Default: FATAL and above and ERROR give events, the rest breadcrumbs.
    static SentryLevelAction DefaultAction(log4cplus::LogLevel level);
    // "fatal", "error", "warning", "info" or "debug".
    static const char* SentryLevelName(log4cplus::LogLevel level);

protected:
    // Runs under the appender's lock (log4cplus serialises appends); never blocks on the network
    // and never logs.
    void append(const log4cplus::spi::InternalLoggingEvent& event) override;

private:
    std::mutex m_mutex;  // guards m_client against close()
    SentryClient* m_client;
    std::map<log4cplus::LogLevel, SentryLevelAction> m_actions;
};
