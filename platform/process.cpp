/*
 * Starts, waits for and kills child processes, and reports the process's own path and ids. Both
 * spawn functions go through Spawn, which returns without waiting; the child then has to be reaped
 * by WaitProcessExit or WaitForNoChildren. The two share the kernel's record of children, so a
 * child reaped by WaitForNoChildren can no longer give its exit code to WaitProcessExit.
 */
#include "platform/process.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

int Spawn(const std::vector<std::string>& argv, const std::string* outputPath, int* pid) {
    if (argv.empty() || argv[0].empty()) return EINVAL;
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    // posix_spawn expects a null pointer at the end of the array. The other pointers refer into
    // argv, which outlives the call.
    args.push_back(nullptr);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t empty;
    sigemptyset(&empty);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    // Our own SIGPIPE setting or a blocked signal must not leak into a program we start.
    posix_spawnattr_setsigmask(&attr, &empty);
    // An ignored signal stays ignored across exec, so after IgnoreBrokenPipeSignal a child would
    // inherit that setting without this reset.
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (outputPath != nullptr) {
        posix_spawn_file_actions_addopen(&actions, 1, outputPath->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Standard error shares the open file of standard output, and with it the file position,
        // so the two streams do not overwrite each other.
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    pid_t child = 0;
    // argv[0] is used as a path, with no search through PATH.
    int rc = posix_spawn(&child, argv[0].c_str(), &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return rc;
    if (pid != nullptr) *pid = static_cast<int>(child);
    return 0;
}

// Follows the shell convention for signals: a child ended by SIGKILL (9) gives 137. A child that
// itself exits with 137 looks the same.
int ExitCodeOf(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

std::string CurrentProgramPath() {
    char buffer[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    if (n <= 0) return std::string();
    return std::string(buffer, static_cast<size_t>(n));
}

int CurrentProcessId() { return static_cast<int>(getpid()); }

int CurrentThreadId() { return static_cast<int>(gettid()); }

int SpawnProcess(const std::vector<std::string>& argv, int /*showCommand*/, int* pid) {
    return Spawn(argv, nullptr, pid);
}

int SpawnProcessWithOutput(const std::vector<std::string>& argv, const std::string& outputPath, int* pid) {
    return Spawn(argv, &outputPath, pid);
}

void IgnoreBrokenPipeSignal() { signal(SIGPIPE, SIG_IGN); }

int WaitProcessExit(int pid, int timeoutMs, int* exitCode) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int status = 0;
        // With WNOHANG a result of 0 means still running. The check comes before the deadline
        // test, so a timeout of 0 still notices a child that has already ended. After ETIMEDOUT
        // the child runs on and can be waited for again.
        pid_t r = waitpid(static_cast<pid_t>(pid), &status, WNOHANG);
        if (r == static_cast<pid_t>(pid)) {
            if (exitCode != nullptr) *exitCode = ExitCodeOf(status);
            return 0;
        }
        if (r < 0 && errno != EINTR) return errno;
        if (std::chrono::steady_clock::now() >= deadline) return ETIMEDOUT;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

int TerminateProcessById(int pid) {
    // kill treats 0 as the caller's own process group and negative numbers as groups or, for -1,
    // all processes it may signal, so these must not get through.
    if (pid <= 0) return EINVAL;
    return kill(static_cast<pid_t>(pid), SIGKILL) == 0 ? 0 : errno;
}

// Descendants whose parent ends are then handed to this process instead of init, which lets
// WaitForNoChildren see them as children.
bool AdoptOrphanedDescendants() { return prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0; }

bool WaitForNoChildren(int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int status = 0;
        pid_t r = waitpid(-1, &status, WNOHANG);
        if (r < 0) {
            // ECHILD is the goal here: no child is left, neither running nor waiting to be reaped.
            if (errno == ECHILD) return true;
            if (errno != EINTR) return false;
            continue;
        }
        // One child was reaped and more may be ready, so it asks again at once, without sleeping
        // or testing the deadline.
        if (r > 0) continue;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}
