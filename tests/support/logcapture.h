// Sees what the agent logs: an appender that records the lines reaching "file_log" and
// "sentry_log", and the facade set up once per test program with such a capture.
#pragma once

#include <cstddef>
#include <fstream>
#include <initializer_list>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <log4cplus/appender.h>
#include <log4cplus/logger.h>
#include <log4cplus/loglevel.h>
#include <log4cplus/spi/loggingevent.h>

#include "baselib/log/log4chelper.h"
#include "support/testutil.h"
#include "trevassel/agentconfig.h"

namespace testutil {

// Records every event it is given. Any thread.
class CaptureAppender : public log4cplus::Appender {
public:
    ~CaptureAppender() override { destructorImpl(); }
    void close() override {}

    // Every record as "<logger> <LEVEL> <message>".
    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<std::string> lines;
        for (const Record& r : m_records) {
            lines.push_back(r.line);
        }
        return lines;
    }
    // How many records read exactly `line` (in the form of Lines).
    size_t Count(const std::string& line) {
        std::lock_guard<std::mutex> lock(m_mutex);
        size_t n = 0;
        for (const Record& r : m_records) {
            n += r.line == line ? 1 : 0;
        }
        return n;
    }
    bool Has(const std::string& line) { return Count(line) != 0; }
    bool HasPrefix(const std::string& prefix) {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const Record& r : m_records) {
            if (r.line.compare(0, prefix.size(), prefix) == 0) {
                return true;
            }
        }
        return false;
    }
    // The messages alone, each followed by "\n".
    std::string Text() {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::string text;
        for (const Record& r : m_records) {
            text += r.message + "\n";
        }
        return text;
    }
    // (level, message) of every record; forgets them.
    std::vector<std::pair<int, std::string>> Take() {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<std::pair<int, std::string>> out;
        for (const Record& r : m_records) {
            out.emplace_back(r.level, r.message);
        }
        m_records.clear();
        return out;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_records.clear();
    }

protected:
    void append(const log4cplus::spi::InternalLoggingEvent& event) override {
        Record r;
        r.level = event.getLogLevel();
        r.message = LOG4CPLUS_TSTRING_TO_STRING(event.getMessage());
        r.line = LOG4CPLUS_TSTRING_TO_STRING(event.getLoggerName()) + " " +
                 LOG4CPLUS_TSTRING_TO_STRING(log4cplus::getLogLevelManager().toString(event.getLogLevel())) +
                 " " + r.message;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_records.push_back(std::move(r));
    }

private:
    struct Record {
        int level = 0;
        std::string message;
        std::string line;
    };
    std::mutex m_mutex;
    std::vector<Record> m_records;
};

// Creates the facade from properties that open every logger at `level` ("TRACE", "DEBUG")
// with no output of its own, and adds one capture to each of `loggers`. Call once per program
// (keep the result in a function-local static): the facade is created only once. The capture
// is owned by the loggers and lives until log4cplus shuts down.
inline CaptureAppender* InstallLogCapture(const std::string& level, std::initializer_list<const char*> loggers) {
    // The properties are read once, when the facade is made: their folder goes right after.
    const TempDir dir("logcapture-");
    const std::string props = dir / "log4cplus.properties";
    std::ofstream(props) << "log4cplus.rootLogger=" << level << ", NULL\n"
                         << "log4cplus.appender.NULL=log4cplus::NullAppender\n";
    g_config.log4cplus_properties = props;
    Log4CHelper::getInstance();
    auto* appender = new CaptureAppender();
    log4cplus::SharedAppenderPtr shared(appender);
    for (const char* name : loggers) {
        log4cplus::Logger::getInstance(LOG4CPLUS_STRING_TO_TSTRING(std::string(name))).addAppender(shared);
    }
    return appender;
}

// The capture of every line of "file_log" and "sentry_log", made with the facade on first use.
inline CaptureAppender* CaptureAllLines() {
    static CaptureAppender* capture = InstallLogCapture("TRACE", {"file_log", "sentry_log"});
    return capture;
}

}  // namespace testutil
