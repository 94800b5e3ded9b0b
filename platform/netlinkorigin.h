// Who may speak on a netlink socket (the Windows services the notifications and answers stand in
// for could only be reached by the system itself).
//
// Sending a datagram to another process's netlink port (route or generic) needs CAP_NET_ADMIN
// in the socket's network namespace: an unprivileged sender gets EPERM from the kernel. A
// privileged process (root, a service with that capability) can still send to our ports, and
// the kernel stamps the true sender's port on what it sends (0 for the kernel itself). So this
// check is a defence against privileged senders: a socket that acts on what it reads looks at
// that stamp first, and messages from any other port are skipped before sequence checks, error
// handling or parsing see them.
#pragma once

#include <cstdint>

#include <netlink/handlers.h>
#include <netlink/msg.h>

namespace platform {

// The port of the kernel, the only sender the programs' netlink sockets listen to.
constexpr uint32_t kKernelNetlinkPort = 0;

// Makes `cb` skip every message whose sender port is not `port`.
inline void AcceptOnlyFrom(nl_cb* cb, uint32_t port) {
    nl_cb_set(
        cb, NL_CB_MSG_IN, NL_CB_CUSTOM,
        [](nl_msg* msg, void* arg) {
            const sockaddr_nl* sender = nlmsg_get_src(msg);
            const auto expected = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(arg));
            return static_cast<int>(sender != nullptr && sender->nl_pid == expected ? NL_OK : NL_SKIP);
        },
        reinterpret_cast<void*>(static_cast<uintptr_t>(port)));
}

}  // namespace platform
