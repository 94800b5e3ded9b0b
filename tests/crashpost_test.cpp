// The crash post: the form and its order, the file checks and limits, the address with its
// key, and the answers; a dump given by path (client reports) or by descriptor (the agent's own).
#include <gtest/gtest.h>

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/testutil.h"
#include "tools/standinservice.h"
#include "trevassel/crash/crashpost.h"
#include "trevassel/httptools/libcurl_http.h"

namespace fs = std::filesystem;
using testutil::ReadFile;
using testutil::TempDir;
using testutil::WriteFile;

namespace {

// Keeps the order of the parts, so one comparison with an expected list checks names, count and
// order together; values and file names are compared separately.
std::vector<std::string> Names(const std::vector<standin::FormPart>& parts) {
    std::vector<std::string> names;
    for (const auto& part : parts) names.push_back(part.name);
    return names;
}

TEST(CrashForm, TextFieldsInByteOrderThenDumpThenArchive) {
    const CrashFields fields = {{"sentry[tags][user_name]", "u"}, {"sentry[release]", "1.0.3.3"},
                                {"sentry[tags][_device_id]", "AA"}, {"Zeta", "z"}, {"a", ""}, {"\xc3\xa9t\xc3\xa9", "e"}};
    const auto parts = BuildCrashForm(fields, "/d/abc.dmp", "/w/T/log.rar");
    std::vector<std::string> names;
    for (const auto& part : parts) names.push_back(part.name);
    // Names compare as unsigned bytes: "Z" (0x5a) comes before "a" (0x61), "_" (0x5f) before "u"
    // (0x75), and a name starting with 0xc3 after all ASCII ones. The two files follow the text
    // fields whatever their names, so "db_log" stays last.
    EXPECT_EQ(names, (std::vector<std::string>{"Zeta", "a", "sentry[release]", "sentry[tags][_device_id]",
                                               "sentry[tags][user_name]", "\xc3\xa9t\xc3\xa9", "upload_file_minidump",
                                               "db_log"}));
    EXPECT_EQ(parts[2].value, "1.0.3.3");
    // An empty filePath tells a text part from a file part. With six text fields, the dump is at
    // index 6 and the archive at 7, each sent under the last component of its path.
    EXPECT_TRUE(parts[2].filePath.empty());
    EXPECT_EQ(parts[6].filePath, "/d/abc.dmp");
    EXPECT_EQ(parts[6].fileName, "abc.dmp");
    EXPECT_EQ(parts[7].fileName, "log.rar");
    // Without fields and with an empty archive path, the dump is the one part left.
    EXPECT_EQ(BuildCrashForm({}, "/d/abc.dmp", "").size(), 1u);
}

TEST(CrashForm, AddressAndKey) {
    EXPECT_EQ(CrashUploadAddress("https://s.example/api/7/minidump/", "K"),
              "https://s.example/api/7/minidump/?sentry_key=K");
    // An address that already holds a query still gets a second question mark.
    EXPECT_EQ(CrashUploadAddress("http://h/m/?a=1", "K"), "http://h/m/?a=1?sentry_key=K");
    // The key cannot add query values or cut the address.
    EXPECT_EQ(CrashUploadAddress("http://h/m/", "k&sentry_key=x#f"), "http://h/m/?sentry_key=k%26sentry_key%3Dx%23f");

    // Letters, digits and - . _ ~ pass unchanged. Any other byte tested here becomes % and two
    // upper-case hex digits: a space gives %20, not +, and 0xff gives %FF, which needs the byte
    // handled as unsigned.
    EXPECT_EQ(PercentEncode("aZ09-._~"), "aZ09-._~");
    EXPECT_EQ(PercentEncode("k y&z=1#?/\xff"), "k%20y%26z%3D1%23%3F%2F%FF");
}

class CrashUploadTest : public ::testing::Test {
protected:
    void SetUp() override {
        Libcurl_Global_Init();
        ASSERT_TRUE(m_service.Start());
        ASSERT_FALSE(m_dir.path().empty());
        m_dump = m_dir / "abc.dmp";
        m_archive = m_dir / "log.rar";
        // The explicit length keeps what follows the zero byte; taken as a C string, the content
        // would end after "MDMP". A dump handled as text on its way would then differ in the
        // content comparisons.
        WriteFile(m_dump, std::string("MDMP\0\x01\x02dump", 11));
        WriteFile(m_archive, "PK\x05\x06 archive");
    }
    std::string Url() const { return m_service.baseUrl() + "/api/7/minidump/"; }

