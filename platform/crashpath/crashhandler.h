// The agent's own crash handler: catches fatal signals, invalid-parameter reports and pure
// virtual calls anywhere in the process, writes a minidump of the process from a handler
// thread of its own and hands the outcome to a minidump callback. The whole class lives here,
// under the crash path's rule (scripts/crashpath-symbols.sh): its constructor prepares
// everything with system calls and fixed storage only, so nothing of it needs the heap, stdio
// or a lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/crashpath/cpucontext.h"
#include "platform/crashpath/crashsupport.h"
#include "platform/crashpath/crtreport.h"
#include "platform/crashpath/faultfilter.h"
#include "platform/crashpath/minidump.h"
#include "platform/crashsetup.h"

// The fault a handler serves. For a fatal signal the records are the signal handler's and live
// on the faulting thread's stack while it waits; for the two runtime reports they are made by
// the handler on the requesting thread's stack.
struct ExceptionPointers {
    int signalNumber;              // the fatal signal; 0 for an invalid-parameter or pure-call report
    FaultRecord* exceptionRecord;  // siginfo as an exception record
    CpuContext* contextRecord;     // the faulting thread's registers
    int threadId;                  // the faulting thread's kernel id
};

// An invalid-parameter or pure-call report; also the payload of minidump user stream
// 0x47670002, 776 bytes, little-endian.
struct AssertionRecord {
    char16_t expression[128];  // NUL-terminated, at most 127 characters
    char16_t function[128];
    char16_t file[128];
    uint32_t line;
    uint32_t type;  // 1 invalid parameter, 2 pure virtual call
};
static_assert(sizeof(AssertionRecord) == 776, "AssertionRecord is a 776-byte stream payload");

// Called on the crash handler's thread after every dump attempt; the dump is
// dumpFolder + dumpId + ".dmp", and while the callback runs it is also open for reading
// (CrashHandler::DumpBeingReported). Returns what the handler answers for the fault. It runs
// after a fault, while the faulting thread may hold any lock: it must be async-signal-safe.
using MinidumpCallbackFn = bool (*)(const wchar_t* dumpFolder, const wchar_t* dumpId, void* context,
                                    ExceptionPointers* exceptionPointers, AssertionRecord* assertion,
                                    bool succeeded);

// Extra memory saved in a dump besides the stacks.
struct MemoryRange {
    uint64_t base;
    uint32_t length;
};

// Payload of minidump user stream 0x47670001, 12 bytes, little-endian.
struct HandlerInfo {
    uint32_t validity;            // 3: both thread ids are valid
    uint32_t dumpThreadId;        // the handler thread, which writes the dump
    uint32_t requestingThreadId;  // the thread of the fault or report
};
static_assert(sizeof(HandlerInfo) == 12, "HandlerInfo is a 12-byte stream payload");

constexpr uint32_t kHandlerInfoStream = 0x47670001;
constexpr uint32_t kAssertionStream = 0x47670002;
constexpr uint32_t kAssertionInvalidParameter = 1;
constexpr uint32_t kAssertionPureCall = 2;
// The exception codes of the two runtime reports, as the handler's exception record and the
// callback carry them. In the dump file, where readers take the code for a signal number, the
// exception code is SIGABRT (6) and this code is the record's fourth parameter (index 3),
// after the expression's address, the file's address and the line (see DumpedException).
constexpr uint32_t kExceptionInvalidParameter = 0xC000000D;
constexpr uint32_t kExceptionNoncontinuable = 0xC0000025;

// The run-time entry points a handler uses, looked up once at construction; a null one is a
// facility that is missing (tests take them away).
struct CrashRuntime {
    MiniDumpWriteDumpFn dumpWriter = MiniDumpWriteDump;
    UuidCreateFn idGenerator = UuidCreate;
    // How long a faulting thread waits for the handler thread before it goes on as for a
    // failed dump; a thread that faults meanwhile waits as long for the dump in progress.
    long requestTimeoutMs = 60000;
};

// One per process in the agent, created by InstallCrashHandler and never destroyed: its handler
// thread lives until the process ends. Construction is not signal-safe (it starts a thread);
// the public members are, where marked.
class CrashHandler {
public:
    // Folders beyond this many are not used.
    static constexpr size_t kMaxDumpFolders = 4;
    // A folder's path, its "/" included, in UTF-8 bytes (and in wide characters); a longer one
    // is never used (ENAMETOOLONG).
    static constexpr size_t kMaxFolderBytes = 4096;
    // The dump id: 36 characters.
    static constexpr size_t kDumpIdLength = 36;
    // Descriptors set aside at construction for the dump (the /proc files the writer reads, the
    // dump file and its reading copy, the channel to the upload process), so that a process at
    // its descriptor limit still gets its dump written and posted. The handler thread gives
    // them back just before it needs them.
    static constexpr size_t kReservedDescriptors = 8;

