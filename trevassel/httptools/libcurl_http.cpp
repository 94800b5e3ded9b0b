#include "trevassel/httptools/libcurl_http.h"

#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "baselib/log/log4chelper.h"
#include "trevassel/agentconfig.h"

bool Libcurl_Global_Init() {
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] { ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
    return ok;
}

size_t CurlWriteToString(char* data, size_t size, size_t count, void* destination) {
    const size_t bytes = size * count;
    static_cast<std::string*>(destination)->append(data, bytes);
    return bytes;
}

CURLcode ApplyCurlSafetyOptions(CURL* curl, bool https, const std::string& caInfoPath) {
    // Addresses come from the control service and from client programs: nothing but http and
    // https may be reached through them (no file://, no smb://, ...).
    CURLcode rc = curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    if (rc == CURLE_OK) {
        rc = curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    }
    if (rc != CURLE_OK || !https) {
        return rc;
    }
    rc = curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    if (rc == CURLE_OK) {
        rc = curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    }
    std::error_code ec;
    if (rc == CURLE_OK && !caInfoPath.empty() && std::filesystem::is_regular_file(caInfoPath, ec)) {
        rc = curl_easy_setopt(curl, CURLOPT_CAINFO, caInfoPath.c_str());
    }
    return rc;
}

namespace {

// One easy handle kept from a finished request for the next one: creating a handle, its
// private multi handle and that one's wake-up socket pair, and tearing them down again, is a
// good part of a short request's cost. A kept handle is reset to libcurl's defaults, and
// every perform forbids the cached state a fresh handle would not have (connections, host
// names, TLS sessions), so requests behave as on a new handle. Never freed at exit: a request
// may still be finishing on another thread then.
std::mutex g_keptHandleMutex;
CURL* g_keptHandle = nullptr;

CURL* TakeHandle() {
    {
        std::lock_guard<std::mutex> lock(g_keptHandleMutex);
        if (g_keptHandle != nullptr) {
            CURL* curl = g_keptHandle;
            g_keptHandle = nullptr;
            return curl;
        }
    }
    return curl_easy_init();
}

void ReturnHandle(CURL* curl) {
    curl_easy_reset(curl);
    {
        std::lock_guard<std::mutex> lock(g_keptHandleMutex);
        if (g_keptHandle == nullptr) {
            g_keptHandle = curl;
            return;
        }
    }
    curl_easy_cleanup(curl);
}

}  // namespace

Libcurl_Http_API::Libcurl_Http_API() : m_ctx(new CurlContext()) { m_ctx->m_curl = TakeHandle(); }

Libcurl_Http_API::~Libcurl_Http_API() {
    if (m_ctx == nullptr) {
        return;
    }
    if (m_ctx->m_headers != nullptr) {
        curl_slist_free_all(m_ctx->m_headers);
    }
    if (m_ctx->m_curl != nullptr) {
        ReturnHandle(m_ctx->m_curl);
    }
    delete m_ctx;
    m_ctx = nullptr;
}

void Libcurl_Http_API::SetUrl(const char* url) {
    if (m_ctx == nullptr || m_ctx->m_curl == nullptr) {
        throw "Exception Occurred";
    }
    curl_easy_setopt(m_ctx->m_curl, CURLOPT_URL, url);
    const bool https = url != nullptr && std::strstr(url, "https://") != nullptr;
    if (ApplyCurlSafetyOptions(m_ctx->m_curl, https, g_config.ca_info_path) != CURLE_OK) {
        // Never fall back to an unrestricted or unverified handle: make the perform fail.
        curl_easy_setopt(m_ctx->m_curl, CURLOPT_URL, "");
    }
}

void Libcurl_Http_API::AddHeader(const char* header) {
    if (m_ctx == nullptr) {
        LOG4CHELPER_FILE_LOG(ERROR, "curl AddHeader error lib_http is null ");
        return;
    }
    struct curl_slist* list = curl_slist_append(m_ctx->m_headers, header);
    if (list != nullptr) {
        m_ctx->m_headers = list;
    }
}

