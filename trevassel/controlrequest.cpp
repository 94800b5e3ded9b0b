// The control request (form POST to the control address), the server-time request (GET of the
// time address) and how their answers reach the strategy centre and g_serverTimeOffset.
#include <climits>
#include <iostream>
#include <string>

#include <curl/curl.h>

#include "baselib/log/log4chelper.h"
#include "trevassel/agentconfig.h"
#include "trevassel/agentmain.h"
#include "trevassel/agentstate.h"
#include "trevassel/httptools/libcurl_http.h"
#include "trevassel/machineinfo.h"
#include "trevassel/strategycenter.h"
#include "trevassel/textutil.h"

namespace {

// Applied to each request separately; UpdateControl can make two in a row, so its caller may wait
// for both.
const long kRequestTimeoutSeconds = 5;

// Percent-encodes everything but letters, digits and "-._~", so a value holding "&" or "="
// cannot add or change a field of the form.
std::string FormEscape(const std::string& value) {
    // A length of 0 would make curl_easy_escape measure the text itself with strlen. For other
    // values, "a&b=c" becomes "a%26b%3Dc".
    if (value.empty()) return std::string();
    // The length parameter is an int, and a larger size would not survive the cast.
    if (value.size() > static_cast<size_t>(INT_MAX)) return std::string();
    // Since libcurl 7.82 the handle argument is unused; no handle is needed to escape.
    char* escaped = curl_easy_escape(nullptr, value.data(), static_cast<int>(value.size()));
    if (escaped == nullptr) return std::string();
    std::string result(escaped);
    curl_free(escaped);
    return result;
}

long ResponseCode(const Libcurl_Http_API& http) {
    // -1 stays when there is no curl handle to ask. It differs from 200, so callers treat it as a
    // failed request.
    long status = -1;
    if (http.m_ctx != nullptr && http.m_ctx->m_curl != nullptr) {
        curl_easy_getinfo(http.m_ctx->m_curl, CURLINFO_RESPONSE_CODE, &status);
    }
    return status;
}

// The collected body, read the way Libcurl_Http_API::GetResponse does.
std::string ResponseBody(const Libcurl_Http_API& http) {
    // A request that was not performed yields an empty body, which PullControl counts as a
    // failure.
    if (http.m_ctx == nullptr || http.m_ctx->m_performed != 1) return std::string();
    return http.m_ctx->m_response;
}

}  // namespace

ControlRequestFacts CollectControlFacts() {
    ControlRequestFacts facts;
    facts.appid = g_config.appid;
    facts.sys_version = g_machineInfo.win_version;
    GetFreeMemoryGB(&facts.free_mem_size);
    facts.device_type = g_config.device_type;
    facts.client_version = g_config.soft_version;
    facts.sdk_version = g_config.sdk_version;
    facts.device_id = g_machineInfo.device_id;
    return facts;
}

// An empty fact still leaves its "name=" in the form, so the set and order of the fields stay the
// same.
std::string BuildControlBody(const ControlRequestFacts& facts) {
    std::string body;
    body += "appid=" + FormEscape(facts.appid);
    body += "&sys_version=" + FormEscape(facts.sys_version);
    body += "&free_mem_size=" + FormEscape(facts.free_mem_size);
    body += "&device_type=" + FormEscape(facts.device_type);
    body += "&client_version=" + FormEscape(facts.client_version);
    body += "&sdk_version=" + FormEscape(facts.sdk_version);
    body += "&device_id=" + FormEscape(facts.device_id);
    return body;
}

int64_t OffsetFromTimeAnswer(const std::string& answer, int64_t localMs) {
    const int64_t serverMs = ParseInt64Saturating(answer);
    // An answer that does not give a positive time yields offset 0, which leaves record times on
    // the local clock. An answer of 1700000005000 at local time 1700000000000 gives 5000: the
    // server is ahead.
    if (serverMs <= 0) return 0;
    int64_t offset = 0;
    // Signed overflow is undefined, so the subtraction is checked and the result held at the
    // limit. With a server time of INT64_MAX and a local time of -1 the result is INT64_MAX.
    if (__builtin_sub_overflow(serverMs, localMs, &offset)) {
        return localMs < 0 ? INT64_MAX : INT64_MIN;
    }
    return offset;
}

