// Stands in for named page-file-backed file mappings (CreateFileMappingW, MapViewOfFile,
// UnmapViewOfFile, CloseHandle): POSIX shared memory "/" + name, visible as /dev/shm/<name>.
#pragma once

#include <cstdint>
#include <string>

// Opens the block `name`, creating it with mode 0600 when it does not exist. An existing block
// is used only when it is a regular object owned by our effective uid and not writable by group
// or others (else EACCES: another local user could plant one and feed us its content). A block
// smaller than `size` is grown to `size` (mapping past its end would fault); it is never shrunk
// and never unlinked. A name must be non-empty, hold no "/" and not be "." or "..", and the
// size must not be 0 (EINVAL).
// Returns 0 and sets *handle (close-on-exec) and *existed, or returns the errno value.
// Thread-safe.
int SharedMemOpen(const std::string& name, uint32_t size, int* handle, bool* existed);

// Maps `size` bytes of the block read-write and shared. Returns 0 and sets *view, or the errno
// value.
int SharedMemMap(int handle, uint32_t size, void** view);

// Undo SharedMemMap / SharedMemOpen. The block itself stays in the system.
void SharedMemUnmap(void* view, uint32_t size);
void SharedMemClose(int handle);