void Libcurl_Http_API::SetRequestWays(const char* method) {
    if (m_ctx == nullptr || m_ctx->m_curl == nullptr) {
        LOG4CHELPER_FILE_LOG(ERROR, "set curl method error curl is not init !!! ");
        return;
    }
    curl_easy_setopt(m_ctx->m_curl, CURLOPT_CUSTOMREQUEST, method);
}

void Libcurl_Http_API::SetPostData(const char* data, int length) {
    if (m_ctx == nullptr || m_ctx->m_curl == nullptr) {
        LOG4CHELPER_FILE_LOG(ERROR, "set post data  error curl is not init !!! ");
        return;
    }
    curl_easy_setopt(m_ctx->m_curl, CURLOPT_POSTFIELDS, data);
    curl_easy_setopt(m_ctx->m_curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(length));
}

void Libcurl_Http_API::SetTimeOut(long seconds) {
    if (m_ctx == nullptr || m_ctx->m_curl == nullptr) {
        LOG4CHELPER_FILE_LOG(ERROR, "set timrout error curl not init");
        return;
    }
    curl_easy_setopt(m_ctx->m_curl, CURLOPT_CONNECTTIMEOUT, seconds);
    curl_easy_setopt(m_ctx->m_curl, CURLOPT_TIMEOUT, seconds);
}

namespace {

thread_local bool (*t_cancelCheck)() = nullptr;

int CancelProgress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) { return RequestCancelled() ? 1 : 0; }

}  // namespace

void SetRequestCancelCheck(bool (*check)()) { t_cancelCheck = check; }

bool RequestCancelled() { return t_cancelCheck != nullptr && t_cancelCheck(); }

int Libcurl_Http_API::Execute_request() {
    if (m_ctx == nullptr || m_ctx->m_curl == nullptr) {
        LOG4CHELPER_FILE_LOG(ERROR, "curl uninitialize");
        return -1;
    }
    m_ctx->m_response.clear();
    m_ctx->m_writeFunction = &CurlWriteToString;
    curl_easy_setopt(m_ctx->m_curl, CURLOPT_HTTPHEADER, m_ctx->m_headers);
    curl_easy_setopt(m_ctx->m_curl, CURLOPT_WRITEFUNCTION, m_ctx->m_writeFunction);
    curl_easy_setopt(m_ctx->m_curl, CURLOPT_WRITEDATA, &m_ctx->m_response);
    curl_easy_setopt(m_ctx->m_curl, CURLOPT_NOSIGNAL, 1L);
    // Every request opens its own connection and resolves the host again, also on a kept
    // handle, and never resumes a TLS session of an earlier request.
    curl_easy_setopt(m_ctx->m_curl, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(m_ctx->m_curl, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(m_ctx->m_curl, CURLOPT_DNS_CACHE_TIMEOUT, 0L);
    curl_easy_setopt(m_ctx->m_curl, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    if (t_cancelCheck != nullptr) {
        curl_easy_setopt(m_ctx->m_curl, CURLOPT_XFERINFOFUNCTION, &CancelProgress);
        curl_easy_setopt(m_ctx->m_curl, CURLOPT_NOPROGRESS, 0L);
    } else {
        curl_easy_setopt(m_ctx->m_curl, CURLOPT_NOPROGRESS, 1L);
    }
    m_ctx->m_result = curl_easy_perform(m_ctx->m_curl);
    int rc = 0;
    if (m_ctx->m_result != CURLE_OK) {
        rc = -1;
        LOG4CHELPER_FILE_LOG(ERROR, std::string("http exce error ") + curl_easy_strerror(m_ctx->m_result));
    }
    m_ctx->m_performed = 1;
    return rc;
}

std::string Libcurl_Http_API::GetResponse(int* length) {
    if (m_ctx == nullptr || m_ctx->m_performed != 1) {
        return std::string();
    }
    if (length != nullptr) {
        *length = static_cast<int>(m_ctx->m_response.size());
    }
    return m_ctx->m_response;
}
