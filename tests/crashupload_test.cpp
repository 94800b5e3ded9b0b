// The upload process of a crash report: the request it reads, and how the crashed process
// starts it and waits for it (a post through it is in dumpcontext_test and the agent's crash
// tests).
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstddef>
#include <string>

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/crashpath/crashsupport.h"
#include "platform/crashsetup.h"

#include "platform/stopsignal.h"
#include "support/testutil.h"
#include "trevassel/crash/uploadprocess.h"

namespace {

// One text of a request: its length (4 bytes, little-endian), then its bytes.
std::string Text(const std::string& s) {
    const uint32_t n = static_cast<uint32_t>(s.size());
    std::string out;
    for (int i = 0; i < 4; ++i) out += static_cast<char>((n >> (8 * i)) & 0xff);
    return out + s;
}

// A request with the given time-out and field texts (names and values in turn); the count of
// fields is the number of pairs unless `count` says otherwise.
std::string Request(const std::string& timeout, const std::vector<std::string>& fields, const char* count = nullptr) {
    std::string bytes = Text("http://h/api/1/minidump/") + Text("k&y") + Text("/t/d.dmp") + Text("") + Text(timeout) +
                        Text(count != nullptr ? count : std::to_string(fields.size() / 2));
    for (const std::string& f : fields) bytes += Text(f);
    return bytes;
}

// Where each text of `bytes` ends, the last one included.
std::vector<size_t> TextEnds(const std::string& bytes) {
    std::vector<size_t> ends;
    for (size_t at = 0; at + 4 <= bytes.size();) {
        uint32_t n = 0;
        for (int i = 0; i < 4; ++i) n |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
        at += 4 + n;
        ends.push_back(at);
    }
    return ends;
}

TEST(CrashUploadRequest, ReadsWhatTheCrashedProcessSendsAndNothingElse) {
    CrashUploadRequest r;
    ASSERT_TRUE(ParseCrashUploadRequest(
        Request("30", {"sentry[release]", "1.0.3.3", "sentry[tags][user_name]", "", std::string("b\0n", 3), "v"}), &r));
    EXPECT_EQ(r.url, "http://h/api/1/minidump/");
    EXPECT_EQ(r.key, "k&y");
    EXPECT_EQ(r.dumpName, "/t/d.dmp");
    EXPECT_EQ(r.caInfoPath, "");
    EXPECT_EQ(r.timeoutSeconds, 30);
    EXPECT_EQ(r.fields, (CrashFields{{"sentry[release]", "1.0.3.3"},
                                     {"sentry[tags][user_name]", ""},
                                     {std::string("b\0n", 3), "v"}}));

    const std::string whole = Request("30", {"a", "b"});
    struct Case {
        const char* what;
        std::string bytes;
    } refused[] = {
        {"nothing", ""},
        {"a field's name without its value", Request("30", {"a"})},
        {"a time-out that is no number", Request("3x", {})},
        {"no time-out", Request("", {})},
        {"a time-out of 0", Request("0", {})},
        {"a length past the end", whole + std::string("\x10\0\0\0ab", 6)},
        {"a text after the last field", whole + Text("c")},
        {"more fields counted than sent", Request("30", {"a", "b"}, "2")},
        {"a count that is no number", Request("30", {}, "x")},
        {"no count", Request("30", {}, "")},
    };
    for (const Case& c : refused) EXPECT_FALSE(ParseCrashUploadRequest(c.bytes, &r)) << c.what;
    // Cut anywhere inside a text, the request is refused.
    for (size_t size : {size_t{3}, size_t{10}, whole.size() - 1}) {
        EXPECT_FALSE(ParseCrashUploadRequest(whole.substr(0, size), &r)) << size;
    }
}

// A request cut where one text ends and the next would begin looks whole text by text: the
// count of fields tells it from the whole request, whose last text is the only place it may end.
TEST(CrashUploadRequest, CutAtAnyTextBoundaryIsRefused) {
    const std::string whole = Request("30", {"sentry[release]", "1.0.3.3", "sentry[tags][_device_id]", "d",
                                             "sentry[tags][user_name]", "u"});
    CrashUploadRequest r;
    ASSERT_TRUE(ParseCrashUploadRequest(whole, &r));
    EXPECT_EQ(r.fields.size(), 3u);
    const std::vector<size_t> ends = TextEnds(whole);
    ASSERT_EQ(ends.size(), 12u);
    ASSERT_EQ(ends.back(), whole.size());
    EXPECT_FALSE(ParseCrashUploadRequest("", &r));
    for (size_t i = 0; i + 1 < ends.size(); ++i) {
        EXPECT_FALSE(ParseCrashUploadRequest(whole.substr(0, ends[i]), &r)) << "cut after text " << i + 1;
    }
}

// The crashed process never waits longer than the post's time-out plus the grace: an upload
// process that hangs is killed, one that cannot start is reported.
TEST(CrashUploadProcess, IsWaitedForWithABoundAndItsFailureNamed) {
    testutil::TempDir dir("crashupload-");
    ASSERT_FALSE(dir.path().empty());
    const std::string hanging = dir.path() + "/hang.sh";
    testutil::WriteFile(hanging, "#!/bin/sh\nexec sleep 120\n");
    ASSERT_EQ(chmod(hanging.c_str(), 0700), 0);

    const std::string tail = EncodeCrashUploadTail("", 1, {{"sentry[release]", "1.0.3.3"}});
    const int dump = open(hanging.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(dump, 0);
    struct Case {
        const char* what;
        std::string program;
        const char* message;
    } cases[] = {
        {"hangs", hanging, "crash upload: the upload process did not finish in time"},
        {"missing", dir.path() + "/none", "crash upload: the upload process failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const CrashUploadView request{"http://127.0.0.1:1/", "k", "d.dmp", dump, tail.data(), tail.size(), 1};
        char message[256];
        const auto began = std::chrono::steady_clock::now();
        EXPECT_NE(RunCrashUpload(c.program.c_str(), request, message, sizeof(message)), 0);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        EXPECT_STREQ(message, c.message);
        EXPECT_LT(seconds, 1 + kCrashUploadGraceSeconds + 20.0);
    }
    close(dump);
}

}  // namespace

namespace {

// A signal mask line ("SigBlk:", "SigIgn:") of a file written by `/proc/self/status`.
uint64_t SignalsIn(const std::string& status, const std::string& line) {
    const size_t at = status.find(line);
    return at == std::string::npos ? 0 : std::stoull(status.substr(at + line.size()), nullptr, 16);
}

// A program that copies its own status to `path`, started as the helper with `ignored`
// (ended by 0) ignored.
int StartStatusCopy(const std::string& path, const int* ignored) {
    static std::string program = "/bin/cp";
    static std::string source = "/proc/self/status";
    static std::string target;
    target = path;
    char* argv[] = {&program[0], &source[0], &target[0], nullptr};
    char* envp[] = {nullptr};
    return StartHelperProcess(program.c_str(), argv, envp, -1, ignored);
}

// A helper's end as waitpid gives it.
int WaitForHelper(int pid) {
    bool timedOut = false;
    int waitError = 0;
    return WaitHelperProcess(pid, SteadyNowMs() + 30000, &timedOut, &waitError);
}

}  // namespace

// The helper starts with every signal blocked, the two the C library keeps for itself (32 and
// 33, which its own calls and sigfillset leave out) included: no handler of ours can run in it
// before it execs. Only SIGKILL and SIGSTOP, which cannot be blocked, are not. The signals it
// is given to ignore (the upload process: the stop signals) are ignored from its first moment
// on, so none of them can wait, pending, for it to unblock them.
TEST(HelperProcess, StartsWithEverySignalBlockedAndTheStopSignalsIgnored) {
    testutil::TempDir dir("helperstart-");
    ASSERT_FALSE(dir.path().empty());
    const std::string path = dir.path() + "/status";
    int stop[65] = {0};
    uint64_t stopBits = 0;
    for (int sig = 1, n = 0; sig <= 64; ++sig) {
        if (StopSignalRole(sig) != SignalRole::kStop) continue;
        stop[n++] = sig;
        stopBits |= uint64_t{1} << (sig - 1);
    }
    ASSERT_EQ(stopBits, (uint64_t{1} << (SIGTERM - 1)) | (uint64_t{1} << (SIGINT - 1)) | (uint64_t{1} << (SIGHUP - 1)) |
                            (uint64_t{1} << (SIGQUIT - 1)) | (uint64_t{1} << (SIGXCPU - 1)) |
                            (uint64_t{1} << (SIGPWR - 1)));
    const int pid = StartStatusCopy(path, stop);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(WaitForHelper(pid), 0);
    const std::string status = testutil::ReadFile(path);
    const uint64_t unblockable = (uint64_t{1} << (SIGKILL - 1)) | (uint64_t{1} << (SIGSTOP - 1));
    EXPECT_EQ(SignalsIn(status, "SigBlk:"), ~unblockable) << status;
    // Besides what it inherits ignored from this process.
    const uint64_t inherited = SignalsIn(testutil::ReadFile("/proc/self/status"), "SigIgn:");
    EXPECT_EQ(SignalsIn(status, "SigIgn:"), inherited | stopBits) << status;
}

// With SIGCHLD ignored the system reaps the upload process unseen: its end is reported as one
// that could not be waited for, not as a process that ran too long.
TEST(CrashUploadProcess, EndThatCannotBeWaitedForIsNamed) {
    struct sigaction ignore {}, before {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ASSERT_EQ(sigaction(SIGCHLD, &ignore, &before), 0);
    const std::string tail = EncodeCrashUploadTail("", 1, {});
    const int dump = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    const CrashUploadView request{"http://127.0.0.1:1/", "k", "d.dmp", dump, tail.data(), tail.size(), 1};
    char message[256];
    const int rc = RunCrashUpload("/bin/true", request, message, sizeof(message));
    close(dump);
    sigaction(SIGCHLD, &before, nullptr);
    EXPECT_NE(rc, 0);
    EXPECT_STREQ(message, "crash upload: the upload process could not be waited for: No child processes");
}

// Where close_range is missing (a kernel before 5.9) or refused (a seccomp filter, here), the
// upload process still closes every descriptor it inherited but the standard three and its
// channel, one by one.
TEST(HelperProcess, ClosesInheritedDescriptorsWithoutCloseRange) {
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);  // without close-on-exec, as a library might leave one
    const int keep = dup(pipeFds[1]);
    ASSERT_GE(keep, 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // close_range answers ENOSYS from here on.
        sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_close_range, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog program{static_cast<unsigned short>(sizeof(filter) / sizeof(filter[0])), filter};
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
            _exit(3);
        }
        if (syscall(__NR_close_range, 1000, 1000, 0) == 0 || errno != ENOSYS) _exit(4);
        const bool closedAll = BeginHelperProcess(keep);
        const bool othersClosed = fcntl(pipeFds[0], F_GETFD) < 0 && fcntl(pipeFds[1], F_GETFD) < 0;
        const bool kept = fcntl(keep, F_GETFD) >= 0 && fcntl(STDERR_FILENO, F_GETFD) >= 0;
        _exit(closedAll && othersClosed && kept ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    close(pipeFds[0]);
    close(pipeFds[1]);
    close(keep);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: a descriptor stayed open or was closed wrongly; 3: no seccomp here";
}
