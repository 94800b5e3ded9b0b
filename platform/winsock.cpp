/*
 * Opens, binds and closes IPv4 UDP sockets, returning errno values directly so callers need not
 * read errno.
 */
#include "platform/winsock.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

int UdpSocketOpen(int* fd) {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return errno;
    *fd = s;
    return 0;
}

int UdpSocketBind(int fd, bool loopback, int port) {
    // Checked before the cast, which would turn 65536 into 0, the request for any free port.
    if (port < 0 || port > 65535) return EINVAL;
    sockaddr_in addr;
    std::memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(loopback ? INADDR_LOOPBACK : INADDR_ANY);
    return bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 ? 0 : errno;
}

void UdpSocketClose(int fd) {
    if (fd >= 0) close(fd);
}
