// The minidump writer: one function per stream over a small append-only layout. It reads only
// the snapshot it is given and allocates nothing: it runs after a fault.
#include "platform/crashpath/minidump.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "platform/crashpath/minidumpformat.h"
#include "platform/crashpath/utf8.h"

// Turns a captured snapshot into a dump file in one forward pass, placing records one after
// another and filling in earlier tables once the positions they point at are known. WriteMinidump
// reserves the header and stream directory, runs the stream writers in directory order and puts
// the signature in last. The writers share one DumpLayout, which holds the next free position and
// a failure flag that stays set, so they pass positions on without checking each write. The size
// functions at the end mirror the same placements as upper bounds, so a change to what a writer
// places needs the matching change there.
bool FileMinidumpSink::WriteAt(uint64_t offset, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = pwrite(m_fd, p, size, static_cast<off_t>(offset));
        // An interrupted call wrote nothing, so the same bytes are tried again at the same offset.
        if (n < 0 && errno == EINTR) continue;
        // A result of zero counts as failure too, since retrying without progress could loop
        // forever. A short write is no failure: the loop goes on with the rest.
        if (n <= 0) return false;
        p += n;
        offset += static_cast<uint64_t>(n);
        size -= static_cast<size_t>(n);
    }
    return true;
}

namespace {

// Hands out file positions in order and writes what is placed there. Positions are 32-bit
// (RVAs): a dump that would pass 4 GiB fails. Lists are reserved whole first and their
// entries written in place as they become known, so nothing is collected in memory.
class DumpLayout {
public:
    explicit DumpLayout(MinidumpSink* sink) : m_sink(sink) {}

    // Reserves `size` bytes at the next position aligned to `align` and returns the position.
    uint32_t Reserve(size_t size, uint32_t align = 4) {
        // Rounds up to the next multiple of `align`: with m_next 5 and align 4, (5 + 3) / 4 * 4
        // gives 8. The sum is 64-bit, so passing the 32-bit limit shows in the test below instead
        // of wrapping.
        uint64_t at = (m_next + align - 1) / align * align;
        if (at + size > 0xffffffffull) {
            // The returned 0 is also the header's position, but the flag set here stops every
            // later WriteAt, so nothing is written over the header.
            m_failed = true;
            return 0;
        }
        m_next = at + size;
        return static_cast<uint32_t>(at);
    }

    bool WriteAt(uint64_t rva, const void* data, size_t size) {
        // An empty record succeeds without reaching the sink, so `data` may be null then. After
        // one failure the sink is not called again.
        if (m_failed || (size > 0 && !m_sink->WriteAt(rva, data, size))) m_failed = true;
        return !m_failed;
    }

    MinidumpLocation Append(const void* data, size_t size, uint32_t align = 4) {
        // The size is cut to 32 bits here, which does no harm: a size that does not fit makes
        // Reserve fail, and the location is then not written anywhere.
        MinidumpLocation loc{static_cast<uint32_t>(size), Reserve(size, align)};
        WriteAt(loc.rva, data, size);
        return loc;
    }

