// Helpers for tests of the network stand-ins: running a test inside network (and mount)
// namespaces of its own, so the addresses, interfaces and mounts it makes touch nothing else on
// the machine; the `ip` program; and the address-change watch socket of this process.
#pragma once

#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "support/testutil.h"

namespace testutil {

// Set for the copy of a test program that runs inside the namespaces.
inline const char* const kInOwnNetworkNamespace = "TRV_IN_OWN_NETWORK_NAMESPACE";

inline bool InOwnNetworkNamespace() { return std::getenv(kInOwnNetworkNamespace) != nullptr; }

inline std::string FindProgram(const std::vector<std::string>& candidates) {
    for (const std::string& path : candidates) {
        std::error_code ec;
        if (std::filesystem::exists(path, ec)) return path;
    }
    return "";
}

inline std::string IpProgram() { return FindProgram({"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}); }

// Runs `ip` with `args` and waits for it; its exit code (-1 when it could not run).
inline int Ip(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {IpProgram()};
    if (argv[0].empty()) return -1;
    argv.insert(argv.end(), args.begin(), args.end());
    int pid = 0;
    int exitCode = -1;
    if (SpawnProcess(argv, 0, &pid) != 0) return -1;
    if (WaitProcessExit(pid, 30000, &exitCode) != 0) return -1;
    return exitCode;
}

// Runs the current test again in a copy of this program inside a user, network and mount
// namespace of its own (mounts private), where it sees InOwnNetworkNamespace() true and only a
// loopback that is down. The copy's result becomes this test's: skipped, with the reason, where
// the namespaces cannot be made (no user namespaces and not root) or `ip` is missing, or when the
// copy skipped; failed, with the copy's output, when it failed. Call it from the test body and
// return.
inline void RunInOwnNetworkNamespace(int timeoutMs = 120000) {
    const std::string unshare = FindProgram({"/usr/bin/unshare", "/bin/unshare"});
    if (unshare.empty()) GTEST_SKIP() << "no unshare program: network namespaces cannot be made here";
    if (IpProgram().empty()) GTEST_SKIP() << "no ip program (iproute2)";
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
    const std::string self = CurrentProgramPath();
    ASSERT_FALSE(self.empty());
    TempDir dir("netns-");
    ASSERT_FALSE(dir.path().empty());

    // A user namespace makes the others without privileges where the system allows it; root in
    // a container that forbids user namespaces may still make the others directly.
    std::vector<std::vector<std::string>> attempts = {
        {unshare, "--user", "--map-root-user", "--net", "--mount", "--propagation", "private", self, filter}};
    if (geteuid() == 0) attempts.push_back({unshare, "--net", "--mount", "--propagation", "private", self, filter});
    std::string refused;
    for (size_t i = 0; i < attempts.size(); ++i) {
        const std::string output = dir / ("copy" + std::to_string(i) + ".txt");
        setenv(kInOwnNetworkNamespace, "1", 1);
        int pid = 0;
        const int spawned = SpawnProcessWithOutput(attempts[i], output, &pid);
        unsetenv(kInOwnNetworkNamespace);
        ASSERT_EQ(spawned, 0);
        int exitCode = -1;
        ASSERT_EQ(WaitProcessExit(pid, timeoutMs, &exitCode), 0) << "the copy in the namespaces did not end";
        const std::string printed = ReadFile(output);
        if (printed.find("[==========]") == std::string::npos) {
            refused += printed;  // unshare itself refused
            continue;
        }
        std::printf("---- the copy in its own network namespace ----\n%s----\n", printed.c_str());
        if (printed.find("[  SKIPPED ]") != std::string::npos) GTEST_SKIP() << "skipped in the namespace";
        EXPECT_EQ(exitCode, 0);
        EXPECT_NE(printed.find("[  PASSED  ] 1 test"), std::string::npos);
        return;
    }
    GTEST_SKIP() << "network namespaces cannot be made here: " << refused;
}

// The netlink socket of this process that watches IPv4 address changes (the address-change
// notifier's): its descriptor, or -1 when there is none. `port` receives its port.
inline int FindAddressWatchSocket(uint32_t* port = nullptr) {
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    int found = -1;
    while (dirent* entry = readdir(dir)) {
        const int fd = std::atoi(entry->d_name);
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9' || fd == dirfd(dir)) continue;
        sockaddr_nl local = {};
        socklen_t length = sizeof local;
        int protocol = -1;
        socklen_t protocolLength = sizeof protocol;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 || local.nl_family != AF_NETLINK ||
            getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &protocolLength) != 0 || protocol != NETLINK_ROUTE ||
            (local.nl_groups & RTMGRP_IPV4_IFADDR) == 0) {
            continue;
        }
        found = fd;
        if (port != nullptr) *port = local.nl_pid;
        break;
    }
    closedir(dir);
    return found;
}

// Makes the kernel answer on `fd`, a route socket, with an error message: a request of a type
// it does not know.
inline bool ProvokeKernelError(int fd) {
    nlmsghdr request = {};
    request.nlmsg_len = sizeof request;
    request.nlmsg_type = RTM_MAX + 1;
    request.nlmsg_flags = NLM_F_REQUEST;
    request.nlmsg_seq = 1;
    sockaddr_nl kernel = {};
    kernel.nl_family = AF_NETLINK;
    return sendto(fd, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
           static_cast<ssize_t>(sizeof request);
}

}  // namespace testutil
