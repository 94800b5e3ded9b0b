// The agent's HTTP client against in-process stand-in servers on 127.0.0.1: plain HTTP and
// HTTPS with a certificate made at test time by the openssl command.
#include "support/httplibfull.h"  // first: it turns on TLS in <httplib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "baselib/log/log4chelper.h"
#include "support/httpstandin.h"
#include "support/testutil.h"
#include "trevassel/agentconfig.h"
#include "trevassel/httptools/libcurl_http.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using testutil::ReadFile;

// Temp folder of this process: the facade's log and the test certificates.
struct Workspace {
    // The order of the members matters: dir is made first because log is built from it. The
    // destructor removes the folder with everything the tests left in it.
    std::string dir = testutil::MakeTempDirOrAbort("libcurl_http_test.");
    fs::path log = fs::path(dir) / "file.log";
    ~Workspace() { testutil::RemoveTree(dir); }
};

// The folder is made on the first call and shared by everything in this process that asks for it.
// As a function-local static it is removed when the program exits, not after a single test.
Workspace& Space() {
    static Workspace space;
    return space;
}

// The facade with "file_log" writing "level|function|message" lines.
void EnsureFacade() {
    // The initialiser of a local static runs once per process, so later calls only look at the
    // stored result. All tests therefore append to the same log file.
    static const bool created = [] {
        const fs::path properties = fs::path(Space().dir) / "log4cplus.properties";
        // The stream is a temporary, so the properties file is flushed and closed at the end of
        // this statement, before the facade is asked for. The pattern has no time or thread in it,
        // which lets the tests compare whole log lines exactly.
        std::ofstream(properties) << "log4cplus.rootLogger=OFF\n"
                                     "log4cplus.logger.file_log=TRACE, F\n"
                                     "log4cplus.additivity.file_log=false\n"
                                     "log4cplus.logger.sentry_log=OFF\n"
                                     "log4cplus.appender.F=log4cplus::FileAppender\n"
                                     "log4cplus.appender.F.File="
                                  << Space().log.string()
                                  << "\nlog4cplus.appender.F.layout=log4cplus::PatternLayout\n"
                                     "log4cplus.appender.F.layout.ConversionPattern=%p|%M|%m%n\n";
        g_config.log4cplus_properties = properties.string();
        Libcurl_Global_Init();
        return Log4CHelper::getInstance() != nullptr;
    }();
    // Without the facade no expectation about the log would mean anything, so the whole program
    // stops here instead of failing test by test.
    if (!created) {
        std::abort();
    }
}

// Lines the facade wrote since `offset` bytes of the log.
std::string LogSince(size_t offset) {
    // The comparison also keeps substr from throwing when the offset lies beyond the end. With a
    // log of 120 bytes and an offset of 120 the result is empty: nothing was written since.
    const std::string text = ReadFile(Space().log);
    return offset < text.size() ? text.substr(offset) : std::string();
}

// Taken before the step under test and handed to LogSince afterwards, so lines from earlier tests
// in the shared log do not count.
size_t LogSize() { return ReadFile(Space().log).size(); }

// A test CA and a server certificate for "localhost" only, signed by it.
struct TestCertificates {
    std::string caFile;
    std::string certFile;
    std::string keyFile;
};

const TestCertificates& Certificates() {
    // Runs openssl on the first call only and keeps the outcome, a failure included: after a
    // failed command later calls get the same empty strings without another try. Callers have to
    // check caFile before using the paths.
    static const TestCertificates certs = [] {
        const fs::path dir = fs::path(Space().dir) / "certs";
        fs::create_directories(dir);
        const std::string d = dir.string();
        std::ofstream(dir / "server.ext") << "subjectAltName=DNS:localhost\n"
                                             "basicConstraints=CA:FALSE\n"
                                             "keyUsage=critical,digitalSignature,keyEncipherment\n"
                                             "extendedKeyUsage=serverAuth\n";
        // The -nodes option leaves the private keys unencrypted, so openssl does not stop to ask
        // for a pass phrase and the server can load its key without one.
        const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
        // The order is fixed: the third command signs the request written by the second with the
        // CA certificate and key written by the first.
        const std::string commands[] = {
            "openssl req -x509" + ec + " -keyout " + d + "/ca.key -out " + d +
                "/ca.pem -days 2 -subj /CN=trevassel-test-ca"
                " -addext basicConstraints=critical,CA:TRUE"
                " -addext keyUsage=critical,keyCertSign,cRLSign",
            "openssl req" + ec + " -keyout " + d + "/server.key -out " + d +
                "/server.csr -subj /CN=localhost",
            "openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
                "/ca.key -CAcreateserial -out " + d + "/server.pem -days 2 -extfile " + d +
                "/server.ext",
        };
        for (const std::string& command : commands) {
            // Both output streams of each command are appended to one file, which the HTTPS test
            // prints when no certificates came out. The first command that fails ends the work.
            if (std::system((command + " >>" + d + "/openssl.out 2>&1").c_str()) != 0) {
                return TestCertificates{};
            }
        }
        return TestCertificates{d + "/ca.pem", d + "/server.pem", d + "/server.key"};
    }();
    return certs;
}

