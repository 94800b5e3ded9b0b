// The address-change stand-in against the real kernel, inside a network namespace of the
// test's own, so the addresses it adds touch nothing else on the machine.
#include "platform/addrchange.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "support/testutil.h"

namespace {

using Result = platform::AddrChangeNotifier::WaitResult;

// Set for the copy of this program that runs inside the namespace.
const char* const kInNamespace = "TRV_ADDRCHANGE_IN_NAMESPACE";

std::string FindProgram(const std::vector<std::string>& candidates) {
    for (const std::string& path : candidates) {
        std::error_code ec;
        if (std::filesystem::exists(path, ec)) return path;
    }
    return "";
}

// Runs `ip` with `args` and waits for it; its exit code (-1 when it could not run).
int Ip(const std::string& ip, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {ip};
    argv.insert(argv.end(), args.begin(), args.end());
    int pid = 0;
    int exitCode = -1;
    if (SpawnProcess(argv, 0, &pid) != 0) return -1;
    if (WaitProcessExit(pid, 30000, &exitCode) != 0) return -1;
    return exitCode;
}

// The part that runs inside the namespace: only its own loopback interface is there.
void CheckInsideNamespace() {
    const std::string ip = FindProgram({"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"});
    if (ip.empty()) GTEST_SKIP() << "no ip program";
    ASSERT_EQ(Ip(ip, {"link", "set", "lo", "up"}), 0);

    std::unique_ptr<platform::AddrChangeNotifier> notifier = platform::CreateAddrChangeNotifier();
    ASSERT_NE(notifier, nullptr);
    ASSERT_EQ(notifier->Request(), 0u);
    EXPECT_EQ(notifier->Wait(0), Result::kTimedOut);

    // A new address is reported (the kernel queues the event before `ip` returns; the deadline
    // only keeps a broken build from hanging).
    const auto added = std::chrono::steady_clock::now();
    ASSERT_EQ(Ip(ip, {"addr", "add", "10.77.0.1/24", "dev", "lo", "valid_lft", "100", "preferred_lft", "100"}), 0);
    EXPECT_EQ(notifier->Wait(20000), Result::kChanged);
    // Reported, not asserted: from starting `ip` to the change being seen.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - added);
    std::printf("address added and reported in %lld ms\n", static_cast<long long>(ms.count()));
    EXPECT_EQ(notifier->Wait(0), Result::kTimedOut);

    // A lease refresh only renews the lifetimes: the kernel repeats the event, nothing is reported.
    ASSERT_EQ(Ip(ip, {"addr", "change", "10.77.0.1/24", "dev", "lo", "valid_lft", "200", "preferred_lft", "200"}), 0);
    EXPECT_EQ(notifier->Wait(0), Result::kTimedOut);
    ASSERT_EQ(Ip(ip, {"addr", "replace", "10.77.0.1/24", "dev", "lo", "valid_lft", "300", "preferred_lft", "300"}), 0);
    EXPECT_EQ(notifier->Wait(0), Result::kTimedOut);

    // A second address and a removal are changes, each reported once.
    ASSERT_EQ(Ip(ip, {"addr", "add", "10.77.0.2/24", "dev", "lo"}), 0);
    EXPECT_EQ(notifier->Wait(20000), Result::kChanged);
    ASSERT_EQ(Ip(ip, {"addr", "del", "10.77.0.1/24", "dev", "lo"}), 0);
    EXPECT_EQ(notifier->Wait(20000), Result::kChanged);
    EXPECT_EQ(notifier->Wait(0), Result::kTimedOut);

    notifier->Stop();
    EXPECT_EQ(notifier->Wait(-1), Result::kStopped);
}

TEST(addrchange, ReportsRealChangesInsideANetworkNamespace) {
    if (std::getenv(kInNamespace) != nullptr) {
        CheckInsideNamespace();
        return;
    }
    const std::string unshare = FindProgram({"/usr/bin/unshare", "/bin/unshare"});
    if (unshare.empty()) GTEST_SKIP() << "no unshare program";
    const std::string self = CurrentProgramPath();
    ASSERT_FALSE(self.empty());
    testutil::TempDir dir("addrchange-");
    ASSERT_FALSE(dir.path().empty());
    const std::string output = dir / "namespace.txt";

    // A user and network namespace of our own: allowed without privileges where the system
    // permits user namespaces at all.
    setenv(kInNamespace, "1", 1);
    int pid = 0;
    const int spawned = SpawnProcessWithOutput(
        {unshare, "--user", "--map-root-user", "--net", self, "--gtest_filter=addrchange.ReportsRealChangesInsideANetworkNamespace"},
        output, &pid);
    unsetenv(kInNamespace);
    ASSERT_EQ(spawned, 0);
    int exitCode = -1;
    ASSERT_EQ(WaitProcessExit(pid, 120000, &exitCode), 0);
    const std::string printed = testutil::ReadFile(output);

    if (printed.find("[==========]") == std::string::npos) {
        // unshare itself refused: namespaces are not allowed here.
        GTEST_SKIP() << "no network namespace: " << printed;
    }
    if (printed.find("[  SKIPPED ]") != std::string::npos) GTEST_SKIP() << printed;
    EXPECT_EQ(exitCode, 0) << printed;
    EXPECT_NE(printed.find("[  PASSED  ] 1 test"), std::string::npos) << printed;
    const size_t line = printed.find("address added and reported in ");
    if (line != std::string::npos) std::printf("%s", printed.substr(line, printed.find('\n', line) - line + 1).c_str());
}

}  // namespace
