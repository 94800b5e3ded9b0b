/*
 * Keeps the log file on disk and supplies the helpers around it: a lock shared between processes,
 * time texts, path handling, list splitting and file search. Log_IO_FILE::open binds a stream
 * together with a handle of its folder; writes go to the current end of the file and are flushed
 * at once, and backup copies the contents beside the original before emptying it. The file class
 * stores the lock it is given but does not take it, so callers must hold it around file
 * operations. Without an open stream, writes do nothing and return 0. The folder, name and join
 * helpers first bring slashes into one form, so backslash paths work as well.
 */
#include "service/molvarine/logger/log_io.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <strings.h>
#include <system_error>
#include <unistd.h>

#include "platform/inifile.h"
#include "platform/multibyte.h"
#include "platform/namedmutex.h"
#include "platform/process.h"
#include "platform/sharedfolder.h"

// A marker distinct from null. ModuleFileName ignores its argument, so this value must not be used
// as a pointer.
Log_Module const kLogThisModule = reinterpret_cast<Log_Module>(static_cast<intptr_t>(-1));

namespace {

// Linux path limit; the logger's own limits must not be tighter than the system's.
constexpr size_t kMaxPath = 4095;

// Writes wide text as UTF-8 through a small stack buffer (no heap per line).
bool PutWideAsUtf8(FILE* stream, const wchar_t* text) {
    char chunk[1024];
    size_t used = 0;
    for (const wchar_t* p = text; *p != 0; ++p) {
        // One character takes at most 4 bytes. At 1020 used bytes the next one still fits exactly;
        // from 1021 on the chunk is written out first.
        if (used > sizeof(chunk) - 4) {
            if (std::fwrite(chunk, 1, used, stream) != used) return false;
            used = 0;
        }
        // wchar_t is signed on common Linux targets. Going through unsigned int keeps a negative
        // unit a 32-bit value, which then falls through to the question mark.
        unsigned long cp = static_cast<unsigned long>(static_cast<unsigned int>(*p));
        if (cp < 0x80) {
            chunk[used++] = static_cast<char>(cp);
        } else if (cp < 0x800) {
            // For example U+00E9 becomes 0xC3 0xA9: the upper bits 3 go into the lead byte, the
            // lower six bits 0x29 into the second.
            chunk[used++] = static_cast<char>(0xC0 | (cp >> 6));
            chunk[used++] = static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000 && !(cp >= 0xD800 && cp <= 0xDFFF)) {
            chunk[used++] = static_cast<char>(0xE0 | (cp >> 12));
            chunk[used++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            chunk[used++] = static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp >= 0x10000 && cp <= 0x10FFFF) {
            chunk[used++] = static_cast<char>(0xF0 | (cp >> 18));
            chunk[used++] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            chunk[used++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            chunk[used++] = static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            // Surrogate values and anything above 0x10FFFF have no valid UTF-8 form; one mark
            // replaces each, so the line stays valid text.
            chunk[used++] = '?';
        }
    }
    return std::fwrite(chunk, 1, used, stream) == used;
}

std::string ErrorText(int error) { return std::generic_category().message(error); }

}  // namespace

// ---- Log_Win32_Process_Mutex ----

Log_Win32_Process_Mutex::Log_Win32_Process_Mutex() = default;

Log_Win32_Process_Mutex::~Log_Win32_Process_Mutex() { m_handle.reset(); }

// Drops the old mutex before making the new one, so after a failure no handle is left and lock()
// returns EBADF. A null name reuses the last one. The result is never 0 without a handle: EINVAL
// stands in when no error code was set.
int Log_Win32_Process_Mutex::create(const char* name) {
    m_handle.reset();
    if (name != nullptr) m_name = name;
    int err = 0;
    m_handle = NamedMutex::Create(m_name, &err);
    return m_handle ? 0 : (err != 0 ? err : EINVAL);
}

int Log_Win32_Process_Mutex::close(void*) {
    m_handle.reset();
    return 0;
}

int Log_Win32_Process_Mutex::lock(int milliseconds) {
    if (!m_handle) return EBADF;
    return m_handle->Lock(milliseconds);
}

int Log_Win32_Process_Mutex::unlock() {
    if (!m_handle) return EBADF;
    m_handle->Unlock();
    return 0;
}

// ---- Log_IO_FILE ----

Log_IO_FILE::~Log_IO_FILE() { close(); }

// Opens the new file completely before letting go of the current one, so a failed call leaves the
// earlier stream usable. The return value is an errno code; m_openError holds the readable reason
// for most failures, but stays empty for a null name.
int Log_IO_FILE::open(const char* name, Log_Mutex* lock, int type, void*) {
    m_openError.clear();
    if (name == nullptr) return EINVAL;
    const std::string folderPath = FolderOfPath(name);
    const std::string fileName = NameOfPath(name);
    if (fileName.empty()) {
        m_openError = "it names a folder";
        return EISDIR;
    }
    int err = 0;
    int folder = OpenSharedFolder(folderPath, &err);
    // Only a missing folder is created and tried again. Other errors, such as a symbolic link in
    // its place, are reported as they are.
    if (folder < 0 && err == ENOENT) {
        err = CreateFolders(folderPath);
        if (err != 0) {
            m_openError = "its folder cannot be made: " + ErrorText(err);
            return err;
        }
        folder = OpenSharedFolder(folderPath, &err);
    }
    if (folder < 0) {
        m_openError = err == ELOOP ? "its folder is a symbolic link" : "its folder cannot be opened: " + ErrorText(err);
        return err;
    }
    SharedFileResult result = SharedFileResult::kFailed;
    unsigned long links = 0;
    FILE* stream = OpenSharedFile(folder, fileName, type != 2 && type != 3, &result, &err, &links);
    if (stream == nullptr) {
        // The folder handle is still local here and has no owner, so each failure after this point
        // would leak it without this close.
        CloseSharedFolder(folder);
        switch (result) {
            case SharedFileResult::kLink:
                m_openError = "it is a symbolic link";
                return ELOOP;
            case SharedFileResult::kNotRegular:
                m_openError = "it is not a regular file";
                return EINVAL;
            case SharedFileResult::kSeveralLinks:
                m_openError = "it has " + std::to_string(links) + " hard links";
                return EMLINK;
            default:
                if (err == 0) err = EIO;
                m_openError = ErrorText(err);
                return err;
        }
    }
    // Type 0 continues an existing file. If its last byte is not a line feed, one is added so that
    // the next entry starts on its own line. On an empty file the seek to -1 fails and nothing is
    // added.
    if (type == 0 && std::fseek(stream, -1, SEEK_END) == 0) {
        int last = std::fgetc(stream);
        if (last != EOF && last != '\n') {
            // The C standard requires a seek between reading and writing on the same stream, even
            // though the position is already at the end.
            std::fseek(stream, 0, SEEK_END);
            std::fputc('\n', stream);
            std::fflush(stream);
        }
    }
    // Must come before the assignments: close() releases whatever the members hold and sets
    // m_folder to -1.
    close();
    m_stream = stream;
    m_folder = folder;
    m_lock = lock;
    m_name = name;
    return 0;
}

int Log_IO_FILE::close() {
    if (m_stream != nullptr) {
        std::fclose(m_stream);
        m_stream = nullptr;
    }
    CloseSharedFolder(m_folder);
    m_folder = -1;
    return 0;
}

int Log_IO_FILE::write(const void* bytes, size_t count) {
    if (m_stream == nullptr) return 0;
    // Another process may have appended to or emptied the file since the last write, so the end is
    // looked up anew each time.
    std::fseek(m_stream, 0, SEEK_END);
    size_t n = std::fwrite(bytes, 1, count, m_stream);
    // Flushing here puts the bytes into the file while the caller still holds the lock; left in
    // the buffer, they could land among another process's lines.
    std::fflush(m_stream);
    return static_cast<int>(n);
}

int Log_IO_FILE::write_w(const wchar_t* text) {
    if (m_stream == nullptr) return 0;
    std::fseek(m_stream, 0, SEEK_END);
    bool ok = PutWideAsUtf8(m_stream, text);
    // The flush stands on the left of the && so that it runs even when the conversion failed.
    // Success is 1, not a byte count.
    ok = std::fflush(m_stream) == 0 && ok;
    return ok ? 1 : EOF;
}

int Log_IO_FILE::write_a(const char* text) {
    if (m_stream == nullptr) return 0;
    std::fseek(m_stream, 0, SEEK_END);
    int rc = std::fputs(text, m_stream);
    if (std::fflush(m_stream) != 0) rc = EOF;
    return rc;
}

int Log_IO_FILE::truncate() {
    if (m_stream == nullptr) return -1;
    // Buffered bytes must go out before the cut, or they would reappear in the emptied file. The
    // stream position is not moved here; backup() rewinds first.
    std::fflush(m_stream);
    return ftruncate(fileno(m_stream), 0) == 0 ? 0 : -1;
}

int Log_IO_FILE::flush() {
    if (m_stream != nullptr) std::fflush(m_stream);
    return 0;
}

// Measures by seeking to the end and then restores the position. A closed file or a failed
// measurement counts as 0.
int64_t Log_IO_FILE::size() {
    if (m_stream == nullptr) return 0;
    long pos = std::ftell(m_stream);
    std::fseek(m_stream, 0, SEEK_END);
    long end = std::ftell(m_stream);
    if (pos >= 0) std::fseek(m_stream, pos, SEEK_SET);
    return end < 0 ? 0 : static_cast<int64_t>(end);
}

// Copies instead of renaming, so this stream, and other processes that have the file open, stay on
// the same file. A null name, or the file's own name in any letter case, skips the copy and just
// empties the file.
int Log_IO_FILE::backup(const char* newName) {
    if (m_stream == nullptr) return EBADF;
    if (newName != nullptr && strcasecmp(newName, m_name.c_str()) != 0) {
        // The copy is made through the held folder handle, so the backup must lie in the same
        // folder. The comparison is textual: "logs/" and "./logs/" count as different.
        if (FolderOfPath(newName) != FolderOfPath(m_name)) return EINVAL;
        int err = CopyIntoNewFile(m_stream, m_folder, NameOfPath(newName));
        // Returning before the truncation keeps the log lines when the copy fails.
        if (err != 0) return err;
    }
    std::rewind(m_stream);
    truncate();
    return 0;
}

// ---- time ----

uint32_t LogTickCount() {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch());
    // The cut to 32 bits makes the count wrap after about 49.7 days; FormatLogTimeAt allows for
    // that.
    return static_cast<uint32_t>(ms.count());
}

// Derives the time from the start time plus elapsed ticks, so seconds and milliseconds come from
// one source and small clock changes do not show. A clock set back before the start, or a start
// tick of 0, switches to the clock's seconds with milliseconds taken from the tick alone.
const char* FormatLogTimeAt(char* buffer, size_t size, bool fileNameForm, bool shortForm, int64_t startTime,
                            uint32_t startTick, int64_t now, uint32_t tick) {
    if (buffer == nullptr || size == 0) return buffer;
    int64_t seconds;
    int milliseconds;
    if (now < startTime || startTick == 0) {
        seconds = now;
        milliseconds = static_cast<int>(tick % 1000);
    } else {
        // The tick counter wraps every 2^32 ms; take the number of wraps that brings the
        // counted time closest to the clock.
        const int64_t wrap = int64_t(1) << 32;
        // Unsigned subtraction survives one wrap: start tick 4294967000 and tick 704 give 1000 ms.
        int64_t counted = startTime * 1000 + static_cast<uint32_t>(tick - startTick);
        int64_t behind = now * 1000 - counted;
        // After 50 days, 4320000000 ms, the tick difference shows only 25032704. The clock is then
        // 4294967296 ms ahead, which rounds to one wrap to add. A lead of up to half a wrap, about
        // 24.8 days, is ignored.
        if (behind > wrap / 2) counted += ((behind + wrap / 2) / wrap) * wrap;
        seconds = counted / 1000;
        milliseconds = static_cast<int>(counted % 1000);
    }
    time_t t = static_cast<time_t>(seconds);
    struct tm local;
    if (localtime_r(&t, &local) == nullptr) std::memset(&local, 0, sizeof(local));
    const char* format = fileNameForm ? "%Y-%m-%d_%H-%M-%S" : (shortForm ? "%H:%M:%S" : "%y/%m/%d-%H:%M:%S");
    size_t limit = size < 128 ? size : 128;
    size_t n = std::strftime(buffer, limit, format, &local);
    // strftime returns 0 and leaves the buffer undefined when the text does not fit; this ends it
    // as an empty string.
    buffer[n] = 0;
    // The short form reads like "14:05:09 007". The file-name form gets no milliseconds and
    // contains no colon or blank.
    if (!fileNameForm) std::snprintf(buffer + n, size - n, " %03d", milliseconds);
    return buffer;
}

const char* FormatLogTime(char* buffer, size_t size, bool fileNameForm, bool shortForm, int64_t startTime,
                          uint32_t startTick) {
    return FormatLogTimeAt(buffer, size, fileNameForm, shortForm, startTime, startTick,
                           static_cast<int64_t>(std::time(nullptr)), LogTickCount());
}

// ---- paths ----

std::string ModuleFileName(Log_Module) { return CurrentProgramPath(); }

// The result keeps its trailing slash, which JoinPath relies on.
std::string ModuleFolder(Log_Module module) {
    std::string path = ModuleFileName(module);
    NormalizeSlashes(path);
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string FileVersionOf(const char*) { return std::string(); }

// Turns backslashes into slashes and merges runs of them, but keeps a leading double backslash.
// The returned length leaves that prefix out: \\srv\a//b becomes \\srv/a/b and gives 7.
size_t NormalizeSlashes(std::string& path) {
    size_t prefix = (path.size() >= 2 && path[0] == '\\' && path[1] == '\\') ? 2 : 0;
    std::string out = path.substr(0, prefix);
    for (size_t i = prefix; i < path.size(); ++i) {
        char c = path[i] == '\\' ? '/' : path[i];
        if (c == '/' && out.size() > prefix && out.back() == '/') continue;
        out += c;
    }
    path.swap(out);
    return path.size() - prefix;
}

// Inserts no separator, so a non-empty folder must end in a slash: "/opt/app/" and "/logs/a.log"
// give "/opt/app/logs/a.log". With an empty folder the name keeps its leading slash. When the
// result would be too long, it returns false and leaves the folder unchanged.
bool JoinPath(std::string& folder, const std::string& name) {
    std::string f = folder;
    std::string n = name;
    NormalizeSlashes(f);
    NormalizeSlashes(n);
    if (f.size() + n.size() > kMaxPath) return false;
    if (f.empty()) {
        folder = n;
        return true;
    }
    if (!n.empty() && n[0] == '/') n.erase(0, 1);
    folder = f + n;
    return true;
}

std::string FolderOfPath(const std::string& path) {
    std::string p = path;
    NormalizeSlashes(p);
    size_t slash = p.rfind('/');
    return slash == std::string::npos ? std::string() : p.substr(0, slash + 1);
}

// Complements FolderOfPath: "logs/a.log" splits into "logs/" and "a.log". A path ending in a slash
// gives an empty name, which open() rejects.
std::string NameOfPath(const std::string& path) {
    std::string p = path;
    NormalizeSlashes(p);
    size_t slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

int64_t FileModTime(const char* path) { return path == nullptr ? 0 : FileModificationTime(path); }

// Appends to the list without clearing it. Delimiters inside quotes do not split, and the quotes
// stay in the entry: with ";" the text a; "b;c" ;;d yields a, "b;c" and d. An unclosed quote runs
// to the end of the text.
void SplitList(const char* text, std::vector<std::string>& list, const char* delimiters) {
    if (text == nullptr || *text == 0) return;
    std::string current;
    char quote = 0;
    auto finish = [&] {
        TrimBlanks(current);
        if (!current.empty()) list.push_back(current);
        current.clear();
    };
    for (const char* p = text; *p != 0; ++p) {
        char c = *p;
        if (quote != 0) {
            current += c;
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
            current += c;
        } else if (delimiters != nullptr && std::strchr(delimiters, c) != nullptr) {
            finish();
        } else {
            current += c;
        }
    }
    finish();
}

// Case-sensitive match that remembers only the last star. On a mismatch that star swallows one
// more character and matching resumes behind it: "*.log" against "a.log.log" first matches the
// inner ".log", then moves on until the final one fits.
bool WildcardMatch(const char* pattern, const char* name) {
    const char* star = nullptr;
    const char* resume = nullptr;
    while (*name != 0) {
        if (*pattern == '*') {
            star = pattern++;
            resume = name;
        } else if (*pattern == '?' || *pattern == *name) {
            ++pattern;
            ++name;
        } else if (star != nullptr) {
            pattern = star + 1;
            name = ++resume;
        } else {
            return false;
        }
    }
    while (*pattern == '*') ++pattern;
    return *pattern == 0;
}

// Appends full paths in directory order, which is unspecified. The pattern also applies to folder
// names, so recursion enters only matching folders.
int FindFiles(const std::string& folder, const std::string& pattern, std::vector<std::string>& list, bool recurse) {
    namespace fs = std::filesystem;
    std::string base = folder;
    NormalizeSlashes(base);
    std::error_code ec;
    fs::directory_iterator it(base.empty() ? std::string(".") : base, ec);
    if (ec) return ec.value();
    if (!base.empty() && base.back() != '/') base += '/';
    bool found = false;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::string name = it->path().filename().string();
        if (name == "." || name == ".." || !WildcardMatch(pattern.c_str(), name.c_str())) continue;
        found = true;
        std::error_code sec;
        // Looks at the entry itself, not a link's target: a link to a folder is listed like a file
        // and never entered, which rules out endless loops.
        fs::file_status st = it->symlink_status(sec);
        if (fs::is_directory(st)) {
            if (recurse) {
                int rc = FindFiles(base + name, pattern, list, recurse);
                if (rc != 0) return rc;
            }
        } else {
            list.push_back(base + name);
        }
    }
    return found ? 0 : ENOENT;
}

// Lists the parents before the children: "/var/log/x" gives "/var", "/var/log" and "/var/log/x".
// The root alone gives an empty list and still returns 0.
int PathPrefixes(const std::string& path, std::vector<std::string>& list) {
    if (path.empty()) return -1;
    size_t start = 0;
    if (path.size() >= 2 && path[0] == '\\' && path[1] == '\\') {
        start = 2;
    } else if (path.size() >= 2 && path[1] == ':') {
        // Skips the drive and its slash, so C:\a\b starts with C:\a and the drive root is not
        // listed.
        start = 3;
    }
    for (size_t i = start; i < path.size(); ++i) {
        if ((path[i] == '/' || path[i] == '\\') && i > 0) list.push_back(path.substr(0, i));
    }
    char last = path.back();
    if (last != '/' && last != '\\') list.push_back(path);
    return 0;
}

int CreateFolders(const std::string& path) {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (fs::is_directory(path, ec)) return 0;
    std::vector<std::string> prefixes;
    if (PathPrefixes(path, prefixes) != 0) return ENOENT;
    for (const std::string& p : prefixes) {
        if (fs::is_directory(p, ec)) continue;
        // Parents come first in the list, so each folder finds its parent in place. A folder that
        // another process creates in the meantime is no error for create_directory.
        fs::create_directory(p, ec);
        if (ec) return ec.value();
    }
    return 0;
}

size_t TrimBlanks(std::string& text) {
    size_t b = 0, e = text.size();
    // Control characters count as blanks; zero bytes and the bytes of non-ASCII UTF-8 characters
    // do not.
    auto blank = [](char c) { return static_cast<unsigned char>(c) >= 1 && static_cast<unsigned char>(c) <= 32; };
    while (b < e && blank(text[b])) ++b;
    while (e > b && blank(text[e - 1])) --e;
    text = text.substr(b, e - b);
    return text.size();
}

std::wstring MbToWide(const std::string& text) { return Utf8ToWide(text); }

std::string WideToMb(const std::wstring& text) { return WideToUtf8(text); }

// Independent of the locale; bytes of multi-byte UTF-8 characters lie outside A to Z and stay
// unchanged.
void ToLowerAscii(std::string& text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
}
