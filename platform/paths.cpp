/*
 * Finds the program's own folder and the temporary folder, and prepares private folders. The two
 * getters return a path ending in "/" or an empty string, so a file name can be appended directly
 * once the result is known not to be empty.
 */
#include "platform/paths.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

std::string GetModuleFolder() {
    char buffer[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    if (n <= 0) return std::string();
    // readlink adds no terminating zero, so the length comes from n. Cutting after the last slash
    // turns "/opt/app/agent" into "/opt/app/".
    std::string path(buffer, static_cast<size_t>(n));
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

static bool IsDirectory(const std::string& path) {
    struct stat st;
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string GetTempFolder() {
    std::string folder;
    const char* env = std::getenv("TMPDIR");
    if (env != nullptr && IsDirectory(env)) {
        folder = env;
    } else if (IsDirectory("/tmp")) {
        folder = "/tmp";
    } else {
        return std::string();
    }
    if (folder.back() != '/') folder += '/';
    return folder;
}

bool EnsurePrivateFolder(const std::string& path) {
    if (path.empty()) return false;
    // Trailing slashes must go before lstat: with "link/" it would follow the symlink and report
    // the target folder. A lone "/" is kept.
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    // EEXIST is no failure yet; the checks below decide whether what is there may be used. Missing
    // parent folders are not created.
    if (mkdir(trimmed.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st;
    if (lstat(trimmed.c_str(), &st) != 0) return false;
    // lstat: a symlink planted by someone else must not redirect our files.
    return S_ISDIR(st.st_mode) && st.st_uid == geteuid();
}
