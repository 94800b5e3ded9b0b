// Stands in for DbgHelp's MiniDumpWriteDump and VirtualQueryEx: our own writer of the standard
// minidump format for the running process (system info, thread list, module list with build
// ids, memory list, exception, misc info with the process id, user streams).
//
// A dump is made in two steps: CaptureMinidumpSnapshot reads everything it needs from the
// process (/proc/self, the thread's own memory) into a MinidumpSnapshot; WriteMinidump then
// writes that snapshot and reads nothing else. It runs on a thread of its own while the
// faulting thread waits, and may run while that thread holds any lock of the C library (the
// heap's, stdio's): neither step allocates from the heap, uses stdio or directory streams, or
// takes a lock another thread may hold. Their memory is a DumpArena set aside beforehand
// (PrepareMinidumpWriter).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/crashpath/cpucontext.h"
#include "platform/crashpath/faultfilter.h"
#include "platform/crashpath/minidumpformat.h"

// What MiniDumpWriteDump is told about the fault (MINIDUMP_EXCEPTION_INFORMATION).
struct MinidumpExceptionInformation {
    uint32_t threadId;              // the faulting thread
    const FaultRecord* exceptionRecord;
    const CpuContext* contextRecord;  // the faulting thread's registers
};

struct MinidumpUserStream {
    uint32_t type;
    uint32_t bufferSize;
    const void* buffer;
};

struct MinidumpUserStreamInformation {
    uint32_t userStreamCount;
    const MinidumpUserStream* userStreamArray;
};

// Callback types, as DbgHelp numbers them.
enum : uint32_t {
    kModuleCallback = 0,
    kThreadCallback = 1,
    kThreadExCallback = 2,
    kIncludeThreadCallback = 3,
    kIncludeModuleCallback = 4,
    kMemoryCallback = 5,
    kCancelCallback = 6,
};

struct MinidumpCallbackInput {
    uint32_t processId;
    uint32_t callbackType;
    uint32_t threadId;    // kIncludeThreadCallback
    uint64_t moduleBase;  // kIncludeModuleCallback
};

struct MinidumpCallbackOutput {
    uint64_t memoryBase;  // kMemoryCallback: one more range to save
    uint32_t memorySize;
    bool cancel;  // kCancelCallback
    bool checkCancel;
};

// Asked once per thread (kIncludeThreadCallback) and module (kIncludeModuleCallback): false
// leaves it out; then kMemoryCallback until it answers false, each true answer adding the
// range in the output.
using MinidumpCallbackRoutine = bool (*)(void* param, const MinidumpCallbackInput* input,
                                         MinidumpCallbackOutput* output);

struct MinidumpCallbackInformation {
    MinidumpCallbackRoutine callbackRoutine;
    void* callbackParam;
};

constexpr uint32_t kMiniDumpNormal = 0;

// Sets aside the memory MiniDumpWriteDump works in and reads the system facts a dump holds,
// which do not change while the process runs. Not signal-safe: call it before any fault (the
// crash handler does when it is made); MiniDumpWriteDump does it itself when nobody has.
// False when the memory cannot be mapped.
bool PrepareMinidumpWriter();

// A dump file is smaller than this: the crash report's upload sends no file of 20 MiB or more.
constexpr uint64_t kMinidumpSizeLimit = 20 * 1024 * 1024;

// Writes a minidump of the running process (processId must be ours) to the open descriptor
// `file`, below kMinidumpSizeLimit. exception, userStreams and callback may be null. The
// calling thread appears with its own registers; the faulting thread with `exception`'s
// context and stack; every other thread is asked for its registers with the real-time signal
// SIGRTMIN+6 (a handler for it is installed on first use) and held still while its stack is
// read; one that blocks the signal or does not answer within a quarter second is listed by id
// only. How the size is shared out: see CaptureMinidumpSnapshot. Returns true when the
// whole file was written; the file's signature is written last, so a file left by a failed
// write never reads as a minidump. One dump at a time: a call while another is being written
// fails. Async-signal-safe in what it calls (see CaptureMinidumpSnapshot), for a thread of its
// own while the faulting thread waits.
bool MiniDumpWriteDump(int processId, int file, uint32_t dumpType, const MinidumpExceptionInformation* exception,
                       const MinidumpUserStreamInformation* userStreams, const MinidumpCallbackInformation* callback);
using MiniDumpWriteDumpFn = decltype(&MiniDumpWriteDump);