    // Prepares everything the crash path needs (handler thread, semaphores, entry points, dump
    // folders and name, spare descriptors) and installs the three hooks, keeping the ones they
    // replace. The dump goes to the first of `dumpFolders` (each `folderCount` wide paths, "/"
    // added where missing) that can take it: one that cannot (full, read-only, removed:
    // anything but a dump already there) leaves no partial file behind, and the next is
    // tried. Each folder is opened now without following a link at its last component: made
    // (0700) when missing, and used only when the handler made it or it is already 0700 and
    // ours; anything else (a link, not a folder, another user's, open to others) is refused
    // with one line on standard error and never touched again. One that cannot be opened now
    // for another reason (its parent is missing) is tried again at the fault. The dump is made
    // in exactly the folder opened, whatever happens to its path later. When the dump did not
    // go to the first folder, one line on standard error says where it went, or why none was
    // written. The callback gets the folder the dump is in. `context` is not owned and must
    // outlive the process.
    CrashHandler(const wchar_t* const* dumpFolders, size_t folderCount, MinidumpCallbackFn callback, void* context,
                 const CrashRuntime& runtime = CrashRuntime());
    // The same on one folder.
    CrashHandler(const wchar_t* dumpFolder, MinidumpCallbackFn callback, void* context,
                 const CrashRuntime& runtime = CrashRuntime());
    CrashHandler(const CrashHandler&) = delete;
    CrashHandler& operator=(const CrashHandler&) = delete;

    // The three hooks, process-wide. Async-signal-safe on the requesting side: they only fill
    // records on their own stack, signal the handler thread and wait for it. The two runtime
    // reports first wait, as a faulting thread does, for a fault already being dumped
    // (EnterFaultService).
    static long OnUnhandledException(ExceptionPointers* exceptionPointers);
    static void OnInvalidParameter(const wchar_t* expression, const wchar_t* function, const wchar_t* file,
                                   unsigned int line, uintptr_t reserved);
    static void OnPureCall();

    // Asks the handler thread for a dump on behalf of the calling thread and waits for it, at
    // most the runtime's request time-out. The outcome (dump written and callback's answer);
    // false without a handler thread, on the handler thread itself (its own fault cannot be
    // dumped by it), or when the wait ran out. Async-signal-safe.
    bool SignalDumpThread(ExceptionPointers* exceptionPointers, AssertionRecord* assertion);

    // Run on the handler thread after a fault, while the faulting thread may hold any lock of
    // the C library: async-signal-safe in what they call (the dump writer takes nothing from
    // the heap, the agent's callback starts a process to upload). The callback must be as
    // careful.
    bool WriteDumpAndNotify(uint32_t requestingThreadId, ExceptionPointers* exceptionPointers,
                            AssertionRecord* assertion);
    bool WriteDumpFile(uint32_t requestingThreadId, ExceptionPointers* exceptionPointers, AssertionRecord* assertion,
                       int processId);

    // The dump file the callback is told about, open for reading, while the callback runs on
    // the handler thread; -1 anywhere else, and when the dump was not written. Owned by the
    // handler, which closes it when the callback returns. Async-signal-safe.
    static int DumpBeingReported();

    // The callback handed to the dump writer: `param` is a cursor over the extra-memory list.
    // Async-signal-safe, as are the three below.
    static bool MemoryCallback(void* param, const MinidumpCallbackInput* input, MinidumpCallbackOutput* output);

    // At most 256 bytes around `ip`, clipped to the region [regionBase, regionBase + regionSize).
    static MemoryRange MemoryAround(uint64_t ip, uint64_t regionBase, uint64_t regionSize);

    // The dump id a GUID gives: 36 lower-case characters and a NUL.
    static void FormatDumpId(const Guid& guid, wchar_t (&id)[kDumpIdLength + 1]);

    // Fills an AssertionRecord's text field: at most 127 UTF-16 units and a NUL; null is empty.
    static void CopyAssertionText(char16_t (&field)[128], const wchar_t* text);

