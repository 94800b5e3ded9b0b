// The launcher's command line: any text as the system hands it over, split the way
// CommandLineToArgvW does, read by the command-line forms, and passed on in the command lines of
// the three programs the launcher starts. Those must give each program exactly the arguments the
// launcher meant, whatever the launcher itself was given: no value may split, join or add one.
#include <string>
#include <vector>

#include "fuzzsupport.h"
#include "platform/commandline.h"
#include "platform/multibyte.h"
#include "service/molvarine/launcher.h"
#include "service/molvarine/pathutil.h"

namespace {

// A program path with a double quote cannot stand in entry 0 of a command line; the launcher
// writes an empty program there instead, so nothing else can be started in its place.
std::string ProgramAsStarted(const std::string& path) { return path.find('"') == std::string::npos ? path : ""; }

std::vector<std::wstring> Wide(const std::vector<std::string>& v) {
    std::vector<std::wstring> out;
    for (const std::string& s : v) out.push_back(Utf8ToWide(s));
    return out;
}

// What a started program receives for a narrow command line (as StartProcess splits it).
std::vector<std::wstring> Received(const std::string& line) { return CommandLineToArgvW(Utf8ToWide(line)); }

// Our own argv as GetCommandLineW rebuilds it must split back into the same argv.
void CheckOwnCommandLine(const std::vector<std::wstring>& argv) {
    // A program path holding a double quote cannot be written on a Windows command line at all.
    if (argv.empty() || argv[0].find(L'"') != std::wstring::npos) return;
    const std::vector<std::wstring> back = CommandLineToArgvW(BuildCommandLine(argv));
    FUZZ_CHECK(back == argv);  // own command line round trip
    for (size_t i = 1; i < argv.size(); ++i) {
        const std::vector<std::wstring> one = CommandLineToArgvW(L"p " + QuoteArg(argv[i], i % 2 == 0));
        FUZZ_CHECK(one.size() == 2 && one[1] == argv[i]);  // QuoteArg round trip
    }
}

void CheckChildCommandLines(const std::wstring& commandLine, const std::vector<std::wstring>& argv) {
    const LaunchForms forms = ParseCommandLineForms(commandLine, argv);
    FUZZ_CHECK(forms.sourceKind >= 0 && forms.sourceKind <= 2);
    FUZZ_CHECK(forms.mode >= 0 && forms.mode <= 2);
    FUZZ_CHECK(forms.readStartInfo == (argv.size() < 2));
    const std::string src = SrcArgFor(forms.sourceKind);

    // The main program gets every launcher argument, then the source argument.
    const std::string mainPath = "/opt/vant/bin/Molvarine.exe";
    std::vector<std::string> args;
    for (size_t i = 1; i < argv.size(); ++i) args.push_back(WStringToString(argv[i], CP_ACP));
    std::vector<std::string> expected{mainPath};
    expected.insert(expected.end(), args.begin(), args.end());
    expected.push_back(src);
    FUZZ_CHECK(Received(BuildMainProgramCommandLine(mainPath, args, src)) == Wide(expected));

    // The UI program: with "modle" 2 the "--electronPath=" value becomes the program to start.
    const std::wstring dir = L"/opt/vant/";
    std::string uiProgram, appPath;
    UiProgramAndApp(dir, 2, forms.electronPath, "ui/vant.exe", "app", &uiProgram, &appPath);
    const std::string bin = "/opt/vant/bin";
    const std::string uiLine = BuildUiCommandLine(uiProgram, appPath, 56789, forms.showWindow, 4242, 2, bin, src);
    const std::string numbers = std::string("56789 ") + (forms.showWindow ? "1" : "0") + " 4242 2";
    const std::vector<std::string> uiExpected{
        ProgramAsStarted(uiProgram), appPath, numbers, "--disable-gpu", bin, "--processname", src};
    FUZZ_CHECK(Received(uiLine) == Wide(uiExpected));

    const std::vector<std::string> kestrune{mainPath, std::to_string(forms.sourceKind)};
    FUZZ_CHECK(Received(BuildKestruneCommandLine(mainPath, forms.sourceKind)) == Wide(kestrune));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzsupport::Sandbox();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input = fuzzsupport::AsString(data, size);

    // 1. The input as the whole command line (Windows hands one text over).
    const std::wstring line = Utf8ToWide(input.substr(0, input.find('\0')));
    const std::vector<std::wstring> parsed = CommandLineToArgvW(line);
    FUZZ_CHECK(!parsed.empty());
    if (!line.empty()) {
        CheckOwnCommandLine(parsed);
        CheckChildCommandLines(line, parsed);
    }

    // 2. The input as an argument vector (NUL-separated, as the kernel hands argv over), with the
    // command line rebuilt from it as GetCommandLineW does.
    std::vector<std::wstring> argv;
    size_t start = 0;
    while (start <= input.size() && argv.size() < 64) {
        size_t end = input.find('\0', start);
        if (end == std::string::npos) end = input.size();
        argv.push_back(Utf8ToWide(input.substr(start, end - start)));
        start = end + 1;
    }
    argv[0] = L"/opt/vant/Vant Orvalis/Molvarine";
    CheckOwnCommandLine(argv);
    CheckChildCommandLines(BuildCommandLine(argv), argv);
    return 0;
}
