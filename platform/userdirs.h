// Stands in for the per-user object namespaces of Windows (session named objects, HKCU).
// Private folders of the current user hold our named mutexes, window mailboxes and registry
// values.
#pragma once

#include <string>

// The per-user runtime folder with a trailing "/": "$XDG_RUNTIME_DIR/vantrel/" when that
// variable holds an absolute path, else "/tmp/vantrel-<uid>/". Created 0700 when missing; an
// existing folder must be a real directory owned by us and closed to group and others.
// Empty (errno set) when no such folder can be had. Thread-safe.
std::string UserRuntimeFolder();

// The per-user configuration folder for our registry values with a trailing "/":
// "$XDG_CONFIG_HOME/vantrel/" (absolute paths only), else "$HOME/.config/vantrel/", else the
// home folder of our passwd entry. Same creation and checks as UserRuntimeFolder.
std::string UserConfigFolder();

// Creates `path` (0700) when missing and checks it as above. Returns false with errno set
// (ENOTDIR, EPERM or the mkdir error) when it cannot be used.
bool EnsureOwnedPrivateFolder(const std::string& path);

// Turns an object name ("Molvarine", "SOFTWARE\tbsq", "Vant_Logger_Mutex_X!") into one file
// name component: letters, digits, "_" and "-" stay, "." stays except in front, every other
// byte becomes "%" and two upper-case hex digits. The result can never be "", "." or "..",
// never holds "/", and two different names never give the same component.
std::string EscapeObjectName(const std::string& name);
