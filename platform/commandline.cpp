/*
 * Converts between argument vectors and Windows-style command-line text, in both directions. The
 * process's own arguments are read from procfs, widened from UTF-8, joined into one line and kept
 * for later calls. The program path and the arguments after it follow different rules on both
 * sides: the path knows no escapes, while in an argument the backslashes before a double quote
 * carry meaning. Quoting and splitting mirror each other, so a change to one side needs the
 * matching change in the other.
 */
#include "platform/commandline.h"

#include <fcntl.h>
#include <mutex>
#include <unistd.h>

#include "platform/multibyte.h"
#include "platform/process.h"

namespace {

bool IsBlank(wchar_t c) { return c == L' ' || c == L'\t'; }

// Ends an unquoted program path only; between arguments just blank and tab separate, so a line
// feed there is ordinary text.
bool IsWhite(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\n' || c == L'\v' || c == L'\f' || c == L'\r'; }

template <class S>
S QuoteArgT(const S& arg, bool force) {
    using Ch = typename S::value_type;
    // The closing zero ends the list for find_first_of and is not itself searched for.
    static const Ch kSpecial[] = {Ch(' '), Ch('\t'), Ch('\n'), Ch('\v'), Ch('"'), Ch(0)};
    // An empty argument must be quoted, or it would vanish between two separators.
    if (!force && !arg.empty() && arg.find_first_of(kSpecial) == S::npos) return arg;
    S out;
    out.reserve(arg.size() + 2);
    out += Ch('"');
    // No loop condition: the exit is inside, after trailing backslashes have been counted, because
    // those need doubling too.
    for (size_t i = 0;; ++i) {
        size_t backslashes = 0;
        while (i < arg.size() && arg[i] == Ch('\\')) {
            ++backslashes;
            ++i;
        }
        if (i == arg.size()) {
            // Doubled, so the closing quote below stays a delimiter.
            out.append(backslashes * 2, Ch('\\'));
            break;
        }
        if (arg[i] == Ch('"')) {
            // Doubled backslashes stay literal and the extra one escapes the quote: one backslash
            // before a quote becomes three, none becomes one.
            out.append(backslashes * 2 + 1, Ch('\\'));
        } else {
            out.append(backslashes, Ch('\\'));
        }
        out += arg[i];
    }
    out += Ch('"');
    return out;
}

template <class S>
S QuoteProgramPathT(const S& path) {
    using Ch = typename S::value_type;
    S out(1, Ch('"'));
    if (path.find(Ch('"')) == S::npos) out += path;
    out += Ch('"');
    return out;
}

std::vector<std::string> ReadOwnArgv() {
    std::vector<std::string> argv;
    int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return argv;
    std::string data;
    char buffer[4096];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof(buffer));
        // End of file and a read error both stop here, keeping what was read so far.
        if (n <= 0) break;
        data.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    size_t start = 0;
    while (start < data.size()) {
        size_t end = data.find('\0', start);
        if (end == std::string::npos) end = data.size();
        argv.push_back(data.substr(start, end - start));
        // Steps over the terminating NUL. Two NULs in a row therefore give an empty argument,
        // while the final one adds no entry.
        start = end + 1;
    }
    return argv;
}

}  // namespace

std::wstring QuoteArg(const std::wstring& arg, bool force) { return QuoteArgT(arg, force); }

std::string QuoteArg(const std::string& arg, bool force) { return QuoteArgT(arg, force); }

std::wstring QuoteProgramPath(const std::wstring& path) { return QuoteProgramPathT(path); }

std::string QuoteProgramPath(const std::string& path) { return QuoteProgramPathT(path); }

std::wstring BuildCommandLine(const std::vector<std::wstring>& argv) {
    std::wstring line;
    for (size_t i = 0; i < argv.size(); ++i) {
        if (i == 0) {
            const std::wstring& program = argv[0];
            // Quoted for every character the parser ends an unquoted program path at.
            bool quote = program.empty() || program.find_first_of(L" \t\n\v\f\r") != std::wstring::npos;
            line += quote ? L"\"" + program + L"\"" : program;
        } else {
            line += L' ';
            line += QuoteArg(argv[i]);
        }
    }
    return line;
}

std::wstring GetCommandLineW() {
    static std::once_flag once;
    static std::wstring commandLine;
    std::call_once(once, [] {
        std::vector<std::wstring> argv;
        for (const std::string& arg : ReadOwnArgv()) argv.push_back(Utf8ToWide(arg));
        // Covers an unreadable or empty procfs entry, so the line still names a program.
        if (argv.empty()) argv.push_back(Utf8ToWide(CurrentProgramPath()));
        commandLine = BuildCommandLine(argv);
    });
    return commandLine;
}

std::vector<std::wstring> CommandLineToArgvW(const std::wstring& commandLine) {
    std::vector<std::wstring> argv;
    if (commandLine.empty()) {
        argv.push_back(Utf8ToWide(CurrentProgramPath()));
        return argv;
    }
    const size_t n = commandLine.size();
    size_t i = 0;
    std::wstring current;
    if (commandLine[0] == L'"') {
        for (i = 1; i < n && commandLine[i] != L'"'; ++i) current += commandLine[i];
        if (i < n) ++i;  // the closing quote
    } else {
        for (; i < n && !IsWhite(commandLine[i]); ++i) current += commandLine[i];
    }
    argv.push_back(current);
    while (i < n && IsBlank(commandLine[i])) ++i;
    if (i == n) return argv;

    current.clear();
    // Backslashes are held back in a counter because their meaning depends on whether a double
    // quote follows.
    int quotes = 0;  // 1 inside a quoted run
    size_t backslashes = 0;
    while (i < n) {
        wchar_t c = commandLine[i];
        if (IsBlank(c) && quotes == 0) {
            current.append(backslashes, L'\\');
            backslashes = 0;
            argv.push_back(current);
            current.clear();
            while (i < n && IsBlank(commandLine[i])) ++i;
            if (i == n) return argv;
            continue;
        }
        if (c == L'\\') {
            ++backslashes;
            ++i;
            continue;
        }
        if (c == L'"') {
            // Three backslashes and a quote give one backslash and a literal quote; two give one
            // backslash, and the quote opens or closes a run.
            current.append(backslashes / 2, L'\\');
            if (backslashes % 2 == 0) {
                ++quotes;
            } else {
                current += L'"';
            }
            backslashes = 0;
            ++i;
            // A run of quotes: every third one is a literal quote, and a pair closes the run.
            while (i < n && commandLine[i] == L'"') {
                if (++quotes == 3) {
                    current += L'"';
                    quotes = 0;
                }
                ++i;
            }
            // The second quote closed the run. With "a""b" the quote after a makes the count 2,
            // the next makes it 3, which adds a literal quote and leaves the run, so the result is
            // a"b.
            if (quotes == 2) quotes = 0;
            continue;
        }
        current.append(backslashes, L'\\');
        backslashes = 0;
        current += c;
        ++i;
    }
    // The end of the text also ends an unclosed quoted run, and backslashes still pending are
    // literal.
    current.append(backslashes, L'\\');
    argv.push_back(current);
    return argv;
}
