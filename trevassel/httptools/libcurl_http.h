// The agent's HTTP(S) client: one object per request over one libcurl easy handle, with the
// response body collected in memory. Callers read the response code from the handle. A
// finished object's handle is reset and kept for the next object; each request still opens a
// connection of its own.
#pragma once

#include <cstddef>
#include <string>

#include <curl/curl.h>

// libcurl's process-wide set-up. main calls it once at start, before any other thread exists;
// later calls do nothing. Returns false when libcurl could not be initialised (requests then
// fail on their own).
bool Libcurl_Global_Init();

// libcurl write callback: appends size * count bytes to the std::string `destination` and
// returns size * count. Also used by callers that drive libcurl themselves (minidump upload).
size_t CurlWriteToString(char* data, size_t size, size_t count, void* destination);

// Limits a libcurl handle to http and https (also for redirects, where a caller enables them)
// and turns on peer and host verification with the CA file `caInfoPath` when that file
// exists. Shared by every libcurl user of the agent. Returns CURLE_OK or the first failure.
CURLcode ApplyCurlSafetyOptions(CURL* curl, bool https, const std::string& caInfoPath);

// A check that the calling thread's requests look at while they run, also while they wait for
// a connection or an answer (libcurl asks at least about once a second): once it returns true
// the request ends at once as a failed transfer. For the main thread, whose requests must not
// hold up a stop. Null removes it. Affects only the calling thread.
void SetRequestCancelCheck(bool (*check)());
// Whether the calling thread's check says its work should end now (false without a check).
bool RequestCancelled();

// Private state of a request; public so that callers can read the handle's response code.
struct CurlContext {
    CURL* m_curl = nullptr;               // null when libcurl failed to create a handle
    CURLcode m_result = CURLE_OK;         // result of the last perform
    int m_performed = 0;                  // 1 once Execute_request ran a perform
    struct curl_slist* m_headers = nullptr;
    std::string m_response;               // body collected by the last perform
    curl_write_callback m_writeFunction = nullptr;
};

// One request. Used by the thread that created it only; neither copied nor moved.
class Libcurl_Http_API {
public:
    Libcurl_Http_API();
    ~Libcurl_Http_API();
    Libcurl_Http_API(const Libcurl_Http_API&) = delete;
    Libcurl_Http_API& operator=(const Libcurl_Http_API&) = delete;

    // Sets the URL; an "https://" URL gets peer and host verification and the CA file of
    // g_config.ca_info_path when set. Throws the C string "Exception Occurred" (const char*)
    // when there is no handle.
    void SetUrl(const char* url);
    void AddHeader(const char* header);
    void SetRequestWays(const char* method);
    // The body is not copied: it must stay valid and unchanged until Execute_request returns.
    void SetPostData(const char* data, int length);
    // Bounds both the connection phase and the whole request.
    void SetTimeOut(long seconds);
    // Runs the request, blocking. 0 on success (whatever the HTTP status), -1 on failure.
    int Execute_request();
    // The body of the last perform and its length through `length`; empty (and `length` left
    // untouched) before any perform.
    std::string GetResponse(int* length);

    CurlContext* m_ctx;
};
