/*
 * Writes log lines to a file, standard output and standard error, and keeps the one logger of the
 * process. A line passes check_config, the level mask and, for narrow text, the filter; it is then
 * built in a per-thread buffer and sent to the outputs that are switched on. File writes go
 * through write_line, which holds the lock, rotates a full file first and converts or scrambles
 * the text. OpenLogger and ReleaseLogger create and drop the shared logger under a named mutex,
 * and the log_* functions format their arguments before handing them on.
 */
#include "service/molvarine/logger/log_impl.h"

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <exception>
#include <filesystem>
#include <memory>
#include <new>

#include "platform/process.h"

namespace {

#define LOG_RULE "============================================================="
static_assert(sizeof(LOG_RULE) - 1 == 61, "banner rules are 61 characters");

// The arguments in write_header must follow this order: title, "Created" or "Continued", time,
// program file, process id in decimal and in hex, version.
const char kHeaderFormat[] = LOG_RULE
    "\n\tVantrel log file\n\tSubject:\t%s\n\t%s-Time:\t%s\n\tApplication:\t%s\n\tPID: %d (0x%04x) Version: %s\n" LOG_RULE "\n";
const char kTrailerFormat[] = LOG_RULE "\n\t%s %s-Time: %s\n\tPID: %d (0x%04x)\n" LOG_RULE "\n";

constexpr size_t kBannerBytes = 4096;
// Backup names tried within one second before a rotation gives up and keeps the file.
constexpr int kMaxBackupCounter = 999;

// The caller joins just relative names to a folder. A name starting with one backslash counts as
// relative, as does an empty one.
bool IsRelativePath(const std::string& path) {
    if (!path.empty() && path[0] == '/') return false;
    if (path.size() >= 2 && path[0] == '\\' && path[1] == '\\') return false;
    return path.find(':') == std::string::npos;
}

// Narrow prefix of a line: time, level, process, thread (the subject is added by the caller).
size_t BuildPrefix(char* out, size_t size, uint32_t style, const char* levelName, const char* timeLong,
                   const char* timeShort) {
    size_t n = 0;
    auto add = [&](const char* fmt, auto value) {
        if (n < size) {
            int w = std::snprintf(out + n, size - n, fmt, value);
            // snprintf returns the length it wanted, not what fitted, so the sum is capped. With
            // 512 bytes, 500 used and 20 wanted, n becomes 511 and later parts add nothing.
            if (w > 0) n = std::min(size - 1, n + static_cast<size_t>(w));
        }
    };
    out[0] = 0;
    // The long time wins when both style bits are set.
    if (style & kLogStyleLongTime) {
        add("[%s]", timeLong);
    } else if (style & kLogStyleShortTime) {
        add("[%s]", timeShort);
    }
    if (style & kLogStyleLevel) add("[%s]", levelName);
    // Hex with at least four digits: process 4242 gives "[Px1092]".
    if (style & kLogStyleProcess) add("[Px%04x]", static_cast<unsigned>(CurrentProcessId()));
    if (style & kLogStyleThread) add("[Tx%04x]", static_cast<unsigned>(CurrentThreadId()));
    return n;
}

// Builds one line in memory it does not own. Text beyond the capacity is cut silently, and after
// each operation the data ends with a NUL.
template <class Ch>
struct LineBuffer {
    Ch* data;
    size_t length = 0;
    // One unit stays free for the line feed, one for the terminating NUL.
    size_t capacity;
    // Needs at least two units, or the subtraction wraps around.
    LineBuffer(Ch* d, size_t units) : data(d), capacity(units - 2) { data[0] = 0; }
    void put(const Ch* s, size_t n) {
        size_t take = std::min(n, capacity - length);
        std::copy(s, s + take, data + length);
        length += take;
        data[length] = 0;
    }
    void put_ascii(const char* s, size_t n) {
        // Going through unsigned char keeps bytes from 0x80 up from turning into negative,
        // sign-extended wide characters.
        for (size_t i = 0; i < n && length < capacity; ++i) data[length++] = static_cast<Ch>(static_cast<unsigned char>(s[i]));
        data[length] = 0;
    }
    void end_line(uint32_t style) {
        if (!(style & kLogStyleNewline)) return;
        if (length > 0 && (data[length - 1] == Ch('\n') || data[length - 1] == Ch('\r'))) return;
        // May write at index `capacity` on a full line, which is what the two reserved units are
        // for: with 10 units the text ends at 7, the line feed sits at 8 and the NUL at 9.
        data[length++] = Ch('\n');
        data[length] = 0;
    }
};

// Line buffers of kLogLineUnits units, on the heap: 81920 wide characters are 320 KB, and a
// formatted wide line needs two of them, more than a thread's stack may hold. Each thread keeps
// its own pair and reuses it for every line, so logging allocates nothing per line. Slot 0
// holds a formatted text, slot 1 the line built from it. Null when memory is short.
enum LineSlot { kFormatSlot = 0, kLineSlot = 1 };
// The array is static per thread and per character type, so narrow and wide lines do not share
// buffers. Two slots are needed because the line is built in one while the formatted text is still
// being read from the other.
template <class Ch>
Ch* LineUnits(LineSlot slot) {
    thread_local std::unique_ptr<Ch[]> buffers[2];
    // A failed allocation leaves the slot empty, so the next line tries again. The memory starts
    // uninitialised; callers write a NUL first.
    if (!buffers[slot]) buffers[slot].reset(new (std::nothrow) Ch[kLogLineUnits]);
    return buffers[slot].get();
}

// "Quembar Logging File!" gives "Vant_Logger_Mutex_Quembar_Logging_File!". Equal titles give equal
// lock names.
std::string LockNameFor(const std::string& title) {
    std::string name = "Vant_Logger_Mutex_" + title;
    std::replace(name.begin(), name.end(), ' ', '_');
    return name;
}

}  // namespace

