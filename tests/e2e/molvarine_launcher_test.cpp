// The launcher end to end: the real Molvarine program copied into a temporary install folder
// whose child programs are recorder scripts, on its normal road and its hand-over roads.
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "molvarine_testutil.h"
#include "platform/msgwindow.h"
#include "platform/namedmutex.h"
#include "platform/process.h"
#include "service/molvarine/launcher.h"
#include "service/molvarine/logger/log_impl.h"
#include "support/smalldisk.h"

namespace {

namespace fs = std::filesystem;
using molvarine_test::PollUntil;
using molvarine_test::ReadFile;
using molvarine_test::SplitLines;
using molvarine_test::TempDir;
using molvarine_test::WriteFile;

// The launcher is copied to the top of the install folder as "Molvarine", while the main program
// it starts is bin/Molvarine.exe, here a recorder script. The two must not be confused when
// reading the expected paths.
const char kLauncherBinary[] = TRV_BINARY_DIR "/service/molvarine/Molvarine";
const char kStandInMain[] = TRV_TOOLS_DIR "/molvarine_standin_main";
constexpr int kTimeoutMs = 60000;
constexpr uint32_t kMarkerMessage = 0x7FF0;
constexpr uint32_t kQuitMessage = 0x12;

// The exit code starts at -1, so a launcher that could not be started also fails the tests' check
// for 0.
struct LauncherRun {
    int pid = 0;
    int exitCode = -1;
    std::string output;  // standard output
    std::string errors;  // standard error
};

// Each test gets its own install folder under m_root. The child programs there only leave a record
// of their arguments, so a test learns what was started from the files in rec, from the launcher's
// log and from its captured output.
class Launcher : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(m_root.path().empty());
        // The launcher can end before the programs it started. Taking over its orphans is what
        // lets WaitForNoChildren wait for those programs as well, although this process did not
        // start them itself.
        ASSERT_TRUE(AdoptOrphanedDescendants());
        // "hide" and a blank in the install folder: neither may change what the launcher does.
        m_app = m_root / "hide app";
        fs::create_directories(m_app + "/bin");
        fs::create_directories(m_root / "rec");
        fs::create_directories(m_root / "run");
        fs::create_directories(m_root / "config");
        // Points the user's runtime and config folders into the temporary root, so that a run does
        // not meet the files of the real user. The last argument 1 replaces a value that is
        // already set.
        setenv("XDG_RUNTIME_DIR", (m_root / "run").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (m_root / "config").c_str(), 1);
        fs::copy_file(kLauncherBinary, m_app + "/Molvarine");
        fs::permissions(m_app + "/Molvarine", fs::perms::owner_all);
        for (const char* child : {"Kestrune.exe", "Molvarine.exe", "Vantui.exe"}) WriteRecorder(child);
        // "modle" returns as the last of the four numbers in the ui program's third argument,
        // "UIResoucePath" is passed on as it stands, and "ElectronBinPath" is taken relative to
        // bin.
        WriteFile(m_app + "/bin/Molvarine.json",
                  R"({"UPLOAD_CONFIG":{"modle":3,"ElectronBinPath":"Vantui.exe","UIResoucePath":"res/app"}})");
    }

    // Runs before m_root is destroyed, so a recorder still at work can finish its file first. The
    // result is ignored: a time-out here does not fail the test.
    void TearDown() override { WaitForNoChildren(kTimeoutMs); }

    // A child program that records its argument vector, NUL-separated, and ends.
    void WriteRecorder(const std::string& name) {
        std::string path = m_app + "/bin/" + name;
        std::string record = m_root / ("rec/" + name);
        // printf repeats its format for each argument, so every one ends with a NUL. The record is
        // written under a .tmp name and renamed only when complete, so Recorded() cannot see half
        // a record. For a script the kernel passes the script's path, so the first entry is the
        // path that was executed and not the argv[0] the launcher chose. The record path stands in
        // single quotes and must not contain one.
        WriteFile(path, "#!/bin/sh\nprintf '%s\\0' \"$0\" \"$@\" > '" + record + ".tmp' && mv '" + record + ".tmp' '" +
                            record + "'\n");
        fs::permissions(path, fs::perms::owner_all);
    }

    // Runs the launcher with `args` and waits for its end; one that has not ended within the
    // time-out is killed. Its standard error goes to a file of its own (the shell only sets that
    // up and becomes the launcher, with the same process id).
    LauncherRun RunLauncher(const std::vector<std::string>& args) {
        LauncherRun run;
        const std::string out = m_root / "launcher.out";
        const std::string err = m_root / "launcher.err";
        // After -c and the script, "sh" becomes $0 and the error file $1. The shift drops that
        // file, so "$@" is the launcher with its arguments, each passed on unchanged, blanks and
        // quotes included.
        std::vector<std::string> argv = {"/bin/sh", "-c", "e=$1; shift; exec \"$@\" 2>\"$e\"", "sh", err,
                                         m_app + "/Molvarine"};
        argv.insert(argv.end(), args.begin(), args.end());
        EXPECT_EQ(SpawnProcessWithOutput(argv, out, &run.pid), 0);
        int rc = WaitProcessExit(run.pid, kTimeoutMs, &run.exitCode);
        EXPECT_EQ(rc, 0) << "the launcher did not end within " << kTimeoutMs << " ms";
        // Only a time-out leads to the kill. The second wait then collects the killed process,
        // which would otherwise remain a child and hold up a later WaitForNoChildren.
        if (rc == ETIMEDOUT) {
            TerminateProcessById(run.pid);
            WaitProcessExit(run.pid, kTimeoutMs, &run.exitCode);
        }
        run.output = ReadFile(out);
        run.errors = ReadFile(err);
        return run;
    }

    // Looks once and does not wait, so the callers let WaitForNoChildren return first.
    void ExpectEveryChildStarted() {
        for (const char* child : {"Kestrune.exe", "Vantui.exe", "Molvarine.exe"}) {
            EXPECT_TRUE(Recorded(child)) << child << " was not started";
        }
    }

    bool Recorded(const std::string& child) { return fs::exists(m_root / ("rec/" + child)); }

    std::vector<std::string> ArgsOf(const std::string& child) {
        std::string data = ReadFile(m_root / ("rec/" + child));
        std::vector<std::string> args;
        size_t start = 0;
        // Each argument ends at its NUL, so an empty one is kept: the bytes a, NUL, NUL give "a"
        // and "". The NUL after the last argument does not add an entry, because start then equals
        // the size.
        while (start < data.size()) {
            size_t end = data.find('\0', start);
            // A tail without a closing NUL still counts as an argument.
            if (end == std::string::npos) end = data.size();
            args.push_back(data.substr(start, end - start));
            start = end + 1;
        }
        return args;
    }

    std::string Log() { return ReadFile(m_app + "/log/Vant_Orvalis.log"); }

    // Log lines without their prefixes and without the banners; a line of another level than
    // information starts with its level name, as "[ERR] ".
    std::vector<std::string> LogTexts() {
        std::vector<std::string> texts;
        for (const std::string& line : SplitLines(Log())) {
            // The first "] " ends the prefix, so brackets in the message itself do no harm. Lines
            // that do not begin with '[', such as the banners, are left out.
            size_t end = line.find("] ");
            if (line.empty() || line[0] != '[' || end == std::string::npos) continue;
            // The first "][" stands between time and level. In "[t][ERR][Px1] text" it is at 2,
            // the level name is the three characters from 4, "][Px" must follow at 7, and the
            // result is "[ERR] text". For INF the name is dropped and only "text" remains.
            size_t level = line.find("][");
            EXPECT_EQ(line.compare(level + 5, 4, "][Px"), 0) << line;
            std::string name = line.substr(level + 2, 3);
            texts.push_back((name == "INF" ? "" : "[" + name + "] ") + line.substr(end + 2));
        }
        return texts;
    }

    int StartStandIn(uint32_t port) {
        int pid = 0;
        EXPECT_EQ(SpawnProcess({kStandInMain, m_root / "standin.rec", std::to_string(port)}, 0, &pid), 0);
        EXPECT_TRUE(PollUntil([&] { return ReadFile(m_root / "standin.rec").find("ready\n") != std::string::npos; }))
            << "the stand-in main program did not get ready";
        return pid;
    }

    void ExpectLogClosed() {
        std::vector<std::string> lines = SplitLines(Log());
        // Guards the index below: with fewer than three lines the unsigned subtraction would wrap
        // round. Being fatal only inside this helper, it ends the helper and not the test that
        // called it.
        ASSERT_GE(lines.size(), 4u);
        EXPECT_NE(lines[lines.size() - 3].find("Quembar Logging File! End-Time: "), std::string::npos) << Log();
    }

    TempDir m_root;
    std::string m_app;
};

