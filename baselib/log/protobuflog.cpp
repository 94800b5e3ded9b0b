/*
 * Routes protobuf's own log lines into the agent's file log: the installed handler joins severity,
 * source position and text into one string and passes it to the facade's warn, so the original
 * severity survives only inside the text.
 */
#include "baselib/log/protobuflog.h"

#include <string>

#include <google/protobuf/stubs/logging.h>

#include "baselib/log/log4chelper.h"

namespace {

const char* LevelName(google::protobuf::LogLevel level) {
    switch (level) {
        case google::protobuf::LOGLEVEL_INFO: return "INFO";
        case google::protobuf::LOGLEVEL_WARNING: return "WARNING";
        case google::protobuf::LOGLEVEL_ERROR: return "ERROR";
        case google::protobuf::LOGLEVEL_FATAL: return "FATAL";
    }
    return "?";
}

// Any thread: protobuf calls it where the message is parsed or written.
void WriteProtobufLine(google::protobuf::LogLevel level, const char* filename, int line, const std::string& message) {
    // A null filename becomes an empty string, because appending a null pointer to a std::string
    // is undefined.
    Log4CHelper::warn(std::string("[libprotobuf ") + LevelName(level) + " " + (filename != nullptr ? filename : "") + ":" +
                      std::to_string(line) + "] " + message);
}

}  // namespace

void SendProtobufLogToFileLog() { google::protobuf::SetLogHandler(&WriteProtobufLine); }
