/*
 * Turns one launcher command line into started child programs. RunLauncher opens the log, parses
 * the command line into LaunchForms, copies the result into the process globals and looks for a
 * free UDP port. If the main program's mutex exists, it posts a hand-over message to that
 * program's window and starts just the UI, with the port from the registry; otherwise it starts
 * Kestrune (unless the mode is 1), the UI and the main program, in that order. The thread routines
 * ignore their argument and read the globals, which must therefore be set first. Child command
 * lines are built as quoted text and split again in StartProcess.
 */
#include "service/molvarine/launcher.h"

#include <iostream>
#include <system_error>
#include <thread>

#include "platform/commandline.h"
#include "platform/msgwindow.h"
#include "platform/namedmutex.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/winsock.h"
#include "service/molvarine/logger/log_impl.h"
#include "service/molvarine/logstream.h"
#include "service/molvarine/pathutil.h"
#include "service/molvarine/settings.h"

// The defaults equal those of LaunchForms. RunLauncher overwrites them after parsing, and g_port
// then takes the result of FindFreePort or, on a hand-over, the registry value.
int32_t g_sourceKind = 2;
bool g_showWindow = true;
int32_t g_mode = 0;
int32_t g_port = 56789;
std::wstring g_electronPath;
std::wstring g_commandLine;
int g_argc = 0;
std::vector<std::wstring> g_argv;

const char kMainProgramMutex[] = "Molvarine_C01B73DA-D806-498A-BF18-8C0B019F7158";
const char kMainWindowClass[] = "Molvarine";
const char kPortRegistryKey[] = "SOFTWARE\\tbsq";
const char kPortRegistryValue[] = "TBSQPORT";
const char kProductWebDomain[] = "web.production.invalid";

namespace {

constexpr int kLastPort = 65535;

void LogInfo(const std::string& text) { LogLine<char>(GetLogSink(), kLogLineInfo) << text << std::endl; }
void LogError(const std::string& text) { LogLine<char>(GetLogSink(), kLogLineError) << text << std::endl; }

std::string Ansi(const std::wstring& text) { return WStringToString(text, CP_ACP); }

// Plain case-sensitive substring test, so "--mode=1" is also found in "--mode=12".
bool Contains(const std::string& text, const char* word) { return text.find(word) != std::string::npos; }

// Runs one thread routine on its own thread and waits for it, as the launcher does for each
// child; a thread that cannot be made runs nothing.
void RunOnThreadAndWait(unsigned (*routine)(void*)) {
    try {
        // The routine gets a null argument and its result is dropped. Joining at once keeps the
        // start order of the children fixed and keeps the routine from overlapping with CloseLog.
        std::thread worker([routine] { routine(nullptr); });
        worker.join();
    } catch (const std::system_error& e) {
        std::cout << "thread error " << e.code().value();
    }
}

// Every road ends here: the file gets its closing banner and nothing stays buffered.
void CloseLog() {
    // Flush comes first because ReleaseLogger may delete the logger and reset g_logSingleton to
    // null.
    if (g_logSingleton != nullptr) g_logSingleton->flush();
    ReleaseLogger();
}

// The launcher runs on without a log file; the user learns once why there is none: the file as
// the logger resolved it (else `file`), and the reason its file object gave (else `error`).
void ReportLogNotOpened(const std::string& file, int error) {
    const Log_IO_FILE* io = g_logSingleton != nullptr ? g_logSingleton->io() : nullptr;
    const std::string reason =
        io != nullptr && !io->open_error().empty() ? io->open_error() : std::generic_category().message(error);
    std::cerr << "log file " << (g_logSingleton != nullptr ? g_logSingleton->cfg().m_file : file)
              << " not opened: " << reason << "; running without a log file" << std::endl;
}

}  // namespace

std::wstring ArgumentText(const std::wstring& commandLine) {
    size_t i = 0;
    // A quoted program path ends at the next quote, an unquoted one at the first white space. The
    // separator stays in the result: "C:\a b\x.exe" hide, with the path in quotes, gives " hide".
    // A quote that is never closed swallows the whole line, leaving no argument text.
    if (!commandLine.empty() && commandLine[0] == L'"') {
        size_t close = commandLine.find(L'"', 1);
        i = close == std::wstring::npos ? commandLine.size() : close + 1;
    } else {
        while (i < commandLine.size() && commandLine[i] != L' ' && commandLine[i] != L'\t' && commandLine[i] != L'\n' &&
               commandLine[i] != L'\v' && commandLine[i] != L'\f' && commandLine[i] != L'\r') {
            ++i;
        }
    }
    return commandLine.substr(i);
}