TEST_F(Launcher, NormalRoadStartsPreStartUiAndMainProgram) {
    LauncherRun run = RunLauncher({});
    EXPECT_EQ(run.exitCode, 0);
    // The launcher's end says nothing about its children, so the records are read only once all of
    // them are gone.
    ASSERT_TRUE(WaitForNoChildren(kTimeoutMs));
    const std::string bin = m_app + "/bin";

    EXPECT_EQ(ArgsOf("Kestrune.exe"), (std::vector<std::string>{bin + "/Kestrune.exe", "1"}));
    std::vector<std::string> ui = ArgsOf("Vantui.exe");
    ASSERT_EQ(ui.size(), 7u);
    EXPECT_EQ(ui[0], bin + "/Vantui.exe");
    EXPECT_EQ(ui[1], "res/app");
    int port = 0, show = -1, pid = 0, modle = -1;
    // The third argument is one string holding four numbers: port, show flag, launcher process id
    // and "modle", for example "61234 1 4711 3".
    ASSERT_EQ(std::sscanf(ui[2].c_str(), "%d %d %d %d", &port, &show, &pid, &modle), 4) << ui[2];
    // On this road the launcher picks a port itself, so only its range can be checked.
    EXPECT_GE(port, kFirstFreePort);
    EXPECT_LE(port, 65535);
    EXPECT_EQ(show, 1);
    // Holds only because the shell in RunLauncher becomes the launcher by exec and keeps its
    // process id.
    EXPECT_EQ(pid, run.pid);
    EXPECT_EQ(modle, 3);
    EXPECT_EQ(ui[3], "--disable-gpu");
    EXPECT_EQ(ui[4], bin);
    EXPECT_EQ(ui[5], "--processname");
    EXPECT_EQ(ui[6], "--src=tbsq");
    EXPECT_EQ(ArgsOf("Molvarine.exe"), (std::vector<std::string>{bin + "/Molvarine.exe", "--src=tbsq"}));

    // The whole log in its order. The port and process id differ from run to run, so ui[2] is put
    // in as the ui program received it. The two blanks after "--disable-gpu" belong to the
    // expected text.
    const std::vector<std::string> expected = {
        "Vant_Orvalis::Run!",
        "wmb cmdline:\"" + m_app + "/Molvarine\"",
        "start cmd:\"" + bin + "/Kestrune.exe\" 1",
        "start ui",
        "is show window1",
        "get port begin",
        "get port end",
        "send ui:\"" + bin + "/Vantui.exe\" \"res/app\" \"" + ui[2] + "\" \"--disable-gpu\"  \"" + bin +
            "\" --processname --src=tbsq",
        "start pendro",
    };
    EXPECT_EQ(LogTexts(), expected);
    std::vector<std::string> lines = SplitLines(Log());
    ASSERT_GT(lines.size(), 7u);
    EXPECT_EQ(lines[1], "\tVantrel log file");
    EXPECT_EQ(lines[2], "\tSubject:\tQuembar Logging File!");
    ExpectLogClosed();
    // Each line is echoed on standard output without its prefix.
    std::string echoed;
    for (const std::string& text : expected) echoed += text + "\n";
    EXPECT_EQ(run.output, echoed);
    EXPECT_EQ(run.errors, "");
}

