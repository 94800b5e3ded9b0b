// The lower layer of the launcher's file logger: the file output object, the named
// cross-process lock, time stamps, and the path, folder and text helpers that the
// configuration and the logger core use. Paths are narrow (ANSI code page, UTF-8 here) and
// normalised to forward slashes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

class Log_Cfg;
class NamedMutex;

// A module handle; kLogThisModule names this program's own module.
typedef void* Log_Module;
extern Log_Module const kLogThisModule;

// Named cross-process lock. Re-entrant for the owning thread.
class Log_Mutex {
public:
    virtual int create(const char* name) = 0;
    virtual int close(void* spare = nullptr) = 0;
    virtual int lock(int milliseconds) = 0;  // -1 waits without limit
    virtual int unlock() = 0;
    virtual const char* name() const = 0;
    virtual ~Log_Mutex() {}
};

class Log_Win32_Process_Mutex : public Log_Mutex {
public:
    Log_Win32_Process_Mutex();
    ~Log_Win32_Process_Mutex() override;
    // Closes a held handle, keeps the name (when not null) and creates or opens the mutex,
    // not owned. 0, or the error number when no handle results.
    int create(const char* name) override;
    int close(void* spare = nullptr) override;
    // 0 when owned; the error number when the wait fails or no handle is held.
    int lock(int milliseconds) override;
    int unlock() override;
    const char* name() const override { return m_name.c_str(); }

private:
    std::unique_ptr<NamedMutex> m_handle;
    std::string m_name;
};

// The file output interface. Not thread-safe: the logger core holds the file lock around
// every call.
class Log_IO {
public:
    virtual int open(const char* name, Log_Mutex* lock, int type, void* spare) = 0;
    virtual int close() = 0;
    virtual int write(const void* bytes, size_t count) = 0;
    virtual int write_w(const wchar_t* text) = 0;
    virtual int write_a(const char* text) = 0;
    virtual int truncate() = 0;
    virtual int flush() = 0;
    virtual int64_t size() = 0;
    virtual int backup(const char* newName) = 0;
    virtual FILE* handle() = 0;
    virtual void set_mutex(Log_Mutex* lock) = 0;
    virtual Log_Mutex* mutex() = 0;
    virtual void set_cfg(Log_Cfg* cfg) = 0;
    virtual Log_Cfg* cfg() = 0;
    virtual ~Log_IO() {}
};

// Log_IO over one C stream. The stream is byte-oriented only: wide text is written as UTF-8,
// so the file never becomes wide-oriented. Every write reaches the file before it returns, so
// nothing of a line is left in a buffer when the caller gives up the file lock and another
// process appends.
//
// The log folder may be shared with other users, who can plant anything in it. So the folder is
// opened once, never through a link, and the file and its backups are opened relative to it:
// only a regular file with a single link is written, a backup is always a new file, and the
// rotation copies and empties the file that was opened, whatever its name stands for meanwhile.
class Log_IO_FILE : public Log_IO {
public:
    Log_IO_FILE() = default;
    ~Log_IO_FILE() override;
    Log_IO_FILE(const Log_IO_FILE&) = delete;
    Log_IO_FILE& operator=(const Log_IO_FILE&) = delete;

    // Open modes by type: 1 append binary, 2 truncate text, 3 truncate binary, anything else
    // append text. Others may read and write the file meanwhile. With type 0 a file whose last
    // byte is not a line feed gets one. The folder of `name` is made when missing. A link at the
    // folder or the file, a file with further links, a FIFO, a device or anything else that is
    // no regular file is refused (and never written). Descriptors are close-on-exec. 0 or errno;
    // open_error() then says why in words.
    int open(const char* name, Log_Mutex* lock, int type, void* spare) override;
    int close() override;
    int write(const void* bytes, size_t count) override;  // bytes written, 0 without a stream
    int write_w(const wchar_t* text) override;             // >= 0 on success, EOF on error, 0 without a stream
    int write_a(const char* text) override;
    int truncate() override;  // 0, or -1 without a stream or on error
    int flush() override;
    int64_t size() override;  // 0 without a stream
    // Copies the file into the new file `newName` beside it unless that is the file's own name
    // (in any letter case), then empties the file. A name already taken by anything gives
    // EEXIST, one in another folder EINVAL; a failed copy returns its error and keeps the file.
    int backup(const char* newName) override;
    FILE* handle() override { return m_stream; }
    void set_mutex(Log_Mutex* lock) override { m_lock = lock; }
    Log_Mutex* mutex() override { return m_lock; }
    void set_cfg(Log_Cfg* cfg) override { m_cfg = cfg; }
    Log_Cfg* cfg() override { return m_cfg; }

