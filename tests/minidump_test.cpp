/*
 * Exercises both halves of a crash dump: writing a snapshot out as minidump bytes, and capturing
 * such a snapshot from the running process. The writer tests build one fixed snapshot, write it
 * into an in-memory sink and parse the bytes back, so they check what a reader of the dump would
 * see. The capture tests coordinate real threads through atomics, so that a thread's frames are
 * still in place while its stack is read. What a capture finds lives in an arena, which therefore
 * has to outlive the snapshot. The last tests cover the capture of registers and the lookup of
 * mapped memory.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/crashpath/cpucontext.h"
#include "platform/crashpath/crashsupport.h"
#include "platform/crashpath/minidump.h"
#include "platform/crashpath/minidumpformat.h"
#include "platform/crashsetup.h"
#include "platform/process.h"
#include "support/minidumpreader.h"
#include "support/stringminidumpsink.h"
#include "support/testutil.h"

namespace {

using testutil::MinidumpReader;

// A snapshot with every kind of record, so each stream writer has something to write. Its
// lists and bytes live in static storage, as a capture's live in its arena.
MinidumpSnapshot SampleSnapshot() {
    static const std::string kStack(256, 'S');
    static const std::string kBuildId("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13\x14", 20);
    // The explicit length is needed because of the zero bytes inside: without it the string would
    // end after its first byte.
    static const std::string kHandlerInfo("\x03\0\0\0\x09\0\0\0\x07\0\0\0", 12);
    static const std::string kAssertion(776, 'A');
    // Each call fills these same arrays again with the same values, so the snapshots of two calls
    // share their elements. A test that wants a variant replaces or clears a whole list in its own
    // snapshot and leaves the elements alone.
    static MinidumpSnapshot::Thread threads[2];
    static MinidumpSnapshot::Module modules[2];
    static MinidumpSnapshot::Memory memory[1];
    static MinidumpSnapshot::UserStream streams[2];

    MinidumpSnapshot s;
    s.processId = 4242;
    s.timeDateStamp = 1700000000;
    s.processorLevel = 6;
    s.processorRevision = 0x9a03;
    s.numberOfProcessors = 8;
    s.majorVersion = 6;
    s.minorVersion = 1;
    s.buildNumber = 55;
    s.csdVersion = "Linux 6.1.55";
    s.vendorId[0] = 0x756e6547;

    MinidumpSnapshot::Thread crashing;
    crashing.threadId = 7;
    crashing.hasContext = true;
    crashing.context.contextFlags = kContextAll;
    crashing.context.rip = 0x401010;
    crashing.context.rsp = 0x7ff000;
    // The 256 saved bytes run from 0x7fef80 to 0x7ff080, so the stack pointer 0x7ff000 lies inside
    // them, 0x80 above the start.
    crashing.stackStart = 0x7fef80;
    crashing.stack = kStack;
    // Everything but the id keeps its default, which gives the writer a thread without registers
    // or stack.
    MinidumpSnapshot::Thread idle;
    idle.threadId = 8;
    threads[0] = crashing;
    threads[1] = idle;
    s.threads = DumpList<MinidumpSnapshot::Thread>(threads, 2);

    MinidumpSnapshot::Module app;
    app.base = 0x400000;
    app.size = 0x3000;
    app.path = "/opt/app/b\xc3\xbcild/\xf0\x9f\x98\x80.so";  // "ü" and a character beyond the BMP
    app.buildId = kBuildId;
    MinidumpSnapshot::Module plain;
    plain.base = 0x7f0000000000;
    plain.size = 0x1000;
    plain.path = "/lib/plain.so";
    modules[0] = app;
    modules[1] = plain;
    s.modules = DumpList<MinidumpSnapshot::Module>(modules, 2);

    memory[0] = {0x401000 - 16, "code around the instruction"};
    s.memory = DumpList<MinidumpSnapshot::Memory>(memory, 1);

    s.hasException = true;
    s.exceptionThreadId = 7;
    s.exception.exceptionCode = 11;
    s.exception.exceptionFlags = 1;
    s.exception.exceptionAddress = 0x10;
    s.exception.numberParameters = 2;
    s.exception.exceptionInformation[0] = 0xaaaa;
    s.exception.exceptionInformation[1] = 0xbbbb;
    // The same registers as the crashing thread's, so the thread list and the exception stream
    // must both lead to rip 0x401010.
    s.exceptionContext = crashing.context;

    streams[0] = {0x47670001, kHandlerInfo};
    streams[1] = {0x47670002, kAssertion};
    s.userStreams = DumpList<MinidumpSnapshot::UserStream>(streams, 2);
    return s;
}

// Takes a snapshot through the writer and back through the reader. The checks are EXPECT because
// gtest's ASSERT macros return without a value and so cannot be used in a function that returns
// one. After a failed write the test goes on and reports further failures.
MinidumpReader Written(const MinidumpSnapshot& s) {
    StringMinidumpSink sink;
    EXPECT_TRUE(WriteMinidump(s, &sink));
    MinidumpReader reader;
    EXPECT_TRUE(reader.Parse(sink.bytes));
    return reader;
}

TEST(MinidumpWriter, HeaderDirectoryAndSystemInfo) {
    MinidumpReader dump = Written(SampleSnapshot());
    // Just the low 16 bits are compared: in the minidump format the high word is left to the
    // implementation.
    EXPECT_EQ(dump.header.version & 0xffff, kMinidumpVersion);
    EXPECT_EQ(dump.header.timeDateStamp, 1700000000u);
    EXPECT_EQ(dump.header.flags, 0u);
    // Compares the whole order, not mere presence: the built-in streams come first, then the user
    // streams in the order of the snapshot's list. A stream added to the writer has to be added
    // here too.
    EXPECT_EQ(dump.streamOrder, (std::vector<uint32_t>{kSystemInfoStream, kThreadListStream, kModuleListStream,
                                                        kMemoryListStream, kExceptionStream, kMiscInfoStream,
                                                        0x47670001, 0x47670002}));

    auto info = dump.At<MinidumpSystemInfo>(dump.StreamRva(kSystemInfoStream));
    EXPECT_EQ(info.processorArchitecture, kProcessorArchitectureAmd64);
    EXPECT_EQ(info.platformId, kPlatformIdLinux);
    EXPECT_EQ(info.numberOfProcessors, 8);
    EXPECT_EQ(info.processorLevel, 6);
    EXPECT_EQ(info.processorRevision, 0x9a03);
    EXPECT_EQ(info.majorVersion, 6u);
    EXPECT_EQ(info.buildNumber, 55u);
    EXPECT_EQ(info.vendorId[0], 0x756e6547u);
    // The structure holds the offset of the version string, not its text, so the string is fetched
    // from elsewhere in the file.
    EXPECT_EQ(dump.String(info.csdVersionRva), u"Linux 6.1.55");

    auto misc = dump.At<MinidumpMiscInfo>(dump.StreamRva(kMiscInfoStream));
    EXPECT_EQ(misc.sizeOfInfo, sizeof(MinidumpMiscInfo));
    // The flags tell a reader which fields of the structure are valid; here that is the process id
    // and nothing else.
    EXPECT_EQ(misc.flags1, kMiscInfoProcessId);
    EXPECT_EQ(misc.processId, 4242u);
}

TEST(MinidumpWriter, ThreadsStacksAndMemoryList) {
    MinidumpReader dump = Written(SampleSnapshot());
    std::vector<MinidumpThread> threads = dump.Threads();
    ASSERT_EQ(threads.size(), 2u);

    EXPECT_EQ(threads[0].threadId, 7u);
    ASSERT_EQ(threads[0].threadContext.dataSize, sizeof(CpuContext));
    auto context = dump.At<CpuContext>(threads[0].threadContext.rva);
    EXPECT_EQ(context.rip, 0x401010u);
    EXPECT_EQ(context.contextFlags, kContextAll);
    EXPECT_EQ(threads[0].stack.startOfMemoryRange, 0x7fef80u);
    EXPECT_EQ(dump.Data(threads[0].stack.memory), std::string(256, 'S'));

    // A thread known only by its id: an empty context and no stack.
    EXPECT_EQ(threads[1].threadId, 8u);
    // Even this thread's context location leads to a full register record. Zero contextFlags is
    // what tells a reader that the record holds no registers.
    EXPECT_EQ(dump.At<CpuContext>(threads[1].threadContext.rva).contextFlags, 0u);
    EXPECT_EQ(threads[1].stack.memory.dataSize, 0u);

    // The memory list holds the stack (the same bytes the thread points at) and the extra range.
    std::vector<MinidumpMemoryDescriptor> memory = dump.Memory();
    ASSERT_EQ(memory.size(), 2u);
    EXPECT_EQ(memory[0].memory.rva, threads[0].stack.memory.rva);
    // Looks the bytes up by their address in the dumped process, not by file offset. 27 is the
    // full length of the text.
    EXPECT_EQ(dump.ReadMemory(0x401000 - 16, 27), "code around the instruction");
    // Offset 250 plus 6 bytes is 256, the very end of the saved stack, so a range cut short by a
    // single byte would show here.
    EXPECT_EQ(dump.ReadMemory(0x7fef80 + 250, 6), "SSSSSS");
}

TEST(MinidumpWriter, ModulesCarryNamesAndBuildIds) {
    MinidumpReader dump = Written(SampleSnapshot());
    std::vector<MinidumpModule> modules = dump.Modules();
    ASSERT_EQ(modules.size(), 2u);
    EXPECT_EQ(modules[0].baseOfImage, 0x400000u);
    EXPECT_EQ(modules[0].sizeOfImage, 0x3000u);
    // The UTF-8 path comes back as UTF-16. The last character before ".so" takes four bytes in the
    // snapshot and a surrogate pair, two code units, in the dump.
    EXPECT_EQ(dump.String(modules[0].moduleNameRva), u"/opt/app/b\u00fcild/\U0001F600.so");
    std::string cv = dump.Data(modules[0].cvRecord);
    // Four bytes of signature and then the 20 bytes of the build id, with no terminator or padding
    // counted in.
    ASSERT_EQ(cv.size(), 24u);
    uint32_t signature;
    // Copied out, as bytes inside a string are not promised the alignment a uint32_t needs.
    memcpy(&signature, cv.data(), 4);
    EXPECT_EQ(signature, kCodeViewElfSignature);
    EXPECT_EQ(cv.substr(4), SampleSnapshot().modules[0].buildId);

    EXPECT_EQ(dump.String(modules[1].moduleNameRva), u"/lib/plain.so");
    EXPECT_EQ(modules[1].cvRecord.dataSize, 0u);  // no build id, no record
}

TEST(MinidumpWriter, ExceptionAndUserStreams) {
    MinidumpReader dump = Written(SampleSnapshot());
    auto ex = dump.At<MinidumpExceptionStream>(dump.StreamRva(kExceptionStream));
    EXPECT_EQ(ex.threadId, 7u);
    EXPECT_EQ(ex.exceptionRecord.exceptionCode, 11u);
    EXPECT_EQ(ex.exceptionRecord.exceptionFlags, 1u);
    EXPECT_EQ(ex.exceptionRecord.exceptionAddress, 0x10u);
    EXPECT_EQ(ex.exceptionRecord.numberParameters, 2u);
    EXPECT_EQ(ex.exceptionRecord.exceptionInformation[1], 0xbbbbu);
    // The exception stream has a context location of its own, separate from the one in the
    // thread's list entry.
    EXPECT_EQ(dump.At<CpuContext>(ex.threadContext.rva).rip, 0x401010u);

    EXPECT_EQ(dump.Stream(0x47670001), std::string("\x03\0\0\0\x09\0\0\0\x07\0\0\0", 12));
    EXPECT_EQ(dump.Stream(0x47670002), std::string(776, 'A'));

    // Of the sample's eight streams the exception and the two user streams go, which leaves five.
    // A missing exception means no directory entry at all, not an empty stream.
    MinidumpSnapshot noException = SampleSnapshot();
    noException.hasException = false;
    noException.userStreams.clear();
    MinidumpReader plain = Written(noException);
    EXPECT_EQ(plain.header.numberOfStreams, 5u);
    EXPECT_FALSE(plain.Has(kExceptionStream));
}

// Readers of a Linux dump take the exception code for a signal: a runtime report's Windows code
// is written as SIGABRT and kept as one more parameter; a signal's record is written as it is.
TEST(MinidumpWriter, ExceptionCodeIsAlwaysASignal) {
    struct Case {
        uint32_t code;
        uint32_t parameters;
        uint32_t writtenCode;
        uint32_t writtenParameters;
        uint64_t lastParameter;  // the last one written
    } cases[] = {
        {11, 0, 11, 0, 0},
        {6, 2, 6, 2, 0x1002},
        {64, 1, 64, 1, 0x1001},
        {0xC000000D, 3, 6, 4, 0xC000000D},
        {0xC0000025, 3, 6, 4, 0xC0000025},
        {0xC0000005, 15, 6, 15, 0xC0000005},  // full: the code takes the last place
    };
    // Two rows traced: code 6 with two parameters stays as it is and ends in 0x1002. Code
    // 0xC000000D with three becomes 6 with four: 0x1001 to 0x1003 stay in front and the old code
    // follows them. With all 15 places in use the count stays 15, and the code replaces 0x100f in
    // the last one.
    for (const Case& c : cases) {
        FaultRecord fault{};
        fault.exceptionCode = c.code;
        fault.exceptionFlags = 7;
        fault.exceptionAddress = 0x4000;
        fault.numberParameters = c.parameters;
        // Fills all fifteen places, also those beyond numberParameters, so that the final check
        // can tell unused places written as zero from leftovers copied along.
        for (uint32_t i = 0; i < 15; ++i) fault.exceptionInformation[i] = 0x1001 + i;
        const MinidumpException written = DumpedException(fault);
        EXPECT_EQ(written.exceptionCode, c.writtenCode) << std::hex << c.code;
        EXPECT_EQ(written.exceptionFlags, 7u);
        EXPECT_EQ(written.exceptionAddress, 0x4000u);
        ASSERT_EQ(written.numberParameters, c.writtenParameters) << std::hex << c.code;
        // With no parameters written there is no last one, and the index would wrap below zero.
        if (c.writtenParameters > 0) {
            EXPECT_EQ(written.exceptionInformation[c.writtenParameters - 1], c.lastParameter);
        }
        // Adding on the left keeps the unsigned arithmetic from wrapping: with zero parameters,
        // writtenParameters - 1 would be 4294967295 and the loop would run off the array.
        for (uint32_t i = 0; i + 1 < c.writtenParameters; ++i) EXPECT_EQ(written.exceptionInformation[i], 0x1001u + i);
        for (uint32_t i = c.writtenParameters; i < 15; ++i) EXPECT_EQ(written.exceptionInformation[i], 0u);
    }
}

// A dump's size is known before it is written: the writer never passes the bound a capture
// keeps below a limit. Threads known by id only share one empty register record, so that
// thousands of them still fit the upload's limit.
TEST(MinidumpWriter, SizeStaysWithinItsBound) {
    // Static storage, since 16384 elements with a register context in each could exhaust the
    // stack.
    static MinidumpSnapshot::Thread many[16384];
    // The ids run from 1000 to 17383, clear of the sample's 7 and 8, so the exception names a
    // thread that is not in this list.
    for (size_t i = 0; i < 16384; ++i) many[i].threadId = static_cast<uint32_t>(1000 + i);
    MinidumpSnapshot idsOnly = SampleSnapshot();
    idsOnly.threads = DumpList<MinidumpSnapshot::Thread>(many, 16384);
    // A default snapshot, with none of the sample's records, checks that the bound also covers the
    // fixed parts of a dump.
    MinidumpSnapshot empty;
    for (const MinidumpSnapshot* s : {&empty, &idsOnly}) {
        StringMinidumpSink sink;
        ASSERT_TRUE(WriteMinidump(*s, &sink));
        EXPECT_LE(sink.bytes.size(), MinidumpSizeBound(*s));
    }
    StringMinidumpSink sink;
    ASSERT_TRUE(WriteMinidump(SampleSnapshot(), &sink));
    EXPECT_LE(sink.bytes.size(), MinidumpSizeBound(SampleSnapshot()));
    // The bound may exceed the real size by 200 bytes at most. One that is far too high would pass
    // the check above and yet make a capture leave out data that fits.
    EXPECT_GE(sink.bytes.size() + 200, MinidumpSizeBound(SampleSnapshot())) << "a bound close to the size";

    StringMinidumpSink idsSink;
    ASSERT_TRUE(WriteMinidump(idsOnly, &idsSink));
    // Allows 64 bytes per thread beyond its list entry, 1 MiB for all 16384. A register record for
    // each would break this at once, as the FXSAVE image alone takes 512 bytes.
    EXPECT_LT(idsSink.bytes.size(), 16384 * (sizeof(MinidumpThread) + 64));
    MinidumpReader dump;
    ASSERT_TRUE(dump.Parse(idsSink.bytes));
    const std::vector<MinidumpThread> threads = dump.Threads();
    ASSERT_EQ(threads.size(), 16384u);
    // The last thread stands for the rest: its location must still lead to a complete, empty
    // record although the record is shared.
    EXPECT_EQ(dump.At<CpuContext>(threads.back().threadContext.rva).contextFlags, 0u);
    EXPECT_EQ(threads.back().threadContext.dataSize, sizeof(CpuContext));
}

// Fails every write from the n-th on, as a full disk would.
class FailingSink : public MinidumpSink {
public:
    explicit FailingSink(int failFrom) : m_failFrom(failFrom) {}
    bool WriteAt(uint64_t offset, const void* data, size_t size) override {
        // Refused calls are counted as well, because the increment comes before the return. With
        // failFrom 0 the very first write fails. A refused write never reaches the inner sink, so
        // bytes() shows what a reader would find on the disk afterwards.
        if (writes++ >= m_failFrom) return false;
        return m_inner.WriteAt(offset, data, size);
    }
    int writes = 0;
    const std::string& bytes() const { return m_inner.bytes; }

private:
    int m_failFrom;
    StringMinidumpSink m_inner;
};

TEST(MinidumpWriter, HalfWrittenFileNeverCarriesTheSignature) {
    // A limit no dump reaches, so this run succeeds and just counts the writes. The loop below
    // then fails at each of them in turn.
    FailingSink counter(1 << 30);
    ASSERT_TRUE(WriteMinidump(SampleSnapshot(), &counter));
    // Keeps the loop below from passing because there was hardly anything to fail.
    ASSERT_GT(counter.writes, 10);
    ASSERT_EQ(counter.bytes().substr(0, 4), "MDMP");
    // The last round lets through every write but the final one and still must not show the
    // signature. The writer therefore has to put the signature down last, when the rest of the
    // dump is in place.
    for (int failFrom = 0; failFrom < counter.writes; ++failFrom) {
        FailingSink sink(failFrom);
        EXPECT_FALSE(WriteMinidump(SampleSnapshot(), &sink)) << failFrom;
        // When the first write fails the sink stays empty; substr from position 0 is valid there
        // and gives an empty string.
        EXPECT_NE(sink.bytes().substr(0, 4), "MDMP") << "failing from write " << failFrom;
    }
}

// ---- Reading the running process ----

alignas(16) const char kMarker[64] = "bytes the memory callback asks for, read from our own image";

// What the callback remembers between calls: which thread to turn down, and how often it has been
// asked for memory, which picks the next answer.
struct CallbackScript {
    uint32_t excludedThread = 0;
    int memoryCalls = 0;
};

// For a thread or a module the result says whether to include it. For memory it says whether the
// output holds another range, so false ends the questions.
bool ScriptedCallback(void* param, const MinidumpCallbackInput* input, MinidumpCallbackOutput* output) {
    auto* script = static_cast<CallbackScript*>(param);
    switch (input->callbackType) {
        case kIncludeThreadCallback:
            return input->threadId != script->excludedThread;
        case kIncludeModuleCallback:
            return true;
        case kMemoryCallback:
            // One range we own, one that is not mapped, then done.
            if (script->memoryCalls == 0) {
                output->memoryBase = reinterpret_cast<uintptr_t>(kMarker);
                output->memorySize = sizeof(kMarker);
            } else if (script->memoryCalls == 1) {
                output->memoryBase = 0x1000;
                output->memorySize = 64;
            }
            // Calls 0 and 1 return true with a range, call 2 returns false. The counter goes up
            // each time and ends at 3, the value the test checks.
            return script->memoryCalls++ < 2;
        default:
            return false;
    }
}

// The locals of these two stay on the real stack in every build (the address sanitizer may
// move other frames' locals to the heap), so the saved stack must hold their markers.
__attribute__((noinline, no_sanitize("address"))) void IdleWithMarker(std::atomic<int>* id,
                                                                      const std::atomic<bool>* release) {
    // Volatile, and read once more after the wait, so that the compiler keeps the array on the
    // stack throughout. It is filled before the id is published: once the test sees a nonzero id,
    // the marker is in place.
    volatile char marker[16] = "idle-frame";
    *id = CurrentThreadId();
    while (!*release) std::this_thread::yield();
    (void)marker[0];
}

__attribute__((noinline, no_sanitize("address"))) bool SnapshotWithMarker(const MinidumpCallbackInformation* callback,
                                                                          CpuContext* context, DumpArena* arena,
                                                                          MinidumpSnapshot* s) {
    volatile char marker[16] = "on-this-stack";
    // Taken in this frame, not in the test, so that the stack pointer recorded lies below the
    // marker and the saved stack, which runs upwards from there, includes it.
    CaptureCpuContext(context);
    FaultRecord record{};
    record.exceptionCode = 11;
    // Holds pointers to the record and the context, so both have to live until the capture
    // returns.
    const MinidumpExceptionInformation exception{static_cast<uint32_t>(CurrentThreadId()), &record, context};
    const bool captured =
        CaptureMinidumpSnapshot(kMiniDumpNormal, &exception, nullptr, callback, kMinidumpSizeLimit, arena, s);
    (void)marker[0];
    return captured;
}

TEST(MinidumpSnapshotCapture, ReadsThreadsModulesAndRequestedMemory) {
    std::atomic<int> idleId{0};
    std::atomic<bool> release{false};
    std::thread idle(IdleWithMarker, &idleId, &release);
    // A thread that blocks every signal but its own faults cannot be asked for its registers.
    struct Blocked {
        std::atomic<int> id{0};
        std::atomic<bool>* release;
        std::atomic<bool> done{false};
    } blocked;
    blocked.release = &release;
    ASSERT_TRUE(StartRawThread(
        64 * 1024,
        [](void* raw) {
            auto* b = static_cast<Blocked*>(raw);
            b->id = CurrentThreadId();
            while (!*b->release) std::this_thread::yield();
            // The last touch of the test's locals. This thread is not joined like the others, so
            // the flag is what tells the test that the locals may go.
            b->done = true;
        },
        &blocked));
    std::atomic<int> excludedId{0};
    std::thread excluded([&] {
        excludedId = CurrentThreadId();
        while (!release) std::this_thread::yield();
    });
    // The release comes first, or the joins would wait for ever. Destroying a std::thread that was
    // not joined ends the process, so this runs before the captured snapshot is checked.
    auto stopThreads = [&] {
        release = true;
        idle.join();
        excluded.join();
        EXPECT_TRUE(testutil::WaitFor([&] { return blocked.done.load(); }));
    };
    // An id of zero means the thread has not run yet. The capture has to wait for all three, or a
    // missing thread would look like one that the capture overlooked.
    if (!testutil::WaitFor([&] { return idleId != 0 && excludedId != 0 && blocked.id != 0; })) {
        stopThreads();
        FAIL() << "the threads did not start";
    }

    CpuContext context{};
    CallbackScript script;
    // Read after the wait, when the id is known to be set; a zero here would exclude nobody.
    script.excludedThread = static_cast<uint32_t>(excludedId.load());
    const MinidumpCallbackInformation callback{ScriptedCallback, &script};

    DumpArena arena;
    ASSERT_TRUE(arena.Reserve(64 << 20));
    MinidumpSnapshot s;
    const bool captured = SnapshotWithMarker(&callback, &context, &arena, &s);
    stopThreads();
    ASSERT_TRUE(captured);

    EXPECT_EQ(s.processId, static_cast<uint32_t>(CurrentProcessId()));
    bool sawSelf = false, sawIdle = false, sawBlocked = false;
    for (const MinidumpSnapshot::Thread& t : s.threads) {
        EXPECT_NE(t.threadId, script.excludedThread);
        if (t.threadId == static_cast<uint32_t>(CurrentThreadId())) {
            sawSelf = true;
            ASSERT_TRUE(t.hasContext);
            // The registers must be those handed in with the exception. Had the capture read this
            // thread's registers afresh, the instruction pointer would be another one.
            EXPECT_EQ(t.context.rip, context.rip);
            // The saved stack starts below the stack pointer and holds the capturing frame's locals.
            EXPECT_LE(t.stackStart, context.rsp);
            EXPECT_NE(t.stack.find("on-this-stack"), std::string_view::npos);
        }
        if (t.threadId == static_cast<uint32_t>(idleId.load())) {
            // Asked with a signal: its registers and a stack holding its own frame.
            sawIdle = true;
            EXPECT_TRUE(t.hasContext);
            EXPECT_LE(t.stackStart, t.context.rsp);
            EXPECT_NE(t.stack.find("idle-frame"), std::string_view::npos);
            // Its segment registers as well: the same as this thread's, ss and cs never zero.
            EXPECT_EQ(t.context.segCs, context.segCs);
            EXPECT_EQ(t.context.segSs, context.segSs);
            EXPECT_EQ(t.context.segDs, context.segDs);
            EXPECT_EQ(t.context.segEs, context.segEs);
            EXPECT_NE(t.context.segSs, 0u);
        }
        if (t.threadId == static_cast<uint32_t>(blocked.id.load())) {
            // The thread is still listed by its id. Without registers there is no stack pointer to
            // save a stack from, so both are missing together.
            sawBlocked = true;
            EXPECT_FALSE(t.hasContext);
            EXPECT_TRUE(t.stack.empty());
        }
    }
    EXPECT_TRUE(sawSelf);
    EXPECT_TRUE(sawIdle);
    EXPECT_TRUE(sawBlocked);

    bool sawProgram = false;
    for (const MinidumpSnapshot::Module& m : s.modules) {
        if (m.path == CurrentProgramPath()) {
            sawProgram = true;
            EXPECT_EQ(m.buildId.size(), 20u);  // the linker's SHA-1 build id
            // The marker is constant data of the test program, so the module's range has to cover
            // its data and not just its code.
            EXPECT_GE(reinterpret_cast<uintptr_t>(kMarker), m.base);
            EXPECT_LT(reinterpret_cast<uintptr_t>(kMarker), m.base + m.size);
        }
    }
    EXPECT_TRUE(sawProgram);

    ASSERT_EQ(s.memory.size(), 1u);  // the unmapped range reads nothing and is left out
    EXPECT_EQ(s.memory[0].base, reinterpret_cast<uintptr_t>(kMarker));
    // The explicit length takes in the zero bytes behind the 59 characters of text, since the
    // range asked for was the whole array of 64.
    EXPECT_EQ(s.memory[0].bytes, std::string(kMarker, sizeof(kMarker)));
    // Two ranges and the final refusal. The count also shows that the unmapped range did not stop
    // the capture from asking again.
    EXPECT_EQ(script.memoryCalls, 3);
}

// A stack that is not where the memory map read at the start of the snapshot says (a thread
// started since, or, as here, the main thread's stack grown since) is looked up in the map
// read again, never taken from a neighbouring mapping or left out.
struct Deepening {
    // The flags are set in this order: go asks the main thread to grow its stack, deep reports
    // that it has, done says that the capture is over and the main thread may climb back.
    std::atomic<bool> go{false};
    std::atomic<bool> deep{false};
    std::atomic<bool> done{false};
};

// Each level holds a 4096-byte array and writes to it, so the stack really grows page by page.
// Starting from 256 there are 257 levels, a little over 1 MiB. The read after the recursive call
// keeps the compiler from turning the recursion into a loop that reuses one frame.
__attribute__((noinline, no_sanitize("address"))) void GoDeep(Deepening* d, int frames) {
    volatile char frame[4096];
    frame[0] = static_cast<char>(frames);
    if (frames > 0) {
        GoDeep(d, frames - 1);
    } else {
        // Reported at the deepest level only. The thread then spins there, so its stack pointer is
        // still at full depth when its registers are taken.
        d->deep = true;
        while (!d->done) std::this_thread::yield();
    }
    (void)frame[0];
}

struct GrowDuringCapture {
    uint32_t mainThread;
    Deepening* deepening;
};

// Before the main thread is asked for its registers, it grows its stack by a megabyte.
bool GrowMainStackFirst(void* param, const MinidumpCallbackInput* input, MinidumpCallbackOutput*) {
    auto* grow = static_cast<GrowDuringCapture*>(param);
    if (input->callbackType == kIncludeThreadCallback && input->threadId == grow->mainThread) {
        grow->deepening->go = true;
        while (!grow->deepening->deep) std::this_thread::yield();
    }
    // Yes to threads and modules, no to everything else, so no additional memory is requested.
    return input->callbackType == kIncludeThreadCallback || input->callbackType == kIncludeModuleCallback;
}

TEST(MinidumpSnapshotCapture, StackMovedSinceTheMapWasReadIsStillFound) {
    Deepening deepening;
    GrowDuringCapture grow{static_cast<uint32_t>(CurrentThreadId()), &deepening};
    DumpArena arena;
    ASSERT_TRUE(arena.Reserve(64 << 20));
    MinidumpSnapshot s;
    bool captured = false;
    // The capture runs on a second thread because the main thread has to be free to grow its stack
    // in the middle of it. No exception is passed, so the main thread is one of those asked for
    // their registers.
    std::thread snapshotter([&] {
        const MinidumpCallbackInformation callback{GrowMainStackFirst, &grow};
        captured =
            CaptureMinidumpSnapshot(kMiniDumpNormal, nullptr, nullptr, &callback, kMinidumpSizeLimit, &arena, &s);
        // Set whether or not the capture succeeded, as the main thread waits for it in either
        // case.
        deepening.done = true;
    });
    while (!deepening.go && !deepening.done) std::this_thread::yield();
    // A capture that ends before it asks about the main thread leaves go unset, and there is
    // nothing to grow for. Once go is set the descent is a must: the callback is waiting for deep.
    if (deepening.go) GoDeep(&deepening, 256);
    snapshotter.join();
    ASSERT_TRUE(captured);
    bool sawMain = false;
    for (const MinidumpSnapshot::Thread& t : s.threads) {
        if (t.threadId != grow.mainThread) continue;
        sawMain = true;
        ASSERT_TRUE(t.hasContext);
        ASSERT_FALSE(t.stack.empty()) << "no stack saved";
        // Together with the next check this puts the stack pointer inside the saved range. Bytes
        // from a neighbouring mapping would fail one of the two.
        EXPECT_LE(t.stackStart, t.context.rsp);
        EXPECT_GT(t.stackStart + t.stack.size(), t.context.rsp);
    }
    EXPECT_TRUE(sawMain);
}

// Whatever memory is set aside, a capture stays inside it: with too little it fails, or
// leaves out what did not fit, and what it captured still writes a whole dump.
TEST(MinidumpSnapshotCapture, StaysInsideTheMemorySetAside) {
    // Between the extremes the outcome depends on how many threads and modules the process has, so
    // either is accepted there. What must hold is that a snapshot reported as captured can be
    // written and parsed.
    enum Outcome { kFails, kEither, kCaptures };
    struct Case {
        size_t arena;  // 0: none reserved
        Outcome outcome;
    } cases[] = {{0, kFails}, {4096, kEither}, {256 * 1024, kEither}, {64u << 20, kCaptures}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arena);
        DumpArena arena;
        // For size 0 Reserve is not called at all, and the capture has to fail cleanly on an arena
        // without memory.
        if (c.arena > 0) {
            ASSERT_TRUE(arena.Reserve(c.arena));
        }
        MinidumpSnapshot s;
        CpuContext context{};
        CaptureCpuContext(&context);
        FaultRecord record{};
        record.exceptionCode = 11;
        const MinidumpExceptionInformation exception{static_cast<uint32_t>(CurrentThreadId()), &record, &context};
        const bool captured =
            CaptureMinidumpSnapshot(kMiniDumpNormal, &exception, nullptr, nullptr, kMinidumpSizeLimit, &arena, &s);
        if (c.outcome != kEither) {
            ASSERT_EQ(captured, c.outcome == kCaptures);
        }
        if (!captured) continue;
        StringMinidumpSink sink;
        ASSERT_TRUE(WriteMinidump(s, &sink));
        MinidumpReader dump;
        EXPECT_TRUE(dump.Parse(sink.bytes));
        // Only the ample arena promises that nothing was left out; a small one may succeed with
        // empty lists.
        if (c.outcome == kCaptures) {
            EXPECT_FALSE(s.threads.empty());
            EXPECT_FALSE(s.modules.empty());
        }
    }
}

// Threads that wait some frames deep, for the capture below.
struct DeepThreads {
    // Counts the threads that have reached their deepest level, so the test knows when all the
    // stacks are at full size.
    std::atomic<int> deep{0};
    std::atomic<bool> release{false};
};

__attribute__((noinline, no_sanitize("address"))) void WaitDeep(DeepThreads* d, int frames) {
    // Starting from 64 there are 65 levels of at least 1024 bytes each, which makes the stack a
    // little more than 64 KiB deep.
    volatile char frame[1024];
    frame[0] = static_cast<char>(frames);
    if (frames > 0) {
        WaitDeep(d, frames - 1);
    } else {
        ++d->deep;
        while (!d->release) std::this_thread::yield();
    }
    (void)frame[0];
}

// Goes down like WaitDeep and captures at the bottom, then hands the result back up through every
// level. The frames above are still in use during the capture, so they belong to the stack that
// has to be saved.
__attribute__((noinline, no_sanitize("address"))) bool CaptureDeep(int frames, uint64_t sizeLimit, CpuContext* context,
                                                                   DumpArena* arena, MinidumpSnapshot* s) {
    volatile char frame[1024];
    frame[0] = static_cast<char>(frames);
    bool captured;
    if (frames > 0) {
        captured = CaptureDeep(frames - 1, sizeLimit, context, arena, s);
    } else {
        // Taken at the deepest level, so the recorded stack pointer lies below all the arrays and
        // the whole descent counts as this thread's stack.
        CaptureCpuContext(context);
        FaultRecord record{};
        record.exceptionCode = 11;
        const MinidumpExceptionInformation exception{static_cast<uint32_t>(CurrentThreadId()), &record, context};
        captured = CaptureMinidumpSnapshot(kMiniDumpNormal, &exception, nullptr, nullptr, sizeLimit, arena, s);
    }
    (void)frame[0];
    return captured;
}

// Eight threads wait 64 KiB deep while this thread, as deep, is dumped below a limit that holds
// about half of all that: its own stack is saved whole, and the others share the rest, each
// keeping the bytes nearest its stack pointer.
TEST(MinidumpSnapshotCapture, FaultingThreadFirstTheOthersShareTheRest) {
    constexpr int kThreads = 8;
    constexpr int kFrames = 64;
    // Nine stacks of over 64 KiB come to more than 576 KiB. After the faulting thread's own 64 KiB
    // less than 256 KiB remain for the eight others, under 32 KiB each, so theirs have to be cut.
    constexpr uint64_t kLimit = 320 * 1024;
    DeepThreads d;
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) threads.emplace_back(WaitDeep, &d, kFrames);
    const bool started = testutil::WaitFor([&] { return d.deep == kThreads; });
    DumpArena arena;
    ASSERT_TRUE(arena.Reserve(64 << 20));
    MinidumpSnapshot s;
    CpuContext context{};
    // If the threads did not all start, the capture is skipped, but the release and the joins
    // below still run before the test fails.
    const bool captured = started && CaptureDeep(kFrames, kLimit, &context, &arena, &s);
    d.release = true;
    for (std::thread& t : threads) t.join();
    ASSERT_TRUE(started);
    ASSERT_TRUE(captured);

    StringMinidumpSink sink;
    ASSERT_TRUE(WriteMinidump(s, &sink));
    EXPECT_LT(sink.bytes.size(), kLimit);
    EXPECT_LE(sink.bytes.size(), MinidumpSizeBound(s));
    size_t others = 0;
    for (const MinidumpSnapshot::Thread& t : s.threads) {
        if (t.threadId == static_cast<uint32_t>(CurrentThreadId())) {
            EXPECT_LE(t.stackStart, context.rsp);
            // 64 times 1024 is 65536 bytes, the arrays alone; a stack cut to an equal share would
            // fall well short of it.
            EXPECT_GE(t.stack.size(), kFrames * 1024u) << "the faulting thread's stack is cut short";
            continue;
        }
        ++others;
        // Without registers there is no stack pointer to compare the saved range with.
        if (!t.hasContext) continue;
        EXPECT_LE(t.stackStart, t.context.rsp);
        // Even a shortened stack must contain the stack pointer, so the cut has to come off the
        // far end, the oldest frames.
        EXPECT_GT(t.stackStart + t.stack.size(), t.context.rsp) << t.threadId;
    }
    // At least, not exactly, eight: the process may have other threads than those started here.
    EXPECT_GE(others, static_cast<size_t>(kThreads));
}

TEST(MinidumpSnapshotCapture, MiniDumpWriteDumpOnlyForThisProcess) {
    // Each call has one thing wrong: first another process id with a valid descriptor, then the
    // right id with the invalid descriptor -1.
    EXPECT_FALSE(MiniDumpWriteDump(CurrentProcessId() + 1, 1, kMiniDumpNormal, nullptr, nullptr, nullptr));
    EXPECT_FALSE(MiniDumpWriteDump(CurrentProcessId(), -1, kMiniDumpNormal, nullptr, nullptr, nullptr));
}

// Not inlined, so that it has a frame of its own. The capture and the frame address then describe
// the same function, and the test can compare them.
__attribute__((noinline)) uint64_t FrameOfCaller(CpuContext* context) {
    CaptureCpuContext(context);
    return reinterpret_cast<uint64_t>(__builtin_frame_address(0));
}

TEST(CpuContextCapture, RecordsTheCallerAsItReturns) {
    CpuContext context{};
    const uint64_t frame = FrameOfCaller(&context);
    EXPECT_EQ(context.contextFlags, kContextAll);
    // The stack pointer after the return lies below the caller's frame and near it.
    EXPECT_LT(context.rsp, frame + 64);
    // Adding to rsp, where subtracting from the frame might wrap, keeps the unsigned comparison
    // sound. The two checks leave a window from 4096 bytes below the frame address to 64 above it.
    EXPECT_GT(context.rsp + 4096, frame);
    // The instruction pointer is code of ours, and the saved FXSAVE image carries MXCSR.
    uint64_t base = 0, size = 0;
    ASSERT_TRUE(QueryMemoryRegion(context.rip, &base, &size));
    EXPECT_LE(base, context.rip);
    EXPECT_GT(base + size, context.rip);
    uint32_t mxcsrInImage;
    // MXCSR sits at byte 24 of the FXSAVE layout. The context holds it there and in a field of its
    // own, and the two copies have to agree whichever one a debugger reads.
    memcpy(&mxcsrInImage, context.fltSave + 24, 4);
    EXPECT_EQ(mxcsrInImage, context.mxCsr);
}

TEST(CpuContextCapture, QueryMemoryRegionFindsOnlyMappedAddresses) {
    uint64_t base = 0, size = 0;
    const uint64_t marker = reinterpret_cast<uintptr_t>(kMarker);
    ASSERT_TRUE(QueryMemoryRegion(marker, &base, &size));
    EXPECT_LE(base, marker);
    EXPECT_GT(base + size, marker);
    // Mappings begin on a page boundary, so the base must be the start of the region and not the
    // address that was asked for.
    EXPECT_EQ(base % 4096, 0u);
    EXPECT_FALSE(QueryMemoryRegion(0, &base, &size));
}

}  // namespace