LaunchForms ParseCommandLineForms(const std::wstring& commandLine, const std::vector<std::wstring>& argv) {
    LaunchForms forms;
    const std::string text = Ansi(ArgumentText(commandLine));
    const int argc = static_cast<int>(argv.size());
    // Entry 0 is the program path, so this is the second real argument; it stays empty with fewer
    // than three entries.
    const std::string arg2 = argc > 2 ? Ansi(argv[2]) : std::string();

    // This form switches off the three tests on the argument count further down that ask for !wmb,
    // so its source kind 0 and hidden window survive them.
    const bool wmb = Contains(text, "--pp=wmb");
    if (wmb) {
        forms.sourceKind = 0;
        forms.showWindow = false;
        // An argument that comes before "--electronPath=" sets mode 1, and the loop stops at the
        // path. With "--pp=wmb --electronPath=C:\e" entry 1 sets mode 1 and entry 2 gives the
        // path; in the opposite order the mode stays 0.
        for (int i = 1; i < argc; ++i) {
            if (argv[i].find(L"--electronPath=") != std::wstring::npos) {
                // The value starts behind the first "=", so further "=" signs in the path are
                // kept.
                std::wstring value = argv[i].substr(argv[i].find(L'=') + 1);
                TrimRightW(value);
                TrimLeftW(value);
                forms.electronPath = value;
                break;
            }
            forms.mode = 1;
        }
        // An explicit mode overrides what the loop chose. When both words occur, mode 2 wins
        // because it is tested last.
        if (Contains(text, "--mode=1")) forms.mode = 1;
        if (Contains(text, "--mode=2")) forms.mode = 2;
    }
    // Two real arguments: with the web domain in the second one the mode stays 0 and the window is
    // hidden. Otherwise the mode becomes 1, and the window shows only if that argument is exactly
    // "show".
    if (argc == 3 && !wmb) {
        forms.sourceKind = 2;
        forms.showWindow = false;
        if (!Contains(arg2, kProductWebDomain)) {
            forms.mode = 1;
            forms.showWindow = arg2 == "show";
        }
    }
    // The mode is left at 0 here and in the four-entry form below. Without "--pp=wmb", two or five
    // entries match no form and keep the LaunchForms defaults: kind 2, window shown, mode 0.
    if (argc >= 6 && !wmb) {
        forms.sourceKind = 2;
        forms.showWindow = arg2 == "show";
    }
    if (argc == 4 && !wmb) {
        forms.sourceKind = 2;
        forms.showWindow = arg2 == "show";
    }
    if (argc < 2) {
        forms.readStartInfo = true;
        forms.sourceKind = 1;
        forms.showWindow = true;
    }
    return forms;
}

int32_t FindFreePort(int firstPort) {
    int fd = -1;
    // A failed open leaves nothing to close, so 0 can be returned directly.
    if (UdpSocketOpen(&fd) != 0) return 0;
    int port = firstPort < 0 ? 0 : firstPort;
    while (port <= kLastPort) {
        // A bind refused with EADDRINUSE leaves the socket unbound, so the same socket tries the
        // next port. If 56789 is taken on loopback and 56790 is free on both tests, the result is
        // 56790.
        int rc = UdpSocketBind(fd, true, port);
        if (rc == EADDRINUSE) {
            ++port;
            continue;
        }
        // Free on the loopback address (or refused for another reason): it must also be free
        // on every address, tried with a fresh socket.
        UdpSocketClose(fd);
        // The first socket had to be closed before this, since its own loopback binding would
        // conflict with the test on every address. If that test fails, the new socket stays open
        // and serves the next round of the loop.
        if (UdpSocketOpen(&fd) != 0) return 0;
        if (UdpSocketBind(fd, false, port) == 0) {
            UdpSocketClose(fd);
            return port;
        }
        ++port;
    }
    UdpSocketClose(fd);
    return 0;
}

std::string SrcArgFor(int32_t sourceKind) { return sourceKind == 0 ? "--src=wmb" : "--src=tbsq"; }

std::string GetSrcArg() { return SrcArgFor(g_sourceKind); }

// Source kind 2 gives the quoted program path followed by " 2".
std::string BuildKestruneCommandLine(const std::string& programPath, int32_t sourceKind) {
    return QuoteProgramPath(programPath) + " " + std::to_string(sourceKind);
}

