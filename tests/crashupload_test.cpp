// The upload process of a crash report: the request it reads, and how the crashed process
// waits for it (a post through it is in dumpcontext_test and the agent's crash tests).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <sys/stat.h>

#include "support/testutil.h"
#include "trevassel/crash/crashupload.h"

namespace {

// One text of a request: its length (4 bytes, little-endian), then its bytes.
std::string Text(const std::string& s) {
    const uint32_t n = static_cast<uint32_t>(s.size());
    std::string out;
    for (int i = 0; i < 4; ++i) out += static_cast<char>((n >> (8 * i)) & 0xff);
    return out + s;
}

std::string Request(const std::string& timeout, const std::vector<std::string>& fields) {
    std::string bytes = Text("http://h/api/1/minidump/") + Text("k&y") + Text("/t/d.dmp") + Text("") + Text(timeout);
    for (const std::string& f : fields) bytes += Text(f);
    return bytes;
}

TEST(CrashUploadRequest, ReadsWhatTheCrashedProcessSendsAndNothingElse) {
    CrashUploadRequest r;
    ASSERT_TRUE(ParseCrashUploadRequest(
        Request("30", {"sentry[release]", "1.0.3.3", "sentry[tags][user_name]", "", std::string("b\0n", 3), "v"}), &r));
    EXPECT_EQ(r.url, "http://h/api/1/minidump/");
    EXPECT_EQ(r.key, "k&y");
    EXPECT_EQ(r.dumpPath, "/t/d.dmp");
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
    };
    for (const Case& c : refused) EXPECT_FALSE(ParseCrashUploadRequest(c.bytes, &r)) << c.what;
    // Cut anywhere inside a text, the request is refused.
    for (size_t size : {size_t{3}, size_t{10}, whole.size() - 1}) {
        EXPECT_FALSE(ParseCrashUploadRequest(whole.substr(0, size), &r)) << size;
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

    const std::string url = "http://127.0.0.1:1/", key = "k", ca;
    const CrashFields fields = {{"sentry[release]", "1.0.3.3"}};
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
        const CrashUploadView request{&url, &key, "/t/d.dmp", &ca, 1, &fields};
        char message[256];
        const auto began = std::chrono::steady_clock::now();
        EXPECT_NE(RunCrashUpload(c.program.c_str(), request, message, sizeof(message)), 0);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        EXPECT_STREQ(message, c.message);
        EXPECT_LT(seconds, 1 + kCrashUploadGraceSeconds + 20.0);
    }
}

}  // namespace
