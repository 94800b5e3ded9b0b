// A Sentry DSN, "scheme://public[:secret]@host[:port][/path]/project", taken apart.
#pragma once

#include <string>

struct SentryDsn {
    std::string scheme;      // "http" or "https"
    std::string publicKey;   // never empty
    std::string secretKey;   // may be empty
    std::string host;        // a name, an IPv4 address or a bracketed IPv6 address
    std::string port;        // decimal 1..65535, or empty for the scheme's default
    std::string path;        // "" or "/a/b" (no trailing "/")
    std::string projectId;   // letters, digits, '-', '_' and '.'

    // scheme://host[:port]/path/api/<project>/store/
    std::string StoreUrl() const;
};

// Parses `dsn`. Throws std::invalid_argument for anything else than the form above (unknown
// scheme, no public key, no host, bad port, no project, blanks or control bytes, query or
// fragment). The exception's text names what is wrong but never repeats any part of the DSN,
// so it can be logged without leaking a key.
SentryDsn ParseSentryDsn(const std::string& dsn);
