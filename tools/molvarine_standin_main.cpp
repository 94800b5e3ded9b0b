// Stand-in for the client's main program, for the launcher's hand-over tests: it holds the main
// program's mutex, owns the "Molvarine" window class, publishes its port in the registry and
// records every message it receives.
//
//   molvarine_standin_main <record file> <port>
//
// The record file first gets "ready" once all three are in place, then one line per message:
// "message=<n> wparam=<n> lparam=<n>". WM_QUIT (0x12) ends the program.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/msgwindow.h"
#include "platform/namedmutex.h"
#include "platform/registry.h"
#include "service/molvarine/launcher.h"

namespace {

constexpr uint32_t kQuitMessage = 0x12;

bool AppendLine(const std::string& path, const std::string& line) {
    FILE* f = std::fopen(path.c_str(), "ae");
    if (f == nullptr) return false;
    bool ok = std::fputs((line + "\n").c_str(), f) >= 0;
    return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <record file> <port>\n", argv[0]);
        return 2;
    }
    const std::string record = argv[1];
    char* end = nullptr;
    errno = 0;
    unsigned long port = std::strtoul(argv[2], &end, 10);
    if (errno != 0 || end == argv[2] || *end != 0 || port > 0xFFFFFFFFul) {
        std::fprintf(stderr, "bad port: %s\n", argv[2]);
        return 2;
    }

    int error = 0;
    auto mutex = NamedMutex::Create(kMainProgramMutex, &error);
    if (!mutex || mutex->Lock(-1) != 0) {
        std::fprintf(stderr, "mutex %s: %s\n", kMainProgramMutex, std::strerror(error));
        return 1;
    }
    auto window = MessageWindow::Create(kMainWindowClass, &error);
    if (!window) {
        std::fprintf(stderr, "window class %s: %s\n", kMainWindowClass, std::strerror(error));
        return 1;
    }
    error = RegistrySetDword(kPortRegistryKey, kPortRegistryValue, static_cast<uint32_t>(port));
    if (error != 0) {
        std::fprintf(stderr, "registry %s\\%s: %s\n", kPortRegistryKey, kPortRegistryValue, std::strerror(error));
        return 1;
    }
    if (!AppendLine(record, "ready")) {
        std::fprintf(stderr, "cannot write %s: %s\n", record.c_str(), std::strerror(errno));
        return 1;
    }
    for (;;) {
        WindowMessage message;
        if (!window->GetMessage(&message, -1)) continue;
        if (message.message == kQuitMessage) break;
        AppendLine(record, "message=" + std::to_string(message.message) + " wparam=" + std::to_string(message.wParam) +
                               " lparam=" + std::to_string(message.lParam));
    }
    mutex->Unlock();
    return 0;
}