std::string LogBackupName(const std::string& filePath, const char* timeText, int counter) {
    size_t slash = filePath.find_last_of("/\\");
    size_t dot = filePath.rfind('.');
    // Only a dot in the file's own name starts its extension; one in a folder name does not.
    std::string stem = (dot == std::string::npos || (slash != std::string::npos && dot < slash)) ? filePath
                                                                                                 : filePath.substr(0, dot);
    char suffix[32] = "";
    // Counter 0 adds nothing and 3 adds "_003", so "log/a.log" with time T becomes "log/a_T.log"
    // and then "log/a_T_003.log". rotate() searches for this same shape when it counts backups.
    if (counter != 0) std::snprintf(suffix, sizeof(suffix), "_%03d", counter);
    return stem + "_" + (timeText != nullptr ? timeText : "") + suffix + ".log";
}

bool PassesFilter(const Log_Config& cfg, const char* text, const char* subject) {
    const char* t = text != nullptr ? text : "";
    // Exclusion is tested first and beats inclusion. An entry matches if it equals the subject or
    // occurs anywhere in the text; with an empty include list whatever was not excluded passes.
    for (const std::string& entry : cfg.m_exclude) {
        if ((subject != nullptr && entry == subject) || std::strstr(t, entry.c_str()) != nullptr) return false;
    }
    if (cfg.m_include.empty()) return true;
    for (const std::string& entry : cfg.m_include) {
        if ((subject != nullptr && entry == subject) || std::strstr(t, entry.c_str()) != nullptr) return true;
    }
    return false;
}

template <class IO, class LOCK, class CFG>
Log_Impl_T<IO, LOCK, CFG>::~Log_Impl_T() {
    // Does nothing more when the logger is closed already, because close() leaves both pointers
    // null.
    close();
}