TEST_F(Launcher, NormalRoadForwardsEveryArgumentAsItCame) {
    // The values test the quoting. If the arguments were pasted between quotes and the line split
    // again, x" "--evil would become two arguments, and the backslash at the end of the last one
    // could swallow its closing quote.
    const std::vector<std::string> args = {"a b", "show", "x\" \"--evil", "C:\\dir\\"};
    LauncherRun run = RunLauncher(args);
    EXPECT_EQ(run.exitCode, 0);
    ASSERT_TRUE(WaitForNoChildren(kTimeoutMs));
    const std::string bin = m_app + "/bin";
    // The number is 2 here, where the run without arguments gave 1.
    EXPECT_EQ(ArgsOf("Kestrune.exe"), (std::vector<std::string>{bin + "/Kestrune.exe", "2"}));
    std::vector<std::string> main = {bin + "/Molvarine.exe"};
    main.insert(main.end(), args.begin(), args.end());
    // The launcher's own argument comes after all the forwarded ones.
    main.push_back("--src=tbsq");
    EXPECT_EQ(ArgsOf("Molvarine.exe"), main);
    std::vector<std::string> ui = ArgsOf("Vantui.exe");
    ASSERT_EQ(ui.size(), 7u);
    // Only the second and third numbers have a blank on both sides, and the third is the
    // launcher's process id, so " 1 " can only be the show flag.
    EXPECT_NE(ui[2].find(" 1 "), std::string::npos) << "argument 2 is \"show\": " << ui[2];
}