// A stand-in HTTP(S) server on 127.0.0.1 with the routes the tests use.
class TestServer {
public:
    // Takes ownership of a plain or a TLS server, so both kinds get the same routes. The handlers
    // capture this; the members they use are already initialised when the body runs, and the
    // server starts only after the last route is registered.
    explicit TestServer(std::unique_ptr<httplib::Server> server) : m_server(std::move(server)) {
        testutil::PrepareServer(*m_server);
        m_server->Get("/hello", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("hello from the stand-in", "text/plain");
        });
        m_server->Get("/missing", [](const httplib::Request&, httplib::Response& res) {
            res.status = 404;
            res.set_content("no such page", "text/plain");
        });
        m_server->Get("/chunks", [](const httplib::Request&, httplib::Response& res) {
            // Sends the body in chunks, without a length announced up front, so the client has to
            // join the pieces. One call of the provider writes all 50 and then ends the body with
            // done(), which is why the offset is not needed.
            res.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
                for (int i = 0; i < 50; ++i) {
                    const std::string chunk = "chunk" + std::to_string(i) + ";";
                    sink.write(chunk.data(), chunk.size());
                }
                (void)offset;
                sink.done();
                return true;
            });
        });
        m_server->Post("/echo", [this](const httplib::Request& req, httplib::Response& res) {
            // Handlers run on the server's threads while the test reads from its own, so the
            // recorded values are written and read under this mutex.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_lastBody = req.body;
            m_lastContentType = req.get_header_value("Content-Type");
            m_lastMethod = req.method;
            res.set_content("echoed", "text/plain");
        });
        m_server->Get("/peer", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard<std::mutex> lock(m_mutex);
            // The client's port tells connections apart: two requests over one kept connection
            // would show the same number here.
            m_peerPorts.push_back(req.remote_port);
            // Overwrites what /echo recorded, so a method, header or body left over from an
            // earlier POST would show up in this request's values.
            m_lastBody = req.body;
            m_lastContentType = req.get_header_value("Content-Type");
            m_lastMethod = req.method;
            res.set_content("peer", "text/plain");
        });
        m_server->Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
            std::unique_lock<std::mutex> lock(m_mutex);
            // The wait gives up the mutex while it sleeps, so other handlers and the destructor
            // can still take it. It ends when m_stop is set, or after 30 s at the latest.
            m_released.wait_for(lock, 30s, [this] { return m_stop; });
            res.set_content("late", "text/plain");
        });
        m_port = testutil::StartServer(*m_server, m_thread);
    }

    ~TestServer() {
        {
            // The flag is set under the mutex so that a /stall handler cannot miss the wake-up
            // between checking it and going to sleep. This has to come before StopServer, or a
            // handler still stalling could hold up the shutdown for up to 30 s.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
            m_released.notify_all();
        }
        testutil::StopServer(*m_server, m_thread);
    }

    bool valid() const { return m_port > 0 && m_server->is_valid(); }
    int port() const { return m_port; }

    std::string lastBody() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lastBody;
    }
    std::string lastContentType() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lastContentType;
    }
    std::string lastMethod() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lastMethod;
    }
    // Client ports of the requests to /peer, in order.
    std::vector<int> peerPorts() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_peerPorts;
    }

private:
    std::unique_ptr<httplib::Server> m_server;
    std::thread m_thread;
    // Stays negative until StartServer has returned a port; valid() accepts only numbers above
    // zero.
    int m_port = -1;
    std::mutex m_mutex;
    std::condition_variable m_released;
    bool m_stop = false;
    std::string m_lastBody;
    std::string m_lastContentType;
    std::string m_lastMethod;
    std::vector<int> m_peerPorts;
};