template <class IO, class LOCK, class CFG>
int Log_Impl_T<IO, LOCK, CFG>::open(const CFG* cfg, IO* io, void*) {
    // Ends a previous session first, with its trailer written under the old configuration, before
    // m_cfg is replaced.
    close();
    if (io != nullptr && io->cfg() != nullptr) m_cfg = CFG(*io->cfg());
    // An explicit configuration beats the one carried by a shared file object.
    if (cfg != nullptr) m_cfg = *cfg;
    NormalizeSlashes(m_cfg.m_file);
    // A start time handed in is kept together with its tick; otherwise both are taken here as a
    // pair, since time_text passes both on.
    if (m_cfg.m_start_time == 0) {
        m_cfg.m_start_time = static_cast<int64_t>(std::time(nullptr));
        m_cfg.m_start_tick = LogTickCount();
    }

    const std::string& locale = m_cfg.m_locale;
    if (locale == "null") {
        // setlocale with a null pointer merely asks for the current locale and changes nothing,
        // while "empty" below takes the locale from the environment.
        std::setlocale(LC_ALL, nullptr);
    } else if (locale == "empty") {
        std::setlocale(LC_ALL, "");
    } else if (!locale.empty() && locale != "skip" && locale != ".ACP") {
        // ".ACP" is the ANSI code page, which our conversions use already (UTF-8).
        std::setlocale(LC_ALL, locale.c_str());
    }

    // A shared file object brings its own lock, so that its users exclude one another; otherwise
    // the logger creates one and must delete it.
    if (io == nullptr || io->mutex() == nullptr) {
        LOCK* lock = new LOCK();
        m_lock = lock;
        m_ownLock = true;
        std::string name = LockNameFor(m_cfg.m_title);
        int rc = lock->create(name.c_str());
        // Failure to create the named lock is printed but does not stop the logger from opening.
        if (rc != 0) {
            std::printf("Log_Impl_T::open open lock name %s failed, error = %d.\n", name.c_str(), rc);
        }
    } else {
        m_lock = io->mutex();
        m_ownLock = false;
    }

    if (m_cfg.m_output & kLogOutputFile) {
        // write_header leads to write_banner, which takes the lock again on this thread, so the
        // lock type must allow nested locking. The same holds for the trailer in close() and for
        // the banners of a rotation.
        lock(-1);
        if (io == nullptr) {
            m_io = new IO();
            m_ownIo = true;
            m_io->set_mutex(m_lock);
            // The file object makes a missing folder itself: it opens the folder first.
            int rc = m_io->open(m_cfg.m_file.c_str(), m_lock, m_cfg.m_mode, nullptr);
            // m_io stays set and owned after a failed open, so close() still deletes it.
            if (rc != 0) {
                unlock();
                return rc;
            }
            if (m_cfg.m_head) write_header(true);
            m_io->set_cfg(&m_cfg);
        } else {
            // A borrowed file object gets no header here, and close() neither writes a trailer to
            // it nor closes it.
            m_io = io;
            m_ownIo = false;
        }
        unlock();
    }
    // Console output needs no set-up here: standard output always exists.
    m_consoleAllocated = false;
    return 0;
}

template <class IO, class LOCK, class CFG>
int Log_Impl_T<IO, LOCK, CFG>::close() {
    if (m_io != nullptr) {
        lock(-1);
        if (m_ownIo) {
            // The trailer has to go out while the file is still open.
            if (m_cfg.m_head) write_trailer(true);
            m_io->close();
            delete m_io;
        }
        m_io = nullptr;
        m_ownIo = false;
        // Released before the lock object itself is closed and deleted below. A borrowed lock is
        // only forgotten.
        unlock();
    }
    if (m_lock != nullptr && m_ownLock) {
        m_lock->close(nullptr);
        delete static_cast<LOCK*>(m_lock);
    }
    m_lock = nullptr;
    m_ownLock = false;
    m_consoleAllocated = false;
    return 0;
}

template <class IO, class LOCK, class CFG>
int Log_Impl_T<IO, LOCK, CFG>::lock(int milliseconds) {
    // Without a lock, as before open() or after close(), this returns -1; the callers here do not
    // look at the result and carry on.
    return m_lock != nullptr ? m_lock->lock(milliseconds) : -1;
}

template <class IO, class LOCK, class CFG>
int Log_Impl_T<IO, LOCK, CFG>::unlock() {
    return m_lock != nullptr ? m_lock->unlock() : -1;
}

template <class IO, class LOCK, class CFG>
void Log_Impl_T<IO, LOCK, CFG>::flush() {
    lock(-1);
    if (m_io != nullptr) m_io->flush();
    unlock();
}

template <class IO, class LOCK, class CFG>
int Log_Impl_T<IO, LOCK, CFG>::log_w(uint32_t level, const wchar_t* text) {
    // Style 0 stands for the configured style.
    return log_msg_i_w(nullptr, level, 0, text);
}

template <class IO, class LOCK, class CFG>
int Log_Impl_T<IO, LOCK, CFG>::log(uint32_t level, const char* text) {
    return log_msg_i(nullptr, level, 0, text);
}

