/*
 * Passes small fixed-size messages between processes of one user over a named AF_UNIX datagram
 * socket. A receiver binds the socket through Create and reads it with GetMessage; a sender gets
 * the path from FindWindowByClass and hands it to PostWindowMessage. Both sides derive the path
 * from the class name with WindowPath, and whether a window is live is tested by connecting, since
 * a socket file can outlast the process that bound it. Put and Get have to agree on the 20-byte
 * layout.
 */
#include "platform/msgwindow.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/userdirs.h"

namespace {

// Wire form of one message: fixed-width little-endian fields.
constexpr size_t kWireSize = 4 + 8 + 8;

// Stores the low `bytes` bytes of v, lowest first, whatever the host's byte order: Put(p, 0x0102,
// 4) writes 02 01 00 00.
void Put(unsigned char* p, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

uint64_t Get(const unsigned char* p, int bytes) {
    uint64_t v = 0;
    // The cast comes before the shift because p[i] would otherwise be promoted to int, where a
    // shift by 32 or more is undefined.
    for (int i = 0; i < bytes; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
    return v;
}

std::string WindowPath(const std::string& className) {
    std::string folder = UserRuntimeFolder();
    if (folder.empty()) return std::string();
    return folder + EscapeObjectName(className) + ".window";
}

bool MakeAddress(const std::string& path, sockaddr_un* addr) {
    std::memset(addr, 0, sizeof(*addr));
    addr->sun_family = AF_UNIX;
    // The strict bound leaves at least one zero byte from the memset behind the path, so the name
    // stays terminated.
    if (path.empty() || path.size() >= sizeof(addr->sun_path)) return false;
    std::memcpy(addr->sun_path, path.c_str(), path.size());
    return true;
}

// A datagram socket "connected" to the window: fails with ECONNREFUSED when nobody is bound.
int ConnectTo(const std::string& path, int* fdOut) {
    sockaddr_un addr;
    // MakeAddress refuses an empty path too, so posting to the "" that FindWindowByClass returns
    // for no window also ends here.
    if (!MakeAddress(path, &addr)) return ENAMETOOLONG;
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        int err = errno;
        close(fd);
        return err;
    }
    *fdOut = fd;
    return 0;
}

}  // namespace

std::unique_ptr<MessageWindow> MessageWindow::Create(const std::string& className, int* error) {
    int dummy = 0;
    int& err = error != nullptr ? *error : dummy;
    std::string path = WindowPath(className);
    sockaddr_un addr;
    if (path.empty()) {
        err = errno != 0 ? errno : EPERM;
        return nullptr;
    }
    if (!MakeAddress(path, &addr)) {
        err = ENAMETOOLONG;
        return nullptr;
    }
    int probe = -1;
    // A successful connect means that a socket is still bound to the name, so the class is taken.
    // The probe sends nothing, and the owner's GetMessage does not wake for it.
    if (ConnectTo(path, &probe) == 0) {
        close(probe);
        err = EEXIST;
        return nullptr;
    }
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) {
        // Only a stale socket of ours may be replaced; anything else stays untouched.
        if (!S_ISSOCK(st.st_mode) || st.st_uid != geteuid()) {
            err = EEXIST;
            return nullptr;
        }
        unlink(path.c_str());
    }
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        err = errno;
        return nullptr;
    }
    int on = 1;
    // Switched on before bind gives the socket its name, so datagrams arrive with the sender's
    // credentials; GetMessage drops a message that has none.
    setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on));
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        // The name can be bound by another process after the checks above; the caller then sees
        // the same EEXIST as for a live window.
        err = errno == EADDRINUSE ? EEXIST : errno;
        close(fd);
        return nullptr;
    }
    chmod(path.c_str(), 0600);
    err = 0;
    return std::unique_ptr<MessageWindow>(new MessageWindow(fd, path));
}

MessageWindow::~MessageWindow() {
    if (m_fd >= 0) {
        close(m_fd);
        unlink(m_path.c_str());
    }
}

bool MessageWindow::GetMessage(WindowMessage* out, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int wait = -1;
        if (timeoutMs >= 0) {
            // Worked out again on each pass, so interrupted polls and dropped datagrams use up one
            // time budget instead of restarting it.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            wait = left.count() < 0 ? 0 : static_cast<int>(left.count());
        }
        pollfd pfd = {m_fd, POLLIN, 0};
        int r = poll(&pfd, 1, wait);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;

        // The buffer is larger than a message so that an oversized datagram shows: 21 bytes give n
        // = 21 and are dropped, while a 20-byte buffer would cut them to a valid-looking 20.
        unsigned char data[64];
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
        iovec iov = {data, sizeof(data)};
        msghdr msg = {};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
        ssize_t n = recvmsg(m_fd, &msg, MSG_CMSG_CLOEXEC);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return false;
        }
        bool fromUs = false;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
                ucred cred;
                std::memcpy(&cred, CMSG_DATA(c), sizeof(cred));
                fromUs = cred.uid == geteuid();
            }
        }
        // Messages of other users or of another size are not ours to act on.
        if (!fromUs || n != static_cast<ssize_t>(kWireSize)) continue;
        out->message = static_cast<uint32_t>(Get(data, 4));
        out->wParam = Get(data + 4, 8);
        out->lParam = static_cast<int64_t>(Get(data + 12, 8));
        return true;
    }
}

std::string FindWindowByClass(const std::string& className) {
    std::string path = WindowPath(className);
    if (path.empty()) return std::string();
    int fd = -1;
    if (ConnectTo(path, &fd) != 0) return std::string();
    close(fd);
    return path;
}

int PostWindowMessage(const std::string& window, const WindowMessage& message) {
    int fd = -1;
    int rc = ConnectTo(window, &fd);
    if (rc != 0) return rc;
    unsigned char data[kWireSize];
    Put(data, message.message, 4);
    Put(data + 4, message.wParam, 8);
    Put(data + 12, static_cast<uint64_t>(message.lParam), 8);
    // A datagram is sent whole or not at all, so any other result is a failure with errno set. If
    // the receiver's queue is full, MSG_DONTWAIT yields EAGAIN instead of blocking.
    ssize_t n = send(fd, data, sizeof(data), MSG_DONTWAIT | MSG_NOSIGNAL);
    rc = n == static_cast<ssize_t>(sizeof(data)) ? 0 : errno;
    close(fd);
    return rc;
}
