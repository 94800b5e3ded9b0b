/*
 * Answers questions about the processor, the user, memory and disks from cpuid, sysconf, the
 * passwd database, statvfs and the text files under /proc. The memory and disk-list queries share
 * one path: a file is read whole into a string and then parsed line by line, so the parsers work
 * on plain text. A fact that cannot be had shows as false, zeros, an empty string or a minimum
 * value, never as an error code.
 */
#include "platform/sysinfo.h"

#include <cpuid.h>
#include <errno.h>
#include <pwd.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

namespace platform {

bool QueryOsVersion(OsVersionInfo* /*out*/) { return false; }

void QueryCpuBrand(char (&out)[kCpuBrandBytes]) {
  std::memset(out, 0, sizeof(out));
  unsigned int a = 0, b = 0, c = 0, d = 0;
  const unsigned int highest = __get_cpuid_max(0x80000000u, nullptr);
  if (highest < 0x80000000u) return;
  // A leaf above the highest supported one would return unrelated data, so its 16 bytes stay zero.
  for (unsigned int leaf = 0x80000002u; leaf <= 0x80000004u && leaf <= highest; ++leaf) {
    __cpuid(leaf, a, b, c, d);
    const unsigned int regs[4] = {a, b, c, d};
    // Each leaf yields 16 bytes in the order EAX, EBX, ECX, EDX; leaf 0x80000003 fills bytes 16 to
    // 31.
    std::memcpy(out + (leaf - 0x80000002u) * 16, regs, 16);
  }
}

int LogicalProcessorCount() {
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

std::string CurrentUserName() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when there is no fixed limit; this is only a first size, which the loop below
  // enlarges.
  if (size <= 0) size = 16384;
  std::string buffer(static_cast<size_t>(size), '\0');
  struct passwd pwd;
  struct passwd* result = nullptr;
  for (;;) {
    const int rc = getpwuid_r(getuid(), &pwd, &buffer[0], buffer.size(), &result);
    // ERANGE means the entry did not fit. From 16384 bytes, six doublings reach 1 MiB, where a
    // further ERANGE ends in the empty result.
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    // A user without an entry gives rc 0 and a null result, so both must be tested.
    if (rc != 0 || result == nullptr || result->pw_name == nullptr) return std::string();
    return std::string(result->pw_name);
  }
}

namespace {

// Value in kB of "<key>:" in meminfo text; false when the line is missing or malformed.
bool MemInfoValue(const std::string& text, const std::string& key, uint64_t* kb) {
  std::istringstream in(text);
  std::string line;
  // The colon keeps a key from matching a longer one that begins with the same letters.
  const std::string prefix = key + ":";
  while (std::getline(in, line)) {
    if (line.compare(0, prefix.size(), prefix) != 0) continue;
    std::istringstream fields(line.substr(prefix.size()));
    unsigned long long value = 0;
    std::string unit;
    if (!(fields >> value)) return false;
    fields >> unit;
    if (!unit.empty() && unit != "kB") return false;
    // ParseMemInfo multiplies by 1024, which would wrap around above this bound.
    if (value > UINT64_MAX / 1024) return false;
    *kb = value;
    return true;
  }
  return false;
}

bool ReadWholeFile(const std::string& path, std::string* text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  // Copies until end of file, because files under /proc report size 0. An empty file sets the
  // failbit of s only, so it still counts as read.
  s << in.rdbuf();
  if (in.bad()) return false;
  *text = s.str();
  return true;
}

// Undoes the octal escapes (\040 etc.) of mount-table fields.
std::string UnescapeMountField(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    // The first digit stops at 3 so the value fits a byte: \040 gives 0*64 + 4*8 + 0 = 32, a
    // space, and \377 gives 255. Anything else is copied unchanged.
    if (field[i] == '\\' && field.size() - i >= 4 && field[i + 1] >= '0' && field[i + 1] <= '3' &&
        field[i + 2] >= '0' && field[i + 2] <= '7' && field[i + 3] >= '0' && field[i + 3] <= '7') {
      out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

}  // namespace

bool ParseMemInfo(const std::string& text, MemoryStatus* out) {
  uint64_t totalKb = 0;
  if (!MemInfoValue(text, "MemTotal", &totalKb)) return false;
  uint64_t availableKb = 0;
  if (!MemInfoValue(text, "MemAvailable", &availableKb) && !MemInfoValue(text, "MemFree", &availableKb)) {
    availableKb = 0;
  }
  // Written only once MemTotal has parsed, so a failure leaves the caller's values alone.
  out->totalBytes = totalKb * 1024;
  out->availableBytes = availableKb * 1024;
  return true;
}

bool QueryMemoryStatus(MemoryStatus* out, const std::string& procRoot) {
  std::string text;
  if (!ReadWholeFile(procRoot + "/meminfo", &text)) return false;
  return ParseMemInfo(text, out);
}

bool ListFixedDiskRoots(std::vector<std::string>* out, const std::string& mountsFile) {
  std::string text;
  if (!ReadWholeFile(mountsFile, &text)) return false;
  std::istringstream in(text);
  std::string line;
  std::set<std::string> seenDevices;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string source, target;
    if (!(fields >> source >> target)) continue;
    // Unescaped only after the split, since an escaped space must not separate fields.
    source = UnescapeMountField(source);
    if (source.compare(0, 5, "/dev/") != 0 || source.size() == 5) continue;
    // A device mounted at several places (bind mounts) is one disk.
    if (!seenDevices.insert(source).second) continue;
    out->push_back(UnescapeMountField(target));
  }
  return true;
}

bool QueryDiskSpace(const std::string& root, uint64_t* totalBytes, uint64_t* freeToCaller,
                    std::string* errorText) {
  // Block counts are in units of f_frsize, and f_bavail leaves out blocks reserved for the
  // superuser.
  struct statvfs st;
  if (statvfs(root.c_str(), &st) != 0) {
    if (errorText) *errorText = std::error_code(errno, std::generic_category()).message();
    return false;
  }
  *totalBytes = static_cast<uint64_t>(st.f_blocks) * st.f_frsize;
  *freeToCaller = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
  return true;
}

}  // namespace platform
