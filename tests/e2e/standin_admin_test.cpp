// The stand-in service's admin requests as a shell script sends them: `curl -X POST URL`
// declares no body (neither Content-Length nor Transfer-Encoding), and the request must be
// served at once, as one with a declared body is, also when more follow on the same connection.
// Before, such a request waited for the 5-s read time-out and was answered 400.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/agentrunner.h"

namespace {

// An HTTP/1.1 connection to 127.0.0.1:port, kept open from one request to the next until the
// server closes it (httplib serves five requests per connection); each answer is awaited at
// most 30 s.
class RawConnection {
public:
    explicit RawConnection(int port) : m_port(port) { Open(); }
    ~RawConnection() { Close(); }
    bool ok() const { return m_fd >= 0; }

    struct Answer {
        int status = 0;  // 0: no whole answer came
        std::string body;
    };

    // Sends `request` as it stands and reads one answer (its body by its Content-Length).
    Answer Exchange(const std::string& request) {
        Answer answer;
        if (m_fd < 0 && !Open()) return answer;
        if (send(m_fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
            return answer;
        }
        std::size_t headEnd;
        while ((headEnd = m_pending.find("\r\n\r\n")) == std::string::npos) {
            if (!ReadMore()) return answer;
        }
        const std::string head = m_pending.substr(0, headEnd);
        std::size_t length = 0;
        const std::size_t field = head.find("Content-Length: ");
        if (field != std::string::npos) length = std::strtoul(head.c_str() + field + 16, nullptr, 10);
        while (m_pending.size() < headEnd + 4 + length) {
            if (!ReadMore()) return answer;
        }
        answer.status = std::atoi(head.c_str() + head.find(' ') + 1);
        answer.body = m_pending.substr(headEnd + 4, length);
        m_pending.erase(0, headEnd + 4 + length);
        if (head.find("Connection: close") != std::string::npos) Close();
        return answer;
    }

private:
    bool Open() {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_fd < 0) return false;
        timeval limit{30, 0};
        setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(m_port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(m_fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) Close();
        return m_fd >= 0;
    }

    void Close() {
        if (m_fd >= 0) close(m_fd);
        m_fd = -1;
        m_pending.clear();
    }

    bool ReadMore() {
        char buffer[4096];
        const ssize_t n = recv(m_fd, buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        m_pending.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    const int m_port;
    int m_fd = -1;
    std::string m_pending;
};

std::string Post(const std::string& target, const std::string& extraHeaders = "") {
    return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: */*\r\n" + extraHeaders + "\r\n";
}

TEST(standin_admin, PostsWithoutABodyAreAnsweredAtOnceOnOneConnection) {
    e2e::Standin service;
    ASSERT_TRUE(service.Start());
    RawConnection admin(service.adminPort());
    ASSERT_TRUE(admin.ok());

    struct Case {
        std::string request;
        std::string body;  // the answer's
    };
    const std::vector<Case> cases = {
        {Post("/admin/mode?set=500"), "500\n"},
        {Post("/admin/reject?marker=x"), "ok\n"},
        {Post("/admin/minidump?status=200"), "ok\n"},
        {Post("/admin/clear"), "ok\n"},
        // A declared body is still read, and the next request on the connection still parses.
        {Post("/admin/control", "Content-Length: 18\r\n") + R"({"queue_size": 7})" + "\n", "ok\n"},
        {Post("/admin/mode?set=ok", "Content-Length: 0\r\n"), "ok\n"},
        {Post("/admin/mode?set=slow", "Transfer-Encoding: chunked\r\n") + "3\r\nabc\r\n0\r\n\r\n", "slow\n"},
        {Post("/admin/mode?set=ok"), "ok\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        const auto started = e2e::Clock::now();
        const RawConnection::Answer answer = admin.Exchange(c.request);
        EXPECT_EQ(answer.status, 200) << "after " << e2e::SecondsSince(started) << " s";
        EXPECT_EQ(answer.body, c.body);
    }

    // The control answer set above is what the service now answers.
    RawConnection control(service.port());
    ASSERT_TRUE(control.ok());
    const RawConnection::Answer answer = control.Exchange(Post("/control", "Content-Length: 0\r\n"));
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "{\"queue_size\": 7}\n");

    // The demo's last request: the program ends.
    const RawConnection::Answer bye = admin.Exchange(Post("/admin/quit"));
    EXPECT_EQ(bye.status, 200);
    EXPECT_EQ(bye.body, "bye\n");
}

}  // namespace
