/*
 * Gives the process its own /dev/shm in three ordered steps: a new mount namespace, private
 * propagation, then the tmpfs mount. The first failure ends the sequence, and steps already done
 * are not reversed.
 */
#include "platform/privateshm.h"

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>

int EnterPrivateSharedMemory(std::string* what) {
    if (unshare(CLONE_NEWNS) != 0) {
        *what = "unshare(CLONE_NEWNS)";
        return errno;
    }
    // Without this our tmpfs would propagate back into the shared namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        *what = "mount --make-rprivate /";
        return errno;
    }
    if (mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777,size=256m") != 0) {
        *what = "mount tmpfs on /dev/shm";
        return errno;
    }
    return 0;
}
