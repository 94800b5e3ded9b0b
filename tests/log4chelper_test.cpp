#include "baselib/log/log4chelper.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "baselib/sentry/sentryclient.h"
#include "support/logcapture.h"
#include "support/testutil.h"
#include "trevassel/agentconfig.h"

namespace fs = std::filesystem;

namespace {

using testutil::ReadFile;

// Lines of `text` that contain `marker`.
std::vector<std::string> LinesWith(const std::string& text, const std::string& marker) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.find(marker) != std::string::npos) {
            lines.push_back(line);
        }
    }
    return lines;
}

// A facade whose "file_log" and "sentry_log" each write "level|file|line|function|message"
// lines into a file of their own, so a test can see every field of a record.
struct TestLogs {
    std::string dir;
    fs::path fileLog;
    fs::path sentryLog;
    ~TestLogs() { testutil::RemoveTree(dir); }
};

void WriteTestProperties(TestLogs* made) {
    TestLogs& logs = *made;
    logs.dir = testutil::MakeTempDirOrAbort("log4chelper_test.");
    logs.fileLog = fs::path(logs.dir) / "file.log";
    logs.sentryLog = fs::path(logs.dir) / "sentry.log";
    const fs::path properties = fs::path(logs.dir) / "log4cplus.properties";
    std::ofstream out(properties);
    out << "log4cplus.rootLogger=OFF\n"
           "log4cplus.logger.file_log=TRACE, F\n"
           "log4cplus.additivity.file_log=false\n"
           "log4cplus.logger.sentry_log=TRACE, S\n"
           "log4cplus.additivity.sentry_log=false\n";
    for (const auto& [name, path] : {std::pair<const char*, fs::path>{"F", logs.fileLog},
                                     std::pair<const char*, fs::path>{"S", logs.sentryLog}}) {
        const std::string prefix = std::string("log4cplus.appender.") + name;
        out << prefix << "=log4cplus::FileAppender\n"
            << prefix << ".File=" << path.string() << "\n"
            << prefix << ".ImmediateFlush=true\n"
            << prefix << ".layout=log4cplus::PatternLayout\n"
            << prefix << ".layout.ConversionPattern=%p|%F|%L|%M|%m%n\n";
    }
    out.close();
    g_config.log4cplus_properties = properties.string();
}

// The facade of this process (built once; the teardown tests run in child processes).
const TestLogs& Facade() {
    static TestLogs logs;
    static const bool created = [] {
        WriteTestProperties(&logs);
        return Log4CHelper::getInstance() != nullptr;
    }();
    if (!created) {
        std::abort();
    }
    return logs;
}

}  // namespace