TEST_F(Launcher, HandOverPostsOneMessageAndStartsOnlyTheUi) {
    int standIn = StartStandIn(61234);
    LauncherRun run = RunLauncher({});
    EXPECT_EQ(run.exitCode, 0);
    ASSERT_TRUE(PollUntil([&] { return Recorded("Vantui.exe"); }));

    // Everything the launcher posted was queued before it ended; a marker behind it shows
    // that the stand-in has read it all.
    std::string window = FindWindowByClass(kMainWindowClass);
    ASSERT_NE(window, "");
    WindowMessage marker;
    marker.message = kMarkerMessage;
    ASSERT_EQ(PostWindowMessage(window, marker), 0);
    ASSERT_TRUE(PollUntil([&] { return ReadFile(m_root / "standin.rec").find("message=32752") != std::string::npos; }));
    // Messages are read in the order they were posted, so the exact list shows that 5027 was the
    // only one before the marker, whose 0x7FF0 appears as 32752.
    EXPECT_EQ(SplitLines(ReadFile(m_root / "standin.rec")),
              (std::vector<std::string>{"ready", "message=5027 wparam=0 lparam=0", "message=32752 wparam=0 lparam=0"}));

    WindowMessage quit;
    quit.message = kQuitMessage;
    // Sent only after the record was compared, so that the quit message cannot show up in it.
    ASSERT_EQ(PostWindowMessage(window, quit), 0);
    int code = -1;
    EXPECT_EQ(WaitProcessExit(standIn, kTimeoutMs, &code), 0);
    ASSERT_TRUE(WaitForNoChildren(kTimeoutMs));

    std::vector<std::string> ui = ArgsOf("Vantui.exe");
    ASSERT_EQ(ui.size(), 7u);
    EXPECT_EQ(ui[2], "61234 1 " + std::to_string(run.pid) + " 3");
    EXPECT_FALSE(Recorded("Kestrune.exe"));
    EXPECT_FALSE(Recorded("Molvarine.exe"));
    std::vector<std::string> texts = LogTexts();
    // Five lines instead of nine: the two opening lines, the two about the port and the ui start.
    // The lines for the pre-start program, the ui preparation and the main program are absent.
    ASSERT_EQ(texts.size(), 5u) << Log();
    EXPECT_EQ(texts[2], "get port begin");
    EXPECT_EQ(texts[4].rfind("send ui:", 0), 0u);
    ExpectLogClosed();
}

