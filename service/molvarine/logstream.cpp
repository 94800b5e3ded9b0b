/*
 * Supplies the two callbacks that a finished log line can reach through the sink: each picks the
 * logger call for its level, then echoes the text whatever the level. The sink starts with both
 * pointers null, so lines go nowhere until the program assigns them.
 */
#include "service/molvarine/logstream.h"

#include <iostream>

#include "platform/multibyte.h"
#include "service/molvarine/logger/log_impl.h"

LogSink& GetLogSink() {
    static LogSink sink;
    return sink;
}

void OnLogLineW(int level, std::wstring text) {
    Log_Impl* logger = g_logSingleton;
    if (logger != nullptr) {
        switch (level) {
            // The text goes in as an argument, never as the format, so a percent sign in it is
            // logged as it stands.
            case 2: log_error_w(logger, L"%ls", text.c_str()); logger->flush(); break;
            case 4: log_warn_w(logger, L"%ls", text.c_str()); logger->flush(); break;
            case 8: log_info_w(logger, L"%ls", text.c_str()); logger->flush(); break;
            case 16: log_verbose_w(logger, L"%ls", text.c_str()); break;
            case 32: log_debug_w(logger, L"%ls", text.c_str()); break;
            default: break;
        }
    }
    std::cout << WideToUtf8(text);
}

void OnLogLineA(int level, std::string text) {
    Log_Impl* logger = g_logSingleton;
    if (logger != nullptr) {
        switch (level) {
            case 2: log_error(logger, "%s", text.c_str()); logger->flush(); break;
            case 4: log_warn(logger, "%s", text.c_str()); logger->flush(); break;
            case 8: log_info(logger, "%s", text.c_str()); logger->flush(); break;
            case 16: log_verbose(logger, "%s", text.c_str()); break;
            case 32: log_debug(logger, "%s", text.c_str()); break;
            default: break;
        }
    }
    // No line end is added to the echo.
    std::cout << text;
}
