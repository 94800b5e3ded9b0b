/*
 * Delivers Sentry events without making the reporting threads wait for the network: capture
 * completes an event and puts it on a bounded queue, and one worker thread takes events off in
 * order, compresses each and posts it with libcurl. A failed post is counted, not retried. Both
 * sides meet in a state block under one mutex, which the worker releases during a post.
 * Destruction gives the queue a limited time to drain, then aborts the transfer under way.
 */
#include "baselib/sentry/sentryclient.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <random>
#include <system_error>
#include <vector>

#include <curl/curl.h>

// The client and the worker each hold this by shared_ptr, so it outlives the client when the
// worker is detached. The mutex guards the containers, closing and done; the atomics are also read
// without it, by the libcurl callback and by stats.
struct SentryClient::Shared {
    std::mutex mutex;
    std::condition_variable wake;      // worker: an event or a stop
    std::condition_variable finished;  // destructor: the worker is done
    std::deque<SentryEvent> queue;
    std::deque<SentryBreadcrumb> breadcrumbs;
    std::map<std::string, std::string> tags;
    bool closing = false;  // no more captures; drain what is queued
    bool done = false;     // the worker has left its loop
    std::atomic<bool> abort{false};  // give up the transfer under way at once
    std::atomic<uint64_t> sent{0};
    std::atomic<uint64_t> failed{0};
    std::atomic<uint64_t> dropped{0};
};

namespace {

double NowSeconds() {
    using namespace std::chrono;
    return duration_cast<duration<double>>(system_clock::now().time_since_epoch()).count();
}

// A nonzero return makes libcurl end the transfer, so curl_easy_perform fails and the event counts
// as failed.
int AbortCheck(void* shared, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<SentryClient::Shared*>(shared)->abort.load() ? 1 : 0;
}

// Reports the whole block as consumed, because libcurl fails a transfer whose write callback
// returns another count. With no callback set, libcurl would print the reply to standard output.
size_t DiscardBody(char*, size_t size, size_t count, void*) { return size * count; }

// One store request: gzip JSON, the auth header, http/https only, verified TLS. True on 2xx.
bool PostEvent(SentryClient::Shared* shared, const SentryDsn& dsn, const std::string& url,
               const SentryClientOptions& options, const SentryEvent& event) {
    std::string body;
    if (!GzipCompress(BuildSentryEventJson(event), &body)) {
        return false;
    }
    CURL* curl = curl_easy_init();
    if (curl == nullptr) {
        return false;
    }
    struct curl_slist* headers = nullptr;
    const std::string auth = "X-Sentry-Auth: " + BuildSentryAuthHeader(dsn, std::time(nullptr));
    for (const char* line : {"Content-Type: application/json", "Content-Encoding: gzip"}) {
        headers = curl_slist_append(headers, line);
    }
    headers = curl_slist_append(headers, auth.c_str());

    // The chain stops at the first option that is refused, and then nothing is sent. libcurl does
    // not copy the body or the header list, so both must stay alive until the transfer ends.
    // NOPROGRESS has to be 0 or AbortCheck is not called; NOSIGNAL keeps time-outs from using
    // signals in a threaded process.
    bool configured =
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str()) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, options.requestTimeoutSeconds) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, options.requestTimeoutSeconds) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data()) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size())) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &DiscardBody) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &AbortCheck) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, shared) == CURLE_OK;
    std::error_code ec;
    // With the error_code overload, a path that cannot be examined reads as "not a regular file"
    // instead of throwing out of the worker thread, which would end the process.
    if (configured && dsn.scheme == "https" && !options.caInfoPath.empty() &&
        std::filesystem::is_regular_file(options.caInfoPath, ec)) {
        configured = curl_easy_setopt(curl, CURLOPT_CAINFO, options.caInfoPath.c_str()) == CURLE_OK;
    }
    bool ok = false;
    if (configured && curl_easy_perform(curl) == CURLE_OK) {
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        ok = status >= 200 && status < 300;
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return ok;
}