TEST_F(Launcher, MutexWithoutWindowStartsNothing) {
    int error = 0;
    // This process holds the mutex until the test ends but opens no window, so to the launcher a
    // main program seems to run that cannot be reached.
    auto held = NamedMutex::Create(kMainProgramMutex, &error);
    ASSERT_NE(held, nullptr) << error;
    LauncherRun run = RunLauncher({});
    EXPECT_EQ(run.exitCode, 0);
    ASSERT_TRUE(WaitForNoChildren(kTimeoutMs));
    EXPECT_FALSE(Recorded("Kestrune.exe"));
    EXPECT_FALSE(Recorded("Vantui.exe"));
    EXPECT_FALSE(Recorded("Molvarine.exe"));
    EXPECT_EQ(run.output.find("send ui:"), std::string::npos) << run.output;
    // The user can tell why nothing opened.
    std::vector<std::string> texts = LogTexts();
    // Only the two opening lines come before the warning, so the launcher gave up before looking
    // for a port.
    ASSERT_EQ(texts.size(), 3u) << Log();
    EXPECT_EQ(texts[2], "[WAN] main program running but its window was not found; nothing started");
    ExpectLogClosed();
}

TEST_F(Launcher, MutexOfAKilledMainProgramMeansNormalRoad) {
    int standIn = StartStandIn(61234);
    ASSERT_EQ(TerminateProcessById(standIn), 0);
    int code = 0;
    ASSERT_EQ(WaitProcessExit(standIn, kTimeoutMs, &code), 0);
    // The lock file is still there, so its mere existence must not count as a running main
    // program; the launcher has to notice that nobody holds it.
    ASSERT_TRUE(fs::exists(NamedMutexPath(kMainProgramMutex))) << "the killed holder left its lock file";

    LauncherRun run = RunLauncher({});
    EXPECT_EQ(run.exitCode, 0);
    ASSERT_TRUE(WaitForNoChildren(kTimeoutMs));
    EXPECT_TRUE(Recorded("Kestrune.exe"));
    EXPECT_TRUE(Recorded("Vantui.exe"));
    EXPECT_TRUE(Recorded("Molvarine.exe"));
    EXPECT_EQ(ReadFile(m_root / "standin.rec"), "ready\n");
}

TEST_F(Launcher, EveryStartThatFailsIsNamedInTheLog) {
    const std::string bin = m_app + "/bin";
    fs::remove(bin + "/Kestrune.exe");
    // Without any execute bit the start fails with EACCES, for root too, while the removed program
    // above gives ENOENT. The test thus covers two different errors.
    fs::permissions(bin + "/Vantui.exe", fs::perms::owner_read | fs::perms::owner_write);
    LauncherRun run = RunLauncher({});
    EXPECT_EQ(run.exitCode, 0);
    ASSERT_TRUE(WaitForNoChildren(kTimeoutMs));
    EXPECT_TRUE(Recorded("Molvarine.exe"));

    std::vector<std::string> texts = LogTexts();
    // The nine lines of the normal road plus one error line for each of the two failed starts.
    ASSERT_EQ(texts.size(), 11u) << Log();
    const std::string kestrune = "\"" + bin + "/Kestrune.exe\" 1";
    EXPECT_EQ(texts[2], "start cmd:" + kestrune);
    EXPECT_EQ(texts[3], "[ERR] cannot start " + bin + "/Kestrune.exe: No such file or directory; command line: " + kestrune);
    ASSERT_EQ(texts[8].rfind("send ui:", 0), 0u) << texts[8];
    // Skips the eight characters of "send ui:". What remains is the command line, which the error
    // line must repeat exactly.
    const std::string ui = texts[8].substr(8);
    EXPECT_EQ(texts[9], "[ERR] cannot start " + bin + "/Vantui.exe: Permission denied; command line: " + ui);
    EXPECT_EQ(texts[10], "start pendro");

    // On standard output each error number keeps a line of its own.
    std::vector<std::string> console = SplitLines(run.output);
    // Thirteen lines are the eleven log texts plus two error numbers. The first number, at 3,
    // moves the later texts down by one, so text 8 is at 9; the second number is at 10, text 9 at
    // 11 and text 10 at 12.
    ASSERT_EQ(console.size(), 13u) << run.output;
    EXPECT_EQ(console[3], std::to_string(ENOENT));
    // The console line has no level name, so the six characters of "[ERR] " are cut from the log
    // text.
    EXPECT_EQ(console[4], texts[3].substr(6));
    EXPECT_EQ(console[10], std::to_string(EACCES));
    EXPECT_EQ(console[12], "start pendro");
}