TEST(log4chelper, callsBeforeCreation_doNothing) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            bool ok = Log4CHelper::s_instance.load() == nullptr;
            Log4CHelper::info("early");
            Log4CHelper::warn("early");
            Log4CHelper::error("early");
            Log4CHelper::debug("early");
            LOG4CHELPER_REPORT("early");
            Log4CHelper::initSentry("http://public:secret@127.0.0.1:1/42", "AA-BB-CC-DD-EE-FF");
            ok = ok && Log4CHelper::s_instance.load() == nullptr;
            std::exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(log4chelper, facadeWriters_recordTheFacadesOwnLocationAtTheirLevel) {
    const TestLogs& logs = Facade();
    struct Case {
        void (*write)(const std::string&);
        const char* level;
        const char* function;
    };
    const Case cases[] = {
        {&Log4CHelper::info, "INFO", "static void Log4CHelper::info(const string&)"},
        {&Log4CHelper::warn, "WARN", "static void Log4CHelper::warn(const string&)"},
        {&Log4CHelper::error, "ERROR", "static void Log4CHelper::error(const string&)"},
        {&Log4CHelper::debug, "DEBUG", "static void Log4CHelper::debug(const string&)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        const std::string marker = std::string("facade-") + c.level + "-text";
        c.write(marker);
        const std::vector<std::string> lines = LinesWith(ReadFile(logs.fileLog), marker);
        ASSERT_EQ(lines.size(), 1u);
        std::vector<std::string> fields;
        std::istringstream in(lines[0]);
        for (std::string field; std::getline(in, field, '|');) {
            fields.push_back(field);
        }
        ASSERT_EQ(fields.size(), 5u) << lines[0];
        EXPECT_EQ(fields[0], c.level);
        EXPECT_NE(fields[1].find("baselib/log/log4chelper.cpp"), std::string::npos) << fields[1];
        EXPECT_NE(std::stoi(fields[2]), 0);
        // The compiler's signature text, never the caller's function.
        std::string function = fields[3];
        for (const std::string longForm : {"std::__cxx11::basic_string<char>", "std::string"}) {
            for (size_t at; (at = function.find(longForm)) != std::string::npos;) {
                function.replace(at, longForm.size(), "string");
            }
        }
        EXPECT_EQ(function, c.function);
        EXPECT_EQ(fields[4], marker);
        EXPECT_TRUE(LinesWith(ReadFile(logs.sentryLog), marker).empty());
    }
}

TEST(log4chelper, inPlaceMacros_recordTheCallersLocationOnBothLoggers) {
    const TestLogs& logs = Facade();
    LOG4CHELPER_FILE_LOG(WARN, std::string("in-place-file"));
    LOG4CHELPER_REPORT("in-place-report");

    const std::vector<std::string> fileOnly = LinesWith(ReadFile(logs.fileLog), "in-place-file");
    ASSERT_EQ(fileOnly.size(), 1u);
    EXPECT_EQ(fileOnly[0].rfind("WARN|", 0), 0u) << fileOnly[0];
    EXPECT_NE(fileOnly[0].find("tests/log4chelper_test.cpp|"), std::string::npos) << fileOnly[0];
    EXPECT_NE(fileOnly[0].find("inPlaceMacros_recordTheCallersLocationOnBothLoggers"),
              std::string::npos)
        << fileOnly[0];

    const std::vector<std::string> inFile = LinesWith(ReadFile(logs.fileLog), "in-place-report");
    const std::vector<std::string> inSentry = LinesWith(ReadFile(logs.sentryLog), "in-place-report");
    ASSERT_EQ(inFile.size(), 1u);
    ASSERT_EQ(inSentry.size(), 1u);
    EXPECT_EQ(inFile[0].rfind("ERROR|", 0), 0u) << inFile[0];
    EXPECT_EQ(inSentry[0].rfind("FATAL|", 0), 0u) << inSentry[0];
    EXPECT_NE(inSentry[0].find("tests/log4chelper_test.cpp|"), std::string::npos) << inSentry[0];
}

// A failure reported to Sentry: the text is taken once (a text that reads the library's error
// number must be the same on both loggers), ERROR on "file_log" first, then FATAL on "sentry_log".
TEST(log4chelper, report_takesItsTextOnceErrorOnFileBeforeFatalOnSentry) {
    Facade();
    auto* capture = new testutil::CaptureAppender();
    log4cplus::SharedAppenderPtr shared(capture);
    log4cplus::Logger fileLog = log4cplus::Logger::getInstance(LOG4CPLUS_TEXT("file_log"));
    log4cplus::Logger sentryLog = log4cplus::Logger::getInstance(LOG4CPLUS_TEXT("sentry_log"));
    fileLog.addAppender(shared);
    sentryLog.addAppender(shared);

    int evaluations = 0;
    auto next = [&] { return "report-text-" + std::to_string(++evaluations); };
    LOG4CHELPER_REPORT(next());

    fileLog.removeAppender(shared);
    sentryLog.removeAppender(shared);
    EXPECT_EQ(evaluations, 1);
    EXPECT_EQ(capture->Lines(), (std::vector<std::string>{"file_log ERROR report-text-1", "sentry_log FATAL report-text-1"}));
}

TEST(log4chelper, rejectedDsn_logsInvalidArgumentWithoutKeysAndAddsNoAppender) {
    const TestLogs& logs = Facade();
    const char* dsns[] = {
        "https://PUBKEY1111:SECRET2222@/42",       // no host
        "ftp://PUBKEY1111:SECRET2222@127.0.0.1/42",  // not http(s)
        "https://PUBKEY1111:SECRET2222@127.0.0.1",   // no project
        "PUBKEY1111 SECRET2222",
    };
    for (const char* dsn : dsns) {
        SCOPED_TRACE(dsn);
        const size_t before = LinesWith(ReadFile(logs.fileLog), " Invalid_argument ").size();
        Log4CHelper::initSentry(dsn, "AA-BB-CC-DD-EE-FF");
        const std::string text = ReadFile(logs.fileLog);
        const std::vector<std::string> lines = LinesWith(text, " Invalid_argument ");
        ASSERT_EQ(lines.size(), before + 1);
        EXPECT_EQ(lines.back().rfind("ERROR|", 0), 0u) << lines.back();
        EXPECT_NE(lines.back().find("| Invalid_argument invalid sentry dsn: "), std::string::npos)
            << lines.back();
        EXPECT_EQ(text.find("PUBKEY1111"), std::string::npos);
        EXPECT_EQ(text.find("SECRET2222"), std::string::npos);
        Log4CHelper::Lease lease;
        ASSERT_TRUE(lease);
        EXPECT_EQ(lease->sentryClient(), nullptr);
        EXPECT_FALSE(lease->getSentryLogger().getAppender(LOG4CPLUS_TEXT("sentry appender")));
    }
    // "file_log" goes on as before.
    Log4CHelper::info("after-rejected-dsn");
    EXPECT_EQ(LinesWith(ReadFile(logs.fileLog), "after-rejected-dsn").size(), 1u);
}

TEST(log4chelper, teardown_clearsInstanceAndLaterCallsDoNothing) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const TestLogs& logs = Facade();
            // A client whose posts go nowhere (port 1 is closed) must not hold the teardown.
            Log4CHelper::initSentry("http://public:secret@127.0.0.1:1/42", "AA-BB-CC-DD-EE-FF");
            bool ok = Log4CHelper::s_instance.load() != nullptr &&
                      Log4CHelper::s_instance.load()->sentryClient() != nullptr;
            LOG4CHELPER_SENTRY_LOG(FATAL, "before-teardown");
            Log4CHelper::shutdown();
            ok = ok && Log4CHelper::s_instance.load() == nullptr;
            Log4CHelper::info("after-teardown");
            LOG4CHELPER_REPORT("after-teardown");
            Log4CHelper::initSentry("http://public:secret@127.0.0.1:1/42", "AA-BB-CC-DD-EE-FF");
            ok = ok && Log4CHelper::getInstance() == nullptr;
            Log4CHelper::shutdown();  // the at-exit run again
            ok = ok && ReadFile(logs.fileLog).find("after-teardown") == std::string::npos &&
                 ReadFile(logs.sentryLog).find("after-teardown") == std::string::npos &&
                 ReadFile(logs.sentryLog).find("before-teardown") != std::string::npos;
            std::exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// Writers on several threads at once, through the facade and the in-place macro: every
// record is one whole line, and a write nested inside another on the same thread goes through.
TEST(log4chelper, concurrentWriters_eachRecordIsOneWholeLine) {
    const TestLogs& logs = Facade();
    constexpr int kThreads = 4;
    constexpr int kEach = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            const std::string tag = "concurrent-" + std::to_string(t) + "-";
            for (int i = 0; i < kEach; ++i) {
                if (i % 2 == 0) {
                    Log4CHelper::warn(tag + std::to_string(i) + "-end");
                } else {
                    LOG4CHELPER_FILE_LOG(ERROR, tag + std::to_string(i) + "-end");
                }
            }
        });
    }
    for (std::thread& t : threads) t.join();
    {
        Log4CHelper::FileWrite outer;
        Log4CHelper::info("nested-write-end");
    }
    const std::string text = ReadFile(logs.fileLog);
    const std::vector<std::string> lines = LinesWith(text, "concurrent-");
    EXPECT_EQ(lines.size(), static_cast<size_t>(kThreads * kEach));
    for (const std::string& line : lines) {
        EXPECT_TRUE(line.rfind("WARN|", 0) == 0 || line.rfind("ERROR|", 0) == 0) << line;
        EXPECT_EQ(line.substr(line.size() - 4), "-end") << line;
        EXPECT_EQ(line.find("concurrent-"), line.rfind("concurrent-")) << line;
    }
    EXPECT_EQ(LinesWith(text, "nested-write-end").size(), 1u);
}

