/*
 * Helpers that turn the agent's start-up input into a JSON value, along with a clock, a
 * first-delay calculation and a fault filter. Configuration text comes from ReadTextFile or
 * ConfigTextFromArgument, and ParseConfigText makes a value of it through ParseJsonText. Failures
 * to read or parse are printed or returned, not thrown.
 */
#include "trevassel/agentmain.h"

#include "platform/fileio.h"
#include "trevassel/textutil.h"

#include <chrono>
#include <iostream>
#include <random>

#include <json/reader.h>

long SilentExceptionFilter(int, FaultRecord*, CpuContext*, int) { return kFaultExecuteHandler; }

std::string ReadTextFile(const char* path) {
    std::string content;
    int error = 0;
    if (!ReadWholeFile(path, &content, &error)) {
        std::cerr << "error " << error << " open file :" << path << std::endl;
        return std::string();
    }
    // Lines are joined without their line ends: "a\r\nb" becomes "ab". One carriage return per
    // line is dropped, also on a last line that has no newline.
    std::string text;
    text.reserve(content.size());
    size_t start = 0;
    while (start < content.size()) {
        size_t end = content.find('\n', start);
        if (end == std::string::npos) end = content.size();
        size_t length = end - start;
        // Text mode on the original platform drops the carriage return of CR LF line ends.
        if (length > 0 && content[start + length - 1] == '\r') --length;
        text.append(content, start, length);
        start = end + 1;
    }
    return text;
}

std::string ConfigTextFromArgument(const std::string& argument) {
    std::string encoded = argument;
    // Removes one enclosing pair of quotes; a bare "" is too short and is decoded as it stands.
    if (encoded.size() > 2 && encoded.front() == '"' && encoded.back() == '"') {
        encoded = encoded.substr(1, encoded.size() - 2);
    }
    return base64_decode(encoded);
}

uint32_t ControlPullFirstDueMs() {
    // The fixed seed gives the same delay in every run: the draws 2357136044 and 2546248239 leave
    // 44 seconds and 15 hours, so 54044000 ms. The largest possible result, 86399000, fits in 32
    // bits.
    std::mt19937 engine(0);
    uint32_t seconds = engine() % 3600;
    uint32_t hours = engine() % 24;
    if (seconds == 0 && hours == 0) hours = 1;
    return (hours * 3600 + seconds) * 1000;
}

int64_t CurrentTimeMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

bool ParseJsonText(const std::string& text, Json::Value* value) {
    try {
        Json::Reader reader;
        return reader.parse(text, *value);
    } catch (const std::exception&) {
        // Nesting beyond the reader's depth limit ends the parse with an exception; the text
        // is then as unreadable as any other that does not parse.
        return false;
    }
}

Json::Value ParseConfigText(const std::string& text) {
    Json::Value root;
    // Empty text skips the parser and returns null without a message, which LoadConfig accepts as
    // "use every fallback".
    if (!text.empty() && !ParseJsonText(text, &root)) {
        std::cout << "parse config :" << text << " error " << std::endl;
    }
    return root;
}
