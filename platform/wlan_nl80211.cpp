// The WLAN client over nl80211 (generic netlink, through libnl-genl-3).
//
// Requests go over one socket, serialised by a mutex; notifications come from a second socket
// subscribed to the "scan" group, read by a thread of the client's own that an eventfd stops.
// Both sockets read only what the family's port (the kernel's) sent: answers and notifications
// from any other sender (only a privileged one can send to them at all) are skipped unread.
#include "platform/wlan_nl80211.h"

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <linux/nl80211.h>
#include <netlink/attr.h>
#include <netlink/genl/ctrl.h>
#include <netlink/genl/genl.h>
#include <netlink/msg.h>
#include <netlink/netlink.h>
#include <netlink/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/netlinkorigin.h"

namespace platform {

namespace {

// Bit 4 of the 16-bit capability field: 0x0411 has it set, 0x0401 does not.
constexpr uint16_t kCapabilityPrivacy = 0x0010;
constexpr uint8_t kSsidElementId = 0;
// Set as the socket's receive timeout, so it bounds each wait for data. A dump that keeps
// delivering messages may take longer than this in total.
constexpr int kRequestTimeoutSeconds = 5;
// Far above any nl80211 answer; a bigger length is not a message.
constexpr size_t kMaxMessageBytes = 1u << 20;

// A copy of the message in 4-byte aligned storage, its header checked against the bytes
// really there, and its attributes parsed by `policy`. Null header when anything is off.
class GenlMessage {
public:
    // On success the pointers in `tb` lead into m_storage, so the object must stay in scope for as
    // long as the caller reads attributes. The caller checks ok() first, since a constructor that
    // returns early leaves m_ok false.
    GenlMessage(const void* message, size_t length, uint8_t command, nlattr** tb, int maxType,
                const nla_policy* policy) {
        // The netlink and generic netlink headers take 16 + 4 = 20 bytes. Anything shorter cannot
        // hold the fields read below.
        if (message == nullptr || length < NLMSG_HDRLEN + GENL_HDRLEN || length > kMaxMessageBytes) return;
        // Rounds up to whole 32-bit words: 21 bytes need (21 + 3) / 4 = 6 words, 24 bytes.
        m_storage.resize((length + 3) / 4);
        std::memcpy(m_storage.data(), message, length);
        auto* header = reinterpret_cast<nlmsghdr*>(m_storage.data());
        // The header's own length is what libnl parses by, so it must neither run past the bytes
        // copied nor be too small for the two headers. Bytes beyond it are ignored.
        if (header->nlmsg_len > length || header->nlmsg_len < NLMSG_HDRLEN + GENL_HDRLEN) return;
        if (genlmsg_hdr(header)->cmd != command) return;
        if (genlmsg_parse(header, 0, tb, maxType, policy) != 0) return;
        m_ok = true;
    }
    bool ok() const { return m_ok; }

private:
    std::vector<uint32_t> m_storage;
    bool m_ok = false;
};

// Validation tables for libnl, indexed by attribute number. An entry left at zero puts no demand
// on its attribute, so code reading such an attribute must go by its actual length, as is done for
// the information elements.
struct Policies {
    nla_policy top[NL80211_ATTR_MAX + 1] = {};
    nla_policy bss[NL80211_BSS_MAX + 1] = {};
    nla_policy station[NL80211_STA_INFO_MAX + 1] = {};
    nla_policy rate[NL80211_RATE_INFO_MAX + 1] = {};

