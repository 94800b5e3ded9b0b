// Runs the real agent in a folder of its own for end-to-end tests.
#pragma once

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <unistd.h>

namespace e2e {

inline std::string AgentPath() { return TRV_BINARY_DIR "/trevassel/trevassel"; }

inline std::string MakeTempFolder(const std::string& prefix) {
    std::string pattern = "/tmp/" + prefix + "XXXXXX";
    char* made = mkdtemp(&pattern[0]);
    return made == nullptr ? std::string() : std::string(made);
}

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

inline std::string ShellQuote(const std::string& s) {
    std::string quoted = "'";
    for (char c : s) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

struct AgentResult {
    int exitCode = -1;
    std::string out;
    std::string err;
    std::string log;  // the agent's log file, when the shipped properties were used
};

// Runs the agent to its end in `folder` (its current folder) with the given arguments
// (already shell-quoted) and collects what it printed and logged.
inline AgentResult RunAgent(const std::string& folder, const std::string& args) {
    std::string command = "cd " + ShellQuote(folder) + " && exec " + ShellQuote(AgentPath()) + " " +
                          args + " >stdout.txt 2>stderr.txt";
    int status = std::system(command.c_str());
    AgentResult result;
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = ReadFile(folder + "/stdout.txt");
    result.err = ReadFile(folder + "/stderr.txt");
    result.log = ReadFile(folder + "/log/trevassel.log");
    return result;
}

}  // namespace e2e
