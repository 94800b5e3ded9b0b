// Stands in for _fsopen (shared, deny none) and CopyFileA on files of a folder that other users
// may write too, such as the launcher's log folder in a shared install. The folder is opened once
// and its files are opened relative to it, so nothing planted in it redirects a write: no link is
// followed, at the folder or at a file; only a regular file with a single link is written; a FIFO
// or device is never opened for writing, so nothing waits on one; a copy only ever makes a new
// file. Descriptors are close-on-exec. Every function may run on any thread.
#pragma once

#include <cstdio>
#include <string>

// Opens the folder `path` for the calls below. A link at its last component is refused (ELOOP),
// so is anything but a folder (ENOTDIR). The descriptor, or -1 with the errno in *error.
int OpenSharedFolder(const std::string& path, int* error);
void CloseSharedFolder(int folder);

enum class SharedFileResult {
    kOpened,
    kFailed,        // the open failed: *error holds the errno
    kLink,          // a symbolic link (dangling or not) stands at the name
    kNotRegular,    // a FIFO, device, socket or folder
    kSeveralLinks,  // a regular file with further hard links
};

// Opens the file `name` of `folder` for reading and writing, making it (0666 before the umask)
// when missing; an existing file of another user is opened as it is, so one log may be shared.
// `append`: every write goes to the end; else the file is emptied, once it is known to be fit.
// Null, with the reason in *result (the errno in *error for kFailed, the link count in *links
// for kSeveralLinks), for anything but a regular file with a single link. None of the three
// pointers may be null.
std::FILE* OpenSharedFile(int folder, const std::string& name, bool append, SharedFileResult* result, int* error,
                          unsigned long* links);

// Copies the whole content of the open file `from` (from its first byte, whatever its position)
// into a new file `name` of `folder` with the permission bits of `from`. A name that is taken by
// anything (a file, a folder, a link, a dangling one too) gives EEXIST and is left alone. A copy
// that fails removes the file it made. 0 or the errno.
int CopyIntoNewFile(std::FILE* from, int folder, const std::string& name);
