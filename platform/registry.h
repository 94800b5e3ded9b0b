// Stands in for the current user's registry (HKEY_CURRENT_USER, RegQueryValueEx, RegSetValueEx).
// One small typed file per value under the per-user configuration folder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Value types with their Windows numbers.
enum class RegType : uint32_t { String = 1, Binary = 3, Dword = 4, Qword = 11 };

struct RegValue {
    RegType type = RegType::Binary;
    std::vector<unsigned char> data;  // as RegQueryValueEx returns it (DWORD: 4 bytes, little-endian)
};

// Key paths use backslashes ("SOFTWARE\\tbsq"); names of keys and values compare without regard
// to case, as on Windows. Every component is escaped, so no key or value name can reach a file
// outside the store. Values live in UserConfigFolder() + "registry/HKEY_CURRENT_USER/...".

// Writes a value, creating its key (RegCreateKeyEx + RegSetValueEx). The file is replaced
// atomically and is 0600. 0 or the error number.
int RegistrySetValue(const std::string& key, const std::string& name, RegType type, const void* data, size_t size);
int RegistrySetDword(const std::string& key, const std::string& name, uint32_t value);

// Reads a value. 0, ENOENT when the key or value is missing, EINVAL for a damaged file.
int RegistryQueryValue(const std::string& key, const std::string& name, RegValue* out);

// Reads a REG_DWORD of exactly 4 bytes. 0, ENOENT when missing, EINVAL for any other type or
// size (a value that is not a 4-byte number).
int RegistryQueryDword(const std::string& key, const std::string& name, uint32_t* out);

// Removes a value (RegDeleteValue). 0, or ENOENT when it was not there.
int RegistryDeleteValue(const std::string& key, const std::string& name);
