#include "baselib/sentry/sentrydsn.h"

#include <cctype>
#include <stdexcept>

namespace {

[[noreturn]] void Reject(const char* what) {
    throw std::invalid_argument(std::string("invalid sentry dsn: ") + what);
}

bool IsKeyChar(unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

bool IsHostChar(unsigned char c) { return std::isalnum(c) || c == '-' || c == '.' || c == '_'; }

bool IsPathChar(unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/';
}

}  // namespace

std::string SentryDsn::StoreUrl() const {
    std::string url = scheme + "://" + host;
    if (!port.empty()) {
        url += ":" + port;
    }
    return url + path + "/api/" + projectId + "/store/";
}

SentryDsn ParseSentryDsn(const std::string& dsn) {
    for (unsigned char c : dsn) {
        if (c <= 0x20 || c >= 0x7F) {
            Reject("blank, control or non-ASCII character");
        }
    }
    if (dsn.find_first_of("?#") != std::string::npos) {
        Reject("query or fragment not allowed");
    }
    SentryDsn out;
    const size_t schemeEnd = dsn.find("://");
    if (schemeEnd == std::string::npos) {
        Reject("missing scheme");
    }
    out.scheme = dsn.substr(0, schemeEnd);
    for (char& c : out.scheme) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (out.scheme != "http" && out.scheme != "https") {
        Reject("scheme must be http or https");
    }
    const std::string rest = dsn.substr(schemeEnd + 3);
    const size_t at = rest.rfind('@');
    if (at == std::string::npos) {
        Reject("missing public key");
    }
    const std::string userInfo = rest.substr(0, at);
    const size_t colon = userInfo.find(':');
    out.publicKey = userInfo.substr(0, colon);
    if (colon != std::string::npos) {
        out.secretKey = userInfo.substr(colon + 1);
    }
    if (out.publicKey.empty()) {
        Reject("missing public key");
    }
    for (unsigned char c : out.publicKey + out.secretKey) {
        if (!IsKeyChar(c)) {
            Reject("bad character in key");
        }
    }

    const std::string location = rest.substr(at + 1);
    size_t pos = 0;
    if (!location.empty() && location[0] == '[') {
        const size_t close = location.find(']');
        if (close == std::string::npos || close == 1) {
            Reject("bad host");
        }
        for (size_t i = 1; i < close; ++i) {
            const unsigned char c = static_cast<unsigned char>(location[i]);
            if (!std::isxdigit(c) && c != ':' && c != '.') {
                Reject("bad host");
            }
        }
        out.host = location.substr(0, close + 1);
        pos = close + 1;
    } else {
        while (pos < location.size() && location[pos] != ':' && location[pos] != '/') {
            if (!IsHostChar(static_cast<unsigned char>(location[pos]))) {
                Reject("bad host");
            }
            ++pos;
        }
        out.host = location.substr(0, pos);
    }
    if (out.host.empty()) {
        Reject("missing host");
    }
    if (pos < location.size() && location[pos] == ':') {
        const size_t start = ++pos;
        while (pos < location.size() && location[pos] != '/') {
            if (!std::isdigit(static_cast<unsigned char>(location[pos]))) {
                Reject("bad port");
            }
            ++pos;
        }
        out.port = location.substr(start, pos - start);
        if (out.port.empty() || out.port.size() > 5 || std::stoi(out.port) < 1 ||
            std::stoi(out.port) > 65535) {
            Reject("bad port");
        }
    }
    if (pos >= location.size() || location[pos] != '/') {
        Reject("missing project");
    }
    const std::string pathAndProject = location.substr(pos);  // starts with '/'
    const size_t lastSlash = pathAndProject.rfind('/');
    out.projectId = pathAndProject.substr(lastSlash + 1);
    out.path = pathAndProject.substr(0, lastSlash);
    if (out.projectId.empty()) {
        Reject("missing project");
    }
    for (unsigned char c : out.projectId) {
        if (!IsKeyChar(c) || c == '~') {
            Reject("bad project");
        }
    }
    for (unsigned char c : out.path) {
        if (!IsPathChar(c)) {
            Reject("bad path");
        }
    }
    if (out.path.find("//") != std::string::npos || out.path.find("/../") != std::string::npos ||
        (out.path.size() >= 3 && out.path.compare(out.path.size() - 3, 3, "/..") == 0) ||
        out.projectId == "." || out.projectId == "..") {
        Reject("bad path");
    }
    return out;
}
