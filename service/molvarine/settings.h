// The launcher's JSON settings: bin/Molvarine.json ("UPLOAD_CONFIG" with "modle",
// "ElectronBinPath" and "UIResoucePath") and bin/startInfo.json, both under the launcher's own
// folder. Nothing is cached: every lookup reads and parses the file again.
#pragma once

#include <cstdint>
#include <string>

#include <json/value.h>

// Reads and strictly parses a JSON file as the classic JSON reader's strict mode does (no
// comments, no byte-order mark, no "+" before a number; the root must be an object or an array).
// A file that cannot be opened, or is not a regular file, gives false silently; a parse error
// prints "Failed to parse file:<path> err: <messages>" and a line end on standard output.
bool ReadJsonFile(const std::string& path, Json::Value& root);

// Wide path to narrow text through the OEM code page (UTF-8 here), up to the first NUL.
std::string WideToOem(const std::wstring& path);

// The integer member `key` of "UPLOAD_CONFIG" (a number without fraction or exponent in the
// signed 32-bit range), else 0.
int32_t GetUploadConfigInt(const std::string& key);
// The string member `key` of "UPLOAD_CONFIG", else "".
std::string GetUploadConfigString(const std::string& key);
std::string GetElectronBinPath();
std::string GetUiResourcePath();
// Parses bin/startInfo.json without using it; always 1.
int ReadStartInfo();

// The same lookups against the launcher folder `launcherDir` (with its trailing separator).
int32_t GetUploadConfigInt(const std::string& key, const std::wstring& launcherDir);
std::string GetUploadConfigString(const std::string& key, const std::wstring& launcherDir);
int ReadStartInfo(const std::wstring& launcherDir);