// The mapped region of our own address space that holds `address` (VirtualQueryEx): its base,
// size and whether it is mapped at all (MEM_COMMIT). False when /proc/self/maps cannot be read
// or no region holds the address. Async-signal-safe: reads the map with plain reads into a
// buffer on the stack.
bool QueryMemoryRegion(uint64_t address, uint64_t* base, uint64_t* size);

// Memory a dump is made in, set aside before any fault: after a fault the writer takes nothing
// from the heap (whose lock the faulting thread may hold) and hands its memory back all at
// once. A bump allocator over one anonymous mapping whose pages the system supplies only when
// they are first touched.
class DumpArena {
public:
    DumpArena() = default;
    ~DumpArena();
    DumpArena(const DumpArena&) = delete;
    DumpArena& operator=(const DumpArena&) = delete;

    // Sets aside `capacity` bytes of address space, once (a reserved arena stays as it is).
    // False when the mapping cannot be made. Not signal-safe: call it before any fault.
    bool Reserve(size_t capacity);
    bool reserved() const { return m_base != nullptr; }

    // `size` bytes aligned to 16, or null when the arena has not that much left.
    // Async-signal-safe.
    void* Allocate(size_t size);
    template <typename T>
    T* AllocateArray(size_t count) {
        return count > (SIZE_MAX / sizeof(T)) ? nullptr : static_cast<T*>(Allocate(count * sizeof(T)));
    }
    // Keeps only the first `size` bytes of `p`, when it is the newest allocation (nothing
    // happens otherwise). Async-signal-safe.
    void Shrink(void* p, size_t size);
    // Everything the arena has handed out becomes free again. Async-signal-safe.
    void Reset() { m_used = m_newest = 0; }
    size_t available() const;

private:
    char* m_base = nullptr;
    size_t m_capacity = 0;
    size_t m_used = 0;
    size_t m_newest = 0;  // where the newest allocation starts
};

// A list of fixed capacity over memory it does not own (a DumpArena's, or a caller's array).
// Async-signal-safe.
template <typename T>
class DumpList {
public:
    DumpList() = default;
    // Over `count` elements the caller owns; the list is full.
    DumpList(T* items, size_t count) : m_items(items), m_count(count), m_capacity(count) {}

    // Room for `capacity` elements from `arena`; false (and an empty list of no capacity) when
    // the arena has not that much left.
    bool Allocate(DumpArena* arena, size_t capacity) {
        m_items = arena->AllocateArray<T>(capacity);
        m_count = 0;
        m_capacity = m_items != nullptr ? capacity : 0;
        return m_items != nullptr;
    }
    // A new element at the end, value-initialised; null when the list is full.
    T* Add() {
        if (m_count == m_capacity) return nullptr;
        m_items[m_count] = T();
        return &m_items[m_count++];
    }
    void clear() { m_count = 0; }
    size_t size() const { return m_count; }
    bool empty() const { return m_count == 0; }
    T& operator[](size_t i) const { return m_items[i]; }
    T* begin() const { return m_items; }
    T* end() const { return m_items + m_count; }

private:
    T* m_items = nullptr;
    size_t m_count = 0;
    size_t m_capacity = 0;
};

// Everything a dump holds, read beforehand. Texts and bytes are views of memory that must
// outlive the snapshot: the arena it was captured in, the caller's buffers for user streams.
struct MinidumpSnapshot {
    struct Thread {
        uint32_t threadId = 0;
        bool hasContext = false;
        CpuContext context{};
        uint64_t stackStart = 0;  // the saved stack bytes begin here
        std::string_view stack;
    };
    struct Module {
        uint64_t base = 0;
        uint32_t size = 0;
        std::string_view path;
        std::string_view buildId;  // raw bytes of the ELF build id, empty when it has none
    };
    struct Memory {
        uint64_t base = 0;
        std::string_view bytes;
    };
    struct UserStream {
        uint32_t type = 0;
        std::string_view bytes;
    };

    uint32_t processId = 0;
    uint32_t timeDateStamp = 0;  // seconds since 1970
    uint32_t dumpType = kMiniDumpNormal;

    // System facts.
    uint16_t processorLevel = 0;
    uint16_t processorRevision = 0;
    uint8_t numberOfProcessors = 0;
    uint32_t majorVersion = 0, minorVersion = 0, buildNumber = 0;
    std::string_view csdVersion;  // the kernel's full version text
    uint32_t vendorId[3] = {0, 0, 0};
    uint32_t versionInformation = 0;
    uint32_t featureInformation = 0;
    uint32_t amdExtendedCpuFeatures = 0;

