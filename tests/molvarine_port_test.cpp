// The launcher's free-port search over the fixed range from 56789 (listed in locked-tests.txt).
#include <gtest/gtest.h>

#include "platform/winsock.h"
#include "service/molvarine/launcher.h"

namespace {

// Holds a UDP port on 127.0.0.1 for the test's lifetime.
class HeldPort {
public:
    explicit HeldPort(int port) {
        if (UdpSocketOpen(&m_fd) == 0 && UdpSocketBind(m_fd, true, port) == 0) m_held = true;
    }
    ~HeldPort() { UdpSocketClose(m_fd); }
    bool held() const { return m_held; }

private:
    int m_fd = -1;
    bool m_held = false;
};

TEST(FindFreePort, ProbesFrom56789) {
    {
        HeldPort probe(56789);
        if (!probe.held()) GTEST_SKIP() << "port 56789 is in use";
    }
    EXPECT_EQ(FindFreePort(), 56789);
}

TEST(FindFreePort, SkipsPortsTakenOnLoopback) {
    int first = FindFreePort();
    ASSERT_GE(first, kFirstFreePort);
    HeldPort a(first);
    HeldPort b(first + 1);
    if (!a.held() || !b.held()) GTEST_SKIP() << "ports next to " << first << " are in use";
    int third = FindFreePort(first);
    EXPECT_GE(third, first + 2);
    // Nothing between is skipped needlessly: the port found is free again for the caller.
    HeldPort c(third);
    EXPECT_TRUE(c.held());
}

TEST(FindFreePort, StopsAtTheLastPort) {
    HeldPort last(65535);
    if (!last.held()) GTEST_SKIP() << "port 65535 is in use";
    EXPECT_EQ(FindFreePort(65535), 0);
    EXPECT_EQ(FindFreePort(70000), 0);
}

}  // namespace
