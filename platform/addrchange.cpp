// Address-change notifications from rtnetlink (through libnl-3). The messages only say that
// something happened to an IPv4 address; the set of addresses is read afresh with getifaddrs
// and compared, which also covers events lost to a receive-buffer overrun or to a failed socket.
#include "platform/addrchange.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <linux/rtnetlink.h>
#include <netlink/msg.h>
#include <netlink/netlink.h>
#include <netlink/socket.h>

#include <cerrno>
#include <chrono>
#include <set>
#include <string>

#include "platform/netlinkorigin.h"

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

// "<interface> <address>/<mask>" for every IPv4 address; false when the list cannot be had.
bool ReadIpv4Addresses(std::set<std::string>* out) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
        if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET || a->ifa_name == nullptr) continue;
        char address[INET_ADDRSTRLEN] = {};
        char mask[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr, address, sizeof address);
        if (a->ifa_netmask != nullptr && a->ifa_netmask->sa_family == AF_INET) {
            inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a->ifa_netmask)->sin_addr, mask, sizeof mask);
        }
        out->insert(std::string(a->ifa_name) + " " + address + "/" + mask);
    }
    freeifaddrs(list);
    return true;
}

struct NlSockDeleter {
    void operator()(nl_sock* sock) const { nl_socket_free(sock); }
};

class NetlinkAddrChangeNotifier : public AddrChangeNotifier {
public:
    explicit NetlinkAddrChangeNotifier(int stopFd) : m_stopFd(stopFd) {}
    ~NetlinkAddrChangeNotifier() override { close(m_stopFd); }

    uint32_t Request() override {
        if (m_sock != nullptr && !m_sockFailed) return 0;
        std::unique_ptr<nl_sock, NlSockDeleter> sock(nl_socket_alloc());
        if (sock == nullptr) return ENOMEM;
        // Subscribe before reading the baseline, so no change falls between the two.
        errno = 0;
        int rc = nl_connect(sock.get(), NETLINK_ROUTE);
        if (rc == 0) rc = nl_socket_add_membership(sock.get(), RTNLGRP_IPV4_IFADDR);
        if (rc == 0) rc = nl_socket_set_nonblocking(sock.get());
        if (rc != 0) return static_cast<uint32_t>(ErrnoOf(rc, errno));
        fcntl(nl_socket_get_fd(sock.get()), F_SETFD, FD_CLOEXEC);
        if (!m_haveKnown) {
            std::set<std::string> baseline;
            if (!ReadIpv4Addresses(&baseline)) return errno != 0 ? static_cast<uint32_t>(errno) : EIO;
            m_known = std::move(baseline);
            m_haveKnown = true;
        } else {
            // No watch stood since the socket failed: what changed meanwhile is for the next Wait.
            m_recheck = true;
        }
        // The failed socket goes only now that its successor stands.
        m_sock = std::move(sock);
        m_sockFailed = false;
        return 0;
    }

    WaitResult Wait(int timeoutMs) override {
        if (StopSet(0)) return WaitResult::kStopped;
        if (m_sock == nullptr || m_sockFailed) return WaitResult::kFailed;
        if (m_recheck) {
            const WaitResult result = Compare();
            if (result != WaitResult::kTimedOut) return result;
        }
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
        for (;;) {
            int wait = -1;
            if (timeoutMs >= 0) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
                wait = left > 0 ? static_cast<int>(left) : 0;
            }
            pollfd fds[2] = {{m_stopFd, POLLIN, 0}, {nl_socket_get_fd(m_sock.get()), POLLIN, 0}};
            const int ready = poll(fds, 2, wait);
            if (ready < 0) {
                if (errno == EINTR) continue;
                return WaitResult::kFailed;
            }
            if (fds[0].revents != 0) return WaitResult::kStopped;
            if (ready == 0) return WaitResult::kTimedOut;
            bool addressEvent = false;
            if (!Drain(&addressEvent)) {
                // Events after the failure may be lost: the next watch compares afresh.
                m_sockFailed = true;
                return WaitResult::kFailed;
            }
            if (addressEvent) {
                m_recheck = true;
                const WaitResult result = Compare();
                if (result != WaitResult::kTimedOut) return result;
            }
        }
    }

    void Stop() override {
        const uint64_t one = 1;
        if (write(m_stopFd, &one, sizeof one) < 0) {
            // Only a counter overflow fails, and then the event is set already.
        }
    }

    bool Pause(int ms) override { return StopSet(ms < 0 ? 0 : ms); }