    Policies() {
        top[NL80211_ATTR_IFINDEX].type = NLA_U32;
        top[NL80211_ATTR_IFNAME].type = NLA_STRING;  // libnl insists on the trailing NUL
        // IFNAMSIZ counts the NUL, so a name has at most 15 characters.
        top[NL80211_ATTR_IFNAME].maxlen = IFNAMSIZ;
        top[NL80211_ATTR_IFTYPE].type = NLA_U32;
        top[NL80211_ATTR_BSS].type = NLA_NESTED;
        top[NL80211_ATTR_STA_INFO].type = NLA_NESTED;
        // Equal minimum and maximum make any other length a parse failure; ParseNl80211Bss relies
        // on that when it copies six bytes without looking at the length.
        bss[NL80211_BSS_BSSID].minlen = 6;
        bss[NL80211_BSS_BSSID].maxlen = 6;
        bss[NL80211_BSS_FREQUENCY].type = NLA_U32;
        bss[NL80211_BSS_FREQUENCY_OFFSET].type = NLA_U32;
        bss[NL80211_BSS_CAPABILITY].type = NLA_U16;
        bss[NL80211_BSS_STATUS].type = NLA_U32;
        station[NL80211_STA_INFO_SIGNAL].type = NLA_U8;
        station[NL80211_STA_INFO_RX_BITRATE].type = NLA_NESTED;
        station[NL80211_STA_INFO_TX_BITRATE].type = NLA_NESTED;
        rate[NL80211_RATE_INFO_BITRATE].type = NLA_U16;
        rate[NL80211_RATE_INFO_BITRATE32].type = NLA_U32;
    }
};

// Built on first use. Initialising a local static is thread-safe in C++11 and later, which matters
// because callers and the notification thread both come here; afterwards the tables are only read.
const Policies& Policy() {
    static const Policies policies;
    return policies;
}

// kbit/s of a nested rate: the 32-bit value when given, else the 16-bit one (both 100 kbit/s).
uint64_t RateKbps(nlattr* nested) {
    // A station entry without this rate passes null here, which gives 0 just as an unparsable rate
    // does.
    if (nested == nullptr) return 0;
    nlattr* rate[NL80211_RATE_INFO_MAX + 1] = {};
    if (nla_parse_nested(rate, NL80211_RATE_INFO_MAX, nested, Policy().rate) != 0) {
        return 0;
    }
    // Tried first because the 16-bit value cannot go above 65535, that is 6,553,500 kbit/s.
    if (rate[NL80211_RATE_INFO_BITRATE32] != nullptr) {
        // Widened before multiplying: a value of 50,000,000 gives 5,000,000,000, which no longer
        // fits in 32 bits. An ordinary 8667 becomes 866,700 kbit/s.
        return static_cast<uint64_t>(nla_get_u32(rate[NL80211_RATE_INFO_BITRATE32])) * 100;
    }
    if (rate[NL80211_RATE_INFO_BITRATE] != nullptr) {
        return static_cast<uint64_t>(nla_get_u16(rate[NL80211_RATE_INFO_BITRATE])) * 100;
    }
    return 0;
}

}  // namespace

// Steps from element to element by their length bytes until it meets the first SSID element. In
// the bytes 1, 2, x, x, 0, 3, 'l', 'a', 'b' the first element has id 1 and length 2, so `at` moves
// to 4, where id 0 and length 3 give "lab".
WlanSsid SsidFromInformationElements(const uint8_t* ies, size_t length) {
    WlanSsid ssid;
    size_t at = 0;
    // Both the id and the length byte must lie inside the run before they are read.
    while (ies != nullptr && at + 2 <= length) {
        const uint8_t id = ies[at];
        const size_t elementLength = ies[at + 1];
        // Written as a subtraction from `length`, which cannot wrap because the loop condition
        // guarantees at + 2 <= length.
        if (elementLength > length - at - 2) break;  // cut short
        if (id == kSsidElementId) {
            // The length byte can say up to 255, so it is capped before the copy into the fixed
            // array.
            ssid.length = static_cast<uint32_t>(std::min(elementLength, kWlanSsidMaxLength));
            std::memcpy(ssid.bytes, ies + at + 2, ssid.length);
            break;
        }
        at += 2 + elementLength;
    }
    return ssid;
}

// For example, -70 dBm gives 2 * (-70 + 100) = 60. The two early returns keep the result in range
// and a negative number out of the unsigned cast.
uint32_t SignalQualityFromDbm(int dbm) {
    if (dbm <= -100) return 0;
    if (dbm >= -50) return 100;
    return static_cast<uint32_t>(2 * (dbm + 100));
}

// `out` is left alone when the message is malformed or lacks the index or name. An empty name also
// answers false, but by then the fields have been written, so callers must go by the return value.
bool ParseNl80211Interface(const void* message, size_t length, Nl80211Interface* out) {
    nlattr* tb[NL80211_ATTR_MAX + 1] = {};
    GenlMessage parsed(message, length, NL80211_CMD_NEW_INTERFACE, tb, NL80211_ATTR_MAX, Policy().top);
    if (!parsed.ok() || tb[NL80211_ATTR_IFINDEX] == nullptr || tb[NL80211_ATTR_IFNAME] == nullptr) return false;
    out->ifindex = nla_get_u32(tb[NL80211_ATTR_IFINDEX]);
    out->name = nla_get_string(tb[NL80211_ATTR_IFNAME]);
    out->type = tb[NL80211_ATTR_IFTYPE] != nullptr ? nla_get_u32(tb[NL80211_ATTR_IFTYPE]) : 0;
    return !out->name.empty();
}

// Parses two levels: the message's attributes, then those nested in the BSS attribute. `out` is
// reset only once both have passed, so a rejected message leaves it unchanged; optional attributes
// that are absent leave their defaults.
bool ParseNl80211Bss(const void* message, size_t length, Nl80211Bss* out) {
    nlattr* tb[NL80211_ATTR_MAX + 1] = {};
    GenlMessage parsed(message, length, NL80211_CMD_NEW_SCAN_RESULTS, tb, NL80211_ATTR_MAX, Policy().top);
    if (!parsed.ok() || tb[NL80211_ATTR_BSS] == nullptr) return false;
    nlattr* bss[NL80211_BSS_MAX + 1] = {};
    if (nla_parse_nested(bss, NL80211_BSS_MAX, tb[NL80211_ATTR_BSS], Policy().bss) != 0 ||
        bss[NL80211_BSS_BSSID] == nullptr) {
        return false;
    }
    *out = Nl80211Bss();
    // Zero means the message named no interface; ScanResults then fills in the index it asked for.
    out->ifindex = tb[NL80211_ATTR_IFINDEX] != nullptr ? nla_get_u32(tb[NL80211_ATTR_IFINDEX]) : 0;
    std::memcpy(out->bssid, nla_data(bss[NL80211_BSS_BSSID]), 6);
    if (bss[NL80211_BSS_FREQUENCY] != nullptr) {
        // The frequency comes in MHz and the offset in kHz: 2412 becomes 2,412,000, and 902 with
        // an offset of 500 becomes 902,500. The sum is kept in 64 bits and clamped, so an absurd
        // frequency cannot wrap into a plausible one.
        uint64_t khz = static_cast<uint64_t>(nla_get_u32(bss[NL80211_BSS_FREQUENCY])) * 1000;
        if (bss[NL80211_BSS_FREQUENCY_OFFSET] != nullptr) khz += nla_get_u32(bss[NL80211_BSS_FREQUENCY_OFFSET]);
        out->frequencyKhz = static_cast<uint32_t>(std::min<uint64_t>(khz, UINT32_MAX));
    }
    if (bss[NL80211_BSS_CAPABILITY] != nullptr) {
        out->privacy = (nla_get_u16(bss[NL80211_BSS_CAPABILITY]) & kCapabilityPrivacy) != 0;
    }
    if (bss[NL80211_BSS_STATUS] != nullptr) {
        const uint32_t status = nla_get_u32(bss[NL80211_BSS_STATUS]);
        // A status beyond the known range is treated like none at all, so StateOf matches it to no
        // state.
        out->status = status <= NL80211_BSS_STATUS_IBSS_JOINED ? static_cast<int>(status) : -1;
    }
    // The beacon's elements are a fallback, read only when the other attribute is missing. The two
    // are not merged.
    nlattr* ies = bss[NL80211_BSS_INFORMATION_ELEMENTS] != nullptr ? bss[NL80211_BSS_INFORMATION_ELEMENTS]
                                                                     : bss[NL80211_BSS_BEACON_IES];
    if (ies != nullptr) {
        out->ssid = SsidFromInformationElements(static_cast<const uint8_t*>(nla_data(ies)),
                                                static_cast<size_t>(nla_len(ies)));
    }
    return true;
}

// Signal and both rates are optional: a station entry with none of them still parses, with
// hasSignal false and the rates 0.
bool ParseNl80211Station(const void* message, size_t length, Nl80211Station* out) {
    nlattr* tb[NL80211_ATTR_MAX + 1] = {};
    GenlMessage parsed(message, length, NL80211_CMD_NEW_STATION, tb, NL80211_ATTR_MAX, Policy().top);
    if (!parsed.ok() || tb[NL80211_ATTR_STA_INFO] == nullptr) return false;
    nlattr* info[NL80211_STA_INFO_MAX + 1] = {};
    if (nla_parse_nested(info, NL80211_STA_INFO_MAX, tb[NL80211_ATTR_STA_INFO],
                         Policy().station) != 0) {
        return false;
    }
    *out = Nl80211Station();
    if (info[NL80211_STA_INFO_SIGNAL] != nullptr) {
        out->hasSignal = true;
        // The attribute is an unsigned byte holding a signed dBm value: 196 (0xC4) reads back as
        // -60. Without the cast to int8_t it would stay 196 and count as full quality.
        out->signalDbm = static_cast<int8_t>(nla_get_u8(info[NL80211_STA_INFO_SIGNAL]));
    }
    out->rxRateKbps = RateKbps(info[NL80211_STA_INFO_RX_BITRATE]);
    out->txRateKbps = RateKbps(info[NL80211_STA_INFO_TX_BITRATE]);
    return true;
}

namespace {

// Takes a positive errno, so the negative values the kernel sends must be negated first, as
// RequestLocked does.
uint32_t ErrnoToWlanError(int error) {
    switch (error) {
        case 0: return 0;
        case ENODEV:
        case ENOENT:
        case ENXIO: return kWlanErrorNotFound;
        case EPERM:
        case EACCES: return kWlanErrorAccessDenied;
        case EBUSY: return kWlanErrorBusy;
        case ENOMEM: return kWlanErrorNotEnoughMemory;
        case EAGAIN: return kWlanErrorTimeout;
        default: return kWlanErrorGenFailure;
    }
}

struct NlSockDeleter {
    // Freeing the socket also closes its descriptor, so nobody may close that descriptor
    // separately.
    void operator()(nl_sock* sock) const { nl_socket_free(sock); }
};
using NlSock = std::unique_ptr<nl_sock, NlSockDeleter>;

// A generic-netlink socket connected to `peerPort`, whose own handlers (those the family
// look-ups use) read only what that port sent; null when it cannot be made.
NlSock ConnectGenl(uint32_t peerPort) {
    NlSock sock(nl_socket_alloc());
    if (sock == nullptr || genl_connect(sock.get()) != 0) return nullptr;
    // Keeps the descriptor from being inherited by a program this process executes.
    fcntl(nl_socket_get_fd(sock.get()), F_SETFD, FD_CLOEXEC);
    // Sets where requests are sent; the filter on what is received is a separate step below.
    nl_socket_set_peer_port(sock.get(), peerPort);
    // nl_socket_get_cb takes a reference of its own, which nl_cb_put gives back. It is the
    // socket's live handler set and not a copy, so the filter installed through it stays in force
    // after `own` is gone.
    std::unique_ptr<nl_cb, void (*)(nl_cb*)> own(nl_socket_get_cb(sock.get()), nl_cb_put);
    if (own == nullptr) return nullptr;
    AcceptOnlyFrom(own.get(), peerPort);
    return sock;
}

// What one request collects while its answers are read.
struct RequestState {
    int error = 1;  // 1 while waiting, 0 when done, else the negative errno the kernel sent
    bool interrupted = false;  // a dump whose list changed while it was read
    // Borrowed from the caller of RequestLocked, and valid only while that call runs.
    const std::function<void(nlmsghdr*)>* onMessage = nullptr;
};

int OnValid(nl_msg* msg, void* arg) {
    auto* state = static_cast<RequestState*>(arg);
    (*state->onMessage)(nlmsg_hdr(msg));
    return NL_OK;
}
// Called at the end of a dump. Setting `error` to 0 is what ends the receive loop in
// RequestLocked.
int OnFinish(nl_msg*, void* arg) {
    static_cast<RequestState*>(arg)->error = 0;
    return NL_SKIP;
}
// Called for the acknowledgement libnl asks for by default, which ends a request that is not a
// dump. Any data message of such a request has gone through OnValid by then.
int OnAck(nl_msg*, void* arg) {
    static_cast<RequestState*>(arg)->error = 0;
    return NL_STOP;
}
int OnDumpInterrupted(nl_msg*, void* arg) {
    static_cast<RequestState*>(arg)->interrupted = true;
    return NL_OK;  // read on to the end, so the socket stays in step
}
int OnError(sockaddr_nl*, nlmsgerr* err, void* arg) {
    // Always stores a negative number, since 0 would read as success and a positive value would
    // keep RequestLocked waiting.
    static_cast<RequestState*>(arg)->error = err->error < 0 ? err->error : -EPROTO;
    return NL_STOP;
}

// Requests and notifications each have their own socket and mutex, so a slow request does not hold
// up the notification thread. Queries and scans go through Request or Dump, which lock and
// reconnect, then RequestLocked, which does one exchange; the public method finally records its
// result through Fail.
class Nl80211Client : public WlanClient {
public:
    explicit Nl80211Client(uint32_t peerPort) : m_peerPort(peerPort) {}
    ~Nl80211Client() override {
        // The thread polls m_stopFd and uses other members, so it must be joined before the
        // descriptor is closed and the members go away.
        UnregisterNotification();
        if (m_stopFd >= 0) close(m_stopFd);
    }

