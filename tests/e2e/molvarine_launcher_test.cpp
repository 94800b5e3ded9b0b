// The launcher end to end: the real Molvarine program copied into a temporary install folder
// whose child programs are recorder scripts, on its normal road and its hand-over roads.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "molvarine_testutil.h"
#include "platform/msgwindow.h"
#include "platform/namedmutex.h"
#include "platform/process.h"
#include "service/molvarine/launcher.h"

namespace {

namespace fs = std::filesystem;
using molvarine_test::PollUntil;
using molvarine_test::ReadFile;
using molvarine_test::SplitLines;
using molvarine_test::TempDir;
using molvarine_test::WriteFile;

const char kLauncherBinary[] = TRV_BINARY_DIR "/service/molvarine/Molvarine";
const char kStandInMain[] = TRV_TOOLS_DIR "/molvarine_standin_main";
constexpr int kTimeoutMs = 60000;
constexpr uint32_t kMarkerMessage = 0x7FF0;
constexpr uint32_t kQuitMessage = 0x12;

struct LauncherRun {
    int pid = 0;
    int exitCode = -1;
    std::string output;
};

class Launcher : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(m_root.path().empty());
        ASSERT_TRUE(AdoptOrphanedDescendants());
        // "hide" and a blank in the install folder: neither may change what the launcher does.
        m_app = m_root / "hide app";
        fs::create_directories(m_app + "/bin");
        fs::create_directories(m_root / "rec");
        fs::create_directories(m_root / "run");
        fs::create_directories(m_root / "config");
        setenv("XDG_RUNTIME_DIR", (m_root / "run").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (m_root / "config").c_str(), 1);
        fs::copy_file(kLauncherBinary, m_app + "/Molvarine");
        fs::permissions(m_app + "/Molvarine", fs::perms::owner_all);
        for (const char* child : {"Kestrune.exe", "Molvarine.exe", "Vantui.exe"}) WriteRecorder(child);
        WriteFile(m_app + "/bin/Molvarine.json",
                  R"({"UPLOAD_CONFIG":{"modle":3,"ElectronBinPath":"Vantui.exe","UIResoucePath":"res/app"}})");
    }

    void TearDown() override { WaitForNoChildren(kTimeoutMs); }

    // A child program that records its argument vector, NUL-separated, and ends.
    void WriteRecorder(const std::string& name) {
        std::string path = m_app + "/bin/" + name;
        std::string record = m_root / ("rec/" + name);
        WriteFile(path, "#!/bin/sh\nprintf '%s\\0' \"$0\" \"$@\" > '" + record + ".tmp' && mv '" + record + ".tmp' '" +
                            record + "'\n");
        fs::permissions(path, fs::perms::owner_all);
    }

    LauncherRun RunLauncher(const std::vector<std::string>& args) {
        LauncherRun run;
        std::vector<std::string> argv = {m_app + "/Molvarine"};
        argv.insert(argv.end(), args.begin(), args.end());
        std::string out = m_root / "launcher.out";
        EXPECT_EQ(SpawnProcessWithOutput(argv, out, &run.pid), 0);
        EXPECT_EQ(WaitProcessExit(run.pid, kTimeoutMs, &run.exitCode), 0);
        run.output = ReadFile(out);
        return run;
    }

    bool Recorded(const std::string& child) { return fs::exists(m_root / ("rec/" + child)); }

    std::vector<std::string> ArgsOf(const std::string& child) {
        std::string data = ReadFile(m_root / ("rec/" + child));
        std::vector<std::string> args;
        size_t start = 0;
        while (start < data.size()) {
            size_t end = data.find('\0', start);
            if (end == std::string::npos) end = data.size();
            args.push_back(data.substr(start, end - start));
            start = end + 1;
        }
        return args;
    }

    std::string Log() { return ReadFile(m_app + "/log/Vant_Orvalis.log"); }

    // Log lines without their prefixes and without the banners.
    std::vector<std::string> LogTexts() {
        std::vector<std::string> texts;
        for (const std::string& line : SplitLines(Log())) {
            size_t end = line.find("] ");
            if (line.empty() || line[0] != '[' || end == std::string::npos) continue;
            EXPECT_NE(line.find("][INF][Px"), std::string::npos) << line;
            texts.push_back(line.substr(end + 2));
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
        ASSERT_GE(lines.size(), 4u);
        EXPECT_NE(lines[lines.size() - 3].find("Quembar Logging File! End-Time: "), std::string::npos) << Log();
    }

    TempDir m_root;
    std::string m_app;
};