// Common frame for both character types. `narrow` returns the line as bytes for scrambling, and
// `plain` writes it in the configured character set. An exception ends here: `failure` goes to
// standard output and the result is still 0, so logging does not throw into the program.
template <class IO, class LOCK, class CFG>
template <class Narrow, class Plain>
int Log_Impl_T<IO, LOCK, CFG>::write_line(size_t length, const char* failure, Narrow narrow, Plain plain) {
    // Tells the handler whether the lock is held. It is cleared just before the unlock, so an
    // unlock that throws is not repeated.
    bool locked = false;
    try {
        lock(-1);
        locked = true;
        if (m_io != nullptr) {
            // Tested before writing, so a line goes whole into one file. With a limit of 81920, a
            // size of 81900 and a line of 30, the sum 81930 rotates first. Adding in 64 bits keeps
            // the sum from wrapping.
            if (static_cast<uint64_t>(m_io->size()) + length > static_cast<uint32_t>(m_cfg.m_maxsize)) rotate();
            if (m_cfg.m_scramble != 0) {
                // Works on a copy, so the console and debugger outputs of the same line stay
                // readable. This road does not look at m_charset.
                std::string bytes = narrow();
                scramble(&bytes[0], bytes.size());
                m_io->write(bytes.data(), bytes.size());
            } else {
                plain();
            }
            if (m_cfg.m_flush) m_io->flush();
        }
        locked = false;
        unlock();
    } catch (...) {
        std::fputs(failure, stdout);
        if (locked) unlock();
    }
    return 0;
}

template <class IO, class LOCK, class CFG>
int Log_Impl_T<IO, LOCK, CFG>::write_line_w(const wchar_t* line, size_t length) {
    return write_line(
        length, "\nLog_Impl_T<IO, LOCK, CFG>::log_msg_i_w catch exception CATCHED.\n",
        [&] { return WideToMb(line); },
        [&] {
            // Character set 1 turns wide lines into narrow ones and 2, in write_line_a, turns
            // narrow ones into wide. Any other value writes the line in the form it arrived in.
            if (m_cfg.m_charset == 1) {
                m_io->write_a(WideToMb(line).c_str());
            } else {
                m_io->write_w(line);
            }
        });
}

template <class IO, class LOCK, class CFG>
int Log_Impl_T<IO, LOCK, CFG>::write_line_a(const char* line, size_t length) {
    return write_line(
        length, "\nLog_Impl_T<IO, LOCK, CFG>::log_msg_i catch exception CATCHED.\n",
        [&] { return std::string(line, length); },
        [&] {
            if (m_cfg.m_charset == 2) {
                m_io->write_w(MbToWide(line).c_str());
            } else {
                m_io->write_a(line);
            }
        });
}

template <class IO, class LOCK, class CFG>
int Log_Impl_T<IO, LOCK, CFG>::log_msg_i_w(const wchar_t* subject, uint32_t level, uint32_t style,
                                            const wchar_t* text) {
    // Comes first so that a level or output changed in the settings file already applies to this
    // line.
    check_config();
    style = (style != 0 ? style : m_cfg.m_style) & 0xFF;
    // The level is tested as a bit: 8 passes mask 15 but not mask 7.
    if (m_cfg.m_output == 0 || (level & m_cfg.m_level) == 0) return 0;

    wchar_t* buffer = LineUnits<wchar_t>(kLineSlot);
    if (buffer == nullptr) return 0;
    LineBuffer<wchar_t> line(buffer, kLogLineUnits);
    char timeLong[160] = "";
    char timeShort[160] = "";
    // The time texts are made only when the style asks for them; BuildPrefix does not use the
    // empty ones.
    if (style & kLogStyleLongTime) time_text(timeLong, sizeof(timeLong), false, false);
    if (style & kLogStyleShortTime) time_text(timeShort, sizeof(timeShort), false, true);
    char prefix[512];
    size_t prefixLength = BuildPrefix(prefix, sizeof(prefix), style, level_name(level), timeLong, timeShort);
    line.put_ascii(prefix, prefixLength);
    if ((style & kLogStyleSubject) && subject != nullptr) {
        wchar_t part[32];
        // Pads or cuts the subject to eight characters, so this part is ten characters wide and
        // fits the buffer: "net" gives "[net     ]".
        std::swprintf(part, 32, L"[%-8.8ls]", subject);
        line.put(part, std::wcslen(part));
    }
    line.put(L" ", 1);
    const wchar_t* body = text != nullptr ? text : L"";
    line.put(body, std::wcslen(body));
    line.end_line(style);

    // The output bits are independent, so one line can go to several places. The console has its
    // own level mask on top; the debugger output follows the general level alone.
    if (m_cfg.m_output & kLogOutputFile) write_line_w(line.data, line.length);
    if ((m_cfg.m_output & kLogOutputConsole) && (level & m_cfg.m_console_level)) {
        std::fputs(WideToMb(line.data).c_str(), stdout);
    }
    if (m_cfg.m_output & kLogOutputDebugger) std::fputs(WideToMb(line.data).c_str(), stderr);
    if (m_cfg.m_output & kLogOutputMessageBox) {
        // No message boxes here: the text goes to standard error under the box's caption.
        std::fprintf(stderr, "Logger: %s", WideToMb(line.data).c_str());
        return 1;  // IDOK
    }
    return 0;
}