    // kWlanErrorServiceNotActive without nl80211 or without any wireless device.
    uint32_t Open() {
        std::lock_guard<std::mutex> lock(m_requestMutex);
        if (!Reconnect()) return kWlanErrorServiceNotActive;
        int devices = 0;
        // Calls DumpLocked directly because Dump would lock m_requestMutex a second time. The
        // messages are only counted, not parsed, as all that matters is whether there was at least
        // one.
        const uint32_t rc = DumpLocked(
            NL80211_CMD_GET_WIPHY, nullptr, [&](nlmsghdr*) { ++devices; }, [&] { devices = 0; });
        if (rc != 0) return rc;
        return devices > 0 ? 0 : kWlanErrorServiceNotActive;
    }

    // Lists station and P2P client interfaces and appends them to `out`, which is not cleared
    // first.
    uint32_t EnumInterfaces(std::vector<WlanInterfaceInfo>* out) override {
        std::vector<Nl80211Interface> found;
        const uint32_t rc = Dump(
            NL80211_CMD_GET_INTERFACE, nullptr,
            [&](nlmsghdr* header) {
                Nl80211Interface info;
                if (ParseNl80211Interface(header, header->nlmsg_len, &info) &&
                    (info.type == NL80211_IFTYPE_STATION || info.type == NL80211_IFTYPE_P2P_CLIENT)) {
                    found.push_back(info);
                }
            },
            [&] { found.clear(); });
        if (rc != 0) return Fail(rc);
        // Done after the interface dump has finished: ScanResults takes m_requestMutex again, so
        // calling it from the reader above would deadlock.
        for (const Nl80211Interface& info : found) {
            WlanInterfaceInfo listed;
            listed.id = info.name;
            std::vector<Nl80211Bss> bss;
            // Failing to read one interface's scan results does not fail the whole list; that
            // interface is reported as not ready.
            listed.state = ScanResults(info.ifindex, &bss) == 0 ? StateOf(bss, nullptr) : kWlanStateNotReady;
            out->push_back(listed);
        }
        return Fail(0);
    }