long ResponseCode(Libcurl_Http_API& api) {
    // Stays 0 when libcurl has no status to give, so a missing answer cannot pass for 200.
    long code = 0;
    curl_easy_getinfo(api.m_ctx->m_curl, CURLINFO_RESPONSE_CODE, &code);
    return code;
}

class libcurlhttp : public testing::Test {
protected:
    void SetUp() override {
        EnsureFacade();
        m_savedCaPath = g_config.ca_info_path;
    }
    // Runs even when an ASSERT ended the test early, so a CA path set by one case does not leak
    // into the next test.
    void TearDown() override { g_config.ca_info_path = m_savedCaPath; }

private:
    std::string m_savedCaPath;
};

}  // namespace

TEST_F(libcurlhttp, https_verifiedWithTheCaFileOnlyAndOnlyForItsHostName) {
    const TestCertificates& certs = Certificates();
    ASSERT_FALSE(certs.caFile.empty()) << ReadFile(fs::path(Space().dir) / "certs" / "openssl.out");
    TestServer server(std::make_unique<httplib::SSLServer>(certs.certFile.c_str(), certs.keyFile.c_str()));
    ASSERT_TRUE(server.valid());
    const std::string port = std::to_string(server.port());

    struct Case {
        const char* what;
        std::string url;
        std::string caPath;
        int result;
        const char* logged;  // libcurl's text after "http exce error ", or nullptr
    };
    // The three refused cases each change one thing from the first: no CA path, a path to a file
    // that does not exist, or another host in the URL. libcurl gives the same text for all three,
    // so it is the input, not the log, that tells them apart.
    const Case cases[] = {
        {"verified with the CA file", "https://localhost:" + port + "/hello", certs.caFile, 0, nullptr},
        {"no CA file: default bundle refuses the test CA", "https://localhost:" + port + "/hello", "",
         -1, "SSL peer certificate or SSH remote key was not OK"},
        {"CA file gone: default bundle", "https://localhost:" + port + "/hello",
         Space().dir + "/no-such-ca.pem", -1, "SSL peer certificate or SSH remote key was not OK"},
        {"host name not in the certificate", "https://127.0.0.1:" + port + "/hello", certs.caFile,
         -1, "SSL peer certificate or SSH remote key was not OK"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Set before the request object exists, so whichever of its steps reads the global finds
        // this case's value.
        g_config.ca_info_path = c.caPath;
        const size_t logBefore = LogSize();
        Libcurl_Http_API api;
        api.SetUrl(c.url.c_str());
        api.SetTimeOut(10);
        EXPECT_EQ(api.Execute_request(), c.result);
        // Starts at -1 so that the 0 expected after a failed request proves that GetResponse wrote
        // it.
        int length = -1;
        const std::string body = api.GetResponse(&length);
        if (c.result == 0) {
            EXPECT_EQ(ResponseCode(api), 200);
            EXPECT_EQ(body, "hello from the stand-in");
            EXPECT_EQ(LogSince(logBefore), "");
        } else {
            EXPECT_EQ(body, "");
            EXPECT_EQ(length, 0);
            EXPECT_EQ(LogSince(logBefore),
                      std::string("ERROR|int Libcurl_Http_API::Execute_request()|http exce error ") +
                          c.logged + "\n");
        }
    }
}

TEST_F(libcurlhttp, http_collectsTheBodyWhateverTheStatus) {
    TestServer server(std::make_unique<httplib::Server>());
    ASSERT_TRUE(server.valid());
    const std::string base = "http://127.0.0.1:" + std::to_string(server.port());

    struct Case {
        const char* path;
        long status;
        std::string body;
    };
    std::string chunks;
    // Builds the same text as /chunks sends: 10 pieces of 7 bytes and 40 of 8, 390 bytes in all.
    for (int i = 0; i < 50; ++i) chunks += "chunk" + std::to_string(i) + ";";
    const Case cases[] = {
        {"/hello", 200, "hello from the stand-in"},
        {"/missing", 404, "no such page"},
        {"/chunks", 200, chunks},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        Libcurl_Http_API api;
        api.SetUrl((base + c.path).c_str());
        api.SetTimeOut(5);
        // The 404 from /missing returns 0 as well: an HTTP error status is still a completed
        // request, and callers must look at the status separately.
        ASSERT_EQ(api.Execute_request(), 0);
        // A second perform on the same object starts from an empty body.
        ASSERT_EQ(api.Execute_request(), 0);
        EXPECT_EQ(ResponseCode(api), c.status);
        int length = -1;
        EXPECT_EQ(api.GetResponse(&length), c.body);
        // If the second perform appended to the first body, /chunks would give 780 here instead of
        // 390.
        EXPECT_EQ(length, static_cast<int>(c.body.size()));
    }
}

TEST_F(libcurlhttp, post_sendsTheWholeBodyWithZeroBytesAndTheHeader) {
    TestServer server(std::make_unique<httplib::Server>());
    ASSERT_TRUE(server.valid());
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/echo";
    // The explicit length of 6 is needed: built from the literal alone, the string would end at
    // the first zero byte and hold only "a".
    const std::string body("a\0b\0\0c", 6);
    Libcurl_Http_API api;
    api.SetTimeOut(5);
    api.SetRequestWays("POST");
    api.AddHeader("Content-Type: application/protobuf");
    api.SetUrl(url.c_str());
    api.SetPostData(body.data(), static_cast<int>(body.size()));
    ASSERT_EQ(api.Execute_request(), 0);
    EXPECT_EQ(ResponseCode(api), 200);
    EXPECT_EQ(server.lastMethod(), "POST");
    EXPECT_EQ(server.lastBody(), body);
    // libcurl adds a form content type of its own to a POST with data, so this also shows that the
    // caller's header replaces it.
    EXPECT_EQ(server.lastContentType(), "application/protobuf");
    int length = 0;
    EXPECT_EQ(api.GetResponse(&length), "echoed");
}

// Handles are kept from one request object for the next: each request still opens its own
// connection and carries nothing of the request before it (method, header, body).
TEST_F(libcurlhttp, requestsInARow_eachOnItsOwnConnectionWithNothingCarriedOver) {
    TestServer server(std::make_unique<httplib::Server>());
    ASSERT_TRUE(server.valid());
    const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
    for (int i = 0; i < 3; ++i) {
        {
            // The inner block destroys the POST object before the GET object is made, which gives
            // the GET the chance to take over the handle just used.
            Libcurl_Http_API post;
            post.SetTimeOut(5);
            post.SetRequestWays("POST");
            post.AddHeader("Content-Type: application/protobuf");
            post.SetUrl((base + "/echo").c_str());
            post.SetPostData("body", 4);
            ASSERT_EQ(post.Execute_request(), 0);
            EXPECT_EQ(ResponseCode(post), 200);
        }
        Libcurl_Http_API get;
        get.SetTimeOut(5);
        get.SetUrl((base + "/peer").c_str());
        ASSERT_EQ(get.Execute_request(), 0);
        EXPECT_EQ(ResponseCode(get), 200);
        EXPECT_EQ(server.lastMethod(), "GET");
        EXPECT_EQ(server.lastBody(), "");
        EXPECT_EQ(server.lastContentType(), "");
        int length = 0;
        EXPECT_EQ(get.GetResponse(&length), "peer");
    }
    std::vector<int> ports = server.peerPorts();
    ASSERT_EQ(ports.size(), 3u);
    // std::unique drops only neighbouring duplicates, hence the sort. Ports 5001, 5003, 5001
    // become 5001, 5001, 5003, and the result then lies before the end, which fails the check.
    std::sort(ports.begin(), ports.end());
    EXPECT_EQ(std::unique(ports.begin(), ports.end()), ports.end()) << "a connection was reused";
}

TEST_F(libcurlhttp, failures_returnMinusOneAndLogLibcurlsText) {
    TestServer server(std::make_unique<httplib::Server>());
    ASSERT_TRUE(server.valid());
    const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
    const std::string secretFile = Space().dir + "/local-secret.txt";
    std::ofstream(secretFile) << "local file content";

    struct Case {
        std::string url;
        long timeout;
        const char* logged;
    };
    // /stall holds its answer for up to 30 s, so the short time-out of 1 runs out first.
    const Case cases[] = {
        {"http://127.0.0.1:1/", 5, "Couldn't connect to server"},
        {base + "/stall", 1, "Timeout was reached"},
        // Addresses come from outside: nothing but http and https is ever fetched.
        {"file://" + secretFile, 5, "Unsupported protocol"},
        {"ftp://127.0.0.1:1/x", 5, "Unsupported protocol"},
        {"dict://127.0.0.1:1/x", 5, "Unsupported protocol"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        const size_t logBefore = LogSize();
        Libcurl_Http_API api;
        api.SetUrl(c.url.c_str());
        api.SetTimeOut(c.timeout);
        EXPECT_EQ(api.Execute_request(), -1);
        // An attempt counts as performed even when it fails or the scheme is refused. GetResponse
        // then reports a length of 0, unlike on an object that has never performed.
        EXPECT_EQ(api.m_ctx->m_performed, 1);
        int length = -1;
        EXPECT_EQ(api.GetResponse(&length), "");
        EXPECT_EQ(length, 0);
        EXPECT_EQ(LogSince(logBefore),
                  std::string("ERROR|int Libcurl_Http_API::Execute_request()|http exce error ") +
                      c.logged + "\n");
    }
}

TEST_F(libcurlhttp, getResponse_beforeAnyPerformLeavesTheLengthAlone) {
    Libcurl_Http_API api;
    // An arbitrary value that must survive: before the first perform GetResponse does not write
    // the length, so callers have to initialise it themselves.
    int length = 1234;
    EXPECT_EQ(api.GetResponse(&length), "");
    EXPECT_EQ(length, 1234);
}

TEST_F(libcurlhttp, withoutHandle_setUrlThrowsAndTheOthersLogTheirTexts) {
    Libcurl_Http_API api;
    // The real handle is freed before the pointer is cleared; otherwise nothing would be left to
    // free it by.
    curl_easy_cleanup(api.m_ctx->m_curl);
    api.m_ctx->m_curl = nullptr;  // as when libcurl could not create one
    const size_t logBefore = LogSize();

    // SetUrl throws a plain C string, not a std::exception, so a handler for the standard type
    // would not catch it.
    try {
        api.SetUrl("http://127.0.0.1:1/");
        ADD_FAILURE() << "SetUrl did not throw";
    } catch (const char* text) {
        EXPECT_STREQ(text, "Exception Occurred");
    }
    // These calls log and return instead of throwing. Their order here is the order of the lines
    // expected at the end; SetUrl and AddHeader add none.
    api.SetRequestWays("POST");
    api.SetPostData("x", 1);
    api.SetTimeOut(5);
    api.AddHeader("Content-Type: application/protobuf");  // needs only the state
    EXPECT_EQ(api.Execute_request(), -1);
    EXPECT_EQ(api.m_ctx->m_performed, 0);
    // An ASSERT, because the next line dereferences the pointer.
    ASSERT_NE(api.m_ctx->m_headers, nullptr);
    EXPECT_STREQ(api.m_ctx->m_headers->data, "Content-Type: application/protobuf");
    int length = 77;
    EXPECT_EQ(api.GetResponse(&length), "");
    EXPECT_EQ(length, 77);
    EXPECT_EQ(LogSince(logBefore),
              "ERROR|void Libcurl_Http_API::SetRequestWays(const char*)|set curl method error curl is not init !!! \n"
              "ERROR|void Libcurl_Http_API::SetPostData(const char*, int)|set post data  error curl is not init !!! \n"
              "ERROR|void Libcurl_Http_API::SetTimeOut(long int)|set timrout error curl not init\n"
              "ERROR|int Libcurl_Http_API::Execute_request()|curl uninitialize\n");
}

TEST(libcurlwrite, curlWriteToString_appendsEveryByte) {
    std::string destination = "ab";
    char data[] = {'c', '\0', 'd', 'e', 'f', 'g'};
    // Size times count gives the bytes to take: 2 * 3 = 6, the zero byte included, so "ab" grows
    // to 8 bytes. The return value matters because libcurl treats any other number than it passed
    // in as a write error and aborts the transfer.
    EXPECT_EQ(CurlWriteToString(data, 2, 3, &destination), 6u);
    EXPECT_EQ(destination, std::string("abc\0defg", 8));
    // A count of zero is valid: it returns 0 and leaves the string as it was.
    EXPECT_EQ(CurlWriteToString(data, 1, 0, &destination), 0u);
    EXPECT_EQ(destination.size(), 8u);
}
