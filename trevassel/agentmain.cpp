#include "trevassel/agentmain.h"

#include "trevassel/textutil.h"

#include <cerrno>
#include <chrono>
#include <fstream>
#include <iostream>
#include <random>

#include <json/reader.h>

std::string ReadTextFile(const char* path) {
    std::ifstream in(path);
    if (!in.is_open()) {
        int error = errno;
        std::cerr << "error " << error << " open file :" << path << std::endl;
        return std::string();
    }
    std::string text;
    std::string line;
    while (std::getline(in, line)) {
        // Text mode on the original platform drops the carriage return of CR LF line ends.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        text += line;
    }
    return text;
}

std::string ConfigTextFromArgument(const std::string& argument) {
    std::string encoded = argument;
    if (encoded.size() > 2 && encoded.front() == '"' && encoded.back() == '"') {
        encoded = encoded.substr(1, encoded.size() - 2);
    }
    return base64_decode(encoded);
}

uint32_t ControlPullFirstDueMs() {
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
    if (!text.empty() && !ParseJsonText(text, &root)) {
        std::cout << "parse config :" << text << " error " << std::endl;
    }
    return root;
}