    // There is one registration at a time, and a new one replaces the old. Arguments refused by
    // the first check leave the old one running, but any later failure leaves none.
    uint32_t RegisterNotification(uint32_t source, bool /*ignoreDuplicate*/, WlanNotificationCallback callback,
                                  void* context) override {
        if (source != kWlanNotificationSourceAcm || callback == nullptr) return Fail(kWlanErrorGenFailure);
        // Has to come before the lock below, because it takes m_notifyMutex itself.
        UnregisterNotification();
        std::lock_guard<std::mutex> lock(m_notifyMutex);
        NlSock sock = ConnectGenl(m_peerPort);
        if (sock == nullptr) return Fail(kWlanErrorServiceNotActive);
        // Looked up while the socket still blocks and belongs to no group, so the answer can be
        // waited for and no notification gets in between.
        const int group = genl_ctrl_resolve_grp(sock.get(), "nl80211", "scan");
        if (group < 0) return Fail(kWlanErrorServiceNotActive);
        // Notifications answer no request of this socket, so their sequence numbers would not
        // match the ones libnl expects.
        nl_socket_disable_seq_check(sock.get());
        // Non-blocking mode lets NotificationLoop read until nothing is left and then go back to
        // poll, where it can also see the stop signal.
        if (nl_socket_add_membership(sock.get(), group) != 0 || nl_socket_set_nonblocking(sock.get()) != 0) {
            return Fail(kWlanErrorGenFailure);
        }
        // Created by the first registration and then kept for later ones until the destructor
        // closes it.
        if (m_stopFd < 0) m_stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (m_stopFd < 0) return Fail(ErrnoToWlanError(errno));
        // The thread reads these members without a lock, so all of them must be set before it
        // starts.
        m_eventSock = std::move(sock);
        m_callback = callback;
        m_context = context;
        m_thread = std::thread(&Nl80211Client::NotificationLoop, this);
        return Fail(0);
    }

