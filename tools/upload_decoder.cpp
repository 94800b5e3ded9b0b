// Prints the uploads a stand-in log service received, decoded: one line per record with its
// log type, application id and entries. Reads the JSON of the service's /admin/received
// answer on standard input (the demo pipes it in).
//
//   upload_decoder [--type PREFIX]   only records whose log type starts with PREFIX
//
// Exit status 0, or 2 when the input is not that JSON.
#include <iostream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "DataModel.pb.h"

namespace {

bool FromHex(const std::string& hex, std::string* out) {
    if (hex.size() % 2 != 0) return false;
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    out->clear();
    out->reserve(hex.size() / 2);
    for (size_t i = 0; i < hex.size(); i += 2) {
        const int hi = digit(hex[i]);
        const int lo = digit(hex[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out->push_back(static_cast<char>(hi * 16 + lo));
    }
    return true;
}

// Control bytes are shown as \xNN so a record cannot garble the terminal.
std::string Printable(const std::string& text) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out += kDigits[c >> 4];
            out += kDigits[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    std::string typePrefix;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--type" && i + 1 < argc) {
            typePrefix = argv[++i];
        } else {
            std::cerr << "usage: upload_decoder [--type PREFIX] < received.json\n";
            return 2;
        }
    }
    const std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    const nlohmann::json received = nlohmann::json::parse(input, nullptr, false);
    if (received.is_discarded() || !received.is_object() || !received.contains("uploads") ||
        !received["uploads"].is_array()) {
        std::cerr << "upload_decoder: the input is not the stand-in service's list of uploads\n";
        return 2;
    }
    for (const auto& upload : received["uploads"]) {
        if (!upload.is_object() || !upload.contains("body_hex") || !upload["body_hex"].is_string()) continue;
        std::string body;
        DataModel::UpLogRequest request;
        if (!FromHex(upload["body_hex"].get<std::string>(), &body) || !request.ParseFromString(body)) {
            std::cout << "(an upload that is not a log record, " << body.size() << " bytes)\n";
            continue;
        }
        const DataModel::CommonRequest& base = request.base();
        if (base.logtype().compare(0, typePrefix.size(), typePrefix) != 0) continue;
        std::cout << Printable(base.logtype()) << " app=" << Printable(base.appid());
        for (const DataModel::Entry& entry : base.extras()) {
            std::cout << ' ' << Printable(entry.key()) << '=' << Printable(entry.value());
        }
        const bool accepted = upload.value("accepted", false);
        std::cout << (accepted ? "" : "  [refused]") << '\n';
    }
    return 0;
}
