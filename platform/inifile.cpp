/*
 * Looks up single values in an ini file and reports when a file last changed. Each lookup reads
 * the whole file again, walks its lines to the wanted section and key, and passes the result
 * through Cut, whether it is the value or the fallback. Nothing is cached, so an edit is seen by
 * the next call.
 */
#include "platform/inifile.h"

#include <cstdio>
#include <sys/stat.h>
#include <sys/types.h>

namespace {

// A file above this size is treated like an unreadable one and gives the fallback.
constexpr long kMaxFileSize = 4 * 1024 * 1024;

// Folds only A to Z; bytes outside ASCII must match exactly.
bool EqualNoCaseAscii(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Dropping "\r" makes files with CRLF line ends work. Text of blanks alone becomes empty.
std::string Trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) --e;
    return s.substr(b, e - b);
}

// bufferSize counts a terminating NUL: with 8, "settings" becomes "setting". Zero is handled first
// because bufferSize - 1 would wrap around.
std::string Cut(std::string s, size_t bufferSize) {
    if (bufferSize == 0) return std::string();
    if (s.size() > bufferSize - 1) s.resize(bufferSize - 1);
    return s;
}

bool ReadRegularFile(const std::string& path, std::string* content) {
    FILE* f = std::fopen(path.c_str(), "rbe");
    if (f == nullptr) return false;
    struct stat st;
    if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxFileSize) {
        std::fclose(f);
        return false;
    }
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), f)) > 0) content->append(buffer, n);
    std::fclose(f);
    return true;
}

}  // namespace

std::string GetPrivateProfileStringA(const std::string& section, const std::string& key, const std::string& fallback,
                                     size_t bufferSize, const std::string& path) {
    std::string content;
    if (path.empty() || !ReadRegularFile(path, &content)) return Cut(fallback, bufferSize);
    // Drops a UTF-8 byte order mark, which would otherwise keep a section header on the first line
    // from being recognised.
    if (content.compare(0, 3, "\xEF\xBB\xBF") == 0) content.erase(0, 3);
    bool inSection = false;
    bool seenSection = false;
    size_t pos = 0;
    while (pos < content.size()) {
        size_t eol = content.find('\n', pos);
        if (eol == std::string::npos) eol = content.size();
        std::string line = Trim(content.substr(pos, eol - pos));
        pos = eol + 1;
        if (line.empty() || line[0] == ';' || line[0] == '#') continue;
        if (line[0] == '[') {
            size_t close = line.find(']');
            // For "[main] ; note" the bracket closes at 5 and four characters are taken. Without a
            // "]" the rest of the line is the name.
            std::string name = Trim(line.substr(1, close == std::string::npos ? std::string::npos : close - 1));
            if (seenSection && inSection) break;  // only the first section of that name counts
            inSection = EqualNoCaseAscii(name, section);
            seenSection = seenSection || inSection;
            continue;
        }
        if (!inSection) continue;
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        if (!EqualNoCaseAscii(Trim(line.substr(0, eq)), key)) continue;
        // The first "=" divides the line, so "a=b=c" gives "b=c".
        std::string value = Trim(line.substr(eq + 1));
        // The length check keeps a lone quote from matching itself. Blanks inside the quotes
        // survive.
        if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0]) {
            value = value.substr(1, value.size() - 2);
        }
        // A key with an empty value ends the search too and gives an empty string, not the
        // fallback.
        return Cut(value, bufferSize);
    }
    return Cut(fallback, bufferSize);
}

int64_t FileModificationTime(const std::string& path) {
    struct stat st;
    if (path.empty() || stat(path.c_str(), &st) != 0) return 0;
    return static_cast<int64_t>(st.st_mtime);
}