    // Does nothing without a registration, so it can be called repeatedly. Because it joins the
    // thread, no callback is running or will start once it returns.
    void UnregisterNotification() override {
        std::lock_guard<std::mutex> lock(m_notifyMutex);
        if (!m_thread.joinable()) return;
        const uint64_t one = 1;
        if (write(m_stopFd, &one, sizeof one) < 0) {
            // The counter cannot overflow from one write; a failure leaves nothing to wake.
        }
        // A thread that has already left its loop still needs joining. The socket may be freed
        // only after this, since the loop holds a plain pointer to it.
        m_thread.join();
        // The loop only polls the eventfd and never reads it, so the counter is still set here.
        // Left that way, it would make the thread of the next registration stop at once.
        uint64_t drained = 0;
        if (read(m_stopFd, &drained, sizeof drained) < 0) {
            // Nothing was pending.
        }
        m_eventSock.reset();
        m_callback = nullptr;
    }

    // Returns once the kernel has accepted or refused the scan, without waiting for results.
    // Completion is announced through the notification socket, and the networks are then read with
    // the query methods.
    uint32_t Scan(const std::string& interfaceId) override {
        const unsigned ifindex = if_nametoindex(interfaceId.c_str());
        if (ifindex == 0) return Fail(kWlanErrorNotFound);
        // One empty SSID: an active scan for every network.
        auto build = [&](nl_msg* msg) {
            if (nla_put_u32(msg, NL80211_ATTR_IFINDEX, ifindex) != 0) return false;
            nlattr* ssids = nla_nest_start(msg, NL80211_ATTR_SCAN_SSIDS);
            if (ssids == nullptr || nla_put(msg, 1, 0, "") != 0) return false;
            // Closes the container by writing its final length, so it must follow everything put
            // inside.
            nla_nest_end(msg, ssids);
            return true;
        };
        return Fail(Request(NL80211_CMD_TRIGGER_SCAN, 0, build, [](nlmsghdr*) {}));
    }

    // Counts distinct SSIDs, not access points: entries named "home", "home" and "cafe" count as
    // 2. All entries with an empty SSID together count as one network. `count` is not written on
    // failure.
    uint32_t GetAvailableNetworkCount(const std::string& interfaceId, uint32_t* count) override {
        std::vector<Nl80211Bss> bss;
        const uint32_t rc = ScanResultsOf(interfaceId, &bss);
        if (rc != 0) return Fail(rc);
        std::set<std::string> networks;
        for (const Nl80211Bss& entry : bss) {
            // Built with an explicit length because an SSID is raw bytes and may contain a NUL.
            networks.insert(std::string(reinterpret_cast<const char*>(entry.ssid.bytes), entry.ssid.length));
        }
        *count = static_cast<uint32_t>(networks.size());
        return Fail(0);
    }

