// Stands in for GetModuleFileNameW, GetTempPathW/GetLongPathNameW and the folder calls
// (GetFileAttributesW, CreateDirectoryW) that the agent uses for its own folders.
#pragma once

#include <string>

// The folder of the running executable with a trailing "/", or "" when it cannot be read.
std::string GetModuleFolder();

// The user's temporary folder with a trailing "/": $TMPDIR when set and an existing directory,
// else "/tmp/". Empty when neither is usable.
std::string GetTempFolder();

// Makes sure `path` is a private folder of ours: created with mode 0700 when missing; an
// existing one must be a real directory (not a symlink) owned by the current user.
// Returns false (and leaves nothing changed) when the folder cannot be made or is rejected.
bool EnsurePrivateFolder(const std::string& path);
