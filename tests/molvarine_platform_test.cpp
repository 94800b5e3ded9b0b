// The launcher's platform stand-ins: named mutexes, window messages, the registry store, the
// per-user folders and process creation.
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "molvarine_testutil.h"
#include "platform/msgwindow.h"
#include "platform/namedmutex.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/userdirs.h"
#include "service/molvarine/logger/log_io.h"

namespace {

namespace fs = std::filesystem;
using molvarine_test::PollUntil;
using molvarine_test::ReadFile;
using molvarine_test::TempDir;
using molvarine_test::WriteFile;

::testing::Environment* const g_folders = ::testing::AddGlobalTestEnvironment(new molvarine_test::PrivateUserFolders);

// Declared ahead because the holder test calls them; each is defined beside the test that needs
// it.
void HoldLoggerMutex();
void OwnWindow();

// The value of "--<name>=" among the program's arguments; empty when absent.
std::string ArgumentValue(const std::string& name) {
    // The "=" is part of the prefix, so that asking for "holder" does not find "--holder-ready=".
    const std::string prefix = "--" + name + "=";
    for (const std::string& arg : ::testing::internal::GetArgvs()) {
        if (arg.compare(0, prefix.size(), prefix) == 0) return arg.substr(prefix.size());
    }
    return "";
}

// A holder is this test program started again (a fresh process, not a fork of this one with
// its threads) running only this test: it takes the named object, says so in its ready file
// and waits to be killed. It does nothing in an ordinary run.
TEST(Holder, DISABLED_HoldsUntilKilledWhenStartedAsAHolder) {
    const std::string kind = ArgumentValue("holder");
    if (kind.empty()) GTEST_SKIP() << "started as a holder only";
    // The named objects live in the runtime folder: it must be the test's.
    setenv("XDG_RUNTIME_DIR", ArgumentValue("holder-runtime").c_str(), 1);
    if (kind == "mutex") HoldLoggerMutex();
    if (kind == "window") OwnWindow();
    // Written only after the object is taken, as StartHolder relies on this order. If taking it
    // fails, the helper ends the process with code 4 and no ready file appears.
    WriteFile(ArgumentValue("holder-ready"), "ready");
    // pause returns after a handled signal, so it is called again; the process must stay alive
    // until it is killed.
    for (;;) pause();
}

// Starts a holder of `kind` and waits until it holds; its id, or -1 (the holder then ended).
int StartHolder(const std::string& kind) {
    // Gives each holder a ready file of its own, so that one left by an earlier holder cannot end
    // the wait too soon.
    static int started = 0;
    const std::string ready = std::string(std::getenv("XDG_RUNTIME_DIR")) + "/holder" + std::to_string(++started);
    int pid = 0;
    // The filter picks the holder test, and the second option is needed because its name starts
    // with DISABLED_. The runtime folder is passed on so that both processes look for named
    // objects in the same place.
    if (SpawnProcessWithOutput({CurrentProgramPath(), "--gtest_filter=Holder.*", "--gtest_also_run_disabled_tests",
                                "--holder=" + kind, "--holder-ready=" + ready,
                                "--holder-runtime=" + std::string(std::getenv("XDG_RUNTIME_DIR"))},
                               ready + ".out", &pid) != 0) {
        return -1;
    }
    int code = 0;
    // The wait also ends when the child exits, so an early failure need not use up the whole time.
    // The ready file is then checked again to tell the two outcomes apart.
    if (!PollUntil([&] { return fs::exists(ready) || WaitProcessExit(pid, 0, &code) == 0; }) || !fs::exists(ready)) {
        TerminateProcessById(pid);
        WaitProcessExit(pid, 20000, &code);
        ADD_FAILURE() << "the holder did not get ready:\n" << ReadFile(ready + ".out");
        return -1;
    }
    return pid;
}

// A process ended by a signal is reported as 128 plus its number, here 9 for SIGKILL. A failed
// ASSERT leaves only this helper, and the calling test goes on.
void KillAndReap(int pid) {
    ASSERT_EQ(TerminateProcessById(pid), 0);
    int code = 0;
    ASSERT_EQ(WaitProcessExit(pid, 20000, &code), 0);
    EXPECT_EQ(code, 128 + 9);
}

TEST(NamedMutex, ExistsOnlyWhileSomeoneHoldsAHandle) {
    int error = 0;
    EXPECT_EQ(NamedMutex::Open("nm-exists", &error), nullptr);
    EXPECT_EQ(error, ENOENT);
    {
        auto created = NamedMutex::Create("nm-exists", &error);
        ASSERT_NE(created, nullptr) << error;
        EXPECT_NE(NamedMutex::Open("nm-exists", &error), nullptr);
    }
    // The lock file stays behind, but no handle: the object no longer exists.
    EXPECT_TRUE(fs::exists(NamedMutexPath("nm-exists")));
    EXPECT_EQ(NamedMutex::Open("nm-exists", &error), nullptr);
}

// All handles to one name share an owner and a count. Locking through a and b brings the count to
// 2; the first Unlock leaves 1, so this thread still owns the mutex and t2 gets EPERM. The second
// Unlock, also through a, frees it, and t3 can lock through b.
TEST(NamedMutex, OwnershipIsPerThreadAndReentrant) {
    int error = 0;
    auto a = NamedMutex::Create("nm-threads", &error);
    auto b = NamedMutex::Create("nm-threads", &error);  // a second handle, as another module would
    ASSERT_TRUE(a && b);
    ASSERT_EQ(a->Lock(-1), 0);
    ASSERT_EQ(b->Lock(-1), 0);  // same thread, other handle: re-entrant
    std::atomic<int> other{-1};
    std::thread t([&] { other = b->Lock(30); });
    t.join();
    EXPECT_EQ(other, ETIMEDOUT);
    EXPECT_EQ(a->Unlock(), 0);
    std::thread t2([&] { other = a->Unlock(); });
    t2.join();
    EXPECT_EQ(other, EPERM);  // only the owner may release
    EXPECT_EQ(a->Unlock(), 0);
    std::thread t3([&] {
        other = b->Lock(5000);
        if (other == 0) b->Unlock();
    });
    t3.join();
    EXPECT_EQ(other, 0);
}

// The handle is static so that it outlives this call; otherwise the mutex would be gone before the
// ready file is written. The process's end is what releases it.
void HoldLoggerMutex() {
    int error = 0;
    static std::unique_ptr<NamedMutex> held;
    held = NamedMutex::Create("nm-holder", &error);
    if (!held || held->Lock(-1) != 0) std::exit(4);
}

TEST(NamedMutex, IsReleasedWhenItsHolderDies) {
    int pid = StartHolder("mutex");
    ASSERT_GT(pid, 0);
    int error = 0;
    {
        // This handle must be closed before the holder is killed: an open one here would keep the
        // mutex in existence, and the later Open could not show that it is gone.
        auto seen = NamedMutex::Open("nm-holder", &error);
        ASSERT_NE(seen, nullptr) << "the holder's mutex exists: " << error;
        EXPECT_EQ(seen->Lock(50), ETIMEDOUT) << "another process owns it";
    }
    KillAndReap(pid);
    EXPECT_EQ(NamedMutex::Open("nm-holder", &error), nullptr) << "a dead holder leaves no mutex";
    auto mine = NamedMutex::Create("nm-holder", &error);
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(mine->Lock(5000), 0);
    EXPECT_EQ(mine->Unlock(), 0);
}

TEST(MessageWindow, PostsArriveInOrderAndOnlyForALiveWindow) {
    EXPECT_EQ(FindWindowByClass("mw-class"), "");
    int error = 0;
    auto window = MessageWindow::Create("mw-class", &error);
    ASSERT_NE(window, nullptr) << error;
    EXPECT_EQ(MessageWindow::Create("mw-class", &error), nullptr);
    EXPECT_EQ(error, EEXIST);
    std::string address = FindWindowByClass("mw-class");
    ASSERT_NE(address, "");
    // Two different messages show the order, and the negative lParam shows that the sign survives
    // the trip: 0x13A3 is sent with 0x13A4 and -0x13A3.
    for (uint32_t m : {0x13A3u, 7u}) {
        WindowMessage msg;
        msg.message = m;
        msg.wParam = m + 1;
        msg.lParam = -static_cast<int64_t>(m);
        EXPECT_EQ(PostWindowMessage(address, msg), 0);
    }
    WindowMessage got;
    ASSERT_TRUE(window->GetMessage(&got, 5000));
    EXPECT_EQ(got.message, 0x13A3u);
    EXPECT_EQ(got.wParam, 0x13A4u);
    EXPECT_EQ(got.lParam, -0x13A3);
    ASSERT_TRUE(window->GetMessage(&got, 5000));
    EXPECT_EQ(got.message, 7u);
    // Both messages have been taken, and a time limit of 0 returns at once instead of waiting for
    // another.
    EXPECT_FALSE(window->GetMessage(&got, 0));
    window.reset();
    EXPECT_EQ(FindWindowByClass("mw-class"), "");
    EXPECT_EQ(PostWindowMessage(address, WindowMessage()), ENOENT);
}

// Static for the same reason as the held mutex: the window has to last until the process is
// killed.
void OwnWindow() {
    int error = 0;
    static std::unique_ptr<MessageWindow> window;
    window = MessageWindow::Create("mw-stale", &error);
    if (!window) std::exit(4);
}

TEST(MessageWindow, AWindowOfADeadProcessIsGone) {
    int pid = StartHolder("window");
    ASSERT_GT(pid, 0);
    EXPECT_NE(FindWindowByClass("mw-stale"), "");
    KillAndReap(pid);
    EXPECT_EQ(FindWindowByClass("mw-stale"), "");
    int error = 0;
    // Creating must work as well as finding nothing: what the killed process left behind may not
    // block the name with EEXIST.
    auto window = MessageWindow::Create("mw-stale", &error);
    EXPECT_NE(window, nullptr) << "the stale name is taken over: " << error;
}

TEST(Registry, TypedValuesCaseInsensitiveNames) {
    ASSERT_EQ(RegistrySetDword("SOFTWARE\\tbsq", "TBSQPORT", 56790), 0);
    uint32_t port = 0;
    EXPECT_EQ(RegistryQueryDword("software\\TBSQ", "tbsqport", &port), 0);
    EXPECT_EQ(port, 56790u);
    EXPECT_EQ(RegistryQueryDword("SOFTWARE\\tbsq", "OTHER", &port), ENOENT);
    EXPECT_EQ(RegistryQueryDword("SOFTWARE\\none", "TBSQPORT", &port), ENOENT);

    // Only a REG_DWORD of exactly 4 bytes is a port.
    ASSERT_EQ(RegistrySetValue("SOFTWARE\\tbsq", "TBSQPORT", RegType::String, "5679\0", 5), 0);
    EXPECT_EQ(RegistryQueryDword("SOFTWARE\\tbsq", "TBSQPORT", &port), EINVAL);
    // Right size but wrong type; the value after it has the right type but only 2 bytes. Either
    // fault alone gives EINVAL.
    ASSERT_EQ(RegistrySetValue("SOFTWARE\\tbsq", "TBSQPORT", RegType::Binary, "\x01\x02\x03\x04", 4), 0);
    EXPECT_EQ(RegistryQueryDword("SOFTWARE\\tbsq", "TBSQPORT", &port), EINVAL);
    ASSERT_EQ(RegistrySetValue("SOFTWARE\\tbsq", "TBSQPORT", RegType::Dword, "\x01\x02", 2), 0);
    EXPECT_EQ(RegistryQueryDword("SOFTWARE\\tbsq", "TBSQPORT", &port), EINVAL);
    RegValue value;
    // The general query does not judge the size: it returns the 2 bytes that the DWORD query
    // refuses.
    ASSERT_EQ(RegistryQueryValue("SOFTWARE\\tbsq", "TBSQPORT", &value), 0);
    EXPECT_EQ(value.type, RegType::Dword);
    EXPECT_EQ(value.data.size(), 2u);
    EXPECT_EQ(RegistryDeleteValue("SOFTWARE\\tbsq", "TBSQPORT"), 0);
    EXPECT_EQ(RegistryQueryValue("SOFTWARE\\tbsq", "TBSQPORT", &value), ENOENT);
}

TEST(Registry, NoNameLeavesTheStore) {
    const std::string config = std::getenv("XDG_CONFIG_HOME");
    // Key and value names full of ".." and slashes are accepted, not refused. One pair is read
    // back below to show that it was really stored under its name.
    ASSERT_EQ(RegistrySetDword("..\\..\\..\\..", "../../escaped", 1), 0);
    ASSERT_EQ(RegistrySetDword("a/../../b", "..", 2), 0);
    ASSERT_EQ(RegistrySetDword("x", "", 3), 0);
    uint32_t v = 0;
    EXPECT_EQ(RegistryQueryDword("a/../../b", "..", &v), 0);
    EXPECT_EQ(v, 2u);
    const std::string store = config + "/vantrel/registry/";
    for (const auto& entry : fs::recursive_directory_iterator(config)) {
        std::string p = entry.path().string();
        // rfind with position 0 asks whether the path starts with the text. This prefix has no
        // closing slash because the folder "vantrel" is itself an entry of the walk; regular files
        // must lie deeper, under the store.
        EXPECT_EQ(p.rfind(config + "/vantrel", 0), 0u) << p;
        if (entry.is_regular_file()) {
            EXPECT_EQ(p.rfind(store, 0), 0u) << p;
        }
    }
}

TEST(UserFolders, PrivateAndOwnerChecked) {
    std::string runtime = UserRuntimeFolder();
    ASSERT_EQ(runtime, std::string(std::getenv("XDG_RUNTIME_DIR")) + "/vantrel/");
    // Read, write and search for the owner and nothing for anyone else, that is mode 0700.
    EXPECT_EQ(fs::status(runtime).permissions() & fs::perms::all, fs::perms::owner_all);

    TempDir dir;
    std::string open = dir / "open";
    fs::create_directory(open);
    fs::permissions(open, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    EXPECT_FALSE(EnsureOwnedPrivateFolder(open)) << "a folder others can read is not ours to use";
    fs::create_directory(dir / "real");
    fs::permissions(dir / "real", fs::perms::owner_all);
    fs::create_directory_symlink(dir / "real", dir / "link");
    // The link is refused although the folder it leads to would pass, as the next check shows.
    EXPECT_FALSE(EnsureOwnedPrivateFolder(dir / "link"));
    EXPECT_TRUE(EnsureOwnedPrivateFolder(dir / "real"));
    EXPECT_TRUE(EnsureOwnedPrivateFolder(dir / "new/"));
    EXPECT_EQ(fs::status(dir / "new").permissions() & fs::perms::all, fs::perms::owner_all);
}

// A character that is not allowed becomes "%" and two hexadecimal digits, such as %5C for a
// backslash. "%" is escaped too, so "a/b" and "a%2Fb" keep different results. For ".." escaping
// the first dot is enough, and the empty name becomes a lone "%", so that it still has a file
// name.
TEST(EscapeObjectName, OneSafeComponentPerName) {
    EXPECT_EQ(EscapeObjectName("Molvarine"), "Molvarine");
    EXPECT_EQ(EscapeObjectName("Molvarine_C01B73DA-D806"), "Molvarine_C01B73DA-D806");
    EXPECT_EQ(EscapeObjectName("Vant_Logger_Mutex_Quembar_Logging_File!"), "Vant_Logger_Mutex_Quembar_Logging_File%21");
    EXPECT_EQ(EscapeObjectName("SOFTWARE\\tbsq"), "SOFTWARE%5Ctbsq");
    EXPECT_EQ(EscapeObjectName(".."), "%2E.");
    EXPECT_EQ(EscapeObjectName("a/b"), "a%2Fb");
    EXPECT_EQ(EscapeObjectName("a%2Fb"), "a%252Fb");
    EXPECT_EQ(EscapeObjectName(""), "%");
}

// A program that cannot be started is reported by SpawnProcess itself, not later through an exit
// code; an empty argument list gives EINVAL.
TEST(SpawnProcess, ReportsTheErrorOfAMissingProgram) {
    int pid = 0;
    EXPECT_EQ(SpawnProcess({"/no/such/program"}, 1, &pid), ENOENT);
    EXPECT_EQ(SpawnProcess({}, 1, &pid), EINVAL);
    ASSERT_EQ(SpawnProcess({"/bin/sh", "-c", "exit 7"}, 0, &pid), 0);
    int code = 0;
    ASSERT_EQ(WaitProcessExit(pid, 20000, &code), 0);
    EXPECT_EQ(code, 7);
}

// The mutex, the window and the log are all open while the child starts. $$ is the shell's own
// process id, so the listing shows the descriptors that the child was given.
TEST(SpawnProcess, ChildrenInheritNoneOfOurDescriptors) {
    TempDir dir;
    int error = 0;
    auto mutex = NamedMutex::Create("nm-inherit", &error);
    ASSERT_TRUE(mutex && mutex->Lock(-1) == 0);
    auto window = MessageWindow::Create("mw-inherit", &error);
    ASSERT_NE(window, nullptr);
    Log_IO_FILE log;
    ASSERT_EQ(log.open((dir / "inherit.log").c_str(), nullptr, 0, nullptr), 0);

    int pid = 0;
    std::string listing = dir / "fds.txt";
    ASSERT_EQ(SpawnProcessWithOutput({"/bin/sh", "-c", "ls -l /proc/$$/fd"}, listing, &pid), 0);
    int code = -1;
    ASSERT_EQ(WaitProcessExit(pid, 20000, &code), 0);
    std::string fds = ReadFile(listing);
    // The child's output file must show up in the listing first; otherwise an empty or failed
    // listing would pass the three checks for missing names.
    ASSERT_NE(fds.find("fds.txt"), std::string::npos) << fds;
    EXPECT_EQ(fds.find(".mutex"), std::string::npos) << fds;
    EXPECT_EQ(fds.find("socket:"), std::string::npos) << fds;
    EXPECT_EQ(fds.find("inherit.log"), std::string::npos) << fds;
    mutex->Unlock();
}

}  // namespace