    uint32_t QueryCurrentConnection(const std::string& interfaceId, WlanConnection* out) override {
        std::vector<Nl80211Bss> bss;
        const uint32_t rc = ScanResultsOf(interfaceId, &bss);
        if (rc != 0) return Fail(rc);
        // Will point into `bss`, so that vector must not change while `current` is in use.
        const Nl80211Bss* current = nullptr;
        *out = WlanConnection();
        out->state = StateOf(bss, &current);
        // Not being connected is a successful answer that carries only the state. A joined ad hoc
        // network also ends here, although StateOf has set `current` for it.
        if (out->state != kWlanStateConnected || current == nullptr) return Fail(0);
        out->ssid = current->ssid;
        std::memcpy(out->bssid, current->bssid, 6);
        out->securityEnabled = current->privacy;
        // Signal and rates come from the station entry of the access point; without one the
        // connection is still reported, with zeros.
        Nl80211Station station;
        bool haveStation = false;
        auto build = [&](nl_msg* msg) {
            return nla_put_u32(msg, NL80211_ATTR_IFINDEX, current->ifindex) == 0 &&
                   nla_put(msg, NL80211_ATTR_MAC, 6, current->bssid) == 0;
        };
        // The result is deliberately not checked, as the link figures are optional. Once one
        // station entry has parsed, later messages are not parsed and cannot overwrite it.
        Request(NL80211_CMD_GET_STATION, 0, build, [&](nlmsghdr* header) {
            haveStation = haveStation || ParseNl80211Station(header, header->nlmsg_len, &station);
        });
        if (haveStation) {
            out->signalQuality = station.hasSignal ? SignalQualityFromDbm(station.signalDbm) : 0;
            out->rxRate = station.rxRateKbps;
            out->txRate = station.txRateKbps;
        }
        return Fail(0);
    }

    // Gives one entry per BSS, so several access points sharing an SSID all appear, unlike in
    // GetAvailableNetworkCount. Entries are appended to `out`.
    uint32_t GetNetworkBssList(const std::string& interfaceId, bool /*securityEnabled*/,
                               std::vector<WlanBssEntry>* out) override {
        std::vector<Nl80211Bss> bss;
        const uint32_t rc = ScanResultsOf(interfaceId, &bss);
        if (rc != 0) return Fail(rc);
        for (const Nl80211Bss& entry : bss) {
            WlanBssEntry listed;
            std::memcpy(listed.bssid, entry.bssid, 6);
            listed.centerFrequencyKhz = entry.frequencyKhz;
            listed.ssid = entry.ssid;
            out->push_back(listed);
        }
        return Fail(0);
    }

    uint32_t LastError() const override { return m_lastError; }

private:
    using Builder = std::function<bool(nl_msg*)>;
    using Reader = std::function<void(nlmsghdr*)>;

    // Also used for success: Fail(0) clears what LastError would otherwise still report from an
    // earlier call.
    uint32_t Fail(uint32_t code) {
        m_lastError = code;
        return code;
    }

    // The interface's state from its scan results; `current` gets the BSS it is joined to. An
    // association wins over an ad hoc network, which wins over a mere authentication.
    static uint32_t StateOf(const std::vector<Nl80211Bss>& bss, const Nl80211Bss** current) {
        const struct {
            int status;
            uint32_t state;
        } ranked[] = {{NL80211_BSS_STATUS_ASSOCIATED, kWlanStateConnected},
                      {NL80211_BSS_STATUS_IBSS_JOINED, kWlanStateAdHocNetworkFormed},
                      {NL80211_BSS_STATUS_AUTHENTICATED, kWlanStateAuthenticating}};
        // Rank is the outer loop, so list order does not decide between ranks: with an
        // authenticated entry first and an associated one second, the result is connected and
        // `current` is the second. Within one rank the first entry wins. With no match, `current`
        // is not written.
        for (const auto& rank : ranked) {
            for (const Nl80211Bss& entry : bss) {
                if (entry.status != rank.status) continue;
                if (current != nullptr) *current = &entry;
                return rank.state;
            }
        }
        return kWlanStateDisconnected;
    }

    // Returns its code without recording it; the public methods calling it pass it to Fail.
    uint32_t ScanResultsOf(const std::string& interfaceId, std::vector<Nl80211Bss>* out) {
        const unsigned ifindex = if_nametoindex(interfaceId.c_str());
        if (ifindex == 0) return kWlanErrorNotFound;
        return ScanResults(ifindex, out);
    }

    uint32_t ScanResults(uint32_t ifindex, std::vector<Nl80211Bss>* out) {
        auto build = [&](nl_msg* msg) { return nla_put_u32(msg, NL80211_ATTR_IFINDEX, ifindex) == 0; };
        // If the dump is restarted, only the entries added by this call are dropped, and whatever
        // the caller already had in `out` stays.
        const size_t before = out->size();
        return Dump(
            NL80211_CMD_GET_SCAN, build,
            [&](nlmsghdr* header) {
                Nl80211Bss entry;
                if (ParseNl80211Bss(header, header->nlmsg_len, &entry)) {
                    // QueryCurrentConnection addresses its station request with this index, so it
                    // must not stay 0.
                    if (entry.ifindex == 0) entry.ifindex = ifindex;
                    out->push_back(entry);
                }
            },
            [&] { out->resize(before); });
    }

    // Entry point for requests that are not dumps. `build` and `read` run with m_requestMutex
    // held, so neither may call Request or Dump.
    uint32_t Request(uint8_t command, int flags, const Builder& build, const Reader& read) {
        std::lock_guard<std::mutex> lock(m_requestMutex);
        // The socket is null after RequestLocked has dropped it or a reconnect has failed, so each
        // new call tries again to connect.
        if (m_sock == nullptr && !Reconnect()) return kWlanErrorServiceNotActive;
        return RequestLocked(command, flags, build, read, nullptr);
    }

