/*
 * Lists folders and opens, moves and reads files through POSIX descriptors. Functions that turn a
 * path into a stdio stream go through OpenRegular, which checks the type on the open descriptor,
 * and then FdToFile, which takes that descriptor over. MoveFileNoFollow opens its source the same
 * way but copies with plain read and write. ReadWholeFile stands apart and follows links. No state
 * is kept between calls; failures travel through errno, so error texts are built before any
 * clean-up.
 */
#include "platform/fileio.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace {

// Opens `path` with `flags` as a regular file only: O_NOFOLLOW refuses a final link, and
// O_NONBLOCK keeps a FIFO or device from holding the open until the type check refuses it.
// The fd returned is blocking again, so stdio sees ordinary behaviour. -1 with errno set
// otherwise. A created file gets owner-only access.
int OpenRegular(const std::string& path, int flags, struct stat* st) {
    const int fd = open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    if (fstat(fd, st) != 0 || !S_ISREG(st->st_mode)) {
        close(fd);
        // Set after close, which could change errno itself.
        errno = EINVAL;
        return -1;
    }
    const int current = fcntl(fd, F_GETFL);
    // Clears one flag and keeps the others, so O_APPEND from OpenPrivateFile survives.
    if (current >= 0) fcntl(fd, F_SETFL, current & ~O_NONBLOCK);
    return fd;
}

// An fd for reading a regular file, or -1 with errno set.
int OpenRegularFd(const std::string& path, struct stat* st) { return OpenRegular(path, O_RDONLY, st); }

// Takes over `fd`: the stream closes it later, or it is closed here when fdopen fails. A negative
// fd passes through as null, so callers can hand over the result of an open unchecked and its
// errno stays intact.
std::FILE* FdToFile(int fd, const char* mode) {
    if (fd < 0) return nullptr;
    std::FILE* file = fdopen(fd, mode);
    if (file == nullptr) close(fd);
    return file;
}

// Opens for writing (see OpenRegular).
int OpenWritableFd(const std::string& path, int flags) {
    struct stat st;
    return OpenRegular(path, flags, &st);
}

