// Helpers shared by the unit tests of both programs: private temporary folders, whole-file
// reads and writes, and waiting for a condition with a deadline instead of sleeping.
#pragma once

#include <stdlib.h>  // mkdtemp

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace testutil {

// Polls `done` every few milliseconds until it holds (true) or `timeout` has passed (false).
// The default is generous: a passing test never waits for it, a loaded machine may need it.
inline bool WaitFor(const std::function<bool()>& done,
                    std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Where temporary folders go: $TMPDIR, else /tmp.
inline std::string TempRoot() {
    const char* base = std::getenv("TMPDIR");
    return base != nullptr && *base != 0 ? base : "/tmp";
}

// A new folder "<TempRoot>/<prefix>XXXXXX" that only we may enter; empty when it cannot be made.
inline std::string MakeTempDir(const std::string& prefix) {
    std::string pattern = TempRoot() + "/" + prefix + "XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) {
        return std::string();
    }
    return buffer.data();
}

// MakeTempDir for set-up that has no way to report a failure (static initialisers): ends the
// program instead of going on without a folder.
inline std::string MakeTempDirOrAbort(const std::string& prefix) {
    std::string dir = MakeTempDir(prefix);
    if (dir.empty()) {
        std::abort();
    }
    return dir;
}

// Removes `path` with everything in it; a missing or empty path is no error.
inline void RemoveTree(const std::string& path) {
    if (path.empty()) {
        return;
    }
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

// A fresh folder from MakeTempDir, removed with everything in it at the end. path() is empty
// when the folder could not be made.
class TempDir {
public:
    explicit TempDir(const std::string& prefix) : m_path(MakeTempDir(prefix)) {}
    ~TempDir() { RemoveTree(m_path); }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return m_path; }
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// The whole file as bytes; empty when it cannot be read.
inline std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The names in `folder`; empty when it cannot be read.
inline std::set<std::string> NamesIn(const std::filesystem::path& folder) {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) names.insert(entry.path().filename().string());
    return names;
}

// Replaces the file with `content`, making its folders first.
inline void WriteFile(const std::filesystem::path& path, const std::string& content) {
    std::error_code ec;
    if (path.has_parent_path()) {
        std::filesystem::create_directories(path.parent_path(), ec);
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

}  // namespace testutil