template <class IO, class LOCK, class CFG>
int Log_Impl_T<IO, LOCK, CFG>::log_msg_i(const char* subject, uint32_t level, uint32_t style, const char* text) {
    check_config();
    style = (style != 0 ? style : m_cfg.m_style) & 0xFF;
    if (m_cfg.m_output == 0 || (level & m_cfg.m_level) == 0) return 0;
    const char* body = text != nullptr ? text : "";
    // The filter sees the bare text, before the prefix is added, so an entry cannot match a time
    // or level name.
    if (!PassesFilter(m_cfg, body, subject)) return 0;

    char* buffer = LineUnits<char>(kLineSlot);
    if (buffer == nullptr) return 0;
    LineBuffer<char> line(buffer, kLogLineUnits);
    char timeLong[160] = "";
    char timeShort[160] = "";
    if (style & kLogStyleLongTime) time_text(timeLong, sizeof(timeLong), false, false);
    if (style & kLogStyleShortTime) time_text(timeShort, sizeof(timeShort), false, true);
    char prefix[512];
    size_t prefixLength = BuildPrefix(prefix, sizeof(prefix), style, level_name(level), timeLong, timeShort);
    if (prefixLength >= sizeof(prefix)) prefixLength = sizeof(prefix) - 1;
    line.put(prefix, prefixLength);
    if ((style & kLogStyleSubject) && subject != nullptr) {
        char part[32];
        std::snprintf(part, sizeof(part), "[%-8.8s]", subject);
        line.put(part, std::strlen(part));
    }
    // Without any prefix part the text starts in the first column, with no blank before it.
    if (line.length > 0) line.put(" ", 1);
    line.put(body, std::strlen(body));
    line.end_line(style);

    if (m_cfg.m_output & kLogOutputFile) write_line_a(line.data, line.length);
    if ((m_cfg.m_output & kLogOutputConsole) && (level & m_cfg.m_console_level)) std::fputs(line.data, stdout);
    if (m_cfg.m_output & kLogOutputDebugger) std::fputs(line.data, stderr);
    if (m_cfg.m_output & kLogOutputMessageBox) {
        std::fprintf(stderr, "%s: %s", m_cfg.m_title.c_str(), line.data);
        return 1;  // IDOK
    }
    return 0;
}

// Writes bytes as they are, with no prefix, level test, filter or rotation. Returns what the file
// object reports, or -1 without one.
template <class IO, class LOCK, class CFG>
int Log_Impl_T<IO, LOCK, CFG>::write_raw(const void* bytes, size_t count) {
    lock(-1);
    int rc = -1;
    if (m_io != nullptr) {
        if (m_cfg.m_scramble != 0) {
            // The caller's bytes are const, so scrambling needs a copy.
            std::string copy(static_cast<const char*>(bytes), count);
            scramble(&copy[0], copy.size());
            rc = m_io->write(copy.data(), copy.size());
        } else {
            rc = m_io->write(bytes, count);
        }
    }
    unlock();
    return rc;
}

template <class IO, class LOCK, class CFG>
int Log_Impl_T<IO, LOCK, CFG>::write_separator(char c) {
    if (m_io == nullptr || m_io->handle() == nullptr) return 0;
    lock(-1);
    // Eighty characters and a line feed, flushed at once so the separator does not wait in the
    // buffer.
    std::string line(80, c);
    line += '\n';
    if (m_cfg.m_charset == 2) {
        m_io->write_w(MbToWide(line).c_str());
    } else {
        m_io->write_a(line.c_str());
    }
    m_io->flush();
    unlock();
    return 0;
}

template <class IO, class LOCK, class CFG>
char* Log_Impl_T<IO, LOCK, CFG>::hex_text(uint32_t number, char* buffer, size_t size) {
    // Needs nine bytes: eight places and the NUL. 255 gives six blanks and "ff". A smaller buffer
    // is returned untouched.
    if (buffer != nullptr && size > 8) std::snprintf(buffer, size, "%8x", number);
    return buffer;
}

template <class IO, class LOCK, class CFG>
const char* Log_Impl_T<IO, LOCK, CFG>::level_name(uint32_t level) {
    // Tests upper bounds rather than single bits, so a mixed value takes the name of the next
    // bound: 3 gives "WAN" and 5 gives "INF".
    if (level <= 1) return "CRT";
    if (level <= 2) return "ERR";
    if (level <= 4) return "WAN";
    if (level <= 8) return "INF";
    if (level <= 16) return "VBS";
    if (level <= 32) return "DBG";
    if (level <= 64) return "PRF";
    if (level <= 128) return "TRC";
    if (level <= 256) return "SPK";
    return "UNK";
}

