#include "baselib/log/log4chelper.h"

#include <chrono>
#include <map>
#include <stdexcept>
#include <thread>

#include "baselib/log/spinfirstmutex.h"
#include "baselib/sentry/sentryappender.h"
#include "baselib/sentry/sentryclient.h"
#include "trevassel/agentconfig.h"
#include "trevassel/machineinfo.h"

std::atomic<Log4CHelper*> Log4CHelper::s_instance{nullptr};
std::mutex Log4CHelper::s_mutex;
std::atomic<int> Log4CHelper::s_users{0};

namespace {

// Once torn down, the facade is never built again: a late getInstance at exit must not bring
// log4cplus back up behind the teardown.
std::atomic<bool> g_log4cTornDown{false};

// How long the teardown waits for logging calls still inside the facade. A call only formats
// and appends one record, so this is generous; when it runs out the instance is left alive
// rather than destroyed under a running call.
constexpr std::chrono::milliseconds kTeardownWait{2000};

struct Log4CHelperTeardown {
    ~Log4CHelperTeardown() { Log4CHelper::shutdown(); }
};
// Constructed during static initialisation, after log4cplus' own statics (the shared library
// is initialised first), so it runs before them at exit.
Log4CHelperTeardown g_log4cHelperTeardown;

SpinFirstMutex g_fileWriteMutex;
thread_local bool t_inFileWrite = false;

}  // namespace

Log4CHelper::FileWrite::FileWrite() : m_held(!t_inFileWrite) {
    if (!m_held) return;
    g_fileWriteMutex.lock();
    t_inFileWrite = true;
}

Log4CHelper::FileWrite::~FileWrite() {
    if (!m_held) return;
    t_inFileWrite = false;
    g_fileWriteMutex.unlock();
}

Log4CHelper::Lease::Lease() {
    // Sequentially consistent on both sides: either the teardown sees this count, or this load
    // sees the cleared pointer.
    s_users.fetch_add(1);
    m_helper = s_instance.load();
}

Log4CHelper::Lease::~Lease() { s_users.fetch_sub(1); }

Log4CHelper::Log4CHelper()
    : m_initializer(),
      m_configurator(LOG4CPLUS_STRING_TO_TSTRING(g_config.log4cplus_properties),
                     log4cplus::Logger::getDefaultHierarchy(), 0),
      m_fileLogger(log4cplus::Logger::getInstance(LOG4CPLUS_TEXT("file_log"))),
      m_sentryLogger(log4cplus::Logger::getInstance(LOG4CPLUS_TEXT("sentry_log"))),
      m_sentryClient(nullptr),
      m_sentryAppender(nullptr) {
    m_configurator.configure();
}

Log4CHelper::~Log4CHelper() = default;

Log4CHelper* Log4CHelper::getInstance() {
    std::lock_guard<std::mutex> lock(s_mutex);
    Log4CHelper* helper = s_instance.load();
    if (helper == nullptr && !g_log4cTornDown.load()) {
        helper = new Log4CHelper();
        s_instance.store(helper);
    }
    return helper;
}

log4cplus::Logger Log4CHelper::getFileLogger() { return m_fileLogger; }

log4cplus::Logger Log4CHelper::getSentryLogger() { return m_sentryLogger; }

// The four writers keep their records located here, never at the caller: forcedLog is given
// this file, line and function signature explicitly.
#define LOG4CHELPER_FACADE_WRITE(LEVEL, message)                                              \
    do {                                                                                      \
        Lease lease;                                                                          \
        if (lease && lease->m_fileLogger.isEnabledFor(LEVEL)) {                               \
            FileWrite gate;                                                                   \
            lease->m_fileLogger.forcedLog(LEVEL, LOG4CPLUS_STRING_TO_TSTRING(message),        \
                                          __FILE__, __LINE__, LOG4CPLUS_MACRO_FUNCTION());     \
        }                                                                                     \
    } while (0)

void Log4CHelper::info(const std::string& message) {
    LOG4CHELPER_FACADE_WRITE(log4cplus::INFO_LOG_LEVEL, message);
}

void Log4CHelper::warn(const std::string& message) {
    LOG4CHELPER_FACADE_WRITE(log4cplus::WARN_LOG_LEVEL, message);
}

void Log4CHelper::error(const std::string& message) {
    LOG4CHELPER_FACADE_WRITE(log4cplus::ERROR_LOG_LEVEL, message);
}

void Log4CHelper::debug(const std::string& message) {
    LOG4CHELPER_FACADE_WRITE(log4cplus::DEBUG_LOG_LEVEL, message);
}

#undef LOG4CHELPER_FACADE_WRITE

void Log4CHelper::initSentry(const std::string& dsn) { initSentryWith(dsn, nullptr); }

void Log4CHelper::initSentry(const std::string& dsn, const std::string& deviceId) {
    initSentryWith(dsn, &deviceId);
}

void Log4CHelper::initSentryWith(const std::string& dsn, const std::string* deviceId) {
    Lease lease;
    Log4CHelper* helper = lease.get();
    if (helper == nullptr || helper->m_sentryClient != nullptr) {
        return;
    }
    try {
        SentryClientOptions options;
        options.sampleRate = 1.0;
        options.caInfoPath = g_config.ca_info_path;
        auto client = std::make_unique<SentryClient>(dsn, options);
        client->addTags({{"_device_id", deviceId != nullptr ? *deviceId : g_machineInfo.device_id},
                         {"_sdk_version", g_config.sdk_version}});
        auto appender = std::make_unique<log4cplus::SharedAppenderPtr>(
            new SentryAppender(client.get(), std::map<log4cplus::LogLevel, SentryLevelAction>()));
        helper->m_sentryLogger.addAppender(*appender);
        helper->m_sentryClient = client.release();
        helper->m_sentryAppender = appender.release();
    } catch (const std::invalid_argument& e) {
        // The client's message names the fault, never the DSN or its keys.
        error(std::string(" Invalid_argument ") + e.what());
    }
}

void Log4CHelper::shutdown() {
    Log4CHelper* helper = nullptr;
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        g_log4cTornDown.store(true);
        helper = s_instance.exchange(nullptr);
    }
    if (helper == nullptr) {
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + kTeardownWait;
    while (s_users.load() != 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return;  // a call is stuck inside log4cplus: leave everything alive
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    helper->m_sentryLogger.removeAllAppenders();
    if (helper->m_sentryAppender != nullptr) {
        (*helper->m_sentryAppender)->close();
        delete helper->m_sentryAppender;
        helper->m_sentryAppender = nullptr;
    }
    // Waits a bounded time for queued events; never longer when the service hangs.
    delete helper->m_sentryClient;
    helper->m_sentryClient = nullptr;
    log4cplus::Logger::shutdown();
    delete helper;
}