std::string UrlForLog(const std::string& url) {
    const size_t schemeEnd = url.find("://");
    if (schemeEnd == std::string::npos) return url;
    const size_t hostStart = schemeEnd + 3;
    size_t authorityEnd = url.find_first_of("/?#", hostStart);
    if (authorityEnd == std::string::npos) authorityEnd = url.size();
    // Takes the last '@' before the first '/', '?' or '#', so a password that itself holds an '@'
    // is removed whole, while an '@' in the path or query is left alone.
    const size_t at = url.rfind('@', authorityEnd == 0 ? 0 : authorityEnd - 1);
    if (at == std::string::npos || at < hostStart) return url;
    return url.substr(0, hostStart) + url.substr(at + 1);
}

// Returns 0 for status 200, 1 for another status and -1 when the request could not be carried out
// or something was thrown. `out` is written only for status 200, and no exception from the request
// reaches the caller.
int StrategyCenter::HttpPost(const std::string& url, const std::string& body, std::string& out) {
    const std::string shownUrl = UrlForLog(url);
    LOG4CHELPER_FILE_LOG(ERROR, "pull control url = " + shownUrl);
    try {
        Libcurl_Http_API http;
        http.SetUrl(url.c_str());
        http.SetRequestWays("POST");
        http.SetTimeOut(kRequestTimeoutSeconds);
        // A control body is a few hundred bytes; the length fits the client's int.
        http.SetPostData(body.data(), static_cast<int>(body.size()));
        if (http.Execute_request() != 0) {
            LOG4CHELPER_FILE_LOG(ERROR, "pull control error url = " + shownUrl);
            return -1;
        }
        const long status = ResponseCode(http);
        if (status == 200) {
            out = ResponseBody(http);
            return 0;
        }
        LOG4CHELPER_FILE_LOG(ERROR, "pull control error retcode " + std::to_string(status) +
                                        " url = " + shownUrl);
        return 1;
    } catch (const char* e) {
        // Building a std::string from a null pointer is undefined, hence the test before the
        // thrown text is used.
        LOG4CHELPER_FILE_LOG(INFO, std::string("http HttpPost ") + (e != nullptr ? e : ""));
        return -1;
    } catch (...) {
        LOG4CHELPER_FILE_LOG(INFO, "http HttpPost unknown error !");
        return -1;
    }
}

// Uses the same return codes as HttpPost. No request method is set, so the client's default
// applies, and thrown errors go to standard output instead of the log.
int StrategyCenter::HttpGet(const std::string& url, std::string& out) {
    try {
        Libcurl_Http_API http;
        http.SetUrl(url.c_str());
        http.SetTimeOut(kRequestTimeoutSeconds);
        if (http.Execute_request() != 0) return -1;
        if (ResponseCode(http) != 200) return 1;
        out = ResponseBody(http);
        return 0;
    } catch (const char* e) {
        std::cout << (e != nullptr ? e : "") << std::endl;
        return -1;
    } catch (...) {
        std::cout << "unknown error !" << std::endl;
        return -1;
    }
}

int StrategyCenter::PullControl(std::string& out) {
    const std::string body = BuildControlBody(CollectControlFacts());
    Log4CHelper::info("control post info :" + body);
    std::string answer;
    // Status 200 with an empty body counts as a failure too. `out` is then untouched, so
    // UpdateControl's answer is still empty.
    if (HttpPost(g_config.biz_url, body, answer) != 0 || answer.empty()) return -1;
    out = std::move(answer);
    return 0;
}

void StrategyCenter::UpdateControl(bool keepOnFail) {
    std::string answer;
    if (PullControl(answer) == 0) {
        Log4CHelper::debug("pull control success");
        g_controlLoaded = true;
    } else {
        Log4CHelper::debug("pull control failed");
        // With keepOnFail, a failed pull leaves strategy and server time as they were. Without it,
        // ParseControl is given the empty text and the server time is still requested. Either way
        // g_controlLoaded is not set, so main's retries go on.
        if (keepOnFail) return;
    }
    ParseControl(answer);
    UpdateServerTime();
}

// Differs from UpdateControl in that a failed pull changes nothing and the server time is not
// requested again.
void StrategyCenter::RefreshControl() {
    std::string answer;
    if (PullControl(answer) != 0) return;
    g_controlLoaded = true;
    ParseControl(answer);
}

void StrategyCenter::LoadLocalControl(const std::string& text) {
    // Set without a pull, so main's retry has no cause to fetch a control answer over the local
    // text.
    g_controlLoaded = true;
    ParseControl(text);
    UpdateServerTime();
}

void StrategyCenter::UpdateServerTime() {
    std::string answer;
    // A failed request keeps the earlier offset, while an answer without a positive time resets it
    // to 0.
    if (HttpGet(GetTimeAddr(), answer) != 0) return;
    // The local clock is read right after the answer came, as the offset is meant to be.
    g_serverTimeOffset = OffsetFromTimeAnswer(answer, CurrentTimeMs());
}
