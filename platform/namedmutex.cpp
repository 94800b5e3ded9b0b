/*
 * Builds a mutex shared between processes from two one-byte locks on a file, plus a mutex and
 * condition variable for the threads inside one process. Create and Open both go through
 * OpenOrCreate, which looks in a process-wide table so that handles to one path share a single
 * Shared object and descriptor. Lock first wins ownership among the local threads and then takes
 * the file lock; Unlock gives back both at the last level. The table is guarded by g_tableMutex,
 * the ownership fields by the mutex in Shared.
 */
#include "platform/namedmutex.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <sys/types.h>
#include <thread>
#include <unistd.h>

#include "platform/userdirs.h"

// State common to this process's handles of one name. `path` and `fd` are set before it is
// published in the table; `owned`, `owner` and `depth` are read and written under `m`. `owner` and
// `depth` mean something only while `owned` is true.
struct NamedMutex::Shared {
    std::string path;
    int fd = -1;
    std::mutex m;
    std::condition_variable cv;
    bool owned = false;
    std::thread::id owner;
    unsigned depth = 0;

    ~Shared() {
        if (fd >= 0) close(fd);  // drops both OFD locks
    }
};

namespace {

// Byte 0: "a handle is open" (shared locks). Byte 1: ownership (exclusive lock).
constexpr off_t kPresenceByte = 0;
constexpr off_t kOwnerByte = 1;

std::mutex g_tableMutex;
// Callers hold g_tableMutex. The map is never deleted, so it stays usable during static
// destruction. Its weak pointers do not keep a Shared alive; an expired entry stays until the next
// lookup of that path removes it.
std::map<std::string, std::weak_ptr<NamedMutex::Shared>>& Table() {
    static auto* table = new std::map<std::string, std::weak_ptr<NamedMutex::Shared>>();
    return *table;
}

int OfdLock(int fd, short type, off_t start, bool wait) {
    // The zero initialisation matters: OFD lock commands require l_pid to be 0 and otherwise fail
    // with EINVAL.
    struct flock fl = {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    fl.l_len = 1;
    for (;;) {
        if (fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) == 0) return 0;
        if (errno == EINTR) continue;
        return errno;
    }
}

// True when another open file description holds a shared lock on the presence byte.
bool SomeoneHolds(int fd) {
    struct flock fl = {};
    // Asks whether an exclusive lock could be placed, because a shared lock elsewhere conflicts
    // with that but not with another shared one. Locks made through this same descriptor are not
    // reported.
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = kPresenceByte;
    fl.l_len = 1;
    if (fcntl(fd, F_OFD_GETLK, &fl) != 0) return false;
    return fl.l_type != F_UNLCK;
}

int OpenLockFile(const std::string& path, bool create, int* fdOut) {
    // Opened for reading and writing because the shared lock needs a readable descriptor and the
    // exclusive one a writable descriptor.
    int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0);
    int fd = open(path.c_str(), flags, 0600);
    if (fd < 0) return errno;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        close(fd);
        return EPERM;
    }
    *fdOut = fd;
    return 0;
}

}  // namespace

std::string NamedMutexPath(const std::string& name) {
    std::string folder = UserRuntimeFolder();
    if (folder.empty()) return std::string();
    return folder + EscapeObjectName(name) + ".mutex";
}

NamedMutex::NamedMutex(std::string name, std::shared_ptr<Shared> shared)
    : m_name(std::move(name)), m_shared(std::move(shared)) {}

NamedMutex::~NamedMutex() {
    std::lock_guard<std::mutex> table(g_tableMutex);
    // Dropping the last handle closes the descriptor while the table is locked, so a
    // concurrent Create never picks up a half-destroyed entry.
    m_shared.reset();
}

