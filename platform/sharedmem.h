// Stands in for named page-file-backed file mappings (CreateFileMappingW, MapViewOfFile,
// UnmapViewOfFile, CloseHandle): POSIX shared memory "/" + name, visible as /dev/shm/<name>.
//
// What callers relied on from a file mapping, and how this layer keeps it:
// - A block's size never changes under its holders: no other process can shrink a file mapping,
//   so every byte of a view of `size` bytes can be read and written at any time. A POSIX block
//   is an ordinary file to every process of the user: any of them can cut it at any moment (a
//   shell's `>`, the obvious way to write a request into a block, cuts it to 0 before it writes).
//   A mapping of a cut block faults (SIGBUS) at its next touch past the new end, and no size
//   check before a touch closes that window. So this layer maps nothing: a block is read and
//   written through its descriptor (pread/pwrite), which a cut can make short but never fault.
// - A block holds at least `size` bytes: a read grows a block it finds shorter back to `size`
//   first, and a write covers all `size` bytes. Bytes past the end of a block cut during a read
//   read as NUL, as the new bytes of a regrown block do. Growing only ever extends (fallocate),
//   so a block that another process made longer is never shrunk, and only its first `size` bytes
//   are read or written however long it grew (a grown block is usually sparse and costs nothing).
// What a client can still do: unlink or replace the name. The holders of the old block keep it
// (a descriptor outlives its name) and the name then leads to the new object; nothing faults or
// waits, but the two sides no longer meet until the agent opens the name again at its next start.
#pragma once

#include <cstdint>
#include <string>

// Opens the block `name`, creating it with mode 0600 when it does not exist. An existing block
// is used only when it is a regular object owned by our effective uid and not writable by group
// or others (else EACCES: another local user could plant one and feed us its content). A block
// smaller than `size` is grown to `size`; it is never shrunk. A block is unlinked only when this
// call created it and then cannot size it (ENOSPC when shared memory is full), so a failure
// leaves nothing under the name, as a failed CreateFileMappingW does. A name must be non-empty,
// hold no "/" and not be "." or "..", and the size must not be 0 (EINVAL).
// Returns 0 and sets *handle (close-on-exec) and *existed, or returns the errno value.
// Thread-safe.
int SharedMemOpen(const std::string& name, uint32_t size, int* handle, bool* existed);

// Copies the first `size` bytes of the block into bytes[0, size): bytes past the block's end
// (another process cut it) read as NUL. A block found shorter than `size` is grown back first;
// when that fails (no room left for shared memory) the read still gives what is there.
// Returns 0, or the errno value of a failed read (bytes then undefined).
int SharedMemRead(int handle, uint32_t size, char* bytes);

// Writes bytes[0, size) at the start of the block, which also grows a cut block back to `size`;
// bytes of a longer block behind `size` are left as they are. Returns 0, or the errno value
// (e.g. ENOSPC when shared memory is full), the block then possibly half written.
int SharedMemWrite(int handle, const char* bytes, uint32_t size);

// Undoes SharedMemOpen. The block itself stays in the system.
void SharedMemClose(int handle);
