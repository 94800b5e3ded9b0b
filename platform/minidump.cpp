// The minidump writer: one function per stream over a small append-only layout. It reads only
// the snapshot it is given.
#include "platform/minidump.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "platform/minidumpformat.h"
#include "platform/multibyte.h"

// pwrite takes its position as an argument, so blocks can be written out of order and the
// descriptor's own position is left alone. A short write continues with the remainder; a result of
// zero counts as failure, which keeps the loop from spinning. On failure part of the data may
// already be written.
bool FileMinidumpSink::WriteAt(uint64_t offset, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = pwrite(m_fd, p, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        offset += static_cast<uint64_t>(n);
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Grows the string as needed and fills gaps with zeros: with 32 bytes held, 4 bytes at offset 40
// give 44, of which 8 are filler. A write to an earlier position replaces bytes without shortening
// the string.
bool StringMinidumpSink::WriteAt(uint64_t offset, const void* data, size_t size) {
    if (bytes.size() < offset + size) bytes.resize(offset + size, '\0');
    memcpy(&bytes[offset], data, size);
    return true;
}

namespace {

// Hands out file positions in order and writes what is placed there. Positions are 32-bit
// (RVAs): a dump that would pass 4 GiB fails.
class DumpLayout {
public:
    // Keeps the pointer without owning it; the sink must outlive the layout.
    explicit DumpLayout(MinidumpSink* sink) : m_sink(sink) {}

    // Reserves `size` bytes at the next position aligned to `align` and returns the position.
    uint32_t Reserve(size_t size, uint32_t align = 4) {
        // Rounds up to the next multiple of `align`, which must not be zero: from 45 with align
        // 16, 60 / 16 * 16 gives 48.
        uint64_t at = (m_next + align - 1) / align * align;
        if (at + size > 0xffffffffull) {
            // The failure sticks, so callers need not check the returned 0. WriteAt then refuses,
            // and nothing lands on the header at position 0.
            m_failed = true;
            return 0;
        }
        m_next = at + size;
        return static_cast<uint32_t>(at);
    }

    // After a failure nothing more reaches the sink, so a writer can run to its end and ask
    // failed() once. An empty block succeeds without touching the sink.
    bool WriteAt(uint32_t rva, const void* data, size_t size) {
        if (m_failed || (size > 0 && !m_sink->WriteAt(rva, data, size))) m_failed = true;
        return !m_failed;
    }

    // Reserves and writes in one step. The returned location goes into a record that is appended
    // later, so data comes before whatever points to it.
    MinidumpLocation Append(const void* data, size_t size, uint32_t align = 4) {
        MinidumpLocation loc{static_cast<uint32_t>(size), Reserve(size, align)};
        WriteAt(loc.rva, data, size);
        return loc;
    }

    // A MINIDUMP_STRING: byte length, UTF-16 text and a terminating NUL.
    uint32_t AppendString(const std::string& utf8) {
        std::u16string text;
        for (wchar_t c : Utf8ToWide(utf8)) {
            uint32_t cp = static_cast<uint32_t>(c);
            // wchar_t holds a whole code point on Linux, while the dump wants UTF-16, so anything
            // above 0xffff becomes a surrogate pair. U+1F600 leaves 0xf600, which gives 0xd83d and
            // 0xde00.
            if (cp >= 0x10000) {
                cp -= 0x10000;
                text.push_back(static_cast<char16_t>(0xd800 + (cp >> 10)));
                text.push_back(static_cast<char16_t>(0xdc00 + (cp & 0x3ff)));
            } else {
                text.push_back(static_cast<char16_t>(cp));
            }
        }
        // The NUL takes up room but is not counted in the length: "ab" makes 10 bytes with a
        // length of 4.
        std::string raw(4 + (text.size() + 1) * 2, '\0');
        uint32_t length = static_cast<uint32_t>(text.size() * 2);
        memcpy(&raw[0], &length, 4);
        memcpy(&raw[4], text.data(), length);
        return Append(raw.data(), raw.size()).rva;
    }

    bool failed() const { return m_failed; }

private:
    MinidumpSink* m_sink;
    // Kept in 64 bits so that passing the 32-bit limit is noticed instead of wrapping around.
    uint64_t m_next = 0;
    bool m_failed = false;
};

// A list stream: a 32-bit count followed by fixed-size entries.
template <typename Entry>
MinidumpLocation AppendList(DumpLayout* layout, const std::vector<Entry>& entries) {
    // Entries are copied as they lie in memory, so the layout of Entry is the layout in the file.
    // An empty list is still written, as a count of zero.
    std::string raw(4 + entries.size() * sizeof(Entry), '\0');
    uint32_t count = static_cast<uint32_t>(entries.size());
    memcpy(&raw[0], &count, 4);
    if (!entries.empty()) memcpy(&raw[4], entries.data(), entries.size() * sizeof(Entry));
    return layout->Append(raw.data(), raw.size());
}

MinidumpDirectory WriteSystemInfoStream(const MinidumpSnapshot& s, DumpLayout* layout) {
    MinidumpSystemInfo info;
    // Clears padding and unset fields too, so no leftover stack bytes end up in the dump.
    memset(&info, 0, sizeof(info));
    info.processorArchitecture = kProcessorArchitectureAmd64;
    info.processorLevel = s.processorLevel;
    info.processorRevision = s.processorRevision;
    info.numberOfProcessors = s.numberOfProcessors;
    info.majorVersion = s.majorVersion;
    info.minorVersion = s.minorVersion;
    info.buildNumber = s.buildNumber;
    info.platformId = kPlatformIdLinux;
    // The string is appended before the record, because the record must hold its position.
    info.csdVersionRva = layout->AppendString(s.csdVersion);
    memcpy(info.vendorId, s.vendorId, sizeof(info.vendorId));
    info.versionInformation = s.versionInformation;
    info.featureInformation = s.featureInformation;
    info.amdExtendedCpuFeatures = s.amdExtendedCpuFeatures;
    return {kSystemInfoStream, layout->Append(&info, sizeof(info))};
}

// Thread stacks go into the memory list as well, so the list's descriptors come back.
MinidumpDirectory WriteThreadListStream(const MinidumpSnapshot& s, DumpLayout* layout,
                                        std::vector<MinidumpMemoryDescriptor>* stacks) {
    std::vector<MinidumpThread> threads;
    for (const MinidumpSnapshot::Thread& t : s.threads) {
        MinidumpThread entry;
        memset(&entry, 0, sizeof(entry));
        entry.threadId = t.threadId;
        // A thread without captured registers gets a zeroed context, so its entry still points to
        // a record of full size.
        CpuContext empty{};
        entry.threadContext = layout->Append(t.hasContext ? &t.context : &empty, sizeof(CpuContext), 16);
        if (!t.stack.empty()) {
            entry.stack.startOfMemoryRange = t.stackStart;
            entry.stack.memory = layout->Append(t.stack.data(), t.stack.size(), 16);
            // The memory list repeats this descriptor, so the stack bytes are stored once and
            // referenced from two places. A thread without stack bytes leaves its descriptor zero
            // and adds nothing here.
            stacks->push_back(entry.stack);
        }
        threads.push_back(entry);
    }
    return {kThreadListStream, AppendList(layout, threads)};
}

MinidumpDirectory WriteModuleListStream(const MinidumpSnapshot& s, DumpLayout* layout) {
    std::vector<MinidumpModule> modules;
    for (const MinidumpSnapshot::Module& m : s.modules) {
        MinidumpModule entry;
        memset(&entry, 0, sizeof(entry));
        entry.baseOfImage = m.base;
        entry.sizeOfImage = m.size;
        entry.moduleNameRva = layout->AppendString(m.path);
        if (!m.buildId.empty()) {
            // The record is a 4-byte signature followed by the raw build id, so a 20-byte id gives
            // 24 bytes. Without a build id cvRecord stays zero.
            std::string cv(4, '\0');
            memcpy(&cv[0], &kCodeViewElfSignature, 4);
            cv += m.buildId;
            entry.cvRecord = layout->Append(cv.data(), cv.size());
        }
        modules.push_back(entry);
    }
    return {kModuleListStream, AppendList(layout, modules)};
}

MinidumpDirectory WriteMemoryListStream(const MinidumpSnapshot& s, DumpLayout* layout,
                                        std::vector<MinidumpMemoryDescriptor> ranges) {
    // `ranges` arrives holding the thread stacks; the snapshot's own memory blocks follow them,
    // and blocks without bytes are left out.
    for (const MinidumpSnapshot::Memory& m : s.memory) {
        if (m.bytes.empty()) continue;
        ranges.push_back({m.base, layout->Append(m.bytes.data(), m.bytes.size(), 16)});
    }
    return {kMemoryListStream, AppendList(layout, ranges)};
}

MinidumpDirectory WriteExceptionStream(const MinidumpSnapshot& s, DumpLayout* layout) {
    MinidumpExceptionStream stream;
    memset(&stream, 0, sizeof(stream));
    stream.threadId = s.exceptionThreadId;
    stream.exceptionRecord = DumpedException(s.exception);
    // The exception carries its own copy of the registers, separate from the context in the thread
    // list.
    stream.threadContext = layout->Append(&s.exceptionContext, sizeof(CpuContext), 16);
    return {kExceptionStream, layout->Append(&stream, sizeof(stream))};
}

MinidumpDirectory WriteMiscInfoStream(const MinidumpSnapshot& s, DumpLayout* layout) {
    MinidumpMiscInfo info;
    memset(&info, 0, sizeof(info));
    info.sizeOfInfo = sizeof(info);
    // Tells a reader which fields are filled in; here that is the process id.
    info.flags1 = kMiscInfoProcessId;
    info.processId = s.processId;
    return {kMiscInfoStream, layout->Append(&info, sizeof(info))};
}

}  // namespace

// Signals pass through with their own code. A code above kHighestSignalNumber is a report rather
// than a signal: it is replaced by kReportSignal and kept as the last parameter.
MinidumpException DumpedException(const FaultRecord& fault) {
    MinidumpException out;
    memset(&out, 0, sizeof(out));
    out.exceptionCode = fault.exceptionCode;
    out.exceptionFlags = fault.exceptionFlags;
    out.exceptionAddress = fault.exceptionAddress;
    // Capped because the count sets how much the memcpy below copies.
    out.numberParameters = fault.numberParameters > kMaxExceptionParameters ? kMaxExceptionParameters
                                                                            : fault.numberParameters;
    memcpy(out.exceptionInformation, fault.exceptionInformation, out.numberParameters * sizeof(uint64_t));
    if (fault.exceptionCode > kHighestSignalNumber) {
        out.exceptionCode = kReportSignal;
        // When all slots are taken, the last parameter gives way to the code. With 2 parameters
        // nothing is lost: the code goes to index 2 and the count becomes 3.
        if (out.numberParameters == kMaxExceptionParameters) --out.numberParameters;
        out.exceptionInformation[out.numberParameters++] = fault.exceptionCode;
    }
    return out;
}

// Reserves header and directory, appends the streams, then fills in the directory and finally the
// signature. Write errors on the way are collected in the layout and checked near the end.
bool WriteMinidump(const MinidumpSnapshot& s, MinidumpSink* sink) {
    DumpLayout layout(sink);
    // Must equal the number of directory entries pushed below, because the directory's space is
    // reserved from it. An exception and two user streams make 5 + 1 + 2 = 8.
    const uint32_t streamCount = 5 + (s.hasException ? 1 : 0) + static_cast<uint32_t>(s.userStreams.size());

    MinidumpHeader header;
    memset(&header, 0, sizeof(header));
    header.version = kMinidumpVersion;
    header.numberOfStreams = streamCount;
    header.timeDateStamp = s.timeDateStamp;
    header.flags = s.dumpType;
    // The first reservation, so the header lands at position 0, where readers look for it.
    const uint32_t headerRva = layout.Reserve(sizeof(header));
    header.streamDirectoryRva = layout.Reserve(streamCount * sizeof(MinidumpDirectory));
    // Signature still zero: the file is not a minidump until everything else is in place.
    layout.WriteAt(headerRva, &header, sizeof(header));

    std::vector<MinidumpDirectory> directory;
    std::vector<MinidumpMemoryDescriptor> stacks;
    directory.push_back(WriteSystemInfoStream(s, &layout));
    // Has to run before the memory list, which takes over the stack descriptors collected here.
    directory.push_back(WriteThreadListStream(s, &layout, &stacks));
    directory.push_back(WriteModuleListStream(s, &layout));
    directory.push_back(WriteMemoryListStream(s, &layout, stacks));
    if (s.hasException) directory.push_back(WriteExceptionStream(s, &layout));
    directory.push_back(WriteMiscInfoStream(s, &layout));
    for (const MinidumpSnapshot::UserStream& u : s.userStreams) {
        directory.push_back({u.type, layout.Append(u.bytes.data(), u.bytes.size())});
    }
    // Fills the space reserved at the start, now that the position and size of every stream are
    // known.
    layout.WriteAt(header.streamDirectoryRva, directory.data(), directory.size() * sizeof(MinidumpDirectory));
    if (layout.failed()) return false;
    const uint32_t signature = kMinidumpSignature;
    // Overwrites just the first four bytes of the header. A failure of this last write is the
    // function's result too.
    return layout.WriteAt(headerRva, &signature, sizeof(signature));
}