template <class IO, class LOCK, class CFG>
size_t Log_Impl_T<IO, LOCK, CFG>::scramble(void* bytes, size_t count) {
    if (m_cfg.m_scramble != 0) {
        // Just the low byte of the setting serves as key. Since this is an exclusive-or, a second
        // pass with the same key restores the bytes.
        unsigned char key = static_cast<unsigned char>(m_cfg.m_scramble);
        unsigned char* p = static_cast<unsigned char*>(bytes);
        for (size_t i = 0; i < count; ++i) p[i] ^= key;
    }
    return count;
}

template <class IO, class LOCK, class CFG>
bool Log_Impl_T<IO, LOCK, CFG>::subject_enabled(uint32_t subject) {
    // Numbers from 32 up have no bit in the mask and count as enabled. Testing them first also
    // avoids a shift by 32 or more, which is undefined.
    return subject >= 32 || (m_cfg.m_subjects & (1u << subject)) != 0;
}

template <class IO, class LOCK, class CFG>
void Log_Impl_T<IO, LOCK, CFG>::write_banner(const char* text) {
    if (m_io == nullptr) return;
    lock(-1);
    if (m_cfg.m_charset == 2) {
        m_io->write_w(MbToWide(text).c_str());
    } else {
        m_io->write_a(text);
    }
    // Flushed so that a banner reaches the file even if no line follows.
    m_io->flush();
    unlock();
}

template <class IO, class LOCK, class CFG>
void Log_Impl_T<IO, LOCK, CFG>::write_header(bool created) {
    if (!m_cfg.m_head || m_cfg.m_style == kLogStyleNone) return;
    char time[160];
    time_text(time, sizeof(time), false, false);
    Log_Module module = m_cfg.m_module;
    // The version is looked up for the configured module, or for this one when none is set,
    // whereas the application line names the file that a null module stands for.
    std::string versionFile = ModuleFileName(module == nullptr ? kLogThisModule : module);
    int pid = CurrentProcessId();
    char banner[kBannerBytes];
    // A banner longer than the buffer is cut and still NUL-terminated.
    std::snprintf(banner, sizeof(banner), kHeaderFormat, m_cfg.m_title.c_str(), created ? "Created" : "Continued", time,
                  ModuleFileName(nullptr).c_str(), pid, static_cast<unsigned>(pid),
                  FileVersionOf(versionFile.c_str()).c_str());
    write_banner(banner);
}

template <class IO, class LOCK, class CFG>
void Log_Impl_T<IO, LOCK, CFG>::write_trailer(bool end) {
    if (!m_cfg.m_head || m_cfg.m_style == kLogStyleNone) return;
    char time[160];
    time_text(time, sizeof(time), false, false);
    int pid = CurrentProcessId();
    char banner[kBannerBytes];
    std::snprintf(banner, sizeof(banner), kTrailerFormat, m_cfg.m_title.c_str(), end ? "End" : "Continue", time, pid,
                  static_cast<unsigned>(pid));
    write_banner(banner);
}

// Called by write_line with the lock held. The order matters: the "Continue" trailer must go into
// the old file before backup() sets it aside, and the "Continued" header into the file used from
// then on.
template <class IO, class LOCK, class CFG>
int Log_Impl_T<IO, LOCK, CFG>::rotate() {
    if (m_io == nullptr) return 0;
    const std::string& file = m_cfg.m_file;
    char time[160] = "";
    if (!m_cfg.m_overwrite) time_text(time, sizeof(time), true, false);
    if (m_cfg.m_maxcount > 0) {
        std::string folder = FolderOfPath(file);
        if (folder.empty()) folder = "./";
        std::string name = NameOfPath(file);
        size_t dot = name.rfind('.');
        if (dot != std::string::npos) name.erase(dot);
        std::vector<std::string> backups;
        // For "log/Vant_Orvalis.log" this looks for "Vant_Orvalis_*.log" in the log's folder, the
        // names LogBackupName produces.
        FindFiles(folder, name + "_*.log", backups, true);
        std::sort(backups.begin(), backups.end());
        // At most one file is removed per rotation. With a limit of 20 and 20 found, the second by
        // name goes, 19 remain and the new backup makes 20 again. A limit of 0 or less removes
        // nothing.
        if (!backups.empty() && backups.size() >= static_cast<size_t>(m_cfg.m_maxcount)) {
            // The oldest backup always stays; the one after it goes.
            std::remove((backups.size() >= 2 ? backups[1] : backups[0]).c_str());
        }
    }
    if (m_cfg.m_head) write_trailer(false);
    int rc;
    if (m_cfg.m_overwrite) {
        rc = m_io->backup(file.c_str());
    } else {
        // A name already taken, by a backup of a rotation within the same second or by anything
        // else planted in the folder, is passed over for the next counter.
        for (int counter = 0;; ++counter) {
            rc = m_io->backup(LogBackupName(file, time, counter).c_str());
            // Any result other than EEXIST, success included, ends the search. Counters run from 0
            // to 999, so at most 1000 names are tried before EEXIST is returned.
            if (rc != EEXIST || counter >= kMaxBackupCounter) break;
        }
    }
    if (m_cfg.m_head) write_header(false);
    return rc;
}