// write may take less than it was given, so the rest is offered again: if 40000 of 65536 bytes go
// out, the next call asks for 25536. A call interrupted before writing anything is repeated.
bool WriteAll(int fd, const char* data, size_t length) {
    while (length > 0) {
        const ssize_t n = write(fd, data, length);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// Reads errno at the moment of the call, so call it before close or unlink can overwrite the
// reason.
std::string ErrnoText(const std::string& what, const std::string& path) {
    return what + " " + path + ": " + std::strerror(errno);
}

}  // namespace

bool ListFolder(const std::string& folder, std::vector<FolderEntry>* out) {
    const int dirFd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) return false;
    DIR* dir = fdopendir(dirFd);
    // From here on `dir` owns dirFd and closedir closes it; only when fdopendir fails must it be
    // closed by hand.
    if (dir == nullptr) {
        close(dirFd);
        return false;
    }
    std::vector<FolderEntry> entries;
    while (struct dirent* ent = readdir(dir)) {
        if (std::strcmp(ent->d_name, ".") == 0 || std::strcmp(ent->d_name, "..") == 0) continue;
        FolderEntry entry;
        entry.name = ent->d_name;
        struct stat st;
        // Looks the name up relative to the open folder, so renaming the folder meanwhile does no
        // harm. An entry that vanished since readdir stays in the list as kOther with zero times
        // and size.
        if (fstatat(dirFd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            entry.kind = S_ISREG(st.st_mode) ? FolderEntry::kRegular
                         : S_ISDIR(st.st_mode) ? FolderEntry::kDirectory
                                               : FolderEntry::kOther;
            entry.writeSeconds = st.st_mtim.tv_sec;
            entry.writeNanoseconds = st.st_mtim.tv_nsec;
            entry.size = st.st_size;
        }
        entries.push_back(std::move(entry));
    }
    closedir(dir);
    std::sort(entries.begin(), entries.end(),
              [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
    // Appends behind whatever `out` already held; the sort covers only the new entries.
    out->insert(out->end(), entries.begin(), entries.end());
    return true;
}

bool IsRealFolder(const std::string& path) {
    struct stat st;
    return !path.empty() && lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A link whose target is gone still counts as existing. False can also mean that lstat failed for
// another reason, such as a parent folder that may not be searched.
bool PathExists(const std::string& path) {
    struct stat st;
    return !path.empty() && lstat(path.c_str(), &st) == 0;
}

std::string CurrentFolder() {
    std::vector<char> buffer(PATH_MAX);
    for (;;) {
        if (getcwd(buffer.data(), buffer.size()) != nullptr) break;
        // Only a buffer that is too small is worth another try. Sizes double up to the first one
        // above 1 MiB; if that fails too, the answer is empty.
        if (errno != ERANGE || buffer.size() > (1u << 20)) return std::string();
        buffer.resize(buffer.size() * 2);
    }
    std::string folder(buffer.data());
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return folder;
}

std::FILE* OpenRegularFile(const std::string& path, int64_t* size) {
    struct stat st;
    const int fd = OpenRegularFd(path, &st);
    if (fd < 0) return nullptr;
    // The size comes from the open descriptor, so it belongs to the file being read even if the
    // path is replaced meanwhile.
    if (size != nullptr) *size = static_cast<int64_t>(st.st_size);
    return FdToFile(fd, "rb");
}

std::FILE* ReopenRegularFile(int fd, int64_t* size) {
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) return nullptr;
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return nullptr;
    }
    // The duplicate shares its file position with `fd`, so the rewind below and later reads of the
    // stream move the caller's position as well.
    const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return nullptr;
    if (lseek(copy, 0, SEEK_SET) != 0) {
        const int error = errno;
        close(copy);
        errno = error;
        return nullptr;
    }
    if (size != nullptr) *size = static_cast<int64_t>(st.st_size);
    return FdToFile(copy, "rb");
}

std::FILE* OpenPrivateFile(const std::string& path, bool append) {
    // Truncation has to happen in open, because fdopen with "wb" does not truncate. The 0600 mode
    // applies to a new file; an existing one keeps its permissions.
    const int fd = OpenWritableFd(path, O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC));
    return FdToFile(fd, append ? "ab" : "wb");
}

std::FILE* OpenArchiveFile(const std::string& path, bool readWrite) {
    // Without O_CREAT in the readWrite case, a missing archive gives null instead of an empty
    // file.
    const int fd = OpenWritableFd(path, readWrite ? O_RDWR : (O_WRONLY | O_CREAT | O_TRUNC));
    return FdToFile(fd, readWrite ? "r+b" : "wb");
}

bool FlushFileToDisk(std::FILE* file) {
    // fflush must come first: fsync covers only data that has already reached the kernel.
    return std::fflush(file) == 0 && fsync(fileno(file)) == 0;
}

bool MoveFileNoFollow(const std::string& source, const std::string& destination, std::string* error) {
    struct stat st;
    const int in = OpenRegularFd(source, &st);
    if (in < 0) {
        *error = ErrnoText("cannot open", source);
        return false;
    }
    const size_t slash = destination.rfind('/');
    // The temporary file goes into the destination's folder, so that rename stays within one file
    // system. "x.dmp" gives "."; "/x.dmp" gives an empty folder and thus a name directly under
    // "/".
    const std::string folder = slash == std::string::npos ? std::string(".") : destination.substr(0, slash);
    std::string temp = folder + "/" + kMoveCopyPrefix + "XXXXXX";
    // mkostemp writes the chosen characters into `temp`, which from here on names the real file.
    const int out = mkostemp(&temp[0], O_CLOEXEC);  // new file, 0600
    if (out < 0) {
        *error = ErrnoText("cannot create", temp);
        close(in);
        return false;
    }
    bool ok = true;
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(in, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            *error = ErrnoText("cannot read", source);
            ok = false;
            break;
        }
        if (!WriteAll(out, buffer, static_cast<size_t>(n))) {
            *error = ErrnoText("cannot write", temp);
            ok = false;
            break;
        }
    }
    // The data must be on disk before the rename, or a power cut could leave the destination's
    // name on an incomplete file.
    if (ok && fsync(out) != 0) {
        *error = ErrnoText("cannot flush", temp);
        ok = false;
    }
    // The descriptor is closed in every case, but an earlier error keeps its text.
    if (close(out) != 0 && ok) {
        *error = ErrnoText("cannot close", temp);
        ok = false;
    }
    // rename replaces a link at the destination itself; it never writes through it.
    if (ok && rename(temp.c_str(), destination.c_str()) != 0) {
        *error = ErrnoText("cannot rename to", destination);
        ok = false;
    }
    if (!ok) {
        unlink(temp.c_str());
        close(in);
        return false;
    }
    // Remove the source only while its name still leads to the file just copied.
    struct stat now;
    // Device and inode together identify the file. `in` is still open, so the inode number cannot
    // have been reused for a new file. If the name now leads elsewhere, that other file stays and
    // the move still succeeds.
    if (lstat(source.c_str(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino) {
        unlink(source.c_str());
    }
    close(in);
    return true;
}

// Appends to `content` without clearing it; after a read error the part read so far remains there.
bool ReadWholeFile(const std::string& path, std::string* content, int* error) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = errno;
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        close(fd);
        *error = EISDIR;
        return false;
    }
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            *error = errno;
            close(fd);
            return false;
        }
        content->append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return true;
}
