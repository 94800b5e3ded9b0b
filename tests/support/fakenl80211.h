// A stand-in for the kernel's nl80211 family on a generic-netlink port of its own, for the WLAN
// client opened with platform::OpenNl80211Client(port()). Real sockets carry every message, so
// the client's reading road (sequence checks, multi-part dumps, acknowledgements, sender checks)
// runs as against the kernel.
//
// It answers the family look-up (family "nl80211" with a "scan" group), the device, interface,
// scan, station and trigger requests about one Wi-Fi interface, the loopback (which every network
// namespace has, so its index and name are real), and sends scan notifications when the test
// asks. One datagram per message, the request's sequence number echoed, as the kernel does.
// Messages are built with libnl.
#pragma once

#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <linux/nl80211.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <netlink/attr.h>
#include <netlink/genl/genl.h>
#include <netlink/msg.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testutil {

// A raw generic-netlink socket on a port the kernel gives it: the fake's own, or that of
// a privileged local process sending to the client (sending needs CAP_NET_ADMIN).
class GenlPort {
public:
    GenlPort() {
        m_fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_GENERIC);
        sockaddr_nl local = {};
        local.nl_family = AF_NETLINK;
        socklen_t length = sizeof local;
        if (m_fd < 0 || bind(m_fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
            getsockname(m_fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
            Close();
            return;
        }
        m_port = local.nl_pid;
    }
    ~GenlPort() { Close(); }
    GenlPort(const GenlPort&) = delete;
    GenlPort& operator=(const GenlPort&) = delete;

    bool ok() const { return m_fd >= 0; }
    int fd() const { return m_fd; }
    uint32_t port() const { return m_port; }

    bool SendTo(uint32_t port, const std::vector<uint8_t>& message) const {
        sockaddr_nl to = {};
        to.nl_family = AF_NETLINK;
        to.nl_pid = port;
        return sendto(m_fd, message.data(), message.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
               static_cast<ssize_t>(message.size());
    }

private:
    void Close() {
        if (m_fd >= 0) close(m_fd);
        m_fd = -1;
    }
    int m_fd = -1;
    uint32_t m_port = 0;
};

class FakeNl80211 {
public:
    static constexpr uint16_t kFamilyId = 0x40;
    static constexpr uint32_t kScanGroup = GENL_ID_CTRL;  // a group every kernel has

    struct Bss {
        std::array<uint8_t, 6> bssid{};
        uint32_t frequencyMhz = 0;
        std::string ssid;
        bool associated = false;
    };

    FakeNl80211() {
        m_ifindex = if_nametoindex("lo");
        m_stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (!m_socket.ok() || m_stopFd < 0 || m_ifindex == 0) return;
        m_thread = std::thread([this] { Serve(); });
    }
    ~FakeNl80211() {
        if (m_thread.joinable()) {
            const uint64_t one = 1;
            if (write(m_stopFd, &one, sizeof one) < 0) std::abort();
            m_thread.join();
        }
        if (m_stopFd >= 0) close(m_stopFd);
    }
    FakeNl80211(const FakeNl80211&) = delete;
    FakeNl80211& operator=(const FakeNl80211&) = delete;

    bool ok() const { return m_thread.joinable(); }
    uint32_t port() const { return m_socket.port(); }
    std::string interfaceName() const { return "lo"; }

    // ---- The script ----
    void SetBss(std::vector<Bss> bss) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bss = std::move(bss);
    }
    // The next `count` scan dumps are marked as interrupted from their second message on.
    void InterruptScanDumps(int count) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_interruptions = count;
    }
    // Runs on the fake's thread right before a scan dump is answered, with the asking port and
    // the request's sequence number.
    void OnScanDump(std::function<void(uint32_t port, uint32_t seq)> hook) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_onScanDump = std::move(hook);
    }

    // ---- What was asked ----
    int scanDumps() const { return m_scanDumps; }
    // The ports that looked the family up, in order: the client's request socket, then its
    // notification socket.
    std::vector<uint32_t> lookupPorts() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lookupPorts;
    }

    // ---- Notifications ----
    // A notification of the interface with `command` (NL80211_CMD_NEW_SCAN_RESULTS, ...), as
    // the kernel multicasts it; the fake sends it with Notify, another sender as it likes.
    std::vector<uint8_t> Notification(uint8_t command) const {
        return Build(kFamilyId, 0, 0, 0, command,
                     [&](nl_msg* msg) { nla_put_u32(msg, NL80211_ATTR_IFINDEX, m_ifindex); });
    }
    bool Notify(uint32_t toPort, uint8_t command) const { return m_socket.SendTo(toPort, Notification(command)); }

    // One scan result with the given BSS, as the kernel sends it within a dump answering `seq`.
    std::vector<uint8_t> ScanResult(const Bss& bss, uint32_t seq, uint16_t flags = NLM_F_MULTI) const {
        return Build(kFamilyId, flags, seq, 0, NL80211_CMD_NEW_SCAN_RESULTS, [&](nl_msg* msg) {
            nla_put_u32(msg, NL80211_ATTR_IFINDEX, m_ifindex);
            nlattr* nest = nla_nest_start(msg, NL80211_ATTR_BSS);
            nla_put(msg, NL80211_BSS_BSSID, 6, bss.bssid.data());
            nla_put_u32(msg, NL80211_BSS_FREQUENCY, bss.frequencyMhz);
            std::vector<uint8_t> ies = {0, static_cast<uint8_t>(bss.ssid.size())};
            ies.insert(ies.end(), bss.ssid.begin(), bss.ssid.end());
            nla_put(msg, NL80211_BSS_INFORMATION_ELEMENTS, static_cast<int>(ies.size()), ies.data());
            if (bss.associated) nla_put_u32(msg, NL80211_BSS_STATUS, NL80211_BSS_STATUS_ASSOCIATED);
            nla_nest_end(msg, nest);
        });
    }
    static std::vector<uint8_t> Done(uint32_t seq, uint16_t flags = NLM_F_MULTI) {
        return Finish(seq, NLMSG_DONE, flags, [](nl_msg* msg) {
            int status = 0;
            nlmsg_append(msg, &status, sizeof status, NLMSG_ALIGNTO);
        });
    }

