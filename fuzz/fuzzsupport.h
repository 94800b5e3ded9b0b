// Shared set-up of the fuzz targets: every target runs inside a private temporary folder, with
// the standard folder variables pointed there, so a mutated path or name can only ever create
// files in a place the run owns and removes nothing of the machine's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

namespace fuzzsupport {

// The standard error stream as it was at start-up. scripts/fuzz.sh closes the targets' standard
// output and error (-close_fd_mask=3) so chatty code under test cannot flood the run's log;
// libFuzzer and the sanitizers keep reporting on a copy, and so do the checks below.
inline int ReportFd() {
    static const int fd = dup(2);
    return fd;
}

// Creates a private folder below $TMPDIR (or /tmp), makes it the current folder and points
// TMPDIR, XDG_RUNTIME_DIR and XDG_CONFIG_HOME at it. Returns the folder with a trailing "/".
// Aborts when no folder can be made: a target must never run in the caller's folder.
inline const std::string& Sandbox() {
    static const std::string folder = [] {
        ReportFd();
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/trvfuzz.XXXXXX";
        if (mkdtemp(&pattern[0]) == nullptr || chdir(pattern.c_str()) != 0) {
            std::perror("fuzz sandbox");
            std::abort();
        }
        setenv("TMPDIR", pattern.c_str(), 1);
        setenv("XDG_RUNTIME_DIR", pattern.c_str(), 1);
        setenv("XDG_CONFIG_HOME", pattern.c_str(), 1);
        return pattern + "/";
    }();
    // Gone when the target ends, also when it is run by hand on one input; registered once the
    // folder's name is made, so it runs before that name goes.
    static const bool removedAtExit = std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }) == 0;
    (void)removedAtExit;
    return folder;
}

inline std::string AsString(const uint8_t* data, size_t size) {
    return std::string(reinterpret_cast<const char*>(data), size);
}

// A check of the code under test that must hold for every input; a failure is a finding.
#define FUZZ_CHECK(cond)                                                                       \
    do {                                                                                       \
        if (!(cond)) {                                                                         \
            dprintf(::fuzzsupport::ReportFd(), "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                                      \
        }                                                                                      \
    } while (0)

}  // namespace fuzzsupport
