// Stands in for DbgHelp's MiniDumpWriteDump and VirtualQueryEx: our own writer of the standard
// minidump format for the running process (system info, thread list, module list with build
// ids, memory list, exception, misc info with the process id, user streams).
//
// A dump is made in two steps: CaptureMinidumpSnapshot reads everything it needs from the
// process (/proc/self, the thread's own memory) into a MinidumpSnapshot; WriteMinidump then
// writes that snapshot and reads nothing else. None of it is signal-safe: it runs on a
// thread of its own while the faulting thread waits.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/cpucontext.h"
#include "platform/faultfilter.h"
#include "platform/minidumpformat.h"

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

// Writes a minidump of the running process (processId must be ours) to the open descriptor
// `file`. exception, userStreams and callback may be null. The calling thread appears with its
// own registers; the faulting thread with `exception`'s context and stack; every other thread
// is asked for its registers with the real-time signal SIGRTMIN+6 (a handler for it is
// installed on first use) and held still while its stack is read; one that blocks the signal
// or does not answer within a quarter second is listed by id only. Returns true when the whole file was written; the file's signature is
// written last, so a file left by a failed write never reads as a minidump. Not signal-safe.
bool MiniDumpWriteDump(int processId, int file, uint32_t dumpType, const MinidumpExceptionInformation* exception,
                       const MinidumpUserStreamInformation* userStreams, const MinidumpCallbackInformation* callback);
using MiniDumpWriteDumpFn = decltype(&MiniDumpWriteDump);

// The mapped region of our own address space that holds `address` (VirtualQueryEx): its base,
// size and whether it is mapped at all (MEM_COMMIT). False when /proc/self/maps cannot be read
// or no region holds the address. Not signal-safe.
bool QueryMemoryRegion(uint64_t address, uint64_t* base, uint64_t* size);

// Everything a dump holds, read beforehand.
struct MinidumpSnapshot {
    struct Thread {
        uint32_t threadId = 0;
        bool hasContext = false;
        CpuContext context{};
        uint64_t stackStart = 0;  // the saved stack bytes begin here
        std::string stack;
    };
    struct Module {
        uint64_t base = 0;
        uint32_t size = 0;
        std::string path;
        std::string buildId;  // raw bytes of the ELF build id, empty when it has none
    };
    struct Memory {
        uint64_t base = 0;
        std::string bytes;
    };
    struct UserStream {
        uint32_t type = 0;
        std::string bytes;
    };

    uint32_t processId = 0;
    uint32_t timeDateStamp = 0;  // seconds since 1970
    uint32_t dumpType = kMiniDumpNormal;

    // System facts.
    uint16_t processorLevel = 0;
    uint16_t processorRevision = 0;
    uint8_t numberOfProcessors = 0;
    uint32_t majorVersion = 0, minorVersion = 0, buildNumber = 0;
    std::string csdVersion;  // the kernel's full version text
    uint32_t vendorId[3] = {0, 0, 0};
    uint32_t versionInformation = 0;
    uint32_t featureInformation = 0;
    uint32_t amdExtendedCpuFeatures = 0;

    std::vector<Thread> threads;
    std::vector<Module> modules;
    std::vector<Memory> memory;  // saved besides the stacks

    bool hasException = false;
    uint32_t exceptionThreadId = 0;
    FaultRecord exception{};
    CpuContext exceptionContext{};

    std::vector<UserStream> userStreams;
};

// Fills `snapshot` from the running process, as MiniDumpWriteDump describes. False when the
// process's maps cannot be read. Not signal-safe.
bool CaptureMinidumpSnapshot(uint32_t dumpType, const MinidumpExceptionInformation* exception,
                             const MinidumpUserStreamInformation* userStreams,
                             const MinidumpCallbackInformation* callback, MinidumpSnapshot* snapshot);

// Where a dump is written: positioned writes, so the header can be completed last.
class MinidumpSink {
public:
    virtual ~MinidumpSink() = default;
    virtual bool WriteAt(uint64_t offset, const void* data, size_t size) = 0;
};

// A sink over an open file descriptor (not owned).
class FileMinidumpSink : public MinidumpSink {
public:
    explicit FileMinidumpSink(int fd) : m_fd(fd) {}
    bool WriteAt(uint64_t offset, const void* data, size_t size) override;

private:
    int m_fd;
};

// A sink into memory, for tests.
class StringMinidumpSink : public MinidumpSink {
public:
    bool WriteAt(uint64_t offset, const void* data, size_t size) override;
    std::string bytes;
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
MinidumpException DumpedException(const FaultRecord& fault);

// Writes `snapshot` as a minidump: header, stream directory, then the streams (the exception
// as DumpedException gives it). The header's signature is written last. False on the first
// failed write.
bool WriteMinidump(const MinidumpSnapshot& snapshot, MinidumpSink* sink);