    standin::Service m_service;
    TempDir m_dir{"crashupload-"};
    std::string m_dump;
    std::string m_archive;
};

TEST_F(CrashUploadTest, ReportCrash_PostsFormInOrderWithKeyEncoded) {
    const CrashFields fields = {{"sentry[tags][x]", "1"}, {"sentry[release]", "1.0.3.3"}};
    // A copy that can be changed, because ReportCrash empties this string when it leaves the
    // archive out.
    std::string archive = m_archive;
    std::string error = "stale";
    testing::internal::CaptureStdout();
    EXPECT_EQ(ReportCrash(Url(), m_dump, archive, "K y&z", fields, 30, error), 0) << error;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "add crash log file\n");
    const auto posts = m_service.minidumps();
    ASSERT_EQ(posts.size(), 1u);
    // The target shows the key as sent, escaped, and sentryKey below shows it decoded again, so
    // the pair checks that "K y&z" survives the trip whole.
    EXPECT_EQ(posts[0].target, "/api/7/minidump/?sentry_key=K%20y%26z");
    EXPECT_EQ(posts[0].sentryKey, "K y&z");
    const auto& parts = posts[0].parts;
    EXPECT_EQ(Names(parts), (std::vector<std::string>{"sentry[release]", "sentry[tags][x]", "upload_file_minidump", "db_log"}));
    // Fatal, because the lines below index up to parts[3].
    ASSERT_EQ(parts.size(), 4u);
    EXPECT_EQ(parts[0].content, "1.0.3.3");
    EXPECT_EQ(parts[0].filename, "");
    EXPECT_EQ(parts[2].filename, "abc.dmp");
    EXPECT_EQ(parts[2].content, ReadFile(m_dump));
    EXPECT_EQ(parts[3].filename, "log.rar");
    EXPECT_EQ(parts[3].content, ReadFile(m_archive));
}