    // A MINIDUMP_STRING: byte length, UTF-16 text and a terminating NUL, converted in pieces.
    uint32_t AppendString(std::string_view utf8) {
        // A first pass counts the UTF-16 units, because the length stands before the text and the
        // whole string must be reserved before anything else is placed.
        size_t units = 0;
        for (size_t at = 0; at < utf8.size();) {
            units += NextUtf8CodePoint(utf8.data(), utf8.size(), &at) >= 0x10000 ? 2 : 1;
        }
        // The length is in bytes and leaves out the terminating NUL, while the reservation
        // includes it: "ab" has length 4 and takes 4 + 3 * 2 = 10 bytes.
        const uint32_t length = static_cast<uint32_t>(units * 2);
        const uint32_t rva = Reserve(4 + (units + 1) * 2);
        WriteAt(rva, &length, 4);
        char16_t piece[256];
        size_t filled = 0;
        uint64_t to = uint64_t{rva} + 4;
        for (size_t at = 0; at < utf8.size();) {
            if (filled + 2 > sizeof(piece) / sizeof(piece[0])) {
                WriteAt(to, piece, filled * 2);
                to += filled * 2;
                filled = 0;
            }
            uint32_t cp = NextUtf8CodePoint(utf8.data(), utf8.size(), &at);
            if (cp >= 0x10000) {
                // Code points above the 16-bit range become a surrogate pair: U+1F600 leaves
                // 0xF600, whose upper bits give 0xD83D and whose low ten bits give 0xDE00.
                cp -= 0x10000;
                piece[filled++] = static_cast<char16_t>(0xd800 + (cp >> 10));
                piece[filled++] = static_cast<char16_t>(0xdc00 + (cp & 0x3ff));
            } else {
                piece[filled++] = static_cast<char16_t>(cp);
            }
        }
        piece[filled++] = u'\0';
        WriteAt(to, piece, filled * 2);
        return rva;
    }

    // A list stream of `count` fixed-size entries: its position; entry i goes to EntryAt(i).
    template <typename Entry>
    MinidumpLocation ReserveList(size_t count) {
        // The entries follow the 4-byte count directly, with no padding between; EntryAt relies on
        // this.
        const size_t size = 4 + count * sizeof(Entry);
        MinidumpLocation loc{static_cast<uint32_t>(size), Reserve(size)};
        const uint32_t n = static_cast<uint32_t>(count);
        WriteAt(loc.rva, &n, 4);
        return loc;
    }
    template <typename Entry>
    static uint64_t EntryAt(const MinidumpLocation& list, size_t i) {
        // With 16-byte entries in a list at position 100, entry 2 starts at 100 + 4 + 32 = 136.
        return uint64_t{list.rva} + 4 + i * sizeof(Entry);
    }