    // The first folder as it was given (with its "/"), the dump id and the dump path in it.
    const wchar_t* dumpFolder() const { return m_folderCount > 0 ? m_dumpFolders[0].folder : L""; }
    const wchar_t* dumpId() const { return m_dumpId; }
    const wchar_t* dumpPath() const { return m_dumpPath; }
    bool hasHandlerThread() const { return m_handlerThread; }

    // The name the handler thread gives itself.
    static constexpr const char* kHandlerThreadName = "crash handler";

private:
    friend class ActiveHandlerGuard;
    struct MemoryCursor {
        const MemoryRange* next;
        const MemoryRange* end;
    };

    // A folder the dump may go to, ready before any fault.
    struct DumpFolder {
        wchar_t folder[kMaxFolderBytes];  // as the callback gets it, ending with "/"
        char native[kMaxFolderBytes];     // the same in UTF-8, as lines show it
        int fd = -1;                      // the folder opened at installation; -1: opened at the fault
        int error = 0;                    // why the last attempt failed there (errno)
        bool refused = false;             // not ours to use: never opened again
    };

    static void DumpThreadProc(void* self);
    static long OnFault(int signalNumber, FaultRecord* record, CpuContext* context, int threadId);
    // Takes folder `path` into the list and opens it (see the constructor).
    void AddDumpFolder(const wchar_t* path);
    void NextDumpName();
    // One attempt in folder `f`: the dump file, written whole and open for reading, when the
    // whole dump was written there; otherwise -1, with the folder's error set and no file of
    // ours left there.
    int WriteDumpIn(DumpFolder* f, uint32_t requestingThreadId, ExceptionPointers* exceptionPointers,
                    const MinidumpUserStreamInformation* userStreams, int processId);
    // The standard-error line of a dump that did not go to the first folder. Async-signal-safe.
    void ReportDumpFolders(size_t written) const;

    MinidumpCallbackFn m_callback;
    void* m_callbackContext;
    wchar_t m_dumpId[kDumpIdLength + 1] = {0};
    wchar_t m_dumpPath[kMaxFolderBytes + kDumpIdLength + 8] = {0};
    char m_dumpFileName[kDumpIdLength + 8] = {0};  // the id and ".dmp"
    DumpFolder m_dumpFolders[kMaxDumpFolders];
    size_t m_folderCount = 0;
    // The folder the last dump went to (index into m_dumpFolders), or the first one when none.
    size_t m_usedFolder = 0;
    // The last dump, open for reading, while the callback runs; -1 otherwise.
    int m_dumpFile = -1;
    int m_reserved[kReservedDescriptors];
    MiniDumpWriteDumpFn m_dumpWriter = nullptr;
    uint32_t m_dumpType = kMiniDumpNormal;
    UuidCreateFn m_idGenerator = nullptr;
    long m_requestTimeoutMs;
    FaultFilter m_previousFilter = nullptr;
    InvalidParameterHandler m_previousInvalidParameter = nullptr;
    PureCallHandler m_previousPureCall = nullptr;
    bool m_handlerThread = false;
    std::atomic<int> m_handlerThreadId{0};  // kernel id, set when the handler thread starts
    bool m_stop = false;
    SignalSafeLock m_requestLock;
    PipeSemaphore m_startSemaphore;
    PipeSemaphore m_finishSemaphore;
    // The request: written by the requesting thread before it releases the start semaphore,
    // read by the handler thread after it takes it. A sequence number tells a late answer to a
    // request whose wait ran out from the answer to the current one.
    uint32_t m_requestThreadId = 0;
    ExceptionPointers* m_requestExceptionPointers = nullptr;
    AssertionRecord* m_requestAssertion = nullptr;
    std::atomic<uint32_t> m_requestSequence{0};
    std::atomic<uint32_t> m_resultSequence{0};
    bool m_result = false;
    MemoryRange m_extraMemory[1] = {{0, 0}};
};

// State of the installed handlers, shared by their set-up and their crash path. Changed only
// under g_crashHandlerLock, the first lock in the order, before a handler's request lock.
extern SignalSafeLock g_crashHandlerLock;
// Installed handlers, innermost last; it never shrinks. A handler made when it is full is not
// installed (its hooks are not put in force).
constexpr size_t kMaxCrashHandlers = 32;
extern CrashHandler* g_crashHandlerStack[kMaxCrashHandlers];
extern size_t g_crashHandlerStackSize;
// Handler invocations in progress.
extern unsigned g_crashHandlerDepth;
