// Reads a minidump back for tests: the header, the stream directory and the records the
// writer puts in each stream, checked against the file's bounds; and has a standard reader,
// lldb, open it.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/crashpath/minidumpformat.h"
#include "platform/process.h"

namespace testutil {

class MinidumpReader {
public:
    // False when the bytes are not a complete minidump with an in-bounds directory.
    bool Parse(const std::string& bytes) {
        m_bytes = bytes;
        m_streams.clear();
        if (!Fits(0, sizeof(MinidumpHeader))) return false;
        header = At<MinidumpHeader>(0);
        if (header.signature != kMinidumpSignature) return false;
        if (!Fits(header.streamDirectoryRva, header.numberOfStreams * sizeof(MinidumpDirectory))) return false;
        for (uint32_t i = 0; i < header.numberOfStreams; ++i) {
            auto d = At<MinidumpDirectory>(header.streamDirectoryRva + i * sizeof(MinidumpDirectory));
            if (!Fits(d.location.rva, d.location.dataSize)) return false;
            streamOrder.push_back(d.streamType);
            m_streams[d.streamType] = d.location;
        }
        return true;
    }

    bool Has(uint32_t type) const { return m_streams.count(type) != 0; }
    std::string Stream(uint32_t type) const { return Has(type) ? Data(m_streams.at(type)) : std::string(); }
    uint32_t StreamRva(uint32_t type) const { return Has(type) ? m_streams.at(type).rva : 0; }

    std::string Data(const MinidumpLocation& loc) const {
        return Fits(loc.rva, loc.dataSize) ? m_bytes.substr(loc.rva, loc.dataSize) : std::string();
    }

    template <typename T>
    T At(uint64_t offset) const {
        T value;
        memset(&value, 0, sizeof(value));
        if (Fits(offset, sizeof(T))) memcpy(&value, m_bytes.data() + offset, sizeof(T));
        return value;
    }

    // A MINIDUMP_STRING as UTF-16 code units.
    std::u16string String(uint32_t rva) const {
        uint32_t length = At<uint32_t>(rva);
        if (!Fits(rva + 4, length + 2)) return u"<out of bounds>";
        std::u16string text(length / 2, u'\0');
        memcpy(&text[0], m_bytes.data() + rva + 4, length);
        return text;
    }

    template <typename Entry>
    std::vector<Entry> List(uint32_t type) const {
        std::vector<Entry> out;
        if (!Has(type)) return out;
        const MinidumpLocation loc = m_streams.at(type);
        uint32_t count = At<uint32_t>(loc.rva);
        if (4 + static_cast<uint64_t>(count) * sizeof(Entry) > loc.dataSize) return out;
        for (uint32_t i = 0; i < count; ++i) out.push_back(At<Entry>(loc.rva + 4 + i * sizeof(Entry)));
        return out;
    }
    std::vector<MinidumpThread> Threads() const { return List<MinidumpThread>(kThreadListStream); }
    std::vector<MinidumpModule> Modules() const { return List<MinidumpModule>(kModuleListStream); }
    std::vector<MinidumpMemoryDescriptor> Memory() const { return List<MinidumpMemoryDescriptor>(kMemoryListStream); }

    // The exception stream, and the thread list's entry of the thread it names (threadId 0 when
    // the list has none).
    MinidumpExceptionStream Exception() const { return At<MinidumpExceptionStream>(StreamRva(kExceptionStream)); }
    MinidumpThread FaultingThread() const {
        for (const MinidumpThread& t : Threads()) {
            if (t.threadId == Exception().threadId) return t;
        }
        return MinidumpThread{};
    }

    // The saved bytes at `address` from the memory list; empty when no range holds them all.
    std::string ReadMemory(uint64_t address, size_t size) const {
        for (const MinidumpMemoryDescriptor& d : Memory()) {
            if (address >= d.startOfMemoryRange && address + size <= d.startOfMemoryRange + d.memory.dataSize) {
                return Data(d.memory).substr(address - d.startOfMemoryRange, size);
            }
        }
        return std::string();
    }

    MinidumpHeader header{};
    std::vector<uint32_t> streamOrder;

private:
    bool Fits(uint64_t offset, uint64_t size) const { return offset + size <= m_bytes.size(); }

    std::string m_bytes;
    std::map<uint32_t, MinidumpLocation> m_streams;
};

// lldb opens a dump it can read in a few seconds; one it cannot read (an exception code that
// is not a signal, say) keeps it busy for minutes. The limit leaves a loaded machine ten times
// the usual time and stays inside a unit test's minute.
constexpr int kLldbLimitMs = 40000;

// Opens `dumpPath` with lldb as a core file, runs `commands` and leaves; what it printed goes
// to `outputPath` and into *output. False (lldb killed) when it did not end within
// kLldbLimitMs.
inline bool OpenWithLldb(const std::string& dumpPath, const std::vector<std::string>& commands,
                         const std::string& outputPath, std::string* output) {
    std::vector<std::string> argv = {"/usr/bin/lldb", "--batch", "--no-lldbinit", "--core", dumpPath};
    for (const std::string& command : commands) {
        argv.push_back("-o");
        argv.push_back(command);
    }
    int pid = 0, exitCode = -1;
    if (SpawnProcessWithOutput(argv, outputPath, &pid) != 0) return false;
    const bool ended = WaitProcessExit(pid, kLldbLimitMs, &exitCode) == 0;
    if (!ended) {
        TerminateProcessById(pid);
        WaitProcessExit(pid, 10000, &exitCode);
    }
    std::ifstream in(outputPath, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    *output = text.str();
    return ended;
}

}  // namespace testutil