    // Why the last open failed ("it is a symbolic link", "its folder cannot be made: Permission
    // denied", ...); empty after a successful one.
    const std::string& open_error() const { return m_openError; }

private:
    FILE* m_stream = nullptr;
    int m_folder = -1;  // the folder of the open file
    std::string m_name;
    std::string m_openError;
    Log_Mutex* m_lock = nullptr;  // not owned
    Log_Cfg* m_cfg = nullptr;     // not owned
};

// Gives each logger brand its own IO type.
template <class BASE, class TAG>
class Log_Uni_Type : public BASE {};

struct __LOG_TOK_Log_IO_FILE_Quembar_LoggerLog_IO_FILE__ {};

// GetTickCount: milliseconds of a monotonic clock, wrapping at 2^32.
uint32_t LogTickCount();

// The logger's time text into `buffer` (at least 128 bytes): "%Y-%m-%d_%H-%M-%S" in the
// file-name form, else "%H:%M:%S" (short) or "%y/%m/%d-%H:%M:%S" (long) plus " %03d"
// milliseconds. Once the logger has a start time and tick, the seconds advance with the tick
// counter from that moment (counted across counter wraps); before that, or when the clock
// stands before the start time, they are the clock's and the milliseconds the tick's.
const char* FormatLogTime(char* buffer, size_t size, bool fileNameForm, bool shortForm, int64_t startTime,
                          uint32_t startTick);
// The same for a given clock reading (seconds since 1970) and tick count.
const char* FormatLogTimeAt(char* buffer, size_t size, bool fileNameForm, bool shortForm, int64_t startTime,
                            uint32_t startTick, int64_t now, uint32_t tick);

// Full path of a module (kLogThisModule and null both name the program file here).
std::string ModuleFileName(Log_Module module);
// The normalised module path cut after its last "/" ("/" kept), "" when it has none.
std::string ModuleFolder(Log_Module module);
// The "FileVersion" text of a file's version resource. Programs here carry none: "".
std::string FileVersionOf(const char* path);

// Backslashes become "/", runs of separators collapse, a leading "\\\\" (network path) stays.
// Returns the length of the text after that prefix.
size_t NormalizeSlashes(std::string& path);
// Appends `name` (its leading "/" dropped, no separator added) to the normalised folder; an
// empty folder takes the name. False, leaving `folder` alone, beyond the path limit.
bool JoinPath(std::string& folder, const std::string& name);
std::string FolderOfPath(const std::string& path);  // cut after the last "/", or ""
std::string NameOfPath(const std::string& path);    // after the last "/", or all
int64_t FileModTime(const char* path);              // seconds since 1970, 0 when unknown

// Splits at any of `delimiters` outside single- or double-quoted runs (the quotes stay);
// entries are trimmed with TrimBlanks and appended when not empty.
void SplitList(const char* text, std::vector<std::string>& list, const char* delimiters);

// Appends "folder/name" of every file matching `pattern` ("*" and "?") in `folder`, searching
// matching sub-folders too when `recurse` is set. 0, or the error of an unreadable folder.
int FindFiles(const std::string& folder, const std::string& pattern, std::vector<std::string>& list, bool recurse);

// The prefixes of `path` that end before each "/" or "\\" (after a leading "\\\\" or "X:/"),
// and the whole path when it does not end in a separator. -1 for an empty path, else 0.
int PathPrefixes(const std::string& path, std::vector<std::string>& list);
// Creates every missing folder of `path`. 0, or the error of the first failure.
int CreateFolders(const std::string& path);

size_t TrimBlanks(std::string& text);  // strips bytes 1 to 32 at both ends
std::wstring MbToWide(const std::string& text);
std::string WideToMb(const std::wstring& text);
void ToLowerAscii(std::string& text);

// "*" matches any run, "?" one byte; case-sensitive like the file names it matches.
bool WildcardMatch(const char* pattern, const char* name);
