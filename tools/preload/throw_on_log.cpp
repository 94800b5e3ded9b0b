// Preloaded into the agent by end-to-end tests: a log record written on the main thread whose
// text holds kThrowTrigger makes the logging call throw, so main leaves its loop through its
// exception handler while the rest of the agent runs on. Every other record is written as usual.
#include <dlfcn.h>
#include <pthread.h>

#include <stdexcept>

#include <log4cplus/logger.h>

namespace {

const char kThrowTrigger[] = "#THROW-ON-LOG#";

pthread_t g_mainThread;

// Runs on the main thread before main.
__attribute__((constructor)) void RememberMainThread() { g_mainThread = pthread_self(); }

using ForcedLog = void (*)(const log4cplus::Logger*, log4cplus::LogLevel, const log4cplus::tstring&, const char*,
                           int, const char*);

ForcedLog RealForcedLog() {
    static const ForcedLog real = reinterpret_cast<ForcedLog>(
        dlsym(RTLD_NEXT, "_ZNK9log4cplus6Logger9forcedLogEiRKNSt7__cxx1112basic_stringIcSt11char_"
                         "traitsIcESaIcEEEPKciSA_"));
    return real;
}

}  // namespace

void log4cplus::Logger::forcedLog(LogLevel ll, const log4cplus::tstring& message, const char* file, int line,
                                  const char* function) const {
    if (pthread_equal(pthread_self(), g_mainThread) && message.find(kThrowTrigger) != log4cplus::tstring::npos) {
        throw std::runtime_error("injected failure on the main thread");
    }
    if (ForcedLog real = RealForcedLog()) real(this, ll, message, file, line, function);
}