private:
    // The error code for a libnl error; libnl folds the system errors it has no code for (such as
    // EMFILE) into one, so the system's own `systemError` is taken for those when there is one.
    static int ErrnoOf(int nlError, int systemError) {
        switch (-nlError) {
            case NLE_NOMEM: return ENOMEM;
            case NLE_PERM: return EPERM;
            case NLE_NOACCESS: return EACCES;
            case NLE_AF_NOSUPPORT: return EAFNOSUPPORT;
            case NLE_PROTO_MISMATCH: return EPROTONOSUPPORT;
            default: return systemError != 0 ? systemError : EIO;
        }
    }

    // True when the stop event is set, waiting up to ms for it.
    bool StopSet(int ms) {
        pollfd fd = {m_stopFd, POLLIN, 0};
        for (;;) {
            const int ready = poll(&fd, 1, ms);
            if (ready < 0 && errno == EINTR) continue;
            return ready > 0;
        }
    }

    // Reads the addresses and compares them with the set last known: kChanged (the read set is
    // then the known one), kTimedOut when equal, kFailed when they cannot be read (the comparison
    // stays due).
    WaitResult Compare() {
        std::set<std::string> now;
        if (!ReadIpv4Addresses(&now)) return WaitResult::kFailed;
        m_recheck = false;
        if (now == m_known) return WaitResult::kTimedOut;
        m_known = std::move(now);
        return WaitResult::kChanged;
    }

    static int OnMessage(nl_msg* msg, void* arg) {
        const int type = nlmsg_hdr(msg)->nlmsg_type;
        if (type == RTM_NEWADDR || type == RTM_DELADDR) *static_cast<bool*>(arg) = true;
        return NL_OK;
    }

    // Reads every pending message; those not from the kernel are skipped unread. False when the
    // socket failed. An overrun (ENOBUFS) lost events, so it counts as an address event.
    bool Drain(bool* addressEvent) {
        std::unique_ptr<nl_cb, void (*)(nl_cb*)> cb(nl_cb_alloc(NL_CB_DEFAULT), nl_cb_put);
        if (cb == nullptr) return false;
        AcceptOnlyFrom(cb.get(), kKernelNetlinkPort);
        nl_cb_set(cb.get(), NL_CB_VALID, NL_CB_CUSTOM, &NetlinkAddrChangeNotifier::OnMessage, addressEvent);
        // Notifications carry no sequence of ours.
        nl_cb_set(cb.get(), NL_CB_SEQ_CHECK, NL_CB_CUSTOM, [](nl_msg*, void*) { return static_cast<int>(NL_OK); },
                  nullptr);
        for (;;) {
            const int rc = nl_recvmsgs_report(m_sock.get(), cb.get());
            if (rc > 0) continue;
            if (rc == -NLE_AGAIN) return true;
            if (rc == -NLE_NOMEM) {
                *addressEvent = true;
                continue;
            }
            return rc == 0;
        }
    }

    const int m_stopFd;
    std::unique_ptr<nl_sock, NlSockDeleter> m_sock;
    bool m_sockFailed = false;  // m_sock reported an error; kept until Request replaces it
    std::set<std::string> m_known;
    bool m_haveKnown = false;  // m_known was read (at the first watch)
    bool m_recheck = false;    // the addresses may differ from m_known without a new event
};

}  // namespace

std::unique_ptr<AddrChangeNotifier> CreateAddrChangeNotifier() {
    const int stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stopFd < 0) return nullptr;
    return std::make_unique<NetlinkAddrChangeNotifier>(stopFd);
}

}  // namespace platform