TEST_F(Launcher, AMissingUiProgramSettingIsNamedInTheLog) {
    WriteFile(m_app + "/bin/Molvarine.json", R"({"UPLOAD_CONFIG":{"modle":3,"UIResoucePath":"res/app"}})");
    LauncherRun run = RunLauncher({});
    EXPECT_EQ(run.exitCode, 0);
    ASSERT_TRUE(WaitForNoChildren(kTimeoutMs));
    EXPECT_TRUE(Recorded("Kestrune.exe"));
    EXPECT_TRUE(Recorded("Molvarine.exe"));

    std::vector<std::string> texts = LogTexts();
    ASSERT_EQ(texts.size(), 11u) << Log();
    // The missing setting is reported before the start is tried. The path is then bin/ with
    // nothing after it, and executing a folder fails with EACCES, hence "Permission denied" two
    // lines later.
    EXPECT_EQ(texts[7], "[ERR] no ElectronBinPath in bin/Molvarine.json: the ui program is the bin folder");
    ASSERT_EQ(texts[8].rfind("send ui:\"" + m_app + "/bin/\" ", 0), 0u) << texts[8];
    EXPECT_EQ(texts[9], "[ERR] cannot start " + m_app + "/bin/: Permission denied; command line: " + texts[8].substr(8));
}

// A user who may write a shared log folder plants things there for another user's launcher.
enum class Planted { kLinkedFile, kHardLinkedFile, kLinkedFolder, kFullFifo };

struct PlantedCase {
    // Becomes the end of the test's name, so it must be unique and consist of letters, digits and
    // underscores.
    const char* name;
    Planted what;
    const char* reason;  // as the launcher says it
};

// GoogleTest finds this by its name and shows the case name in its messages instead of the raw
// bytes of the struct.
void PrintTo(const PlantedCase& c, std::ostream* os) { *os << c.name; }

class PlantedInTheLogFolder : public Launcher, public ::testing::WithParamInterface<PlantedCase> {};

TEST_P(PlantedInTheLogFolder, IsNeverWrittenAndTheChildrenStart) {
    // SetUp does not create the log folder, so each case can put its own folder or link in this
    // place.
    const std::string log = m_app + "/log";
    const std::string outside = m_root / "outside";
    const std::string victim = outside + "/victim.txt";
    const std::string secret = "another user's file\n";
    WriteFile(victim, secret);
    int fifo = -1;
    switch (GetParam().what) {
        case Planted::kLinkedFile:
            fs::create_directories(log);
            fs::create_symlink(victim, log + "/Vant_Orvalis.log");
            break;
        case Planted::kHardLinkedFile:
            fs::create_directories(log);
            // A hard link is a regular file to open and stat, and refusing symbolic links does not
            // catch it. Only the link count of 2 gives it away.
            fs::create_hard_link(victim, log + "/Vant_Orvalis.log");
            break;
        case Planted::kLinkedFolder:
            fs::create_directory_symlink(outside, log);
            break;
        case Planted::kFullFifo: {
            // Held open with a full buffer, as its planter would: a write to it waits forever.
            fs::create_directories(log);
            ASSERT_EQ(mkfifo((log + "/Vant_Orvalis.log").c_str(), 0666), 0);
            // Opening a FIFO for reading and writing does not wait for a partner on Linux, and
            // O_NONBLOCK makes the filling loop end with EAGAIN when the buffer is full instead of
            // hanging.
            fifo = open((log + "/Vant_Orvalis.log").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
            ASSERT_GE(fifo, 0);
            const std::string block(4096, 'f');
            while (write(fifo, block.data(), block.size()) > 0) {
            }
            ASSERT_EQ(errno, EAGAIN);
            break;
        }
    }
    LauncherRun run = RunLauncher({});
    // Closed only after the launcher has ended; until then the FIFO stays full and has a reader,
    // so a blocking write to it would hang.
    if (fifo >= 0) close(fifo);
    EXPECT_EQ(run.exitCode, 0);
    ASSERT_TRUE(WaitForNoChildren(kTimeoutMs));
    ExpectEveryChildStarted();
    EXPECT_EQ(run.errors, "log file " + log + "/Vant_Orvalis.log not opened: " + GetParam().reason +
                              "; running without a log file\n");
    // Without a log file the lines still reach standard output, up to the last one.
    EXPECT_NE(run.output.find("\nstart pendro\n"), std::string::npos) << run.output;
    EXPECT_EQ(ReadFile(victim), secret);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(outside)) names.push_back(entry.path().filename().string());
    // Catches a log that was created through the linked folder, which the unchanged victim alone
    // would not show.
    EXPECT_EQ(names, std::vector<std::string>{"victim.txt"});
}