std::string BuildUiCommandLine(const std::string& uiProgram, const std::string& appPath, int32_t port, bool show,
                               int pid, int32_t modle, const std::string& binFolder, const std::string& srcArg) {
    // These four values travel as one argument: port 56789, window shown, process 4242 and modle 0
    // become "56789 1 4242 0". The receiver has to split it at the spaces, so their order is part
    // of the interface.
    std::string numbers = std::to_string(port) + " " + (show ? "1" : "0") + " " + std::to_string(pid) + " " +
                          std::to_string(modle);
    return QuoteProgramPath(uiProgram) + " " + QuoteArg(appPath, true) + " " + QuoteArg(numbers, true) + " " +
           QuoteArg(std::string("--disable-gpu"), true) + "  " + QuoteArg(binFolder, true) + " " +
           QuoteArg(std::string("--processname")) + " " + QuoteArg(srcArg);
}

std::string BuildMainProgramCommandLine(const std::string& programPath, const std::vector<std::string>& args,
                                        const std::string& srcArg) {
    // The caller's arguments keep their order and the source argument comes last. Doubled spaces
    // between arguments do no harm, because the split in StartProcess treats a run of them as one
    // separator.
    std::string line = QuoteProgramPath(programPath) + " ";
    for (const std::string& arg : args) line += " " + QuoteArg(arg, true);
    return line + " " + QuoteArg(srcArg);
}

bool UiProgramAndApp(const std::wstring& dir, int32_t modle, const std::wstring& electronPath,
                     const std::string& electronBinPath, const std::string& uiResourcePath, std::string* uiProgram,
                     std::string* appPath) {
    // The separator follows the style of `dir`, which must already end with its own: "/opt/x/" and
    // "electron" give "/opt/x/bin/electron".
    const char* separator = (!dir.empty() && dir[0] == L'/') ? "/" : "\\";
    *uiProgram = Ansi(dir) + "bin" + separator + electronBinPath;
    *appPath = uiResourcePath;
    // Both outputs already hold the bin folder defaults here, so they are set on either return.
    // The override needs modle 2 and a path together.
    if (modle != 2 || electronPath.empty()) return false;
    *uiProgram = Ansi(electronPath);
    *appPath = Ansi(ResolvePath(dir, L"./bin/ui/resources/app"));
    return true;
}

int StartProcess(const std::string& commandLine, uint16_t showCommand) {
    std::vector<std::string> argv;
    // Splitting undoes the quoting of the Build functions, so a value with spaces comes out as one
    // entry again. The text goes to wide and back because the splitter works on wide text.
    for (const std::wstring& arg : CommandLineToArgvW(StringToWString(commandLine, CP_ACP))) argv.push_back(Ansi(arg));
    int pid = 0;
    int rc = SpawnProcess(argv, showCommand, &pid);
    if (rc != 0) {
        // Standard output gets the bare error number, the log the full reason. The thread routines
        // and StartKestrune drop the returned 0, so one child that cannot start does not hold back
        // the next.
        std::cout << rc << '\n';
        LogError("cannot start " + (argv.empty() ? std::string() : argv[0]) + ": " +
                 std::generic_category().message(rc) + "; command line: " + commandLine);
        return 0;
    }
    return pid;
}

void StartKestrune() {
    std::string program = Ansi(ResolvePath(GetModuleDir(), L"./bin/Kestrune.exe"));
    std::string line = BuildKestruneCommandLine(program, g_sourceKind);
    LogInfo("start cmd:" + line);
    StartProcess(line, SW_SHOWNORMAL);
}

unsigned StartUiThread(void*) {
    // No search happens between these two lines: RunLauncher settled g_port before this thread
    // started.
    LogInfo("get port begin");
    LogInfo("get port end");
    const std::wstring dir = GetModuleDir();
    std::string electronBinPath = GetElectronBinPath();
    std::string uiResourcePath = GetUiResourcePath();
    std::string binFolder = Ansi(ResolvePath(dir, L"./bin"));
    std::string uiProgram;
    std::string appPath;
    const int32_t modle = GetUploadConfigInt("modle");
    const bool fromElectronPath =
        UiProgramAndApp(dir, modle, g_electronPath, electronBinPath, uiResourcePath, &uiProgram, &appPath);
    // This is logged but does not stop the start: without a configured name the program path is
    // just the bin folder, and StartProcess reports what comes of it.
    if (electronBinPath.empty() && !fromElectronPath) {
        LogError("no ElectronBinPath in bin/Molvarine.json: the ui program is the bin folder");
    }
    std::string srcArg = GetSrcArg();
    std::string line = BuildUiCommandLine(uiProgram, appPath, g_port, g_showWindow, CurrentProcessId(), modle, binFolder,
                                          srcArg);
    LogInfo("send ui:" + line);
    StartProcess(line, SW_SHOWNORMAL);
    return 0;
}

