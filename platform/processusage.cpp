/*
 * Gathers what a process costs from text files under /proc. ReadProcessUsage takes totals from the
 * process's own stat and status, then walks its task folder and sums the per-thread figures, with
 * ReadText loading each file and StatusValue picking numbers out of status texts. The figures
 * collect in a local that is copied out only at the end, so a failed call leaves *usage untouched.
 */
#include "platform/processusage.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

bool ReadText(const std::string& path, std::string* text) {
    std::ifstream in(path);
    if (!in) return false;
    std::ostringstream all;
    all << in.rdbuf();
    *text = all.str();
    return true;
}

// The number after "<key>:" in a /proc status text; 0 when the key is missing.
std::uint64_t StatusValue(const std::string& status, const char* key) {
    // The leading newline ties the key to a line start; without it, "voluntary_ctxt_switches"
    // would also match inside "nonvoluntary_ctxt_switches".
    const std::string needle = std::string("\n") + key + ":";
    const std::size_t at = status.find(needle);
    if (at == std::string::npos) return 0;
    return std::strtoull(status.c_str() + at + needle.size(), nullptr, 10);
}

}  // namespace

int ReadProcessUsage(int pid, ProcessUsage* usage) {
    const std::string dir = "/proc/" + std::to_string(pid);
    std::string stat;
    std::string status;
    if (!ReadText(dir + "/stat", &stat) || !ReadText(dir + "/status", &status)) return ESRCH;
    ProcessUsage out;

    // The command name may hold blanks and parentheses: the fields start after the last ")".
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) return EIO;
    // Skips the ")" and the blank behind it, so the first word read is field 3.
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    unsigned long long utime = 0;
    unsigned long long stime = 0;
    // Fields 3.. of stat: utime and stime are the 14th and 15th of the whole line.
    for (int index = 3; index <= 15 && fields >> field; ++index) {
        if (index == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
        if (index == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
    }
    const long ticks = sysconf(_SC_CLK_TCK);
    // At 100 ticks a second, utime 150 and stime 50 give 2.0 seconds.
    out.cpuSeconds = ticks > 0 ? static_cast<double>(utime + stime) / static_cast<double>(ticks) : 0;
    // The status text gives sizes in kB of 1024 bytes.
    out.rssBytes = StatusValue(status, "VmRSS") * 1024;
    out.peakRssBytes = StatusValue(status, "VmHWM") * 1024;
    out.threads = static_cast<int>(StatusValue(status, "Threads"));

    DIR* tasks = opendir((dir + "/task").c_str());
    if (tasks != nullptr) {
        unsigned long long nanos = 0;
        while (const dirent* entry = readdir(tasks)) {
            if (entry->d_name[0] == '.') continue;
            const std::string task = dir + "/task/" + entry->d_name;
            std::string text;
            // The first number in schedstat is CPU time in nanoseconds; strtoull stops at the
            // blank after it. A thread whose files can no longer be read adds nothing.
            if (ReadText(task + "/schedstat", &text)) nanos += std::strtoull(text.c_str(), nullptr, 10);
            if (ReadText(task + "/status", &text)) {
                out.contextSwitches +=
                    StatusValue(text, "voluntary_ctxt_switches") + StatusValue(text, "nonvoluntary_ctxt_switches");
            }
        }
        closedir(tasks);
        out.liveThreadCpuSeconds = static_cast<double>(nanos) / 1e9;
    }
    *usage = out;
    return 0;
}
