// scripts/test.sh: how many tests it lets ctest run at once (scripts/testjobs.sh, which
// ci-sanitizers.sh shares). The script runs for real with --tests-only, against a stand-in
// `ctest` on PATH that prints the arguments it was given.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <string>

#include "support/testutil.h"

namespace {

struct ShellRun {
    int exitCode = -1;
    std::string output;  // standard output and error
};

// Runs `command` through the shell; its output and exit code.
ShellRun Shell(const std::string& command) {
    ShellRun run;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return run;
    std::array<char, 4096> buffer{};
    size_t n = 0;
    while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) run.output.append(buffer.data(), n);
    const int status = pclose(pipe);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// The value ctest got for -j, from the stand-in's line "ctest ... -j N ..."; -1 when it was not
// run.
int JobsGiven(const std::string& output) {
    const size_t at = output.find(" -j ");
    if (output.find("fake-ctest:") == std::string::npos || at == std::string::npos) return -1;
    return std::atoi(output.c_str() + at + 4);
}

TEST(testscript, TestJobsIsTakenAsGivenAndBadValuesAreRefused) {
    testutil::TempDir dir("testscript.");
    ASSERT_FALSE(dir.path().empty());
    testutil::WriteFile(dir / "bin/ctest", "#!/bin/sh\necho \"fake-ctest: $*\"\n");
    std::filesystem::permissions(dir / "bin/ctest", std::filesystem::perms::owner_all);
    // The build folder the script changes into; nothing in it is read.
    std::filesystem::create_directories(dir / "build");

    // The cores the script sees: nproc counts those this process may run on (taskset), not all.
    const int cores = std::atoi(Shell("nproc").output.c_str());
    ASSERT_GT(cores, 0);
    const int byDefault = std::max<int>(6, cores * 3);
    struct Case {
        const char* testJobs;  // nullptr: unset
        int jobs;              // what ctest gets; -1: refused, ctest not run
    };
    const Case cases[] = {{nullptr, byDefault}, {"1", 1}, {"2", 2}, {"5", 5}, {"40", 40},
                          {"0", -1},           {"-3", -1}, {"two", -1}, {"2x", -1}};
    const std::string script = "BUILD_DIR=" + dir / "build" + " bash " TRV_SOURCE_DIR "/scripts/test.sh --tests-only";
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("TEST_JOBS=") + (c.testJobs != nullptr ? c.testJobs : "(unset)"));
        const std::string env = std::string("env -u TEST_JOBS PATH=") + dir / "bin" + ":$PATH " +
                                (c.testJobs != nullptr ? std::string("TEST_JOBS=") + c.testJobs + " " : "");
        const ShellRun run = Shell(env + script);
        EXPECT_EQ(JobsGiven(run.output), c.jobs) << run.output;
        if (c.jobs < 0) {
            EXPECT_EQ(run.exitCode, 2) << run.output;
            EXPECT_NE(run.output.find("test.sh: TEST_JOBS must be a whole number of 1 or more"), std::string::npos)
                << run.output;
        } else {
            EXPECT_EQ(run.exitCode, 0) << run.output;
        }
    }
}

}  // namespace