unsigned StartMainProgramThread(void*) {
    std::string program = Ansi(ResolvePath(GetModuleDir(), L"./bin/Molvarine.exe"));
    std::vector<std::string> args;
    // Begins at 1 to leave out the launcher's own path; the other arguments are passed on as they
    // came.
    for (int i = 1; i < g_argc; ++i) args.push_back(Ansi(g_argv[static_cast<size_t>(i)]));
    StartProcess(BuildMainProgramCommandLine(program, args, GetSrcArg()), SW_HIDE);
    return 0;
}

int RunLauncher() {
    // A closed standard output costs the console lines, never the launch.
    IgnoreBrokenPipeSignal();
    Log_Config config("log/Vant_Orvalis.log", "Quembar Logging File!");
    // 15 is 1+2+4+8, so lines up to "INF" pass and the verbose and debug levels are dropped. The
    // settings file can still override both values.
    config.m_level = 15;
    config.m_console_level = 15;
    Log_Config opened(config);
    // OpenLoggerWithConfig works on its own copy, so opened.m_file keeps the name as given here;
    // it serves as the fallback name in the message.
    if (int rc = OpenLoggerWithConfig(&opened); rc != 0) ReportLogNotOpened(opened.m_file, rc);
    GetLogSink().wide = OnLogLineW;
    GetLogSink().narrow = OnLogLineA;
    LogLine<wchar_t>(GetLogSink(), kLogLineInfo) << L"Vant_Orvalis::Run!" << std::endl;

    // No console window exists here, so there is no console icon to set.

    g_commandLine = GetCommandLineW();
    g_argv = CommandLineToArgvW(g_commandLine);
    g_argc = static_cast<int>(g_argv.size());
    LogLine<wchar_t>(GetLogSink(), kLogLineInfo) << L"wmb cmdline:" << g_commandLine << std::endl;

    LaunchForms forms = ParseCommandLineForms(g_commandLine, g_argv);
    if (forms.readStartInfo) ReadStartInfo();
    g_sourceKind = forms.sourceKind;
    g_showWindow = forms.showWindow;
    g_mode = forms.mode;
    g_electronPath = forms.electronPath;

    // The search runs even when a hand-over follows, where its result is replaced. A result of 0
    // is passed to the UI like any other port.
    g_port = FindFreePort();

    int error = 0;
    // The mutex is opened, not created, so its mere existence tells that a main program is there.
    bool running = NamedMutex::Open(kMainProgramMutex, &error) != nullptr;
    if (running) {
        std::string window = FindWindowByClass(kMainWindowClass);
        if (window.empty()) {
            // Still starting or already closing: nothing to hand over to.
            LogLine<char>(GetLogSink(), kLogLineWarning)
                << "main program running but its window was not found; nothing started" << std::endl;
            CloseLog();
            return 0;
        }
        WindowMessage message;
        message.message = kHandOverMessage;
        // The message is posted before the UI starts, and the running program is not waited for.
        PostWindowMessage(window, message);
        uint32_t port = 0;
        // A missing value, or one that is not a 4-byte number, hands port 0 to the UI.
        if (RegistryQueryDword(kPortRegistryKey, kPortRegistryValue, &port) != 0) port = 0;
        g_port = static_cast<int32_t>(port);
        RunOnThreadAndWait(StartUiThread);
        CloseLog();
        return 0;
    }

    // The word counts anywhere behind the program path, even inside a longer argument, and
    // overrides the mode that the forms chose. Modes 0 and 2 go on to start Kestrune.
    if (Contains(Ansi(ArgumentText(g_commandLine)), "hide")) {
        g_mode = 1;
    } else if (g_mode != 1) {
        StartKestrune();
    }
    LogInfo("start ui");
    LogInfo(std::string("is show window") + (g_showWindow ? "1" : "0"));
    // Waiting covers the starting of the child, not its run: StartProcess returns as soon as the
    // process exists.
    RunOnThreadAndWait(StartUiThread);
    LogInfo("start pendro");
    RunOnThreadAndWait(StartMainProgramThread);
    CloseLog();
    return 0;
}