void PostingLoop(std::shared_ptr<SentryClient::Shared> shared, SentryDsn dsn,
                 SentryClientOptions options) {
    const std::string url = dsn.StoreUrl();
    std::unique_lock<std::mutex> lock(shared->mutex);
    for (;;) {
        shared->wake.wait(lock, [&] {
            return shared->abort.load() || shared->closing || !shared->queue.empty();
        });
        // closing alone does not end the loop: with three events queued, all three are posted
        // before it leaves. abort leaves the rest behind.
        if (shared->abort.load() || shared->queue.empty()) {
            break;  // aborted, or closing with nothing left
        }
        SentryEvent event = std::move(shared->queue.front());
        shared->queue.pop_front();
        lock.unlock();
        if (PostEvent(shared.get(), dsn, url, options, event)) {
            ++shared->sent;
        } else {
            ++shared->failed;
        }
        lock.lock();
    }
    shared->done = true;
    shared->finished.notify_all();
}

}  // namespace

SentryClient::SentryClient(const std::string& dsn, SentryClientOptions options)
    : m_dsn(ParseSentryDsn(dsn)), m_options(std::move(options)), m_shared(std::make_shared<Shared>()) {
    // Started last, when the shared state exists. The thread gets its own copies of the DSN and
    // options, so it never refers back to the client object.
    m_worker = std::thread(PostingLoop, m_shared, m_dsn, m_options);
}

SentryClient::~SentryClient() {
    std::unique_lock<std::mutex> lock(m_shared->mutex);
    m_shared->closing = true;
    m_shared->wake.notify_all();
    // First let what is queued go out, then cut the transfer under way; libcurl calls the
    // abort check at least once a second, also while a stalled server sends nothing.
    if (!m_shared->finished.wait_for(lock, m_options.shutdownWait, [&] { return m_shared->done; })) {
        m_shared->abort.store(true);
        m_shared->wake.notify_all();
        m_shared->finished.wait_for(lock, std::chrono::milliseconds(1500),
                                    [&] { return m_shared->done; });
    }
    const bool done = m_shared->done;
    lock.unlock();
    // The worker sets done under the mutex after its last post, so this join waits only for the
    // thread to return.
    if (done) {
        m_worker.join();
    } else {
        // Still inside libcurl: let it end on its own; it holds its own share of the state.
        m_worker.detach();
    }
}

void SentryClient::addTags(const std::map<std::string, std::string>& tags) {
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    for (const auto& [key, value] : tags) {
        m_shared->tags[key] = value;
    }
}

void SentryClient::addBreadcrumb(SentryBreadcrumb crumb) {
    // Has to come before the size test below: with a limit of 0 an empty deque would satisfy
    // size() >= 0, and pop_front on it is undefined.
    if (m_options.maxBreadcrumbs == 0) {
        return;
    }
    if (crumb.timestamp == 0) {
        crumb.timestamp = NowSeconds();
    }
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    if (m_shared->breadcrumbs.size() >= m_options.maxBreadcrumbs) {
        m_shared->breadcrumbs.pop_front();
    }
    m_shared->breadcrumbs.push_back(std::move(crumb));
}

bool SentryClient::capture(SentryEvent event) {
    if (m_options.sampleRate < 1.0) {
        // With a rate of 0.25, a draw of 0.1 passes and one of 0.6 is dropped. Each capturing
        // thread has its own generator, so drawing needs no lock.
        thread_local std::mt19937 rng{std::random_device{}()};
        if (std::uniform_real_distribution<double>(0.0, 1.0)(rng) >= m_options.sampleRate) {
            ++m_shared->dropped;
            return false;
        }
    }
    if (event.eventId.empty()) {
        event.eventId = NewSentryEventId();
    }
    if (event.timestamp == 0) {
        event.timestamp = NowSeconds();
    }
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    if (m_shared->closing || m_shared->queue.size() >= m_options.queueCapacity) {
        ++m_shared->dropped;
        return false;
    }
    for (const auto& [key, value] : m_shared->tags) {
        event.tags.emplace(key, value);
    }
    // Copied, not moved: the breadcrumbs stay and accompany later events too, until newer ones
    // push them out.
    event.breadcrumbs.assign(m_shared->breadcrumbs.begin(), m_shared->breadcrumbs.end());
    m_shared->queue.push_back(std::move(event));
    m_shared->wake.notify_one();
    return true;
}

std::string SentryClient::storeUrl() const { return m_dsn.StoreUrl(); }

SentryClient::Stats SentryClient::stats() const {
    Stats s;
    s.sent = m_shared->sent.load();
    s.failed = m_shared->failed.load();
    s.dropped = m_shared->dropped.load();
    return s;
}
