// Stands in for the Windows system facts: RtlGetVersion/GetProductInfo, the processor
// identification instruction, GetSystemInfo, GetUserNameW, GlobalMemoryStatusEx and the
// fixed-drive queries (GetLogicalDriveStringsW, GetDriveTypeW, GetDiskFreeSpaceExW).
//
// Every function queries the system afresh, keeps no state and may run on any thread.
// Functions that read files take the file or folder as a parameter so tests can feed a
// prepared copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

struct OsVersionInfo {
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t productType = 0;
};

// The Windows version and product type. There is none on Linux: always false.
bool QueryOsVersion(OsVersionInfo* out);

constexpr size_t kCpuBrandBytes = 48;
// Fills out with the processor brand bytes of extended leaves 0x80000002..0x80000004 (zeros
// where the processor has no such leaf). Not NUL-terminated when the brand fills all 48.
void QueryCpuBrand(char (&out)[kCpuBrandBytes]);

// Number of logical processors online (at least 1).
int LogicalProcessorCount();

// Login name of the real user id; empty when it cannot be read.
std::string CurrentUserName();

struct MemoryStatus {
  uint64_t totalBytes = 0;
  uint64_t availableBytes = 0;
};

// Parses the text of a meminfo file (MemTotal, MemAvailable in kB). False when MemTotal is
// missing or malformed; a missing MemAvailable falls back to MemFree, else 0.
bool ParseMemInfo(const std::string& text, MemoryStatus* out);

// Reads <procRoot>/meminfo. False when it cannot be read or parsed.
bool QueryMemoryStatus(MemoryStatus* out, const std::string& procRoot = "/proc");

// The mount points of block devices (source under /dev/) in mount-table order, one per
// device (its first mount), read from a mounts file in /proc/self/mounts format. False
// when the file cannot be read.
bool ListFixedDiskRoots(std::vector<std::string>* out,
                        const std::string& mountsFile = "/proc/self/mounts");

// Total bytes and bytes available to the caller of the file system holding root (statvfs).
// False when the file system cannot be queried; errorText then holds the errno text.
bool QueryDiskSpace(const std::string& root, uint64_t* totalBytes, uint64_t* freeToCaller,
                    std::string* errorText = nullptr);

}  // namespace platform
