// Sentry events and the pure functions that turn one into a store request: the JSON body, its
// gzip form and the X-Sentry-Auth header. Nothing here does I/O.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "baselib/sentry/sentrydsn.h"

struct SentryBreadcrumb {
    double timestamp = 0;     // seconds since 1970
    std::string level;        // "warning", "info", "debug"
    std::string category;     // the logger's name
    std::string message;
};

struct SentryEvent {
    std::string eventId;      // 32 lower-case hex digits
    double timestamp = 0;     // seconds since 1970
    std::string level;        // "fatal", "error", ...
    std::string logger;
    std::string message;
    std::string file;         // where the record was written
    int line = 0;
    std::string function;
    std::map<std::string, std::string> tags;
    std::vector<SentryBreadcrumb> breadcrumbs;  // oldest first
};

// The name and version this client reports as its SDK and in the auth header.
extern const char* const kSentryClientName;
extern const char* const kSentryClientVersion;

// A fresh random event id (32 lower-case hex digits, a version-4 UUID without dashes).
std::string NewSentryEventId();

// The event as Sentry's JSON store payload. Text that is not valid UTF-8 is carried with
// U+FFFD in place of the bad bytes, never refused.
std::string BuildSentryEventJson(const SentryEvent& event);

// "Sentry sentry_version=7, sentry_client=<name>/<version>, sentry_timestamp=<now>,
// sentry_key=<public>[, sentry_secret=<secret>]". Holds the keys: never log it.
std::string BuildSentryAuthHeader(const SentryDsn& dsn, std::time_t now);

// gzip (RFC 1952) of `data` into *out. False (and *out unspecified) on a zlib failure.
bool GzipCompress(const std::string& data, std::string* out);