    bool failed() const { return m_failed; }

private:
    MinidumpSink* m_sink;
    uint64_t m_next = 0;
    bool m_failed = false;
};

MinidumpDirectory WriteSystemInfoStream(const MinidumpSnapshot& s, DumpLayout* layout) {
    MinidumpSystemInfo info;
    // The record is written out byte for byte, so it is cleared first; fields not set below, and
    // any padding, then hold zero instead of old stack contents. The other stream writers do the
    // same.
    memset(&info, 0, sizeof(info));
    info.processorArchitecture = kProcessorArchitectureAmd64;
    info.processorLevel = s.processorLevel;
    info.processorRevision = s.processorRevision;
    info.numberOfProcessors = s.numberOfProcessors;
    info.majorVersion = s.majorVersion;
    info.minorVersion = s.minorVersion;
    info.buildNumber = s.buildNumber;
    info.platformId = kPlatformIdLinux;
    // The text is placed before the record that points at it, since its position is known only
    // once it is reserved.
    info.csdVersionRva = layout->AppendString(s.csdVersion);
    memcpy(info.vendorId, s.vendorId, sizeof(info.vendorId));
    info.versionInformation = s.versionInformation;
    info.featureInformation = s.featureInformation;
    info.amdExtendedCpuFeatures = s.amdExtendedCpuFeatures;
    return {kSystemInfoStream, layout->Append(&info, sizeof(info))};
}

// The memory list holds the thread stacks (first, in thread order) and the extra ranges; the
// thread list is written with it, so that both name the same stack bytes.
void WriteThreadAndMemoryLists(const MinidumpSnapshot& s, DumpLayout* layout, MinidumpDirectory* threadList,
                               MinidumpDirectory* memoryList) {
    // Empty stacks and ranges get no memory entry. The tests here must match those in the loops
    // below, or the count written in the list would differ from the entries filled in.
    size_t ranges = 0;
    for (const MinidumpSnapshot::Thread& t : s.threads) ranges += t.stack.empty() ? 0 : 1;
    for (const MinidumpSnapshot::Memory& m : s.memory) ranges += m.bytes.empty() ? 0 : 1;
    const MinidumpLocation threads = layout->ReserveList<MinidumpThread>(s.threads.size());
    const MinidumpLocation memory = layout->ReserveList<MinidumpMemoryDescriptor>(ranges);
    // Index of the next free memory-list entry. It runs on from the thread loop into the extra
    // ranges and ends equal to `ranges`.
    size_t range = 0;
    // Threads known by id only all point at one empty register record: with thousands of
    // threads, a record each would crowd out what matters.
    MinidumpLocation emptyContext{0, 0};
    for (size_t i = 0; i < s.threads.size(); ++i) {
        const MinidumpSnapshot::Thread& t = s.threads[i];
        MinidumpThread entry;
        memset(&entry, 0, sizeof(entry));
        entry.threadId = t.threadId;
        if (t.hasContext) {
            entry.threadContext = layout->Append(&t.context, sizeof(CpuContext), 16);
        } else {
            // A data size of zero means the shared record is not placed yet. It is written at the
            // first thread without registers, so a dump where every thread has registers does not
            // contain it.
            if (emptyContext.dataSize == 0) {
                const CpuContext empty{};
                emptyContext = layout->Append(&empty, sizeof(CpuContext), 16);
            }
            entry.threadContext = emptyContext;
        }
        if (!t.stack.empty()) {
            entry.stack.startOfMemoryRange = t.stackStart;
            entry.stack.memory = layout->Append(t.stack.data(), t.stack.size(), 16);
            // The same descriptor goes into the memory list and, with the rest of the entry, into
            // the thread list; the stack bytes themselves are stored once.
            layout->WriteAt(DumpLayout::EntryAt<MinidumpMemoryDescriptor>(memory, range++), &entry.stack,
                            sizeof(entry.stack));
        }
        layout->WriteAt(DumpLayout::EntryAt<MinidumpThread>(threads, i), &entry, sizeof(entry));
    }
    for (const MinidumpSnapshot::Memory& m : s.memory) {
        if (m.bytes.empty()) continue;
        const MinidumpMemoryDescriptor d{m.base, layout->Append(m.bytes.data(), m.bytes.size(), 16)};
        layout->WriteAt(DumpLayout::EntryAt<MinidumpMemoryDescriptor>(memory, range++), &d, sizeof(d));
    }
    *threadList = {kThreadListStream, threads};
    *memoryList = {kMemoryListStream, memory};
}

MinidumpDirectory WriteModuleListStream(const MinidumpSnapshot& s, DumpLayout* layout) {
    const MinidumpLocation list = layout->ReserveList<MinidumpModule>(s.modules.size());
    for (size_t i = 0; i < s.modules.size(); ++i) {
        const MinidumpSnapshot::Module& m = s.modules[i];
        MinidumpModule entry;
        memset(&entry, 0, sizeof(entry));
        entry.baseOfImage = m.base;
        entry.sizeOfImage = m.size;
        entry.moduleNameRva = layout->AppendString(m.path);
        if (!m.buildId.empty()) {
            // The record is a 4-byte signature followed by the raw build id: a 20-byte id gives a
            // data size of 24. Without a build id the location stays zero, which means no record.
            entry.cvRecord = {static_cast<uint32_t>(4 + m.buildId.size()), layout->Reserve(4 + m.buildId.size())};
            layout->WriteAt(entry.cvRecord.rva, &kCodeViewElfSignature, 4);
            layout->WriteAt(uint64_t{entry.cvRecord.rva} + 4, m.buildId.data(), m.buildId.size());
        }
        layout->WriteAt(DumpLayout::EntryAt<MinidumpModule>(list, i), &entry, sizeof(entry));
    }
    return {kModuleListStream, list};
}

MinidumpDirectory WriteExceptionStream(const MinidumpSnapshot& s, DumpLayout* layout) {
    MinidumpExceptionStream stream;
    memset(&stream, 0, sizeof(stream));
    stream.threadId = s.exceptionThreadId;
    stream.exceptionRecord = DumpedException(s.exception);
    // The exception stream gets its own copy of the registers, apart from the one in the faulting
    // thread's list entry; MinidumpFixedBytes counts this copy.
    stream.threadContext = layout->Append(&s.exceptionContext, sizeof(CpuContext), 16);
    return {kExceptionStream, layout->Append(&stream, sizeof(stream))};
}

MinidumpDirectory WriteMiscInfoStream(const MinidumpSnapshot& s, DumpLayout* layout) {
    MinidumpMiscInfo info;
    memset(&info, 0, sizeof(info));
    info.sizeOfInfo = sizeof(info);
    // The flags tell a reader which fields are valid; here that is the process id alone.
    info.flags1 = kMiscInfoProcessId;
    info.processId = s.processId;
    return {kMiscInfoStream, layout->Append(&info, sizeof(info))};
}

// What DumpLayout adds at most for a record of `size` bytes aligned to `align`.
constexpr uint64_t Placed(uint64_t size, uint64_t align = 4) { return size + align - 1; }

// A MINIDUMP_STRING of `utf8`: each byte gives at most one UTF-16 unit.
constexpr uint64_t StringBytes(std::string_view utf8) { return Placed(4 + (utf8.size() + 1) * 2); }

uint32_t StreamCount(const MinidumpSnapshot& s) {
    // The five are system info, threads, modules, memory and misc info. This must equal the number
    // of `direct` calls in WriteMinidump, because the directory is reserved from it: an exception
    // and two user streams make 8.
    return 5 + (s.hasException ? 1 : 0) + static_cast<uint32_t>(s.userStreams.size());
}

}  // namespace

