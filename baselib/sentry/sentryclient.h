// Our small Sentry client: events go to the project's store endpoint as gzip JSON with the
// X-Sentry-Auth header, posted by one background thread from a bounded queue.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "baselib/sentry/sentrydsn.h"
#include "baselib/sentry/sentryevent.h"

struct SentryClientOptions {
    // Events waiting to be posted; a capture beyond that is dropped, never waited for.
    size_t queueCapacity = 64;
    // Lower-level records kept to accompany the next events (oldest dropped first).
    size_t maxBreadcrumbs = 50;
    // How long the destructor lets queued events go out before it aborts the transfer under
    // way; the whole destructor takes at most about this plus one second.
    std::chrono::milliseconds shutdownWait{2000};
    // Connect and total time-out of one post.
    long requestTimeoutSeconds = 10;
    // CA bundle for https, used when the file exists (else libcurl's default bundle).
    std::string caInfoPath;
    // Share of events sent, 0.0 to 1.0.
    double sampleRate = 1.0;
};

class SentryClient {
public:
    // Throws std::invalid_argument (text without any key) when the DSN is not valid. The DSN
    // itself is not kept, printed or logged.
    explicit SentryClient(const std::string& dsn, SentryClientOptions options = {});
    // Stops the posting thread within the bounded wait of the options; events still queued
    // after it are lost.
    ~SentryClient();
    SentryClient(const SentryClient&) = delete;
    SentryClient& operator=(const SentryClient&) = delete;

    // Adds (or replaces) tags carried by every later event. Any thread.
    void addTags(const std::map<std::string, std::string>& tags);
    // Keeps a record that accompanies later events. Any thread; never blocks on the network.
    void addBreadcrumb(SentryBreadcrumb crumb);
    // Completes the event (id, time when 0, tags, breadcrumbs) and queues it. False when the
    // queue is full, the client is stopping or sampling left it out. Any thread; never blocks
    // on the network.
    bool capture(SentryEvent event);

    // The store endpoint; holds no key.
    std::string storeUrl() const;

    struct Stats {
        uint64_t sent = 0;     // posts answered with 2xx
        uint64_t failed = 0;   // posts that failed or got another status
        uint64_t dropped = 0;  // events not queued
    };
    Stats stats() const;

    struct Shared;  // state shared with the posting thread (outlives the client when detached)

private:
    SentryDsn m_dsn;
    SentryClientOptions m_options;
    std::shared_ptr<Shared> m_shared;
    std::thread m_worker;
};