// Common body of Create and Open. `make` is supplied by those members because the constructor of
// NamedMutex is private and out of reach for this free function.
static std::unique_ptr<NamedMutex> OpenOrCreate(const std::string& name, bool create, int* error,
                                                std::unique_ptr<NamedMutex> (*make)(const std::string&,
                                                                                    std::shared_ptr<NamedMutex::Shared>)) {
    int dummy = 0;
    int& err = error != nullptr ? *error : dummy;
    err = 0;
    std::string path = NamedMutexPath(name);
    if (path.empty()) {
        err = errno != 0 ? errno : EPERM;
        return nullptr;
    }
    if (EscapeObjectName(name).size() > 240) {
        err = ENAMETOOLONG;
        return nullptr;
    }
    std::lock_guard<std::mutex> table(g_tableMutex);
    auto it = Table().find(path);
    if (it != Table().end()) {
        // A live entry means this process already holds the presence lock, so the object exists
        // for Open as well and the file need not be examined.
        if (auto shared = it->second.lock()) return make(name, shared);
        Table().erase(it);
    }
    int fd = -1;
    int rc = OpenLockFile(path, create, &fd);
    if (rc != 0) {
        err = rc;
        return nullptr;
    }
    if (!create && !SomeoneHolds(fd)) {
        // A file left by a holder that has ended: the object no longer exists.
        close(fd);
        err = ENOENT;
        return nullptr;
    }
    // Taken after the SomeoneHolds test and kept until the descriptor closes. Shared locks do not
    // exclude each other, so many processes can hold this byte at once.
    rc = OfdLock(fd, F_RDLCK, kPresenceByte, true);
    if (rc != 0) {
        close(fd);
        err = rc;
        return nullptr;
    }
    auto shared = std::make_shared<NamedMutex::Shared>();
    shared->path = path;
    shared->fd = fd;
    Table()[path] = shared;
    return make(name, shared);
}

std::unique_ptr<NamedMutex> NamedMutex::Create(const std::string& name, int* error) {
    return OpenOrCreate(name, true, error, [](const std::string& n, std::shared_ptr<Shared> s) {
        return std::unique_ptr<NamedMutex>(new NamedMutex(n, std::move(s)));
    });
}

std::unique_ptr<NamedMutex> NamedMutex::Open(const std::string& name, int* error) {
    return OpenOrCreate(name, false, error, [](const std::string& n, std::shared_ptr<Shared> s) {
        return std::unique_ptr<NamedMutex>(new NamedMutex(n, std::move(s)));
    });
}

int NamedMutex::Lock(int timeoutMs) {
    Shared& s = *m_shared;
    const auto me = std::this_thread::get_id();
    // One deadline covers both stages: with 100 ms allowed and 30 ms spent waiting for another
    // thread, about 70 ms remain for the file lock.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    {
        std::unique_lock<std::mutex> lock(s.m);
        if (s.owned && s.owner == me) {
            ++s.depth;
            return 0;
        }
        if (timeoutMs < 0) {
            s.cv.wait(lock, [&] { return !s.owned; });
        } else if (!s.cv.wait_until(lock, deadline, [&] { return !s.owned; })) {
            return ETIMEDOUT;
        }
        // Claim it within the process first, so only one of our threads waits on the file.
        s.owned = true;
        s.owner = me;
        s.depth = 1;
    }
    int rc;
    if (timeoutMs < 0) {
        rc = OfdLock(s.fd, F_WRLCK, kOwnerByte, true);
    } else {
        // The blocking lock call takes no time limit, so a limited wait retries every millisecond.
        // The attempt precedes the deadline test, so a timeout of 0 still gets one try.
        for (;;) {
            rc = OfdLock(s.fd, F_WRLCK, kOwnerByte, false);
            if (rc != EAGAIN && rc != EACCES) break;
            if (std::chrono::steady_clock::now() >= deadline) {
                rc = ETIMEDOUT;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    // Withdraws the claim made above; otherwise the other threads of this process would wait for
    // an owner that never got the file lock.
    if (rc != 0) {
        std::lock_guard<std::mutex> lock(s.m);
        s.owned = false;
        s.depth = 0;
        s.cv.notify_one();
    }
    return rc;
}

int NamedMutex::Unlock() {
    Shared& s = *m_shared;
    std::lock_guard<std::mutex> lock(s.m);
    if (!s.owned || s.owner != std::this_thread::get_id()) return EPERM;
    // After two Lock calls depth is 2: the first Unlock lowers it to 1 and keeps the file lock,
    // the second reaches 0 and releases it.
    if (--s.depth > 0) return 0;
    // Released while s.m is held. The file lock belongs to the descriptor that the threads share,
    // so unlocking after another thread had claimed the mutex could drop that thread's lock.
    OfdLock(s.fd, F_UNLCK, kOwnerByte, false);
    s.owned = false;
    s.cv.notify_one();
    return 0;
}
