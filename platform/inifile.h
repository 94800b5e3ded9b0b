// Stands in for GetPrivateProfileStringA and the _stat of a settings file.
// Reads ini-style settings files and tells when one last changed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The value of `key` in `[section]` of the file at `path`, as GetPrivateProfileStringA gives it:
// section and key names compare without regard to case (ASCII), the first match counts, the
// value is trimmed of blanks and loses one pair of matching quotes that encloses all of it, and
// it is cut to bufferSize - 1 bytes. Lines starting with ";" or "#" are comments. A missing file,
// folder, section or key gives `fallback` (cut the same way).
std::string GetPrivateProfileStringA(const std::string& section, const std::string& key, const std::string& fallback,
                                     size_t bufferSize, const std::string& path);

// Modification time of a file or folder in seconds since 1970; 0 when it cannot be examined.
int64_t FileModificationTime(const std::string& path);
