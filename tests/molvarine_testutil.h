// Helpers shared by the launcher's tests: private temporary folders, whole-file reads and
// writes, and polling with a deadline.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/testutil.h"

namespace molvarine_test {

using testutil::ReadFile;
using testutil::WriteFile;

// A fresh folder "molvarine_XXXXXX" under $TMPDIR (or /tmp), removed with everything in it at
// the end.
class TempDir : public testutil::TempDir {
public:
    TempDir() : testutil::TempDir("molvarine_") {}
};

inline std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::string line;
    std::istringstream in(text);
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

// Polls `done` every few milliseconds until it holds or `timeout` has passed.
inline bool PollUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return testutil::WaitFor(done, timeout);
}

// Points the per-user runtime and configuration folders at a private temporary folder for the
// whole test program, so named objects never meet those of other tests or of the user. A test
// program that the program starts again as a helper (which is killed, and so never removes a
// folder of its own) inherits the folders of the program that started it.
class PrivateUserFolders : public ::testing::Environment {
public:
    void SetUp() override {
        static const char* const kInherited = "MOLVARINE_TEST_PRIVATE_FOLDERS";
        if (std::getenv(kInherited) != nullptr) return;
        m_dir.reset(new TempDir());
        std::filesystem::create_directory(*m_dir / "run");
        std::filesystem::create_directory(*m_dir / "config");
        setenv("XDG_RUNTIME_DIR", (*m_dir / "run").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (*m_dir / "config").c_str(), 1);
        setenv(kInherited, m_dir->path().c_str(), 1);
    }
    void TearDown() override { m_dir.reset(); }

private:
    std::unique_ptr<TempDir> m_dir;
};

}  // namespace molvarine_test