private:
    using Attrs = std::function<void(nl_msg*)>;

    static std::vector<uint8_t> Bytes(nl_msg* msg) {
        const nlmsghdr* header = nlmsg_hdr(msg);
        const auto* begin = reinterpret_cast<const uint8_t*>(header);
        return std::vector<uint8_t>(begin, begin + header->nlmsg_len);
    }
    static std::vector<uint8_t> Build(uint16_t type, uint16_t flags, uint32_t seq, uint32_t port, uint8_t command,
                                      const Attrs& attrs) {
        std::unique_ptr<nl_msg, void (*)(nl_msg*)> msg(nlmsg_alloc(), nlmsg_free);
        if (msg == nullptr || genlmsg_put(msg.get(), port, seq, type, 0, flags, command, 1) == nullptr) return {};
        attrs(msg.get());
        return Bytes(msg.get());
    }
    static std::vector<uint8_t> Finish(uint32_t seq, int type, uint16_t flags, const Attrs& payload) {
        std::unique_ptr<nl_msg, void (*)(nl_msg*)> msg(nlmsg_alloc(), nlmsg_free);
        if (msg == nullptr || nlmsg_put(msg.get(), 0, seq, type, 0, flags) == nullptr) return {};
        payload(msg.get());
        return Bytes(msg.get());
    }
    static std::vector<uint8_t> Ack(const nlmsghdr* request, int error) {
        return Finish(request->nlmsg_seq, NLMSG_ERROR, 0, [&](nl_msg* msg) {
            nlmsgerr ack = {};
            ack.error = error;
            ack.msg = *request;
            nlmsg_append(msg, &ack, sizeof ack, NLMSG_ALIGNTO);
        });
    }

    void Serve() {
        std::vector<uint8_t> buffer(1 << 16);
        pollfd fds[2] = {{m_stopFd, POLLIN, 0}, {m_socket.fd(), POLLIN, 0}};
        for (;;) {
            if (poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[0].revents != 0) return;
            sockaddr_nl from = {};
            socklen_t fromLength = sizeof from;
            const ssize_t n = recvfrom(m_socket.fd(), buffer.data(), buffer.size(), 0,
                                       reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (n <= 0) continue;
            int left = static_cast<int>(n);
            for (auto* header = reinterpret_cast<nlmsghdr*>(buffer.data()); nlmsg_ok(header, left);
                 header = nlmsg_next(header, &left)) {
                Answer(from.nl_pid, header);
            }
        }
    }

    void Send(uint32_t to, const std::vector<uint8_t>& message) { m_socket.SendTo(to, message); }

    void Answer(uint32_t to, const nlmsghdr* request) {
        if (request->nlmsg_len < NLMSG_HDRLEN + GENL_HDRLEN) return;
        const uint8_t command = static_cast<const genlmsghdr*>(nlmsg_data(request))->cmd;
        const bool dump = (request->nlmsg_flags & NLM_F_DUMP) == NLM_F_DUMP;
        const bool ack = (request->nlmsg_flags & NLM_F_ACK) != 0;
        const uint32_t seq = request->nlmsg_seq;
        const uint16_t multi = dump ? NLM_F_MULTI : 0;
        auto finish = [&] {
            if (dump) {
                Send(to, Done(seq));
            } else if (ack) {
                Send(to, Ack(request, 0));
            }
        };
        if (request->nlmsg_type == GENL_ID_CTRL && command == CTRL_CMD_GETFAMILY) {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_lookupPorts.push_back(to);
            }
            Send(to, Build(GENL_ID_CTRL, multi, seq, 0, CTRL_CMD_NEWFAMILY, [](nl_msg* msg) {
                nla_put_u16(msg, CTRL_ATTR_FAMILY_ID, kFamilyId);
                nla_put_string(msg, CTRL_ATTR_FAMILY_NAME, "nl80211");
                nlattr* groups = nla_nest_start(msg, CTRL_ATTR_MCAST_GROUPS);
                nlattr* group = nla_nest_start(msg, 1);
                nla_put_string(msg, CTRL_ATTR_MCAST_GRP_NAME, "scan");
                nla_put_u32(msg, CTRL_ATTR_MCAST_GRP_ID, kScanGroup);
                nla_nest_end(msg, group);
                nla_nest_end(msg, groups);
            }));
            finish();
            return;
        }
        if (request->nlmsg_type != kFamilyId) {
            Send(to, Ack(request, -EOPNOTSUPP));
            return;
        }
        switch (command) {
            case NL80211_CMD_GET_WIPHY:
                Send(to, Build(kFamilyId, multi, seq, 0, NL80211_CMD_NEW_WIPHY,
                               [](nl_msg* msg) { nla_put_u32(msg, NL80211_ATTR_WIPHY, 0); }));
                break;
            case NL80211_CMD_GET_INTERFACE:
                Send(to, Build(kFamilyId, multi, seq, 0, NL80211_CMD_NEW_INTERFACE, [&](nl_msg* msg) {
                    nla_put_u32(msg, NL80211_ATTR_IFINDEX, m_ifindex);
                    nla_put_string(msg, NL80211_ATTR_IFNAME, interfaceName().c_str());
                    nla_put_u32(msg, NL80211_ATTR_IFTYPE, NL80211_IFTYPE_STATION);
                }));
                break;
            case NL80211_CMD_GET_SCAN: {
                ++m_scanDumps;
                std::vector<Bss> bss;
                bool interrupt = false;
                std::function<void(uint32_t, uint32_t)> hook;
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    bss = m_bss;
                    interrupt = m_interruptions > 0;
                    if (interrupt) --m_interruptions;
                    hook = m_onScanDump;
                }
                if (hook) hook(to, seq);
                for (size_t i = 0; i < bss.size(); ++i) {
                    const bool marked = interrupt && i > 0;
                    Send(to, ScanResult(bss[i], seq, NLM_F_MULTI | (marked ? NLM_F_DUMP_INTR : 0)));
                }
                Send(to, Done(seq, NLM_F_MULTI | (interrupt ? NLM_F_DUMP_INTR : 0)));
                return;
            }
            case NL80211_CMD_GET_STATION:
                Send(to, Build(kFamilyId, multi, seq, 0, NL80211_CMD_NEW_STATION, [](nl_msg* msg) {
                    nlattr* info = nla_nest_start(msg, NL80211_ATTR_STA_INFO);
                    nla_put_u8(msg, NL80211_STA_INFO_SIGNAL, static_cast<uint8_t>(-60));
                    nla_nest_end(msg, info);
                }));
                break;
            case NL80211_CMD_TRIGGER_SCAN:
                break;
            default:
                Send(to, Ack(request, -EOPNOTSUPP));
                return;
        }
        finish();
    }

    GenlPort m_socket;
    unsigned m_ifindex = 0;
    int m_stopFd = -1;
    std::thread m_thread;
    std::atomic<int> m_scanDumps{0};
    mutable std::mutex m_mutex;
    std::vector<Bss> m_bss;
    int m_interruptions = 0;
    std::function<void(uint32_t, uint32_t)> m_onScanDump;
    std::vector<uint32_t> m_lookupPorts;
};

}  // namespace testutil
