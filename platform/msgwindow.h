// Stands in for a window class with its window, FindWindowW and PostMessageW.
// One AF_UNIX datagram socket per class under the per-user runtime folder.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

struct WindowMessage {
    uint32_t message = 0;
    uint64_t wParam = 0;
    int64_t lParam = 0;
};

// The receiving side: the one window of a class in this user's session. Its socket accepts
// datagrams from processes of the same user only (the folder is 0700 and the sender's
// credentials are checked). Close-on-exec. Not thread-safe; one thread reads it.
class MessageWindow {
public:
    ~MessageWindow();  // closes the socket and removes its name
    MessageWindow(const MessageWindow&) = delete;
    MessageWindow& operator=(const MessageWindow&) = delete;

    // Registers the class and creates its window. A name left by a window whose process has
    // ended is taken over; a live window of the class gives null with EEXIST in *error.
    static std::unique_ptr<MessageWindow> Create(const std::string& className, int* error);

    // Takes the next posted message, waiting up to timeoutMs (< 0: no limit). False on
    // time-out or error.
    bool GetMessage(WindowMessage* out, int timeoutMs);

private:
    MessageWindow(int fd, std::string path) : m_fd(fd), m_path(std::move(path)) {}
    int m_fd;
    std::string m_path;
};

// FindWindowW(className, nullptr): the address of the live window of that class, or "" when
// there is none (no socket, or one whose owner has ended).
std::string FindWindowByClass(const std::string& className);

// PostMessageW: queues the message for the window and returns at once. 0, or the error
// number (ECONNREFUSED when the window has gone).
int PostWindowMessage(const std::string& window, const WindowMessage& message);
