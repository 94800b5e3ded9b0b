/*
 * Finds the user's private runtime and configuration folders and turns object names into file
 * names for use in such places. An absolute environment variable wins over the built-in fallback,
 * and either result must pass EnsureOwnedPrivateFolder before it is returned. An empty string
 * means that no usable folder was found.
 */
#include "platform/userdirs.h"

#include <cerrno>
#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

namespace {

const char kProductFolder[] = "vantrel";

std::string WithSlash(std::string path) {
    if (path.empty() || path.back() != '/') path += '/';
    return path;
}

std::string AbsoluteEnv(const char* name) {
    const char* value = std::getenv(name);
    // Relative values are invalid for the XDG variables and must be ignored.
    if (value == nullptr || value[0] != '/') return std::string();
    return value;
}

std::string HomeFolder() {
    std::string home = AbsoluteEnv("HOME");
    if (!home.empty()) return home;
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    struct passwd pw;
    struct passwd* result = nullptr;
    // Uses the effective user id, the same one the ownership check compares with.
    if (getpwuid_r(geteuid(), &pw, buffer.data(), buffer.size(), &result) == 0 && result != nullptr &&
        result->pw_dir != nullptr && result->pw_dir[0] == '/') {
        return result->pw_dir;
    }
    return std::string();
}

}  // namespace

bool EnsureOwnedPrivateFolder(const std::string& path) {
    if (path.empty()) {
        errno = ENOENT;
        return false;
    }
    // With a trailing slash lstat would follow a symlink, so "/tmp/a/" is checked as "/tmp/a"; a
    // lone "/" stays.
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    // Creating first and accepting EEXIST copes with another process making the folder at the same
    // moment; new or old, it goes through the checks below.
    if (mkdir(trimmed.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st;
    if (lstat(trimmed.c_str(), &st) != 0) return false;
    // lstat, so a symlink planted by someone else cannot redirect our objects.
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return false;
    }
    // The mask 077 covers group and others: 0755 leaves 055 and is refused, 0700 leaves 0.
    if (st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
        errno = EPERM;
        return false;
    }
    return true;
}

std::string UserRuntimeFolder() {
    std::string base = AbsoluteEnv("XDG_RUNTIME_DIR");
    std::string folder;
    if (!base.empty()) {
        folder = WithSlash(base) + kProductFolder + "/";
    } else {
        // /tmp is shared by all users, so the user id keeps their folders apart.
        folder = std::string("/tmp/") + kProductFolder + "-" + std::to_string(geteuid()) + "/";
    }
    return EnsureOwnedPrivateFolder(folder) ? folder : std::string();
}

std::string UserConfigFolder() {
    std::string base = AbsoluteEnv("XDG_CONFIG_HOME");
    if (base.empty()) {
        std::string home = HomeFolder();
        if (home.empty()) {
            // getpwuid_r returns its error instead of promising to set errno, so it is set here.
            errno = ENOENT;
            return std::string();
        }
        base = WithSlash(home) + ".config";
        // ~/.config is the user's own folder; create it like any XDG-aware program would.
        if (mkdir(base.c_str(), 0700) != 0 && errno != EEXIST) return std::string();
    }
    std::string folder = WithSlash(base) + kProductFolder + "/";
    return EnsureOwnedPrivateFolder(folder) ? folder : std::string();
}

std::string EscapeObjectName(const std::string& name) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(name.size() + 8);
    for (size_t i = 0; i < name.size(); ++i) {
        // Unsigned, because a negative char would index outside kHex below.
        unsigned char c = static_cast<unsigned char>(name[i]);
        // "%" is not kept but becomes "%25", so an escape cannot be confused with a literal name;
        // a leading "." becomes "%2E".
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-' || (c == '.' && i != 0);
        if (keep) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    // An empty name still needs a component of its own that no other name produces.
    if (out.empty()) out = "%";
    return out;
}
