#include "baselib/sentry/sentryevent.h"

#include <cstdio>
#include <random>

#include <nlohmann/json.hpp>
#include <zlib.h>

const char* const kSentryClientName = "trevassel-sentry";
const char* const kSentryClientVersion = "1.0";

std::string NewSentryEventId() {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    uint64_t hi = rng();
    uint64_t lo = rng();
    hi = (hi & 0xFFFFFFFFFFFF0FFFULL) | 0x0000000000004000ULL;  // version 4
    lo = (lo & 0x3FFFFFFFFFFFFFFFULL) | 0x8000000000000000ULL;  // RFC 4122 variant
    char text[33];
    std::snprintf(text, sizeof(text), "%016llx%016llx", static_cast<unsigned long long>(hi),
                  static_cast<unsigned long long>(lo));
    return text;
}

std::string BuildSentryEventJson(const SentryEvent& event) {
    nlohmann::json body;
    body["event_id"] = event.eventId;
    body["timestamp"] = event.timestamp;
    body["platform"] = "native";
    body["level"] = event.level;
    body["logger"] = event.logger;
    body["message"] = {{"formatted", event.message}};
    if (!event.function.empty()) {
        body["culprit"] = event.function;
    }
    body["extra"] = {{"file", event.file}, {"line", event.line}, {"function", event.function}};
    body["tags"] = nlohmann::json::object();
    for (const auto& [key, value] : event.tags) {
        body["tags"][key] = value;
    }
    nlohmann::json crumbs = nlohmann::json::array();
    for (const SentryBreadcrumb& crumb : event.breadcrumbs) {
        crumbs.push_back({{"timestamp", crumb.timestamp},
                          {"type", "default"},
                          {"level", crumb.level},
                          {"category", crumb.category},
                          {"message", crumb.message}});
    }
    body["breadcrumbs"] = {{"values", crumbs}};
    body["sdk"] = {{"name", kSentryClientName}, {"version", kSentryClientVersion}};
    // Log text is in the machine's narrow code page, not always UTF-8: replace, never throw.
    return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string BuildSentryAuthHeader(const SentryDsn& dsn, std::time_t now) {
    std::string header = "Sentry sentry_version=7, sentry_client=";
    header += kSentryClientName;
    header += "/";
    header += kSentryClientVersion;
    header += ", sentry_timestamp=" + std::to_string(static_cast<long long>(now));
    header += ", sentry_key=" + dsn.publicKey;
    if (!dsn.secretKey.empty()) {
        header += ", sentry_secret=" + dsn.secretKey;
    }
    return header;
}

bool GzipCompress(const std::string& data, std::string* out) {
    z_stream zs{};
    // 15 window bits + 16 selects the gzip wrapper.
    if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        return false;
    }
    out->assign(deflateBound(&zs, static_cast<uLong>(data.size())) + 32, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(&(*out)[0]);
    zs.avail_out = static_cast<uInt>(out->size());
    const int rc = deflate(&zs, Z_FINISH);
    const uLong produced = zs.total_out;
    deflateEnd(&zs);
    if (rc != Z_STREAM_END) {
        return false;
    }
    out->resize(produced);
    return true;
}