MinidumpException DumpedException(const FaultRecord& fault) {
    MinidumpException out;
    memset(&out, 0, sizeof(out));
    out.exceptionCode = fault.exceptionCode;
    out.exceptionFlags = fault.exceptionFlags;
    out.exceptionAddress = fault.exceptionAddress;
    // Limits the count to the array's size before it is used as a copy length.
    out.numberParameters = fault.numberParameters > kMaxExceptionParameters ? kMaxExceptionParameters
                                                                            : fault.numberParameters;
    memcpy(out.exceptionInformation, fault.exceptionInformation, out.numberParameters * sizeof(uint64_t));
    if (fault.exceptionCode > kHighestSignalNumber) {
        out.exceptionCode = kReportSignal;
        // With all 15 places taken, the last parameter gives way to the original code. Otherwise
        // the code is added after the others: 0xC000000D with three parameters becomes code 6 with
        // four, the original code at index 3.
        if (out.numberParameters == kMaxExceptionParameters) --out.numberParameters;
        out.exceptionInformation[out.numberParameters++] = fault.exceptionCode;
    }
    return out;
}

uint64_t MinidumpFixedBytes(const MinidumpSnapshot& s) {
    uint64_t bytes = Placed(sizeof(MinidumpHeader)) + Placed(StreamCount(s) * sizeof(MinidumpDirectory));
    bytes += StringBytes(s.csdVersion) + Placed(sizeof(MinidumpSystemInfo));
    bytes += 3 * Placed(4);  // the counts of the thread, memory and module lists
    // Counted even when every thread has registers and the record is not written, so the result
    // does not depend on the threads.
    bytes += Placed(sizeof(CpuContext), 16);  // the shared empty register record
    if (s.hasException) bytes += Placed(sizeof(CpuContext), 16) + Placed(sizeof(MinidumpExceptionStream));
    bytes += Placed(sizeof(MinidumpMiscInfo));
    for (const MinidumpSnapshot::UserStream& u : s.userStreams) bytes += Placed(u.bytes.size());
    return bytes;
}

