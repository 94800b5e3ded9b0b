// The agent's own dump callback with its context: the address and key in force, the user name
// and the form it posts through the upload process, and what it tells the after-upload hook.
#include <gtest/gtest.h>

#include <json/json.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/crashpath/dumpcontext.h"
#include "platform/multibyte.h"
#include "platform/sysinfo.h"
#include "support/testutil.h"
#include "tools/standinservice.h"
#include "trevassel/crash/crashinstall.h"
#include "trevassel/crash/crashpost.h"
#include "trevassel/crash/uploadprocess.h"
#include "trevassel/httptools/libcurl_http.h"
#include "trevassel/strategycenter.h"

namespace {

using testutil::TempDir;
using testutil::WriteFile;

std::vector<std::string> Names(const std::vector<standin::FormPart>& parts) {
    std::vector<std::string> names;
    for (const auto& part : parts) names.push_back(part.name);
    return names;
}

class DumpCallbackTest : public ::testing::Test {
protected:
    void SetUp() override {
        Libcurl_Global_Init();
        ASSERT_TRUE(m_service.Start());
        ASSERT_FALSE(m_dir.path().empty());
        WriteFile(m_dir / "abc.dmp", std::string("MDMP\0\x01\x02dump", 11));
    }
    std::string Url() const { return m_service.baseUrl() + "/api/7/minidump/"; }
    // The dump folder as the crash handler gives it: wide, with its separator.
    std::wstring Folder() const { return Utf8ToWide(m_dir.path() + "/"); }

    standin::Service m_service;
    TempDir m_dir{"dumpcontext-"};
};

// The after-upload hook's last call.
int g_hookStatus = -1;
std::string g_hookMessage;
int g_hookCalls = 0;
void RecordHook(int status, const char* message) {
    g_hookStatus = status;
    g_hookMessage = message;
    ++g_hookCalls;
}

void SetDumpTarget(const std::string& addr, const std::string& key) {
    Json::Value control(Json::objectValue);
    control["addrs"]["sentry_addr"] = addr;
    control["sentry_key"] = key;
    g_strategyCenter.ApplyControl(control);
}

// The callback posts through a fresh process in its upload role: here the crash helper
// program, which serves that role as the agent's program does.
TEST_F(DumpCallbackTest, MinidumpCallback_UploadsWithRefreshedTargetAndUserName) {
    const std::wstring folder = Folder();
    DumpContext* context = CreateDumpContext("old-key", "http://127.0.0.1:1/stale/", "1.0.3.3", "AA-BB-CC-DD-EE-FF");
    context->m_afterUpload = RecordHook;
    context->m_uploadProgram = TRV_TOOLS_DIR "/crash_child";
    PrepareDumpContext(context);
    // The address and key in force at the crash come from the strategy centre, not start-up.
    SetDumpTarget(Url(), "new-key");
    g_hookCalls = 0;
    EXPECT_TRUE(MinidumpCallback(folder.c_str(), L"abc", context, nullptr, nullptr, true));
    EXPECT_EQ(g_hookCalls, 1);
    EXPECT_EQ(g_hookStatus, 0);
    EXPECT_EQ(g_hookMessage, "");
    const auto posts = m_service.minidumps();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].sentryKey, "new-key");
    ASSERT_EQ(Names(posts[0].parts), (std::vector<std::string>{"sentry[release]", "sentry[tags][_device_id]",
                                                               "sentry[tags][user_name]", "upload_file_minidump"}));
    EXPECT_EQ(posts[0].parts[0].content, "1.0.3.3");
    EXPECT_EQ(posts[0].parts[1].content, "AA-BB-CC-DD-EE-FF");
    EXPECT_EQ(posts[0].parts[2].content, platform::CurrentUserName());
    EXPECT_EQ(posts[0].parts[3].filename, "abc.dmp");

    struct Case {
        const char* what;
        const wchar_t* id;
        bool succeeded;
        std::string addr;
        int status;
        std::string message;
    };
    const Case cases[] = {
        {"dump not written", L"abc", false, Url(), 1, "dump failed"},
        {"no address", L"abc", true, "", 3, "sentry url is null"},
        {"dump missing", L"gone", true, Url(), 4, "File Not Existed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        m_service.ClearRecords();
        SetDumpTarget(c.addr, "k");
        EXPECT_EQ(MinidumpCallback(folder.c_str(), c.id, context, nullptr, nullptr, c.succeeded), c.succeeded);
        EXPECT_EQ(g_hookStatus, c.status);
        EXPECT_EQ(g_hookMessage, c.message);
        EXPECT_EQ(m_service.minidumpCount(), 0u);
    }
    // No context (or not ours): nothing to call, the answer is passed through.
    DumpContext stranger;
    EXPECT_TRUE(MinidumpCallback(folder.c_str(), L"abc", nullptr, nullptr, nullptr, true));
    EXPECT_FALSE(MinidumpCallback(folder.c_str(), L"abc", &stranger, nullptr, nullptr, false));
    SetDumpTarget("", "");
    delete context;
}

