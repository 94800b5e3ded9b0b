// scripts/crashpath-symbols.sh, the build's check of the crash path's library: it passes the
// library as built, and fails a copy of it with an object planted in it that calls the heap,
// calls a helper of another folder, calls C library functions nobody has looked at, or carries
// link-time-optimisation code. The planted objects are compiled with the build's own compiler.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/process.h"
#include "support/testutil.h"

namespace {

struct ShellRun {
    int exitCode = -1;
    std::string output;  // standard output and error
};

// Runs `command` through the shell in `folder`; its output goes to a file there.
ShellRun Shell(const std::string& folder, const std::string& command) {
    ShellRun run;
    const std::string output = folder + "/shell.out";
    int pid = 0;
    if (SpawnProcessWithOutput({"/bin/sh", "-c", "cd '" + folder + "' && " + command}, output, &pid) != 0) return run;
    if (WaitProcessExit(pid, 60000, &run.exitCode) != 0) TerminateProcessById(pid);
    run.output = testutil::ReadFile(output);
    return run;
}

std::string CheckCommand(const std::string& library) {
    return std::string("bash '") + TRV_SOURCE_DIR "/scripts/crashpath-symbols.sh' '" TRV_NM "' '" TRV_READELF "' '" +
           library + "'";
}

TEST(crashpathsymbols, LibraryAsBuiltPasses) {
    if (!TRV_CRASHPATH_CHECKED) GTEST_SKIP() << "sanitizer and fuzzing builds add calls of their own: not checked";
    testutil::TempDir dir("crashpathsymbols.");
    ASSERT_FALSE(dir.path().empty());
    const ShellRun run = Shell(dir.path(), CheckCommand(TRV_CRASHPATH_LIBRARY));
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(run.output, "");
}

TEST(crashpathsymbols, PlantedObjectFailsTheCheckAndIsNamed) {
    struct Case {
        const char* what;
        const char* source;
        const char* flags;
        std::vector<std::string> named;  // each in the message
    } cases[] = {
        {"a heap call in the library",
         "#include <cstdlib>\nvoid* PlantedCopy(unsigned long n) { return std::malloc(n); }\n", "",
         {"planted.o calls malloc"}},
        {"a helper of another folder, whatever it does",
         "void LogCrashNote(const char* text);\nvoid Planted() { LogCrashNote(\"crash dump written\"); }\n", "",
         {"planted.o calls LogCrashNote(char const*)"}},
        {"C library calls nobody has looked at",
         "#include <cstdlib>\n#include <unistd.h>\n"
         "static int Same(const void*, const void*) { return 0; }\n"
         "double Planted(char* buffer) {\n"
         "    std::qsort(buffer, 2, 1, Same);\n"
         "    return getcwd(buffer, 2) != nullptr ? std::strtod(buffer, nullptr) : 0;\n"
         "}\n",
         "", {"planted.o calls qsort", "planted.o calls getcwd", "planted.o calls strtod"}},
        {"link-time optimisation", "int PlantedSum(int a, int b) { return a + b; }\n", "-flto",
         {"planted.o) carries link-time-optimisation code"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testutil::TempDir dir("crashpathsymbols.");
        ASSERT_FALSE(dir.path().empty());
        testutil::WriteFile(dir / "planted.cpp", c.source);
        const ShellRun built = Shell(dir.path(), std::string("'" TRV_CXX "' -std=c++17 -O2 ") + c.flags +
                                                     " -c planted.cpp -o planted.o && cp '" TRV_CRASHPATH_LIBRARY
                                                     "' lib.a && '" TRV_AR "' r lib.a planted.o");
        ASSERT_EQ(built.exitCode, 0) << built.output;
        const ShellRun run = Shell(dir.path(), CheckCommand("lib.a"));
        EXPECT_EQ(run.exitCode, 1) << run.output;
        for (const std::string& name : c.named) {
            EXPECT_NE(run.output.find(name), std::string::npos) << name << "\n" << run.output;
        }
        EXPECT_NE(run.output.find("scripts/crashpath-symbols.sh"), std::string::npos) << "says where to look";
    }
}

}  // namespace