// Needs no alignment allowance, as the entries lie inside a list reserved whole.
uint64_t MinidumpThreadBytes() { return sizeof(MinidumpThread); }

uint64_t MinidumpContextBytes() { return Placed(sizeof(CpuContext), 16); }

uint64_t MinidumpRangeBytes(uint64_t bytes) {
    // Zero for an empty range matches the writer, which skips it. A range of 8192 bytes counts as
    // 8207 plus its list entry.
    return bytes == 0 ? 0 : sizeof(MinidumpMemoryDescriptor) + Placed(bytes, 16);
}

uint64_t MinidumpModuleBytes(const MinidumpSnapshot::Module& m) {
    return sizeof(MinidumpModule) + StringBytes(m.path) + (m.buildId.empty() ? 0 : Placed(4 + m.buildId.size()));
}

uint64_t MinidumpSizeBound(const MinidumpSnapshot& s) {
    uint64_t bytes = MinidumpFixedBytes(s);
    for (const MinidumpSnapshot::Thread& t : s.threads) {
        // A thread without registers adds its entry alone, since the shared empty record is
        // already in the fixed part.
        bytes += MinidumpThreadBytes() + (t.hasContext ? MinidumpContextBytes() : 0);
        bytes += MinidumpRangeBytes(t.stack.size());
    }
    for (const MinidumpSnapshot::Module& m : s.modules) bytes += MinidumpModuleBytes(m);
    for (const MinidumpSnapshot::Memory& m : s.memory) bytes += MinidumpRangeBytes(m.bytes.size());
    return bytes;
}

bool WriteMinidump(const MinidumpSnapshot& s, MinidumpSink* sink) {
    DumpLayout layout(sink);
    const uint32_t streamCount = StreamCount(s);

    MinidumpHeader header;
    memset(&header, 0, sizeof(header));
    header.version = kMinidumpVersion;
    header.numberOfStreams = streamCount;
    header.timeDateStamp = s.timeDateStamp;
    header.flags = s.dumpType;
    const uint32_t headerRva = layout.Reserve(sizeof(header));
    // Reserved before any stream so that it directly follows the header, and its position can go
    // into the header written next.
    header.streamDirectoryRva = layout.Reserve(streamCount * sizeof(MinidumpDirectory));
    // Signature still zero: the file is not a minidump until everything else is in place.
    layout.WriteAt(headerRva, &header, sizeof(header));

    uint32_t written = 0;
    auto direct = [&](const MinidumpDirectory& entry) {
        // Entries fill the directory in call order, `written` being the next free slot.
        layout.WriteAt(uint64_t{header.streamDirectoryRva} + written++ * sizeof(MinidumpDirectory), &entry,
                       sizeof(entry));
    };
    MinidumpDirectory threadList{}, memoryList{};
    direct(WriteSystemInfoStream(s, &layout));
    // Both lists are produced in one call, but their directory entries are kept back so that the
    // module list can stand between them.
    WriteThreadAndMemoryLists(s, &layout, &threadList, &memoryList);
    direct(threadList);
    direct(WriteModuleListStream(s, &layout));
    direct(memoryList);
    if (s.hasException) direct(WriteExceptionStream(s, &layout));
    direct(WriteMiscInfoStream(s, &layout));
    for (const MinidumpSnapshot::UserStream& u : s.userStreams) {
        direct({u.type, layout.Append(u.bytes.data(), u.bytes.size())});
    }
    // One test covers every reservation and write above, because the failure flag is not cleared.
    // On failure the signature stays zero.
    if (layout.failed()) return false;
    const uint32_t signature = kMinidumpSignature;
    // The signature is the header's first field, so these four bytes at the header's position
    // complete it without rewriting the rest.
    return layout.WriteAt(headerRva, &signature, sizeof(signature));
}
