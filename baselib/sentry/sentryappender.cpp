/*
 * Turns log4cplus records into Sentry data: append picks an action by the record's level, then
 * drops the record, stores it as a breadcrumb or captures it as an event. append and close take
 * the same mutex around the client pointer, so once close has returned no append touches the
 * client and it can be deleted.
 */
#include "baselib/sentry/sentryappender.h"

#include <chrono>

#include <log4cplus/spi/loggingevent.h>
#include <log4cplus/tstring.h>

#include "baselib/sentry/sentryclient.h"

namespace {

double ToSeconds(const log4cplus::helpers::Time& time) {
    using namespace std::chrono;
    return duration_cast<duration<double>>(time.time_since_epoch()).count();
}

}  // namespace

SentryAppender::SentryAppender(SentryClient* client,
                               std::map<log4cplus::LogLevel, SentryLevelAction> actions)
    : m_client(client), m_actions(std::move(actions)) {
    setName(LOG4CPLUS_TEXT("sentry appender"));
}

// destructorImpl calls the virtual close, so it has to run while the object is still a
// SentryAppender; from the base destructor the override is out of reach.
SentryAppender::~SentryAppender() { destructorImpl(); }

void SentryAppender::close() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_client = nullptr;
    closed = true;
}

SentryLevelAction SentryAppender::DefaultAction(log4cplus::LogLevel level) {
    return level >= log4cplus::ERROR_LOG_LEVEL ? SentryLevelAction::Event
                                               : SentryLevelAction::Breadcrumb;
}

const char* SentryAppender::SentryLevelName(log4cplus::LogLevel level) {
    // Tested from the highest level down, so a level between two named ones takes the lower name:
    // 25000, between INFO (20000) and WARN (30000), gives "info".
    if (level >= log4cplus::FATAL_LOG_LEVEL) return "fatal";
    if (level >= log4cplus::ERROR_LOG_LEVEL) return "error";
    if (level >= log4cplus::WARN_LOG_LEVEL) return "warning";
    if (level >= log4cplus::INFO_LOG_LEVEL) return "info";
    return "debug";
}

void SentryAppender::append(const log4cplus::spi::InternalLoggingEvent& event) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_client == nullptr) {
        return;
    }
    const log4cplus::LogLevel level = event.getLogLevel();
    // Overrides match the exact level only; a level missing from the map falls back to
    // DefaultAction.
    auto it = m_actions.find(level);
    const SentryLevelAction action = it != m_actions.end() ? it->second : DefaultAction(level);
    if (action == SentryLevelAction::Ignore) {
        return;
    }
    if (action == SentryLevelAction::Breadcrumb) {
        SentryBreadcrumb crumb;
        crumb.timestamp = ToSeconds(event.getTimestamp());
        crumb.level = SentryLevelName(level);
        crumb.category = LOG4CPLUS_TSTRING_TO_STRING(event.getLoggerName());
        crumb.message = LOG4CPLUS_TSTRING_TO_STRING(event.getMessage());
        m_client->addBreadcrumb(std::move(crumb));
        return;
    }
    SentryEvent out;
    out.timestamp = ToSeconds(event.getTimestamp());
    out.level = SentryLevelName(level);
    out.logger = LOG4CPLUS_TSTRING_TO_STRING(event.getLoggerName());
    out.message = LOG4CPLUS_TSTRING_TO_STRING(event.getMessage());
    out.file = LOG4CPLUS_TSTRING_TO_STRING(event.getFile());
    out.line = event.getLine();
    out.function = LOG4CPLUS_TSTRING_TO_STRING(event.getFunction());
    m_client->capture(std::move(out));
}