INSTANTIATE_TEST_SUITE_P(
    Launcher, PlantedInTheLogFolder,
    ::testing::Values(PlantedCase{"LinkedFile", Planted::kLinkedFile, "it is a symbolic link"},
                      PlantedCase{"HardLinkedFile", Planted::kHardLinkedFile, "it has 2 hard links"},
                      PlantedCase{"LinkedFolder", Planted::kLinkedFolder, "its folder is a symbolic link"},
                      PlantedCase{"FullFifo", Planted::kFullFifo, "it is not a regular file"}),
    [](const ::testing::TestParamInfo<PlantedCase>& info) { return std::string(info.param.name); });

// A sticky folder every user may write, holding a log that another user's launcher made.
TEST_F(Launcher, ASharedLogOfAnotherUserIsAppendedTo) {
    const std::string log = m_app + "/log";
    fs::create_directories(log);
    fs::permissions(log, fs::perms::all | fs::perms::sticky_bit);
    const std::string file = log + "/Vant_Orvalis.log";
    WriteFile(file, "a line of the other user\n");
    // The mode has to be set before the owner changes, since afterwards only root could still do
    // it. On Linux, fs.protected_regular can refuse an open with O_CREAT for another owner's file
    // in such a sticky folder, so the way the launcher opens an existing log matters here.
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::group_write | fs::perms::others_read | fs::perms::others_write);
    if (chown(file.c_str(), 54321, 54321) != 0) GTEST_SKIP() << "cannot give the log to another user here";
    LauncherRun run = RunLauncher({});
    EXPECT_EQ(run.exitCode, 0);
    ASSERT_TRUE(WaitForNoChildren(kTimeoutMs));
    EXPECT_EQ(run.errors, "");
    // The old line is still at the start, so the log was extended and not truncated or replaced.
    // LogTexts leaves that line out because it has no '['.
    EXPECT_EQ(Log().rfind("a line of the other user\n", 0), 0u) << Log();
    std::vector<std::string> texts = LogTexts();
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.back(), "start pendro");
}