TEST_F(Launcher, NormalRoadStartsPreStartUiAndMainProgram) {
    LauncherRun run = RunLauncher({});
    EXPECT_EQ(run.exitCode, 0);
    ASSERT_TRUE(WaitForNoChildren(kTimeoutMs));
    const std::string bin = m_app + "/bin";

    EXPECT_EQ(ArgsOf("Kestrune.exe"), (std::vector<std::string>{bin + "/Kestrune.exe", "1"}));
    std::vector<std::string> ui = ArgsOf("Vantui.exe");
    ASSERT_EQ(ui.size(), 7u);
    EXPECT_EQ(ui[0], bin + "/Vantui.exe");
    EXPECT_EQ(ui[1], "res/app");
    int port = 0, show = -1, pid = 0, modle = -1;
    ASSERT_EQ(std::sscanf(ui[2].c_str(), "%d %d %d %d", &port, &show, &pid, &modle), 4) << ui[2];
    EXPECT_GE(port, kFirstFreePort);
    EXPECT_LE(port, 65535);
    EXPECT_EQ(show, 1);
    EXPECT_EQ(pid, run.pid);
    EXPECT_EQ(modle, 3);
    EXPECT_EQ(ui[3], "--disable-gpu");
    EXPECT_EQ(ui[4], bin);
    EXPECT_EQ(ui[5], "--processname");
    EXPECT_EQ(ui[6], "--src=tbsq");
    EXPECT_EQ(ArgsOf("Molvarine.exe"), (std::vector<std::string>{bin + "/Molvarine.exe", "--src=tbsq"}));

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
}

TEST_F(Launcher, NormalRoadForwardsEveryArgumentAsItCame) {
    const std::vector<std::string> args = {"a b", "show", "x\" \"--evil", "C:\\dir\\"};
    LauncherRun run = RunLauncher(args);
    EXPECT_EQ(run.exitCode, 0);
    ASSERT_TRUE(WaitForNoChildren(kTimeoutMs));
    const std::string bin = m_app + "/bin";
    EXPECT_EQ(ArgsOf("Kestrune.exe"), (std::vector<std::string>{bin + "/Kestrune.exe", "2"}));
    std::vector<std::string> main = {bin + "/Molvarine.exe"};
    main.insert(main.end(), args.begin(), args.end());
    main.push_back("--src=tbsq");
    EXPECT_EQ(ArgsOf("Molvarine.exe"), main);
    std::vector<std::string> ui = ArgsOf("Vantui.exe");
    ASSERT_EQ(ui.size(), 7u);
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
    EXPECT_EQ(SplitLines(ReadFile(m_root / "standin.rec")),
              (std::vector<std::string>{"ready", "message=5027 wparam=0 lparam=0", "message=32752 wparam=0 lparam=0"}));

    WindowMessage quit;
    quit.message = kQuitMessage;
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
    ASSERT_EQ(texts.size(), 5u) << Log();
    EXPECT_EQ(texts[2], "get port begin");
    EXPECT_EQ(texts[4].rfind("send ui:", 0), 0u);
    ExpectLogClosed();
}

TEST_F(Launcher, MutexWithoutWindowStartsNothing) {
    int error = 0;
    auto held = NamedMutex::Create(kMainProgramMutex, &error);
    ASSERT_NE(held, nullptr) << error;
    LauncherRun run = RunLauncher({});
    EXPECT_EQ(run.exitCode, 0);
    ASSERT_TRUE(WaitForNoChildren(kTimeoutMs));
    EXPECT_FALSE(Recorded("Kestrune.exe"));
    EXPECT_FALSE(Recorded("Vantui.exe"));
    EXPECT_FALSE(Recorded("Molvarine.exe"));
    EXPECT_EQ(run.output.find("send ui:"), std::string::npos) << run.output;
    EXPECT_EQ(LogTexts().size(), 2u) << Log();
    ExpectLogClosed();
}

TEST_F(Launcher, MutexOfAKilledMainProgramMeansNormalRoad) {
    int standIn = StartStandIn(61234);
    ASSERT_EQ(TerminateProcessById(standIn), 0);
    int code = 0;
    ASSERT_EQ(WaitProcessExit(standIn, kTimeoutMs, &code), 0);
    ASSERT_TRUE(fs::exists(NamedMutexPath(kMainProgramMutex))) << "the killed holder left its lock file";

    LauncherRun run = RunLauncher({});
    EXPECT_EQ(run.exitCode, 0);
    ASSERT_TRUE(WaitForNoChildren(kTimeoutMs));
    EXPECT_TRUE(Recorded("Kestrune.exe"));
    EXPECT_TRUE(Recorded("Vantui.exe"));
    EXPECT_TRUE(Recorded("Molvarine.exe"));
    EXPECT_EQ(ReadFile(m_root / "standin.rec"), "ready\n");
}

}  // namespace
