// Stream-style log lines for the launcher: a temporary LogLine collects text with "<<" and,
// when the statement ends, hands its level and text to the sink callback of its kind. The
// facade knows nothing of the logger; the program connects the two through the sink.
#pragma once

#include <ostream>
#include <sstream>
#include <string>

typedef void (*LogSinkW)(int level, std::wstring text);
typedef void (*LogSinkA)(int level, std::string text);

// Set once by the main thread before worker threads start; read-only afterwards.
struct LogSink {
    LogSinkW wide = nullptr;
    LogSinkA narrow = nullptr;
};

// The one process-wide sink (created on first use).
LogSink& GetLogSink();

template <class Ch>
class LogLine {
public:
    LogLine(LogSink& sink, int level) : m_sink(&sink), m_level(level) {}
    ~LogLine() { Deliver(); }
    LogLine(const LogLine&) = delete;
    LogLine& operator=(const LogLine&) = delete;

    template <class T>
    LogLine& operator<<(const T& value) {
        m_stream << value;
        return *this;
    }
    LogLine& operator<<(std::basic_ostream<Ch>& (*manipulator)(std::basic_ostream<Ch>&)) {
        m_stream << manipulator;
        return *this;
    }

private:
    void Deliver();

    LogSink* m_sink;
    int m_level;
    std::basic_ostringstream<Ch> m_stream;
};

template <>
inline void LogLine<wchar_t>::Deliver() {
    if (m_sink->wide != nullptr) m_sink->wide(m_level, m_stream.str());
}

template <>
inline void LogLine<char>::Deliver() {
    if (m_sink->narrow != nullptr) m_sink->narrow(m_level, m_stream.str());
}

// Levels of the launcher's lines.
constexpr int kLogLineError = 2;
constexpr int kLogLineWarning = 4;
constexpr int kLogLineInfo = 8;

// Sinks into the process logger: levels 2, 4 and 8 are logged (and the file flushed), 16 and 32
// logged, others not; every text is then echoed unchanged on standard output (as UTF-8; the
// stream is never made wide-oriented). With no process logger the text is only echoed.
void OnLogLineW(int level, std::wstring text);
void OnLogLineA(int level, std::string text);