template <class IO, class LOCK, class CFG>
const char* Log_Impl_T<IO, LOCK, CFG>::time_text(char* buffer, size_t size, bool fileNameForm, bool shortForm) {
    return FormatLogTime(buffer, size, fileNameForm, shortForm, m_cfg.m_start_time, m_cfg.m_start_tick);
}

template <class IO, class LOCK, class CFG>
void Log_Impl_T<IO, LOCK, CFG>::check_config() {
    int64_t now = static_cast<int64_t>(std::time(nullptr));
    // Limits how often the file's time is examined. If the clock was set back, checks pause until
    // it passes the last one; a negative interval checks at every line.
    if (m_checkInterval >= 0 && (now < m_lastCheck || now - m_lastCheck <= m_checkInterval)) return;
    lock(-1);
    if (CfgFileChanged(m_cfg)) {
        // Loads into a copy and takes over selected fields, because the file name, title and size
        // limits belong to the file that is already open.
        CFG reloaded = m_cfg;
        LoadLogConfig(reloaded, nullptr);
        m_cfg.m_output = reloaded.m_output;
        m_cfg.m_level = reloaded.m_level;
        m_cfg.m_flush = reloaded.m_flush;
        m_cfg.m_style = reloaded.m_style;
        m_cfg.m_console_level = reloaded.m_level;
    }
    m_lastCheck = now;
    unlock();
}

// The member templates are defined in this source, so this explicit instantiation supplies the
// code that other sources link to.
template class Log_Impl_T<Log_Uni_Type<Log_IO_FILE, __LOG_TOK_Log_IO_FILE_Quembar_LoggerLog_IO_FILE__>,
                          Log_Win32_Process_Mutex, Log_Cfg_T<Log_Cfg_Heap_Reg, Log_Cfg>>;

// ---- the process logger ----

Log_Impl* g_logSingleton = nullptr;
// Set when CreateLogger allocated the logger itself; ReleaseLogger deletes nothing else.
bool g_logSingletonOwned = false;
int g_logSingletonRefs = 0;

namespace {

// Holds "Vant_Log_Singleton_Mutex" for one scope; goes on without it when it cannot be had.
class SingletonGuard {
public:
    SingletonGuard() {
        // The lock is tried only after a successful creation, and m_ok needs both, so the
        // destructor never unlocks a mutex that was not taken.
        m_ok = m_mutex.create("Vant_Log_Singleton_Mutex") == 0 && m_mutex.lock(-1) == 0;
    }
    ~SingletonGuard() {
        if (m_ok) m_mutex.unlock();
    }

private:
    Log_Win32_Process_Mutex m_mutex;
    bool m_ok = false;
};

int LogFormattedW(Log_Impl* logger, uint32_t level, bool flushAfter, const wchar_t* format, va_list args) {
    if (logger == nullptr || logger->cfg().m_output == 0) return 0;
    wchar_t* buffer = LineUnits<wchar_t>(kFormatSlot);
    if (buffer == nullptr) return 0;
    buffer[0] = 0;
    // Formatting is skipped for a level that is switched off, but log_msg_i_w is still called, so
    // its check of the settings file runs for such lines as well.
    if ((level & logger->cfg().m_level) != 0 && format != nullptr) {
        // vswprintf returns a negative value when the text does not fit; the NUL in the last unit
        // then guarantees an end. The narrow version needs no such step because vsnprintf
        // terminates what it cuts.
        if (std::vswprintf(buffer, kLogLineUnits, format, args) < 0) buffer[kLogLineUnits - 1] = 0;
    }
    int rc = logger->log_msg_i_w(nullptr, level, 0, buffer);
    if (flushAfter) logger->flush();
    return rc;
}

int LogFormattedA(Log_Impl* logger, uint32_t level, bool flushAfter, const char* format, va_list args) {
    if (logger == nullptr || logger->cfg().m_output == 0) return 0;
    char* buffer = LineUnits<char>(kFormatSlot);
    if (buffer == nullptr) return 0;
    buffer[0] = 0;
    if ((level & logger->cfg().m_level) != 0 && format != nullptr) {
        std::vsnprintf(buffer, kLogLineUnits, format, args);
    }
    int rc = logger->log_msg_i(nullptr, level, 0, buffer);
    if (flushAfter) logger->flush();
    return rc;
}

}  // namespace