TEST(DumpContextTest, CreatePrepareAndRefreshKeepTheirRecord) {
    std::unique_ptr<DumpContext> context(CreateDumpContext("k", "http://a/", "1.0.3.3", "ID"));
    EXPECT_EQ(context->m_magic, kDumpContextMagic);
    EXPECT_EQ(context->m_timeout, 30);
    EXPECT_EQ(context->m_beforeUpload, &RefreshDumpContext);
    EXPECT_EQ(context->m_afterUpload, nullptr);
    EXPECT_EQ(context->m_fields, (CrashFields{{"sentry[release]", "1.0.3.3"}, {"sentry[tags][_device_id]", "ID"}}));
    EXPECT_STREQ(context->m_uploadProgram, "/proc/self/exe");

    // Prepared before any target is published: the context's own address and key.
    PrepareDumpContext(context.get());
    ASSERT_NE(context->m_target.load(), nullptr);
    EXPECT_STREQ(context->m_target.load()->addr, "http://a/");
    EXPECT_STREQ(context->m_target.load()->key, "k");
    // The user name is looked up before any fault, with the target in force then.
    SetDumpTarget("http://b/", "k2");
    PrepareDumpContext(context.get());
    EXPECT_EQ(context->m_fields, (CrashFields{{"sentry[release]", "1.0.3.3"},
                                              {"sentry[tags][_device_id]", "ID"},
                                              {"sentry[tags][user_name]", platform::CurrentUserName()}}));
    const DumpTarget* first = context->m_target.load();
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(first->addr, "http://b/");
    EXPECT_STREQ(first->key, "k2");
    // The request's fixed part, made now, is what the upload process reads after the address,
    // the key and the dump's name.
    CrashUploadRequest request;
    const auto text = [](const std::string& t) {
        const uint32_t n = static_cast<uint32_t>(t.size());
        return std::string{static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
                           static_cast<char>(n >> 24)} + t;
    };
    ASSERT_TRUE(ParseCrashUploadRequest(text("u") + text("k") + text("d.dmp") +
                                            std::string(context->m_requestTail, context->m_requestTailSize),
                                        &request));
    EXPECT_EQ(request.fields, context->m_fields);
    EXPECT_EQ(request.timeoutSeconds, 30);

    // A later answer is picked up by the next refresh; the record held before stays as it was
    // (the crash path may be reading it).
    SetDumpTarget("http://c/", "k3");
    DumpContext stranger;
    stranger.m_magic = 1;
    RefreshDumpContext(&stranger);
    PrepareDumpContext(&stranger);
    EXPECT_EQ(stranger.m_target.load(), nullptr);
    EXPECT_TRUE(stranger.m_fields.empty());
    RefreshDumpContext(nullptr);
    RefreshDumpContext(context.get());
    EXPECT_STREQ(context->m_target.load()->addr, "http://c/");
    EXPECT_STREQ(context->m_target.load()->key, "k3");
    EXPECT_STREQ(first->addr, "http://b/");
    EXPECT_EQ(context->m_url, "http://a/");
    SetDumpTarget("", "");

    DumpUploadResult result;
    EXPECT_STREQ(result.message(), "");
    result.SetMessage("first");
    result.SetMessage("second");
    EXPECT_STREQ(result.message(), "second");
    result.SetMessage(nullptr);
    EXPECT_STREQ(result.message(), "");
    // Kept in the record itself, cut at its size.
    const std::string longText(5000, 'x');
    result.SetMessage(longText.c_str());
    EXPECT_EQ(std::string(result.message()), longText.substr(0, DumpUploadResult::kMaxMessage));
    EXPECT_EQ(NarrowPath(L"/t\u00e9mp/"), "/t\xc3\xa9mp/");
    EXPECT_EQ(NarrowPath(nullptr), "");
}

}  // namespace
