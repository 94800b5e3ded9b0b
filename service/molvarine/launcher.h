// The launcher's start-up: command-line forms, free-port search, the three child programs and
// the hand-over to a main program that is already running.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Process state, written by the main thread before any worker thread starts and only read
// afterwards.
extern int32_t g_sourceKind;  // 0 "--pp=wmb", 1 no argument, 2 otherwise
extern bool g_showWindow;
extern int32_t g_mode;  // 1: no pre-start program
extern int32_t g_port;
extern std::wstring g_electronPath;
extern std::wstring g_commandLine;
extern int g_argc;
extern std::vector<std::wstring> g_argv;

// Hand-over constants shared with the client's main program.
extern const char kMainProgramMutex[];     // "Molvarine_C01B73DA-D806-498A-BF18-8C0B019F7158"
extern const char kMainWindowClass[];      // "Molvarine"
constexpr uint32_t kHandOverMessage = 0x13A3;
extern const char kPortRegistryKey[];      // "SOFTWARE\\tbsq" under the current user
extern const char kPortRegistryValue[];    // "TBSQPORT"
// The product's web domain; an argument 2 holding it keeps the pre-start program.
extern const char kProductWebDomain[];

constexpr int kFirstFreePort = 56789;
constexpr uint16_t SW_HIDE = 0;
constexpr uint16_t SW_SHOWNORMAL = 1;

// What the command-line forms decide.
struct LaunchForms {
    int32_t sourceKind = 2;
    bool showWindow = true;
    int32_t mode = 0;
    std::wstring electronPath;
    bool readStartInfo = false;  // started without arguments
};

// The text the word tests ("--pp=wmb", "--mode=", "hide") search: the command line behind the
// program path, so the install folder's name can never switch anything.
std::wstring ArgumentText(const std::wstring& commandLine);

// Applies the command-line forms, in their order, to `argv` (entry 0 the program path) and the
// command line it came from.
LaunchForms ParseCommandLineForms(const std::wstring& commandLine, const std::vector<std::wstring>& argv);

// The first port at or above `firstPort` that is free on 127.0.0.1 and on every address (UDP);
// 0 when no socket can be made or no port up to 65535 is free.
int32_t FindFreePort(int firstPort = kFirstFreePort);

// "--src=wmb" for source kind 0, else "--src=tbsq".
std::string GetSrcArg();
std::string SrcArgFor(int32_t sourceKind);

// The child command lines. The program path passes through QuoteProgramPath and every other
// value through QuoteArg (ordinary values come out as plain text or in plain double quotes), so
// no value can split or add arguments or change the program.
std::string BuildKestruneCommandLine(const std::string& programPath, int32_t sourceKind);
std::string BuildUiCommandLine(const std::string& uiProgram, const std::string& appPath, int32_t port, bool show,
                               int pid, int32_t modle, const std::string& binFolder, const std::string& srcArg);
std::string BuildMainProgramCommandLine(const std::string& programPath, const std::vector<std::string>& args,
                                        const std::string& srcArg);

// The UI program and application path for launcher folder `dir` (wide, with its separator):
// dir + "bin" + separator + ElectronBinPath and "UIResoucePath", or, with "modle" 2 and an
// "--electronPath=" value, that value and dir + "bin/ui/resources/app". True when the UI
// program is the "--electronPath=" value.
bool UiProgramAndApp(const std::wstring& dir, int32_t modle, const std::wstring& electronPath,
                     const std::string& electronBinPath, const std::string& uiResourcePath, std::string* uiProgram,
                     std::string* appPath);

void StartKestrune();
// Thread routines: the argument is ignored, the result is 0.
unsigned StartUiThread(void* unused);
unsigned StartMainProgramThread(void* unused);

// Starts the program of a narrow command line (parsed like CommandLineToArgvW) without waiting
// for it. The new process id, or 0 after printing the error number on standard output.
int StartProcess(const std::string& commandLine, uint16_t showCommand);

// The whole launcher run; returns 0 on every road.
int RunLauncher();
