// The launcher's file logger: turns a level, an optional subject and a text into one prefixed
// line for the file (rotated by size into time-stamped backups, old ones pruned), the console,
// the debugger channel or a message box; frames the file with banners and serialises every
// file access, also across processes, with a named mutex.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>
#include <vector>

#include "service/molvarine/logger/log_cfg.h"
#include "service/molvarine/logger/log_io.h"

// Level bits.
constexpr uint32_t kLogCritical = 1;
constexpr uint32_t kLogError = 2;
constexpr uint32_t kLogWarning = 4;
constexpr uint32_t kLogInfo = 8;
constexpr uint32_t kLogVerbose = 16;
constexpr uint32_t kLogDebug = 32;

// Style bits.
constexpr uint32_t kLogStyleShortTime = 0x01;
constexpr uint32_t kLogStyleLongTime = 0x02;
constexpr uint32_t kLogStyleLevel = 0x04;
constexpr uint32_t kLogStyleThread = 0x08;
constexpr uint32_t kLogStyleNewline = 0x10;
constexpr uint32_t kLogStyleSubject = 0x20;
constexpr uint32_t kLogStyleProcess = 0x40;
constexpr uint32_t kLogStyleNone = 0x100;

// Units of the line buffers (a line holds at most kLogLineUnits - 1, its line feed included).
constexpr size_t kLogLineUnits = 81920;

// The backup name of a rotation: the path without the extension of its file name, "_", the
// time in file-name form, then "_" and the counter in three digits when the counter is not 0
// (a second rotation within one second), and ".log".
std::string LogBackupName(const std::string& filePath, const char* timeText, int counter);

// The narrow include/exclude filter: exclude entries drop a line whose subject equals them or
// whose text contains them; then a non-empty include list lets only matching lines pass.
bool PassesFilter(const Log_Cfg_T<Log_Cfg_Heap_Reg, Log_Cfg>& cfg, const char* text, const char* subject);

// Thread-safe: every file operation holds the lock, which also excludes other processes that
// log under the same title. The object itself must outlive every call.
template <class IO, class LOCK, class CFG>
class Log_Impl_T {
public:
    explicit Log_Impl_T(const CFG& cfg) : m_cfg(cfg) {}
    virtual ~Log_Impl_T();
    Log_Impl_T(const Log_Impl_T&) = delete;
    Log_Impl_T& operator=(const Log_Impl_T&) = delete;

    // Takes its own copy of `cfg` (or of the configuration `io` carries), sets up the lock and
    // opens the file. `io` and its lock, when given, are not owned and must outlive the logger.
    // 0, or the file's open error.
    virtual int open(const CFG* cfg, IO* io, void* spare);
    virtual int close();
    virtual int lock(int milliseconds);
    virtual int unlock();
    virtual int log_w(uint32_t level, const wchar_t* text);
    virtual int log(uint32_t level, const char* text);
    virtual int log_msg_i_w(const wchar_t* subject, uint32_t level, uint32_t style, const wchar_t* text);
    virtual int log_msg_i(const char* subject, uint32_t level, uint32_t style, const char* text);
    virtual int write_raw(const void* bytes, size_t count);
    virtual int write_separator(char c);
    virtual char* hex_text(uint32_t number, char* buffer, size_t size);
    virtual const char* level_name(uint32_t level);
    virtual size_t scramble(void* bytes, size_t count);
    virtual bool valid() { return true; }
    virtual bool subject_enabled(uint32_t subject);
    virtual void write_header(bool created);
    virtual void write_trailer(bool end);
    virtual int rotate();
    virtual const char* time_text(char* buffer, size_t size, bool fileNameForm, bool shortForm);
    virtual void check_config();

    // Flushes the file under the lock.
    void flush();

    const CFG& cfg() const { return m_cfg; }
    CFG& cfg() { return m_cfg; }
    IO* io() { return m_io; }

    // Seconds between two looks at the settings file (10). Tests shorten it.
    void set_config_check_interval(int64_t seconds) { m_checkInterval = seconds; }

private:
    void write_banner(const char* text);
    int write_line_w(const wchar_t* line, size_t length);
    int write_line_a(const char* line, size_t length);
    // Writes one finished line of `length` units to the file under the lock, rotating first when
    // it would pass the size limit: the bytes of `narrow()` scrambled, or `plain()` as it is.
    // Prints `failure` when anything throws.
    template <class Narrow, class Plain>
    int write_line(size_t length, const char* failure, Narrow narrow, Plain plain);

    CFG m_cfg;
    IO* m_io = nullptr;
    bool m_ownIo = false;
    Log_Mutex* m_lock = nullptr;  // LOCK when owned
    bool m_ownLock = false;
    int64_t m_lastCheck = 0;
    bool m_consoleAllocated = false;
    int64_t m_checkInterval = 10;
};

typedef Log_Impl_T<Log_Uni_Type<Log_IO_FILE, __LOG_TOK_Log_IO_FILE_Quembar_LoggerLog_IO_FILE__>,
                   Log_Win32_Process_Mutex, Log_Cfg_T<Log_Cfg_Heap_Reg, Log_Cfg>>
    Log_Impl;
extern template class Log_Impl_T<Log_Uni_Type<Log_IO_FILE, __LOG_TOK_Log_IO_FILE_Quembar_LoggerLog_IO_FILE__>,
                                 Log_Win32_Process_Mutex, Log_Cfg_T<Log_Cfg_Heap_Reg, Log_Cfg>>;

// The process logger. Read without a lock by the stream sinks, which only run while it exists.
extern Log_Impl* g_logSingleton;
extern bool g_logSingletonOwned;
extern int g_logSingletonRefs;

// Creates the process logger when there is none; counts one more reference either way.
Log_Impl* CreateLogger();
// Opens the process logger with `cfg` over a ("vant.log", "Running Information") base with
// file output, after the settings file; the module is this program. 0 or the open error.
int OpenLoggerWithConfig(const Log_Config* cfg);
// Opens the process logger with a copy of `cfg` (a relative file path is taken from the
// module's folder) unless one is open already. 0 or the open error.
int OpenLogger(const Log_Config& cfg);
// Closes the process logger and deletes it when the last reference goes. Returns 0.
int ReleaseLogger();

// Printf-style entries; they do nothing for a null logger or one without output. The wide
// forms take wide formats ("%ls" for a wide string argument).
int log_error_w(Log_Impl* logger, const wchar_t* format, ...);
int log_warn_w(Log_Impl* logger, const wchar_t* format, ...);
int log_info_w(Log_Impl* logger, const wchar_t* format, ...);
int log_verbose_w(Log_Impl* logger, const wchar_t* format, ...);
int log_debug_w(Log_Impl* logger, const wchar_t* format, ...);
int log_error(Log_Impl* logger, const char* format, ...) __attribute__((format(printf, 2, 3)));
int log_warn(Log_Impl* logger, const char* format, ...) __attribute__((format(printf, 2, 3)));
int log_info(Log_Impl* logger, const char* format, ...) __attribute__((format(printf, 2, 3)));
int log_verbose(Log_Impl* logger, const char* format, ...) __attribute__((format(printf, 2, 3)));
int log_debug(Log_Impl* logger, const char* format, ...) __attribute__((format(printf, 2, 3)));
