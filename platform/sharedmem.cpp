#include "platform/sharedmem.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool ValidName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find('/') == std::string::npos && name.find('\0') == std::string::npos &&
           name.size() < 250;
}

// Grows a block shorter than `size` back to `size`. fallocate only ever extends, so a block that
// another process grows at the same moment is not cut back, as ftruncate could.
int RestoreSize(int handle, uint32_t size) {
    struct stat st {};
    if (fstat(handle, &st) != 0) {
        return errno;
    }
    if (static_cast<uint64_t>(st.st_size) >= size) {
        return 0;
    }
    while (fallocate(handle, 0, 0, static_cast<off_t>(size)) != 0) {
        if (errno == EOPNOTSUPP) {
            // Shared memory that is not tmpfs: ftruncate grows it too, only without that care.
            return ftruncate(handle, static_cast<off_t>(size)) == 0 ? 0 : errno;
        }
        if (errno != EINTR) {
            return errno;
        }
    }
    return 0;
}

// Removes the name `path` of a block this call created and cannot hand out (no room to size
// it), so a full /dev/shm is not left holding an empty file under the name: a later start, or a
// client, then creates the block afresh. The name is removed only while it still leads to our
// object `fd`; a block another process put under the name meanwhile is not ours to remove.
void UnlinkCreated(const std::string& path, int fd) {
    struct stat ours {};
    if (fstat(fd, &ours) != 0) {
        return;
    }
    const int now = shm_open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW, 0);
    if (now < 0) {
        return;
    }
    struct stat named {};
    const bool same = fstat(now, &named) == 0 && named.st_dev == ours.st_dev && named.st_ino == ours.st_ino;
    close(now);
    if (same) {
        shm_unlink(path.c_str());
    }
}

}  // namespace

int SharedMemOpen(const std::string& name, uint32_t size, int* handle, bool* existed) {
    if (!ValidName(name) || size == 0) {
        return EINVAL;
    }
    const std::string path = "/" + name;
    bool found = false;
    int fd = shm_open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) {
        found = true;
        fd = shm_open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0);
    }
    if (fd < 0) {
        return errno;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        const int err = errno;
        if (!found) UnlinkCreated(path, fd);
        close(fd);
        return err;
    }
    if (found && (!S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
                  (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)) {
        close(fd);
        return EACCES;
    }
    if (const int err = RestoreSize(fd, size)) {
        // A block that existed stays as it was found: it is a client's, or a previous run's.
        if (!found) UnlinkCreated(path, fd);
        close(fd);
        return err;
    }
    *handle = fd;
    *existed = found;
    return 0;
}

int SharedMemRead(int handle, uint32_t size, char* bytes) {
    // A block that cannot be grown back is still read: its missing tail reads as NUL below.
    RestoreSize(handle, size);
    size_t done = 0;
    while (done < size) {
        const ssize_t n = pread(handle, bytes + done, size - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return errno;
        }
        if (n == 0) {
            break;  // cut since the size was restored
        }
        done += static_cast<size_t>(n);
    }
    std::memset(bytes + done, 0, size - done);
    return 0;
}

int SharedMemWrite(int handle, const char* bytes, uint32_t size) {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = pwrite(handle, bytes + done, size - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return n < 0 ? errno : EIO;
        }
        done += static_cast<size_t>(n);
    }
    return 0;
}

void SharedMemClose(int handle) {
    if (handle >= 0) {
        close(handle);
    }
}
