#include "platform/sharedfolder.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

// What a look at a name found: a file fit to write (a regular one with a single link), or why not.
SharedFileResult KindOf(const struct stat& st) {
    if (S_ISLNK(st.st_mode)) return SharedFileResult::kLink;
    if (!S_ISREG(st.st_mode)) return SharedFileResult::kNotRegular;
    return st.st_nlink != 1 ? SharedFileResult::kSeveralLinks : SharedFileResult::kOpened;
}

// What stands at `name` in `folder` after a refused open, for the caller's message.
SharedFileResult ClassifyEntry(int folder, const std::string& name) {
    struct stat st;
    if (fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISREG(st.st_mode)) {
        return SharedFileResult::kFailed;
    }
    return KindOf(st);
}

}  // namespace

int OpenSharedFolder(const std::string& path, int* error) {
    std::string p = path;
    // A trailing "/" would make the kernel follow a link at the last component.
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    if (p.empty()) p = ".";
    int fd = open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) return fd;
    int err = errno;
    struct stat st;
    if (lstat(p.c_str(), &st) == 0) err = S_ISLNK(st.st_mode) ? ELOOP : (S_ISDIR(st.st_mode) ? err : ENOTDIR);
    if (error != nullptr) *error = err;
    return -1;
}

void CloseSharedFolder(int folder) {
    if (folder >= 0) close(folder);
}

std::FILE* OpenSharedFile(int folder, const std::string& name, bool append, SharedFileResult* result, int* error,
                          unsigned long* links) {
    *result = SharedFileResult::kFailed;
    *error = 0;
    *links = 0;

    // O_NONBLOCK: should anything but a regular file take the name between the look and the open,
    // it opens at once, to be refused below, instead of waiting.
    const int flags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (append ? O_APPEND : 0);
    int fd = -1;
    struct stat st;
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        // First a look at what stands at the name, which opens nothing, so a FIFO or device is
        // never opened as one.
        struct stat seen;
        const bool missing = fstatat(folder, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0;
        if (missing && errno != ENOENT) {
            *error = errno;
            return nullptr;
        }
        if (!missing) {
            if (const SharedFileResult kind = KindOf(seen); kind != SharedFileResult::kOpened) {
                *result = kind;
                *links = static_cast<unsigned long>(seen.st_nlink);
                return nullptr;
            }
        }
        // Made new only when missing: in a sticky folder the kernel refuses O_CREAT on another
        // user's file (protected_regular), and a shared log is just such a file. A file made by
        // another launcher in between, or one gone since the look, is looked at again.
        fd = openat(folder, name.c_str(), missing ? flags | O_CREAT | O_EXCL : flags, 0666);
        if (fd < 0) {
            if (errno == (missing ? EEXIST : ENOENT)) continue;
            *error = errno;
            if (!missing) *result = ClassifyEntry(folder, name);
            return nullptr;
        }
        if (fstat(fd, &st) != 0) {
            *error = errno;
            close(fd);
            return nullptr;
        }
        // Replaced between the look and the open: look again.
        if (!missing && (st.st_dev != seen.st_dev || st.st_ino != seen.st_ino)) {
            close(fd);
            fd = -1;
        }
    }
    if (fd < 0) {
        *error = EAGAIN;
        return nullptr;
    }
    // A link may have been added since the look.
    if (const SharedFileResult kind = KindOf(st); kind != SharedFileResult::kOpened) {
        *result = kind;
        *links = static_cast<unsigned long>(st.st_nlink);
        close(fd);
        return nullptr;
    }
    const int status = fcntl(fd, F_GETFL);
    if (status != -1) fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
    if (!append && ftruncate(fd, 0) != 0) {
        *error = errno;
        close(fd);
        return nullptr;
    }
    // fdopen never truncates: "w+" only names the access.
    std::FILE* stream = fdopen(fd, append ? "a+" : "w+");
    if (stream == nullptr) {
        *error = errno;
        close(fd);
        return nullptr;
    }
    *result = SharedFileResult::kOpened;
    return stream;
}

int CopyIntoNewFile(std::FILE* from, int folder, const std::string& name) {
    if (from == nullptr) return EBADF;
    std::fflush(from);
    const int in = fileno(from);
    struct stat st;
    if (fstat(in, &st) != 0) return errno;
    // O_CREAT | O_EXCL never follows a link, a dangling one included: any name taken is EEXIST.
    int out = openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 0666);
    if (out < 0) return errno;
    // From the open file by offset: its own position, where the next line goes, stays.
    off_t offset = 0;
    int err = 0;
    for (;;) {
        ssize_t n = sendfile(out, in, &offset, 1 << 20);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        if (n == 0) break;
    }
    if (close(out) != 0 && err == 0) err = errno;
    // A half copy is no backup.
    if (err != 0) unlinkat(folder, name.c_str(), 0);
    return err;
}
