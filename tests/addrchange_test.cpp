// The address-change stand-in against the real kernel, inside a network namespace of the
// test's own, so the addresses it adds touch nothing else on the machine.
#include "platform/addrchange.h"

#include <sys/socket.h>
#include <unistd.h>

#include <linux/netlink.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>

#include <gtest/gtest.h>

#include "support/nettest.h"

namespace {

using Result = platform::AddrChangeNotifier::WaitResult;
using testutil::Ip;

// Only the namespace's own loopback is there; bring it up.
void BringUpLoopback() { ASSERT_EQ(Ip({"link", "set", "lo", "up"}), 0); }

std::unique_ptr<platform::AddrChangeNotifier> WatchingNotifier() {
    std::unique_ptr<platform::AddrChangeNotifier> notifier = platform::CreateAddrChangeNotifier();
    if (notifier != nullptr && notifier->Request() != 0) notifier.reset();
    return notifier;
}

TEST(addrchange, ReportsRealChangesInsideANetworkNamespace) {
    if (!testutil::InOwnNetworkNamespace()) return testutil::RunInOwnNetworkNamespace();
    ASSERT_NO_FATAL_FAILURE(BringUpLoopback());
    std::unique_ptr<platform::AddrChangeNotifier> notifier = WatchingNotifier();
    ASSERT_NE(notifier, nullptr);
    EXPECT_EQ(notifier->Wait(0), Result::kTimedOut);

    // A new address is reported (the kernel queues the event before `ip` returns; the deadline
    // only keeps a broken build from hanging).
    const auto added = std::chrono::steady_clock::now();
    ASSERT_EQ(Ip({"addr", "add", "10.77.0.1/24", "dev", "lo", "valid_lft", "100", "preferred_lft", "100"}), 0);
    EXPECT_EQ(notifier->Wait(20000), Result::kChanged);
    // Reported, not asserted: from starting `ip` to the change being seen.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - added);
    std::printf("address added and reported in %lld ms\n", static_cast<long long>(ms.count()));
    EXPECT_EQ(notifier->Wait(0), Result::kTimedOut);

    // A lease refresh only renews the lifetimes: the kernel repeats the event, nothing is reported.
    ASSERT_EQ(Ip({"addr", "change", "10.77.0.1/24", "dev", "lo", "valid_lft", "200", "preferred_lft", "200"}), 0);
    EXPECT_EQ(notifier->Wait(0), Result::kTimedOut);
    ASSERT_EQ(Ip({"addr", "replace", "10.77.0.1/24", "dev", "lo", "valid_lft", "300", "preferred_lft", "300"}), 0);
    EXPECT_EQ(notifier->Wait(0), Result::kTimedOut);

    // A second address and a removal are changes, each reported once.
    ASSERT_EQ(Ip({"addr", "add", "10.77.0.2/24", "dev", "lo"}), 0);
    EXPECT_EQ(notifier->Wait(20000), Result::kChanged);
    ASSERT_EQ(Ip({"addr", "del", "10.77.0.1/24", "dev", "lo"}), 0);
    EXPECT_EQ(notifier->Wait(20000), Result::kChanged);
    EXPECT_EQ(notifier->Wait(0), Result::kTimedOut);

    notifier->Stop();
    EXPECT_EQ(notifier->Wait(-1), Result::kStopped);
}

// A socket error ends the watch; a change made before the next one stands is still a change,
// measured against the addresses known before the error.
TEST(addrchange, AChangeWhileTheWatchIsDownIsReportedByTheNextWatch) {
    if (!testutil::InOwnNetworkNamespace()) return testutil::RunInOwnNetworkNamespace();
    ASSERT_NO_FATAL_FAILURE(BringUpLoopback());
    std::unique_ptr<platform::AddrChangeNotifier> notifier = WatchingNotifier();
    ASSERT_NE(notifier, nullptr);
    const int watch = testutil::FindAddressWatchSocket();
    ASSERT_GE(watch, 0);

    ASSERT_TRUE(testutil::ProvokeKernelError(watch));
    EXPECT_EQ(notifier->Wait(20000), Result::kFailed);
    ASSERT_EQ(Ip({"addr", "add", "10.77.1.1/24", "dev", "lo"}), 0);
    ASSERT_EQ(notifier->Request(), 0u);
    EXPECT_EQ(notifier->Wait(20000), Result::kChanged);
    EXPECT_EQ(notifier->Wait(0), Result::kTimedOut);

    // Without a change meanwhile, the new watch reports nothing.
    ASSERT_TRUE(testutil::ProvokeKernelError(testutil::FindAddressWatchSocket()));
    EXPECT_EQ(notifier->Wait(20000), Result::kFailed);
    ASSERT_EQ(notifier->Request(), 0u);
    EXPECT_EQ(notifier->Wait(0), Result::kTimedOut);
    ASSERT_EQ(Ip({"addr", "del", "10.77.1.1/24", "dev", "lo"}), 0);
    EXPECT_EQ(notifier->Wait(20000), Result::kChanged);
}

// A privileged local process (this test holds CAP_NET_ADMIN in its own network namespace;
// without it the kernel refuses the send) can send to the watch socket's port: what it sends
// is dropped unread, so a forged error does not end the watch and the kernel's own events
// still count.
TEST(addrchange, MessagesFromOtherSendersAreDropped) {
    if (!testutil::InOwnNetworkNamespace()) return testutil::RunInOwnNetworkNamespace();
    ASSERT_NO_FATAL_FAILURE(BringUpLoopback());
    std::unique_ptr<platform::AddrChangeNotifier> notifier = WatchingNotifier();
    ASSERT_NE(notifier, nullptr);
    uint32_t port = 0;
    const int watch = testutil::FindAddressWatchSocket(&port);
    ASSERT_GE(watch, 0);

    const int other = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    ASSERT_GE(other, 0);
    sockaddr_nl to = {};
    to.nl_family = AF_NETLINK;
    to.nl_pid = port;
    struct {
        nlmsghdr header;
        nlmsgerr error;
    } forged = {};
    forged.header.nlmsg_len = sizeof forged;
    forged.header.nlmsg_type = NLMSG_ERROR;
    forged.error.error = -EIO;
    ASSERT_EQ(sendto(other, &forged, sizeof forged, 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(sizeof forged));
    close(other);
    EXPECT_EQ(notifier->Wait(0), Result::kTimedOut);
    EXPECT_EQ(testutil::FindAddressWatchSocket(), watch) << "the watch stands as it was";

    ASSERT_EQ(Ip({"addr", "add", "10.77.2.1/24", "dev", "lo"}), 0);
    EXPECT_EQ(notifier->Wait(20000), Result::kChanged);
}

}  // namespace
