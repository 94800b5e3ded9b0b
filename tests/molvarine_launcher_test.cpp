// The launcher's command-line forms and the command lines of its three child programs.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/commandline.h"
#include "platform/multibyte.h"
#include "service/molvarine/launcher.h"

namespace {

// One row of the table below. FormsOf turns argv into the parser's two inputs, and the fields
// after argv are the values expected in the LaunchForms that comes back. The name is appended to
// failure messages, which tells the rows of one loop apart.
struct FormsCase {
    const char* name;
    std::vector<std::wstring> argv;  // entry 0 is the program path
    int32_t sourceKind;
    bool show;
    int32_t mode;
    const wchar_t* electronPath;
    bool readStartInfo;
};

// Shared with the client's main program, which creates the mutex and the window and writes the
// port: a change on one side alone breaks the hand-over without an error.
TEST(HandOver, ConstantsSharedWithTheMainProgram) {
    EXPECT_STREQ(kMainProgramMutex, "Molvarine_C01B73DA-D806-498A-BF18-8C0B019F7158");
    EXPECT_STREQ(kMainWindowClass, "Molvarine");
    EXPECT_EQ(kHandOverMessage, 0x13A3u);
    EXPECT_STREQ(kPortRegistryKey, "SOFTWARE\\tbsq");
    EXPECT_STREQ(kPortRegistryValue, "TBSQPORT");
    EXPECT_EQ(kFirstFreePort, 56789);
}

// The parser takes the joined line and the split arguments together, so the line is built from
// argv to keep the two in agreement. The program path test skips this helper because one of its
// paths brings its own quotes.
LaunchForms FormsOf(const std::vector<std::wstring>& argv) {
    return ParseCommandLineForms(BuildCommandLine(argv), argv);
}

TEST(CommandLineForms, DecideSourceShowAndMode) {
    const std::wstring p = L"/opt/app/Molvarine";
    const std::wstring domain = Utf8ToWide(kProductWebDomain);
    // sourceKind is 1 without arguments, 0 with "--pp=wmb" and 2 otherwise. The word "show" is
    // matched with its case, so "SHOW" hides the window. In the row "wmb, both modes" nothing
    // stands before "--electronPath=", so mode starts at 0, and the later "--mode=2" wins over
    // "--mode=1". The last row has "show" as argument 2 and still expects false, because the wmb
    // form does not go by the argument count.
    const FormsCase cases[] = {
        {"no argument", {p}, 1, true, 0, L"", true},
        {"one argument", {p, L"x"}, 2, true, 0, L"", false},
        {"four arguments", {p, L"a", L"b", L"c", L"d"}, 2, true, 0, L"", false},
        // Two arguments: argument 2 decides; without the product domain the pre-start is off.
        {"two, show", {p, L"x", L"show"}, 2, true, 1, L"", false},
        {"two, SHOW", {p, L"x", L"SHOW"}, 2, false, 1, L"", false},
        {"two, domain", {p, L"x", L"https://" + domain + L"/room"}, 2, false, 0, L"", false},
        {"three, show", {p, L"a", L"show", L"c"}, 2, true, 0, L"", false},
        {"three, hide", {p, L"a", L"hide", L"c"}, 2, false, 0, L"", false},
        {"five, show", {p, L"a", L"show", L"c", L"d", L"e"}, 2, true, 0, L"", false},
        // "--pp=wmb": every argument before the first "--electronPath=" sets mode 1.
        {"wmb alone", {p, L"--pp=wmb"}, 0, false, 1, L"", false},
        {"wmb, electron first", {p, L"--electronPath=  /opt/ui/run \t", L"--pp=wmb"}, 0, false, 0, L"/opt/ui/run", false},
        {"wmb, electron second", {p, L"--pp=wmb", L"--electronPath=/x"}, 0, false, 1, L"/x", false},
        {"wmb, both modes", {p, L"--electronPath=/x", L"--pp=wmb", L"--mode=1", L"--mode=2"}, 0, false, 2, L"/x", false},
        {"wmb, mode 1", {p, L"--electronPath=/x", L"--pp=wmb --mode=1"}, 0, false, 1, L"/x", false},
        {"wmb with two args skips row 2", {p, L"--pp=wmb", L"show"}, 0, false, 1, L"", false},
    };
    for (const FormsCase& c : cases) {
        LaunchForms f = FormsOf(c.argv);
        EXPECT_EQ(f.sourceKind, c.sourceKind) << c.name;
        EXPECT_EQ(f.showWindow, c.show) << c.name;
        EXPECT_EQ(f.mode, c.mode) << c.name;
        // Both sides become UTF-8 so that a mismatch prints as readable text. The row with blanks
        // and a tab around /opt/ui/run expects them trimmed.
        EXPECT_EQ(WideToUtf8(f.electronPath), WideToUtf8(c.electronPath)) << c.name;
        EXPECT_EQ(f.readStartInfo, c.readStartInfo) << c.name;
    }
}

TEST(CommandLineForms, ProgramPathNeverCountsAsAnArgument) {
    // An install folder named like a switch must not change anything.
    for (const wchar_t* path : {L"/opt/--pp=wmb/Molvarine", L"\"/opt/x --pp=wmb --mode=2/Molvarine\""}) {
        std::wstring line = path;
        // argv comes from splitting the raw line, so the quotes around the second path keep its
        // blank from making a second argument. Matching switches inside the path would give kind 0
        // instead of 1.
        std::vector<std::wstring> argv = CommandLineToArgvW(line);
        LaunchForms f = ParseCommandLineForms(line, argv);
        EXPECT_EQ(f.sourceKind, 1) << WideToUtf8(line);
        EXPECT_EQ(f.mode, 0) << WideToUtf8(line);
    }
    // The result starts right after the path and keeps the separator. A quoted path ends at its
    // closing quote, so the blank in "hide me" does not end it; an unquoted one ends at the first
    // blank or tab.
    EXPECT_EQ(ArgumentText(L"\"/opt/hide me/Molvarine\" a"), L" a");
    EXPECT_EQ(ArgumentText(L"/opt/hide/Molvarine\thide"), L"\thide");
    EXPECT_EQ(ArgumentText(L"/opt/hide/Molvarine"), L"");
}

TEST(SrcArg, NamesTheCaller) {
    EXPECT_EQ(SrcArgFor(0), "--src=wmb");
    EXPECT_EQ(SrcArgFor(1), "--src=tbsq");
    EXPECT_EQ(SrcArgFor(2), "--src=tbsq");
}

TEST(ChildCommandLines, OrdinaryValuesKeepTheirFormat) {
    EXPECT_EQ(BuildKestruneCommandLine("C:\\app\\bin/Kestrune.exe", 1), "\"C:\\app\\bin/Kestrune.exe\" 1");
    // The four numbers travel as one quoted argument, with true written as 1. The two spaces after
    // "--disable-gpu" are part of the expected text.
    EXPECT_EQ(BuildUiCommandLine("C:\\app\\bin\\ui.exe", "res/app", 56791, true, 4242, 2, "C:\\app\\bin", "--src=tbsq"),
              "\"C:\\app\\bin\\ui.exe\" \"res/app\" \"56791 1 4242 2\" \"--disable-gpu\"  \"C:\\app\\bin\" "
              "--processname --src=tbsq");
    // An empty application still yields a pair of quotes. Without it the later arguments would
    // move up one position.
    EXPECT_EQ(BuildUiCommandLine("/a/bin/ui", "", 0, false, 7, 0, "/a/bin", "--src=wmb"),
              "\"/a/bin/ui\" \"\" \"0 0 7 0\" \"--disable-gpu\"  \"/a/bin\" --processname --src=wmb");
    // Three launcher arguments: the path, two spaces, each argument quoted, the source.
    EXPECT_EQ(BuildMainProgramCommandLine("/a/bin/Molvarine.exe", {"x", "y z", "w"}, "--src=tbsq"),
              "\"/a/bin/Molvarine.exe\"  \"x\" \"y z\" \"w\" --src=tbsq");
    EXPECT_EQ(BuildMainProgramCommandLine("/a/bin/Molvarine.exe", {}, "--src=tbsq"), "\"/a/bin/Molvarine.exe\"  --src=tbsq");
}

TEST(ChildCommandLines, NoValueCanSplitOrAddArguments) {
    // Values that break naive quoting: an embedded quote that would close the argument, trailing
    // backslashes that would escape the closing quote, a backslash before a quote, and an empty
    // string that would vanish.
    const std::vector<std::string> forwarded = {"a\" \"--inject", "C:\\dir\\", "\\\"", "", "x\\\\"};
    std::string line = BuildMainProgramCommandLine("/a b/bin/Molvarine.exe", forwarded, "--src=tbsq");
    std::vector<std::wstring> argv = CommandLineToArgvW(Utf8ToWide(line));
    // Five forwarded values plus the program path and the source make seven entries. This must
    // stop the test on a mismatch, since the loop below indexes argv by position.
    ASSERT_EQ(argv.size(), forwarded.size() + 2) << line;
    EXPECT_EQ(WideToUtf8(argv[0]), "/a b/bin/Molvarine.exe");
    for (size_t i = 0; i < forwarded.size(); ++i) EXPECT_EQ(WideToUtf8(argv[i + 1]), forwarded[i]) << line;
    EXPECT_EQ(WideToUtf8(argv.back()), "--src=tbsq");

    // The same round trip for the UI line: two values end in a backslash and one carries quotes
    // around a switch of its own.
    line = BuildUiCommandLine("C:\\ui\\", "app\" --x \"", 1, true, 2, 3, "C:\\bin\\", "--src=wmb");
    argv = CommandLineToArgvW(Utf8ToWide(line));
    std::vector<std::string> expected = {"C:\\ui\\", "app\" --x \"", "1 1 2 3", "--disable-gpu", "C:\\bin\\",
                                         "--processname", "--src=wmb"};
    ASSERT_EQ(argv.size(), expected.size()) << line;
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(WideToUtf8(argv[i]), expected[i]) << line;

    // A program path with a quote cannot be written; it must not start something else.
    line = BuildKestruneCommandLine("/x\" \"/bin/sh", 2);
    argv = CommandLineToArgvW(Utf8ToWide(line));
    ASSERT_EQ(argv.size(), 2u) << line;
    EXPECT_EQ(WideToUtf8(argv[0]), "");
    EXPECT_EQ(WideToUtf8(argv[1]), "2");
}

TEST(UiProgramAndApp, FollowsSettingsAndElectronPath) {
    // Both outputs are reused from call to call, so a value left over from the previous call shows
    // up as a failure, as with the empty application expected after "res/app".
    std::string ui, app;
    UiProgramAndApp(L"/opt/app/", 0, L"/ignored", "Vantui.exe", "res/app", &ui, &app);
    EXPECT_EQ(ui, "/opt/app/bin/Vantui.exe");
    EXPECT_EQ(app, "res/app");
    // The joined path follows the separator style of the folder: backslashes here, forward slashes
    // above.
    UiProgramAndApp(L"C:\\app\\", 1, L"", "ui\\Vantui.exe", "", &ui, &app);
    EXPECT_EQ(ui, "C:\\app\\bin\\ui\\Vantui.exe");
    EXPECT_EQ(app, "");
    // "modle" 2 with an "--electronPath=" value: that program, and the bundled application.
    UiProgramAndApp(L"/opt/app/", 2, L"/opt/electron/run", "Vantui.exe", "res/app", &ui, &app);
    EXPECT_EQ(ui, "/opt/electron/run");
    // The configured "res/app" is not used here; the application path is built from the program
    // folder.
    EXPECT_EQ(app, "/opt/app/bin/ui/resources/app");
    // The same value 2 with an empty electron path falls back to the configured program and
    // application.
    UiProgramAndApp(L"C:\\app\\", 2, L"", "Vantui.exe", "res/app", &ui, &app);
    EXPECT_EQ(ui, "C:\\app\\bin\\Vantui.exe");
    EXPECT_EQ(app, "res/app");
}

}  // namespace