TEST_F(Launcher, RotationNeverWritesThroughALinkAtABackupName) {
    const std::string log = m_app + "/log";
    const std::string file = log + "/Vant_Orvalis.log";
    const std::string outside = m_root / "outside";
    fs::create_directories(outside);
    // A log at the rotation size that begins with a line of the planter's choosing, so that the
    // launcher's first line rotates it...
    std::string planted = "ssh-ed25519 AAAAplanted planter@host\n";
    // Fills the log with x up to 10 MiB, 10485760 bytes, and keeps the first line in front. The
    // last byte then becomes a newline so that the file ends with a whole line.
    planted.resize(10 * 1024 * 1024, 'x');
    planted.back() = '\n';
    WriteFile(file, planted);
    // ...and dangling links, pointing outside, at every backup name of the next two minutes.
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    for (int64_t t = now; t < now + 120; ++t) {
        char stamp[128];
        // The names come from the logger's own functions, so a link occupies exactly the name the
        // rotation would try first in that second.
        FormatLogTimeAt(stamp, sizeof(stamp), true, false, 0, 0, t, 0);
        fs::create_symlink(outside + "/authorized_keys" + std::to_string(t - now), LogBackupName(file, stamp, 0));
    }
    // With that many backups the rotation removes the second-oldest: two older backups keep the
    // removal away from the links, so the name of the rotation's second stays taken.
    const std::string oldest = LogBackupName(file, "2000-01-01_00-00-00", 0);
    WriteFile(oldest, "an old backup\n");
    WriteFile(LogBackupName(file, "2000-01-01_00-00-01", 0), "the backup the rotation removes\n");
    LauncherRun run = RunLauncher({});
    EXPECT_EQ(run.exitCode, 0);
    ASSERT_TRUE(WaitForNoChildren(kTimeoutMs));
    ExpectEveryChildStarted();
    EXPECT_EQ(run.errors, "");
    // The links dangle, so a write through one of them would have created its target in this
    // folder.
    EXPECT_TRUE(fs::is_empty(outside)) << "a backup was written through a link";

    // The backup took the next free name of its second, beside the link.
    std::vector<std::string> backups;
    for (const auto& entry : fs::directory_iterator(log)) {
        // symlink_status does not follow links, so the 120 links are not counted as files.
        if (fs::is_regular_file(entry.symlink_status()) && entry.path() != file && entry.path() != oldest) {
            backups.push_back(entry.path());
        }
    }
    // One file is left: the new backup. The backup of 00-00-01 would make two, so this also
    // confirms that the rotation removed it.
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_TRUE(std::regex_match(fs::path(backups[0]).filename().string(),
                                 std::regex(R"(Vant_Orvalis_\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d_001\.log)")))
        << backups[0];
    // Compares only the first planted.size() bytes, so text added to the log before it was moved
    // aside does not matter.
    EXPECT_EQ(ReadFile(backups[0]).compare(0, planted.size(), planted), 0);
    std::vector<std::string> texts = LogTexts();
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.front(), "Vant_Orvalis::Run!");
    // Far below the 10 MiB of the old log, so the launcher's lines went into a fresh file.
    EXPECT_LT(fs::file_size(file), 100000u);
}

TEST_F(Launcher, AnUnwritableLogFolderIsSaidOnceAndTheChildrenStart) {
    // Read-only to everyone, root included.
    e2e::SmallDisk log(m_app + "/log", "64k");
    if (!log.mounted()) GTEST_SKIP() << e2e::kMountRefused;
    ASSERT_TRUE(log.MakeReadOnly());
    LauncherRun run = RunLauncher({});
    EXPECT_EQ(run.exitCode, 0);
    ASSERT_TRUE(WaitForNoChildren(kTimeoutMs));
    ExpectEveryChildStarted();
    // Compares all of standard error, so a second report of the same failure would fail the test.
    EXPECT_EQ(run.errors, "log file " + m_app +
                              "/log/Vant_Orvalis.log not opened: Read-only file system; running without a log file\n");
}

TEST_F(Launcher, AClosedStandardOutputCostsOnlyTheConsoleLines) {
    // The reader leaves without reading; the command line's log line alone is more than a pipe
    // holds, so a write to the closed pipe is certain before the first start.
    const std::string status = m_root / "status";
    // Larger than the 65536 bytes a Linux pipe holds by default, yet below the 128 KiB limit for a
    // single argument.
    const std::string longArgument(100000, 'a');
    int pid = 0;
    // The status of a pipeline is that of its last command, here ":", so the inner braces save the
    // launcher's own status to a file. A launcher ended by SIGPIPE would leave 141 there, 128 plus
    // signal 13, and not 0.
    ASSERT_EQ(SpawnProcessWithOutput({"/bin/sh", "-c", "s=$1; shift; { \"$@\"; echo $? > \"$s\"; } | :", "sh", status,
                                      m_app + "/Molvarine", longArgument},
                                     m_root / "sh.out", &pid),
              0);
    int code = -1;
    ASSERT_EQ(WaitProcessExit(pid, kTimeoutMs, &code), 0);
    ASSERT_TRUE(WaitForNoChildren(kTimeoutMs));
    EXPECT_EQ(ReadFile(status), "0\n");
    ExpectEveryChildStarted();
    std::vector<std::string> main = ArgsOf("Molvarine.exe");
    // Program path, the long argument and "--src=tbsq": the argument arrives whole although its
    // console line could not be written.
    ASSERT_EQ(main.size(), 3u);
    EXPECT_EQ(main[1], longArgument);
}

}  // namespace
