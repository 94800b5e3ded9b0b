// The runtime's invalid-parameter and pure-call reports: the hook in force gets them on the
// reporting thread, which may hold any lock, so the way out without one is write and raise.
#include "platform/crashpath/crtreport.h"

#include <atomic>
#include <csignal>
#include <unistd.h>

#include "platform/crashpath/crashsupport.h"

namespace {

std::atomic<InvalidParameterHandler> g_invalidParameterHandler{nullptr};
std::atomic<PureCallHandler> g_pureCallHandler{nullptr};

// The runtime's own end: abnormal, and past every handler a program installed.
[[noreturn]] void AbortWithoutHandlers(const char* text, size_t size) {
    ssize_t ignored = write(STDERR_FILENO, text, size);
    (void)ignored;
    RestoreDefaultSignal(SIGABRT);
    raise(SIGABRT);
    _exit(128 + SIGABRT);
}

}  // namespace

InvalidParameterHandler SetInvalidParameterHandler(InvalidParameterHandler handler) {
    return g_invalidParameterHandler.exchange(handler);
}

PureCallHandler SetPurecallHandler(PureCallHandler handler) { return g_pureCallHandler.exchange(handler); }

void InvalidParameter(const wchar_t* expression, const wchar_t* function, const wchar_t* file, unsigned int line) {
    InvalidParameterHandler handler = g_invalidParameterHandler.load();
    if (handler != nullptr) {
        handler(expression, function, file, line, 0);
        return;
    }
    static const char kText[] = "invalid parameter\n";
    AbortWithoutHandlers(kText, sizeof(kText) - 1);
}

void InvalidParameterNoInfo() { InvalidParameter(nullptr, nullptr, nullptr, 0); }

// Replaces the C++ runtime's own: the handler in force gets the call first; when it returns,
// the process ends as the runtime would end it.
extern "C" void __cxa_pure_virtual() {
    PureCallHandler handler = g_pureCallHandler.load();
    if (handler != nullptr) handler();
    static const char kText[] = "pure virtual method called\n";
    AbortWithoutHandlers(kText, sizeof(kText) - 1);
}