    DumpList<Thread> threads;
    DumpList<Module> modules;
    DumpList<Memory> memory;  // saved besides the stacks

    bool hasException = false;
    uint32_t exceptionThreadId = 0;
    FaultRecord exception{};
    CpuContext exceptionContext{};

    DumpList<UserStream> userStreams;
};

// Fills `snapshot` from the running process, as MiniDumpWriteDump describes, taking every byte
// it keeps from `arena` (reserved; what it already holds stays), so that WriteMinidump makes a
// file below `sizeLimit` of it (unless the user streams alone pass it). Every thread is listed
// by id. What the fault needs comes first: the faulting thread's registers and stack (at most
// 512 KiB), the modules, the memory the callback asks for. The other threads then share what
// is left: registers for each, and an equal share of the rest for each stack (at most 512 KiB,
// what one does not use going to those after it), keeping the bytes nearest the stack pointer;
// a thread whose registers no longer fit is listed by id only. False when the process's maps
// cannot be read. Takes no lock another thread may hold and nothing from the heap, opens no
// stdio stream or directory stream: it may run while the faulting thread holds the C
// library's locks. Async-signal-safe in what it calls, but meant for a thread of its own: it
// asks every other thread for its registers with a signal and waits for the answers.
bool CaptureMinidumpSnapshot(uint32_t dumpType, const MinidumpExceptionInformation* exception,
                             const MinidumpUserStreamInformation* userStreams,
                             const MinidumpCallbackInformation* callback, uint64_t sizeLimit, DumpArena* arena,
                             MinidumpSnapshot* snapshot);

// Where a dump is written: positioned writes, so the header can be completed last.
class MinidumpSink {
public:
    virtual bool WriteAt(uint64_t offset, const void* data, size_t size) = 0;

protected:
    // Never deleted through this class: a sink lives on its writer's stack, and a virtual
    // destructor would bring operator delete into the crash path.
    ~MinidumpSink() = default;
};

// A sink over an open file descriptor (not owned). Async-signal-safe. A sink into memory, for
// tests, is in tests/support/stringminidumpsink.h.
class FileMinidumpSink final : public MinidumpSink {
public:
    explicit FileMinidumpSink(int fd) : m_fd(fd) {}
    bool WriteAt(uint64_t offset, const void* data, size_t size) override;

private:
    int m_fd;
};

// The exception stream's record for `fault`. Readers of a dump of this platform (kPlatformIdLinux)
// take the exception code for a signal number, and one that is not a signal keeps them from
// reading the dump at all. So a fault whose code is above every signal number (a runtime
// report's Windows exception code, such as 0xC000000D for an invalid parameter or 0xC0000025
// for a pure call) is written with code kReportSignal (SIGABRT, the signal such a report ends
// a process with), and its own code is kept as one more exception parameter after the ones it
// has: parameter 3 for the runtime reports, whose first three are the expression's address,
// the file's address and the line. A signal's record is written as it is.
constexpr uint32_t kHighestSignalNumber = 64;
constexpr uint32_t kReportSignal = 6;
constexpr uint32_t kMaxExceptionParameters = 15;
// Async-signal-safe.
MinidumpException DumpedException(const FaultRecord& fault);

// Writes `snapshot` as a minidump: header, stream directory, then the streams (the exception
// as DumpedException gives it). The header's signature is written last. False on the first
// failed write. Allocates nothing: async-signal-safe with a sink that is.
bool WriteMinidump(const MinidumpSnapshot& snapshot, MinidumpSink* sink);

// The most each part of a snapshot adds to the file WriteMinidump makes of it, alignment
// included, so that a capture can keep a dump below a size. Async-signal-safe.
// Header, stream directory, system info, the lists' counts, exception, misc info and user
// streams, and the one empty register record every thread without registers points at.
uint64_t MinidumpFixedBytes(const MinidumpSnapshot& snapshot);
// A thread's entry in the thread list; its registers; a saved range of `bytes` (a stack or
// extra memory: its memory-list entry and bytes; 0 for none).
uint64_t MinidumpThreadBytes();
uint64_t MinidumpContextBytes();
uint64_t MinidumpRangeBytes(uint64_t bytes);
// A module's entry, name and build id.
uint64_t MinidumpModuleBytes(const MinidumpSnapshot::Module& module);
// The whole file, from the above.
uint64_t MinidumpSizeBound(const MinidumpSnapshot& snapshot);