Log_Impl* CreateLogger() {
    if (g_logSingleton == nullptr) {
        g_logSingleton = new Log_Impl(Log_Config("vant.log", "Running Information"));
        g_logSingletonOwned = true;
    }
    ++g_logSingletonRefs;
    return g_logSingleton;
}

int OpenLoggerWithConfig(const Log_Config* cfg) {
    Log_Config config("vant.log", "Running Information");
    config.m_output = kLogOutputFile;
    // A given configuration replaces the defaults as a whole, output bits included. The settings
    // file is applied after it and so has the last word, except for the module set below.
    if (cfg != nullptr) config = *cfg;
    LoadLogConfig(config, nullptr);
    config.m_module = kLogThisModule;
    return OpenLogger(config);
}

int OpenLogger(const Log_Config& cfg) {
    SingletonGuard guard;
    // With a logger in place the new configuration is ignored and the reference count stays as it
    // was, yet the result is 0.
    if (g_logSingleton != nullptr) return 0;
    Log_Config copy = cfg;
    if (IsRelativePath(copy.m_file)) {
        // "log/Vant_Orvalis.log" thus ends up below the module's folder, whatever the current
        // directory is. If joining fails, the name stays relative.
        std::string folder = ModuleFolder(copy.m_module);
        if (JoinPath(folder, copy.m_file)) copy.m_file = folder;
    }
    Log_Impl* logger = CreateLogger();
    // If this fails, the logger still exists with its reference counted, so the caller can ask it
    // for the reason and must still call ReleaseLogger.
    return logger->open(&copy, nullptr, nullptr);
}

int ReleaseLogger() {
    SingletonGuard guard;
    if (g_logSingleton != nullptr) {
        // The file is closed at each release, while the object itself lives until the count falls
        // to 0.
        g_logSingleton->close();
        --g_logSingletonRefs;
        if (g_logSingletonRefs <= 0 && g_logSingletonOwned) {
            delete g_logSingleton;
            g_logSingleton = nullptr;
            g_logSingletonOwned = false;
        }
    }
    return 0;
}

// Generates one variadic function per level, because a va_list has to be started and ended in the
// function that received the arguments.
#define LOG_ENTRY_W(name, level, flushAfter)                                      \
    int name(Log_Impl* logger, const wchar_t* format, ...) {                      \
        va_list args;                                                             \
        va_start(args, format);                                                   \
        int rc = LogFormattedW(logger, level, flushAfter, format, args);          \
        va_end(args);                                                             \
        return rc;                                                                \
    }
#define LOG_ENTRY_A(name, level, flushAfter)                                      \
    int name(Log_Impl* logger, const char* format, ...) {                         \
        va_list args;                                                             \
        va_start(args, format);                                                   \
        int rc = LogFormattedA(logger, level, flushAfter, format, args);          \
        va_end(args);                                                             \
        return rc;                                                                \
    }

// Errors and warnings are flushed at once so they survive a sudden end of the process; the other
// levels wait for a later flush unless the "flush" setting is on.
LOG_ENTRY_W(log_error_w, kLogError, true)
LOG_ENTRY_W(log_warn_w, kLogWarning, true)
LOG_ENTRY_W(log_info_w, kLogInfo, false)
LOG_ENTRY_W(log_verbose_w, kLogVerbose, false)
LOG_ENTRY_W(log_debug_w, kLogDebug, false)
LOG_ENTRY_A(log_error, kLogError, true)
LOG_ENTRY_A(log_warn, kLogWarning, true)
LOG_ENTRY_A(log_info, kLogInfo, false)
LOG_ENTRY_A(log_verbose, kLogVerbose, false)
LOG_ENTRY_A(log_debug, kLogDebug, false)
