#include "trevassel/crash/requestmask.h"

#include <exception>
#include <memory>

#include <json/reader.h>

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

// The closing quote of the string that opens at `open` (with the quote there, '"' or '\''), or
// the text's size when it is not closed. A backslash takes the byte after it, as the JSON
// reader's does.
size_t QuotedEnd(const std::string& text, size_t open) {
    const char quote = text[open];
    size_t pos = open + 1;
    while (pos < text.size() && text[pos] != quote) pos += text[pos] == '\\' ? 2 : 1;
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

// Where the name of the crash-report key ends when it begins at `begin` and is spelled within
// text[begin, limit), however its characters are spelled (\u escapes of any of them, in either
// case); npos when no spelling of it begins there. An unknown escape stands for the character
// after the backslash, so a name the reader would reject is masked rather than shown.
size_t KeyNameEnd(const std::string& text, size_t begin, size_t limit) {
    static const char kKey[] = "sentrykey";
    size_t pos = begin;
    for (size_t matched = 0; matched < sizeof kKey - 1; ++matched) {
        if (pos >= limit) return std::string::npos;
        unsigned code = static_cast<unsigned char>(text[pos]);
        if (code != '\\') {
            ++pos;
        } else if (pos + 1 < limit && text[pos + 1] == 'u') {
            code = 0;
            for (size_t i = pos + 2; i < pos + 6; ++i) {
                const int digit = i < limit ? HexDigit(text[i]) : -1;
                if (digit < 0) return std::string::npos;
                code = code * 16 + static_cast<unsigned>(digit);
            }
            pos += 6;
        } else {
            code = pos + 1 < limit ? UnescapedByte(text[pos + 1]) : 0;
            pos += 2;
        }
        if (code != static_cast<unsigned char>(kKey[matched])) return std::string::npos;
    }
    return pos;
}

bool IsKeyName(const std::string& text, size_t begin, size_t end) { return KeyNameEnd(text, begin, end) == end; }

bool EndsBareValue(char c) { return c == ',' || c == '}' || c == ']' || c == '\r' || c == '\n'; }

// The end of the object or array that opens at `open`: after its closing bracket, or the text's
// size when it is not closed. Brackets inside strings and comments do not count.
size_t BracketEnd(const std::string& text, size_t open) {
    int depth = 0;
    size_t pos = open;
    while (pos < text.size()) {
        const char c = text[pos];
        if (c == '"' || c == '\'') {
            const size_t end = QuotedEnd(text, pos);
            // A lone apostrophe in broken text is no string.
            if (end == text.size() && c == '"') return end;
            pos = end == text.size() ? pos + 1 : end + 1;
        } else if (c == '/') {
            const size_t after = SkipJsonBlanks(text, pos);
            pos = after > pos ? after : pos + 1;
        } else {
            if (c == '{' || c == '[') ++depth;
            if ((c == '}' || c == ']') && --depth == 0) return pos + 1;
            ++pos;
        }
    }
    return text.size();
}

// The end of the key's value that begins at `value`: what is masked is text[value, end). A text
// or a bracketed value ends where it closes (an unclosed one with the text); anything else (a
// number, a literal, a broken token) at the next ",", "}", "]" or line end, blanks before it
// left out. Whatever follows a closed value up to such a mark, when it is not one, belongs to
// the value too (a broken value: "sec"ret"). `value` itself when there is no value.
size_t ValueEnd(const std::string& text, size_t value) {
    if (value >= text.size()) return text.size();
    size_t end;
    const char c = text[value];
    if (c == '"' || c == '\'') {
        end = QuotedEnd(text, value);
        if (end == text.size()) return end;
        ++end;
    } else if (c == '{' || c == '[') {
        end = BracketEnd(text, value);
        if (end == text.size()) return end;
    } else {
        end = value;
        while (end < text.size() && !EndsBareValue(text[end])) ++end;
        while (end > value && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
        return end;
    }
    const size_t next = SkipJsonBlanks(text, end);
    if (next == text.size() || text[next] == ',' || text[next] == '}' || text[next] == ']') return end;
    end = next;
    while (end < text.size() && !EndsBareValue(text[end])) ++end;
    while (end > next && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
    return end;
}

// Appends text[copiedTo, value) and the mask of the value text[value, end) to `out`: "***" in
// the value's own quotes (single quotes stay single), in double quotes for a value of any other
// type, so a request the reader takes still reads as one.
void AppendMasked(const std::string& text, size_t copiedTo, size_t value, std::string& out) {
    const char quote = text[value] == '\'' ? '\'' : '"';
    out.append(text, copiedTo, value - copiedTo);
    out += quote;
    out += "***";
    out += quote;
}

// Whether `text` is strictly one JSON object or array: nothing but white space before and after
// it, no comment, double-quoted names. Only then is every name a double-quoted string a colon
// follows. The request's own reader takes more: it stops after the first complete value, so
// text after it ('sentrykey':'...', bare names, a second object) is never read as a member,
// and it skips comments; such text goes to the wider masking.
bool IsStrictJson(const std::string& text) {
    Json::CharReaderBuilder strict;
    Json::CharReaderBuilder::strictMode(&strict.settings_);
    const std::unique_ptr<Json::CharReader> reader(strict.newCharReader());
    Json::Value ignored;
    try {
        return reader->parse(text.data(), text.data() + text.size(), &ignored, nullptr);
    } catch (const std::exception&) {
        // Nesting beyond the reader's depth limit.
        return false;
    }
}

// Masks a strict JSON text (IsStrictJson): member names are the double-quoted strings a colon
// follows, at whatever depth; every other string is skipped whole, so nothing in a value is
// mistaken for a name.
std::string RedactReadableRequest(const std::string& text) {
    std::string out;
    size_t copiedTo = 0;  // the text before this is in out
    size_t pos = 0;
    while (pos < text.size()) {
        if (text[pos] != '"') {
            ++pos;
            continue;
        }
        const size_t nameEnd = QuotedEnd(text, pos);
        if (nameEnd == text.size()) break;
        const size_t colon = SkipJsonBlanks(text, nameEnd + 1);
        if (colon == text.size() || text[colon] != ':' || !IsKeyName(text, pos + 1, nameEnd)) {
            pos = nameEnd + 1;
            continue;
        }
        const size_t value = SkipJsonBlanks(text, colon + 1);
        const size_t valueEnd = ValueEnd(text, value);
        if (valueEnd == value) {
            pos = value;
            continue;
        }
        AppendMasked(text, copiedTo, value, out);
        copiedTo = pos = valueEnd;
    }
    out.append(text, copiedTo, std::string::npos);
    return out;
}

// Masks a text the reader does not take. Its strings cannot be trusted to pair (a quote may be
// missing anywhere, or be single), so the name is looked for everywhere, inside what looks like
// a string too: masking a value that is no key costs nothing, showing a key costs it.
std::string RedactBrokenRequest(const std::string& text) {
    std::string out;
    size_t copiedTo = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t nameEnd = KeyNameEnd(text, pos, text.size());
        if (nameEnd == std::string::npos) {
            ++pos;
            continue;
        }
        size_t after = nameEnd;
        if (after < text.size() && (text[after] == '"' || text[after] == '\'')) ++after;
        const size_t colon = SkipJsonBlanks(text, after);
        if (colon == text.size() || text[colon] != ':') {
            ++pos;
            continue;
        }
        const size_t value = SkipJsonBlanks(text, colon + 1);
        const size_t valueEnd = ValueEnd(text, value);
        if (valueEnd == value) {
            ++pos;
            continue;
        }
        AppendMasked(text, copiedTo, value, out);
        copiedTo = pos = valueEnd;
    }
    out.append(text, copiedTo, std::string::npos);
    return out;
}

// Masks in place: a request nested as deep as the reader allows is not copied at every level.
void RedactValueInPlace(Json::Value& value) {
    if (value.isArray()) {
        for (Json::Value& element : value) RedactValueInPlace(element);
    } else if (value.isObject()) {
        for (const std::string& name : value.getMemberNames()) {
            Json::Value& member = value[name];
            if (name == "sentrykey") {
                member = "***";
            } else {
                RedactValueInPlace(member);
            }
        }
    }
}

}  // namespace

std::string RedactCrashRequest(const std::string& text) {
    return IsStrictJson(text) ? RedactReadableRequest(text) : RedactBrokenRequest(text);
}

Json::Value RedactCrashRequestValue(Json::Value value) {
    RedactValueInPlace(value);
    return value;
}
