// Stands in for the C runtime's and Win32's narrow file calls of the crash reports (_findfirst,
// FindFirstFileA, PathIsDirectoryA, _access, _mkdir, _getcwd, _fsopen, CopyFileW, DeleteFileW).
//
// Paths come partly from other processes, so nothing here follows a symbolic link in the last
// component of a path, blocks on a FIFO or device, or reads anything but a regular file. Files
// this layer creates are 0600, folders 0700. Every function may run on any thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// One folder entry as the folder listing sees it (the entry itself, links not followed).
struct FolderEntry {
    enum Kind { kRegular, kDirectory, kOther };
    std::string name;
    Kind kind = kOther;
    int64_t writeSeconds = 0;      // last write time, seconds since 1970
    int64_t writeNanoseconds = 0;  // and the part of a second
    int64_t size = 0;
};

// The entries of `folder` except "." and "..", sorted by name in byte order (a stable search
// order, as the Windows file systems give). False (out untouched) when it cannot be listed.
bool ListFolder(const std::string& folder, std::vector<FolderEntry>* out);

// True when `path` is a folder itself (a link to a folder is not).
bool IsRealFolder(const std::string& path);

// The process's working folder without a trailing "/"; empty when it cannot be read.
std::string CurrentFolder();

// Opens a regular file for reading: never through a final link, never blocking on a FIFO.
// Null (errno set) when the path is missing, a link, or not a regular file. *size, when given,
// receives its size in bytes. Close with std::fclose.
std::FILE* OpenRegularFile(const std::string& path, int64_t* size = nullptr);

// A stream read from the start of what the open descriptor `fd` refers to (a copy of it: `fd`
// stays the caller's), when that is a regular file; null (errno set) otherwise. *size, when
// given, receives its size in bytes. Close with std::fclose.
std::FILE* ReopenRegularFile(int fd, int64_t* size = nullptr);

// Opens a file of ours for writing, made 0600 when it is new; an existing path must be a regular
// file (a link or anything else is refused with null). append: writes go to the end, else the
// file is truncated.
std::FILE* OpenPrivateFile(const std::string& path, bool append);

// Opens a file for minizip: `readWrite` an existing regular file for reading and writing, else
// a new or truncated 0600 file for writing; never through a final link.
std::FILE* OpenArchiveFile(const std::string& path, bool readWrite);

// Writes what `file` holds through to the disk (its stdio buffer, then the file system's cache),
// so a file renamed into place afterwards is whole after a power cut too. False with errno set.
bool FlushFileToDisk(std::FILE* file);

// Moves the regular file `source` to `destination` without following links on either side:
// copies it into a new 0600 file beside the destination (named kMoveCopyPrefix and six random
// characters; an exit in the middle leaves it there), renames that over the destination
// (a link there is replaced, never written through) and then removes the source, only after
// the copy is complete and only when the path still names the file that was copied.
// False with a reason in *error when nothing was moved; the source is then left as it was.
inline constexpr const char* kMoveCopyPrefix = ".dump-move-";
bool MoveFileNoFollow(const std::string& source, const std::string& destination, std::string* error);

// Whether the path exists at all (links not followed).
bool PathExists(const std::string& path);

// The whole content of the file at `path`, for files the operator gives the agent (its
// configuration, the local control file), so a link is followed like any open. False with the
// errno in *error when it cannot be opened or read; a folder opens on Linux but is refused
// with EISDIR, as opening one fails on the original platform.
bool ReadWholeFile(const std::string& path, std::string* content, int* error);