// Runs ReportCrash over a table of inputs. Result 0 means posted, 1 that the transfer failed or
// the server answered with an error, 2 that the dump is no regular file, and 3 that it is too big.
// A bad dump stops the report before any request, while a bad archive is dropped and the dump
// still goes out.
TEST_F(CrashUploadTest, ReportCrash_ChecksLimitsAndAnswers) {
    const std::string big = m_dir / "big.dmp";
    const std::string justUnder = m_dir / "under.dmp";
    const std::string bigArchive = m_dir / "big.rar";
    WriteFile(big, "");
    WriteFile(justUnder, "");
    WriteFile(bigArchive, "");
    // Resizing an empty file gives it the wanted length, filled with zeros, without writing 20 MiB
    // from memory. The limit itself is already too big: 20971520 bytes are refused and 20971519
    // are accepted.
    fs::resize_file(big, kCrashFileLimit);  // 20 MiB: too big
    fs::resize_file(justUnder, kCrashFileLimit - 1);
    fs::resize_file(bigArchive, kCrashFileLimit);
    // The link points to a valid dump, so being a link is the one reason to refuse it.
    fs::create_symlink(m_dump, m_dir / "link.dmp");
    ASSERT_EQ(kCrashFileLimit, 20971520);

    struct Case {
        const char* what;
        std::string url;
        std::string dump;
        std::string archive;
        int status;                // how the stand-in answers
        int result;
        std::string error;
        int posts;                 // requests that reached the stand-in
        std::vector<std::string> parts;
        std::string target;
    };
    // Starts a service just to learn a port that can be bound, then stops it, so that nothing
    // listens there and the connection is refused.
    const std::string refused = "http://127.0.0.1:" + std::to_string([] {
        standin::Service closed;
        closed.Start();
        const int port = closed.port();
        closed.Stop();
        return port;
    }()) + "/api/7/minidump/";
    const std::vector<std::string> dumpOnly = {"upload_file_minidump"};
    const std::vector<std::string> both = {"upload_file_minidump", "db_log"};
    const Case cases[] = {
        {"missing dump", Url(), m_dir / "none.dmp", m_archive, 200, 2, "File Not Existed", 0, {}, ""},
        {"a link is no dump", Url(), m_dir / "link.dmp", m_archive, 200, 2, "File Not Existed", 0, {}, ""},
        {"a folder is no dump", Url(), m_dir.path(), m_archive, 200, 2, "File Not Existed", 0, {}, ""},
        {"dump of 20 MiB", Url(), big, m_archive, 200, 3, "File Size is Big!", 0, {}, ""},
        {"dump one byte under", Url(), justUnder, m_archive, 200, 0, "", 1, both, ""},
        {"archive of 20 MiB left out", Url(), m_dump, bigArchive, 200, 0, "", 1, dumpOnly, ""},
        {"missing archive left out", Url(), m_dump, m_dir / "none.rar", 200, 0, "", 1, dumpOnly, ""},
        {"no archive", Url(), m_dump, "", 200, 0, "", 1, dumpOnly, ""},
        {"server error", Url(), m_dump, "", 500, 1, "ret code 500", 1, dumpOnly, ""},
        {"refused", refused, m_dump, "", 200, 1, curl_easy_strerror(CURLE_COULDNT_CONNECT), 0, {}, ""},
        {"no other scheme", "file://" + m_dump, m_dump, "", 200, 1, curl_easy_strerror(CURLE_UNSUPPORTED_PROTOCOL), 0, {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Records and answer are set anew for each row; otherwise earlier posts would be counted
        // again and the 500 would last into later rows.
        m_service.ClearRecords();
        m_service.SetMinidumpAnswer(c.status);
        std::string archive = c.archive;
        std::string error;
        testing::internal::CaptureStdout();
        EXPECT_EQ(ReportCrash(c.url, c.dump, archive, "K", {}, 30, error), c.result);
        // gtest allows one stdout capture at a time, so it is ended here, before any check can
        // leave the loop body.
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(error, c.error);
        const auto posts = m_service.minidumps();
        ASSERT_EQ(posts.size(), static_cast<size_t>(c.posts));
        // Nothing was received, so posts[0] below would not exist.
        if (c.posts == 0) continue;
        EXPECT_EQ(Names(posts[0].parts), c.parts);
        // The line comes exactly when the archive is sent; a dropped archive is emptied for the caller.
        EXPECT_EQ(out.find("add crash log file") != std::string::npos, c.parts.size() == 2);
        if (c.parts.size() == 1) {
            EXPECT_EQ(archive, "");
        }
        if (!c.target.empty()) {
            EXPECT_EQ(posts[0].target, c.target);
        }
        if (c.dump == justUnder) {
            // The largest accepted dump must arrive complete, not merely be accepted.
            EXPECT_EQ(posts[0].parts[0].content.size(), static_cast<size_t>(kCrashFileLimit - 1));
        }
    }
}

// The agent's own dump comes as a descriptor: read from its start whatever its offset, posted
// under the name given, and checked as a dump given by path is.
TEST_F(CrashUploadTest, ReportCrashFile_PostsWhatTheDescriptorHolds) {
    const std::string big = m_dir / "big.dmp";
    WriteFile(big, "");
    fs::resize_file(big, kCrashFileLimit);
    struct Case {
        const char* what;
        std::string path;
        int result;
        std::string error;
        size_t posts;
    } cases[] = {
        {"a dump", m_dump, 0, "", 1},
        {"a folder is no dump", m_dir.path(), 2, "File Not Existed", 0},
        {"a dump of 20 MiB", big, 3, "File Size is Big!", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        m_service.ClearRecords();
        // A folder can be opened read-only as well, so its refusal has to come from the check
        // ReportCrashFile makes on the descriptor.
        const int fd = open(c.path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        // Moves past the first five bytes, "MDMP" and the zero. A post that read from the current
        // offset would lack them and fail the content comparison below.
        lseek(fd, 5, SEEK_SET);
        std::string error;
        EXPECT_EQ(ReportCrashFile(Url(), fd, "id.dmp", "K", {{"sentry[release]", "1.0.3.3"}}, 30, error), c.result);
        EXPECT_EQ(error, c.error);
        // F_GETFD fails on a closed descriptor. This is checked for the refused files too, so no
        // path through ReportCrashFile may close it.
        EXPECT_GE(fcntl(fd, F_GETFD), 0) << "the descriptor stays the caller's";
        // Closed before the fatal check below, which could otherwise return with the descriptor
        // still open.
        close(fd);
        const auto posts = m_service.minidumps();
        ASSERT_EQ(posts.size(), c.posts);
        if (c.posts == 0) continue;
        EXPECT_EQ(Names(posts[0].parts), (std::vector<std::string>{"sentry[release]", "upload_file_minidump"}));
        // The name comes from the argument; the file behind the descriptor is called abc.dmp.
        EXPECT_EQ(posts[0].parts[1].filename, "id.dmp");
        EXPECT_EQ(posts[0].parts[1].content, ReadFile(m_dump));
    }
}

}  // namespace