TEST(log4chelper, teardown_whileOtherThreadsStillLog_isSafe) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            Facade();
            std::atomic<bool> stop{false};
            std::atomic<int> calls{0};
            std::vector<std::thread> threads;
            for (int i = 0; i < 4; ++i) {
                threads.emplace_back([&] {
                    while (!stop.load()) {
                        Log4CHelper::info("busy");
                        LOG4CHELPER_REPORT("busy");
                        ++calls;
                    }
                });
            }
            while (calls.load() < 200) {
                std::this_thread::yield();
            }
            Log4CHelper::shutdown();
            const int atTeardown = calls.load();
            while (calls.load() < atTeardown + 200) {  // they go on calling, harmlessly
                std::this_thread::yield();
            }
            stop = true;
            for (std::thread& t : threads) {
                t.join();
            }
            std::exit(Log4CHelper::s_instance.load() == nullptr ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(log4chelper, shippedProperties_rollFileUnderLogFolderAndKeepSentryLogOut) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const char* inherited = std::getenv("TRV_LOG4CTEST_SHIPPED_DIR");
    const std::string dir = inherited != nullptr ? inherited : testutil::MakeTempDirOrAbort("log4chelper_test.");
    setenv("TRV_LOG4CTEST_SHIPPED_DIR", dir.c_str(), 1);
    EXPECT_EXIT(
        {
            fs::current_path(dir);
            g_config.log4cplus_properties = std::string(TRV_SOURCE_DIR) + "/trevassel/log4cplus.properties";
            Log4CHelper::getInstance();
            Log4CHelper::info("shipped-info");
            Log4CHelper::debug("shipped-debug");
            LOG4CHELPER_SENTRY_LOG(FATAL, "shipped-sentry-only");
            std::exit(0);  // the at-exit teardown flushes and closes the file
        },
        testing::ExitedWithCode(0), "");
    const std::string text = ReadFile(fs::path(dir) / "log" / "trevassel.log");
    EXPECT_EQ(LinesWith(text, "shipped-info").size(), 1u) << text;
    EXPECT_NE(text.find("log4chelper.cpp"), std::string::npos) << text;
    EXPECT_EQ(text.find("shipped-debug"), std::string::npos) << text;
    EXPECT_EQ(text.find("shipped-sentry-only"), std::string::npos) << text;
    testutil::RemoveTree(dir);
}
