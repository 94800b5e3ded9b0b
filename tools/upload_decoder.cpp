// Prints what a stand-in service received, decoded. Reads on standard input the JSON of its
// /admin/received answer (one line per log record: log type, application id and entries) or of
// its /admin/minidumps answer (one line per crash-report post and one per form part). The demo
// pipes them in.
//
//   upload_decoder [--only records|stats]   log records without / only the statistics records
//
// Exit status 0, or 2 when the input is not that JSON.
#include <iostream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "DataModel.pb.h"

namespace {

// Decodes pairs of digits, high half first, so "4a6F" becomes the two bytes "Jo". Odd length fails
// before `out` is touched; a bad digit fails later and leaves the bytes decoded up to there, so
// "41zz" returns false with one byte in `out`.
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
    // The unsigned type matters: as a signed char, a byte from 0x80 up would be negative, pass the
    // test below 0x20 and index outside kDigits. Such bytes go through unchanged, which keeps
    // UTF-8 text readable, while 0x1b becomes \x1b.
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

bool IsStatisticType(const std::string& type) {
    static const std::string kSuffix = "_stat_log";
    // The size test must come first, because the subtraction is unsigned and would wrap for a
    // shorter type, making compare throw. For "click_stat_log" it compares the 9 characters from
    // position 5.
    return type.size() >= kSuffix.size() && type.compare(type.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0;
}

void PrintMinidumpPosts(const nlohmann::json& posts) {
    for (const auto& post : posts) {
        if (!post.is_object()) continue;
        std::cout << "POST " << Printable(post.value("target", std::string())) << " (answered "
                  << post.value("status", 0) << ")\n";
        // On a const value, operator[] with an absent key is undefined behaviour, so contains()
        // has to run before it.
        if (!post.contains("parts") || !post["parts"].is_array()) continue;
        for (const auto& part : post["parts"]) {
            if (!part.is_object()) continue;
            std::string content;
            FromHex(part.value("content_hex", std::string()), &content);
            const std::string filename = part.value("filename", std::string());
            std::cout << "  " << Printable(part.value("name", std::string()));
            // A part without a filename is a plain form field and its value is shown; for a file
            // part only the decoded size is printed, since its content may be large and binary.
            if (filename.empty()) {
                std::cout << " = " << Printable(content) << '\n';
            } else {
                std::cout << ": file " << Printable(filename) << ", " << content.size() << " bytes\n";
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    enum class Only { All, Records, Stats } only = Only::All;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // When --only is the last argument this is empty, matches neither word and ends in the
        // usage text with status 2. If the option is repeated, the last one wins.
        const std::string value = i + 1 < argc ? argv[i + 1] : "";
        if (arg == "--only" && (value == "records" || value == "stats")) {
            only = value == "records" ? Only::Records : Only::Stats;
            ++i;
        } else {
            std::cerr << "usage: upload_decoder [--only records|stats] < received.json\n";
            return 2;
        }
    }
    const std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    // The false turns off parse exceptions; malformed input yields a discarded value, which both
    // checks below test for.
    const nlohmann::json received = nlohmann::json::parse(input, nullptr, false);
    // Crash-report posts are looked for first, so an object holding both arrays prints only its
    // posts, and --only has no effect on them.
    if (!received.is_discarded() && received.is_object() && received.contains("posts") && received["posts"].is_array()) {
        PrintMinidumpPosts(received["posts"]);
        return 0;
    }
    if (received.is_discarded() || !received.is_object() || !received.contains("uploads") ||
        !received["uploads"].is_array()) {
        std::cerr << "upload_decoder: the input is not the stand-in service's list of uploads or crash reports\n";
        return 2;
    }
    for (const auto& upload : received["uploads"]) {
        if (!upload.is_object() || !upload.contains("body_hex") || !upload["body_hex"].is_string()) continue;
        std::string body;
        DataModel::UpLogRequest request;
        // The hex must decode before the bytes are parsed. Either failure is reported whatever
        // --only says, because without a parsed log type the upload cannot be sorted into records
        // or statistics.
        if (!FromHex(upload["body_hex"].get<std::string>(), &body) || !request.ParseFromString(body)) {
            std::cout << "(an upload that is not a log record, " << body.size() << " bytes)\n";
            continue;
        }
        const DataModel::CommonRequest& base = request.base();
        const bool statistic = IsStatisticType(base.logtype());
        if ((only == Only::Records && statistic) || (only == Only::Stats && !statistic)) continue;
        std::cout << Printable(base.logtype()) << " app=" << Printable(base.appid());
        for (const DataModel::Entry& entry : base.extras()) {
            std::cout << ' ' << Printable(entry.key()) << '=' << Printable(entry.value());
        }
        // An entry without the "accepted" key counts as refused.
        const bool accepted = upload.value("accepted", false);
        std::cout << (accepted ? "" : "  [refused]") << '\n';
    }
    return 0;
}