    uint32_t Dump(uint8_t command, const Builder& build, const Reader& read, const std::function<void()>& restart) {
        std::lock_guard<std::mutex> lock(m_requestMutex);
        if (m_sock == nullptr && !Reconnect()) return kWlanErrorServiceNotActive;
        return DumpLocked(command, build, read, restart);
    }

    // A dump the kernel marks as interrupted (its list changed while it was read, as the BSS list
    // does during a scan) is read once more from the start, after `restart` has undone what
    // `read` took from the first; a second interruption is a failure.
    // REQUIRES: m_requestMutex held and m_sock connected.
    uint32_t DumpLocked(uint8_t command, const Builder& build, const Reader& read,
                        const std::function<void()>& restart) {
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (attempt > 0) restart();
            bool interrupted = false;
            const uint32_t rc = RequestLocked(command, NLM_F_DUMP, build, read, &interrupted);
            // An error is returned at once; only a dump that succeeded but was interrupted goes
            // round again.
            if (rc != 0 || !interrupted) return rc;
        }
        return kWlanErrorGenFailure;
    }

    // `interrupted` (may be null) tells whether a dump was marked as interrupted.
    // REQUIRES: m_requestMutex held and m_sock connected.
    uint32_t RequestLocked(uint8_t command, int flags, const Builder& build, const Reader& read, bool* interrupted) {
        std::unique_ptr<nl_msg, void (*)(nl_msg*)> msg(nlmsg_alloc(), nlmsg_free);
        if (msg == nullptr) return kWlanErrorNotEnoughMemory;
        // The automatic port and sequence number are filled in by nl_send_auto. A null `build`
        // means a request without attributes, and a `build` that answers false is reported as lack
        // of memory.
        if (genlmsg_put(msg.get(), NL_AUTO_PORT, NL_AUTO_SEQ, m_family, 0, flags, command, 0) == nullptr ||
            (build && !build(msg.get()))) {
            return kWlanErrorNotEnoughMemory;
        }
        // A handler set of its own for each request, because the handlers point at `state` on this
        // stack frame. Installed on the socket, they would be left dangling after the return.
        std::unique_ptr<nl_cb, void (*)(nl_cb*)> cb(nl_cb_alloc(NL_CB_DEFAULT), nl_cb_put);
        if (cb == nullptr) return kWlanErrorNotEnoughMemory;
        RequestState state;
        state.onMessage = &read;
        AcceptOnlyFrom(cb.get(), m_peerPort);
        nl_cb_set(cb.get(), NL_CB_VALID, NL_CB_CUSTOM, OnValid, &state);
        nl_cb_set(cb.get(), NL_CB_DUMP_INTR, NL_CB_CUSTOM, OnDumpInterrupted, &state);
        nl_cb_set(cb.get(), NL_CB_FINISH, NL_CB_CUSTOM, OnFinish, &state);
        nl_cb_set(cb.get(), NL_CB_ACK, NL_CB_CUSTOM, OnAck, &state);
        nl_cb_err(cb.get(), NL_CB_CUSTOM, OnError, &state);
        // A failed send makes `rc` negative, which skips the receive loop. Otherwise the loop runs
        // until a handler moves `error` away from 1 or a receive fails.
        int rc = nl_send_auto(m_sock.get(), msg.get());
        while (rc >= 0 && state.error > 0) rc = nl_recvmsgs(m_sock.get(), cb.get());
        if (interrupted != nullptr) *interrupted = state.interrupted;
        // Checked before `rc`, so a request the kernel refused is reported by its own errno and
        // the socket is kept for the next one.
        if (state.error < 0) return ErrnoToWlanError(-state.error);
        if (rc < 0) {
            // A lost or timed-out answer leaves the socket out of step: start afresh next time.
            m_sock.reset();
            // The receive timeout shows up as EAGAIN, which libnl turns into NLE_AGAIN.
            return rc == -NLE_AGAIN ? kWlanErrorTimeout : kWlanErrorGenFailure;
        }
        return 0;
    }

