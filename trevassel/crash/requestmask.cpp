#include "trevassel/crash/requestmask.h"

namespace {

// Where the blanks and comments at `pos` end, as the request's JSON reader skips them
// between tokens (it reads /* */ and // comments).
size_t SkipJsonBlanks(const std::string& text, size_t pos) {
    while (pos < text.size()) {
        const char c = text[pos];
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            ++pos;
        } else if (c == '/' && pos + 1 < text.size() && text[pos + 1] == '*') {
            const size_t end = text.find("*/", pos + 2);
            pos = end == std::string::npos ? text.size() : end + 2;
        } else if (c == '/' && pos + 1 < text.size() && text[pos + 1] == '/') {
            const size_t end = text.find_first_of("\r\n", pos + 2);
            pos = end == std::string::npos ? text.size() : end + 1;
        } else {
            break;
        }
    }
    return pos;
}

// The closing quote of the string that opens at `open`, or the text's size when it is not
// closed. A backslash takes the byte after it, as the JSON reader's does.
size_t JsonStringEnd(const std::string& text, size_t open) {
    size_t pos = open + 1;
    while (pos < text.size() && text[pos] != '"') pos += text[pos] == '\\' ? 2 : 1;
    return pos < text.size() ? pos : text.size();
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The byte that a backslash and `c` stand for in a JSON string (\u aside).
unsigned UnescapedByte(char c) {
    switch (c) {
        case 'b': return '\b';
        case 'f': return '\f';
        case 'n': return '\n';
        case 'r': return '\r';
        case 't': return '\t';
        default: return static_cast<unsigned char>(c);
    }
}

// Whether the string content text[begin, end) decodes to the name of the crash-report key,
// however its characters are spelled (\u escapes of any of them, in either case). An unknown
// escape stands for the character after the backslash, so a name the reader would reject is
// masked rather than shown.
bool IsKeyName(const std::string& text, size_t begin, size_t end) {
    static const char kKey[] = "sentrykey";
    size_t matched = 0;
    for (size_t pos = begin; pos < end; ++matched) {
        if (matched == sizeof kKey - 1) return false;
        unsigned code = static_cast<unsigned char>(text[pos]);
        if (code != '\\') {
            ++pos;
        } else if (pos + 1 < end && text[pos + 1] == 'u') {
            code = 0;
            for (size_t i = pos + 2; i < pos + 6; ++i) {
                const int digit = i < end ? HexDigit(text[i]) : -1;
                if (digit < 0) return false;
                code = code * 16 + static_cast<unsigned>(digit);
            }
            pos += 6;
        } else {
            code = pos + 1 < end ? UnescapedByte(text[pos + 1]) : 0;
            pos += 2;
        }
        if (code != static_cast<unsigned char>(kKey[matched])) return false;
    }
    return matched == sizeof kKey - 1;
}

// Masks in place: a request nested as deep as the reader allows is not copied at every level.
void RedactValueInPlace(Json::Value& value) {
    if (value.isArray()) {
        for (Json::Value& element : value) RedactValueInPlace(element);
    } else if (value.isObject()) {
        for (const std::string& name : value.getMemberNames()) {
            Json::Value& member = value[name];
            if (name == "sentrykey" && member.isString()) {
                member = "***";
            } else {
                RedactValueInPlace(member);
            }
        }
    }
}

}  // namespace

std::string RedactCrashRequest(const std::string& text) {
    std::string out;
    size_t copiedTo = 0;  // the text before this is in out
    size_t pos = 0;
    while (pos < text.size()) {
        if (text[pos] == '/') {
            const size_t after = SkipJsonBlanks(text, pos);
            pos = after > pos ? after : pos + 1;
            continue;
        }
        if (text[pos] != '"') {
            ++pos;
            continue;
        }
        const size_t nameEnd = JsonStringEnd(text, pos);
        if (nameEnd == text.size()) break;
        // A string followed by a colon is a member name, at whatever depth.
        const size_t colon = SkipJsonBlanks(text, nameEnd + 1);
        if (colon == text.size() || text[colon] != ':' || !IsKeyName(text, pos + 1, nameEnd)) {
            pos = nameEnd + 1;
            continue;
        }
        const size_t value = SkipJsonBlanks(text, colon + 1);
        if (value == text.size() || text[value] != '"') {
            // Not a key the request can use; what follows is scanned on.
            pos = value;
            continue;
        }
        const size_t valueEnd = JsonStringEnd(text, value);
        out.append(text, copiedTo, value + 1 - copiedTo);
        out += "***\"";
        copiedTo = pos = valueEnd == text.size() ? valueEnd : valueEnd + 1;
    }
    out.append(text, copiedTo, std::string::npos);
    return out;
}

Json::Value RedactCrashRequestValue(Json::Value value) {
    RedactValueInPlace(value);
    return value;
}
