#include "platform/sharedmem.h"

#include <cerrno>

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
        close(fd);
        return err;
    }
    if (found && (!S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
                  (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)) {
        close(fd);
        return EACCES;
    }
    if (static_cast<uint64_t>(st.st_size) < size && ftruncate(fd, static_cast<off_t>(size)) != 0) {
        const int err = errno;
        close(fd);
        return err;
    }
    *handle = fd;
    *existed = found;
    return 0;
}

int SharedMemMap(int handle, uint32_t size, void** view) {
    if (size == 0) {
        return EINVAL;
    }
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, handle, 0);
    if (p == MAP_FAILED) {
        return errno;
    }
    *view = p;
    return 0;
}

void SharedMemUnmap(void* view, uint32_t size) {
    if (view != nullptr && size != 0) {
        munmap(view, size);
    }
}

void SharedMemClose(int handle) {
    if (handle >= 0) {
        close(handle);
    }
}
