/*
 * Keeps registry values as files, with one folder per key component and one file per value.
 * KeyFolder and ValueFile turn names into paths for set, query and delete alike, so all three must
 * go through them to meet at the same file. A file holds a text header with the type number, then
 * the raw data; RegistrySetValue builds it and RegistryQueryValue checks and splits it. The Dword
 * calls add only the byte order and a type and size check.
 */
#include "platform/registry.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "platform/userdirs.h"

namespace {

const char kMagic[] = "VREG1 ";

// Folds ASCII letters only, whatever the locale; other bytes stay as they are, so names that
// differ in them remain different.
std::string Lower(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

// The folder of a key; created on the way when `create` is set. "" with errno on failure.
std::string KeyFolder(const std::string& key, bool create) {
    // The result ends in "/", so a file name can be appended directly. An empty key yields the
    // HKEY_CURRENT_USER folder itself.
    std::string folder = UserConfigFolder();
    if (folder.empty()) return std::string();
    for (const char* part : {"registry", "HKEY_CURRENT_USER"}) {
        folder += part;
        folder += '/';
        if (create ? !EnsureOwnedPrivateFolder(folder) : access(folder.c_str(), F_OK) != 0) return std::string();
    }
    size_t start = 0;
    while (start <= key.size()) {
        size_t end = key.find('\\', start);
        if (end == std::string::npos) end = key.size();
        std::string part = key.substr(start, end - start);
        // After the last component end is key.size(), so start becomes key.size() + 1 and the loop
        // ends.
        start = end + 1;
        if (part.empty()) continue;  // "A\\\\B" and a trailing "\\" name the same key as "A\\B"
        folder += EscapeObjectName(Lower(part)) + ".key/";
        if (create ? !EnsureOwnedPrivateFolder(folder) : access(folder.c_str(), F_OK) != 0) return std::string();
    }
    return folder;
}

std::string ValueFile(const std::string& folder, const std::string& name) {
    // Values live beside sub-keys; the two suffixes keep them apart.
    return folder + EscapeObjectName(Lower(name)) + ".value";
}

}  // namespace

int RegistrySetValue(const std::string& key, const std::string& name, RegType type, const void* data, size_t size) {
    std::string folder = KeyFolder(key, true);
    if (folder.empty()) return errno != 0 ? errno : EPERM;
    std::string path = ValueFile(folder, name);
    std::string temp = path + ".tmp";
    // The temporary file sits beside its target, so the rename stays within one folder and readers
    // see the old value or the new one.
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return errno;
    // A Dword of 1 is stored as "VREG1 4", a newline, then the bytes 01 00 00 00.
    std::string content = kMagic + std::to_string(static_cast<uint32_t>(type)) + "\n";
    content.append(static_cast<const char*>(data), size);
    size_t done = 0;
    while (done < content.size()) {
        ssize_t n = write(fd, content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved first, since close and unlink may change errno.
            int err = errno;
            close(fd);
            unlink(temp.c_str());
            return err;
        }
        done += static_cast<size_t>(n);
    }
    // The rename runs only after close succeeds; on failure the old value stays in place.
    if (close(fd) != 0 || rename(temp.c_str(), path.c_str()) != 0) {
        int err = errno;
        unlink(temp.c_str());
        return err;
    }
    return 0;
}

int RegistrySetDword(const std::string& key, const std::string& name, uint32_t value) {
    // Lowest byte first, on any host: 0x12345678 becomes 78 56 34 12.
    unsigned char bytes[4] = {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
                              static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
    return RegistrySetValue(key, name, RegType::Dword, bytes, sizeof(bytes));
}

int RegistryQueryValue(const std::string& key, const std::string& name, RegValue* out) {
    std::string folder = KeyFolder(key, false);
    if (folder.empty()) return ENOENT;
    int fd = open(ValueFile(folder, name).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return errno == ENOENT ? ENOENT : errno;
    struct stat st;
    // Accepts only a regular file of our effective user, of at most 1 MiB.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_size > (1 << 20)) {
        close(fd);
        return EINVAL;
    }
    std::string content;
    char buffer[4096];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        content.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    const size_t magicLen = std::strlen(kMagic);
    size_t eol = content.find('\n');
    // With the magic matched, eol == magicLen means that no type digits stand before the newline.
    if (content.compare(0, magicLen, kMagic) != 0 || eol == std::string::npos || eol == magicLen) return EINVAL;
    uint32_t type = 0;
    for (size_t i = magicLen; i < eol; ++i) {
        // The bound is tested before multiplying: at most 100000000 * 10 + 9, which fits in 32
        // bits.
        if (content[i] < '0' || content[i] > '9' || type > 100000000u) return EINVAL;
        type = type * 10 + static_cast<uint32_t>(content[i] - '0');
    }
    out->type = static_cast<RegType>(type);
    // Only the first newline ends the header, so data may hold newlines itself, or be empty.
    out->data.assign(content.begin() + static_cast<std::ptrdiff_t>(eol + 1), content.end());
    return 0;
}

int RegistryQueryDword(const std::string& key, const std::string& name, uint32_t* out) {
    RegValue value;
    int rc = RegistryQueryValue(key, name, &value);
    if (rc != 0) return rc;
    // The size check also keeps the four indexes below within the data.
    if (value.type != RegType::Dword || value.data.size() != 4) return EINVAL;
    *out = static_cast<uint32_t>(value.data[0]) | static_cast<uint32_t>(value.data[1]) << 8 |
           static_cast<uint32_t>(value.data[2]) << 16 | static_cast<uint32_t>(value.data[3]) << 24;
    return 0;
}

int RegistryDeleteValue(const std::string& key, const std::string& name) {
    std::string folder = KeyFolder(key, false);
    if (folder.empty()) return ENOENT;
    // Removes the value's file only; the key's folder stays, even when empty.
    return unlink(ValueFile(folder, name).c_str()) == 0 ? 0 : errno;
}
