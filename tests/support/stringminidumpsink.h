// A minidump sink into memory, so that tests read back exactly what the writer wrote.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "platform/crashpath/minidump.h"

class StringMinidumpSink final : public MinidumpSink {
public:
    bool WriteAt(uint64_t offset, const void* data, size_t size) override {
        if (bytes.size() < offset + size) bytes.resize(offset + size, '\0');
        std::memcpy(&bytes[offset], data, size);
        return true;
    }
    std::string bytes;
};