    // REQUIRES: m_requestMutex held.
    bool Reconnect() {
        m_sock = ConnectGenl(m_peerPort);
        if (m_sock == nullptr) return false;
        // The kernel assigns family numbers at run time, so the number is looked up afresh with
        // each new connection.
        m_family = genl_ctrl_resolve(m_sock.get(), "nl80211");
        if (m_family < 0) {
            m_sock.reset();
            return false;
        }
        timeval timeout{kRequestTimeoutSeconds, 0};
        setsockopt(nl_socket_get_fd(m_sock.get()), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        return true;
    }

    // Runs on the notification thread, from inside libnl's receive call. It only queues what it
    // makes of a message; NotificationLoop delivers the queue after reading.
    static int OnEvent(nl_msg* msg, void* arg) {
        auto* self = static_cast<Nl80211Client*>(arg);
        nlmsghdr* header = nlmsg_hdr(msg);
        if (!genlmsg_valid_hdr(header, 0)) return NL_SKIP;
        nlattr* tb[NL80211_ATTR_MAX + 1] = {};
        if (genlmsg_parse(header, 0, tb, NL80211_ATTR_MAX, Policy().top) != 0) {
            return NL_SKIP;
        }
        WlanNotification n;
        n.source = kWlanNotificationSourceAcm;
        if (tb[NL80211_ATTR_IFINDEX] != nullptr) {
            char name[IF_NAMESIZE] = {};
            // The interface may be gone by the time its message is read; the notification is then
            // still queued, without a name.
            if (if_indextoname(nla_get_u32(tb[NL80211_ATTR_IFINDEX]), name) != nullptr) n.interfaceId = name;
        }
        switch (genlmsg_hdr(header)->cmd) {
            case NL80211_CMD_NEW_SCAN_RESULTS:
                // One finished scan gives two notifications, completion first and then the
                // refreshed list. The same `n` serves for both, since push_back stores a copy.
                n.code = kWlanNotificationAcmScanComplete;
                self->m_pending.push_back(n);
                n.code = kWlanNotificationAcmScanListRefresh;
                self->m_pending.push_back(n);
                break;
            case NL80211_CMD_SCAN_ABORTED:
                n.code = kWlanNotificationAcmScanFail;
                self->m_pending.push_back(n);
                break;
            default: break;
        }
        return NL_OK;
    }

    // Thread body: waits for the stop signal or for messages, drains the socket into m_pending
    // through OnEvent, then delivers. It takes no lock, because UnregisterNotification holds
    // m_notifyMutex while joining this thread.
    void NotificationLoop() {
        nl_sock* sock = m_eventSock.get();
        std::unique_ptr<nl_cb, void (*)(nl_cb*)> cb(nl_cb_alloc(NL_CB_DEFAULT), nl_cb_put);
        if (cb == nullptr) return;
        AcceptOnlyFrom(cb.get(), m_peerPort);
        nl_cb_set(cb.get(), NL_CB_VALID, NL_CB_CUSTOM, &Nl80211Client::OnEvent, this);
        // The receive call below uses this handler set instead of the socket's own, so the
        // sequence check has to be switched off here as well.
        nl_cb_set(cb.get(), NL_CB_SEQ_CHECK, NL_CB_CUSTOM, [](nl_msg*, void*) { return static_cast<int>(NL_OK); }, nullptr);
        pollfd fds[2] = {{m_stopFd, POLLIN, 0}, {nl_socket_get_fd(sock), POLLIN, 0}};
        for (;;) {
            if (poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // Looked at before the socket, so a stop request wins over messages still waiting,
            // which are then dropped.
            if (fds[0].revents != 0) return;
            if (fds[1].revents & (POLLERR | POLLHUP | POLLNVAL)) {
                // An error flag together with POLLIN still leaves messages to read; an error alone
                // ends the thread.
                if (!(fds[1].revents & POLLIN)) return;
            }
            // Read everything there is; an overrun (ENOBUFS) only loses notifications, and the
            // next scan brings new ones.
            int rc;
            // libnl reports ENOBUFS as NLE_NOMEM, so an overrun goes round again. With the socket
            // empty, the non-blocking read returns an error such as NLE_AGAIN and the loop ends.
            do {
                rc = nl_recvmsgs_report(sock, cb.get());
            } while (rc > 0 || rc == -NLE_NOMEM);
            // Callbacks run on this thread in the order the messages arrived. The pointer they get
            // is valid only during the call, as the queue is cleared right after.
            for (const WlanNotification& n : m_pending) m_callback(&n, m_context);
            m_pending.clear();
        }
    }

    const uint32_t m_peerPort;  // where the family answers: the kernel's port outside tests
    // Guards m_sock and m_family, and is held for a whole exchange so that answers to two requests
    // cannot mix.
    std::mutex m_requestMutex;
    NlSock m_sock;
    // Meaningful only while m_sock is set.
    int m_family = -1;
    // Atomic because public methods may store it from different threads. It is shared by all of
    // them, so another thread's call can replace the value before it is read.
    std::atomic<uint32_t> m_lastError{0};

    std::mutex m_notifyMutex;  // registration against unregistration
    std::thread m_thread;
    int m_stopFd = -1;
    NlSock m_eventSock;
    WlanNotificationCallback m_callback = nullptr;
    void* m_context = nullptr;
    std::vector<WlanNotification> m_pending;  // notification thread only
};

}  // namespace

// `out` is set only when Open succeeds; on failure the half-opened client is destroyed here and
// `out` keeps what it had.
uint32_t OpenNl80211Client(uint32_t peerPort, std::unique_ptr<WlanClient>* out) {
    auto client = std::make_unique<Nl80211Client>(peerPort);
    const uint32_t rc = client->Open();
    if (rc != 0) return rc;
    *out = std::move(client);
    return 0;
}

}  // namespace platform

uint32_t WlanOpenClient(std::unique_ptr<WlanClient>* out) {
    return platform::OpenNl80211Client(platform::kKernelNetlinkPort, out);
}
